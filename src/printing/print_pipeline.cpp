// The print pipeline: validate, check the printer, submit in the configured layout, then watch
// the printer and the new job; a failure after the submission purges the queue.
#include "base/logging.h"
#include "config/config.h"
#include "escpos/calibration.h"
#include "escpos/classic_layout.h"
#include "escpos/default_layout.h"
#include "printer_service.h"
#include "spooler/raw_submission.h"

namespace agent::printing {

using namespace escpos;
using namespace spooler;

namespace {

std::shared_ptr<spdlog::logger> log() {
    return base::logger(base::PRINTER_SERVICE_LOGGER);
}

// All in seconds. JOB_WATCH_TIMEOUT bounds the watch on a job that was found in the queue;
// PRINTER_WATCH_PERIOD is used instead when no job showed up within NEW_JOB_TIMEOUT.
constexpr double SETTLE_AFTER_SEND = 0.4;
constexpr double NEW_JOB_TIMEOUT = 1.1;
constexpr double JOB_WATCH_TIMEOUT = 8.0;
constexpr double PRINTER_WATCH_PERIOD = 0.8;

// test_print looks for "não respondeu" and "não processou o job" inside these two texts to choose
// its own message, so a change of wording here must be made there as well.
constexpr std::string_view NOT_RESPONDING =
    "Impressora não respondeu. Verifique se está ligada e conectada.";
constexpr std::string_view JOB_NOT_PROCESSED =
    "Impressora não processou o job. Verifique se está ligada e conectada.";

}  // namespace

TicketData test_ticket() {
    return TicketData{{"header", "=== TESTE DE IMPRESSÃO ==="},
                      {"code", "T001"},
                      {"services", "Teste"},
                      {"created_date", "2024-01-01 00:00"},
                      {"footer", "Impressão de teste OK"}};
}

// A missing or non-string setting gives "default". Any value other than "thermal_classic" leads
// print_in_turn to submit_default, so an unknown model name takes the default layout.
std::string configured_receipt_model() {
    const config::AgentConfig settings = config::load_config();
    const auto it = settings.find("receipt_model");
    return it != settings.end() && it->is_string() ? it->get<std::string>() : "default";
}

std::string configured_printer_profile() {
    const std::string name = config::get_printer_profile(config::load_config());
    return name.empty() ? std::string(DEFAULT_PRINTER_PROFILE) : name;
}

// Loads the capability database only for a profile other than the default one. A database that
// cannot be loaded ends the print before anything is sent; a name it does not know does not, as
// resolve_printer_profile falls back to the default profile.
base::Outcome PrinterService::submit_classic(std::string_view printer,
                                             const TicketData& data) const {
    // The default printer's stream needs nothing of the capability database.
    const std::string name = read_profile_ ? read_profile_() : configured_printer_profile();
    if (name.empty() || name == DEFAULT_PRINTER_PROFILE) {
        return format_ticket_thermal_classic(spooler_.get(), printer, data);
    }
    PrinterProfile profile;
    try {
        profile = resolve_printer_profile(CapabilityDatabase::load(), name);
    } catch (const std::exception& e) {
        log()->error("Perfil de impressora indisponível: {}", e.what());
        return base::Outcome::failure("Falha ao enviar para impressora");
    }
    return format_ticket_thermal_classic(spooler_.get(), printer, data, &profile);
}

// The two stages clean up differently. When the driver cannot be opened, nothing of the ticket has
// been submitted and the queue is left alone; a failure while formatting or closing abandons the
// driver and purges the queue.
base::Outcome PrinterService::submit_default(std::string_view printer,
                                             const TicketData& data) const {
    std::unique_ptr<EscposDriver> driver;
    try {
        driver = open_driver_ ? open_driver_(printer) : _get_printer(printer);
    } catch (const std::exception& e) {
        std::string message =
            "Erro ao conectar à impressora '" + std::string(printer) + "': " + e.what();
        log()->error("{}", message);
        return base::Outcome::failure(std::move(message));
    }
    try {
        format_ticket(*driver, data);
        driver->close();
    } catch (const std::exception& e) {
        std::string message = std::string("Erro ao imprimir: ") + e.what();
        log()->error("{}", message);
        // The driver is ended without submitting what it collected: half a ticket is
        // corrupted output. A submission that had begun was already abandoned by its close.
        driver->abandon();
        purge_print_queue(printer);
        return base::Outcome::failure(std::move(message));
    }
    return base::Outcome::success();
}

// Gives nothing when the turn could not be had: the print methods then answer PRINTER_BUSY, and
// purge_print_queue returns false. The callback only logs the wait.
std::optional<PrinterTurns::Turn> PrinterService::take_turn(std::string_view printer) const {
    return turns_->take(printer, [printer] {
        log()->info("Aguardando a impressora {}: outra impressão em andamento", printer);
    });
}

base::Outcome PrinterService::print_ticket(std::string_view printer, const TicketData& data) const {
    if (const base::Outcome valid = validate_print_data(data); !valid.ok) {
        log()->warn("Dados de impressão inválidos: {}", valid.message);
        return valid;
    }
    // Held until this method returns, so that the purge, the submission and the watch on the job
    // form one unit for this printer. Invalid data is refused above without waiting for a turn.
    const std::optional<PrinterTurns::Turn> turn = take_turn(printer);
    if (!turn) {
        return base::Outcome::failure(std::string(PRINTER_BUSY));
    }
    return print_in_turn(printer, data);
}

// Expects the caller to hold the printer's turn. test_print comes here with the turn it took for
// its own purge, which is why none is taken in this method.
base::Outcome PrinterService::print_in_turn(std::string_view printer,
                                            const TicketData& data) const {
    const config::SettingsSnapshot one_load;  // the layout and the profile from one load
    base::Outcome result = submit_and_watch(printer, [&] {
        return read_layout_() == "thermal_classic" ? submit_classic(printer, data)
                                                   : submit_default(printer, data);
    });
    if (result.ok) {
        log()->info("Ticket impresso com sucesso (código: {})",
                    text_of(ticket_field(data, "code")));
        result = base::Outcome::success("Ticket impresso com sucesso");
    }
    return result;
}

// Expects the printer's turn to be held throughout: a job that another run added after `before`
// was read could be taken for this one. A failed submit is returned unchanged and without a purge,
// so any clean-up is up to submit itself.
base::Outcome PrinterService::submit_and_watch(std::string_view printer,
                                               const std::function<base::Outcome()>& submit) const {
    if (const base::Outcome ready = _check_printer_status(printer); !ready.ok) {
        log()->error("Impressão bloqueada ({}): {}", printer, ready.message);
        return base::Outcome::failure("Impressora não disponível: " + ready.message);
    }
    if (!_all_job_ids(printer).empty()) {
        purge_print_queue(printer);
    }
    // Read after the purge, since a purge may leave jobs behind: with job 7 still queued and job 8
    // submitted, `before` is {7} and _find_new_job gives 8.
    const JobIds before = _all_job_ids(printer);

    if (base::Outcome sent = submit(); !sent.ok) {
        return sent;
    }

    clock_->sleep_for(base::seconds(SETTLE_AFTER_SEND));
    if (const base::Outcome ready = _check_printer_status(printer); !ready.ok) {
        purge_print_queue(printer);
        log()->error("Impressora em erro logo após envio ({}): {}", printer, ready.message);
        return base::Outcome::failure(std::string(NOT_RESPONDING));
    }
    // Finding no new job is not a failure in itself, since a short job can leave the queue before
    // the first look. The printer's state is then watched instead.
    if (const auto job = _find_new_job(printer, before, NEW_JOB_TIMEOUT)) {
        const base::Outcome result = _poll_job_result(printer, *job, JOB_WATCH_TIMEOUT);
        if (!result.ok) {
            purge_print_queue(printer);
            log()->error("Job {} falhou ({}): {}", *job, printer, result.message);
            // _poll_job_result says "timeout" only when the job outlasted its watch. Its other
            // failures ("status=0x...", "printer: ...") report an error state and become
            // NOT_RESPONDING.
            return base::Outcome::failure(
                std::string(result.message.find("timeout") != std::string::npos ? JOB_NOT_PROCESSED
                                                                                : NOT_RESPONDING));
        }
    } else if (const base::Outcome stable = _poll_printer_stable(printer, PRINTER_WATCH_PERIOD);
               !stable.ok) {
        purge_print_queue(printer);
        log()->error("Falha pós-envio sem job detectado ({}): {}", printer, stable.message);
        return base::Outcome::failure(std::string(NOT_RESPONDING));
    }
    return base::Outcome::success();
}

base::Outcome PrinterService::print_calibration(std::string_view printer) const {
    const std::optional<PrinterTurns::Turn> turn = take_turn(printer);
    if (!turn) {
        return base::Outcome::failure(std::string(PRINTER_BUSY));
    }
    // Comes before the readiness check in submit_and_watch, so old jobs are cleared even when the
    // printer then turns out not to be ready. The purge inside submit_and_watch runs only after
    // that check has passed.
    purge_print_queue(printer);
    base::Outcome result = submit_and_watch(printer, [&] {
        if (spooler_ == nullptr) {
            return base::Outcome::failure(std::string(SPOOLER_INTERFACE_NAME) + " não disponível");
        }
        return _send_escpos_raw(spooler_.get(), printer, calibration_ticket_bytes())
                   ? base::Outcome::success()
                   : base::Outcome::failure("Falha ao enviar para impressora");
    });
    if (result.ok) {
        log()->info("Ticket de calibração impresso ({})", printer);
        return base::Outcome::success("Ticket de calibração impresso");
    }
    return result;
}

base::Outcome PrinterService::test_print(std::string_view printer) const {
    const std::optional<PrinterTurns::Turn> turn = take_turn(printer);
    if (!turn) {
        return base::Outcome::failure(std::string(PRINTER_BUSY));
    }
    purge_print_queue(printer);
    base::Outcome result = print_in_turn(printer, test_ticket());
    if (result.ok) {
        log()->info("Teste de impressão OK ({})", printer);
        return base::Outcome::success("Impressão de teste realizada com sucesso!");
    }
    // Matches the texts of NOT_RESPONDING and JOB_NOT_PROCESSED. Other failures, such as a printer
    // reported offline before the submission, keep their own message.
    if (result.message.find("não processou o job") != std::string::npos ||
        result.message.find("não respondeu") != std::string::npos) {
        return base::Outcome::failure(
            "A impressora não processou o teste.\nVerifique se está ligada, conectada e com "
            "papel.");
    }
    return result;
}

}  // namespace agent::printing
