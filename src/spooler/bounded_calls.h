// Blocking calls into a system service, each caller waiting a limited time. The calls run on a
// small pool of worker threads; a caller whose call has not ended within the limit goes on with
// a failure, and the call ends on its worker whenever the service answers (it is abandoned).
//
// Lanes. Calls on one lane (a printer handle, or the printer enumeration) run one after another,
// in the order they came; calls on different lanes, and calls on lane 0, do not wait on each
// other: a slow enumeration or a hung call on one printer's handle holds up only the calls
// behind it on its own lane, never a print on another handle.
//
// Kinds. A droppable call that has not started when its caller gives up never runs, and one
// that would wait behind an abandoned call on its lane fails at once. A call that must run
// (ending a document, closing a handle, resuming a printer) is never dropped: it waits its turn
// on its lane, however long the call ahead of it takes, and runs then; its caller only stops
// waiting for it. So a handle is never closed under a call on it, and is always closed in the
// end.
//
// Bounds. Workers are started when no idle one is there, up to `max_threads`, and then stay for
// the object's life: a thread (and the memory its allocator arena takes) is paid once, not per
// abandoned call. When every worker is held by an abandoned call, the service counts as not
// answering: droppable calls fail at once, without waiting, until one of those calls has ended.
// What waits meanwhile is bounded by the callers: a lane keeps only the must-run calls of one
// handle (a document's end, the resume, the close).
//
// Workers touch only what they own (the shared state below, their calls' own copies of their
// arguments), so they may outlive the object that started them, even into the process's exit.
#pragma once

#include "spooler.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace agent::spooler {

class BoundedCalls {
public:
    // The lane of calls that take no handle and wait on no other (opening a printer).
    static constexpr HandleId FREE_LANE = 0;
    // The lane of the printer enumeration: one at a time, beside everything else.
    static constexpr HandleId ENUMERATION_LANE = std::numeric_limits<HandleId>::max();

    enum class Kind { droppable, must_run };

    BoundedCalls(std::chrono::milliseconds limit, std::size_t max_threads)
        : limit_(limit), max_threads_(max_threads == 0 ? 1 : max_threads) {}
    // Idle workers end; a worker in a call ends once it and the calls queued behind it have run.
    ~BoundedCalls() {
        {
            std::lock_guard lock(shared_->mutex);
            shared_->closing = true;
        }
        shared_->work.notify_all();
    }
    BoundedCalls(const BoundedCalls&) = delete;
    BoundedCalls& operator=(const BoundedCalls&) = delete;

    // The call's result; nothing when it did not end within the limit (an abandoned call goes
    // on alone, and `after_abandoned` gets its result on its worker when it ends) or was not run.
    template <class R>
    std::optional<R> run(HandleId lane, Kind kind, std::function<R()> call,
                         std::function<void(R&)> after_abandoned = {}) {
        const auto shared = shared_;
        const auto task = std::make_shared<Task>();
        task->lane = lane;
        task->must_run = kind == Kind::must_run;
        auto result = std::make_shared<std::optional<R>>();
        // Runs on a worker without the mutex; the worker records the end.
        task->body = [shared, task_ptr = task.get(), result, call = std::move(call),
                      after = std::move(after_abandoned)] {
            R value = call();
            std::unique_lock lock(shared->mutex);
            if (!task_ptr->abandoned) {
                *result = std::move(value);
                return;
            }
            lock.unlock();
            if (after) {
                after(value);
            }
        };

        std::unique_lock lock(shared->mutex);
        if (!task->must_run) {
            const bool lane_held = lane != FREE_LANE && shared->lane_held_by_abandoned(lane);
            if (lane_held || shared->stuck >= max_threads_) {
                return std::nullopt;
            }
        }
        shared->enqueue(task);
        // Every call that may start now gets a worker of its own, within the bound.
        if (shared->ready.size() > shared->idle && shared->threads < max_threads_) {
            start_worker(shared);
        }
        if (shared->threads == 0) {
            shared->forget(task);
            return std::nullopt;  // no thread could be started
        }
        shared->work.notify_one();
        if (shared->ended.wait_for(lock, limit_, [&] { return result->has_value(); })) {
            return std::move(*result);
        }
        task->abandoned = true;
        if (task->running) {
            ++shared->stuck;
            ++shared->abandoned;
        } else if (task->must_run) {
            ++shared->abandoned;  // runs in its turn
        } else {
            shared->forget(task);  // still waiting its turn: it will never run
        }
        return std::nullopt;
    }

