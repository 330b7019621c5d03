// Spooler calls with a time limit (the Windows backend's guard against a spooler that never
// answers), with calls that block until the test lets them go.
#include "spooler/bounded_calls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace agent::spooler {
namespace {

using namespace std::chrono_literals;
using Kind = BoundedCalls::Kind;
constexpr HandleId FREE = BoundedCalls::FREE_LANE;

template <class Pred>
void wait_until(Pred pred) {
    while (!pred()) {
        std::this_thread::sleep_for(1ms);
    }
}

// A call that does not answer until released.
struct Gate {
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    std::function<int()> call(int value) {
        return [waited = opened, value] {
            waited.wait();
            return value;
        };
    }
};

TEST(BoundedCalls, AnAnsweredCallGivesItsResultAndASilentOneIsAbandonedAndEndsAlone) {
    BoundedCalls calls(100ms, 4);
    EXPECT_EQ(calls.run<int>(FREE, Kind::droppable, [] { return 7; }), 7);

    Gate gate;
    std::promise<int> orphan;
    EXPECT_EQ(calls.run<int>(FREE, Kind::droppable, gate.call(42),
                             [&](int& late) { orphan.set_value(late); }),
              std::nullopt);
    EXPECT_EQ(calls.abandoned(), 1u);
    gate.open.set_value();
    // What the call gives when it ends at last goes to its own clean-up, not to the caller.
    EXPECT_EQ(orphan.get_future().get(), 42);
    wait_until([&] { return calls.abandoned() == 0; });
    EXPECT_EQ(calls.run<int>(FREE, Kind::droppable, [] { return 8; }), 8);
}

TEST(BoundedCalls, CallsOnOtherLanesDoNotWaitOnAHungOne) {
    BoundedCalls calls(5s, 4);
    Gate gate;
    std::promise<void> entered;
    std::optional<int> slow;
    // A slow enumeration, still inside its limit...
    std::thread caller([&] {
        slow = calls.run<int>(BoundedCalls::ENUMERATION_LANE, Kind::droppable,
                              [&, waited = gate.opened] {
                                  entered.set_value();
                                  waited.wait();
                                  return 1;
                              });
    });
    entered.get_future().wait();
    // ...holds up neither a call on a handle nor an open.
    EXPECT_EQ(calls.run<int>(0x51, Kind::droppable, [] { return 2; }), 2);
    EXPECT_EQ(calls.run<int>(FREE, Kind::droppable, [] { return 3; }), 3);
    gate.open.set_value();
    caller.join();
    EXPECT_EQ(slow, 1);
}

TEST(BoundedCalls, WhenEveryWorkerIsHeldFurtherCallsFailWithoutRunning) {
    BoundedCalls calls(50ms, 2);
    Gate first;
    Gate second;
    EXPECT_EQ(calls.run<int>(FREE, Kind::droppable, first.call(1)), std::nullopt);
    EXPECT_EQ(calls.run<int>(FREE, Kind::droppable, second.call(2)), std::nullopt);
    std::atomic<bool> ran{false};
    EXPECT_EQ(calls.run<int>(FREE, Kind::droppable,
                             [&] {
                                 ran = true;
                                 return 3;
                             }),
              std::nullopt);
    EXPECT_FALSE(ran);
    EXPECT_EQ(calls.abandoned(), 2u);
    EXPECT_EQ(calls.threads(), 2u);

    first.open.set_value();
    wait_until([&] { return calls.abandoned() == 1; });
    EXPECT_EQ(calls.run<int>(FREE, Kind::droppable, [] { return 4; }), 4);
    second.open.set_value();
}

// Behind a hung call on a handle: what may be dropped fails at once, what must run (a close, a
// document's end, a resume) waits its turn and runs, in order, when the hung call ends.
TEST(BoundedCalls, CallsOnAHandleTakeTurnsAndThoseThatMustRunAreNeverDropped) {
    BoundedCalls calls(50ms, 4);
    constexpr HandleId handle = 0x51;
    Gate gate;
    EXPECT_EQ(calls.run<int>(handle, Kind::droppable, gate.call(1)), std::nullopt);

    std::atomic<bool> dropped_ran{false};
    EXPECT_EQ(calls.run<int>(handle, Kind::droppable,
                             [&] {
                                 dropped_ran = true;
                                 return 2;
                             }),
              std::nullopt);
    std::mutex order_mutex;
    std::vector<std::string> order;
    const auto must = [&](const char* name) {
        return calls.run<int>(handle, Kind::must_run, [&, name] {
            std::lock_guard lock(order_mutex);
            order.emplace_back(name);
            return 0;
        });
    };
    EXPECT_EQ(must("resume"), std::nullopt);
    EXPECT_EQ(must("close"), std::nullopt);
    EXPECT_EQ(calls.abandoned(), 3u);
    EXPECT_EQ(calls.run<int>(0x52, Kind::droppable, [] { return 3; }), 3);
    {
        std::lock_guard lock(order_mutex);
        EXPECT_TRUE(order.empty()) << "ran under the hung call";
    }

    gate.open.set_value();
    wait_until([&] { return calls.abandoned() == 0; });
    EXPECT_FALSE(dropped_ran);
    EXPECT_EQ(order, (std::vector<std::string>{"resume", "close"}));
    // The handle's lane is free again.
    EXPECT_EQ(calls.run<int>(handle, Kind::droppable, [] { return 4; }), 4);
}

// A call that must run is not dropped either when it waits for a worker rather than a lane.
TEST(BoundedCalls, AMustRunCallWaitsForAWorkerWhenAllAreHeld) {
    BoundedCalls calls(30ms, 1);
    Gate gate;
    EXPECT_EQ(calls.run<int>(0x51, Kind::droppable, gate.call(1)), std::nullopt);
    std::promise<void> ran;
    EXPECT_EQ(calls.run<int>(0x52, Kind::must_run,
                             [&] {
                                 ran.set_value();
                                 return 2;
                             }),
              std::nullopt);
    gate.open.set_value();
    ran.get_future().get();
}

TEST(BoundedCalls, WorkersAreFewAndStay) {
    BoundedCalls calls(20ms, 3);
    for (int round = 0; round < 10; ++round) {
        Gate gate;
        EXPECT_EQ(calls.run<int>(FREE, Kind::droppable, gate.call(round)), std::nullopt);
        EXPECT_EQ(calls.run<int>(FREE, Kind::droppable, [] { return 1; }), 1);
        gate.open.set_value();
        wait_until([&] { return calls.abandoned() == 0; });
    }
    // The threads of the first round served every later one.
    EXPECT_LE(calls.threads(), 2u);
}

TEST(BoundedCalls, AnAbandonedCallOutlivesTheObjectThatStartedIt) {
    Gate gate;
    std::promise<int> orphan;
    std::promise<void> closed;
    {
        BoundedCalls calls(20ms, 4);
        EXPECT_EQ(calls.run<int>(9, Kind::droppable, gate.call(5),
                                 [&](int& late) { orphan.set_value(late); }),
                  std::nullopt);
        EXPECT_EQ(calls.run<int>(9, Kind::must_run,
                                 [&] {
                                     closed.set_value();
                                     return 0;
                                 }),
                  std::nullopt);
    }
    gate.open.set_value();
    EXPECT_EQ(orphan.get_future().get(), 5);
    closed.get_future().get();
}

}  // namespace
}  // namespace agent::spooler
