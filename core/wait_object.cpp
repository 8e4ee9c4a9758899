/*
 * Runs waits for an event on a worker thread, so that a caller can block for the result, fetch it
 * later or be notified through an event of its own. RunWait registers each wait as a new
 * generation under m_mutex and sets m_startEvent; ThreadMain picks it up, runs payload() and waits
 * for the action, a cancel, shutdown or the time-out. StopWaiting then publishes the result to the
 * host's event, the blocked caller's ticket and m_syncEvent. One wait runs at a time, and the
 * generation counters under m_mutex tell a requested wait from one picked up, running, stopped or
 * cancelled.
 */
#include "rdraccess/wait_object.h"

#include <climits>

#include "core/event_core.h"
#include "core/thread.h"

namespace Tarnwick::RdrAccess {

namespace {
// Shared by all wait objects of the process. StartWaiting reads it when a wait begins, so a change
// does not touch a wait already running.
std::atomic<uint32_t> g_fixedActionTimeout{CKyrWaitObject::kFixedActionTimeout};

// Caps instead of casting: 3000000000 would turn into the negative -1294967296, while here it
// becomes INT32_MAX.
int32_t ToWaitMs(uint32_t ms) noexcept {
    return ms > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(ms);
}

constexpr const char* kThreadNamePrefix = "CKyrWaitObject for ";
}  // namespace

// The caller's side of one wait; lives on the caller's stack while it blocks.
struct CKyrWaitObject::Ticket {
    // Ties the ticket to one wait, so that StopWaiting releases the caller of the generation that
    // ended and no other.
    uint64_t generation = 0;
    KYR_WAIT_RESULT result = KYR_WAITING;
    // Stored with release after `result` is written; a caller that reads true with acquire may
    // read `result` without m_mutex.
    std::atomic<bool> done{false};
};

CKyrWaitObject::CKyrWaitObject() { Construct(nullptr); }

CKyrWaitObject::CKyrWaitObject(CKyrEvent* actionEvent) { Construct(actionEvent); }

void CKyrWaitObject::Construct(CKyrEvent* actionEvent) {
    ClearError();
    if (actionEvent != nullptr) m_actionEvent = actionEvent->Core();
    // No thread yet: the first wait starts it (StartThreadLocked).
    SetState(kStateDormant);
}

// The caller holds m_mutex. That cannot block the join: a thread clears m_threadRunning as its
// last use of the lock, and assigning a new thread to a still joinable hThread would terminate the
// process.
void CKyrWaitObject::StartThreadLocked() {
    if (m_threadRunning) return;
    // A thread that left after its idle time has let go of the object.
    if (hThread.joinable()) hThread.join();
    m_threadRunning = true;
    try {
        hThread = std::thread([this] { ThreadMain(); });
    } catch (...) {
        m_threadRunning = false;
        throw;
    }
    KyrSetThreadName(hThread, derivedClassname == "*" ? std::string("CKyrWaitObject")
                                                      : kThreadNamePrefix + derivedClassname);
}

CKyrWaitObject::~CKyrWaitObject() { CKyrWaitObject::Dispose(); }

void CKyrWaitObject::Set_Traffic_Log(int32_t value) noexcept {
    TrafficLog.store(value, std::memory_order_release);
}

void CKyrWaitObject::SetFixedActionTimeout(uint32_t ms) noexcept {
    g_fixedActionTimeout.store(ms, std::memory_order_release);
}

uint32_t CKyrWaitObject::GetFixedActionTimeout() noexcept {
    return g_fixedActionTimeout.load(std::memory_order_acquire);
}

// The first call does the teardown; later ones, such as the destructor's after an explicit
// Dispose, return at m_disposed. The event wakes the worker from either of its waits, and m_cv
// wakes a CancelWaiting whose predicate also looks at m_disposed.
void CKyrWaitObject::Dispose() {
    {
        std::lock_guard lock(m_mutex);
        if (m_disposed) return;
        m_disposed = true;
    }
    m_dtorEvent.Set();
    m_cv.notify_all();
    bool ran = false;
    {
        std::lock_guard lock(m_mutex);
        // Read before the join, because the worker clears the flag on its way out. If it has
        // already left, the block at the end merely repeats the end state it set.
        ran = m_threadRunning;
    }
    if (hThread.joinable()) {
        // On the worker itself, for instance when payload() calls Dispose, a join would fail with
        // std::system_error, as a thread cannot wait for its own end.
        if (hThread.get_id() == std::this_thread::get_id())
            hThread.detach();
        else
            hThread.join();
    }
    if (!ran) {
        // No thread was running to do it.
        SetState(kStateEnded);
        m_threadIsDead.Set();
    }
}

void CKyrWaitObject::ThreadMain() {
    for (;;) {
        CKyrEvent* dormant[2] = {&m_startEvent, &m_dtorEvent};
        const int32_t woke = CKyrEvent::WaitAny(dormant, 2, static_cast<int32_t>(kThreadIdleTimeout));
        if (woke == CKyrEvent::kWaitTimeout) {
            // Idle: the thread leaves unless a wait came in meanwhile; the
            // next wait starts a new one. Nothing of the object is touched
            // once m_threadRunning is false.
            std::lock_guard lock(m_mutex);
            // RunWait raises m_generation and checks m_threadRunning under this same lock. Either
            // the new generation is seen here and the thread stays, or RunWait sees the flag
            // cleared and starts another thread; no request falls between.
            if (m_pickedUp == m_generation && !m_disposed) {
                m_threadRunning = false;
                return;
            }
            continue;
        }
        // Index 0 is the start event; shutdown (1) and a failed wait both leave the loop.
        if (woke != 0) break;

        std::shared_ptr<detail::KyrEventCore> action;
        {
            std::lock_guard lock(m_mutex);
            if (m_pickedUp == m_generation) continue;  // nothing new to start
            m_pickedUp = m_generation;
            // From here until StopWaiting, a non-zero m_running makes RunWait refuse another wait
            // and lets CancelWaiting accept this one.
            m_running = m_generation;
            action = m_actionEvent;
        }

        SetState(kStateRunningPayload);
        // Runs without m_mutex and before the cancel and shutdown events are looked at, so a
        // cancel that arrives meanwhile takes effect when payload() has returned.
        payload();
        SetState(kStateWaitingForAction);

        // Without an action core this value stays and the switch ends the wait with
        // KYR_WAIT_ERROR.
        int32_t w = CKyrEvent::kWaitFailed;
        if (action) {
            // The order fixes the indexes used below: 0 action, 1 cancel, 2 shutdown. `action` is
            // a shared copy, so its core outlives a change of m_actionEvent during the wait.
            detail::KyrEventCore* waitEvents[3] = {action.get(), m_cancelEvent.Core().get(),
                                                   m_dtorEvent.Core().get()};
            w = detail::KyrWaitAnyCores(waitEvents, ToWaitMs(GetActionTimeout()));
        }
        // Shutdown skips StopWaiting: the host is not notified, and a blocked caller is released
        // after the loop.
        if (w == 2) break;

        SetState(kStateStoppingWait);
        switch (w) {
            case 0:
                StopWaiting(KYR_WAIT_COMPLETE);
                break;
            case 1:
                StopWaiting(KYR_WAIT_CANCELED);
                break;
            case CKyrEvent::kWaitTimeout:
                StopWaiting(KYR_WAIT_TIMEOUT);
                break;
            default:
                // Logged before the caller is released, so that the lines are
                // in the log when its StartWaiting returns.
                CKyrTrafficLog::Write(
                    "CKyrWaitObject::StartWaiting()\n"
                    "      WAIT ERROR Signalled. KYR_ERROR_WAITING reported ***4\n"
                    "   CKyrWaitObject::StartWaiting()\n");
                StopWaiting(KYR_WAIT_ERROR);
                break;
        }
        // Back to dormant even when an override of StopWaiting did not end
        // the wait through the base.
        std::lock_guard lock(m_mutex);
        // Cannot wipe out a wait that the released caller has started meanwhile: only this thread
        // makes m_running non-zero, and the new request shows as m_pickedUp != m_generation.
        m_running = 0;
        SetState(kStateDormant);
    }

    SetState(kStateEnded);
    {
        // A caller still blocked in a wait is released with KYR_WAITING.
        std::lock_guard lock(m_mutex);
        m_running = 0;
        m_threadRunning = false;
        if (m_ticket != nullptr) {
            m_ticket->result = KYR_WAITING;
            m_ticket->done.store(true, std::memory_order_release);
            m_ticket = nullptr;
        }
    }
    m_cv.notify_all();
    m_threadIsDead.Set();
}

void CKyrWaitObject::payload() {}

void CKyrWaitObject::NotifyHost(KYR_WAIT_RESULT result) {
    const uint32_t opts = GetNotifyOptions();
    if (result == KYR_WAIT_CANCELED && (opts & KYR_WAIT_NOTIFY_CANCEL) == 0) return;
    std::shared_ptr<detail::KyrEventCore> app;
    {
        std::lock_guard lock(m_mutex);
        // Copied under the lock and signalled outside it, so the core stays alive even if
        // SetEventNotification replaces it now.
        app = m_appEvent;
    }
    if (!app) return;
    // An auto-reset event is always set; a manual-reset one is pulsed unless
    // KYR_WAIT_NOTIFY_SETEVENT is given.
    if ((opts & KYR_WAIT_NOTIFY_SETEVENT) != 0 || !app->manual)
        app->Set();
    else
        app->Pulse();
}

void CKyrWaitObject::LogWaitStart() {
    if (CKyrTrafficLog::IsOn()) {
        CKyrTrafficLog::RotateIfNeeded();
        CKyrTrafficLog::Write("   CKyrWaitObject::StartWaiting()\n");
    }
}

void CKyrWaitObject::LogWaitEnd(KYR_WAIT_RESULT result) {
    if (CKyrTrafficLog::IsOn()) {
        std::string text = "      waitResult = " + std::to_string(static_cast<int32_t>(result)) + "\n";
        if (result != KYR_WAIT_ERROR) text += "   CKyrWaitObject::StartWaiting() exited without error\n";
        CKyrTrafficLog::Write(text);
    }
}

void CKyrWaitObject::LibWaitBegin() {
    LogWaitStart();
    // Clears the signal of an earlier wait, which would otherwise let WaitForSync return before
    // LibWaitEnd.
    m_syncEvent.Reset();
    waitResult.store(KYR_WAITING, std::memory_order_release);
}

KYR_WAIT_RESULT CKyrWaitObject::LibWaitEnd(KYR_WAIT_RESULT result) {
    waitResult.store(result, std::memory_order_release);
    NotifyHost(result);
    m_syncEvent.Set();
    // Mirrors RunWait: with a sync time-out of 0 the caller gets KYR_WAITING, while waitResult
    // already holds the real result.
    const KYR_WAIT_RESULT handed = GetSyncTimeout() == 0 ? KYR_WAITING : result;
    LogWaitEnd(handed);
    return handed;
}

void CKyrWaitObject::StopWaiting(KYR_WAIT_RESULT result) {
    // Stored before any signal goes out, so whoever is woken by one reads the final result.
    waitResult.store(result, std::memory_order_release);
    NotifyHost(result);

    {
        // Dormant before the caller is released, so that the caller (or a
        // canceller) may start the next wait at once.
        std::lock_guard lock(m_mutex);
        const uint64_t gen = m_running;
        m_running = 0;
        m_stopped = gen;
        if (result == KYR_WAIT_CANCELED) m_cancelAcked = gen;
        SetState(kStateDormant);
        // A caller whose sync time-out passed has withdrawn its ticket, so m_ticket may be null
        // here. Once `done` is set the caller may return and its stack frame end; the ticket must
        // not be touched after that.
        if (m_ticket != nullptr && m_ticket->generation == gen) {
            m_ticket->result = result;
            m_ticket->done.store(true, std::memory_order_release);
            m_ticket = nullptr;
        }
    }
    m_syncEvent.Set();
    m_cv.notify_all();
    if (result == KYR_WAIT_CANCELED) m_threadAcknowledge.Set();
}

KYR_WAIT_RESULT CKyrWaitObject::StartWaiting(CKyrEvent* actionEvent) {
    return StartWaiting(actionEvent, GetFixedActionTimeout());
}

// The time-out passed in is ignored: StartWaiting(e, 500) still uses the fixed one.
// StartWaitingFor is the call that honours its own.
KYR_WAIT_RESULT CKyrWaitObject::StartWaiting(CKyrEvent* actionEvent, uint32_t /*actionTimeoutMs*/) {
    return RunWait(actionEvent, GetFixedActionTimeout());
}

KYR_WAIT_RESULT CKyrWaitObject::StartWaitingFor(CKyrEvent* actionEvent, uint32_t actionTimeoutMs) {
    return RunWait(actionEvent, actionTimeoutMs);
}

KYR_WAIT_RESULT CKyrWaitObject::RunWait(CKyrEvent* actionEvent, uint32_t actionTimeoutMs) {
    LogWaitStart();

    m_threadAcknowledge.Reset();

    enum { kStarted, kNoAction, kNotDormant } outcome = kStarted;
    Ticket ticket;
    const uint32_t syncMs = GetSyncTimeout();
    std::string name;
    {
        std::lock_guard lock(m_mutex);
        // A null actionEvent is fine when an earlier wait or the constructor left one to reuse.
        if (!m_actionEvent && actionEvent == nullptr) {
            outcome = kNoAction;
            name = derivedClassname;
        } else if (m_disposed || GetWorkerThreadState() != kStateDormant || m_running != 0 ||
                   m_pickedUp != m_generation) {
            outcome = kNotDormant;
        }
        if (outcome != kStarted) {
            waitResult.store(KYR_WAIT_ERROR, std::memory_order_release);
        } else {
            waitResult.store(KYR_WAITING, std::memory_order_release);
            actionTimeout.store(actionTimeoutMs, std::memory_order_release);
            if (actionEvent != nullptr) m_actionEvent = actionEvent->Core();
            m_syncEvent.Reset();
            // A cancel left over from an earlier wait would end this one at once.
            m_cancelEvent.Reset();
            ticket.generation = ++m_generation;
            // With a sync time-out of 0 the caller returns without waiting, so no pointer to its
            // stack may be left behind.
            if (syncMs > 0) m_ticket = &ticket;
            StartThreadLocked();
            m_startEvent.Set();
        }
    }

    KYR_WAIT_RESULT result = KYR_WAIT_ERROR;
    if (outcome == kNoAction) {
        CKyrTrafficLog::Console("[" + name + "] " +
                                "CKyrWaitObject::StartWaiting(): No Action Event has been specified.\n");
        CKyrTrafficLog::Write(
            "      No Action Event has been specified. KYR_ERROR_WAITING reported ***2\n");
    } else if (outcome == kNotDormant) {
        CKyrTrafficLog::Write(
            "      Thread is not dormant (aborted). KYR_ERROR_WAITING reported ***3\n");
    } else if (syncMs == 0) {
        result = KYR_WAITING;
    } else {
        // Short spin first: the wait usually ends within microseconds when
        // the action event was about to be set. A derived class that expects
        // its waits to end soon asks for a longer one.
        const uint32_t eventSpin = CKyrEvent::GetSpinMicros();
        const uint32_t callerSpin = GetCallerSpinMicros();
        // An event spin of 0 turns spinning off whatever the class asks for; with 50 and 200 the
        // result is 200. The 64-bit product matters above 4294967 ms, where 32 bits would
        // overflow.
        uint64_t spin = eventSpin != 0 && callerSpin > eventSpin ? callerSpin : eventSpin;
        if (spin > uint64_t{syncMs} * 1000u) spin = uint64_t{syncMs} * 1000u;  // within the sync time-out
        if (KyrSpinUntil([&] { return ticket.done.load(std::memory_order_acquire); },
                         static_cast<uint32_t>(spin))) {
            // Released during the spin: the wait thread wrote the result
            // before it marked the ticket and no longer touches it, so the
            // caller leaves without contending for the lock the wait thread
            // may still hold.
            result = ticket.result;
        } else {
            std::unique_lock lock(m_mutex);
            m_cv.wait_for(lock, std::chrono::milliseconds(syncMs),
                          [&] { return ticket.done.load(std::memory_order_acquire); });
            if (ticket.done.load(std::memory_order_acquire)) {
                result = ticket.result;
            } else {
                // Withdrawn under m_mutex before the frame ends, so the worker cannot write to a
                // dead ticket. The wait itself goes on, and its result still reaches waitResult
                // and the host's event.
                if (m_ticket == &ticket) m_ticket = nullptr;
                result = KYR_WAITING;
            }
        }
    }

    LogWaitEnd(result);
    return result;
}

KYR_WAIT_RESULT CKyrWaitObject::StartPayload(CKyrEvent* actionEvent, uint32_t syncTimeoutMs) {
    // The sync time-out stays set for later waits too.
    SetSyncTimeout(syncTimeoutMs);
    return StartWaiting(actionEvent);
}

// Returns 1 only if the cancel ended the wait. If wait 7 is running and its action event wins,
// m_stopped becomes 7 but m_cancelAcked does not, and the answer is -1, as it is for a time-out or
// when nothing is waiting.
int32_t CKyrWaitObject::CancelWaiting(uint32_t timeout) {
    uint64_t target = 0;
    {
        std::lock_guard lock(m_mutex);
        if (m_disposed) return -1;
        // A wait requested but not yet picked up has m_running still 0 and can be cancelled as
        // well.
        const bool pending = m_pickedUp != m_generation;
        if (m_running == 0 && !pending) return -1;
        target = m_generation;
        if (m_stopped >= target) return -1;
    }
    m_cancelEvent.Set();
    std::unique_lock lock(m_mutex);
    m_cv.wait_for(lock, std::chrono::milliseconds(timeout),
                  [&] { return m_stopped >= target || m_disposed; });
    return m_cancelAcked == target ? 1 : -1;
}

bool CKyrWaitObject::WaitForSync(uint32_t ms) {
    if (!m_syncEvent.WaitOne(ToWaitMs(ms))) return false;
    // Uses up the signal, so the next call waits for another completion.
    m_syncEvent.Reset();
    return true;
}

bool CKyrWaitObject::WaitForCompletion(int32_t ms) {
    // Every negative value is passed on as -1, whereas WaitForSync caps its unsigned time and
    // never passes a negative one.
    if (!m_syncEvent.WaitOne(ms < 0 ? -1 : ms)) return false;
    m_syncEvent.Reset();
    return true;
}

// Sets the sync time-out to 0, so later StartWaiting calls return KYR_WAITING at once and the
// outcome comes through the event.
void CKyrWaitObject::SetEventNotification(CKyrEvent* event) { SetEventNotification(event, 0); }

void CKyrWaitObject::SetEventNotification(CKyrEvent* event, uint32_t syncTimeoutMs) {
    {
        std::lock_guard lock(m_mutex);
        m_appEvent = event != nullptr ? event->Core() : nullptr;
    }
    SetSyncTimeout(syncTimeoutMs);
}

std::string CKyrWaitObject::GetDerivedClassname() const {
    std::lock_guard lock(m_mutex);
    return derivedClassname;
}

void CKyrWaitObject::SetDerivedClassname(const std::string& name) {
    std::lock_guard lock(m_mutex);
    derivedClassname = name;
    // Dispose joins hThread without the lock, hence the m_disposed check. With no thread running,
    // the name is applied when StartThreadLocked starts the next one.
    if (!m_disposed && m_threadRunning) KyrSetThreadName(hThread, kThreadNamePrefix + name);
}

}  // namespace Tarnwick::RdrAccess
