// The diagnosis's checks other than the network's: the settings, the spooler, the printer and
// this agent; and the two forms of the report.
#include "diagnosis.h"

#include "base/clock.h"
#include "base/logging.h"
#include "channel/network_walk.h"
#include "config/config.h"
#include "config/durable_file.h"
#include "config/machine_settings.h"
#include "config/platform_dirs.h"
#include "config/provisioned_token.h"
#include "printing/printer_service.h"
#include "spooler/spooler.h"
#include "system/program_path.h"
#include "system/startup.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#ifndef _WIN32
#include <sys/utsname.h>
#endif

namespace agent::diagnosis {

namespace {

using Clock = std::chrono::steady_clock;

// The settings as the agent takes them: the built-in and the machine's defaults, the user's
// file, the policy; and the token it would connect with.
struct SettingsView {
    // The members are initialised in this order and each needs the one before: the layers are
    // loaded from `path`, and `config` is copied from the layers. url, token and token_error start
    // empty and are filled by read_settings.
    std::filesystem::path path;
    config::LayeredConfig layers;
    config::AgentConfig config = layers.config;
    std::string url;
    std::string token;  // in the clear, kept in memory only: never written out
    std::string token_error;

    explicit SettingsView(std::filesystem::path file)
        : path(std::move(file)), layers(config::load_layers(path)) {}
};

// The network's part: the connection's own road, one check per step up to the first that
// fails (channel/network_walk.h).
void check_network(const SettingsView& settings, const DiagnosisOptions& options,
                   std::vector<Check>& out) {
    // The steps are moved into the report, since nothing reads them afterwards. A step is either
    // ok or a failure; the network part gives no warnings.
    for (channel::WalkStep& step :
         channel::walk_to_server(settings.url, settings.token, options.network)) {
        out.push_back(Check{std::move(step.id), std::move(step.title),
                            step.ok ? Level::ok : Level::failure, std::move(step.reason),
                            std::move(step.action), std::move(step.details), step.millis});
    }
}

// Measured on the steady clock, so a change of the system's time during the diagnosis cannot give
// a negative or huge duration.
long long millis_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// For checks without details and without a time: the -1 in `millis` means "not measured", which
// format_text leaves out and format_json writes as null. Callers that measure overwrite it.
Check make_check(std::string id, std::string title, Level level, std::string reason,
                 std::string action = {}) {
    return Check{
        std::move(id), std::move(title), level, std::move(reason), std::move(action), {}, -1};
}

// An absent key and a value of another type both give "", so a hand-edited settings file cannot
// make the diagnosis throw here.
std::string text_member(const config::AgentConfig& c, const char* key) {
    const auto it = c.find(key);
    return it != c.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An unknown key is shown as it stands, so that a mistyped environment is visible in the report.
std::string environment_label(const std::string& key) {
    for (const auto& [k, label] : config::ENVIRONMENT_LABELS) {
        if (k == key) {
            return std::string(label);
        }
    }
    return key;
}

// The separator goes before each item but the first: {"a", "b"} gives "a, b", and an empty list
// gives "".
std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) {
        out += (out.empty() ? "" : ", ") + item;
    }
    return out;
}

// The printer profile the tickets are printed for, as the settings name it.
std::string profile_name(const config::AgentConfig& settings) {
    // An empty name means that none was chosen, and the default profile's id takes its place.
    const std::string name = config::get_printer_profile(settings);
    return name.empty() ? std::string(escpos::DEFAULT_PRINTER_PROFILE) : name;
}

// An unknown profile is only a warning, because tickets still come out with the default one. A
// capability database that does not load is a failure.
Check profile_check(const config::AgentConfig& settings) {
    const std::string name = profile_name(settings);
    // Kept apart from `name`, which is never empty for an unset profile: it decides whether
    // "(padrão)" is added.
    const bool named = !config::get_printer_profile(settings).empty();
    try {
        const auto db = escpos::CapabilityDatabase::load();
        const auto& profiles = db.profiles();
        if (std::none_of(profiles.begin(), profiles.end(),
                         [&](const escpos::PrinterProfile& p) { return p.id == name; })) {
            return make_check("settings.profile", "Perfil da impressora", Level::warning,
                              "perfil desconhecido '" + name + "': os tickets saem com o " +
                                  std::string(escpos::DEFAULT_PRINTER_PROFILE),
                              "use \"Calibrar impressora\" na janela de diagnóstico (ou "
                              "--calibrate) para escolher o perfil.");
        }
    } catch (const std::exception& e) {
        return make_check("settings.profile", "Perfil da impressora", Level::failure,
                          "'" + name + "': " + e.what(),
                          "reinstale o agente: a base de capacidades ESC/POS não pôde ser lida.");
    }
    return make_check("settings.profile", "Perfil da impressora", Level::ok,
                      name + (named ? std::string() : " (padrão)"));
}

// Where a setting's value comes from, as the report says it; "" for the user's own file and
// the built-in defaults.
std::string origin(config::Layer layer) {
    // Only the two layers that the user did not write are named; the rest fall to the default case
    // and add nothing to the sentence.
    switch (layer) {
        case config::Layer::policy:
            return " (definido pelo administrador)";
        case config::Layer::machine:
            return " (padrão da máquina)";
        default:
            return {};
    }
}

// The server's layer: the environment's, or with "custom" the higher of it and server_url's.
config::Layer server_layer(const SettingsView& view) {
    const config::Layer environment = view.layers.layer("environment");
    if (text_member(view.config, "environment") != "custom") {
        return environment;
    }
    // With "custom" the address depends on two settings, so the report names the stronger source:
    // a policy on either one gives "definido pelo administrador". std::max relies on Layer's
    // values rising with precedence.
    return std::max(environment, view.layers.layer("server_url"));
}

// A machine file that is there but that this user cannot read, or that is malformed, leaves its
// settings out: the administrator's values are missing without a word in the agent's window.
void check_machine_files(std::vector<Check>& out) {
    // The flag says whether the file holds settings to be parsed. The token's file is not JSON
    // settings, so it is only read.
    std::vector<std::pair<std::filesystem::path, bool>> files = {
        {config::machine_config_dir() / config::MACHINE_DEFAULTS_FILE_NAME, true},
        {config::provisioned_token_path(), false}};
    // Not every system or set-up has a policy file, so it joins the list only when there is a path
    // for it.
    if (const auto policy = config::policy_file_path()) {
        files.emplace_back(*policy, true);
    }
    for (const auto& [file, settings] : files) {
        // The try is inside the loop, so that one bad file does not keep the others from being
        // checked. A file that gives no text adds no line.
        try {
            const std::optional<std::string> text = config::read_machine_file(file);
            if (text && settings) {
                (void)config::parse_settings_object(*text);
            }
        } catch (const std::system_error& e) {
            // This handler must stand before the one for std::exception, its base class: here the
            // system refused the read and the advice is about permissions, below the content is
            // wrong.
            out.push_back(make_check(
                "settings.machine", "Configurações da máquina", Level::warning,
                file.string() + " não pôde ser lido (" + e.code().message() +
                    "): o agente o ignora",
                "peça ao administrador que deixe o arquivo legível para os usuários (pasta 0755, "
                "arquivo 0644; o token: grupo quorvel-agent) ou rode --provision de novo."));
        } catch (const std::exception& e) {
            out.push_back(
                make_check("settings.machine", "Configurações da máquina", Level::warning,
                           file.string() + " está malformado (" + e.what() + "): o agente o ignora",
                           "peça ao administrador que corrija o arquivo."));
        }
    }
}

// Loads the settings once and judges them in the report's order: file, machine files, server,
// token, startup, profile. The view it returns carries the URL and the clear token that the
// network check and the log's masking need later.
SettingsView read_settings(const std::filesystem::path& dir, std::vector<Check>& out) {
    SettingsView view(dir / config::CONFIG_FILE_NAME);
    const std::string machine_token = config::provisioned_token();
    std::vector<std::string> from_machine;
    std::vector<std::string> locked;
    // Sorts the keys by the layer that won. Keys from the user's file or the built-in defaults are
    // in neither list.
    for (const auto& [key, layer] : view.layers.from) {
        if (layer == config::Layer::policy) {
            locked.push_back(key);
        } else if (layer == config::Layer::machine) {
            from_machine.push_back(key);
        }
    }
    // A user without a file of their own is configured by the machine when it gives settings.
    const bool machine_gives = !from_machine.empty() || !locked.empty() || !machine_token.empty();
    Check file_check;
    // The order of the cases matters: an unreadable file is a failure even when the machine gives
    // settings, while a file that is simply absent is fine as long as the machine gives something.
    if (!view.layers.user_file_error.empty()) {
        file_check = make_check(
            "settings.file", "Arquivo de configurações", Level::failure,
            view.path.string() + " não pôde ser lido (" + view.layers.user_file_error + ")",
            "abra as configurações do agente e salve-as de novo; o agente usa os valores da "
            "máquina e os padrão enquanto isso.");
    } else if (view.layers.user_file_found) {
        file_check =
            make_check("settings.file", "Arquivo de configurações", Level::ok, view.path.string());
    } else if (machine_gives) {
        file_check =
            make_check("settings.file", "Arquivo de configurações", Level::ok,
                       "nenhum em " + view.path.string() + ": valem as configurações da máquina");
    } else {
        file_check = make_check("settings.file", "Arquivo de configurações", Level::failure,
                                "não encontrado em " + view.path.string(),
                                "abra o agente, preencha as configurações e clique em Salvar.");
    }
    // The origin of the values is added as details whatever the result above, so that a value the
    // user did not choose can be explained.
    if (!from_machine.empty()) {
        file_check.details.push_back(
            "padrão da máquina (" +
            (config::machine_config_dir() / config::MACHINE_DEFAULTS_FILE_NAME).string() +
            "): " + joined(from_machine));
    }
    if (!locked.empty()) {
        file_check.details.push_back("definido pelo administrador: " + joined(locked));
    }
    out.push_back(std::move(file_check));
    check_machine_files(out);

    // Stored in the view and not just reported: run_diagnosis skips the network walk when it stays
    // empty.
    view.url = config::get_ws_url(view.config);
    const std::string environment = text_member(view.config, "environment");
    if (view.url.empty()) {
        out.push_back(make_check("settings.server", "Servidor", Level::failure,
                                 "nenhuma URL de servidor configurada (ambiente " +
                                     environment_label(environment) + ")" +
                                     origin(server_layer(view)),
                                 "escolha o ambiente ou preencha a URL nas configurações."));
    } else {
        out.push_back(make_check("settings.server", "Servidor", Level::ok,
                                 "ambiente " + environment_label(environment) + ", " + view.url +
                                     origin(server_layer(view))));
    }

    const std::string stored = text_member(view.config, "auth_token_encrypted");
    // The administrator's token is asked for only when the user has stored none. The assignment
    // inside the condition also leaves it in the view for the network walk.
    if (stored.empty() && !(view.token = config::connection_token(view.config)).empty()) {
        out.push_back(make_check("settings.token", "Token de acesso", Level::ok,
                                 "definido pelo administrador"));
    } else if (stored.empty()) {
        out.push_back(make_check("settings.token", "Token de acesso", Level::failure,
                                 "nenhum token configurado",
                                 "cole o token do painel do Quorvel nas configurações e salve."));
    } else {
        // A token that does not decrypt must not end the diagnosis: the reason is kept, and the
        // empty token below turns it into a failure.
        try {
            view.token = config::_decrypt_token(stored);
        } catch (const std::exception& e) {
            view.token_error = e.what();
        }
        // Covers both the exception above and a decryption that gave nothing; only the first has a
        // reason to put in brackets.
        if (view.token.empty()) {
            out.push_back(make_check(
                "settings.token", "Token de acesso", Level::failure,
                "o token salvo não pôde ser lido" +
                    (view.token_error.empty() ? std::string() : " (" + view.token_error + ")"),
                "cole o token de novo nas configurações e salve."));
        } else {
            out.push_back(
                make_check("settings.token", "Token de acesso", Level::ok, "configurado"));
        }
    }

    // A missing setting, or one that is not a boolean, counts as switched on.
    const auto setting = view.config.find("start_with_windows");
    const bool wanted =
        setting != view.config.end() && setting->is_boolean() ? setting->get<bool>() : true;
    // What the system has registered is compared with what the settings want; the two can differ
    // after either was changed without the other.
    const bool registered = system::is_enabled();
    const std::string state = std::string(registered ? "registrada" : "não registrada") +
                              ", configuração " + (wanted ? "ligada" : "desligada");
    // Tested before the comparison: a development run does not register itself, so a difference
    // there is expected and no warning.
    if (!system::is_packaged_build()) {
        out.push_back(make_check("settings.startup", "Iniciar com o sistema", Level::ok,
                                 state + " (execução de desenvolvimento: não registra)"));
    } else if (registered != wanted) {
        out.push_back(make_check("settings.startup", "Iniciar com o sistema", Level::warning,
                                 state + ": fora de acordo",
                                 "abra o agente: ele acerta o registro ao iniciar."));
    } else {
        out.push_back(make_check("settings.startup", "Iniciar com o sistema", Level::ok, state));
    }
    out.push_back(profile_check(view.config));
    return view;
}

// Pairs one status bit with the words for it. Tables of these are walked in order, so their order
// is the order of the words in the report.
struct StateRule {
    std::uint32_t bit;
    const char* text;
};

// The printer states that stop a ticket, in the pipeline's order first.
constexpr StateRule PRINTER_PROBLEMS[] = {
    {spooler::PRINTER_STATUS_PAUSED, "em pausa"},
    {spooler::PRINTER_STATUS_OFFLINE, "offline"},
    {spooler::PRINTER_STATUS_ERROR, "em estado de erro"},
    {spooler::PRINTER_STATUS_NOT_AVAILABLE, "não disponível"},
    {spooler::PRINTER_STATUS_PAPER_OUT, "sem papel"},
    {spooler::PRINTER_STATUS_PAPER_JAM, "papel enroscado"},
    {spooler::PRINTER_STATUS_DOOR_OPEN, "tampa aberta"},
};

// Several bits can be set at once and all known ones are named, as in "em pausa, sem papel". No
// known bit means that the job is just waiting its turn.
std::string job_state_text(std::uint32_t status) {
    using namespace spooler;
    std::vector<std::string> parts;
    const StateRule rules[] = {
        {JOB_STATUS_PAUSED, "em pausa"},
        {JOB_STATUS_ERROR, "erro"},
        {JOB_STATUS_DELETING, "excluindo"},
        {JOB_STATUS_SPOOLING, "recebendo"},
        {JOB_STATUS_PRINTING, "imprimindo"},
        {JOB_STATUS_OFFLINE, "offline"},
        {JOB_STATUS_PAPEROUT, "sem papel"},
        {JOB_STATUS_BLOCKED_DEVQ, "bloqueado"},
        {JOB_STATUS_USER_INTERVENTION, "requer intervenção"},
    };
    for (const auto& rule : rules) {
        if ((status & rule.bit) != 0) {
            parts.emplace_back(rule.text);
        }
    }
    return parts.empty() ? "aguardando" : joined(parts);
}

// One look at the printer's queue.
spooler::Expected<std::vector<spooler::JobInfo>> read_jobs(spooler::Spooler& spooler,
                                                           const std::string& printer) {
    // Opens the printer anew for each look, so no handle has to stay open through the wait between
    // the two looks.
    auto handle = spooler::PrinterHandle::open(spooler, printer, spooler::Access::standard);
    if (!handle) {
        return spooler::SpoolerError{handle.error()};
    }
    return spooler.enum_jobs(handle->id());
}

// Spooler, printer, state and queue; true when the printer can take a test ticket.
bool check_spooler(const SettingsView& settings, const DiagnosisOptions& options,
                   std::vector<Check>& out) {
    using namespace spooler;
    // A null spooler is a legal input here: it is reported as a failure, and nothing below runs
    // without one.
    Spooler* spooler = options.spooler.get();
    if (spooler == nullptr) {
        out.push_back(make_check("spooler.service", "Spooler de impressão", Level::failure,
                                 "esta versão do agente não tem acesso a um spooler",
                                 "instale a versão do agente feita para este sistema."));
        return false;
    }
    // Times the listing alone, which is the first answer the spooler has to give; the time is
    // reported whether it succeeds or fails.
    auto start = Clock::now();
    auto printers = spooler->enum_printers();
    if (!printers) {
        Check c = make_check("spooler.service", "Spooler de impressão", Level::failure,
                             "o spooler não responde (" + printers.error() + ")",
                             "confira se o serviço de impressão do sistema está rodando "
                             "(Spooler de Impressão / CUPS) e reinicie-o.");
        c.millis = millis_since(start);
        out.push_back(std::move(c));
        return false;
    }
    const std::vector<std::string>& names = printers.value();
    // A spooler without printers is still ok here: the missing printer shows up in the next check,
    // whose advice fits it better.
    Check service = make_check("spooler.service", "Spooler de impressão", Level::ok,
                               std::to_string(names.size()) + " impressora(s)" +
                                   (names.empty() ? std::string() : ": " + joined(names)));
    service.millis = millis_since(start);
    out.push_back(std::move(service));

    // Read from the layered settings, so it is the printer the agent itself would use, whichever
    // layer names it.
    const std::string printer = text_member(settings.config, "printer_name");
    if (printer.empty()) {
        out.push_back(make_check("spooler.printer", "Impressora configurada", Level::failure,
                                 "nenhuma impressora escolhida nas configurações",
                                 "escolha a impressora de recibos nas configurações e salve."));
        return false;
    }
    // The printer is opened by name rather than just looked up in the list, as the agent has to
    // open it to print.
    auto handle = PrinterHandle::open(*spooler, printer, Access::standard);
    // Decides whether the spooler's own error is added: for a printer on the list the name does
    // not explain the failure, for one that is absent it does.
    const bool listed = std::find(names.begin(), names.end(), printer) != names.end();
    if (!handle) {
        out.push_back(make_check(
            "spooler.printer", "Impressora configurada", Level::failure,
            "a impressora '" + printer + "' não existe no spooler" +
                (listed ? " (" + handle.error() + ")" : std::string()),
            names.empty() ? "instale a impressora de recibos no sistema."
                          : "escolha nas configurações uma das impressoras instaladas: " +
                                joined(names) + "."));
        return false;
    }
    // The state is read before the handle is closed; `info` holds the result for the check further
    // down.
    auto info = spooler->get_printer(handle->id());
    handle->close();
    out.push_back(make_check("spooler.printer", "Impressora configurada", Level::ok,
                             "'" + printer + "'" + origin(settings.layers.layer("printer_name"))));

    // An unreadable state does not stop the diagnosis: it goes on to the queue and may still allow
    // a test ticket.
    if (!info) {
        out.push_back(make_check("spooler.state", "Estado da impressora", Level::warning,
                                 "o estado não pôde ser lido (" + info.error() + ")",
                                 "o agente tenta imprimir mesmo assim."));
    } else {
        std::vector<std::string> problems;
        for (const auto& rule : PRINTER_PROBLEMS) {
            if ((info->status & rule.bit) != 0) {
                problems.emplace_back(rule.text);
            }
        }
        if (!problems.empty()) {
            // A pause decides the advice even when other problems are set too: "em pausa, sem
            // papel" is told to resume the printer, because no ticket leaves a paused one.
            const bool paused = (info->status & PRINTER_STATUS_PAUSED) != 0;
            out.push_back(make_check(
                "spooler.state", "Estado da impressora", Level::failure,
                "impressora " + joined(problems),
                paused ? "retome a impressora nas configurações de impressoras do sistema "
                         "(\"Retomar\" / cupsenable)."
                       : "confira se a impressora está ligada, conectada, com papel e com a "
                         "tampa fechada."));
            // No test ticket is sent to a printer in such a state, and its queue is not judged,
            // since jobs standing still would only repeat this problem.
            return false;
        }
        out.push_back(
            make_check("spooler.state", "Estado da impressora", Level::ok,
                       (info->status & PRINTER_STATUS_PRINTING) != 0 ? "imprimindo" : "pronta"));
    }

    // The first of two looks. When it fails there is nothing to compare, but the printer did open,
    // so a test ticket is still allowed.
    auto first = read_jobs(*spooler, printer);
    if (!first) {
        out.push_back(make_check("spooler.queue", "Fila de impressão", Level::warning,
                                 "a fila não pôde ser lida (" + first.error() + ")"));
        return true;
    }
    // An empty queue returns at once, which spares the wait below.
    if (first->empty()) {
        out.push_back(make_check("spooler.queue", "Fila de impressão", Level::ok, "vazia"));
        return true;
    }
    // A queue that moves empties itself while we watch; what is still there afterwards is stuck.
    std::this_thread::sleep_for(options.queue_watch);
    auto second = read_jobs(*spooler, printer);
    std::vector<JobInfo> stuck;
    if (second) {
        for (const JobInfo& job : second.value()) {
            // A job is stuck when its number was there at the first look, or when it is in error
            // already. With jobs 7 and 8 first and 8 and 9 later, 8 is stuck; 9 is too only if it
            // has an error bit.
            const bool seen = std::any_of(first->begin(), first->end(),
                                          [&](const JobInfo& j) { return j.job_id == job.job_id; });
            if (seen || (job.status & JOB_ERROR_MASK) != 0) {
                stuck.push_back(job);
            }
        }
    }
    if (stuck.empty()) {
        out.push_back(
            make_check("spooler.queue", "Fila de impressão", Level::ok,
                       std::to_string(first->size()) + " trabalho(s) na fila, saindo normalmente"));
        return true;
    }
    // Whole seconds, with the rest cut off: a watch of 2500 ms reads "2 s".
    Check c = make_check(
        "spooler.queue", "Fila de impressão", Level::failure,
        std::to_string(stuck.size()) + " trabalho(s) parado(s) na fila há pelo menos " +
            std::to_string(options.queue_watch.count() / 1000) + " s",
        "cancele os trabalhos parados na fila da impressora (o teste de impressão também limpa "
        "a fila); se voltarem a parar, confira se a impressora está ligada e conectada.");
    for (const JobInfo& job : stuck) {
        c.details.push_back("trabalho " + std::to_string(job.job_id) + ": " +
                            job_state_text(job.status));
    }
    out.push_back(std::move(c));
    // True in spite of the stuck jobs: the test ticket purges the queue first, so it can still
    // show whether the printer works.
    return true;
}

// Prints a real ticket through the same service the agent prints with, using the printer, the
// model and the profile from the settings. Called only after check_spooler has returned true.
void check_test_print(const SettingsView& settings, const DiagnosisOptions& options,
                      std::vector<Check>& out) {
    const std::string printer = text_member(settings.config, "printer_name");
    std::string model = text_member(settings.config, "receipt_model");
    // An unset model gets a name of its own, so the service is not handed an empty one.
    if (model.empty()) {
        model = "default";
    }
    // The agent's own marker: a printer left paused by this purge is resumed by the next start.
    printing::PrinterService service(
        options.spooler, std::make_shared<base::SystemClock>(), [model] { return model; }, {},
        options.settings_dir.empty() ? std::filesystem::path()
                                     : options.settings_dir / printing::PAUSED_MARKER_FILE_NAME);
    // The name is worked out now and captured by value, so the service holds no reference to the
    // settings.
    service.set_profile_reader([name = profile_name(settings.config)] { return name; });
    const auto start = Clock::now();
    const base::Outcome result = service.test_print(printer);
    // A busy printer is recognised by its message, which must stay the very constant the service
    // returns; the person is then told to wait, not to check cables and paper.
    const bool busy = result.message == printing::PRINTER_BUSY;
    Check c = make_check("printer.test", "Teste de impressão",
                         result.ok ? Level::ok : Level::failure, result.message,
                         result.ok ? std::string()
                         : busy    ? "espere o outro programa do agente terminar de imprimir e "
                                     "tente de novo."
                                   : "confira se a impressora está ligada, conectada e com papel, "
                                     "e se saiu algum papel.");
    // The service's message may have several lines, while the text report gives each check's
    // reason on one.
    std::replace(c.reason.begin(), c.reason.end(), '\n', ' ');
    c.millis = millis_since(start);
    out.push_back(std::move(c));
    // This process ends soon: a pause that the spooler's bound gave up on lands first, then the
    // printer is left running.
    service.resume_before_exit();
}

std::string system_name() {
#ifdef _WIN32
    return "Windows";
#else
    // Gives system, release and machine, such as "Linux 6.1.0 x86_64"; when uname fails the report
    // goes on with "?".
    utsname u{};
    if (uname(&u) != 0) {
        return "?";
    }
    return std::string(u.sysname) + " " + u.release + " " + u.machine;
#endif
}

// The last error lines of the log file (those of its newest part).
std::vector<std::string> last_log_errors(const std::filesystem::path& log, std::size_t count) {
    // Binary mode, so that positions are plain byte offsets for the seek below. A log that does
    // not open counts as one without errors.
    std::ifstream in(log, std::ios::binary);
    if (!in) {
        return {};
    }
    // Bounds the work on a large log: at most its last 262144 bytes are read.
    constexpr std::streamoff TAIL = 256 * 1024;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    // A log of 300000 bytes is read from byte 37856, and a smaller one from its start. The first
    // line read may therefore be the end of a longer one.
    in.seekg(std::max<std::streamoff>(0, size - TAIL));
    std::vector<std::string> errors;
    std::string line;
    while (std::getline(in, line)) {
        // In binary mode the CR of a CR LF stays on the line and is taken off here.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // The level is matched with its brackets and spaces, so that the bare word in a message
        // does not count.
        if (line.find(" [ERROR] ") != std::string::npos ||
            line.find(" [CRITICAL] ") != std::string::npos) {
            errors.push_back(line);
        }
    }
    // Drops the oldest from the front: of 8 errors with a count of 5 the first 3 go, and the order
    // in the log is kept.
    if (errors.size() > count) {
        errors.erase(errors.begin(), errors.end() - static_cast<std::ptrdiff_t>(count));
    }
    return errors;
}

// `text` with every occurrence of the token and of its protected form replaced by "***".
std::string without_secrets(std::string text, const SettingsView& settings) {
    // Both forms are masked, because the stored one could be decrypted under the user's account.
    for (const std::string& secret :
         {settings.token, text_member(settings.config, "auth_token_encrypted")}) {
        // find("") matches at every position, so an empty secret would fill the text with
        // asterisks without end.
        if (secret.empty()) {
            continue;
        }
        // The search goes on behind the three asterisks just written, so a secret that itself
        // contains "*" cannot match its own replacement for ever. For "abab" and the secret "ab"
        // the result is "******".
        for (std::size_t at = text.find(secret); at != std::string::npos;
             at = text.find(secret, at + 3)) {
            text.replace(at, secret.size(), "***");
        }
    }
    return text;
}

// Gives the facts that support asks for. The level stays ok even with errors in the log, so old
// log lines cannot make a diagnosis fail.
void check_agent(const SettingsView& settings, const DiagnosisOptions& options,
                 std::vector<Check>& out) {
    const std::filesystem::path log = options.settings_dir / base::LOG_FILE_NAME;
    const std::vector<std::string> errors = last_log_errors(log, 5);
    Check c = make_check("agent.info", "Este agente", Level::ok,
                         "versão 2, " + system_name() + "; " +
                             (errors.empty() ? std::string("nenhum erro recente no log")
                                             : std::to_string(errors.size()) +
                                                   " erro(s) recente(s) no log (abaixo)"));
    c.details.push_back("programa: " + system::executable_path().string());
    c.details.push_back("pasta de configurações: " + options.settings_dir.string());
    c.details.push_back("log: " + log.string());
    // The overload with an error code does not throw; a folder that cannot be examined just reads
    // as "(ausente)".
    std::error_code ec;
    c.details.push_back("trava: " + (options.settings_dir / config::LOCK_FILE_NAME).string() +
                        (std::filesystem::exists(options.settings_dir / config::LOCK_FILE_NAME, ec)
                             ? ""
                             : " (ausente)"));
    for (const auto& e : errors) {
        // The log never holds the token, but a line written by another version might.
        c.details.push_back(without_secrets(e, settings));
    }
    out.push_back(std::move(c));
}

// The width of a UTF-8 text in characters.
std::size_t chars(std::string_view s) {
    // Counts the bytes that start a character by skipping UTF-8 continuation bytes (10xxxxxx):
    // "ATENÇÃO" has 9 bytes and 7 characters.
    return static_cast<std::size_t>(
        std::count_if(s.begin(), s.end(), [](char ch) { return (ch & 0xC0) != 0x80; }));
}

}  // namespace

