// Blocking calls into a system service, each with a time limit. A call runs on a thread of its
// own while the caller waits up to the limit; one that has not ended by then is abandoned: the
// caller goes on with a failure and the call ends on its thread whenever the service answers.
// The abandoned thread touches only what it owns (the shared state below, its own copies of the
// arguments), so it may outlive the object that started it, even into the process's exit. At
// most `max_abandoned` calls wait like that at once: with that many, the service counts as not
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

    // The call's result; nothing when it did not end within the limit (it goes on alone, and
    // `after_abandoned` gets its result on its thread when it ends) or was not started.
    template <class R>
    std::optional<R> run(HandleId handle, std::function<R()> call,
                         std::function<void(R&)> after_abandoned = {}) {
        struct Call {
            std::optional<R> result;
            bool abandoned = false;
        };
        const auto shared = shared_;
        const auto job = std::make_shared<Call>();
        {
            std::lock_guard lock(shared->mutex);
            if (shared->abandoned >= max_abandoned_ ||
                (handle != 0 && shared->busy.count(handle) != 0)) {
                return std::nullopt;
            }
        }
        try {
            std::thread([shared, job, handle, call = std::move(call),
                         after = std::move(after_abandoned)]() mutable {
                R result = call();
                {
                    std::lock_guard lock(shared->mutex);
                    if (!job->abandoned) {
                        job->result = std::move(result);
                        shared->ended.notify_all();
                        return;
                    }
                }
                if (after) {
                    after(result);
                }
                std::function<void()> close;
                if (handle != 0) {
                    std::lock_guard lock(shared->mutex);
                    const auto it = shared->busy.find(handle);
                    close = std::move(it->second);
                    shared->busy.erase(it);
                }
                if (close) {
                    close();
                }
                std::lock_guard lock(shared->mutex);
                --shared->abandoned;
            }).detach();
        } catch (const std::system_error&) {
            return std::nullopt;
        }
        std::unique_lock lock(shared->mutex);
        if (!shared->ended.wait_for(lock, limit_, [&] { return job->result.has_value(); })) {
            job->abandoned = true;
            ++shared->abandoned;
            if (handle != 0) {
                shared->busy.emplace(handle, nullptr);
            }
            return std::nullopt;
        }
        return std::move(job->result);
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
    struct Shared {
        std::mutex mutex;
        std::condition_variable ended;
        std::size_t abandoned = 0;
        // Handles with an abandoned call, and how to close each once that call ends.
        std::map<HandleId, std::function<void()>> busy;
    };

    std::chrono::milliseconds limit_;
    std::size_t max_abandoned_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace agent::printing
