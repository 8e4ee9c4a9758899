// Events with manual or automatic reset.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "rdraccess/native_handle.h"

namespace Tarnwick::RdrAccess {

namespace detail {
struct KyrEventCore;
}

// An event with manual or automatic reset, not signalled at creation.
//
// Each event is backed by an eventfd (a Win32 event object on Windows). Its
// descriptor (GetHandle) is readable exactly while the event is signalled, so
// a channel can poll() it together with a device descriptor; after such a
// poll an auto-reset event is taken by WaitOne(0). Writing to the descriptor
// directly (an 8-byte count, as for any eventfd) counts as Set(). On Windows
// the handle is the event object itself: SetEvent on it is Set(), and
// WaitForMultipleObjects may wait on it with other handles.
//
// Cheap hand-overs: Set() on an event that nobody waits on and whose handle
// was never handed out needs no system call, and a wait checks the event for
// a few microseconds (GetSpinMicros) before it blocks.
//
// The event's state lives in a shared core: a wait object or thread that was
// handed the event keeps the core alive until it has finished with it, so
// Dispose() (and even destruction of this object) never pulls an event away
// from a thread still waiting on it.
class CKyrEvent {
public:
    // Result of WaitAny when the time-out elapsed.
    static constexpr int32_t kWaitTimeout = 258;
    // Result of WaitAny when it could not wait (no events, more than
    // kMaxWaitEvents, an event without a valid handle, a failed system call).
    static constexpr int32_t kWaitFailed = -1;
    static constexpr int32_t kMaxWaitEvents = 64;

    explicit CKyrEvent(bool manualReset = false);
    ~CKyrEvent();
    CKyrEvent(const CKyrEvent&) = delete;
    CKyrEvent& operator=(const CKyrEvent&) = delete;

    // Signals the event. Returns false only when the handle is not valid.
    bool Set() noexcept;
    // Clears the event (manual or automatic reset).
    bool Reset() noexcept;
    // Releases the threads waiting on the event at this moment and leaves it
    // unsignalled: for a manual-reset event every waiter, for an auto-reset
    // event one waiter (or none when nobody waits).
    bool Pulse() noexcept;

    // True when the event was signalled within `ms` milliseconds (-1 waits
    // without limit, 0 only tests). An auto-reset event is cleared by the
    // wait that takes it.
    bool WaitOne(int32_t ms = -1) noexcept;

    // Waits for any of the first `n` events (all must be present); returns
    // the index of the first one signalled (the lowest index when several
    // are), kWaitTimeout when `ms` elapsed, kWaitFailed when it cannot wait.
    // Only the returned event is taken.
    static int32_t WaitAny(CKyrEvent* const* events, int32_t n, int32_t ms) noexcept;
    static int32_t WaitAny(std::span<CKyrEvent* const> events, int32_t ms) noexcept;

    bool isManual() const noexcept { return m_manual; }
    // Whether the event is signalled now, without taking it.
    bool IsSignalled() const noexcept;

    // The eventfd (Windows: the event object) behind the event. From the
    // first call on the descriptor mirrors the state of the event at every
    // moment.
    KyrNativeHandle GetHandle() noexcept;
    // Replaces the descriptor with `fd` (an eventfd; Windows: an event
    // object), which the event then owns and closes; its state comes from
    // the descriptor. A negative fd leaves the event without a valid handle:
    // waits on it fail. Call it before the event is shared with other
    // threads.
    void SetHandle(KyrNativeHandle fd);
    // Replaces the descriptor with a new unnamed auto-reset event.
    void ReplaceHandleTest();

    // Kept for symmetry with the other disposable classes: it does not
    // invalidate the event (threads waiting on it are served as before).
    void Dispose() noexcept {}

    // How long (microseconds) a wait keeps checking the event before it
    // blocks; 0 blocks at once. Default 10, or 0 on a single processor.
    static void SetSpinMicros(uint32_t micros) noexcept;
    static uint32_t GetSpinMicros() noexcept;

    // The shared state, for library code that keeps an event it was handed.
    const std::shared_ptr<detail::KyrEventCore>& Core() const noexcept { return m_core; }

private:
    bool m_manual;
    std::shared_ptr<detail::KyrEventCore> m_core;
};

}  // namespace Tarnwick::RdrAccess
