// The diagnosis against the real parts: the Node peer (ws and wss, with a certificate authority
// made here), the CONNECT proxy, a private CUPS scheduler with the printer emulator. Each broken
// set-up must give exactly one FALHA, on the step that is broken, naming the cause.
#include "diagnosis/diagnosis.h"

#include "config/config.h"
#include "config/machine_settings.h"
#include "diagnosis/calibration.h"
#include "printing/printer_service.h"
#include "receipt/receipt_renderer.h"
#include "receipt/ticket_bytes.h"
#include "spooler/bounded_spooler.h"
#include "spooler/cups.h"
#include "support/cups_scheduler.h"
#include "support/fake_spooler.h"
#include "support/log_capture.h"
#include "support/peer_server.h"
#include "support/printer_emulator.h"
#include "support/settings.h"
#include "support/stalled_spooler.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace agent::diagnosis {
namespace {

using namespace std::chrono_literals;
using test::scaled;

constexpr const char* TOKEN = "tok-3f9a-segredo-do-balcao";

void openssl(std::vector<std::string> args, const std::filesystem::path& cwd) {
    std::vector<std::string> argv{"/bin/sh", "-c", "cd \"$0\" && exec /usr/bin/openssl \"$@\"",
                                  cwd.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    test::Process p(argv, {});
    ASSERT_EQ(p.wait(scaled(30s)), 0) << p.err();
}

// A test authority, a certificate for 127.0.0.1 and one for it that expired long ago.
struct Certificates {
    test::TempDir dir;
    std::string ca, good_cert, good_key, expired_cert, expired_key;

    Certificates() {
        const auto p = [&](const std::string& name) { return (dir / name).string(); };
        ca = p("ca.pem");
        openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                 "-nodes", "-keyout", p("ca.key"), "-out", ca, "-days", "2", "-subj",
                 "/CN=Quorvel Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                 "keyUsage=critical,keyCertSign"},
                dir.path());
        test::write_file(p("san.ext"), "subjectAltName=IP:127.0.0.1\n");
        for (const std::string name : {"good", "expired"}) {
            openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                     "-keyout", p(name + ".key"), "-out", p(name + ".csr"), "-subj", "/CN=" + name},
                    dir.path());
        }
        openssl({"x509", "-req", "-in", p("good.csr"), "-CA", ca, "-CAkey", p("ca.key"),
                 "-CAcreateserial", "-out", p("good.pem"), "-days", "2", "-extfile", p("san.ext")},
                dir.path());
        // `openssl ca` is the one command that takes dates in the past.
        test::write_file(p("index.txt"), "");
        test::write_file(p("serial"), "1000\n");
        test::write_file(p("ca.cnf"),
                         "[ca]\ndefault_ca = d\n[d]\ndatabase = index.txt\nnew_certs_dir = .\n"
                         "serial = serial\ndefault_md = sha256\npolicy = p\n"
                         "copy_extensions = none\n[p]\ncommonName = supplied\n");
        openssl({"ca", "-batch", "-config", p("ca.cnf"), "-cert", ca, "-keyfile", p("ca.key"),
                 "-in", p("expired.csr"), "-out", p("expired.pem"), "-notext", "-startdate",
                 "20200101000000Z", "-enddate", "20200201000000Z", "-extfile", p("san.ext")},
                dir.path());
        good_cert = p("good.pem");
        good_key = p("good.key");
        expired_cert = p("expired.pem");
        expired_key = p("expired.key");
    }
};

// A backend that takes a job and never finishes it.
constexpr const char* HANGING_BACKEND = "#!/bin/sh\n[ $# -eq 0 ] && exit 0\nsleep 300\n";

test::CupsScheduler::Options hanging_backend_options() {
    test::CupsScheduler::Options options;
    options.backends = {{"hang", HANGING_BACKEND}};
    return options;
}

struct World {
    Certificates certs;
    test::PeerServer ok{"ok"}, refuses{"error"}, closes{"close1011"}, silent{"silent"};
    test::PeerServer tls_good{"ok", {"--tls", certs.good_cert, certs.good_key}};
    test::PeerServer tls_expired{"ok", {"--tls", certs.expired_cert, certs.expired_key}};
    test::CupsScheduler scheduler{hanging_backend_options()};
    test::PrinterEmulator emulator;
    std::unique_ptr<test::Process> proxy;
    std::string proxy_url;