    // How many calls were given up by their callers and have not ended yet (running, or
    // must-run calls still waiting their turn).
    std::size_t abandoned() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->abandoned;
    }

    // How many worker threads exist.
    std::size_t threads() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->threads;
    }

private:
    struct Task {
        HandleId lane = FREE_LANE;
        bool must_run = false;
        bool running = false;
        bool abandoned = false;
        std::function<void()> body;
    };
    using TaskPtr = std::shared_ptr<Task>;

    struct Shared {
        std::mutex mutex;
        std::condition_variable ended;
        std::condition_variable work;
        // Calls whose lane is free, in the order they may start.
        std::deque<TaskPtr> ready;
        // Per lane: the call that holds it (ready or running), then the calls behind it.
        std::map<HandleId, std::deque<TaskPtr>> lanes;
        std::size_t threads = 0;
        std::size_t idle = 0;
        // Workers held by abandoned calls.
        std::size_t stuck = 0;
        // Calls given up by their callers that have still to run or end.
        std::size_t abandoned = 0;
        bool closing = false;

        void enqueue(const TaskPtr& task) {
            if (task->lane == FREE_LANE) {
                ready.push_back(task);
                return;
            }
            auto& line = lanes[task->lane];
            line.push_back(task);
            if (line.size() == 1) {
                ready.push_back(task);
            }
        }

        // Takes a call that has not started out of the queues.
        void forget(const TaskPtr& task) {
            const auto drop = [&](std::deque<TaskPtr>& from) {
                for (auto it = from.begin(); it != from.end(); ++it) {
                    if (*it == task) {
                        from.erase(it);
                        return true;
                    }
                }
                return false;
            };
            const bool was_ready = drop(ready);
            if (task->lane == FREE_LANE) {
                return;
            }
            const auto line = lanes.find(task->lane);
            if (line == lanes.end() || !drop(line->second)) {
                return;
            }
            if (was_ready) {
                next_on(line);
            }
        }

        // The lane's head has left: the next call on it may start.
        void next_on(std::map<HandleId, std::deque<TaskPtr>>::iterator line) {
            if (line->second.empty()) {
                lanes.erase(line);
            } else {
                ready.push_back(line->second.front());
                work.notify_one();
            }
        }

        bool lane_held_by_abandoned(HandleId lane) const {
            const auto line = lanes.find(lane);
            if (line == lanes.end()) {
                return false;
            }
            for (const auto& task : line->second) {
                if (task->abandoned) {
                    return true;
                }
            }
            return false;
        }
    };

    // With the mutex held. Leaves `threads` as it was when no thread can be started.
    static void start_worker(const std::shared_ptr<Shared>& shared) {
        try {
            std::thread([shared] { work(shared); }).detach();
            ++shared->threads;
            ++shared->idle;
        } catch (const std::system_error&) {
        }
    }

    static void work(const std::shared_ptr<Shared>& shared) {
        std::unique_lock lock(shared->mutex);
        for (;;) {
            shared->work.wait(lock, [&] { return shared->closing || !shared->ready.empty(); });
            if (shared->ready.empty()) {
                --shared->idle;
                --shared->threads;
                return;  // closing and nothing left to run
            }
            TaskPtr task = std::move(shared->ready.front());
            shared->ready.pop_front();
            --shared->idle;
            task->running = true;
            if (task->abandoned) {
                ++shared->stuck;  // a must-run call whose caller stopped waiting
            }
            lock.unlock();
            task->body();
            lock.lock();
            task->running = false;
            if (task->abandoned) {
                --shared->stuck;
                --shared->abandoned;
            }
            if (task->lane != FREE_LANE) {
                const auto line = shared->lanes.find(task->lane);
                line->second.pop_front();
                shared->next_on(line);
            }
            task->body = nullptr;  // its captures go now, not with the last reference
            ++shared->idle;
            shared->ended.notify_all();
        }
    }

    std::chrono::milliseconds limit_;
    std::size_t max_threads_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace agent::spooler
