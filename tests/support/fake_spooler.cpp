/*
 * Simulates a print spooler in memory, with printers, handles and job queues, and scripted
 * failures. Each spooler operation takes the mutex and then goes through enter(), which logs the
 * call and may make it fail before the operation changes anything; close is the exception, as it
 * gives up the handle regardless. A document grows on its open handle from start_doc through write
 * and reaches the printer in end_doc. Time comes from the injected clock: job states, expiry and
 * delayed printer changes are worked out when a call looks at them, so advancing the clock is
 * enough to move them on.
 */
#include "fake_spooler.h"

#include <algorithm>

namespace agent::test {

using namespace spooler;

namespace {

double seconds_between(base::Clock::time_point from, base::Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

const char* access_name(Access a) {
    return a == Access::administrator ? "admin" : "default";
}

}  // namespace

// Creates the printer on first use, which is how a test sets one up. The lock covers the lookup
// only: what the caller does through the reference is not guarded.
FakePrinter& FakeSpooler::printer(const std::string& name) {
    std::lock_guard lock(mutex_);
    return printers_[name];
}

void FakeSpooler::add_job(const std::string& printer, FakeJob job) {
    std::lock_guard lock(mutex_);
    // Overwrites whatever creation time the caller gave, so the job's timeline and expiry count
    // from this moment.
    job.created = clock_->now();
    printers_[printer].jobs.push_back(std::move(job));
}

// The index counts from the next call: after 5 calls, fail_call(0) makes the sixth fail, whose
// index is 5. It replaces an earlier choice and clears the triggered flag, so a test can step the
// index until nothing fails any more.
void FakeSpooler::fail_call(int index) {
    std::lock_guard lock(mutex_);
    fail_index_ = call_index_ + index;
    failure_triggered_ = false;
}

// Unlike fail_call, this goes on failing the operation each time it is called, and several names
// can be set together.
void FakeSpooler::fail_operation(const std::string& op) {
    std::lock_guard lock(mutex_);
    failing_ops_.insert(op);
}

bool FakeSpooler::failure_triggered() const {
    std::lock_guard lock(mutex_);
    return failure_triggered_;
}

std::vector<std::string> FakeSpooler::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::size_t FakeSpooler::open_handles() const {
    std::lock_guard lock(mutex_);
    return open_.size();
}

std::size_t FakeSpooler::count(const std::string& op) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(calls_.begin(), calls_.end(), [&](const auto& c) {
        // Matches the bare name or the name followed by a space, so "set_job" counts "set_job 3
        // cancel" but an operation whose name merely begins the same way is not counted.
        return c == op || c.rfind(op + " ", 0) == 0;
    }));
}

// The caller must hold mutex_. The call is logged and numbered even when it fails, so a failed
// attempt shows in calls() and later indexes stay in step.
std::optional<SpoolerError> FakeSpooler::enter(const std::string& op, const std::string& detail) {
    calls_.push_back(detail.empty() ? op : op + " " + detail);
    const int index = call_index_++;
    if ((fail_index_ && *fail_index_ == index) || failing_ops_.count(op) != 0) {
        failure_triggered_ = true;
        return SpoolerError{"falha simulada em " + op};
    }
    return std::nullopt;
}

std::uint32_t FakeSpooler::status_of(const FakeJob& job) const {
    const double age = seconds_between(job.created, clock_->now());
    std::uint32_t status = 0;
    // The last entry already reached wins, so the timeline must be in ascending order. With
    // entries at 0 and 2 seconds, age 1 gives the first value and age 3 the second; before the
    // first entry the status is 0.
    for (const auto& [from, value] : job.timeline) {
        if (age >= from) {
            status = value;
        }
    }
    return status;
}

// Called from enum_jobs alone: a job whose time is up can still be found by set_job until the
// queue is next listed. A job without leaves_after does not expire.
void FakeSpooler::expire_jobs(FakePrinter& p) {
    const auto now = clock_->now();
    std::erase_if(p.jobs, [&](const FakeJob& j) {
        return j.leaves_after && seconds_between(j.created, now) >= *j.leaves_after;
    });
}