// These words also go into the JSON report's "status", so a change here reaches whoever reads that
// output. The default case stands for failure, so every path returns a word.
const char* level_word(Level level) {
    switch (level) {
        case Level::ok:
            return "OK";
        case Level::warning:
            return "ATENÇÃO";
        default:
            return "FALHA";
    }
}

// Warnings do not count against the result, and a report without checks passes.
bool Report::passed() const {
    return std::none_of(checks.begin(), checks.end(),
                        [](const Check& c) { return c.level == Level::failure; });
}

// First judges the configuration, then adds what the stored state tells. The level goes no further
// than a warning, so updates alone cannot make the whole report fail.
Check update_check(const update::Settings& settings, const update::LoadedState& loaded, bool keys) {
    Check check = make_check("update", "Atualizações", Level::ok, "");
    std::vector<std::string>& details = check.details;
    // Listed whether updates are on or off, since a bad value may be the very reason why they are
    // off.
    for (const std::string& problem : settings.problems) {
        details.push_back(problem);
    }
    if (!settings.enabled()) {
        // Being off has two explanations: the program has no address built in, or a setting
        // switched updates off, in which case its source is named.
        check.reason = "desligadas" + std::string(settings.url_from == "programa"
                                                      ? " (esta instalação não tem um endereço "
                                                        "de atualizações)"
                                                      : " (update_url, " + settings.url_from + ")");
        // Switched off on purpose is fine; off together with a rejected value is probably not what
        // the administrator wanted, hence the warning.
        if (!settings.problems.empty()) {
            check.level = Level::warning;
            check.action = "corrija o valor indicado nos padrões da máquina ou na política.";
        }
    } else {
        check.reason =
            "ligadas: canal " + settings.channel + ", verificação diária entre " +
            settings.window.text() +
            (settings.pin.empty() ? std::string() : ", só a versão " + settings.pin + ".x");
        details.push_back("endereço: " + settings.url + " (" + settings.url_from + ")");
        // Missing keys matter only while updates are on, because that is when an update would be
        // refused for want of them.
        if (!keys) {
            check.level = Level::warning;
            check.action =
                "esta versão não tem as chaves das atualizações: nenhuma será instalada; "
                "instale uma versão oficial.";
        }
    }
    // No state and no error just means that there is nothing to tell. An error is a warning, and
    // its advice gives way to one already set above, which concerns the configuration.
    if (!loaded.state) {
        if (!loaded.error.empty()) {
            check.level = Level::warning;
            details.push_back(loaded.error);
            if (check.action.empty()) {
                check.action =
                    "as atualizações param até que o arquivo seja apagado por um "
                    "administrador (a próxima verificação o refaz).";
            }
        }
        return check;
    }
    const update::State& state = *loaded.state;
    // The time is optional, and "nenhuma" stands for a state in which no check has been recorded.
    details.push_back("última verificação: " + (state.last_check
                                                    ? update::utc_text(*state.last_check) + " (UTC)"
                                                    : std::string("nenhuma")));
    if (state.last_offered) {
        details.push_back("versão oferecida: " + state.last_offered->text());
    }
    if (state.last_installed) {
        details.push_back("última versão instalada pelo atualizador: " +
                          state.last_installed->text());
    }
    if (!state.bad.empty()) {
        std::string bad;
        for (const std::string& version : state.bad) {
            bad += (bad.empty() ? "" : ", ") + version;
        }
        details.push_back("versões desfeitas neste computador (nunca mais instaladas): " + bad);
    }
    if (!state.last_refusal.empty()) {
        details.push_back("a última verificação recusou: " + state.last_refusal);
        // Raises only an ok, so that advice given above is not overwritten. With updates off the
        // old refusal is listed but calls for no action.
        if (check.level == Level::ok && settings.enabled()) {
            check.level = Level::warning;
            check.action = "nada foi instalado; se persistir, fale com o suporte.";
        }
    }
    return check;
}

