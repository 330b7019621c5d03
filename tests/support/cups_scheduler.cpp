/*
 * Runs a real cupsd on a socket and configuration of its own inside a temporary folder. The
 * constructor writes the two configuration files from the options, starts the process and polls
 * the socket until a connection succeeds, so the other methods can assume a scheduler that
 * answers. Queue changes and submissions go through the CUPS command-line tools, started by run()
 * with CUPS_SERVER set to that socket. The destructor ends the process before the members, and
 * with them the folder, are destroyed.
 */
#include "cups_scheduler.h"

#include <csignal>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace agent::test {

namespace {

using namespace std::chrono_literals;

// A Unix socket accepts a connection only once its server has bound it and listens, so a
// successful connect means that cupsd is ready. Nothing is sent; the connection is closed straight
// away.
bool answers(const std::string& socket_path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // string::copy writes no terminator: the zeroed address supplies it, and the last byte is held
    // back for it. The socket's path therefore has to fit in sun_path less one byte.
    socket_path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return ok;
}

// A ServerBin of symbolic links to the system's helpers, with the test's backends added.
std::filesystem::path private_server_bin(const std::filesystem::path& root,
                                         const std::map<std::string, std::string>& backends) {
    namespace fs = std::filesystem;
    const fs::path system("/usr/lib/cups");
    const fs::path bin = root / "serverbin";
    fs::create_directories(bin / "backend");
    for (const auto& entry : fs::directory_iterator(system)) {
        // The backend folder is not linked as a whole, because a link would lead into the system's
        // folder and leave no private place for the test's scripts. It is a real folder whose
        // entries are linked one by one below.
        if (entry.path().filename() != "backend") {
            fs::create_symlink(entry.path(), bin / entry.path().filename());
        }
    }
    for (const auto& entry : fs::directory_iterator(system / "backend")) {
        fs::create_symlink(entry.path(), bin / "backend" / entry.path().filename());
    }
    for (const auto& [scheme, script] : backends) {
        const fs::path file = bin / "backend" / scheme;
        write_file(file, script);
        // Mode 0755 and owned by root: cupsd runs it as the unprivileged user.
        fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    }
    return bin;
}

// Under "Order deny,allow" a request is allowed by default, so with no Deny line any client may do
// any operation without a password.
constexpr const char* OPEN_POLICY =
    "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n";

// The operations a stock policy reserves for an administrator, who must give a password, or for
// a job's owner, who a stock scheduler knows from the socket's peer credentials and here from
// the request's user name.
constexpr const char* AUTHENTICATED_POLICY =
    "<Policy default>\n"
    "  <Limit Pause-Printer Resume-Printer Purge-Jobs Enable-Printer Disable-Printer "
    "Hold-New-Jobs Release-Held-New-Jobs Cancel-Jobs>\n"
    "    AuthType Basic\n    Require user @SYSTEM\n    Order deny,allow\n  </Limit>\n"
    "  <Limit Cancel-Job Hold-Job Release-Job Restart-Job Cancel-My-Jobs>\n"
    "    Require user @OWNER @SYSTEM\n    Order deny,allow\n  </Limit>\n"
    "  <Limit All>\n    Order deny,allow\n  </Limit>\n"
    "</Policy>\n";

// Cancelling a job is its owner's business, told by the request's user name; the rest is open.
constexpr const char* OWNER_CANCELS_POLICY =
    "<Policy default>\n"
    "  <Limit Cancel-Job Cancel-Jobs Cancel-My-Jobs Purge-Jobs>\n"
    "    Require user @OWNER\n    Order deny,allow\n  </Limit>\n"
    "  <Limit All>\n    Order deny,allow\n  </Limit>\n"
    "</Policy>\n";

}  // namespace

