/*
 * Checks an event that threads can wait on, either resetting itself when a wait takes it or
 * staying set until Reset. The same state is visible through an eventfd handle, so it can also be
 * watched with poll. State flows both ways: Set makes the handle readable, and a write to the
 * handle counts as a Set. The threaded tests use long timeouts as a bound, so a lost wake-up shows
 * up as a failure and not as a hang.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "rdraccess/event.h"

using namespace Tarnwick::RdrAccess;
using namespace std::chrono_literals;

namespace {
bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    // A zero timeout only looks at the handle. Nothing is read from it, so the check does not take
    // the signal.
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}
}  // namespace

TEST(Event, NewEventIsNotSignalled) {
    for (bool manual : {false, true}) {
        CKyrEvent e(manual);
        EXPECT_EQ(e.isManual(), manual);
        EXPECT_FALSE(e.IsSignalled());
        EXPECT_FALSE(e.WaitOne(0));
    }
}

TEST(Event, AutoResetIsTakenByOneWaitManualStays) {
    struct Case {
        bool manual;
        bool secondWait;
    };
    for (const Case& c : {Case{false, false}, Case{true, true}}) {
        CKyrEvent e(c.manual);
        EXPECT_TRUE(e.Set());
        EXPECT_TRUE(e.WaitOne(0));
        // The first wait has already taken the signal of the automatic event, so the second fails;
        // the manual one stays set until Reset.
        EXPECT_EQ(e.WaitOne(0), c.secondWait) << "manual=" << c.manual;
        EXPECT_TRUE(e.Reset());
        EXPECT_FALSE(e.WaitOne(0));
    }
}

TEST(Event, WaitAnyTimesOutWith258) {
    CKyrEvent a, b;
    CKyrEvent* evs[] = {&a, &b};
    EXPECT_EQ(CKyrEvent::WaitAny(evs, 2, 10), 258);
    EXPECT_EQ(CKyrEvent::WaitAny(evs, 2, 0), 258);
}

// With b and c both set the lower index 1 wins and c keeps its signal. The second call then takes
// index 2, and the third finds nothing and times out.
TEST(Event, WaitAnyReturnsLowestSignalledIndexAndTakesOnlyIt) {
    CKyrEvent a, b, c;
    b.Set();
    c.Set();
    CKyrEvent* evs[] = {&a, &b, &c};
    EXPECT_EQ(CKyrEvent::WaitAny(evs, 3, 100), 1);
    EXPECT_TRUE(c.IsSignalled());
    EXPECT_EQ(CKyrEvent::WaitAny(evs, 3, 100), 2);
    EXPECT_EQ(CKyrEvent::WaitAny(evs, 3, 0), 258);
}

TEST(Event, WaitAnyRefusesBadArguments) {
    CKyrEvent a;
    CKyrEvent* evs[] = {&a, nullptr};
    EXPECT_EQ(CKyrEvent::WaitAny(evs, 2, 0), CKyrEvent::kWaitFailed);
    EXPECT_EQ(CKyrEvent::WaitAny(evs, 0, 0), CKyrEvent::kWaitFailed);
    EXPECT_EQ(CKyrEvent::WaitAny(nullptr, 1, 0), CKyrEvent::kWaitFailed);
    CKyrEvent broken;
    broken.SetHandle(-1);
    // WaitOne returns false for a broken handle just as it does for a timeout; WaitAny has a
    // separate value for failure.
    EXPECT_FALSE(broken.WaitOne(10));
    EXPECT_FALSE(broken.Set());
}

TEST(Event, SetFromAnotherThreadWakesBlockedWaiter) {
    for (bool manual : {false, true}) {
        CKyrEvent e(manual);
        std::thread t([&] {
            // The delay gives the main thread time to block first, so that the wake-up is tested
            // and not an event that was already set.
            std::this_thread::sleep_for(20ms);
            e.Set();
        });
        EXPECT_TRUE(e.WaitOne(10000));
        t.join();
    }
}

TEST(Event, WaitAnyWakesOnTheEventSetByAnotherThread) {
    CKyrEvent a, b(true);
    CKyrEvent* evs[] = {&a, &b};
    std::thread t([&] {
        std::this_thread::sleep_for(20ms);
        b.Set();
    });
    EXPECT_EQ(CKyrEvent::WaitAny(evs, 2, 10000), 1);
    t.join();
}

TEST(Event, HandleIsReadableExactlyWhileSignalled) {
    for (bool manual : {false, true}) {
        CKyrEvent e(manual);
        e.Set();  // set before the handle was handed out
        const int fd = e.GetHandle();
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(Readable(fd));
        EXPECT_TRUE(e.WaitOne(0));
        // After a successful wait the handle must match the event: drained for automatic reset,
        // still readable for manual.
        EXPECT_EQ(Readable(fd), manual);
        e.Reset();
        EXPECT_FALSE(Readable(fd));
        e.Set();
        // Sets do not add up: after two of them a single Reset leaves the handle unreadable.
        e.Set();
        EXPECT_TRUE(Readable(fd));
        e.Reset();
        EXPECT_FALSE(Readable(fd));
    }
}

TEST(Event, PollOnHandleWakesWhenAnotherThreadSets) {
    CKyrEvent e;
    const int fd = e.GetHandle();
    std::thread t([&] {
        std::this_thread::sleep_for(20ms);
        e.Set();
    });
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 10000), 1);
    t.join();
    // The poll above only reported the signal, so it is still there for this wait to take, which
    // also drains the handle.
    EXPECT_TRUE(e.WaitOne(0));
    EXPECT_FALSE(Readable(fd));
}

TEST(Event, DirectWriteToHandleCountsAsSet) {
    CKyrEvent e;
    const int fd = e.GetHandle();
    const uint64_t one = 1;
    ASSERT_EQ(write(fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    EXPECT_TRUE(e.IsSignalled());
    EXPECT_TRUE(e.WaitOne(0));
    EXPECT_FALSE(Readable(fd));
    EXPECT_FALSE(e.WaitOne(0));
}

TEST(Event, SetHandleAdoptsAnEventfd) {
    CKyrEvent e(true);
    const int fd = eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The event takes over the given descriptor and keeps its manual mode, so from here on the
    // test writes to fd but leaves closing it alone.
    e.SetHandle(fd);
    EXPECT_EQ(e.GetHandle(), fd);
    EXPECT_FALSE(e.WaitOne(0));
    const uint64_t one = 1;
    ASSERT_EQ(write(fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    EXPECT_TRUE(e.WaitOne(0));
    EXPECT_TRUE(e.WaitOne(0));  // manual reset: stays signalled
    e.Reset();
    EXPECT_FALSE(e.WaitOne(0));

    // This swaps in a new event, and with it the manual mode is lost, as the second wait at the
    // end shows.
    e.ReplaceHandleTest();
    EXPECT_NE(e.GetHandle(), -1);
    e.Set();
    EXPECT_TRUE(e.WaitOne(0));
    EXPECT_FALSE(e.WaitOne(0));  // the replacement resets automatically
}

TEST(Event, ManualPulseReleasesEveryWaiterAndLeavesEventUnsignalled) {
    CKyrEvent e(true);
    const int fd = e.GetHandle();
    constexpr int kWaiters = 3;
    std::atomic<int> released{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kWaiters; ++i)
        threads.emplace_back([&] {
            if (e.WaitOne(10000)) released.fetch_add(1);
        });
    // Pulse until every waiter was registered when a pulse came (bounded).
    for (int i = 0; i < 500 && released.load() < kWaiters; ++i) {
        // A pulse reaches only threads that are waiting at that moment, and the test cannot tell
        // when each one has started to wait. It therefore repeats the pulse, up to 500 times.
        e.Pulse();
        std::this_thread::sleep_for(10ms);
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(released.load(), kWaiters);
    EXPECT_FALSE(e.IsSignalled());
    EXPECT_FALSE(Readable(fd));
    e.Pulse();  // nobody waits: nothing happens
    // A pulse is not remembered, so a wait that begins afterwards finds nothing.
    EXPECT_FALSE(e.WaitOne(0));
}

TEST(Event, AutoResetEventHandsEachSetToOneWaiter) {
    // Producer sets; consumers take. Every wake-up must match a set: no set
    // is lost and none is taken twice.
    CKyrEvent item;
    CKyrEvent done(true);
    constexpr int kItems = 2000;
    std::atomic<int> produced{0};
    std::atomic<int> consumed{0};
    std::atomic<int> pending{0};
    std::vector<std::thread> consumers;
    for (int c = 0; c < 2; ++c)
        consumers.emplace_back([&] {
            CKyrEvent* evs[] = {&item, &done};
            for (int i = 0; i < kItems * 4; ++i) {
                const int r = CKyrEvent::WaitAny(evs, 2, 10000);
                // Index 1 is the done event, which is manual and so ends both consumers; a timeout
                // ends the loop as well.
                if (r != 0) break;
                consumed.fetch_add(1);
                pending.fetch_sub(1);
            }
        });
    for (int i = 0; i < kItems; ++i) {
        // Wait (bounded) until the previous item was taken, then set.
        for (int k = 0; k < 1000000 && pending.load() != 0; ++k) std::this_thread::yield();
        // The item is counted before the event is set. In the other order a consumer could wake
        // and subtract first, taking the counter below zero.
        pending.fetch_add(1);
        item.Set();
        produced.fetch_add(1);
    }
    // The event holds one signal and not a count, so each item must be taken before the next Set.
    // This last wait lets the final item through before done is set.
    for (int k = 0; k < 1000000 && pending.load() != 0; ++k) std::this_thread::yield();
    done.Set();
    for (auto& t : consumers) t.join();
    EXPECT_EQ(consumed.load(), produced.load());
}

