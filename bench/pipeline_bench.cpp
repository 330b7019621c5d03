// The print pipeline's own overhead on a ready printer: the wall time of print_ticket against
// the sum of the waits that path has to make, with the scripted spooler and the real clock.
// Run a Release build: cmake --preset bench && cmake --build --preset bench
// && build/bench/bench/pipeline_bench
#include "printing/printer_service.h"
#include "support/fake_spooler.h"

#include <chrono>
#include <cstdio>

namespace {

using namespace agent;

// The real clock, adding up every wait asked of it and the time really spent asleep (the
// system wakes a sleeper a little late; that lateness is not the pipeline's own work).
class SummingClock final : public base::Clock {
public:
    time_point now() override { return std::chrono::steady_clock::now(); }
    void sleep_for(duration d) override {
        waited += d;
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(d);
        slept += std::chrono::steady_clock::now() - start;
    }
    duration waited{0};
    duration slept{0};
};

}  // namespace

int main() {
    constexpr int JOBS = 5;
    auto clock = std::make_shared<SummingClock>();
    auto spooler = std::make_shared<test::FakeSpooler>(clock);
    // A ready printer whose job shows up at once and has printed half a second later.
    test::FakeJob job;
    job.timeline = {{0.0, spooler::JOB_STATUS_PRINTING}};
    job.leaves_after = 1.5;
    spooler->printer("Recibo").submitted_job = job;
    printing::PrinterService service(spooler, clock, [] { return std::string("default"); });

    double wall_total = 0;
    double wait_total = 0;
    double slept_total = 0;
    for (int i = 0; i < JOBS; ++i) {
        clock->waited = base::Clock::duration{0};
        clock->slept = base::Clock::duration{0};
        const auto start = std::chrono::steady_clock::now();
        const base::Outcome result = service.print_ticket("Recibo", printing::test_ticket());
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double waited = std::chrono::duration<double>(clock->waited).count();
        const double slept = std::chrono::duration<double>(clock->slept).count();
        if (!result.ok) {
            std::fprintf(stderr, "print failed: %s\n", result.message.c_str());
            return 1;
        }
        wall_total += wall;
        wait_total += waited;
        slept_total += slept;
        std::printf(
            "job %d: wall %.4f s, waits asked %.4f s, asleep %.4f s, own work %.3f ms, "
            "late wake-ups %.3f ms\n",
            i + 1, wall, waited, slept, (wall - slept) * 1000.0, (slept - waited) * 1000.0);
    }
    std::printf(
        "mean per job: wall %.4f s, waits asked %.4f s, own work %.3f ms, late wake-ups %.3f "
        "ms\n",
        wall_total / JOBS, wait_total / JOBS, (wall_total - slept_total) * 1000.0 / JOBS,
        (slept_total - wait_total) * 1000.0 / JOBS);
    return 0;
}