    World() {
        scheduler.add_raw_queue("recibo", emulator.device_uri());
        scheduler.add_raw_queue("pausada", emulator.device_uri());
        scheduler.disable("pausada");
        scheduler.add_raw_queue("parada", "hang://nowhere");
        scheduler.submit_with_lp("parada", "bytes that never leave\n");
        proxy = test::start_node("proxy.js", {}, true);
        const auto deadline = std::chrono::steady_clock::now() + scaled(15s);
        while (proxy->out().find('\n') == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            proxy->poll_output(20ms);
        }
        const auto first = nlohmann::json::parse(proxy->out().substr(0, proxy->out().find('\n')));
        proxy_url = "http://127.0.0.1:" + std::to_string(first["port"].get<int>());
    }
};

class Diagnosis : public ::testing::Test {
protected:
    static void SetUpTestSuite() { world = new World(); }
    static void TearDownTestSuite() { delete world; }
    static inline World* world = nullptr;

    // No proxy and the system's trust unless a case says otherwise.
    test::ScopedEnv no_http_proxy{"http_proxy", nullptr},
        no_http_proxy_upper{"HTTP_PROXY", nullptr};
    test::ScopedEnv no_https_proxy{"https_proxy", nullptr};
    test::ScopedEnv no_https_proxy_upper{"HTTPS_PROXY", nullptr};
    test::ScopedEnv no_no_proxy{"no_proxy", nullptr}, no_no_proxy_upper{"NO_PROXY", nullptr};
    test::TempDir home;
    test::ScopedEnv appdata{"APPDATA", home.path().c_str()};

    // Saves settings for `url` and `printer` with the token, as the settings window would.
    void save_settings(const std::string& url, const std::string& printer) {
        test::save_server_settings(url, TOKEN, {{"printer_name", printer}});
    }

    Report diagnose(bool test_print = false) {
        DiagnosisOptions options;
        options.settings_dir = settings_dir_path();
        options.spooler = spooler::make_cups_spooler(world->scheduler.server());
        options.test_print = test_print;
        options.network.open_timeout = scaled(5s);
        options.network.auth_timeout = scaled(2s);
        options.queue_watch = 1500ms;
        return run_diagnosis(options);
    }
};

TEST_F(Diagnosis, HealthySetUpIsAllOk) {
    for (const bool through_proxy : {false, true}) {
        std::optional<test::ScopedEnv> proxy;
        if (through_proxy) {
            proxy.emplace("https_proxy", world->proxy_url.c_str());
        }
        test::ScopedEnv trust("SSL_CERT_FILE", world->certs.ca.c_str());
        save_settings(world->tls_good.url("wss"), "recibo");
        const std::size_t printed = world->emulator.received().size();
        const Report report = diagnose(/*test_print=*/true);
        const std::string text = format_text(report);
        SCOPED_TRACE(text);
        EXPECT_TRUE(report.passed());
        std::vector<std::string> ids;
        for (const Check& c : report.checks) {
            EXPECT_EQ(c.level, Level::ok) << c.id;
            ids.push_back(c.id);
        }
        std::vector<std::string> road{"settings.file", "settings.server", "settings.token",
                                      "settings.startup", "settings.profile"};
        if (through_proxy) {
            road.push_back("net.proxy");
        }
        road.insert(road.end(), {"net.dns", "net.tcp"});
        if (through_proxy) {
            road.push_back("net.tunnel");
        }
        road.insert(road.end(),
                    {"net.tls", "net.websocket", "net.auth", "spooler.service", "spooler.printer",
                     "spooler.state", "spooler.queue", "printer.test", "agent.info"});
        EXPECT_EQ(ids, road);
        EXPECT_NE(text.find("emitido por CN=Quorvel Test CA"), std::string::npos);
        EXPECT_NE(text.find("\nOK       Perfil da impressora: TM-T20II (padrão).\n"),
                  std::string::npos);
        EXPECT_TRUE(world->emulator.wait_for(printed + 1, scaled(10s)));
        EXPECT_EQ(text.find(TOKEN), std::string::npos);
        EXPECT_EQ(format_json(report).find(TOKEN), std::string::npos);
    }
}

struct Broken {
    const char* name;
    std::function<std::string()> url;
    std::string printer;
    const char* failing;  // the one check that fails
    std::string cause;    // in its line
};

