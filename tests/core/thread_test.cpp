/*
 * Checks the thread helpers against the real system and clock: the name a started thread sees for
 * itself, the two tick counters, and the spin that ends on a condition or a time limit.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "core/thread.h"

using namespace Tarnwick::RdrAccess;
using namespace std::chrono_literals;

TEST(PlatformThread, NamesAreCutToWhatTheSystemKeeps) {
    struct Case {
        std::string name;
        std::string kept;
    };
    // Linux keeps 15 bytes of a thread name: "CKyrWaitObject " is 14 letters and the blank.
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
    // Unsigned subtraction gives the right distance even if the counter wraps in between.
    EXPECT_GE(KyrTickCount() - start, 19u);
    EXPECT_GE(KyrMicroTicks() - startUs, 19000u);
}

TEST(PlatformThread, SpinUntilStopsWhenTheConditionHoldsOrTimeIsUp) {
    int calls = 0;
    EXPECT_TRUE(KyrSpinUntil([&] { return ++calls >= 3; }, 1000000));
    EXPECT_EQ(calls, 3);
    EXPECT_FALSE(KyrSpinUntil([] { return false; }, 50));
    EXPECT_FALSE(KyrSpinUntil([] { return false; }, 0));
}
