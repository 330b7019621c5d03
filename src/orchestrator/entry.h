// The process entry: logging set-up, the single-instance rule and the hand-over to the agent.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace agent::orchestrator {

// True when one of the arguments (after the program's name) is "--background" in any letter
// case; anything added to it makes it another argument.
bool is_background(const std::vector<std::string>& args);

// The installed program's data folder, relative to the folder above the executable's own
// (/usr/bin/quorvel-printer-agent keeps its data in /usr/share/quorvel-printer-agent).
inline constexpr const char* INSTALLED_DATA_DIR = "share/quorvel-printer-agent";

// Where the packaged program keeps its data files: the installed data folder beside the
// executable's folder `exe_dir` when there is one, else `exe_dir` itself (a build tree, or an
// installation that keeps everything in one folder).
std::filesystem::path packaged_data_dir(const std::filesystem::path& exe_dir);

// Points the ESC/POS driver at the capability database shipped in `data_dir` (the packaged
// build's data folder), unless the environment already names one.
void point_driver_at_capabilities(const std::filesystem::path& data_dir);

struct AgentServices;

// True when one of the arguments is "--diagnose-window" in any letter case.
bool wants_diagnosis_window(const std::vector<std::string>& args);

// True when one of the arguments is "--diagnose" in any letter case.
bool wants_diagnosis(const std::vector<std::string>& args);

// True when one of the arguments is "--calibrate" in any letter case.
bool wants_calibration(const std::vector<std::string>& args);

// The diagnosis lives beside the agent, not inside it: the composition root hands the entry its
// two ways in. Each gives the process's exit status; an empty one refuses its option.
struct DiagnosisRunners {
    // `--diagnose [--json] [--print-test] [--bundle FILE.zip]`, given all the arguments.
    std::function<int(const std::vector<std::string>&)> command;
    // `--diagnose-window`: the report in a window (the GUI toolkit's part).
    std::function<int()> window;
    // `--calibrate [TEXT,RULER,QR]`: the calibration ticket, or the profile its answers name.
    std::function<int(const std::vector<std::string>&)> calibrate;
};

// Builds the agent's parts once this process holds the lock (the GUI toolkit among them).
using ServicesFactory = std::function<AgentServices()>;

// Runs the process and gives its exit status. `packaged` is true for the installed build.
// `--diagnose`, `--diagnose-window` and `--calibrate` go to `diagnosis` before anything of the
// agent starts.
int run_process(const std::vector<std::string>& args, bool packaged,
                const ServicesFactory& make_services, const DiagnosisRunners& diagnosis = {});

}  // namespace agent::orchestrator
