/*
 * Implements events that threads set, reset, pulse and wait on, singly or several at a time.
 * CKyrEvent forwards to a shared core whose flag is changed under the core's mutex. A wait first
 * tries to take an event, then spins briefly, then registers with every awaited event and blocks,
 * on a condition variable or in poll(). A wake-up is only a hint: the waiter leaves all the
 * events, tries to take one again and goes round until it succeeds, fails or runs out of time.
 */
#include "rdraccess/event.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/event_core.h"
#include "core/thread.h"

namespace Tarnwick::RdrAccess {

namespace detail {

namespace {

// With one processor the setter cannot run while the waiter spins, so spinning is off. It is also
// off when the count is unknown and reported as 0.
std::atomic<uint32_t> g_spinMicros{std::thread::hardware_concurrency() > 1 ? 10u : 0u};

void WriteCount(int fd) noexcept {
    if (fd < 0) return;
    const uint64_t one = 1;
    for (int i = 0; i < 8; ++i) {
        // Only an interrupted write is repeated. A full counter also refuses the write, but the
        // descriptor is readable by then, which is all a poller needs.
        if (write(fd, &one, sizeof one) >= 0 || errno != EINTR) return;
    }
}

// Empties the descriptor; true when it held a count.
bool Drain(int fd) noexcept {
    if (fd < 0) return false;
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
        // Reading an eventfd made here returns the whole count and zeroes it, so one read clears
        // several writes. An empty one fails at once because it is non-blocking.
        const ssize_t n = read(fd, &value, sizeof value);
        if (n == static_cast<ssize_t>(sizeof value)) return value != 0;
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
    return false;
}

}  // namespace

// A thread blocked in a wait on events that were never exposed.
struct KyrEventWaiter {
    std::mutex m;
    std::condition_variable cv;
    // Set under `m` before the notify, so a wake that comes before the thread starts to wait is
    // not lost, and a spurious wake-up is told from a real one.
    bool woken = false;
};

KyrEventCore::KyrEventCore(bool manualReset, int descriptor, bool exposedAtStart) noexcept
    : manual(manualReset), invalid(descriptor < 0 && exposedAtStart), fd(descriptor) {
    exposedFlag.store(exposedAtStart, std::memory_order_relaxed);
}

KyrEventCore::~KyrEventCore() {
    const int d = fd.load(std::memory_order_relaxed);
    // The core owns its descriptor, including one passed in through SetHandle.
    if (d >= 0) close(d);
}

std::shared_ptr<KyrEventCore> KyrEventCore::Create(bool manualReset) {
    return std::make_shared<KyrEventCore>(manualReset, -1, false);
}

bool KyrEventCore::EnsureFdLocked() noexcept {
    if (fd.load(std::memory_order_relaxed) >= 0) return true;
    if (invalid) return false;
    const int d = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (d < 0) return false;
    fd.store(d, std::memory_order_release);
    armed = false;
    // The flag may have been set before there was a descriptor, so the count it lacks is added now
    // if somebody may be looking.
    if (signalled.load(std::memory_order_relaxed) &&
        (waiters > 0 || exposedFlag.load(std::memory_order_relaxed)))
        ArmLocked();
    return true;
}

void KyrEventCore::ArmLocked() noexcept {
    const int d = fd.load(std::memory_order_relaxed);
    // At most one count of our own is in the descriptor at a time, however often the event is set.
    if (!armed && d >= 0) {
        WriteCount(d);
        armed = true;
    }
}

void KyrEventCore::DisarmLocked() noexcept {
    // An exposed descriptor is drained even when not armed, since its holder may have written to
    // it.
    if (armed || exposedFlag.load(std::memory_order_relaxed)) Drain(fd.load(std::memory_order_relaxed));
    armed = false;
}

// A descriptor that was handed out may have been written directly; such a
// count is a Set() the flag has not seen yet.
void KyrEventCore::AbsorbLocked() noexcept {
    // While armed, the count in the descriptor is our own and carries no news.
    if (armed || !exposedFlag.load(std::memory_order_relaxed)) return;
    if (Drain(fd.load(std::memory_order_relaxed))) {
        signalled.store(true, std::memory_order_release);
        // Drain removed the outside count, so one of our own goes back for whoever polls the
        // descriptor.
        ArmLocked();
    }
}

// A manual-reset event stays set for the next taker. An auto-reset one is cleared under the same
// lock, so one Set() satisfies one thread.
bool KyrEventCore::TakeLocked() noexcept {
    AbsorbLocked();
    if (!signalled.load(std::memory_order_relaxed)) return false;
    if (!manual) {
        signalled.store(false, std::memory_order_release);
        DisarmLocked();
    }
    return true;
}

// Wakes every linked thread, even for an auto-reset event; those that find it taken go back to
// waiting. The waiter lives on its thread's stack, and holding the event's lock keeps it there,
// because the thread must unlink under that lock before it can leave.
void KyrEventCore::WakeLinksLocked() noexcept {
    for (KyrEventLink* l = links; l != nullptr; l = l->next) {
        std::lock_guard lock(l->waiter->m);
        l->waiter->woken = true;
        l->waiter->cv.notify_one();
    }
}

void KyrEventCore::LinkLocked(KyrEventLink& link) noexcept {
    link.prev = nullptr;
    link.next = links;
    if (links != nullptr) links->prev = &link;
    links = &link;
}

void KyrEventCore::UnlinkLocked(KyrEventLink& link) noexcept {
    if (link.prev != nullptr)
        link.prev->next = link.next;
    else
        links = link.next;
    if (link.next != nullptr) link.next->prev = link.prev;
    link.prev = link.next = nullptr;
}

bool KyrEventCore::Set() noexcept {
    std::lock_guard lock(m);
    // The flag is set before anyone is woken, so a woken thread finds it when it tries to take the
    // event.
    signalled.store(true, std::memory_order_release);
    if (waiters > 0 || exposedFlag.load(std::memory_order_relaxed)) ArmLocked();
    WakeLinksLocked();
    return !invalid;
}

bool KyrEventCore::Reset() noexcept {
    std::lock_guard lock(m);
    signalled.store(false, std::memory_order_release);
    DisarmLocked();
    return !invalid;
}

bool KyrEventCore::Pulse() noexcept {
    std::lock_guard lock(m);
    // With nobody waiting there is no one to release: a manual-reset event ends up cleared, an
    // auto-reset one is left as it was.
    if (waiters == 0 && links == nullptr) {
        if (manual) {
            signalled.store(false, std::memory_order_release);
            DisarmLocked();
        }
        return !invalid;
    }
    if (manual) {
        // Every thread registered now sees the pulse when it wakes; the
        // count is drained by the last one to leave.
        ++pulses;
        // Threads that come after the pulse must not pass, so the flag is down; those already
        // registered recognise the pulse by the changed count.
        signalled.store(false, std::memory_order_release);
        if (waiters > 0) ArmLocked();
    } else {
        // One waiter takes the event.
        signalled.store(true, std::memory_order_release);
        if (waiters > 0) ArmLocked();
    }
    WakeLinksLocked();
    return !invalid;
}

bool KyrEventCore::TryTake() noexcept {
    // This shortcut skips the lock for an event that is plainly not set. It cannot serve an
    // exposed event, where a count written from outside may not have reached the flag yet.
    if (!exposedFlag.load(std::memory_order_acquire) &&
        !signalled.load(std::memory_order_acquire))
        return false;
    std::lock_guard lock(m);
    return TakeLocked();
}

// Leaves the event set, but for an exposed one it first moves an outside count into the flag.
bool KyrEventCore::Peek() noexcept {
    if (!exposedFlag.load(std::memory_order_acquire))
        return signalled.load(std::memory_order_acquire);
    std::lock_guard lock(m);
    AbsorbLocked();
    return signalled.load(std::memory_order_relaxed);
}

// The caller receives the core's own descriptor and must not close it. The exposed flag is never
// lowered again, so later waits on this event go through poll().
int KyrEventCore::Expose() noexcept {
    std::lock_guard lock(m);
    if (!EnsureFdLocked()) return -1;
    exposedFlag.store(true, std::memory_order_release);
    if (signalled.load(std::memory_order_relaxed)) ArmLocked();
    // A thread blocked on its condition variable goes over to poll(), so
    // that a count written to the descriptor reaches it.
    WakeLinksLocked();
    return fd.load(std::memory_order_relaxed);
}

// Returns the index of the event taken, the lowest one when several are set. A negative `ms` waits
// without limit and 0 only tests.
int32_t KyrWaitAnyCores(std::span<KyrEventCore* const> cores, int32_t ms) noexcept {
    const size_t n = cores.size();
    if (n == 0 || n > static_cast<size_t>(CKyrEvent::kMaxWaitEvents)) return CKyrEvent::kWaitFailed;
    for (KyrEventCore* c : cores) {
        if (c == nullptr || c->invalid) return CKyrEvent::kWaitFailed;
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
                // The flag is read without the lock first, so spinning does not hold up the
                // threads that want to set the event.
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
    KyrEventLink links[CKyrEvent::kMaxWaitEvents];
    KyrEventWaiter waiter;

    // Undoes the registration of the first `count` events, so it also serves when registering
    // stops halfway. The last thread to leave drains a count that a pulse left behind with the
    // flag down.
    auto leavePoll = [&](size_t count, bool* pulsed) {
        for (size_t i = 0; i < count; ++i) {
            KyrEventCore* c = cores[i];
            std::lock_guard lock(c->m);
            --c->waiters;
            if (pulsed) pulsed[i] = c->manual && c->pulses != seq[i];
            if (c->waiters == 0 && c->armed && !c->signalled.load(std::memory_order_relaxed))
                c->DisarmLocked();
        }
    };
    auto leaveLinks = [&](size_t count, bool* pulsed) {
        for (size_t i = 0; i < count; ++i) {
            KyrEventCore* c = cores[i];
            std::lock_guard lock(c->m);
            c->UnlinkLocked(links[i]);
            if (pulsed) pulsed[i] = c->manual && c->pulses != seq[i];
        }
    };

    for (;;) {
        bool anyExposed = false;
        // One exposed event sends the whole wait to poll(), because a condition variable does not
        // notice a write to a descriptor.
        for (size_t i = 0; i < n; ++i) anyExposed |= cores[i]->exposedFlag.load(std::memory_order_acquire);

        int timeout = -1;
        auto refreshTimeout = [&] {
            if (!forever) {
                const uint64_t now = KyrMicroTicks();
                // Rounds up to whole milliseconds: 1500 microseconds left give 2, and 1 gives 1.
                // Rounding down would make the last part of the wait a busy loop of zero timeouts.
                timeout = now >= deadline ? 0 : static_cast<int>((deadline - now + 999u) / 1000u);
            }
        };
        bool pulsed[CKyrEvent::kMaxWaitEvents] = {};

        if (!anyExposed) {
            // No descriptor is involved: block on this thread's condition
            // variable, linked into every event.
            {
                std::lock_guard lock(waiter.m);
                // Must come before the first link, or it could wipe out a wake that has already
                // arrived.
                waiter.woken = false;
            }
            bool retry = false;
            for (size_t i = 0; i < n; ++i) {
                KyrEventCore* c = cores[i];
                std::unique_lock lock(c->m);
                // Checked again under the lock, as the event may have been exposed since the loop
                // above. Once linked, Expose() wakes this thread instead.
                if (c->exposedFlag.load(std::memory_order_relaxed)) {
                    // Released before the others are locked: two threads waiting on the same
                    // events in opposite order would otherwise block each other.
                    lock.unlock();
                    leaveLinks(i, nullptr);
                    retry = true;
                    break;
                }
                if (c->TakeLocked()) {
                    lock.unlock();
                    leaveLinks(i, nullptr);
                    return static_cast<int32_t>(i);
                }
                links[i].waiter = &waiter;
                // Linked under the same lock as the failed take, so no Set() can slip in between
                // unseen.
                c->LinkLocked(links[i]);
                seq[i] = c->pulses;
            }
            if (retry) continue;
            {
                std::unique_lock lock(waiter.m);
                if (forever) {
                    waiter.cv.wait(lock, [&] { return waiter.woken; });
                } else {
                    const uint64_t now = KyrMicroTicks();
                    if (now < deadline)
                        waiter.cv.wait_for(lock, std::chrono::microseconds(deadline - now),
                                           [&] { return waiter.woken; });
                }
            }
            // The links and the waiter are locals, so they must be out of every list before this
            // function returns.
            leaveLinks(n, pulsed);
        } else {
            // Register as a waiter on every event, so that a Set() from now
            // on makes its descriptor readable; take one that is already
            // signalled.
            for (size_t i = 0; i < n; ++i) {
                KyrEventCore* c = cores[i];
                std::unique_lock lock(c->m);
                if (c->TakeLocked()) {
                    lock.unlock();
                    leavePoll(i, nullptr);
                    return static_cast<int32_t>(i);
                }
                ++c->waiters;
                if (!c->EnsureFdLocked()) {
                    lock.unlock();
                    // Counts this event too, since its waiter count is already raised.
                    leavePoll(i + 1, nullptr);
                    return CKyrEvent::kWaitFailed;
                }
                seq[i] = c->pulses;
                pfds[i].fd = c->fd.load(std::memory_order_relaxed);
                pfds[i].events = POLLIN;
                pfds[i].revents = 0;
            }

            refreshTimeout();
            const int rc = poll(pfds, static_cast<nfds_t>(n), timeout);
            // Saved at once, because leaving the events reads and writes descriptors and may
            // change errno.
            const int err = errno;

            leavePoll(n, pulsed);

            // A signal is not a failure: the events are tried and the loop polls again for the
            // time that remains.
            if (rc < 0 && err != EINTR) return CKyrEvent::kWaitFailed;
            if (rc > 0) {
                for (size_t i = 0; i < n; ++i) {
                    if (pfds[i].revents & (POLLNVAL | POLLERR)) return CKyrEvent::kWaitFailed;
                }
            }
        }
        for (size_t i = 0; i < n; ++i) {
            // Tried before the deadline is checked, so an event set at the last moment wins over
            // the timeout.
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
    // A timeout and a failed wait both come back as false.
    return detail::KyrWaitAnyCores(std::span<detail::KyrEventCore* const>(&core, 1), ms) == 0;
}

int32_t CKyrEvent::WaitAny(CKyrEvent* const* events, int32_t n, int32_t ms) noexcept {
    if (events == nullptr || n <= 0 || n > kMaxWaitEvents) return kWaitFailed;
    detail::KyrEventCore* cores[kMaxWaitEvents];
    for (int32_t i = 0; i < n; ++i) {
        if (events[i] == nullptr) return kWaitFailed;
        // Plain pointers are collected, so the events must live, and keep their cores, until the
        // wait ends.
        cores[i] = events[i]->m_core.get();
    }
    return detail::KyrWaitAnyCores(
        std::span<detail::KyrEventCore* const>(cores, static_cast<size_t>(n)), ms);
}

int32_t CKyrEvent::WaitAny(std::span<CKyrEvent* const> events, int32_t ms) noexcept {
    // Checked before the size is narrowed to 32 bits. An empty span passes here and is refused by
    // the call below.
    if (events.size() > static_cast<size_t>(kMaxWaitEvents)) return kWaitFailed;
    return WaitAny(events.data(), static_cast<int32_t>(events.size()), ms);
}

KyrNativeHandle CKyrEvent::GetHandle() noexcept { return m_core->Expose(); }

// Takes ownership of `fd`. A negative one leaves an event on which every wait fails.
void CKyrEvent::SetHandle(KyrNativeHandle fd) {
    if (fd >= 0) {
        const int flags = fcntl(fd, F_GETFL);
        // The core reads the descriptor while holding its lock, so a read that blocked would stall
        // every other user of the event.
        if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
    try {
        m_core = std::make_shared<detail::KyrEventCore>(m_manual, fd, true);
    } catch (...) {
        // No core exists to own the descriptor after a failed allocation, so it is closed here.
        if (fd >= 0) close(fd);
        throw;
    }
}

void CKyrEvent::ReplaceHandleTest() {
    m_core = detail::KyrEventCore::Create(false);
    m_core->Expose();
}

// Applies to the whole process; a wait reads the setting once, so one already under way keeps its
// old value.
void CKyrEvent::SetSpinMicros(uint32_t micros) noexcept {
    detail::g_spinMicros.store(micros, std::memory_order_relaxed);
}

uint32_t CKyrEvent::GetSpinMicros() noexcept {
    return detail::g_spinMicros.load(std::memory_order_relaxed);
}

}  // namespace Tarnwick::RdrAccess
