// "Why doesn't it print?": a read-only walk along the road of a ticket (settings, name
// resolution, TCP, proxy, TLS, WebSocket, "auth", spooler, printer, this agent) that says in
// plain Portuguese where it breaks and what to do. It takes no lock, writes nothing in the
// settings folder and sets up no logging, so it runs safely beside a running agent.
#pragma once

#include "channel/websocket_client.h"
#include "update/settings.h"
#include "update/state.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace agent::spooler {
class Spooler;
}

namespace agent::diagnosis {

enum class Level { ok, warning, failure };

// The word a check's line starts with: "OK", "ATENÇÃO", "FALHA".
const char* level_word(Level level);

struct Check {
    std::string id;     // stable key for scripts: "settings.file", "net.tls", ...
    std::string title;  // "Resolução de nomes"
    Level level = Level::ok;
    std::string reason;                // what was found
    std::string action;                // what to do; empty when there is nothing to do
    std::vector<std::string> details;  // more facts, one a line (certificate, queue, log lines)
    long long millis = -1;             // how long the step took; -1 when not timed
};

struct Report {
    std::vector<Check> checks;
    // True when no check failed (warnings pass).
    bool passed() const;
};

struct DiagnosisOptions {
    // The settings folder as the agent finds it (never created here).
    std::filesystem::path settings_dir;
    // The spooler to look at; null is this build's unavailable mode.
    std::shared_ptr<spooler::Spooler> spooler;
    // Prints the test ticket through the pipeline (the only check that changes anything: it
    // purges the printer's queue first, as every test print does).
    bool test_print = false;
    // The connection's own options: the network checks take its time-outs (the opening's, the
    // answer to "auth"), so they fail where the agent would, and only there.
    channel::ClientOptions network;
    // How long jobs found in the queue are watched before they count as stuck.
    std::chrono::milliseconds queue_watch{3000};
};

// The updater's part (Windows): whether updates are on and as IT set them, and what the updater
// last did (its state, read only). `keys` is whether this build has the feed's public keys.
Check update_check(const update::Settings& settings, const update::LoadedState& state, bool keys);

// The settings folder's path without creating it.
std::filesystem::path settings_dir_path();

// The options of this machine: the agent's settings folder and the system's spooler.
DiagnosisOptions default_diagnosis_options();

Report run_diagnosis(const DiagnosisOptions& options);

// One line per check ("FALHA    Conexão TCP: ... O que fazer: ..."), details indented below.
std::string format_text(const Report& report);
// {"ok": ..., "checks": [{"id", "title", "status", "reason", "action", "details", "ms"}]}.
std::string format_json(const Report& report);

// The command: `--diagnose [--json] [--print-test] [--bundle FILE.zip]`. Writes the report to
// standard output and gives the exit status: 0 when no check failed, 1 otherwise, 2 for a bundle
// that could not be written.
int run_diagnosis_command(const std::vector<std::string>& args);

}  // namespace agent::diagnosis
