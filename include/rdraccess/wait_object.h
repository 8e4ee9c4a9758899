// The wait object: a base class whose wait thread turns an awaited event
// into a wait result. The thread runs only while there is work: the first
// wait starts it and it ends after kThreadIdleTimeout without a wait.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "rdraccess/errors.h"
#include "rdraccess/event.h"
#include "rdraccess/traffic_log.h"

namespace Tarnwick::RdrAccess {

// Outcome of a wait.
enum KYR_WAIT_RESULT : int32_t {
    KYR_WAITING = 0,  // a wait is running, or the caller stopped waiting before it ended
    KYR_WAIT_COMPLETE = 1,
    KYR_WAIT_CANCELED = 2,
    KYR_WAIT_TIMEOUT = 3,
    KYR_WAIT_ERROR = 4,
    KYR_WAIT_BUSY = 5,  // used only as a secondary error code
};

// Bits of CKyrWaitObject::SetNotifyOptions.
enum KYR_WAIT_NOTIFY_OPTIONS : uint32_t {
    KYR_WAIT_NOTIFY_CANCEL = 1,    // signal the host event for a cancelled wait too
    KYR_WAIT_NOTIFY_SETEVENT = 2,  // set the host event (otherwise a manual-reset one is pulsed)
    KYR_WAIT_NOTIFY_POSTMSG = 4,   // reserved; nothing acts on it
};

// Callback that receives the result of a wait (used by the modem channel).
using WaitResultHandler = std::function<void(KYR_WAIT_RESULT)>;

// Base of the network and of every channel. A caller hands it an action event
// and blocks; the wait thread waits for that event (or a cancel, or the action
// time-out), records the outcome, optionally signals a host event and
// releases the caller.
//
// Waits: one at a time. Each wait is tagged with a generation number, so a
// caller always returns the result of its own wait. A cancelled wait always
// releases its caller with KYR_WAIT_CANCELED; KYR_WAIT_NOTIFY_CANCEL decides
// only whether the host event is signalled. A wait that ends in
// KYR_WAIT_ERROR is reported and the wait thread goes back to dormant, so the
// object stays usable.
//
// Derived classes that override payload() or StopWaiting() must call
// Dispose() in their own destructor, so that the wait thread has ended before
// the derived part is destroyed. Dispose() must not be called from the wait
// thread itself (from payload() or StopWaiting()).
class CKyrWaitObject : public CKyrErrorBase {
public:
    // Thread states (GetWorkerThreadState).
    enum : int32_t {
        kStateNotStarted = 0,
        kStateDormant = 1,
        kStateRunningPayload = 2,
        kStateWaitingForAction = 3,
        kStateStoppingWait = 4,
        kStateEnded = 5,
    };

    // The action time-out every StartWaiting uses unless changed with
    // SetFixedActionTimeout.
    static constexpr uint32_t kFixedActionTimeout = 100000;
    // Initial values of actionTimeout and syncTimeout.
    static constexpr uint32_t kInitialTimeout = 10000000;
    // How long StartWaiting waits for a wait thread that has not yet started.
    static constexpr uint32_t kThreadStartTimeout = 30000;
    // The wait thread starts with the first wait and ends after this many
    // milliseconds without one; the next wait starts it again.
    static constexpr uint32_t kThreadIdleTimeout = 1000;
    // Longest caller spin (microseconds) SetCallerSpinMicros accepts.
    static constexpr uint32_t kMaxCallerSpinMicros = 1000;

    CKyrWaitObject();
    // `actionEvent` becomes the stored action event (may be null).
    explicit CKyrWaitObject(CKyrEvent* actionEvent);
    ~CKyrWaitObject() override;
    CKyrWaitObject(const CKyrWaitObject&) = delete;
    CKyrWaitObject& operator=(const CKyrWaitObject&) = delete;

    // Process-wide traffic log switch: the log is on exactly when it is 1.
    static inline std::atomic<int32_t>& TrafficLog = CKyrTrafficLog::Switch;
    static void Set_Traffic_Log(int32_t value) noexcept;

    // Ends the wait thread (a running wait ends without result) and waits for
    // it. Idempotent; the destructor calls it.
    virtual void Dispose();
    // Sets syncTimeout, then StartWaiting(actionEvent).
    virtual KYR_WAIT_RESULT StartPayload(CKyrEvent* actionEvent, uint32_t syncTimeout);
    // WaitForSync as a boolean (a negative time waits without limit).
    virtual bool WaitForCompletion(int32_t ms);

    // Waits up to `ms` for the release of the last wait; when it came, clears
    // it and returns true.
    bool WaitForSync(uint32_t ms);

    // 1 while the result is KYR_WAITING.
    int32_t StillWaiting() const noexcept { return GetWaitResult() == KYR_WAITING ? 1 : 0; }
    KYR_WAIT_RESULT GetWaitResult() const noexcept { return waitResult.load(std::memory_order_acquire); }
    int32_t GetWorkerThreadState() const noexcept {
        return workerThreadState.load(std::memory_order_acquire);
    }

    void SetSyncTimeout(uint32_t ms) noexcept { syncTimeout.store(ms, std::memory_order_release); }
    uint32_t GetSyncTimeout() const noexcept { return syncTimeout.load(std::memory_order_acquire); }
    uint32_t GetActionTimeout() const noexcept { return actionTimeout.load(std::memory_order_acquire); }
    void SetNotifyOptions(uint32_t bits) noexcept { options.store(bits, std::memory_order_release); }
    uint32_t GetNotifyOptions() const noexcept { return options.load(std::memory_order_acquire); }

    // The host event signalled when a wait ends (null: none) and syncTimeout
    // = 0: StartWaiting then returns KYR_WAITING at once.
    void SetEventNotification(CKyrEvent* event);
    void SetEventNotification(CKyrEvent* event, uint32_t syncTimeoutMs);