TEST_F(Diagnosis, EachBrokenSetUpFailsOnItsOwnStepNamingTheCause) {
    World& w = *world;
    const std::string refused = std::to_string(test::refused_port());
    const Broken cases[] = {
        {"unknown host", [] { return std::string("ws://nao-existe.invalid/ws/printer"); }, "recibo",
         "net.dns", "o nome 'nao-existe.invalid' não foi encontrado"},
        {"refused port", [&] { return "ws://127.0.0.1:" + refused + "/ws/printer"; }, "recibo",
         "net.tcp", "conexão recusada por 127.0.0.1:" + refused},
        {"untrusted certificate", [&] { return w.tls_good.url("wss"); }, "recibo", "net.tls",
         "certificado não confiável: emitido por \"CN=Quorvel Test CA\""},
        {"expired certificate", [&] { return w.tls_expired.url("wss"); }, "recibo", "net.tls",
         "certificado do servidor expirado (válido até 2020-02-01"},
        {"proxy cannot reach the server",
         [&] { return "wss://127.0.0.1:" + refused + "/ws/printer"; }, "recibo", "net.tunnel",
         "o proxy não abriu o túnel até 127.0.0.1:" + refused + ": 502"},
        {"token refused", [&] { return w.refuses.url(); }, "recibo", "net.auth",
         "o servidor recusou o token (auth_error)"},
        {"refused with 1011", [&] { return w.closes.url(); }, "recibo", "net.auth",
         "o servidor recusou a conexão (fechada com 1011)"},
        {"auth never answered", [&] { return w.silent.url(); }, "recibo", "net.auth",
         "o servidor não respondeu ao \"auth\""},
        {"missing printer", [&] { return w.ok.url(); }, "sumiu", "spooler.printer",
         "a impressora 'sumiu' não existe no spooler"},
        {"paused printer", [&] { return w.ok.url(); }, "pausada", "spooler.state",
         "impressora em pausa"},
        {"stuck job", [&] { return w.ok.url(); }, "parada", "spooler.queue",
         "1 trabalho(s) parado(s) na fila"},
    };
    for (const Broken& b : cases) {
        SCOPED_TRACE(b.name);
        const test::ScopedEnv trust("SSL_CERT_FILE", std::string(b.name) == "untrusted certificate"
                                                         ? "/nonexistent/ca.pem"
                                                         : w.certs.ca.c_str());
        std::optional<test::ScopedEnv> proxy;
        if (std::string(b.failing) == "net.tunnel") {
            proxy.emplace("https_proxy", w.proxy_url.c_str());
        }
        save_settings(b.url(), b.printer);
        const Report report = diagnose();
        const std::string text = format_text(report);
        SCOPED_TRACE(text);
        EXPECT_FALSE(report.passed());
        std::vector<const Check*> failed;
        for (const Check& c : report.checks) {
            if (c.level == Level::failure) {
                failed.push_back(&c);
            }
        }
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed[0]->id, b.failing);
        EXPECT_NE(failed[0]->reason.find(b.cause), std::string::npos) << failed[0]->reason;
        EXPECT_FALSE(failed[0]->action.empty());
        // Its line in the report: the word first, then the step and the cause.
        EXPECT_NE(text.find("\nFALHA    " + failed[0]->title), std::string::npos);
        EXPECT_EQ(text.find(TOKEN), std::string::npos);
    }
}