// Falls back to the home folder when the system gives no application data folder.
std::filesystem::path settings_dir_path() {
    const auto base = config::appdata_dir();
    return (base ? *base : config::home_dir()) / config::CONFIG_DIR_NAME;
}

// Runs the checks in the order they appear in the report. The settings come first because the rest
// need the URL, the token or the printer that they yield; a failed part does not stop the parts
// that do not depend on it.
Report run_diagnosis(const DiagnosisOptions& options) {
    Report report;
    const SettingsView settings = read_settings(options.settings_dir, report.checks);
    // Without an address there is nowhere to walk to, and read_settings has already reported that
    // failure.
    if (!settings.url.empty()) {
        check_network(settings, options, report.checks);
    }
    const bool printable = check_spooler(settings, options, report.checks);
    // Paper is used only when the caller asked for it and the spooler check found a printer that
    // can take the ticket.
    if (printable && options.test_print) {
        check_test_print(settings, options, report.checks);
    }
    check_agent(settings, options, report.checks);
#ifdef _WIN32
    // The updater is Windows's: on Linux the package's updates come from apt.
    report.checks.push_back(update_check(update::load_settings(),
                                         update::load_state(update::state_file_path()),
                                         !update::built_in_keys().empty()));
#endif
    return report;
}

// One line per check, with its details below, then a summary that counts the levels.
std::string format_text(const Report& report) {
    std::string out = "Diagnóstico da Impressão - Quorvel - Agente de Impressão v2\n\n";
    for (const Check& c : report.checks) {
        std::string word = level_word(c.level);
        // Pads to nine columns counted in characters: "OK" gets 7 spaces and "ATENÇÃO" 2, where a
        // count of bytes would give it none. The details' nine-space indent lines up with the
        // titles, and a level word longer than nine would make the subtraction wrap.
        word.append(9 - chars(word), ' ');
        out += word + c.title;
        // A negative time means that the check was not measured.
        if (c.millis >= 0) {
            out += " (" + std::to_string(c.millis) + " ms)";
        }
        out += ": " + c.reason;
        // Adds a full stop unless the reason ends a sentence already: "vazia" becomes "vazia.".
        // The test for empty comes first because back() needs at least one character.
        if (!c.reason.empty() &&
            std::string_view(".!?").find(c.reason.back()) == std::string_view::npos) {
            out += '.';
        }
        if (!c.action.empty()) {
            out += " O que fazer: " + c.action;
        }
        out += "\n";
        for (const std::string& d : c.details) {
            out += "         " + d + "\n";
        }
    }
    const auto count = [&](Level l) {
        return std::count_if(report.checks.begin(), report.checks.end(),
                             [l](const Check& c) { return c.level == l; });
    };
    out += "\n";
    // The verdict follows passed(), so a report with warnings alone still reads "tudo certo"; the
    // counts after it show them.
    out += report.passed() ? "Resultado: tudo certo" : "Resultado: há falhas";
    out += " (" + std::to_string(count(Level::ok)) + " OK, " +
           std::to_string(count(Level::warning)) + " ATENÇÃO, " +
           std::to_string(count(Level::failure)) + " FALHA).\n";
    return out;
}

// The same checks for a program to read. The ordered type keeps the keys in the order written
// here, where the plain one would sort them.
std::string format_json(const Report& report) {
    nlohmann::ordered_json doc;
    doc["ok"] = report.passed();
    doc["checks"] = nlohmann::ordered_json::array();
    for (const Check& c : report.checks) {
        nlohmann::ordered_json j;
        j["id"] = c.id;
        j["title"] = c.title;
        j["status"] = level_word(c.level);
        j["reason"] = c.reason;
        j["action"] = c.action;
        j["details"] = c.details;
        // A check without a measured time gets null, so a reader cannot take -1 for a duration.
        j["ms"] = c.millis >= 0 ? nlohmann::ordered_json(c.millis) : nlohmann::ordered_json();
        doc["checks"].push_back(std::move(j));
    }
    // Log lines and paths may hold bytes that are not UTF-8; with `replace` they become the
    // replacement character, while the default handler would throw and lose the whole report. The
    // `false` leaves accented letters unescaped.
    return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace agent::diagnosis
