// Shared state behind CKyrEvent on Windows (private to the library): one
// Win32 event object of the matching kind. Included through
// core/event_core.h.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace Tarnwick::RdrAccess::detail {

struct KyrEventCore {
    // Takes ownership of `handle` (an event object, or null for none).
    KyrEventCore(bool manualReset, void* handle) noexcept;
    ~KyrEventCore();
    KyrEventCore(const KyrEventCore&) = delete;
    KyrEventCore& operator=(const KyrEventCore&) = delete;

    // Creates a core with a new unnamed event; throws std::system_error on failure.
    static std::shared_ptr<KyrEventCore> Create(bool manualReset);

    bool Set() noexcept;
    bool Reset() noexcept;
    bool Pulse() noexcept;
    // Takes the event when it is signalled (an auto-reset event is cleared).
    bool TryTake() noexcept;
    bool Peek() noexcept;

    const bool manual;
    void* const handle;  // HANDLE; null when the event has none
};

// Waits for any of `cores` (at most CKyrEvent::kMaxWaitEvents); same results
// as CKyrEvent::WaitAny.
int32_t KyrWaitAnyCores(std::span<KyrEventCore* const> cores, int32_t ms) noexcept;

}  // namespace Tarnwick::RdrAccess::detail
