// The caller spin of the wait object: a caller that checks for its release
// before it blocks gets exactly the results, time-outs and notifications of
// one that blocks at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "rdraccess/wait_object.h"

using namespace Tarnwick::RdrAccess;
using namespace std::chrono_literals;

namespace {

class SpinWaiter : public CKyrWaitObject {
public:
    explicit SpinWaiter(uint32_t spinUs) { SetCallerSpinMicros(spinUs); }
    ~SpinWaiter() override { Dispose(); }
    using CKyrWaitObject::CancelWaiting;
    using CKyrWaitObject::GetCallerSpinMicros;
    using CKyrWaitObject::SetCallerSpinMicros;
    using CKyrWaitObject::StartWaiting;
};

bool WaitForState(const CKyrWaitObject& w, int32_t state) {
    for (int i = 0; i < 5000; ++i) {
        if (w.GetWorkerThreadState() == state) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// No spin, a typical one, and the longest accepted.
constexpr uint32_t kSpins[] = {0, 200, CKyrWaitObject::kMaxCallerSpinMicros};

}  // namespace

TEST(WaitObjectCallerSpin, IsCutToItsLimitAndOffByDefault) {
    SpinWaiter w(0);
    EXPECT_EQ(w.GetCallerSpinMicros(), 0u);
    w.SetCallerSpinMicros(150);
    EXPECT_EQ(w.GetCallerSpinMicros(), 150u);
    w.SetCallerSpinMicros(CKyrWaitObject::kMaxCallerSpinMicros * 10);
    EXPECT_EQ(w.GetCallerSpinMicros(), CKyrWaitObject::kMaxCallerSpinMicros);
}

TEST(WaitObjectCallerSpin, CompletionWithinAndAfterTheSpinEndsTheWait) {
    for (uint32_t spin : kSpins) {
        SCOPED_TRACE(spin);
        SpinWaiter w(spin);
        CKyrEvent action(true);
        action.Set();  // already set: ends within any spin
        EXPECT_EQ(w.StartWaiting(&action), KYR_WAIT_COMPLETE);
        action.Reset();
        std::thread setter([&] {
            std::this_thread::sleep_for(30ms);  // well past every spin
            action.Set();
        });
        EXPECT_EQ(w.StartWaiting(&action), KYR_WAIT_COMPLETE);
        setter.join();
        EXPECT_EQ(w.GetWaitResult(), KYR_WAIT_COMPLETE);
    }
}

TEST(WaitObjectCallerSpin, CancelReleasesASpinningOrBlockedCaller) {
    for (uint32_t spin : kSpins) {
        SCOPED_TRACE(spin);
        SpinWaiter w(spin);
        CKyrEvent action;
        std::atomic<int32_t> result{-1};
        std::thread caller([&] { result = w.StartWaiting(&action); });
        ASSERT_TRUE(WaitForState(w, CKyrWaitObject::kStateWaitingForAction));
        EXPECT_EQ(w.CancelWaiting(10000), 1);
        caller.join();
        EXPECT_EQ(result.load(), KYR_WAIT_CANCELED);
        // The object stays usable.
        action.Set();
        EXPECT_EQ(w.StartWaiting(&action), KYR_WAIT_COMPLETE);
    }
}

TEST(WaitObjectCallerSpin, SyncTimeoutStillEndsTheCallersWait) {
    // A spin longer than the synchronisation time-out is cut to it; the
    // caller then stops waiting and does not take the later result.
    for (uint32_t spin : kSpins) {
        SCOPED_TRACE(spin);
        SpinWaiter w(spin);
        CKyrEvent action;
        w.SetSyncTimeout(1);
        EXPECT_EQ(w.StartWaiting(&action), KYR_WAITING);
        EXPECT_EQ(w.StillWaiting(), 1);
        action.Set();
        EXPECT_TRUE(w.WaitForCompletion(10000));
        EXPECT_EQ(w.GetWaitResult(), KYR_WAIT_COMPLETE);
        ASSERT_TRUE(WaitForState(w, CKyrWaitObject::kStateDormant));
    }
}

TEST(WaitObjectCallerSpin, HostNotificationWithoutHoldReturnsAtOnce) {
    for (uint32_t spin : kSpins) {
        SCOPED_TRACE(spin);
        SpinWaiter w(spin);
        CKyrEvent action;
        CKyrEvent host;
        w.SetEventNotification(&host);  // synchronisation time-out 0
        EXPECT_EQ(w.StartWaiting(&action), KYR_WAITING);
        action.Set();
        EXPECT_TRUE(host.WaitOne(10000));
        EXPECT_TRUE(w.WaitForSync(10000));
        EXPECT_EQ(w.GetWaitResult(), KYR_WAIT_COMPLETE);
    }
}