// The command itself: exit status, UTF-8 JSON, and nothing written in the settings folder (no
// log file, no lock) beside what was there.
TEST_F(Diagnosis, CommandExitStatusAndReadOnly) {
    save_settings(world->ok.url(), "recibo");
    const auto listing = [&] {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(settings_dir_path())) {
            names.push_back(e.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    const auto before = listing();
    const std::string encrypted = config::load_config()["auth_token_encrypted"];
    const std::map<std::string, std::string> env{{"APPDATA", home.path().string()},
                                                 {"CUPS_SERVER", world->scheduler.server()}};
    {
        test::Process healthy({PRINTER_AGENT_EXE, "--diagnose", "--json"}, env);
        ASSERT_EQ(healthy.wait(scaled(60s)), 0) << healthy.out() << healthy.err();
        const auto doc = nlohmann::json::parse(healthy.out());
        EXPECT_TRUE(doc["ok"].get<bool>());
        EXPECT_EQ(doc["checks"][0]["title"], "Arquivo de configurações");
        EXPECT_EQ(healthy.out().find(TOKEN), std::string::npos);
        EXPECT_EQ(healthy.out().find(encrypted), std::string::npos);
    }
    save_settings(world->refuses.url(), "recibo");
    const std::string encrypted_now = config::load_config()["auth_token_encrypted"];
    test::Process broken({PRINTER_AGENT_EXE, "--DIAGNOSE"}, env);
    ASSERT_EQ(broken.wait(scaled(60s)), 1) << broken.out() << broken.err();
    EXPECT_NE(broken.out().find("\nFALHA    Autenticação"), std::string::npos) << broken.out();
    EXPECT_EQ(broken.out().find(TOKEN), std::string::npos);
    EXPECT_EQ(broken.out().find(encrypted_now), std::string::npos);
    EXPECT_EQ(listing(), before);
}

// The bundle: a valid archive with the report, the settings, the logs, the spooler's view and the
// test ticket's exact bytes; the token's value and its protected form in no file, even where a
// log line carried one.
// A token that the administrator provisioned for the machine: the diagnosis takes it, says who
// set it, and neither its report nor its bundle holds it.
TEST_F(Diagnosis, TheMachinesTokenIsUsedAndNeverInTheBundle) {
    test::TempDir machine;
    const std::string machine_token = "token-da-maquina-77";
    test::write_file(machine / "printer_token.dat", machine_token);
    test::save_server_settings(world->refuses.url(), "", {{"printer_name", "recibo"}});
    test::write_file(settings_dir_path() / "printer_agent.log",
                     "2026-01-01 08:00:00,000 [ERROR] printer_agent: " + machine_token + "\r\n");
    const std::string zip = (home / "pacote-maquina.zip").string();
    test::Process run({PRINTER_AGENT_EXE, "--diagnose", "--bundle", zip},
                      {{"APPDATA", home.path().string()},
                       {"QUORVEL_MACHINE_DIR", machine.path().string()},
                       {"CUPS_SERVER", world->scheduler.server()}});
    run.wait(scaled(60s));
    EXPECT_NE(run.out().find("definido pelo administrador"), std::string::npos) << run.out();
    EXPECT_EQ(run.out().find(machine_token), std::string::npos) << run.out();
    test::Process listing({"/usr/bin/unzip", "-p", zip}, {});
    ASSERT_EQ(listing.wait(scaled(30s)), 0) << listing.err();
    EXPECT_FALSE(listing.out().empty());
    EXPECT_EQ(listing.out().find(machine_token), std::string::npos);
}

TEST_F(Diagnosis, BundleHoldsWhatSupportNeedsAndNoSecret) {
    save_settings(world->refuses.url(), "recibo");
    // A profile of its own: the report names it, the test ticket is printed for it.
    const std::string profile = "ESC/POS 80 mm, WPC1252, QR como imagem";
    config::AgentConfig settings = config::load_config();
    settings["printer_profile"] = profile;
    config::save_config(settings);
    const std::string encrypted = config::load_config()["auth_token_encrypted"];
    test::write_file(settings_dir_path() / "printer_agent.log",
                     "2026-01-01 08:00:00,000 [ERROR] printer_agent: token " + encrypted + " / " +
                         TOKEN + "\r\n");
    const std::string zip = (home / "pacote.zip").string();
    // A file left there readable by all is replaced by one that only its user reads, whatever
    // the umask: it holds the logs.
    test::write_file(zip, "old");
    std::filesystem::permissions(zip, std::filesystem::perms(0644));
    const mode_t umask_before = ::umask(022);
    test::Process run(
        {PRINTER_AGENT_EXE, "--diagnose", "--bundle", zip},
        {{"APPDATA", home.path().string()}, {"CUPS_SERVER", world->scheduler.server()}});
    ::umask(umask_before);
    ASSERT_EQ(run.wait(scaled(60s)), 1) << run.out() << run.err();
    EXPECT_EQ(std::filesystem::status(zip).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_NE(run.out().find("Pacote de suporte salvo em " + zip), std::string::npos);
    // The report shows the log's last errors, never the secret a line may carry.
    EXPECT_EQ(run.out().find(TOKEN), std::string::npos) << run.out();
    EXPECT_EQ(run.out().find(encrypted), std::string::npos);
    EXPECT_NE(run.out().find("[ERROR] printer_agent: token *** / ***"), std::string::npos);

    const auto unzip = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "/usr/bin/unzip");
        test::Process p(args, {});
        EXPECT_EQ(p.wait(scaled(30s)), 0) << p.err();
        return p.out();
    };
    EXPECT_NE(unzip({"-t", zip}).find("No errors detected"), std::string::npos);
    std::istringstream listing(unzip({"-Z1", zip}));
    std::vector<std::string> names;
    for (std::string line; std::getline(listing, line);) {
        names.push_back(line);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"relatorio.txt", "relatorio.json",
                                               "configuracoes.json", "configuracoes_efetivas.json",
                                               "logs/printer_agent.log", "impressoras.txt",
                                               "ticket_teste.bin", "ticket_teste.png"}));
    for (const std::string& name : names) {
        const std::string content = unzip({"-p", zip, name});
        EXPECT_EQ(content.find(TOKEN), std::string::npos) << name;
        EXPECT_EQ(content.find(encrypted), std::string::npos) << name;
    }
    EXPECT_NE(unzip({"-p", zip, "configuracoes.json"}).find(R"("auth_token_encrypted": "***")"),
              std::string::npos);
    EXPECT_NE(unzip({"-p", zip, "relatorio.txt"}).find("\nFALHA    Autenticação"),
              std::string::npos);
    EXPECT_NE(unzip({"-p", zip, "impressoras.txt"}).find("recibo  (configurada)"),
              std::string::npos);
    EXPECT_NE(
        unzip({"-p", zip, "relatorio.txt"}).find("\nOK       Perfil da impressora: " + profile),
        std::string::npos);
    const std::string bytes = receipt::ticket_bytes(printing::test_ticket(), "default", profile);
    EXPECT_EQ(unzip({"-p", zip, "ticket_teste.bin"}), bytes);
    // The ticket as the printer draws it: the receipt renderer's picture of those bytes.
    EXPECT_TRUE(unzip({"-p", zip, "ticket_teste.png"}) ==
                receipt::png_bytes(receipt::render_receipt(bytes).image, receipt::DOTS_PER_INCH));
}