// Gives null for a handle that is unknown or closed. Only close_printer checks for that; the other
// operations need a handle that is still open.
FakeSpooler::Open* FakeSpooler::find(HandleId handle) {
    const auto it = open_.find(handle);
    return it == open_.end() ? nullptr : &it->second;
}

Expected<HandleId> FakeSpooler::open_printer(std::string_view name, Access access) {
    std::lock_guard lock(mutex_);
    const std::string printer(name);
    if (auto failure = enter("open", printer + " " + access_name(access))) {
        return *failure;
    }
    // Looks up without creating, unlike printer(), so a name the test has not set up is refused. A
    // refused open yields no handle and leaves nothing to close.
    const auto it = printers_.find(printer);
    if (it == printers_.end()) {
        return SpoolerError{"(1801, 'OpenPrinter', 'O nome da impressora é inválido.')"};
    }
    if (access == Access::administrator && it->second.refuse_admin) {
        return SpoolerError{"(5, 'OpenPrinter', 'Acesso negado.')"};
    }
    const HandleId id = next_handle_++;
    open_[id] = Open{printer, access, std::nullopt, {}};
    return id;
}

Status FakeSpooler::close_printer(HandleId handle) {
    std::lock_guard lock(mutex_);
    Open* open = find(handle);
    if (open != nullptr && open->doc) {
        // Logged directly, not through enter(), so it does not shift the call numbers that
        // fail_call relies on. It comes before "close", which stays the last entry.
        calls_.push_back("abandon " + std::to_string(*open->doc));
    }
    const auto failure = enter("close", "");
    // The handle is gone even when the close reports a failure.
    open_.erase(handle);
    if (failure) {
        return *failure;
    }
    return success();
}

Expected<PrinterInfo> FakeSpooler::get_printer(HandleId handle) {
    std::lock_guard lock(mutex_);
    if (auto failure = enter("get_printer", "")) {
        return *failure;
    }
    Open* open = find(handle);
    FakePrinter& p = printers_.at(open->printer);
    // The delayed status is applied on reading. It is set again on each read once the delay has
    // passed, so it overrides a pause or resume made in between.
    if (p.status_after_submit && p.submitted_at &&
        seconds_between(*p.submitted_at, clock_->now()) >= p.status_change_delay) {
        p.status = *p.status_after_submit;
    }
    return PrinterInfo{p.status, p.attributes};
}

Expected<std::vector<JobInfo>> FakeSpooler::enum_jobs(HandleId handle) {
    std::lock_guard lock(mutex_);
    if (auto failure = enter("enum_jobs", "")) {
        return *failure;
    }
    FakePrinter& p = printers_.at(find(handle)->printer);
    expire_jobs(p);
    std::vector<JobInfo> jobs;
    for (const auto& job : p.jobs) {
        // The list stops at MAX_JOBS entries; the jobs beyond that stay in the queue unseen.
        if (jobs.size() == MAX_JOBS) {
            break;
        }
        jobs.push_back({job.id, status_of(job)});
    }
    return jobs;
}

Status FakeSpooler::set_job(HandleId handle, std::uint32_t job_id, JobCommand command) {
    std::lock_guard lock(mutex_);
    if (auto failure =
            enter("set_job", std::to_string(job_id) +
                                 (command == JobCommand::cancel ? " cancel" : " delete"))) {
        return *failure;
    }
    FakePrinter& p = printers_.at(find(handle)->printer);
    const auto it = std::find_if(p.jobs.begin(), p.jobs.end(),
                                 [&](const FakeJob& j) { return j.id == job_id; });
    if (it == p.jobs.end()) {
        return SpoolerError{"(87, 'SetJob', 'O parâmetro está incorreto.')"};
    }
    // A cancel reports success but leaves the job queued; only a remove takes it out. With
    // jobs_stuck even that succeeds without effect, so a caller learns the outcome only by listing
    // the jobs again.
    if (!p.jobs_stuck && command == JobCommand::remove) {
        p.jobs.erase(it);
    }
    return success();
}

