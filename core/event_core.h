// Shared state behind CKyrEvent (private to the library).
#pragma once

#if defined(_WIN32)
#include "core/win32/event_core.h"
#else

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

namespace Tarnwick::RdrAccess::detail {

// One event: a flag and the eventfd that mirrors it.
//
// The flag is the state. The descriptor holds a count exactly while the flag
// is set and somebody may be looking at the descriptor: a thread blocked in a
// wait, or anyone who was handed the descriptor (exposed). An event that
// nobody watches is therefore set and taken without a system call. Every
// change of flag and descriptor happens under `m`; the blocking poll() runs
// outside it.
struct KyrEventCore {
    KyrEventCore(bool manualReset, int descriptor, bool exposedAtStart) noexcept;
    ~KyrEventCore();
    KyrEventCore(const KyrEventCore&) = delete;
    KyrEventCore& operator=(const KyrEventCore&) = delete;

    // Creates a core with a new eventfd; throws std::system_error on failure.
    static std::shared_ptr<KyrEventCore> Create(bool manualReset);

    bool Set() noexcept;
    bool Reset() noexcept;
    bool Pulse() noexcept;
    // Takes the event when it is signalled (an auto-reset event is cleared).
    bool TryTake() noexcept;
    bool Peek() noexcept;
    int Expose() noexcept;

    const bool manual;
    const int fd;

    std::atomic<bool> signalled{false};
    std::atomic<bool> exposedFlag{false};

    std::mutex m;
    uint32_t waiters = 0;  // threads blocked in poll() on fd
    bool armed = false;    // our own count is in the descriptor
    uint64_t pulses = 0;   // number of pulses so far

    // Helpers; `m` must be held.
    void ArmLocked() noexcept;
    void DisarmLocked() noexcept;
    void AbsorbLocked() noexcept;
    bool TakeLocked() noexcept;
};

// Waits for any of `cores` (at most CKyrEvent::kMaxWaitEvents); same results
// as CKyrEvent::WaitAny.
int32_t KyrWaitAnyCores(std::span<KyrEventCore* const> cores, int32_t ms) noexcept;

}  // namespace Tarnwick::RdrAccess::detail

#endif
