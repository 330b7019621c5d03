/*
 * Gathers the command line and wires the diagnosis and Qt parts into the orchestrator as
 * callbacks, then lets run_process decide the exit code.
 */
#include "diagnosis/calibration.h"
#include "diagnosis/diagnosis.h"
#include "orchestrator/agent.h"
#include "orchestrator/entry.h"
#include "ui/diagnosis_window.h"
#include "ui/qt_services.h"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        args.emplace_back(argv[i]);
    }
#ifdef PRINTER_AGENT_PACKAGED
    constexpr bool packaged = true;
#else
    constexpr bool packaged = false;
#endif
    // Asked once and captured by value, so the services factory works with this same answer
    // whenever it is called.
    const bool headless = agent::ui::no_display();
    agent::orchestrator::DiagnosisRunners diagnosis;
    diagnosis.command = agent::diagnosis::run_diagnosis_command;
    diagnosis.calibrate = agent::diagnosis::run_calibration_command;
    diagnosis.window = [] {
        // Default options are built when the window is requested, not at start.
        return agent::ui::run_diagnosis_window(agent::diagnosis::default_diagnosis_options());
    };
    return agent::orchestrator::run_process(
        args, packaged, [headless] { return agent::ui::make_qt_services(headless); }, diagnosis);
}