// A user whom the machine configures (its defaults, its token, a policy; no file of their own):
// the diagnosis reads the layers the agent reads and says where each value comes from.
TEST_F(Diagnosis, AUserConfiguredByTheMachineIsDiagnosedAsTheAgentRunsIt) {
    test::TempDir machine;
    test::ScopedEnv machine_env(config::MACHINE_DIR_ENV, machine.path().c_str());
    test::ScopedPolicyDir policy(machine.path());
    test::write_file(machine / "printer_defaults.json",
                     nlohmann::ordered_json{{"environment", "custom"},
                                            {"server_url", world->ok.url()},
                                            {"start_with_windows", false}}
                         .dump());
    test::write_file(machine / "printer_policy.json", R"({"printer_name": "recibo"})");
    test::write_file(machine / "printer_token.dat", "token-da-maquina-5");
    const Report report = diagnose();
    const std::string text = format_text(report);
    EXPECT_TRUE(report.passed()) << text;
    for (const std::string& line :
         {"\nOK       Arquivo de configurações: nenhum em " +
              (settings_dir_path() / "printer_config.json").string() +
              ": valem as configurações da máquina.",
          "\nOK       Servidor: ambiente Personalizado, " + world->ok.url() +
              " (padrão da máquina).",
          std::string("\nOK       Token de acesso: definido pelo administrador."),
          std::string("\nOK       Autenticação"),
          std::string(
              "\nOK       Impressora configurada: 'recibo' (definido pelo administrador).")}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
    EXPECT_FALSE(std::filesystem::exists(settings_dir_path() / "printer_config.json"));
}

// A calibration saves the printer profile alone: the machine's printer and server stay the
// machine's, so that its administrator's later move of the printer reaches this user.
TEST(Calibration, SavesTheProfileAloneAndTheMachinesPrinterStaysTheMachines) {
    test::TempDir home;
    test::TempDir machine;
    test::ScopedEnv appdata("APPDATA", home.path().c_str());
    test::ScopedEnv machine_env(config::MACHINE_DIR_ENV, machine.path().c_str());
    test::ScopedPolicyDir policy(machine.path());
    test::write_file(machine / "printer_defaults.json",
                     R"({"environment": "custom", "server_url": "ws://a/ws/printer",
                         "printer_name": "A"})");
    const std::string profile = save_calibration({4, 7, 11});
    EXPECT_EQ(test::read_file(config::get_config_path()),
              "{\r\n  \"printer_profile\": \"" + profile + "\"\r\n}");
    test::write_file(machine / "printer_defaults.json",
                     R"({"environment": "custom", "server_url": "ws://b/ws/printer",
                         "printer_name": "B"})");
    const config::AgentConfig moved = config::load_config();
    EXPECT_EQ(moved["printer_name"], "B");
    EXPECT_EQ(config::get_ws_url(moved), "ws://b/ws/printer");
    EXPECT_EQ(config::get_printer_profile(moved), profile);
}

