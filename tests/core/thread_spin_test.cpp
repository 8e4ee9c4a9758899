#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <thread>

#include "core/thread.h"

using namespace Tarnwick::RdrAccess;

// How a bounded spin ends tells the engine whether spinning pays: Done when
// the condition came, TimedOut when the time ran out, Preempted when the
// spinning thread lost the processor (checks far apart).
TEST(PlatformSpin, EndsDoneTimedOutOrPreempted) {
    struct Case {
        const char* name;
        int doneAfterCalls;  // -1: never
        uint32_t micros;
        bool slowChecks;  // each check takes longer than a preempted gap
        KyrSpinEnd expected;
        bool mayBePreempted;  // the test thread itself may lose the processor
    };
    const Case cases[] = {
        {"already done", 1, 0, false, KyrSpinEnd::Done, false},
        {"done before the first clock check", 10, 1000000, false, KyrSpinEnd::Done, false},
        {"no time at all", -1, 0, false, KyrSpinEnd::TimedOut, false},
        {"time runs out", -1, 200, false, KyrSpinEnd::TimedOut, true},
        // Preempted, not TimedOut: the spin gives up long before its second.
        {"thread kept from running", -1, 1000000, true, KyrSpinEnd::Preempted, false},
        // A gap that carried the spin past its end still counts as one.
        {"kept from running past the end", -1, 30, true, KyrSpinEnd::Preempted, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int calls = 0;
        const KyrSpinEnd end = KyrSpin(
            [&] {
                ++calls;
                if (c.slowChecks)
                    std::this_thread::sleep_for(std::chrono::microseconds(2 * kKyrSpinPreemptedMicros));
                return c.doneAfterCalls > 0 && calls >= c.doneAfterCalls;
            },
            c.micros);
        if (c.mayBePreempted && end == KyrSpinEnd::Preempted) continue;
        EXPECT_EQ(end, c.expected);
        if (c.doneAfterCalls > 0) {
            EXPECT_EQ(calls, c.doneAfterCalls);
        }
    }
}

TEST(PlatformSpin, ProcessorCountIsThatOfTheAffinity) {
    const uint32_t n = KyrProcessorCount();
    EXPECT_GE(n, 1u);
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    EXPECT_EQ(n, static_cast<uint32_t>(CPU_COUNT(&set)));
}
