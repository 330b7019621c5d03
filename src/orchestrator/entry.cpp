#include "entry.h"

#include "activation_server.h"
#include "agent.h"
#include "banner.h"
#include "base/console_text.h"
#include "base/logging.h"
#include "config/config.h"
#include "config/provisioning.h"
#include "escpos/driver.h"
#include "single_instance.h"
#include "system/console.h"
#include "system/interrupt.h"
#include "system/program_path.h"
#include "system/startup.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

namespace agent::orchestrator {

namespace {

std::string lower_ascii(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return text;
}

void print_error(const char* what) {
    base::write_text(stderr, std::string(what) + "\n");
}

// Why --provision refused, on standard error. The setup program asks for it as UTF-16
// (QUORVEL_PROVISION_UTF16=1): the tool it reads it with takes UTF-16 or the code page only.
void print_provision_error(const char* what) {
#ifdef _WIN32
    const char* utf16 = std::getenv("QUORVEL_PROVISION_UTF16");
    if (utf16 != nullptr && std::string_view(utf16) == "1") {
        base::write_utf16(stderr, std::string(what) + "\n");
        return;
    }
#endif
    print_error(what);
}

// Runs the agent until the user asks it to end: the exit request from the tray, or Ctrl+C
// (SIGTERM too), which ends the GUI loop and then runs the exit request on this thread. A second
// Ctrl+C or SIGTERM while the agent is ending ends the process at once, once a printer that a
// purge under way has paused is resumed. True when every thread of the agent ended in time;
// false when one is still busy (a print job or a test print blocked in the spooler): the agent
// is then left alive, and the process must end without waiting.
bool run_agent(const ServicesFactory& make_services, bool background) {
    const auto log = base::logger(base::AGENT_LOGGER);
    auto agent = std::make_unique<PrinterAgent>(make_services());
    PrinterAgent* running = agent.get();
    std::atomic<bool> interrupted{false};
    std::thread waiter([&log, running, &interrupted] {
        for (;;) {
            const system::Interrupt kind = system::wait_for_interrupt();
            if (kind == system::Interrupt::cancelled) {
                return;
            }
            if (interrupted.exchange(true) || running->exiting()) {
                log->warn("Encerramento imediato: segundo pedido durante o encerramento");
                running->resume_paused_printers();
                system::exit_now(kind == system::Interrupt::ctrl_c ? 130 : 143);
            }
            if (kind == system::Interrupt::ctrl_c) {
                log->info("Interrompido pelo usuário (Ctrl+C)");
            } else {
                log->info("Encerramento solicitado pelo sistema");
            }
            running->end_gui_loop();
        }
    });
    try {
        agent->run(!background);
    } catch (...) {
        system::cancel_interrupt_wait();
        waiter.join();
        throw;
    }
    agent->_request_exit();
    const bool ended = agent->finish_threads();
    system::cancel_interrupt_wait();
    waiter.join();
    if (!ended) {
        // Its threads still use it: it lives until the process ends.
        (void)agent.release();
    }
    return ended;
}

}  // namespace

bool is_background(const std::vector<std::string>& args) {
    return std::any_of(args.begin(), args.end(),
                       [](const std::string& arg) { return lower_ascii(arg) == "--background"; });
}

bool wants_diagnosis_window(const std::vector<std::string>& args) {
    return std::any_of(args.begin(), args.end(), [](const std::string& arg) {
        return lower_ascii(arg) == "--diagnose-window";
    });
}

bool wants_diagnosis(const std::vector<std::string>& args) {
    return std::any_of(args.begin(), args.end(),
                       [](const std::string& arg) { return lower_ascii(arg) == "--diagnose"; });
}

bool wants_calibration(const std::vector<std::string>& args) {
    return std::any_of(args.begin(), args.end(),
                       [](const std::string& arg) { return lower_ascii(arg) == "--calibrate"; });
}

std::filesystem::path packaged_data_dir(const std::filesystem::path& exe_dir) {
    if (exe_dir.empty()) {
        return exe_dir;
    }
    std::filesystem::path installed = exe_dir.parent_path() / INSTALLED_DATA_DIR;
    std::error_code ec;
    return std::filesystem::is_directory(installed, ec) ? installed : exe_dir;
}

void point_driver_at_capabilities(const std::filesystem::path& data_dir) {
    const std::filesystem::path file =
        data_dir / escpos::CAPABILITIES_DATA_DIR / escpos::CAPABILITIES_FILE_NAME;
#ifdef _WIN32
    // As wide text: the folder may hold letters the ANSI code page has not (C:\Users\João).
    const std::filesystem::path name(escpos::CAPABILITIES_ENV);
    const wchar_t* current = _wgetenv(name.c_str());
    if (current == nullptr || *current == L'\0') {
        _wputenv_s(name.c_str(), file.c_str());
    }
#else
    const char* current = std::getenv(escpos::CAPABILITIES_ENV);
    if (current == nullptr || *current == '\0') {
        ::setenv(escpos::CAPABILITIES_ENV, file.c_str(), 1);
    }
#endif
}

int run_process(const std::vector<std::string>& args, bool packaged,
                const ServicesFactory& make_services, const DiagnosisRunners& diagnosis) {
    system::set_packaged_build(packaged);
    system::attach_parent_console();
    system::use_utf8_console();
    if (packaged) {
        point_driver_at_capabilities(packaged_data_dir(system::executable_path().parent_path()));
    }
    if (std::any_of(args.begin(), args.end(),
                    [](const std::string& arg) { return lower_ascii(arg) == "--provision"; })) {
        // The setup programs' hidden step (an administrator's): the machine's defaults and token
        // from the environment, no logging, no lock, nothing of the user's.
        try {
            config::apply_provision(config::provision_from_environment());
            return 0;
        } catch (const std::exception& e) {
            print_provision_error(e.what());
            return 2;
        }
    }
    if (wants_diagnosis_window(args)) {
        // The same report in a window, as read-only as the command: no logging, no lock.
        if (!diagnosis.window) {
            print_error("--diagnose-window: esta versão não tem janelas; use --diagnose");
            return 2;
        }
        return diagnosis.window();
    }
    if (wants_calibration(args)) {
        // Like the diagnosis: beside a running agent, no logging set-up, no lock.
        if (!diagnosis.calibrate) {
            print_error("--calibrate: esta versão não tem a calibração");
            return 2;
        }
        std::vector<std::string> normalised = args;
        for (std::string& arg : normalised) {
            if (lower_ascii(arg) == "--calibrate") {
                arg = "--calibrate";
            }
        }
        return diagnosis.calibrate(normalised);
    }
    if (wants_diagnosis(args)) {
        // Read-only beside a running agent: no logging set-up, no lock, no settings folder made.
        if (!diagnosis.command) {
            print_error("--diagnose: esta versão não tem o diagnóstico");
            return 2;
        }
        return diagnosis.command(args);
    }
    std::filesystem::path dir;
    try {
        dir = config::get_config_dir();
        base::setup_logging(dir);
    } catch (const std::exception& e) {
        print_error(e.what());
        return 1;
    }

    const bool background = is_background(args);
    SingleInstanceLock lock(dir / config::LOCK_FILE_NAME);
    try {
        if (!lock.acquire()) {
            if (!background) {
                _notify_running_instance_open_config(dir);
            }
            return 0;
        }
    } catch (const std::exception& e) {
        print_error(e.what());
        return 1;
    }

    system::install_interrupt_handlers();
    bool ended = true;
    try {
        ended = run_agent(make_services, background);
    } catch (const std::exception& e) {
        lock.release();
        base::logger(base::AGENT_LOGGER)->critical("Erro fatal: {}", e.what());
        print_error(e.what());
        system::orderly_exit_done();
        return 1;
    }
    lock.release();
    // A console that is being closed ends the process once told: the exit above has run.
    system::orderly_exit_done();
    if (!ended) {
        // A thread is blocked (in the spooler, say): end now, without running the static
        // destructors under it. Every log line is already flushed.
        std::fflush(stdout);
        system::exit_now(0);
    }
    return 0;
}

}  // namespace agent::orchestrator