// A machine file that is there but that this user cannot read (a folder made under root's
// umask 027) is named as a warning, not taken as absent.
TEST(DiagnosisMachine, AMachineFileThatCannotBeReadIsNamed) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "files of another user need root";
    }
    test::TempDir home;
    test::TempDir machine;
    const std::filesystem::path dir = machine / "quorvel";
    std::filesystem::create_directories(dir);
    test::write_file(dir / "printer_defaults.json", R"({"printer_name": "recibo"})");
    ::chmod(home.path().c_str(), 0755);
    ::chmod(machine.path().c_str(), 0755);
    ::chmod(dir.c_str(), 0750);
    test::ScopedEnv appdata("APPDATA", home.path().c_str());
    test::ScopedEnv machine_env(config::MACHINE_DIR_ENV, dir.c_str());
    test::ScopedPolicyDir policy(machine.path());
    DiagnosisOptions options;
    options.settings_dir = settings_dir_path();
    ::setfsgid(65534);  // this thread reads as nobody
    ::setfsuid(65534);
    const Report report = run_diagnosis(options);
    ::setfsuid(0);
    ::setfsgid(0);
    const std::string text = format_text(report);
    EXPECT_NE(text.find("\nATENÇÃO  Configurações da máquina: " +
                        (dir / "printer_defaults.json").string() +
                        " não pôde ser lido (Permission denied): o agente o ignora."),
              std::string::npos)
        << text;
}

// A defaults file or a policy with a typo is left out by the agent: the diagnosis names it.
TEST(DiagnosisMachine, AMalformedMachineFileIsNamed) {
    for (const char* name : {"printer_defaults.json", "printer_policy.json"}) {
        test::TempDir home;
        test::TempDir machine;
        test::write_file(machine / name, R"({"printer_name": "recibo",})");
        test::ScopedEnv appdata("APPDATA", home.path().c_str());
        test::ScopedEnv machine_env(config::MACHINE_DIR_ENV, machine.path().c_str());
        test::ScopedPolicyDir policy(machine.path());
        DiagnosisOptions options;
        options.settings_dir = settings_dir_path();
        const std::string text = format_text(run_diagnosis(options));
        EXPECT_NE(text.find("\nATENÇÃO  Configurações da máquina: " + (machine / name).string() +
                            " está malformado ("),
                  std::string::npos)
            << text;
    }
}

