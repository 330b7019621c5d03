/*
 * Runs the printer's calibration in two separate steps: one call prints the ticket and explains
 * how to read it, a later one turns the person's three numbers into a profile and saves it.
 * run_calibration_command picks the step by whether an answer follows the option. Nothing is kept
 * in memory between the two; the saved profile is their only result.
 */
#include "calibration.h"

#include "base/clock.h"
#include "base/console_text.h"
#include "config/config.h"
#include "printing/printer_service.h"

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <stdexcept>

namespace agent::diagnosis {

namespace {

void write_out(const std::string& text) {
    base::write_text(stdout, text);
}

// "3,9,11" as the three numbers.
escpos::CalibrationAnswer parse_answer(const std::string& text) {
    std::vector<int> numbers;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, ',')) {
        std::size_t used = 0;
        int value = 0;
        try {
            // stoi stops at the first character that is no digit and tells in `used` how far it
            // got: "9x" gives 9 with used 1 of 2, so the part is refused below. An empty part
            // throws and lands in the same refusal.
            value = std::stoi(part, &used);
        } catch (const std::exception&) {
            used = 0;
        }
        if (used == 0 || used != part.size()) {
            throw std::invalid_argument("'" + text +
                                        "' não são três números separados por vírgula");
        }
        numbers.push_back(value);
    }
    if (numbers.size() != 3) {
        throw std::invalid_argument("'" + text + "' não são três números separados por vírgula");
    }
    return {numbers[0], numbers[1], numbers[2]};
}

}  // namespace

// Takes the printer's name from the saved settings, not from `options`, and fails before touching
// the spooler when there is none.
base::Outcome print_calibration(const DiagnosisOptions& options) {
    const config::AgentConfig settings = config::load_config();
    const auto name = settings.find("printer_name");
    // A value that is not a string counts as no printer, because get<std::string> would throw on
    // it.
    const std::string printer =
        name != settings.end() && name->is_string() ? name->get<std::string>() : std::string();
    if (printer.empty()) {
        return base::Outcome::failure("nenhuma impressora escolhida nas configurações");
    }
    // The agent's own marker: a printer left paused by this purge is resumed by the next start.
    const printing::PrinterService service(
        options.spooler, std::make_shared<base::SystemClock>(), {}, {},
        options.settings_dir.empty() ? std::filesystem::path()
                                     : options.settings_dir / printing::PAUSED_MARKER_FILE_NAME);
    base::Outcome printed = service.print_calibration(printer);
    // The process ends soon: a pause that the spooler's bound gave up on lands first, then the
    // printer is left running.
    service.resume_before_exit();
    return printed;
}

std::string save_calibration(const escpos::CalibrationAnswer& answer) {
    // The answer is matched against the capability database first; when that throws, the settings
    // file is left as it was.
    const std::string profile =
        escpos::profile_for_answer(escpos::CapabilityDatabase::load(), answer);
    // The profile alone: the other settings stay in the layer they come from.
    config::AgentConfig changes = config::AgentConfig::object();
    changes[config::PRINTER_PROFILE_KEY] = profile;
    config::save_user_settings(changes);
    return profile;
}

std::string calibration_instructions() {
    using namespace escpos;
    // The ranges come from the sample constants, so the text follows the ticket when samples are
    // added or moved. A ruler range ends one before the first QR sample, hence the "- 1".
    return "No ticket de calibração, anote:\n"
           "  - a linha de 1 a " +
           std::to_string(FIRST_RULER_SAMPLE - 1) + " em que \"" + std::string(CALIBRATION_TEXT) +
           "\" saiu certo;\n"
           "  - a régua mais larga (" +
           std::to_string(FIRST_RULER_SAMPLE) + " a " + std::to_string(NATIVE_QR_SAMPLE - 1) +
           ") que coube inteira numa linha, com o \"|\" no fim;\n"
           "  - o QR code que apareceu (" +
           std::to_string(NATIVE_QR_SAMPLE) + " ou " + std::to_string(RASTER_QR_SAMPLE) +
           "; 0 se nenhum).\n"
           "Depois salve o perfil: printer_agent --calibrate LINHA,RÉGUA,QR (por exemplo "
           "--calibrate 1," +
           std::to_string(NATIVE_QR_SAMPLE - 1) + "," + std::to_string(NATIVE_QR_SAMPLE) + ")\n";
}

int run_calibration_command(const std::vector<std::string>& args) {
    const auto option = std::find(args.begin(), args.end(), "--calibrate");
    // A following argument that starts with "-" is another option, not an answer, so "--calibrate
    // --other" prints the ticket.
    if (option != args.end() && option + 1 != args.end() && !(option + 1)->starts_with("-")) {
        try {
            const std::string profile = save_calibration(parse_answer(*(option + 1)));
            write_out("Perfil de impressora salvo: " + profile + "\n");
            return 0;
        } catch (const std::invalid_argument& e) {
            // Caught ahead of std::exception, its base class, to keep bad numbers (status 2) apart
            // from a failed save (status 1).
            base::write_text(stderr, "--calibrate: " + std::string(e.what()) + "\n");
            return 2;
        } catch (const std::exception& e) {
            base::write_text(stderr,
                             "Perfil de impressora não salvo: " + std::string(e.what()) + "\n");
            return 1;
        }
    }
    // Reached without an answer. The instructions follow only a ticket that printed, since there
    // would be nothing to read otherwise.
    const base::Outcome printed = print_calibration(default_diagnosis_options());
    if (!printed.ok) {
        base::write_text(stderr, "Ticket de calibração não impresso: " + printed.message + "\n");
        return 1;
    }
    write_out(printed.message + "\n" + calibration_instructions());
    return 0;
}

}  // namespace agent::diagnosis
