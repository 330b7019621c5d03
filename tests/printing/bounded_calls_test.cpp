// Spooler calls with a time limit (the Windows backend's guard against a spooler that never
// answers), with calls that block until the test lets them go.
#include "printing/bounded_calls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace agent::printing {
namespace {

using namespace std::chrono_literals;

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
    EXPECT_EQ(calls.run<int>(0, [] { return 7; }), 7);

    Gate gate;
    std::promise<int> orphan;
    EXPECT_EQ(calls.run<int>(0, gate.call(42), [&](int& late) { orphan.set_value(late); }),
              std::nullopt);
    EXPECT_EQ(calls.abandoned(), 1u);
    gate.open.set_value();
    // What the call gives when it ends at last goes to its own clean-up, not to the caller.
    EXPECT_EQ(orphan.get_future().get(), 42);
    while (calls.abandoned() != 0) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(calls.run<int>(0, [] { return 8; }), 8);
}

TEST(BoundedCalls, ACallWaitingBehindAnAbandonedOneRunsOnAThreadOfItsOwn) {
    BoundedCalls calls(1s, 4);
    Gate gate;
    std::promise<void> entered;
    std::optional<int> first;
    std::thread caller([&] {
        first = calls.run<int>(0, [&, waited = gate.opened] {
            entered.set_value();
            waited.wait();
            return 1;
        });
    });
    entered.get_future().wait();
    // Queued behind the call that never answers, with time to spare after that one's limit.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(calls.run<int>(0, [] { return 2; }), 2);
    caller.join();
    EXPECT_EQ(first, std::nullopt);
    gate.open.set_value();
}

TEST(BoundedCalls, TooManyAbandonedCallsMakeFurtherCallsFailWithoutRunning) {
    BoundedCalls calls(50ms, 2);
    Gate first;
    Gate second;
    EXPECT_EQ(calls.run<int>(0, first.call(1)), std::nullopt);
    EXPECT_EQ(calls.run<int>(0, second.call(2)), std::nullopt);
    std::atomic<bool> ran{false};
    EXPECT_EQ(calls.run<int>(0,
                             [&] {
                                 ran = true;
                                 return 3;
                             }),
              std::nullopt);
    EXPECT_FALSE(ran);
    EXPECT_EQ(calls.abandoned(), 2u);

    first.open.set_value();
    while (calls.abandoned() != 1) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(calls.run<int>(0, [] { return 4; }), 4);
    second.open.set_value();
}

TEST(BoundedCalls, AHandleUnderAnAbandonedCallIsClosedOnlyWhenThatCallEnds) {
    BoundedCalls calls(50ms, 4);
    constexpr HandleId handle = 0x51;
    EXPECT_FALSE(calls.close_after_abandoned(handle, [] {}));

    Gate gate;
    EXPECT_EQ(calls.run<int>(handle, gate.call(1)), std::nullopt);
    // Nothing else runs on that handle meanwhile; other handles go on.
    std::atomic<bool> ran{false};
    EXPECT_EQ(calls.run<int>(handle,
                             [&] {
                                 ran = true;
                                 return 2;
                             }),
              std::nullopt);
    EXPECT_FALSE(ran);
    EXPECT_EQ(calls.run<int>(0x52, [] { return 3; }), 3);

    std::promise<void> closed;
    auto closed_now = closed.get_future();
    EXPECT_TRUE(calls.close_after_abandoned(handle, [&] { closed.set_value(); }));
    EXPECT_EQ(closed_now.wait_for(100ms), std::future_status::timeout);
    gate.open.set_value();
    closed_now.get();
}

TEST(BoundedCalls, AnAbandonedCallOutlivesTheObjectThatStartedIt) {
    Gate gate;
    std::promise<int> orphan;
    {
        BoundedCalls calls(20ms, 4);
        EXPECT_EQ(calls.run<int>(9, gate.call(5), [&](int& late) { orphan.set_value(late); }),
                  std::nullopt);
        EXPECT_TRUE(calls.close_after_abandoned(9, [] {}));
    }
    gate.open.set_value();
    EXPECT_EQ(orphan.get_future().get(), 5);
}

}  // namespace
}  // namespace agent::printing
