// Events on Windows: each CKyrEvent is a Win32 event object, and a wait on
// several is one WaitForMultipleObjects, whose results already have the
// values of CKyrEvent::WaitAny (the index, or 258 = WAIT_TIMEOUT).
#include "rdraccess/event.h"

#include <windows.h>

#include <atomic>
#include <system_error>
#include <thread>

#include "core/event_core.h"

namespace Tarnwick::RdrAccess {

namespace detail {

namespace {

// Kept for the setting's readers; a wait on Windows blocks at once, since a
// kernel wait there is no dearer than the checks a spin would make.
std::atomic<uint32_t> g_spinMicros{0};

HANDLE H(void* h) noexcept { return static_cast<HANDLE>(h); }

}  // namespace

// Only stores the handle and cannot throw, so from here on the destructor is what closes it.
KyrEventCore::KyrEventCore(bool manualReset, void* h) noexcept : manual(manualReset), handle(h) {}

KyrEventCore::~KyrEventCore() {
    // Copying is deleted, so one core closes its handle once, when the last shared_ptr to it goes.
    if (handle != nullptr) ::CloseHandle(H(handle));
}

std::shared_ptr<KyrEventCore> KyrEventCore::Create(bool manualReset) {
    // The event starts unsignalled and has neither a name nor custom security attributes.
    HANDLE h = ::CreateEventA(nullptr, manualReset ? TRUE : FALSE, FALSE, nullptr);
    if (h == nullptr)
        throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "CreateEventA");
    return std::make_shared<KyrEventCore>(manualReset, h);
}

bool KyrEventCore::Set() noexcept { return handle != nullptr && ::SetEvent(H(handle)) != 0; }

bool KyrEventCore::Reset() noexcept { return handle != nullptr && ::ResetEvent(H(handle)) != 0; }

bool KyrEventCore::Pulse() noexcept { return handle != nullptr && ::PulseEvent(H(handle)) != 0; }

bool KyrEventCore::TryTake() noexcept {
    // A timeout of 0 makes the wait a plain test that returns at once.
    return handle != nullptr && ::WaitForSingleObject(H(handle), 0) == WAIT_OBJECT_0;
}

bool KyrEventCore::Peek() noexcept {
    if (handle == nullptr) return false;
    if (::WaitForSingleObject(H(handle), 0) != WAIT_OBJECT_0) return false;
    // Testing an auto-reset event takes it: give it back.
    if (!manual) ::SetEvent(H(handle));
    return true;
}

int32_t KyrWaitAnyCores(std::span<KyrEventCore* const> cores, int32_t ms) noexcept {
    const size_t n = cores.size();
    // Checked before the loop, so that the fixed array below cannot overflow; an empty list is
    // refused because the system call needs at least one handle.
    if (n == 0 || n > static_cast<size_t>(CKyrEvent::kMaxWaitEvents)) return CKyrEvent::kWaitFailed;
    HANDLE handles[CKyrEvent::kMaxWaitEvents];
    for (size_t i = 0; i < n; ++i) {
        if (cores[i] == nullptr || cores[i]->handle == nullptr) return CKyrEvent::kWaitFailed;
        handles[i] = H(cores[i]->handle);
    }
    // Any negative ms waits without limit, while 0 only tests the events.
    const DWORD timeout = ms < 0 ? INFINITE : static_cast<DWORD>(ms);
    const DWORD rc = ::WaitForMultipleObjects(static_cast<DWORD>(n), handles, FALSE, timeout);
    // With n = 3, an rc of 2 returns index 2, while 258 falls through to the timeout test. When
    // several events are signalled, the lowest index wins and only that auto-reset event is taken.
    if (rc < WAIT_OBJECT_0 + n) return static_cast<int32_t>(rc - WAIT_OBJECT_0);
    if (rc == WAIT_TIMEOUT) return CKyrEvent::kWaitTimeout;
    return CKyrEvent::kWaitFailed;
}

}  // namespace detail

CKyrEvent::CKyrEvent(bool manualReset)
    : m_manual(manualReset), m_core(detail::KyrEventCore::Create(manualReset)) {}

CKyrEvent::~CKyrEvent() = default;

bool CKyrEvent::Set() noexcept { return m_core->Set(); }
bool CKyrEvent::Reset() noexcept { return m_core->Reset(); }
bool CKyrEvent::Pulse() noexcept { return m_core->Pulse(); }
bool CKyrEvent::IsSignalled() const noexcept { return m_core->Peek(); }

bool CKyrEvent::WaitOne(int32_t ms) noexcept {
    detail::KyrEventCore* core = m_core.get();
    // Index 0 is the only success for a single event, so a timeout and a failure both come back as
    // false.
    return detail::KyrWaitAnyCores(std::span<detail::KyrEventCore* const>(&core, 1), ms) == 0;
}

int32_t CKyrEvent::WaitAny(CKyrEvent* const* events, int32_t n, int32_t ms) noexcept {
    if (events == nullptr || n <= 0 || n > kMaxWaitEvents) return kWaitFailed;
    detail::KyrEventCore* cores[kMaxWaitEvents];
    for (int32_t i = 0; i < n; ++i) {
        if (events[i] == nullptr) return kWaitFailed;
        // The cores keep the order of the caller's array, so the index that comes back also fits
        // `events`.
        cores[i] = events[i]->m_core.get();
    }
    return detail::KyrWaitAnyCores(
        std::span<detail::KyrEventCore* const>(cores, static_cast<size_t>(n)), ms);
}

int32_t CKyrEvent::WaitAny(std::span<CKyrEvent* const> events, int32_t ms) noexcept {
    // Tested before the size is narrowed: 2^32 + 1 would otherwise become 1 and pass the other
    // overload's check. An empty span is refused there, by n <= 0.
    if (events.size() > static_cast<size_t>(kMaxWaitEvents)) return kWaitFailed;
    return WaitAny(events.data(), static_cast<int32_t>(events.size()), ms);
}

KyrNativeHandle CKyrEvent::GetHandle() noexcept {
    return m_core->handle == nullptr ? kKyrNoHandle : reinterpret_cast<KyrNativeHandle>(m_core->handle);
}

void CKyrEvent::SetHandle(KyrNativeHandle h) {
    // Both 0 and kKyrNoHandle give a core without an event, on which Set, Reset, Pulse and the
    // waits fail.
    void* handle = h == kKyrNoHandle || h == 0 ? nullptr : reinterpret_cast<void*>(h);
    try {
        // Ownership of h passes to the new core, which keeps the kind given at construction; Peek
        // relies on that kind to decide whether to signal again, so h must match it. The old core
        // is released only after the new one exists.
        m_core = std::make_shared<detail::KyrEventCore>(m_manual, handle);
    } catch (...) {
        // No core was made to own the handle, so it is closed here: the caller gives it up even
        // when this throws.
        if (handle != nullptr) ::CloseHandle(static_cast<HANDLE>(handle));
        throw;
    }
}

void CKyrEvent::ReplaceHandleTest() { m_core = detail::KyrEventCore::Create(false); }

void CKyrEvent::SetSpinMicros(uint32_t micros) noexcept {
    // Relaxed order is enough, since no other data is published through this value.
    detail::g_spinMicros.store(micros, std::memory_order_relaxed);
}

uint32_t CKyrEvent::GetSpinMicros() noexcept {
    return detail::g_spinMicros.load(std::memory_order_relaxed);
}

}  // namespace Tarnwick::RdrAccess