Status FakeSpooler::set_printer(HandleId handle, PrinterCommand command) {
    std::lock_guard lock(mutex_);
    // The command's numeric value picks the name, so this table must keep the order of the
    // enumeration: 1 is pause, 2 resume, 3 purge.
    const char* names[] = {"", "pause", "resume", "purge"};
    if (auto failure = enter("set_printer", names[static_cast<int>(command)])) {
        return *failure;
    }
    Open* open = find(handle);
    // The access given at open decides, not the printer's settings: a default handle is refused
    // here, after the attempt has been logged.
    if (open->access != Access::administrator) {
        return SpoolerError{"(5, 'SetPrinter', 'Acesso negado.')"};
    }
    FakePrinter& p = printers_.at(open->printer);
    if (command == PrinterCommand::pause) {
        p.status |= PRINTER_STATUS_PAUSED;
    } else if (command == PrinterCommand::resume) {
        p.status &= ~PRINTER_STATUS_PAUSED;
    } else if (!p.jobs_stuck) {
        p.jobs.clear();
    }
    return success();
}

Expected<std::vector<std::string>> FakeSpooler::enum_printers() {
    std::lock_guard lock(mutex_);
    if (auto failure = enter("enum_printers", "")) {
        return *failure;
    }
    std::vector<std::string> names;
    for (const auto& [name, p] : printers_) {
        names.push_back(name);
    }
    return names;
}

Expected<std::uint32_t> FakeSpooler::start_doc(HandleId handle, std::string_view doc_name,
                                               std::string_view datatype) {
    std::lock_guard lock(mutex_);
    if (auto failure = enter("start_doc", std::string(doc_name) + " " + std::string(datatype))) {
        return *failure;
    }
    Open* open = find(handle);
    // The document's ID comes from the same counter as the jobs added in end_doc, so those IDs do
    // not clash. A start that fails uses none up.
    open->doc = next_job_++;
    return *open->doc;
}

Status FakeSpooler::start_page(HandleId) {
    std::lock_guard lock(mutex_);
    if (auto failure = enter("start_page", "")) {
        return *failure;
    }
    return success();
}

Status FakeSpooler::write(HandleId handle, std::string_view bytes) {
    std::lock_guard lock(mutex_);
    if (auto failure = enter("write", std::to_string(bytes.size()))) {
        return *failure;
    }
    // Successive writes join into one document, and nothing reaches the printer before end_doc.
    find(handle)->data.append(bytes);
    return success();
}

Status FakeSpooler::end_page(HandleId) {
    std::lock_guard lock(mutex_);
    if (auto failure = enter("end_page", "")) {
        return *failure;
    }
    return success();
}

Status FakeSpooler::end_doc(HandleId handle) {
    std::lock_guard lock(mutex_);
    // A failure here leaves doc set and the data unfiled, so the close that follows logs the
    // document as abandoned.
    if (auto failure = enter("end_doc", "")) {
        return *failure;
    }
    Open* open = find(handle);
    FakePrinter& p = printers_.at(open->printer);
    p.documents.push_back(std::move(open->data));
    open->data.clear();
    p.submitted_at = clock_->now();
    // submitted_job is a template, copied for each document and given the document's ID. Without
    // one the document is recorded but no job shows up in the queue, as if it had printed at once.
    if (p.submitted_job) {
        FakeJob job = *p.submitted_job;
        job.id = *open->doc;
        job.created = clock_->now();
        p.jobs.push_back(std::move(job));
    }
    // Copies each entry, so the script stays as it was for the next document. For document 4, with
    // no other started since, two extra jobs get the IDs 5 and 6.
    for (FakeJob other : p.also_submitted) {
        other.id = next_job_++;
        other.created = clock_->now();
        p.jobs.push_back(std::move(other));
    }
    // Marks the document as finished; otherwise close_printer would log it as abandoned.
    open->doc.reset();
    return success();
}

}  // namespace agent::test