// The updater's line: on or off as IT set it, what the last check found, and a state that
// cannot be read, each said with what to do.
TEST(DiagnosisUpdate, SaysWhetherUpdatesAreOnAndWhatTheLastCheckFound) {
    update::Settings on = update::built_in_settings();
    on.url = "https://atualizacoes.example/feed.json";
    on.url_from = "política";
    update::Settings off = update::built_in_settings();
    off.url.clear();
    update::Settings broken = update::lay_settings(off, {{"update_pin", "2.x"}}, {}, false);
    update::State checked;
    checked.last_check = std::chrono::sys_seconds(std::chrono::seconds(1800000000));
    checked.last_offered = update::Version::parse("2.1.0");
    checked.bad = {"2.0.9"};
    update::State refused = checked;
    refused.last_refusal = "a assinatura do manifesto não confere";
    struct Case {
        const char* name;
        update::Settings settings;
        update::LoadedState state;
        bool keys;
        Level level;
        std::vector<std::string> said;  // in the reason or the details
    };
    for (const Case& c : {
             Case{"off in this build",
                  off,
                  {},
                  true,
                  Level::ok,
                  {"desligadas", "não tem um endereço"}},
             Case{"a bad value of IT's",
                  broken,
                  {},
                  true,
                  Level::warning,
                  {"desligadas", "update_pin '2.x'"}},
             Case{"on, checked",
                  on,
                  {checked, ""},
                  true,
                  Level::ok,
                  {"ligadas: canal stable", "12:00-14:00", "feed.json (política)", "2027-01-15",
                   "versão oferecida: 2.1.0", "nunca mais instaladas): 2.0.9"}},
             Case{"on, the last check refused",
                  on,
                  {refused, ""},
                  true,
                  Level::warning,
                  {"recusou: a assinatura do manifesto não confere"}},
             Case{"on, without the keys", on, {}, false, Level::warning, {"ligadas"}},
             Case{"a state that cannot be read",
                  on,
                  {std::nullopt,
                   "o estado das atualizações "
                   "está corrompido: x"},
                  true,
                  Level::warning,
                  {"corrompido"}},
         }) {
        const Check check = update_check(c.settings, c.state, c.keys);
        EXPECT_EQ(check.level, c.level) << c.name;
        std::string text = check.reason + "\n" + check.action;
        for (const std::string& line : check.details) {
            text += "\n" + line;
        }
        for (const std::string& part : c.said) {
            EXPECT_NE(text.find(part), std::string::npos) << c.name << ": " << part << "\n" << text;
        }
        EXPECT_EQ(check.level == Level::ok, check.action.empty()) << c.name << "\n" << text;
    }
}

// The test print and the calibration print run in processes that end right after them. A purge's
// pause that the spooler's bound gave up on may still reach the spooler after the print, and the
// purge's resume waits behind it on the same handle: a process that ended then would take that
// resume with it and leave the printer paused with no record. So each ends only once no call
// given up on is left, with the printer running and the marker empty. Against the fake spooler
// behind the calls' bound that the Windows backend uses.
TEST(DiagnosisPrint, EndsOnlyOnceAPauseGivenUpOnHasLandedAndTheResumeBehindIt) {
    const struct {
        const char* name;
        const char* printed;  // the line logged once the print has succeeded
    } prints[] = {{"calibration", "Ticket de calibração impresso (P)"},
                  {"test print", "Teste de impressão OK (P)"}};
    for (const auto& print : prints) {
        SCOPED_TRACE(print.name);
        test::TempDir home;
        test::ScopedEnv appdata("APPDATA", home.path().c_str());
        config::save_user_settings({{"printer_name", "P"}});
        const auto fake =
            std::make_shared<test::FakeSpooler>(std::make_shared<base::SystemClock>());
        fake->add_job("P", test::job(7, spooler::JOB_STATUS_ERROR, 0.5));  // left over: a purge
        fake->printer("P").submitted_job = test::job(0, spooler::JOB_STATUS_PRINTING, 0.3);
        const auto stalled = std::make_shared<test::StalledSpooler>(fake);
        stalled->stall("set_printer pause");
        DiagnosisOptions options;
        options.settings_dir = settings_dir_path();
        options.spooler = spooler::make_bounded_spooler(stalled, 100ms, 6, [](const char* call) {
            return spooler::SpoolerError{std::string(call) + ": sem resposta"};
        });
        options.test_print = true;
        options.queue_watch = 10ms;
        test::LogCapture logs;
        std::atomic<bool> ended{false};
        std::thread run([&] {
            if (std::string_view(print.name) == "calibration") {
                print_calibration(options);
            } else {
                run_diagnosis(options);
            }
            ended = true;
        });
        const auto deadline = std::chrono::steady_clock::now() + scaled(30s);
        while (logs.count(print.printed) == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_EQ(logs.count(print.printed), 1u) << logs.joined();
        std::this_thread::sleep_for(scaled(300ms));  // long enough to end, were it to end now
        const bool ended_with_the_pause_out = ended;
        stalled->answer_again();  // the pause reaches the spooler, then the resume behind it
        run.join();
        EXPECT_FALSE(ended_with_the_pause_out);
        EXPECT_EQ(spooler::bounded_state(*options.spooler)->abandoned, 0u);
        EXPECT_EQ(fake->printer("P").status & spooler::PRINTER_STATUS_PAUSED, 0u);
        EXPECT_TRUE(printing::PausedMarker(options.settings_dir / printing::PAUSED_MARKER_FILE_NAME)
                        .names()
                        .empty());
    }
}

}  // namespace
}  // namespace agent::diagnosis
