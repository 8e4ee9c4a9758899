#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/thread.h"

using namespace Tarnwick::RdrAccess;
using namespace std::chrono_literals;

TEST(PlatformThread, NamesAreCutToWhatTheSystemKeeps) {
    struct Case {
        std::string name;
        std::string kept;
    };
    for (const Case& c : {Case{"CKyrNetwork", "CKyrNetwork"},
                          Case{"CKyrWaitObject for CKyrComSerial", "CKyrWaitObject "},
                          Case{"exactly15chars!", "exactly15chars!"}}) {
        std::string seen;
        std::thread t = KyrStartThread(c.name, [&] { seen = KyrGetCurrentThreadName(); });
        t.join();
        EXPECT_EQ(seen, c.kept);
    }
}

TEST(PlatformThread, TickCounterAdvancesInMilliseconds) {
    const uint32_t start = KyrTickCount();
    const uint64_t startUs = KyrMicroTicks();
    std::this_thread::sleep_for(20ms);
    EXPECT_GE(KyrTickCount() - start, 19u);
    EXPECT_GE(KyrMicroTicks() - startUs, 19000u);
}

TEST(PlatformThread, TimedLockIsReentrantAndTimesOutForOthers) {
    KyrRecursiveTimedMutex mutex;
    KyrTimedLock outer(mutex, 1000);
    ASSERT_TRUE(outer.Owns());
    {
        KyrTimedLock inner(mutex, 0);
        EXPECT_TRUE(inner.Owns());
    }
    std::atomic<bool> otherGotIt{true};
    std::thread other([&] {
        KyrTimedLock lock(mutex, 20);
        otherGotIt = lock.Owns();
    });
    other.join();
    EXPECT_FALSE(otherGotIt.load());
    outer.Unlock();
    std::thread later([&] {
        KyrTimedLock lock(mutex, -1);
        otherGotIt = lock.Owns();
    });
    later.join();
    EXPECT_TRUE(otherGotIt.load());
}

TEST(PlatformThread, TimedMutexHandsOverBetweenThreadsWithoutLosingUpdates) {
    KyrRecursiveTimedMutex mutex;
    long counter = 0;  // guarded by mutex only
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                KyrTimedLock outer(mutex, 10000);
                ASSERT_TRUE(outer.Owns());
                KyrTimedLock inner(mutex, 0);
                ++counter;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 8000);
    mutex.unlock();  // not held: ignored
    EXPECT_TRUE(mutex.try_lock());
    mutex.unlock();
    std::atomic<bool> free{false};
    std::thread other([&] {
        free = mutex.try_lock();
        if (free) mutex.unlock();
    });
    other.join();
    EXPECT_TRUE(free.load());
}

TEST(PlatformThread, SpinUntilStopsWhenTheConditionHoldsOrTimeIsUp) {
    int calls = 0;
    EXPECT_TRUE(KyrSpinUntil([&] { return ++calls >= 3; }, 1000000));
    EXPECT_EQ(calls, 3);
    EXPECT_FALSE(KyrSpinUntil([] { return false; }, 50));
    EXPECT_FALSE(KyrSpinUntil([] { return false; }, 0));
}