// The order matters: the folders and both configuration files must exist before cupsd starts, and
// socket_ must be set before the configuration names it and the polling loop connects to it.
CupsScheduler::CupsScheduler(const Options& options) {
    const auto root = dir_.path();
    // cupsd hands work to its helpers as the unprivileged lp user, which must reach the files.
    ::chmod(root.c_str(), 0755);
    for (const char* sub : {"spool", "state", "cache", "log", "ppd", "ssl"}) {
        std::filesystem::create_directories(root / sub);
    }
    socket_ = (root / "cups.sock").string();
    // When both policy options are set, require_authentication wins, since it is tested first. The
    // retry interval of one second keeps tests of failing devices short, and "MaxJobs 0" sets no
    // limit on the jobs kept.
    write_file(root / "cupsd.conf",
               "LogLevel debug\n"
               "Listen " +
                   socket_ +
                   "\n"
                   "Browsing No\n"
                   "DefaultAuthType None\n"
                   "WebInterface No\n"
                   "JobRetryInterval 1\n"
                   "MaxJobs 0\n"
                   "PreserveJobHistory " +
                   (options.preserve_job_history ? "Yes" : "No") +
                   "\n"
                   "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n" +
                   (options.require_authentication ? AUTHENTICATED_POLICY
                    : options.cancel_by_owner_only ? OWNER_CANCELS_POLICY
                                                   : OPEN_POLICY));
    std::string files;
    files += "ServerRoot " + root.string() + "\n";
    files += "RequestRoot " + (root / "spool").string() + "\n";
    files += "StateDir " + (root / "state").string() + "\n";
    files += "CacheDir " + (root / "cache").string() + "\n";
    files += "AccessLog " + (root / "log" / "access_log").string() + "\n";
    files += "ErrorLog " + (root / "log" / "error_log").string() + "\n";
    files += "PageLog " + (root / "log" / "page_log").string() + "\n";
    // The system's helpers are used directly unless the test brings backends; only then is the
    // mirrored folder built.
    files += "ServerBin " +
             (options.backends.empty() ? std::string("/usr/lib/cups")
                                       : private_server_bin(root, options.backends).string()) +
             "\n";
    files += "DataDir /usr/share/cups\nUser lp\nGroup lp\n";
    // With peer credentials accepted, a local client could be authenticated through the socket
    // itself, and the restricted operations would not ask for what these policies demand.
    if (options.require_authentication || options.cancel_by_owner_only) {
        files += "PeerCred Off\n";
    }
    write_file(root / "cups-files.conf", files);
    // The -f flag keeps cupsd in the foreground, so the process held here is the scheduler itself
    // and the later signals reach it rather than a parent that has already exited.
    cupsd_ = std::make_unique<Process>(
        std::vector<std::string>{"/usr/sbin/cupsd", "-f", "-c", (root / "cupsd.conf").string(),
                                 "-s", (root / "cups-files.conf").string()},
        std::map<std::string, std::string>{});
    // Polls every 20 ms for up to 15 seconds, scaled. On a timeout the exception carries the error
    // log, since the folder holding it goes away with this object.
    const auto deadline = std::chrono::steady_clock::now() + scaled(15s);
    while (!answers(socket_)) {
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("private cupsd did not start: " + error_log());
        }
        std::this_thread::sleep_for(20ms);
    }
    // At LogLevel debug the log's end is mostly routine: its errors and warnings come first.
    log_ = std::make_unique<ServerLog>("the private CUPS scheduler's error log", [this] {
        // Capturing this is sound because log_ is the last member: it is destroyed before dir_,
        // whose file error_log() reads.
        const std::string log = error_log();
        std::string notable;
        std::istringstream lines(log);
        for (std::string line; std::getline(lines, line);) {
            // rfind with position 0 is a prefix test: CUPS starts a log line with its level letter
            // and a bracketed date, so "E [" and "W [" pick errors and warnings.
            if (line.rfind("E [", 0) == 0 || line.rfind("W [", 0) == 0) {
                notable += line + "\n";
            }
        }
        return "errors and warnings:\n" + last_lines(notable, 40) + "the log's end:\n" +
               last_lines(log, 100);
    });
}

CupsScheduler::~CupsScheduler() {
    answer_again();  // a stopped process takes its SIGTERM only once it runs again
    cupsd_->send_signal(SIGTERM);
    // SIGTERM lets cupsd shut down in order; SIGKILL follows only if it has not ended within the
    // scaled ten seconds.
    if (!cupsd_->wait(scaled(10s))) {
        cupsd_->send_signal(SIGKILL);
        cupsd_->wait(5s);
    }
}

