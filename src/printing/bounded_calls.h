// Blocking calls into a system service, each with a time limit. The calls run one at a time on
// a worker thread while each caller waits up to the limit; a call that has not ended by then is
// abandoned: its caller goes on with a failure, the call ends on that thread whenever the
// service answers, and the calls after it go to a new worker thread. So threads are started
// only once and then once per abandoned call, not per call (under Wine every thread's start and
// end also runs the DLLs' notifications under the loader lock). An abandoned thread touches
// only what it owns (the shared state below, its calls' own copies of their arguments), so it
// may outlive the object that started it, even into the process's exit. At most
// `max_abandoned` calls wait like that at once: with that many, the service counts as not
// answering, and further calls fail at once, without a thread, until one of them has ended.
//
// Calls are keyed by the handle they work on (0 for none). While an abandoned call on a handle
// has not ended, further calls on that handle fail at once, and closing it is left to that
// call's thread, which closes it when the call ends: a handle is never closed under a call.
#pragma once

#include "spooler.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace agent::printing {

class BoundedCalls {
public:
    BoundedCalls(std::chrono::milliseconds limit, std::size_t max_abandoned)
        : limit_(limit), max_abandoned_(max_abandoned) {}
    // An idle worker ends; one that is still in a call ends after it.
    ~BoundedCalls() {
        std::lock_guard lock(shared_->mutex);
        retire(*shared_);
    }
    BoundedCalls(const BoundedCalls&) = delete;
    BoundedCalls& operator=(const BoundedCalls&) = delete;

    // The call's result; nothing when it did not end within the limit (it goes on alone, and
    // `after_abandoned` gets its result on its thread when it ends) or was not started.
    template <class R>
    std::optional<R> run(HandleId handle, std::function<R()> call,
                         std::function<void(R&)> after_abandoned = {}) {
        struct Call {
            std::optional<R> result;
            bool started = false;
            bool abandoned = false;
        };
        const auto shared = shared_;
        const auto job = std::make_shared<Call>();
        // Runs on a worker, with the shared mutex held on entry and on return.
        auto task = [shared, job, handle, call = std::move(call),
                     after = std::move(after_abandoned)](std::unique_lock<std::mutex>& lock) {
            if (job->abandoned) {
                return;
            }
            job->started = true;
            lock.unlock();
            R result = call();
            lock.lock();
            if (!job->abandoned) {
                job->result = std::move(result);
                shared->ended.notify_all();
                return;
            }
            lock.unlock();
            if (after) {
                after(result);
            }
            lock.lock();
            std::function<void()> close;
            if (handle != 0) {
                const auto it = shared->busy.find(handle);
                close = std::move(it->second);
                shared->busy.erase(it);
            }
            if (close) {
                lock.unlock();
                close();
                lock.lock();
            }
            --shared->abandoned;
        };

        std::unique_lock lock(shared->mutex);
        if (shared->abandoned >= max_abandoned_ ||
            (handle != 0 && shared->busy.count(handle) != 0)) {
            return std::nullopt;
        }
        if (!shared->worker && !start_worker(shared)) {
            return std::nullopt;
        }
        const auto worker = shared->worker;
        worker->tasks.emplace_back(std::move(task));
        worker->wake.notify_one();
        if (shared->ended.wait_for(lock, limit_, [&] { return job->result.has_value(); })) {
            return std::move(job->result);
        }
        job->abandoned = true;
        if (!job->started) {
            return std::nullopt;  // still queued behind another call: it will never run
        }
        ++shared->abandoned;
        if (handle != 0) {
            shared->busy.emplace(handle, nullptr);
        }
        // The worker stays in this call: later calls get a worker of their own.
        if (shared->worker == worker) {
            std::deque<Task> waiting;
            waiting.swap(worker->tasks);
            retire(*shared);
            if (!waiting.empty() && start_worker(shared)) {
                shared->worker->tasks = std::move(waiting);
                shared->worker->wake.notify_one();
            }
        }
        return std::nullopt;
    }

    // Leaves closing `handle` to its abandoned call, when one still runs: true then, and
    // `close` runs on that call's thread once it ends. False when no call holds the handle.
    bool close_after_abandoned(HandleId handle, std::function<void()> close) {
        std::lock_guard lock(shared_->mutex);
        const auto it = shared_->busy.find(handle);
        if (it == shared_->busy.end()) {
            return false;
        }
        it->second = std::move(close);
        return true;
    }

    // How many abandoned calls have not ended yet.
    std::size_t abandoned() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->abandoned;
    }

private:
    using Task = std::function<void(std::unique_lock<std::mutex>&)>;

    struct Worker {
        std::condition_variable wake;
        std::deque<Task> tasks;
        bool retired = false;
    };

    struct Shared {
        std::mutex mutex;
        std::condition_variable ended;
        std::size_t abandoned = 0;
        // Handles with an abandoned call, and how to close each once that call ends.
        std::map<HandleId, std::function<void()>> busy;
        std::shared_ptr<Worker> worker;
    };

    // With the mutex held.
    static bool start_worker(const std::shared_ptr<Shared>& shared) {
        auto worker = std::make_shared<Worker>();
        try {
            std::thread([shared, worker] {
                std::unique_lock lock(shared->mutex);
                for (;;) {
                    worker->wake.wait(lock,
                                      [&] { return worker->retired || !worker->tasks.empty(); });
                    if (worker->tasks.empty()) {
                        return;  // retired and idle
                    }
                    Task task = std::move(worker->tasks.front());
                    worker->tasks.pop_front();
                    task(lock);
                }
            }).detach();
        } catch (const std::system_error&) {
            return false;
        }
        shared->worker = std::move(worker);
        return true;
    }

    // With the mutex held.
    static void retire(Shared& shared) {
        if (shared.worker) {
            shared.worker->retired = true;
            shared.worker->wake.notify_one();
            shared.worker = nullptr;
        }
    }

    std::chrono::milliseconds limit_;
    std::size_t max_abandoned_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace agent::printing
