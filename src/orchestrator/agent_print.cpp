// Print handling: the results of the server's jobs as the tray shows them, and the test prints
// asked for from the tray and from the settings window.
#include "agent.h"
#include "agent_parts.h"
#include "printing/printer_service.h"

namespace agent::orchestrator {

namespace {

// The ticket code a balloon names: empty for "unknown", "", 0, null and false.
std::string ticket_code(const nlohmann::ordered_json& id) {
    // An id that is a number is compared as a double, so 0 and 0.0 both give an empty code;
    // without these tests they would come out of dump() as "0", "null" or "false" and be shown as
    // a ticket.
    if (id.is_null() || (id.is_boolean() && !id.get<bool>()) ||
        (id.is_number() && id.get<double>() == 0.0)) {
        return {};
    }
    // A string is returned bare, because dump() would keep its JSON quotes: "A12" gives A12, while
    // the number 12 reaches the dump() below and gives 12.
    if (id.is_string()) {
        const auto& text = id.get_ref<const std::string&>();
        return text == "unknown" ? std::string() : text;
    }
    return id.dump();
}

// Unlike ticket_code, this keeps "unknown", null and 0 as they are, so the log line still shows
// which id the job came with.
std::string id_text(const nlohmann::ordered_json& id) {
    return id.is_string() ? id.get<std::string>() : id.dump();
}

}  // namespace

void PrinterAgent::_on_print_result(const nlohmann::ordered_json& job_id, bool ok,
                                    const std::string& message) {
    const std::string name = text_setting(*current_config(), "printer_name");
    if (!_tray) {
        return;
    }
    // The tray's printer state follows the last result, good or bad; only a failure goes on to the
    // log and the balloon.
    _tray->set_printer_status(ok, name);
    if (ok) {
        return;
    }
    const std::string code = ticket_code(job_id);
    // With job 17 and message "sem papel" the balloon reads "Ticket 17: sem papel"; with an id of
    // "unknown" it is just "sem papel".
    const std::string text = code.empty() ? message : "Ticket " + code + ": " + message;
    agent_log()->warn("Notificando falha de impressão (job {}): {}", id_text(job_id), message);
    _tray->notify("Falha na Impressão", text);
}

void PrinterAgent::_test_print() {
    const std::string name = text_setting(*current_config(), "printer_name");
    if (name.empty()) {
        if (_tray) {
            _tray->notify("Impressão de Teste", "Nenhuma impressora configurada.");
        }
        agent_log()->warn("Nenhuma impressora configurada");
        return;
    }
    // The call gives back its outcome directly, so the balloon below carries the printer's own
    // message for success and failure alike.
    const base::Outcome result = printer().test_print(name);
    agent_log()->info("Teste de impressão: {} — {}", result.ok ? "OK" : "FALHA", result.message);
    if (_tray) {
        _tray->notify("Impressão de Teste", result.message);
    }
}

// The name comes from the caller, not from the saved settings, so a printer can be tried before it
// is saved; the outcome is returned instead of shown in the tray.
base::Outcome PrinterAgent::_on_test_print_from_config(const std::string& printer_name) {
    base::Outcome result = printer().test_print(printer_name);
    agent_log()->info("Teste de impressão: {} — {}", result.ok ? "OK" : "FALHA", result.message);
    return result;
}

void PrinterAgent::resume_paused_printers() {
    printer().resume_paused_printers();
}

// A printer set in services_ takes precedence over printing::printer_service(); code here that
// prints or checks a printer goes through this method so that the choice holds throughout.
printing::PrinterService& PrinterAgent::printer() const {
    return services_.printer ? *services_.printer : printing::printer_service();
}

}  // namespace agent::orchestrator