    std::string GetDerivedClassname() const;

    // The action time-out of every later wait, for all wait objects. Tests
    // shorten it; hosts leave it at kFixedActionTimeout.
    static void SetFixedActionTimeout(uint32_t ms) noexcept;
    static uint32_t GetFixedActionTimeout() noexcept;

protected:
    // Starts a wait on `actionEvent` (null: the stored one) and blocks until
    // it ends or syncTimeout passes; returns the result of this wait. The
    // action time-out is always GetFixedActionTimeout(); the second argument
    // is accepted for callers that pass one.
    KYR_WAIT_RESULT StartWaiting(CKyrEvent* actionEvent);
    KYR_WAIT_RESULT StartWaiting(CKyrEvent* actionEvent, uint32_t actionTimeoutMs);
    // As StartWaiting, but the wait's action time-out is `actionTimeoutMs`
    // itself (for waits that carry a time-out of their own, such as a dial).
    KYR_WAIT_RESULT StartWaitingFor(CKyrEvent* actionEvent, uint32_t actionTimeoutMs);

    // Runs on the wait thread when a wait starts, before it waits for the
    // action event. The base does nothing.
    virtual void payload();
    // Ends the running wait with `result`. Runs on the wait thread.
    virtual void StopWaiting(KYR_WAIT_RESULT result);

    // A wait whose action the caller runs on its own thread, for a derived
    // class that can do the awaited work itself: LibWaitBegin writes the
    // wait's opening log line and marks it running; LibWaitEnd records the
    // outcome, signals the host event as a wait thread would, releases
    // WaitForSync and writes the closing log lines. LibWaitEnd returns what a
    // waiting caller of StartWaiting would have been handed: `result`, or
    // KYR_WAITING for a host that asked not to be held (synchronisation
    // time-out 0). The wait thread stays dormant throughout.
    void LibWaitBegin();
    KYR_WAIT_RESULT LibWaitEnd(KYR_WAIT_RESULT result);

    // Cancels the running wait; waits up to `timeout` ms for the wait thread
    // to acknowledge. 1 when acknowledged, -1 otherwise (at once when no wait
    // is running).
    int32_t CancelWaiting(uint32_t timeout);

    int32_t isDormant() const noexcept { return GetWorkerThreadState() == kStateDormant ? 1 : 0; }

    // For derived classes whose waits usually end within microseconds: how
    // long a caller of StartWaiting keeps checking for the end of its own
    // wait before it blocks (the longer of this and the event spin,
    // CKyrEvent::GetSpinMicros, applies). Saves the blocking wake-up of the
    // caller when the wait thread releases it. Cut to kMaxCallerSpinMicros;
    // 0 (the default) leaves the event spin alone, and so does a process
    // whose event spin is off (a single processor). Results, time-outs and
    // notifications are the same with and without it.
    void SetCallerSpinMicros(uint32_t micros) noexcept {
        callerSpinMicros.store(micros < kMaxCallerSpinMicros ? micros : kMaxCallerSpinMicros,
                               std::memory_order_relaxed);
    }
    uint32_t GetCallerSpinMicros() const noexcept {
        return callerSpinMicros.load(std::memory_order_relaxed);
    }

    // Stores the name and names the wait thread "CKyrWaitObject for <name>"
    // (cut to the length the system keeps).
    void SetDerivedClassname(const std::string& name);

    // Reserved for a post-message notification; nothing reads them.
    void* hWnd = nullptr;
    uint32_t wmsg = 0;

private:
    struct Ticket;

    void Construct(CKyrEvent* actionEvent);
    KYR_WAIT_RESULT RunWait(CKyrEvent* actionEvent, uint32_t actionTimeoutMs);
    void ThreadMain();
    // Starts the wait thread unless it runs; m_mutex must be held.
    void StartThreadLocked();
    void SetState(int32_t s) noexcept { workerThreadState.store(s, std::memory_order_release); }
    // Signals the host event for a wait that ended with `result`.
    void NotifyHost(KYR_WAIT_RESULT result);
    static void LogWaitStart();
    static void LogWaitEnd(KYR_WAIT_RESULT result);

    std::atomic<int32_t> workerThreadState{kStateNotStarted};
    std::atomic<uint32_t> actionTimeout{kInitialTimeout};
    std::atomic<KYR_WAIT_RESULT> waitResult{KYR_WAIT_COMPLETE};
    std::atomic<uint32_t> syncTimeout{kInitialTimeout};
    std::atomic<uint32_t> options{0};
    std::atomic<uint32_t> callerSpinMicros{0};

    CKyrEvent m_cancelEvent{false};
    CKyrEvent m_startEvent{false};
    CKyrEvent m_dtorEvent{false};
    CKyrEvent m_threadAcknowledge{false};
    CKyrEvent m_syncEvent{true};
    CKyrEvent m_threadIsDead{false};

    // Everything below is guarded by m_mutex.
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::string derivedClassname{"*"};
    std::shared_ptr<detail::KyrEventCore> m_actionEvent;  // stored action event
    std::shared_ptr<detail::KyrEventCore> m_appEvent;     // host event
    uint64_t m_generation = 0;    // last wait started
    uint64_t m_pickedUp = 0;      // last wait the thread has begun
    uint64_t m_running = 0;       // wait the thread is running (0: none)
    uint64_t m_stopped = 0;       // last wait that ended
    uint64_t m_cancelAcked = 0;   // last wait whose cancel was handled
    Ticket* m_ticket = nullptr;   // the caller blocked in the running wait
    bool m_threadRunning = false; // hThread runs ThreadMain
    bool m_disposed = false;

    std::thread hThread;
};

}  // namespace Tarnwick::RdrAccess