void CupsScheduler::stop_answering() {
    cupsd_->send_signal(SIGSTOP);
}

void CupsScheduler::answer_again() {
    cupsd_->send_signal(SIGCONT);
}

// Returns the command's standard output. On failure the exception gives its error output first,
// then the standard output.
std::string CupsScheduler::run(std::vector<std::string> argv) const {
    Process p(std::move(argv), {{"CUPS_SERVER", socket_}});
    const auto status = p.wait(scaled(30s));
    if (status != 0) {
        throw std::runtime_error("CUPS command failed: " + p.err() + p.out());
    }
    return p.out();
}

// The place of -E matters to lpadmin: after -p it enables the queue and makes it accept jobs,
// while before -p it would ask for an encrypted connection.
void CupsScheduler::add_raw_queue(const std::string& name, const std::string& device_uri) {
    run({"/usr/sbin/lpadmin", "-p", name, "-E", "-v", device_uri, "-m", "raw"});
}

void CupsScheduler::disable(const std::string& name) {
    run({"/usr/sbin/cupsdisable", name});
}

void CupsScheduler::reject(const std::string& name) {
    run({"/usr/sbin/cupsreject", name});
}

void CupsScheduler::set_error_policy(const std::string& name, const std::string& policy) {
    run({"/usr/sbin/lpadmin", "-p", name, "-o", "printer-error-policy=" + policy});
}

int CupsScheduler::submit_with_lp(const std::string& name, const std::string& bytes,
                                  const std::vector<std::string>& options) {
    // The name depends on the process alone, so each submission overwrites the previous one's
    // file. That works because lp has handed the contents over by the time run() returns; two
    // threads must not submit at once.
    const auto file = dir_.path() / ("job-" + std::to_string(::getpid()) + ".bin");
    write_file(file, bytes);
    std::vector<std::string> argv{"/usr/bin/lp", "-d", name, "-o", "raw"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(file.string());
    const std::string out = run(argv);  // "request id is NAME-ID (1 file(s))"
    // For the queue "recibo" and the answer "request id is recibo-12 (1 file(s))", the match is at
    // 14, the number starts at 14 + 6 + 1 = 21, and stoi stops at the space and gives 12.
    const auto dash = out.find(name + "-");
    if (dash == std::string::npos) {
        throw std::runtime_error("unexpected lp answer: " + out);
    }
    return std::stoi(out.substr(dash + name.size() + 1));
}

// A log that cannot be read becomes a fixed text, so the callers that build a failure message do
// not lose their own error to a second one.
std::string CupsScheduler::error_log() const {
    try {
        return read_file(dir_.path() / "log" / "error_log");
    } catch (const std::exception&) {
        return "(no error log)";
    }
}

// The script follows the CUPS backend convention: no arguments is a device query, answered with
// success; otherwise $1 is the job ID and the data comes from the file in $6 or, without one, from
// standard input. The bytes go to part-<ID> and are renamed at the end, so a test that waits for
// job-<ID> finds it complete, with times-<ID> already there.
std::string slow_backend(const std::filesystem::path& folder, std::chrono::seconds delay) {
    const std::string part = (folder / "part-$1").string();
    // The scheduler gives the job's creation time among the job's options ($5).
    return "#!/bin/sh\n"
           "[ $# -eq 0 ] && exit 0\n"
           "sleep " +
           std::to_string(delay.count()) +
           "\n"
           "if [ $# -ge 6 ]; then cat \"$6\"; else cat; fi >" +
           part +
           "\n"
           "created=$(printf '%s\\n' \"$5\" | tr ' ' '\\n' | sed -n 's/^time-at-creation=//p')\n"
           "echo \"$created $(date +%s)\" >" +
           (folder / "times-$1").string() + "\n" + "mv " + part + " " +
           (folder / "job-$1").string() + "\n";
}

}  // namespace agent::test
