// A scripted spooler for unit tests: printers with a status, queues whose jobs change status as
// virtual time passes, injected failures, and a record of every call and open handle.
#pragma once

#include "base/clock.h"
#include "spooler/spooler.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace agent::test {

struct FakeJob {
    std::uint32_t id = 0;
    // Status from each offset (since the job appeared) on; the last entry that has begun holds.
    std::vector<std::pair<double, std::uint32_t>> timeline{{0.0, 0}};
    // The job leaves the queue this many seconds after it appeared.
    std::optional<double> leaves_after;
    base::Clock::time_point created{};
};

// A job that stays at `status` and leaves the queue `leaves` seconds after it appeared (never
// when not given).
inline FakeJob job(std::uint32_t id, std::uint32_t status, std::optional<double> leaves = {}) {
    FakeJob j;
    j.id = id;
    j.timeline = {{0.0, status}};
    j.leaves_after = leaves;
    return j;
}

struct FakePrinter {
    std::uint32_t status = 0;
    std::uint32_t attributes = spooler::PRINTER_ATTRIBUTE_LOCAL;
    std::vector<FakeJob> jobs;
    // What a submitted document becomes in the queue; without a script no job appears (a
    // printer so fast that the job is never seen).
    std::optional<FakeJob> submitted_job;
    // Further jobs that appear with a submission (another program printing at the same time).
    std::vector<FakeJob> also_submitted;
    // The printer's status from this many seconds after a document was submitted on.
    std::optional<std::uint32_t> status_after_submit;
    double status_change_delay = 0.0;
    std::optional<base::Clock::time_point> submitted_at;
    // Cancel, delete and purge leave the jobs in place.
    bool jobs_stuck = false;
    // Administrator access is refused.
    bool refuse_admin = false;
    std::vector<std::string> documents;
};

class FakeSpooler final : public spooler::Spooler {
public:
    explicit FakeSpooler(std::shared_ptr<base::Clock> clock) : clock_(std::move(clock)) {}

    FakePrinter& printer(const std::string& name);
    void add_job(const std::string& printer, FakeJob job);

    // Fails the call with this index (0 = the first call from now on), once.
    void fail_call(int index);
    // Fails every call of this operation ("open", "enum_jobs", ...).
    void fail_operation(const std::string& op);
    bool failure_triggered() const;

    std::vector<std::string> calls() const;
    std::size_t open_handles() const;
    // How often an operation has been called.
    std::size_t count(const std::string& op) const;

    spooler::Expected<spooler::HandleId> open_printer(std::string_view name,
                                                      spooler::Access access) override;
    spooler::Status close_printer(spooler::HandleId handle) override;
    spooler::Expected<spooler::PrinterInfo> get_printer(spooler::HandleId handle) override;
    spooler::Expected<std::vector<spooler::JobInfo>> enum_jobs(spooler::HandleId handle) override;
    spooler::Status set_job(spooler::HandleId handle, std::uint32_t job_id,
                            spooler::JobCommand command) override;
    spooler::Status set_printer(spooler::HandleId handle, spooler::PrinterCommand command) override;
    spooler::Expected<std::vector<std::string>> enum_printers() override;
    spooler::Expected<std::uint32_t> start_doc(spooler::HandleId handle, std::string_view doc_name,
                                               std::string_view datatype) override;
    spooler::Status start_page(spooler::HandleId handle) override;
    spooler::Status write(spooler::HandleId handle, std::string_view bytes) override;
    spooler::Status end_page(spooler::HandleId handle) override;
    spooler::Status end_doc(spooler::HandleId handle) override;

private:
    struct Open {
        std::string printer;
        spooler::Access access;
        std::optional<std::uint32_t> doc;
        std::string data;
    };

    // Records the call; the injected failure for it, if any.
    std::optional<spooler::SpoolerError> enter(const std::string& op, const std::string& detail);
    void expire_jobs(FakePrinter& p);
    std::uint32_t status_of(const FakeJob& job) const;
    Open* find(spooler::HandleId handle);

    std::shared_ptr<base::Clock> clock_;
    mutable std::mutex mutex_;
    std::map<std::string, FakePrinter> printers_;
    std::map<spooler::HandleId, Open> open_;
    spooler::HandleId next_handle_ = 1;
    std::uint32_t next_job_ = 1000;
    std::vector<std::string> calls_;
    int call_index_ = 0;
    std::optional<int> fail_index_;
    bool failure_triggered_ = false;
    std::set<std::string> failing_ops_;
};

}  // namespace agent::test
