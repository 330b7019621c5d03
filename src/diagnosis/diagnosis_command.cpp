// `printer_agent --diagnose`: the report on standard output, and the support bundle on demand.
#include "base/console_text.h"
#include "diagnosis.h"
#include "spooler/spooler.h"
#include "support_bundle.h"

#include <algorithm>
#include <cstdio>

namespace agent::diagnosis {

namespace {

bool has(const std::vector<std::string>& args, std::string_view option) {
    return std::find(args.begin(), args.end(), option) != args.end();
}

void write_out(const std::string& text) {
    base::write_text(stdout, text);
}

}  // namespace

DiagnosisOptions default_diagnosis_options() {
    DiagnosisOptions options;
    options.settings_dir = settings_dir_path();
    options.spooler = spooler::system_spooler();
    return options;
}

// Returns 0 when the report passed, 1 when it did not, and 2 when a bundle was asked for but has
// no file name or could not be written. The report is printed before the bundle is handled, so it
// has already reached standard output when 2 is returned.
int run_diagnosis_command(const std::vector<std::string>& args) {
    DiagnosisOptions options = default_diagnosis_options();
    options.test_print = has(args, "--print-test");
    const Report report = run_diagnosis(options);
    const bool json = has(args, "--json");
    write_out(json ? format_json(report) : format_text(report));
    const auto bundle = std::find(args.begin(), args.end(), "--bundle");
    if (bundle != args.end()) {
        // The option was the last argument, so `bundle + 1` must not be dereferenced.
        if (bundle + 1 == args.end()) {
            base::write_text(stderr, "--bundle pede o nome do arquivo .zip\n");
            return 2;
        }
        try {
            write_bundle(*(bundle + 1), report, options);
        } catch (const std::exception& e) {
            base::write_text(stderr,
                             "Pacote de suporte não gravado: " + std::string(e.what()) + "\n");
            return 2;
        }
        // With --json, standard output carries only the JSON document, so a program reading it can
        // parse the whole output; the confirmation line would break that.
        if (!json) {
            write_out("Pacote de suporte salvo em " + *(bundle + 1) + "\n");
        }
    }
    return report.passed() ? 0 : 1;
}

}  // namespace agent::diagnosis
