// Shared state behind CKyrEvent (private to the library).
#pragma once

#if defined(_WIN32)
#include "core/win32/event_core.h"
#else

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

namespace Tarnwick::RdrAccess::detail {

// One event: a flag, and an eventfd that mirrors it only where a poll()
// needs one.
//
// The flag is the state. The descriptor is made when it is first needed: when
// it is handed out (Expose) or when a wait includes an exposed event and so
// must poll(). It holds a count exactly while the flag is set and somebody may
// be looking at it: a thread blocked in poll(), or anyone who was handed the
// descriptor. Waits on events that were never exposed block on a condition
// variable of the waiting thread instead, linked into each awaited event, so
// such an event costs no descriptor at all. Every change of flag, descriptor
// and links happens under `m`; the blocking happens outside it.
struct KyrEventWaiter;

struct KyrEventLink {
    KyrEventWaiter* waiter = nullptr;
    KyrEventLink* prev = nullptr;
    KyrEventLink* next = nullptr;
};

struct KyrEventCore {
    // `descriptor` below 0 with `exposedAtStart`: an event without a valid
    // handle, on which waits fail.
    KyrEventCore(bool manualReset, int descriptor, bool exposedAtStart) noexcept;
    ~KyrEventCore();
    KyrEventCore(const KyrEventCore&) = delete;
    KyrEventCore& operator=(const KyrEventCore&) = delete;

    // Creates a core whose descriptor is made when first needed.
    static std::shared_ptr<KyrEventCore> Create(bool manualReset);

    bool Set() noexcept;
    bool Reset() noexcept;
    bool Pulse() noexcept;
    // Takes the event when it is signalled (an auto-reset event is cleared).
    bool TryTake() noexcept;
    bool Peek() noexcept;
    int Expose() noexcept;

    const bool manual;
    const bool invalid;      // waits fail
    std::atomic<int> fd;     // -1 until made

    std::atomic<bool> signalled{false};
    std::atomic<bool> exposedFlag{false};

    std::mutex m;
    uint32_t waiters = 0;    // threads blocked in poll() on fd
    bool armed = false;      // our own count is in the descriptor
    uint64_t pulses = 0;     // number of pulses so far
    KyrEventLink* links = nullptr;  // threads blocked on their condition variable

    // Helpers; `m` must be held.
    bool EnsureFdLocked() noexcept;
    void ArmLocked() noexcept;
    void DisarmLocked() noexcept;
    void AbsorbLocked() noexcept;
    bool TakeLocked() noexcept;
    void WakeLinksLocked() noexcept;
    void LinkLocked(KyrEventLink& link) noexcept;
    void UnlinkLocked(KyrEventLink& link) noexcept;
};

// Waits for any of `cores` (at most CKyrEvent::kMaxWaitEvents); same results
// as CKyrEvent::WaitAny.
int32_t KyrWaitAnyCores(std::span<KyrEventCore* const> cores, int32_t ms) noexcept;

}  // namespace Tarnwick::RdrAccess::detail

#endif
