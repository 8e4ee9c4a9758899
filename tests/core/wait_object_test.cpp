/*
 * Checks the object that lets a caller wait for an event while a thread of its own does the
 * waiting. StartWaiting hands the action event to that thread and blocks for at most the sync
 * time-out; the thread's wait ends by the event, the fixed action time-out, a cancel or an error.
 * A caller whose sync time-out ends first gets KYR_WAITING while the thread waits on. Tests that
 * cancel, refuse or dispose first poll the thread's state, because those results depend on a wait
 * already running.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/thread.h"
#include "rdraccess/wait_object.h"

using namespace Tarnwick::RdrAccess;
using namespace std::chrono_literals;

namespace {

// Exposes the protected operations the way the network and channels use them.
class Waiter : public CKyrWaitObject {
public:
    Waiter() = default;
    explicit Waiter(CKyrEvent* action) : CKyrWaitObject(action) {}
    // The wait thread calls payload, which uses the two members below, so it must have ended
    // before they are destroyed.
    ~Waiter() override { Dispose(); }
    using CKyrWaitObject::CancelWaiting;
    using CKyrWaitObject::isDormant;
    using CKyrWaitObject::SetDerivedClassname;
    using CKyrWaitObject::StartWaiting;

    std::string PayloadThreadName() {
        std::lock_guard lock(m_nameMutex);
        return m_payloadThreadName;
    }

protected:
    // Runs on the wait thread while the test reads the name from its own, hence the mutex on both
    // sides.
    void payload() override {
        std::lock_guard lock(m_nameMutex);
        m_payloadThreadName = KyrGetCurrentThreadName();
    }

private:
    std::mutex m_nameMutex;
    std::string m_payloadThreadName;
};

// Shortens the fixed action time-out for one test.
class ActionTimeout {
public:
    explicit ActionTimeout(uint32_t ms) { CKyrWaitObject::SetFixedActionTimeout(ms); }
    // The time-out is static and would carry over into later tests; restoring it here also covers
    // a test that an assertion ends early.
    ~ActionTimeout() { CKyrWaitObject::SetFixedActionTimeout(CKyrWaitObject::kFixedActionTimeout); }
};

// Collects console output for one test.
class ConsoleCapture {
public:
    ConsoleCapture() {
        // The sink keeps a pointer to this object and may be called from another thread, so the
        // text is locked and the destructor takes the sink out again.
        CKyrTrafficLog::SetConsoleSink([this](std::string_view t) {
            std::lock_guard lock(m_mutex);
            m_text.append(t);
        });
    }
    ~ConsoleCapture() { CKyrTrafficLog::SetConsoleSink(nullptr); }
    std::string Text() {
        std::lock_guard lock(m_mutex);
        return m_text;
    }

private:
    std::mutex m_mutex;
    std::string m_text;
};

// Waits (bounded) until the wait thread is waiting for the action event.
bool WaitForState(const CKyrWaitObject& w, int32_t state) {
    // Gives up after 5000 checks a millisecond apart, so a thread that never gets there fails the
    // test instead of hanging it.
    for (int i = 0; i < 5000; ++i) {
        if (w.GetWorkerThreadState() == state) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

}  // namespace

TEST(WaitObject, InitialValues) {
    Waiter w;
    EXPECT_EQ(w.GetWaitResult(), KYR_WAIT_COMPLETE);
    EXPECT_EQ(w.StillWaiting(), 0);
    EXPECT_EQ(w.GetSyncTimeout(), 10000000u);
    // Only the value before any wait: the first StartWaiting replaces it with the fixed time-out,
    // as the next test shows.
    EXPECT_EQ(w.GetActionTimeout(), 10000000u);
    EXPECT_EQ(w.GetNotifyOptions(), 0u);
    EXPECT_EQ(w.GetDerivedClassname(), "*");
    EXPECT_EQ(w.IsSuccess(), 1);
    EXPECT_EQ(CKyrWaitObject::GetFixedActionTimeout(), 100000u);
    // Polled, since the new thread needs a moment to reach its dormant state.
    EXPECT_TRUE(WaitForState(w, CKyrWaitObject::kStateDormant));
}

TEST(WaitObject, CompletesWhenAnotherThreadSetsTheActionEvent) {
    Waiter w;
    CKyrEvent action;
    std::thread setter([&] {
        std::this_thread::sleep_for(50ms);
        action.Set();
    });
    EXPECT_EQ(w.StartWaiting(&action), KYR_WAIT_COMPLETE);
    setter.join();
    EXPECT_EQ(w.GetWaitResult(), KYR_WAIT_COMPLETE);
    EXPECT_EQ(w.GetActionTimeout(), 100000u);
    EXPECT_EQ(w.isDormant(), 1);
    // The release is visible to WaitForSync once, then cleared.
    EXPECT_TRUE(w.WaitForSync(0));
    EXPECT_FALSE(w.WaitForSync(0));
}

TEST(WaitObject, StoredActionEventIsUsedWhenNoneIsGiven) {
    CKyrEvent action;
    Waiter w(&action);
    action.Set();
    EXPECT_EQ(w.StartWaiting(nullptr), KYR_WAIT_COMPLETE);
    CKyrEvent other;
    other.Set();
    EXPECT_EQ(w.StartWaiting(&other), KYR_WAIT_COMPLETE);
    other.Set();  // the given event became the stored one
    // Had action still been the stored event, this wait would run into its time-out, because the
    // first wait used up that signal.
    EXPECT_EQ(w.StartWaiting(nullptr), KYR_WAIT_COMPLETE);
}

TEST(WaitObject, NoActionEventIsAnErrorNamedByTheDerivedClass) {
    ConsoleCapture console;
    Waiter w;
    EXPECT_EQ(w.StartWaiting(nullptr), KYR_WAIT_ERROR);
    EXPECT_EQ(w.GetWaitResult(), KYR_WAIT_ERROR);
    w.SetDerivedClassname("CKyrNetwork");
    EXPECT_EQ(w.StartWaiting(nullptr), KYR_WAIT_ERROR);
    EXPECT_EQ(console.Text(),
              "[*] CKyrWaitObject::StartWaiting(): No Action Event has been specified.\n"
              "[CKyrNetwork] CKyrWaitObject::StartWaiting(): No Action Event has been specified.\n");
}

TEST(WaitObject, ActionTimeoutIsTheFixedOneNotTheArgument) {
    ActionTimeout shortTimeout(50);
    Waiter w;
    CKyrEvent never;
    // The 5000000 passed here has no effect: the wait ends after the fixed 50 ms.
    EXPECT_EQ(w.StartWaiting(&never, 5000000), KYR_WAIT_TIMEOUT);
    EXPECT_EQ(w.GetActionTimeout(), 50u);
    EXPECT_EQ(w.GetWaitResult(), KYR_WAIT_TIMEOUT);
    EXPECT_EQ(w.isDormant(), 1);
}

TEST(WaitObject, CancelReleasesTheCallerWhateverTheNotifyOption) {
    struct Case {
        uint32_t options;
        bool hostEventSignalled;
    };
    // Only KYR_WAIT_NOTIFY_CANCEL makes a cancel reach the host event; KYR_WAIT_NOTIFY_SETEVENT
    // alone does not.
    for (const Case& c : {Case{0, false}, Case{KYR_WAIT_NOTIFY_CANCEL, true},
                          Case{KYR_WAIT_NOTIFY_SETEVENT, false},
                          Case{KYR_WAIT_NOTIFY_CANCEL | KYR_WAIT_NOTIFY_SETEVENT, true}}) {
        SCOPED_TRACE(c.options);
        Waiter w;
        CKyrEvent action;
        CKyrEvent host;
        // The long sync time-out keeps the caller blocked although a host event is given. Without
        // it the time-out would be 0 and StartWaiting would return KYR_WAITING before the cancel.
        w.SetEventNotification(&host, 10000000);
        w.SetNotifyOptions(c.options);
        std::atomic<int32_t> result{-1};
        std::thread caller([&] { result = w.StartWaiting(&action); });
        ASSERT_TRUE(WaitForState(w, CKyrWaitObject::kStateWaitingForAction));
        EXPECT_EQ(w.CancelWaiting(10000), 1);
        caller.join();
        EXPECT_EQ(result.load(), KYR_WAIT_CANCELED);
        EXPECT_EQ(w.GetWaitResult(), KYR_WAIT_CANCELED);
        EXPECT_EQ(host.WaitOne(0), c.hostEventSignalled);
    }
}

TEST(WaitObject, CancelWithoutARunningWaitChangesNothing) {
    Waiter w;
    EXPECT_EQ(w.CancelWaiting(100), -1);
    EXPECT_EQ(w.GetWaitResult(), KYR_WAIT_COMPLETE);
    CKyrEvent action;
    action.Set();
    EXPECT_EQ(w.StartWaiting(&action), KYR_WAIT_COMPLETE);
    // A finished wait counts as none: -1 again, and the stored result is left alone.
    EXPECT_EQ(w.CancelWaiting(100), -1);
    // A later wait is not cancelled by the refused attempt.
    std::thread setter([&] {
        std::this_thread::sleep_for(20ms);
        action.Set();
    });
    EXPECT_EQ(w.StartWaiting(&action), KYR_WAIT_COMPLETE);
    setter.join();
}

TEST(WaitObject, StartRightAfterCancelReturnedSucceeds) {
    Waiter w;
    CKyrEvent action;
    for (int round = 0; round < 50; ++round) {
        std::atomic<int32_t> result{-1};
        std::thread caller([&] { result = w.StartWaiting(&action); });
        ASSERT_TRUE(WaitForState(w, CKyrWaitObject::kStateWaitingForAction));
        // Once this returns 1 the object must accept a new wait, although the cancelled caller may
        // not have returned yet. That caller is joined only after the second wait, so a result
        // taken from the wrong wait would show up as KYR_WAIT_COMPLETE.
        ASSERT_EQ(w.CancelWaiting(10000), 1) << "round " << round;
        action.Set();
        EXPECT_EQ(w.StartWaiting(&action), KYR_WAIT_COMPLETE) << "round " << round;
        caller.join();
        EXPECT_EQ(result.load(), KYR_WAIT_CANCELED) << "round " << round;
    }
}

TEST(WaitObject, SecondWaitWhileOneRunsIsRefusedAndTheFirstKeepsItsResult) {
    Waiter w;
    CKyrEvent action;
    std::atomic<int32_t> first{-1};
    std::thread caller([&] { first = w.StartWaiting(&action); });
    ASSERT_TRUE(WaitForState(w, CKyrWaitObject::kStateWaitingForAction));
    CKyrEvent other;
    other.Set();
    // The event given here is already set, so a call that got through would complete; the refusal
    // must also leave the first wait on its own event.
    EXPECT_EQ(w.StartWaiting(&other), KYR_WAIT_ERROR);
    action.Set();
    caller.join();
    EXPECT_EQ(first.load(), KYR_WAIT_COMPLETE);
}

TEST(WaitObject, CallerThatStoppedWaitingDoesNotTakeALaterResult) {
    Waiter w;
    CKyrEvent action;
    // Ends only the caller's wait after 20 ms; the thread stays on the action event and still
    // delivers its result to GetWaitResult.
    w.SetSyncTimeout(20);
    EXPECT_EQ(w.StartWaiting(&action), KYR_WAITING);
    EXPECT_EQ(w.StillWaiting(), 1);
    action.Set();
    EXPECT_TRUE(w.WaitForCompletion(10000));
    EXPECT_EQ(w.GetWaitResult(), KYR_WAIT_COMPLETE);
    EXPECT_TRUE(WaitForState(w, CKyrWaitObject::kStateDormant));
    // The next caller gets the result of its own wait.
    w.SetSyncTimeout(10000000);
    ActionTimeout shortTimeout(30);
    // The earlier wait used up the signal of action, so this one can only time out.
    // KYR_WAIT_COMPLETE would be the old result handed to a new caller.
    EXPECT_EQ(w.StartWaiting(&action), KYR_WAIT_TIMEOUT);
}

TEST(WaitObject, EventNotificationReturnsAtOnceAndSignalsTheHostEvent) {
    Waiter w;
    CKyrEvent action;
    CKyrEvent host;
    w.SetEventNotification(&host);
    // Giving a host event without a hold time sets the sync time-out to 0, so StartWaiting no
    // longer blocks.
    EXPECT_EQ(w.GetSyncTimeout(), 0u);
    EXPECT_EQ(w.StartWaiting(&action), KYR_WAITING);
    EXPECT_EQ(w.StillWaiting(), 1);
    action.Set();
    EXPECT_TRUE(host.WaitOne(10000));
    EXPECT_TRUE(w.WaitForSync(10000));
    EXPECT_EQ(w.GetWaitResult(), KYR_WAIT_COMPLETE);
    EXPECT_EQ(w.StillWaiting(), 0);
}

TEST(WaitObject, ManualHostEventIsPulsedUnlessSetEventIsChosen) {
    struct Case {
        uint32_t options;
        bool leftSignalled;
    };
    // A pulse wakes only threads blocked at that moment and leaves the event unset, so the later
    // look finds nothing; with KYR_WAIT_NOTIFY_SETEVENT the event stays set.
    for (const Case& c : {Case{0, false}, Case{KYR_WAIT_NOTIFY_SETEVENT, true}}) {
        Waiter w;
        CKyrEvent action;
        CKyrEvent host(true);
        w.SetEventNotification(&host, 10000000);
        w.SetNotifyOptions(c.options);
        action.Set();
        EXPECT_EQ(w.StartWaiting(&action), KYR_WAIT_COMPLETE);
        EXPECT_EQ(host.WaitOne(0), c.leftSignalled) << "options " << c.options;
    }
}

TEST(WaitObject, HostBlockedOnManualHostEventIsReleasedByThePulse) {
    Waiter w;
    CKyrEvent action;
    CKyrEvent host(true);
    w.SetEventNotification(&host);
    std::atomic<bool> released{false};
    std::thread hostThread([&] {
        // Short waits let the thread notice the end of the test, and 1000 of them bound it at
        // about 20 seconds.
        for (int i = 0; i < 1000 && !released.load(); ++i) released = host.WaitOne(20);
    });
    // One pulse per finished wait; repeat (bounded) until one found the
    // host thread blocked.
    for (int round = 0; round < 500 && !released.load(); ++round) {
        EXPECT_EQ(w.StartWaiting(&action), KYR_WAITING);
        action.Set();
        // Takes this round's release as well, so the next round cannot pass on an old one.
        ASSERT_TRUE(w.WaitForSync(10000));
        std::this_thread::sleep_for(2ms);
    }
    hostThread.join();
    EXPECT_TRUE(released.load());
    EXPECT_FALSE(host.WaitOne(0));
}

TEST(WaitObject, WaitErrorIsReportedAndTheObjectStaysUsable) {
    Waiter w;
    CKyrEvent broken;
    broken.SetHandle(-1);
    EXPECT_EQ(w.StartWaiting(&broken), KYR_WAIT_ERROR);
    // After the error the thread must go back to dormant rather than end, or the next wait would
    // be refused.
    EXPECT_TRUE(WaitForState(w, CKyrWaitObject::kStateDormant));
    CKyrEvent good;
    good.Set();
    EXPECT_EQ(w.StartWaiting(&good), KYR_WAIT_COMPLETE);
}

TEST(WaitObject, DisposeEndsTheThreadAndReleasesABlockedCaller) {
    auto w = std::make_unique<Waiter>();
    CKyrEvent action;
    std::atomic<int32_t> result{-1};
    std::thread caller([&] { result = w->StartWaiting(&action); });
    ASSERT_TRUE(WaitForState(*w, CKyrWaitObject::kStateWaitingForAction));
    // Called directly, not through the destructor, so that the object can still be asked for its
    // state afterwards.
    w->Dispose();
    caller.join();
    // No result was reached, so the released caller reports a wait still open, not a cancel.
    EXPECT_EQ(result.load(), KYR_WAITING);
    EXPECT_EQ(w->GetWorkerThreadState(), CKyrWaitObject::kStateEnded);
    w->Dispose();  // idempotent
    action.Set();
    // Even a set event does not help now: without its thread the object refuses the wait.
    EXPECT_EQ(w->StartWaiting(&action), KYR_WAIT_ERROR);
    EXPECT_EQ(w->CancelWaiting(10), -1);
}

TEST(WaitObject, ActionEventMayBeDestroyedWhileTheThreadWaitsOnIt) {
    ActionTimeout shortTimeout(50);
    Waiter w;
    auto action = std::make_unique<CKyrEvent>();
    // Lets StartWaiting return while the thread still waits, which is what allows the event to be
    // destroyed under it.
    w.SetSyncTimeout(0);
    EXPECT_EQ(w.StartWaiting(action.get()), KYR_WAITING);
    action.reset();
    EXPECT_TRUE(w.WaitForSync(10000));
    // The wait must run on to its 50 ms time-out and not turn into KYR_WAIT_ERROR.
    EXPECT_EQ(w.GetWaitResult(), KYR_WAIT_TIMEOUT);
}

TEST(WaitObject, StartPayloadSetsTheSyncTimeout) {
    Waiter w;
    CKyrEvent action;
    action.Set();
    EXPECT_EQ(w.StartPayload(&action, 12345), KYR_WAIT_COMPLETE);
    EXPECT_EQ(w.GetSyncTimeout(), 12345u);
    EXPECT_EQ(w.StartPayload(&action, 0), KYR_WAITING);
    // The first payload used up the earlier signal, so the second needs its own.
    action.Set();
    EXPECT_TRUE(w.WaitForCompletion(-1));
}

TEST(WaitObject, ThreadIsNamedAfterTheDerivedClassCutToFifteenBytes) {
    Waiter w;
    w.SetDerivedClassname("CKyrNetwork");
    EXPECT_EQ(w.GetDerivedClassname(), "CKyrNetwork");
    CKyrEvent action;
    action.Set();
    EXPECT_EQ(w.StartWaiting(&action), KYR_WAIT_COMPLETE);
    // The cut leaves "CKyrWaitObject ", so the derived name does not show in the thread name.
    EXPECT_EQ(w.PayloadThreadName(), std::string("CKyrWaitObject for CKyrNetwork").substr(0, 15));
}

TEST(WaitObject, ManyHandOversFromAWorkerThreadAllComplete) {
    // The network's pattern: the caller starts a wait, a worker sets the
    // completion event, the wait thread releases the caller.
    Waiter w;
    CKyrEvent work;
    CKyrEvent completion;
    CKyrEvent stop;
    std::thread worker([&] {
        CKyrEvent* evs[] = {&work, &stop};
        for (int i = 0; i < 100000; ++i) {
            // WaitAny returns the index of the event that fired: 0 is work; stop, or ten seconds
            // without either, ends the worker.
            if (CKyrEvent::WaitAny(evs, 2, 10000) != 0) return;
            completion.Set();
        }
    });
    int completed = 0;
    for (int i = 0; i < 2000; ++i) {
        // Set before the wait starts, so completion may fire first. The event keeps its signal
        // until a wait takes it, and no hand-over is lost.
        work.Set();
        if (w.StartWaiting(&completion) == KYR_WAIT_COMPLETE) ++completed;
    }
    stop.Set();
    worker.join();
    EXPECT_EQ(completed, 2000);
}
