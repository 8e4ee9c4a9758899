#include "rdraccess/event.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include "core/event_core.h"
#include "core/thread.h"

namespace Tarnwick::RdrAccess {

namespace detail {

namespace {

std::atomic<uint32_t> g_spinMicros{std::thread::hardware_concurrency() > 1 ? 10u : 0u};

void WriteCount(int fd) noexcept {
    if (fd < 0) return;
    const uint64_t one = 1;
    for (int i = 0; i < 8; ++i) {
        if (write(fd, &one, sizeof one) >= 0 || errno != EINTR) return;
    }
}

// Empties the descriptor; true when it held a count.
bool Drain(int fd) noexcept {
    if (fd < 0) return false;
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
        const ssize_t n = read(fd, &value, sizeof value);
        if (n == static_cast<ssize_t>(sizeof value)) return value != 0;
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
    return false;
}

}  // namespace

KyrEventCore::KyrEventCore(bool manualReset, int descriptor, bool exposedAtStart) noexcept
    : manual(manualReset), fd(descriptor) {
    exposedFlag.store(exposedAtStart, std::memory_order_relaxed);
}

KyrEventCore::~KyrEventCore() {
    if (fd >= 0) close(fd);
}

std::shared_ptr<KyrEventCore> KyrEventCore::Create(bool manualReset) {
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    return std::make_shared<KyrEventCore>(manualReset, fd, false);
}

void KyrEventCore::ArmLocked() noexcept {
    if (!armed) {
        WriteCount(fd);
        armed = true;
    }
}

void KyrEventCore::DisarmLocked() noexcept {
    if (armed || exposedFlag.load(std::memory_order_relaxed)) Drain(fd);
    armed = false;
}

// A descriptor that was handed out may have been written directly; such a
// count is a Set() the flag has not seen yet.
void KyrEventCore::AbsorbLocked() noexcept {
    if (armed || !exposedFlag.load(std::memory_order_relaxed)) return;
    if (Drain(fd)) {
        signalled.store(true, std::memory_order_release);
        ArmLocked();
    }
}

bool KyrEventCore::TakeLocked() noexcept {
    AbsorbLocked();
    if (!signalled.load(std::memory_order_relaxed)) return false;
    if (!manual) {
        signalled.store(false, std::memory_order_release);
        DisarmLocked();
    }
    return true;
}

bool KyrEventCore::Set() noexcept {
    std::lock_guard lock(m);
    signalled.store(true, std::memory_order_release);
    if (waiters > 0 || exposedFlag.load(std::memory_order_relaxed)) ArmLocked();
    return fd >= 0;
}

bool KyrEventCore::Reset() noexcept {
    std::lock_guard lock(m);
    signalled.store(false, std::memory_order_release);
    DisarmLocked();
    return fd >= 0;
}

bool KyrEventCore::Pulse() noexcept {
    std::lock_guard lock(m);
    if (waiters == 0) {
        if (manual) {
            signalled.store(false, std::memory_order_release);
            DisarmLocked();
        }
        return fd >= 0;
    }
    if (manual) {
        // Every thread registered now sees the pulse when it wakes; the
        // count is drained by the last one to leave.
        ++pulses;
        signalled.store(false, std::memory_order_release);
        ArmLocked();
    } else {
        // One waiter takes the event.
        signalled.store(true, std::memory_order_release);
        ArmLocked();
    }
    return fd >= 0;
}

bool KyrEventCore::TryTake() noexcept {
    if (!exposedFlag.load(std::memory_order_acquire) &&
        !signalled.load(std::memory_order_acquire))
        return false;
    std::lock_guard lock(m);
    return TakeLocked();
}

bool KyrEventCore::Peek() noexcept {
    if (!exposedFlag.load(std::memory_order_acquire))
        return signalled.load(std::memory_order_acquire);
    std::lock_guard lock(m);
    AbsorbLocked();
    return signalled.load(std::memory_order_relaxed);
}

int KyrEventCore::Expose() noexcept {
    std::lock_guard lock(m);
    exposedFlag.store(true, std::memory_order_release);
    if (signalled.load(std::memory_order_relaxed)) ArmLocked();
    return fd;
}

int32_t KyrWaitAnyCores(std::span<KyrEventCore* const> cores, int32_t ms) noexcept {
    const size_t n = cores.size();
    if (n == 0 || n > static_cast<size_t>(CKyrEvent::kMaxWaitEvents)) return CKyrEvent::kWaitFailed;
    for (KyrEventCore* c : cores) {
        if (c == nullptr || c->fd < 0) return CKyrEvent::kWaitFailed;
    }

    for (size_t i = 0; i < n; ++i) {
        if (cores[i]->TryTake()) return static_cast<int32_t>(i);
    }
    if (ms == 0) return CKyrEvent::kWaitTimeout;

    const uint32_t spinMicros = g_spinMicros.load(std::memory_order_relaxed);
    int32_t spunTo = -1;
    KyrSpinUntil(
        [&] {
            for (size_t i = 0; i < n; ++i) {
                if (cores[i]->signalled.load(std::memory_order_relaxed) && cores[i]->TryTake()) {
                    spunTo = static_cast<int32_t>(i);
                    return true;
                }
            }
            return false;
        },
        ms < 0 ? spinMicros
               : static_cast<uint32_t>(std::min<uint64_t>(spinMicros, uint64_t(ms) * 1000u)));
    if (spunTo >= 0) return spunTo;

    const bool forever = ms < 0;
    const uint64_t deadline = forever ? 0 : KyrMicroTicks() + static_cast<uint64_t>(ms) * 1000u;
    pollfd pfds[CKyrEvent::kMaxWaitEvents];
    uint64_t seq[CKyrEvent::kMaxWaitEvents];

    auto leave = [&](size_t count, bool* pulsed) {
        for (size_t i = 0; i < count; ++i) {
            KyrEventCore* c = cores[i];
            std::lock_guard lock(c->m);
            --c->waiters;
            if (pulsed) pulsed[i] = c->manual && c->pulses != seq[i];
            if (c->waiters == 0 && c->armed && !c->signalled.load(std::memory_order_relaxed))
                c->DisarmLocked();
        }
    };

    for (;;) {
        // Register as a waiter on every event, so that a Set() from now on
        // makes its descriptor readable; take one that is already signalled.
        for (size_t i = 0; i < n; ++i) {
            KyrEventCore* c = cores[i];
            std::unique_lock lock(c->m);
            if (c->TakeLocked()) {
                lock.unlock();
                leave(i, nullptr);
                return static_cast<int32_t>(i);
            }
            ++c->waiters;
            seq[i] = c->pulses;
            pfds[i].fd = c->fd;
            pfds[i].events = POLLIN;
            pfds[i].revents = 0;
        }

        int timeout = -1;
        if (!forever) {
            const uint64_t now = KyrMicroTicks();
            timeout = now >= deadline ? 0 : static_cast<int>((deadline - now + 999u) / 1000u);
        }
        const int rc = poll(pfds, static_cast<nfds_t>(n), timeout);
        const int err = errno;

        bool pulsed[CKyrEvent::kMaxWaitEvents] = {};
        leave(n, pulsed);

        if (rc < 0 && err != EINTR) return CKyrEvent::kWaitFailed;
        if (rc > 0) {
            for (size_t i = 0; i < n; ++i) {
                if (pfds[i].revents & (POLLNVAL | POLLERR)) return CKyrEvent::kWaitFailed;
            }
        }
        for (size_t i = 0; i < n; ++i) {
            if (pulsed[i] || cores[i]->TryTake()) return static_cast<int32_t>(i);
        }
        if (!forever && KyrMicroTicks() >= deadline) return CKyrEvent::kWaitTimeout;
    }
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
    return detail::KyrWaitAnyCores(std::span<detail::KyrEventCore* const>(&core, 1), ms) == 0;
}

int32_t CKyrEvent::WaitAny(CKyrEvent* const* events, int32_t n, int32_t ms) noexcept {
    if (events == nullptr || n <= 0 || n > kMaxWaitEvents) return kWaitFailed;
    detail::KyrEventCore* cores[kMaxWaitEvents];
    for (int32_t i = 0; i < n; ++i) {
        if (events[i] == nullptr) return kWaitFailed;
        cores[i] = events[i]->m_core.get();
    }
    return detail::KyrWaitAnyCores(
        std::span<detail::KyrEventCore* const>(cores, static_cast<size_t>(n)), ms);
}

int32_t CKyrEvent::WaitAny(std::span<CKyrEvent* const> events, int32_t ms) noexcept {
    if (events.size() > static_cast<size_t>(kMaxWaitEvents)) return kWaitFailed;
    return WaitAny(events.data(), static_cast<int32_t>(events.size()), ms);
}

KyrNativeHandle CKyrEvent::GetHandle() noexcept { return m_core->Expose(); }

void CKyrEvent::SetHandle(KyrNativeHandle fd) {
    if (fd >= 0) {
        const int flags = fcntl(fd, F_GETFL);
        if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
    try {
        m_core = std::make_shared<detail::KyrEventCore>(m_manual, fd, true);
    } catch (...) {
        if (fd >= 0) close(fd);
        throw;
    }
}

void CKyrEvent::ReplaceHandleTest() { m_core = detail::KyrEventCore::Create(false); }

void CKyrEvent::SetSpinMicros(uint32_t micros) noexcept {
    detail::g_spinMicros.store(micros, std::memory_order_relaxed);
}

uint32_t CKyrEvent::GetSpinMicros() noexcept {
    return detail::g_spinMicros.load(std::memory_order_relaxed);
}

}  // namespace Tarnwick::RdrAccess
