// A clock whose time moves only when someone sleeps on it.
#pragma once

#include "base/clock.h"

#include <mutex>

namespace agent::test {

class VirtualClock final : public base::Clock {
public:
    time_point now() override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    void sleep_for(duration d) override {
        std::lock_guard lock(mutex_);
        now_ += d;
        slept_ += d;
    }
    // Time passed since the clock was made.
    double elapsed() {
        std::lock_guard lock(mutex_);
        return std::chrono::duration<double>(slept_).count();
    }

private:
    std::mutex mutex_;
    time_point now_{std::chrono::hours(1000)};
    duration slept_{0};
};

}  // namespace agent::test
