// A private CUPS scheduler for integration tests: its own configuration, spool, state and log
// folders in a temporary folder and its own socket. The system's scheduler is never touched.
#pragma once

#include "process.h"
#include "server_log.h"
#include "temp_dir.h"

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace agent::test {

class CupsScheduler {
public:
    struct Options {
        // Keep finished jobs (completed, canceled, aborted) in the job history, as a stock
        // scheduler does; the default drops them at once.
        bool preserve_job_history = false;
        // A policy like a stock cupsd.conf: pausing, resuming and purging a printer, and
        // cancelling another user's job, need an administrator's password; peer credentials on
        // the socket are not taken as one.
        bool require_authentication = false;
        // A policy under which only a job's owner may cancel it (and no one may purge every
        // job at once), while anyone may pause and resume a printer: another user's job stays
        // in the queue through the agent's purge.
        bool cancel_by_owner_only = false;
        // Device backends of the test's own, by URI scheme: shell scripts served from a private
        // ServerBin that otherwise mirrors the system's (/usr/lib/cups) with symbolic links.
        std::map<std::string, std::string> backends;
    };

    // Starts cupsd and waits until it answers; throws when it cannot be started.
    CupsScheduler() : CupsScheduler(Options{}) {}
    explicit CupsScheduler(const Options& options);
    ~CupsScheduler();
    CupsScheduler(const CupsScheduler&) = delete;
    CupsScheduler& operator=(const CupsScheduler&) = delete;

    // The value for CUPS_SERVER: the scheduler's socket.
    const std::string& server() const { return socket_; }

    // Adds an enabled, accepting raw queue for `device_uri` (e.g. socket://127.0.0.1:9100).
    void add_raw_queue(const std::string& name, const std::string& device_uri);
    void disable(const std::string& name);  // cupsdisable
    void reject(const std::string& name);   // cupsreject
    // printer-error-policy: "abort-job", "retry-job", "retry-current-job", "stop-printer".
    void set_error_policy(const std::string& name, const std::string& policy);
    // Submits a raw job with the lp command; returns its job ID.
    int submit_with_lp(const std::string& name, const std::string& bytes,
                       const std::vector<std::string>& options = {});

    // Runs a CUPS client command against this scheduler; throws when it fails.
    std::string run(std::vector<std::string> argv) const;

    std::string error_log() const;

    // Stops the scheduler's process (SIGSTOP): its socket still takes connections, but nothing
    // answers them until answer_again().
    void stop_answering();
    void answer_again();

private:
    TempDir dir_;
    std::string socket_;
    std::unique_ptr<Process> cupsd_;
    // Printed when a test fails: the error log (LogLevel debug), read after cupsd has ended.
    std::unique_ptr<ServerLog> log_;
};

// A device backend (for Options::backends) that takes `delay` for a job and then keeps its bytes
// as job-<ID> in `folder` (which the scheduler's lp user must be able to write), and in times-<ID>
// (written first) the job's creation in the queue and its end on the device, in seconds since the
// epoch; a job cancelled meanwhile is not kept.
std::string slow_backend(const std::filesystem::path& folder,
                         std::chrono::seconds delay = std::chrono::seconds(2));

}  // namespace agent::test
