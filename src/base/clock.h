// Time as the polling loops see it: "now" and "sleep". Tests swap in a virtual clock so that an
// 8 s watch runs in microseconds.
#pragma once

#include <chrono>
#include <thread>

namespace agent::base {

class Clock {
public:
    using duration = std::chrono::steady_clock::duration;
    using time_point = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;
    virtual time_point now() = 0;
    virtual void sleep_for(duration d) = 0;
};

class SystemClock final : public Clock {
public:
    time_point now() override { return std::chrono::steady_clock::now(); }
    void sleep_for(duration d) override { std::this_thread::sleep_for(d); }
};

// Seconds as the operations take them (0.15, 8.0, ...).
inline Clock::duration seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

}  // namespace agent::base
