#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/thread.h"

using namespace Tarnwick::RdrAccess;

// The reader and network locks answer "does this thread hold it, and how
// often" to refuse a release by a thread that holds nothing.
TEST(TimedMutexHold, CountsTheHoldsOfTheCallingThreadOnly) {
    KyrRecursiveTimedMutex m;
    EXPECT_EQ(m.HeldByMe(), 0u);
    m.lock();
    ASSERT_TRUE(m.try_lock_for(std::chrono::milliseconds(0)));
    EXPECT_EQ(m.HeldByMe(), 2u);

    std::atomic<uint32_t> seenByOther{99};
    std::atomic<bool> otherGot{true};
    std::thread other([&] {
        seenByOther = m.HeldByMe();
        m.unlock();  // not the holder: ignored
        otherGot = m.try_lock();
    });
    other.join();
    EXPECT_EQ(seenByOther.load(), 0u);
    EXPECT_FALSE(otherGot.load());
    EXPECT_EQ(m.HeldByMe(), 2u);  // the stray unlock released nothing

    m.unlock();
    EXPECT_EQ(m.HeldByMe(), 1u);
    m.unlock();
    EXPECT_EQ(m.HeldByMe(), 0u);
    std::thread later([&] {
        otherGot = m.try_lock();
        seenByOther = m.HeldByMe();
        if (otherGot) m.unlock();
    });
    later.join();
    EXPECT_TRUE(otherGot.load());
    EXPECT_EQ(seenByOther.load(), 1u);
}

TEST(TimedMutexHold, GuardTakesLongTimesWithoutOverflow) {
    KyrRecursiveTimedMutex m;
    {
        KyrTimedLock forever(m, UINT32_MAX);  // cut to the longest signed wait
        ASSERT_TRUE(forever.Owns());
        KyrTimedLock again(m, 0u);
        EXPECT_TRUE(again.Owns());
        EXPECT_EQ(m.HeldByMe(), 2u);
    }
    EXPECT_EQ(m.HeldByMe(), 0u);
}
