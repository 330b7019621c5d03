/*
 * Puts a time limit on every operation of another spooler by passing each one to BoundedCalls,
 * which runs it on a worker thread. Each operation chooses a lane, usually its printer handle, so
 * that calls on one handle keep their order, and a kind that says whether it may be dropped once
 * its caller gives up. Answers in time go back unchanged, and a call without one gets the error
 * built by the supplied function. Because a call may outlive its caller and this object, it holds
 * its own copies of its arguments and a share of the inner spooler.
 */
#include "bounded_spooler.h"

#include <string>
#include <utility>

namespace agent::spooler {

namespace {

using Kind = BoundedCalls::Kind;

class BoundedSpooler final : public Spooler {
public:
    BoundedSpooler(std::shared_ptr<Spooler> inner, std::chrono::milliseconds limit,
                   std::size_t max_threads, TimeoutError timeout_error)
        : inner_(std::move(inner)),
          timeout_error_(std::move(timeout_error)),
          calls_(limit, max_threads) {}

    // There is no handle yet, so the call uses the free lane and a hung open does not queue others
    // behind it. The name is copied because the caller's view may be gone by the time the worker
    // reads it.
    Expected<HandleId> open_printer(std::string_view name, Access access) override {
        return bounded<HandleId>(
            "OpenPrinter", BoundedCalls::FREE_LANE, Kind::droppable,
            [inner = inner_, name = std::string(name), access] {
                return inner->open_printer(name, access);
            },
            // Opened after the caller gave up on it: no one else will close it.
            [inner = inner_](Expected<HandleId>& late) {
                // A late failure carries no handle to close. The close runs directly on the
                // worker, outside any lane, which is fine because no caller ever received this
                // handle and nothing else can be queued on it.
                if (late) {
                    inner->close_printer(late.value());
                }
            });
    }

    // A timeout here means only that the caller stopped waiting: the close keeps its place behind
    // earlier calls on the handle and runs after them.
    Status close_printer(HandleId handle) override {
        return bounded<std::monostate>(
            "ClosePrinter", handle, Kind::must_run,
            [inner = inner_, handle] { return inner->close_printer(handle); });
    }

    // Droppable, since an answer nobody waits for has no use. It fails at once, without waiting
    // for the limit, when an abandoned call still holds the handle's lane.
    Expected<PrinterInfo> get_printer(HandleId handle) override {
        return bounded<PrinterInfo>(
            "GetPrinter", handle, Kind::droppable,
            [inner = inner_, handle] { return inner->get_printer(handle); });
    }

    Expected<std::vector<JobInfo>> enum_jobs(HandleId handle) override {
        return bounded<std::vector<JobInfo>>(
            "EnumJobs", handle, Kind::droppable,
            [inner = inner_, handle] { return inner->enum_jobs(handle); });
    }

    Status set_job(HandleId handle, std::uint32_t job_id, JobCommand command) override {
        return bounded<std::monostate>("SetJob", handle, Kind::droppable,
                                       [inner = inner_, handle, job_id, command] {
                                           return inner->set_job(handle, job_id, command);
                                       });
    }

    Status set_printer(HandleId handle, PrinterCommand command) override {
        // A printer left paused holds every later job: its resume always runs.
        const Kind kind = command == PrinterCommand::resume ? Kind::must_run : Kind::droppable;
        // Pause and resume on one handle share its lane, which keeps their order. If a pause hangs
        // and its caller gives up, the resume queued after it still runs once the pause ends, so
        // the printer does not stay paused.
        return bounded<std::monostate>(
            "SetPrinter", handle, kind,
            [inner = inner_, handle, command] { return inner->set_printer(handle, command); });
    }

    Expected<std::vector<std::string>> enum_printers() override {
        return bounded<std::vector<std::string>>(
            "EnumPrinters", BoundedCalls::ENUMERATION_LANE, Kind::droppable,
            [inner = inner_] { return inner->enum_printers(); });
    }

    // A start that timed out while running may still create its document later. An end_doc on the
    // same handle waits behind it and then ends that document.
    Expected<std::uint32_t> start_doc(HandleId handle, std::string_view doc_name,
                                      std::string_view datatype) override {
        return bounded<std::uint32_t>(
            "StartDocPrinter", handle, Kind::droppable,
            [inner = inner_, handle, name = std::string(doc_name), type = std::string(datatype)] {
                return inner->start_doc(handle, name, type);
            });
    }

    Status start_page(HandleId handle) override {
        return bounded<std::monostate>(
            "StartPagePrinter", handle, Kind::droppable,
            [inner = inner_, handle] { return inner->start_page(handle); });
    }

    // The whole buffer is copied, since a write may go on after the caller has returned and
    // released its bytes. A timeout therefore does not prove that nothing was printed.
    Status write(HandleId handle, std::string_view bytes) override {
        return bounded<std::monostate>("WritePrinter", handle, Kind::droppable,
                                       [inner = inner_, handle, data = std::string(bytes)] {
                                           return inner->write(handle, data);
                                       });
    }

    Status end_page(HandleId handle) override {
        return bounded<std::monostate>(
            "EndPagePrinter", handle, Kind::droppable,
            [inner = inner_, handle] { return inner->end_page(handle); });
    }

    Status end_doc(HandleId handle) override {
        // A started document that is never ended stays "spooling" in the queue.
        return bounded<std::monostate>("EndDocPrinter", handle, Kind::must_run,
                                       [inner = inner_, handle] { return inner->end_doc(handle); });
    }

    // Each count takes the lock separately, so the two may come from slightly different moments.
    BoundedState state() const { return {calls_.abandoned(), calls_.threads()}; }

private:
    // Two levels of result meet here: the outer optional tells whether the call answered, the
    // inner Expected what it answered. A refusal by the inner spooler passes through as it is;
    // only a missing answer becomes a timeout error. Calls refused without waiting, because their
    // lane or all workers are held, report that same error.
    template <class T>
    Expected<T> bounded(const char* function, HandleId lane, Kind kind,
                        std::function<Expected<T>()> call,
                        std::function<void(Expected<T>&)> after_abandoned = {}) {
        if (auto answered =
                calls_.run<Expected<T>>(lane, kind, std::move(call), std::move(after_abandoned))) {
            return std::move(*answered);
        }
        return timeout_error_(function);
    }

    // Shared with the calls, which may end after this object.
    std::shared_ptr<Spooler> inner_;
    // Called on the caller's thread after the wait is over. It must hold a function, since calling
    // an empty std::function throws.
    TimeoutError timeout_error_;
    BoundedCalls calls_;
};

}  // namespace

// A max_threads of 0 is taken as 1 by BoundedCalls.
std::shared_ptr<Spooler> make_bounded_spooler(std::shared_ptr<Spooler> inner,
                                              std::chrono::milliseconds limit,
                                              std::size_t max_threads, TimeoutError timeout_error) {
    return std::make_shared<BoundedSpooler>(std::move(inner), limit, max_threads,
                                            std::move(timeout_error));
}

std::optional<BoundedState> bounded_state(const Spooler& spooler) {
    // The pointer form of the cast gives null for another type instead of throwing. Only the
    // outermost object is examined: a bounded spooler wrapped in another one is not found.
    if (const auto* bounded = dynamic_cast<const BoundedSpooler*>(&spooler)) {
        return bounded->state();
    }
    return std::nullopt;
}

}  // namespace agent::spooler
