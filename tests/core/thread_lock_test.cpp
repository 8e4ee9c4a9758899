/*
 * Checks the timed mutexes and their scoped guard, probing the recursive one from other threads,
 * since its owner would be let in again and a hold could not show there.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/thread.h"

using namespace Tarnwick::RdrAccess;

TEST(TimedMutex, RecursiveForItsOwnerAndTimedForOthers) {
    KyrRecursiveTimedMutex m;
    ASSERT_TRUE(m.try_lock_for(std::chrono::milliseconds(0)));
    ASSERT_TRUE(m.try_lock());  // re-entered by its owner
    std::atomic<int> seen{-1};
    std::thread other([&] {
        seen = m.try_lock_for(std::chrono::milliseconds(30)) ? 1 : 0;
        if (seen == 1) m.unlock();
    });
    other.join();
    EXPECT_EQ(seen.load(), 0);  // held twice by this thread
    m.unlock();
    m.unlock();
    std::thread later([&] {
        seen = m.try_lock_for(std::chrono::milliseconds(1000)) ? 1 : 0;
        if (seen == 1) m.unlock();
    });
    later.join();
    EXPECT_EQ(seen.load(), 1);
}

TEST(TimedMutex, PlainMutexIsNotReentrantAndGuardsReleaseIt) {
    KyrTimedMutex m;
    ASSERT_TRUE(m.try_lock());
    EXPECT_FALSE(m.try_lock());
    EXPECT_FALSE(m.try_lock_for(std::chrono::milliseconds(5)));
    m.unlock();
    KyrRecursiveTimedMutex r;
    {
        // Both guards must have let go of r by the end of this block, or the thread below would
        // wait its 1000 ms and get nothing.
        KyrTimedLock a(r, 10);
        ASSERT_TRUE(a.Owns());
        KyrTimedLock b(r, -1);
        EXPECT_TRUE(b.Owns());
    }
    std::atomic<bool> got{false};
    std::thread t([&] {
        KyrTimedLock c(r, 1000);
        got = c.Owns();
    });
    t.join();
    EXPECT_TRUE(got.load());
}

TEST(TimedMutex, CountsHoldWithoutLosingUpdates) {
    KyrRecursiveTimedMutex m;
    // A plain int: only the lock keeps the increments of the two threads apart, so 2 times 2000
    // must give 4000.
    int total = 0;
    auto work = [&] {
        for (int i = 0; i < 2000; ++i) {
            KyrTimedLock lock(m, 5000);
            if (lock) ++total;
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(total, 4000);
}
