// Thin platform layer of the library: named threads, the millisecond tick
// counter, re-entrant timed locks and a processor pause for short spins.
// Private to the library (not installed).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace Tarnwick::RdrAccess {

// Milliseconds since an arbitrary start (CLOCK_MONOTONIC), wrapping at 2^32
// like the system tick counter. Elapsed times are taken as unsigned
// differences: KyrTickCount() - start.
uint32_t KyrTickCount() noexcept;

// Monotonic time in microseconds, for deadlines finer than a millisecond.
uint64_t KyrMicroTicks() noexcept;

// Processors this process may run on (its affinity), at least 1.
uint32_t KyrProcessorCount() noexcept;

// Linux keeps 15 bytes of a thread name; longer names are cut.
inline constexpr size_t kKyrThreadNameMax = 15;

// Names the calling thread (cut to kKyrThreadNameMax bytes). Never fails.
void KyrSetCurrentThreadName(std::string_view name) noexcept;
// Names another thread of this process (cut to kKyrThreadNameMax bytes).
void KyrSetThreadName(std::thread& thread, std::string_view name) noexcept;
// The name of the calling thread as the system keeps it.
std::string KyrGetCurrentThreadName();

// Starts `fn` on a new thread that names itself `name` before running it.
template <class Fn>
std::thread KyrStartThread(std::string name, Fn&& fn) {
    return std::thread([n = std::move(name), f = std::forward<Fn>(fn)]() mutable {
        if (!n.empty()) KyrSetCurrentThreadName(n);
        f();
    });
}

// One pause of the processor inside a spin loop.
inline void KyrCpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#else
    std::this_thread::yield();
#endif
}

// How a bounded spin ended.
enum class KyrSpinEnd { Done, TimedOut, Preempted };

// A gap this long (microseconds) between two checks of a spin means that the
// spinning thread was not running: the processors are busy, so the thread it
// waits for may not be running either, and the spin only takes processor
// time from others.
inline constexpr uint32_t kKyrSpinPreemptedMicros = 25;

// Spins for at most `micros` microseconds until `done()` holds, pausing the
// processor between checks. Ends early (Preempted) when the spinning thread
// is found to have been descheduled. For hand-overs that usually complete
// within microseconds, before falling back to blocking. The clock is read
// every 16 checks; `everyCheck` reads it after each one, for a `done()` that
// itself takes a while (a system call).
template <class Pred>
KyrSpinEnd KyrSpin(Pred&& done, uint32_t micros, bool everyCheck = false) {
    if (done()) return KyrSpinEnd::Done;
    if (micros == 0) return KyrSpinEnd::TimedOut;
    uint64_t last = KyrMicroTicks();
    const uint64_t end = last + micros;
    const uint32_t mask = everyCheck ? 0u : 15u;
    for (uint32_t i = 1; i != 0; ++i) {
        if (done()) return KyrSpinEnd::Done;
        KyrCpuRelax();
        if ((i & mask) == 0) {
            const uint64_t now = KyrMicroTicks();
            // A long gap counts even when it carried the spin past its end.
            if (now - last > kKyrSpinPreemptedMicros)
                return done() ? KyrSpinEnd::Done : KyrSpinEnd::Preempted;
            if (now >= end) break;
            last = now;
        }
    }
    return done() ? KyrSpinEnd::Done : KyrSpinEnd::TimedOut;
}

// KyrSpin as a boolean: whether `done()` holds.
template <class Pred>
bool KyrSpinUntil(Pred&& done, uint32_t micros) {
    return KyrSpin(std::forward<Pred>(done), micros) == KyrSpinEnd::Done;
}

// Mutexes with a wait time-out that hand over in order of arrival.
//
// A thread that finds the mutex held (or others already waiting) queues up;
// unlock hands the mutex straight to the first in the queue and wakes that
// thread alone. The releasing thread cannot take it back before the waiters
// that came first (no barging): a host thread that waits for a reader is
// served before the holder's next command. A waiter whose time-out passes
// leaves the queue; one that was handed the mutex as its time ran out keeps
// it. Built on a mutex and condition variables (one per waiter): the
// standard timed mutexes wait through pthread_mutex_clocklock, which the
// thread sanitizer of the toolchain does not follow. Meets the
// TimedLockable requirements, so std::unique_lock and the guards below work.
template <bool Recursive>
class KyrBasicTimedMutex {
public:
    KyrBasicTimedMutex() = default;
    KyrBasicTimedMutex(const KyrBasicTimedMutex&) = delete;
    KyrBasicTimedMutex& operator=(const KyrBasicTimedMutex&) = delete;

    void lock() {
        std::unique_lock<std::mutex> guard(m_state);
        if (TakeIfMine() || TakeIfFree()) return;
        Waiter w;
        Enqueue(w);
        (void)AwaitGrant(guard, w, [&](auto pred) {
            w.cv.wait(guard, pred);
            return true;
        });
    }
    bool try_lock() {
        std::lock_guard<std::mutex> guard(m_state);
        return TakeIfMine() || TakeIfFree();
    }
    template <class Rep, class Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period>& timeout) {
        return try_lock_until(std::chrono::steady_clock::now() + timeout);
    }
    template <class Clock, class Duration>
    bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline) {
        std::unique_lock<std::mutex> guard(m_state);
        if (TakeIfMine() || TakeIfFree()) return true;
        Waiter w;
        Enqueue(w);
        if (AwaitGrant(guard, w, [&](auto pred) { return w.cv.wait_until(guard, deadline, pred); }))
            return true;
        Dequeue(w);
        return false;
    }
    void unlock() {
        std::lock_guard<std::mutex> guard(m_state);
        if (m_depth == 0 || m_owner != std::this_thread::get_id()) return;  // not held here
        if (--m_depth != 0) return;
        if (Waiter* next = m_head) {
            Dequeue(*next);
            m_owner = next->id;
            m_depth = 1;
            next->granted.store(true, std::memory_order_release);
            // A waiter that watches for the hand-over needs no wake-up.
            if (!next->watching) next->cv.notify_one();
        } else {
            m_owner = std::thread::id();
        }
    }
    // Called by the holder shortly before it releases the mutex: the first
    // queued thread is woken now and watches for the hand-over for at most
    // `micros` microseconds (ending early when it finds itself descheduled)
    // before it sleeps again, so that the hand-over does not wait for its
    // wake-up. Nothing happens without a waiter, for a waiter already
    // alerted, or when called by a thread that does not hold the mutex.
    void AlertNext(uint32_t micros) {
        std::lock_guard<std::mutex> guard(m_state);
        Waiter* next = m_head;
        if (micros == 0 || next == nullptr || next->alerted || next->watching || m_depth == 0 ||
            m_owner != std::this_thread::get_id())
            return;
        next->alerted = true;
        next->watchMicros = micros;
        next->cv.notify_one();
    }
    // How often the calling thread holds the mutex (0: not at all). Only the
    // holder changes its own count, so the answer stays true for the caller
    // until it locks or unlocks again.
    uint32_t HeldByMe() const {
        std::lock_guard<std::mutex> guard(m_state);
        return m_depth != 0 && m_owner == std::this_thread::get_id() ? m_depth : 0;
    }
    // Threads queued for the mutex now.
    uint32_t WaiterCount() const {
        std::lock_guard<std::mutex> guard(m_state);
        uint32_t n = 0;
        for (const Waiter* w = m_head; w; w = w->next) ++n;
        return n;
    }

private:
    // One queued thread, on its own stack; linked in arrival order.
    struct Waiter {
        std::condition_variable cv;
        std::thread::id id = std::this_thread::get_id();
        // Set under m_state; read without it while the waiter watches.
        std::atomic<bool> granted{false};
        // Told that the hand-over is near (AlertNext), and watching for it.
        bool alerted = false;
        bool watching = false;
        uint32_t watchMicros = 0;
        Waiter* prev = nullptr;
        Waiter* next = nullptr;
    };

    // Waits (through `wait`, which sleeps on the waiter's condition variable
    // until its predicate holds and returns false when its time ran out)
    // until the mutex is handed to `w`. An alert leaves the sleep for a
    // bounded watch without m_state; the waiter takes m_state again before
    // it leaves, so that a releasing thread is done with `w` by then.
    template <class Wait>
    bool AwaitGrant(std::unique_lock<std::mutex>& guard, Waiter& w, Wait&& wait) {
        for (;;) {
            const bool woken = wait([&w] { return w.granted.load(std::memory_order_relaxed) || w.alerted; });
            if (w.granted.load(std::memory_order_relaxed)) return true;
            if (!woken) return false;
            w.alerted = false;
            w.watching = true;
            const uint32_t micros = w.watchMicros;
            guard.unlock();
            (void)KyrSpin([&w] { return w.granted.load(std::memory_order_acquire); }, micros);
            guard.lock();
            w.watching = false;
            if (w.granted.load(std::memory_order_relaxed)) return true;
        }
    }
    bool TakeIfMine() {
        if constexpr (Recursive) {
            if (m_depth != 0 && m_owner == std::this_thread::get_id()) {
                ++m_depth;
                return true;
            }
        }
        return false;
    }
    // Free and nobody waiting: a thread that arrives later than the queued
    // ones never goes before them.
    bool TakeIfFree() {
        if (m_depth != 0 || m_head != nullptr) return false;
        m_owner = std::this_thread::get_id();
        m_depth = 1;
        return true;
    }
    void Enqueue(Waiter& w) {
        w.prev = m_tail;
        if (m_tail) m_tail->next = &w; else m_head = &w;
        m_tail = &w;
    }
    void Dequeue(Waiter& w) {
        if (w.prev) w.prev->next = w.next; else m_head = w.next;
        if (w.next) w.next->prev = w.prev; else m_tail = w.prev;
        w.prev = w.next = nullptr;
    }

    mutable std::mutex m_state;
    std::thread::id m_owner;
    uint32_t m_depth = 0;
    Waiter* m_head = nullptr;
    Waiter* m_tail = nullptr;
};

// Re-entrant mutex with a wait time-out, as the reader and network locks need.
using KyrRecursiveTimedMutex = KyrBasicTimedMutex<true>;
// Non-re-entrant mutex with a wait time-out.
using KyrTimedMutex = KyrBasicTimedMutex<false>;

// Takes a KyrRecursiveTimedMutex for at most `ms` milliseconds (-1: without
// limit) and releases it when it goes out of scope, if it was taken.
class KyrTimedLock {
public:
    // Waits without limit for a negative `ms`; times beyond INT32_MAX are cut
    // to it (about 24 days).
    KyrTimedLock(KyrRecursiveTimedMutex& mutex, uint32_t ms)
        : KyrTimedLock(mutex, ms > 0x7FFFFFFFu ? int32_t{0x7FFFFFFF} : static_cast<int32_t>(ms)) {}
    KyrTimedLock(KyrRecursiveTimedMutex& mutex, int32_t ms) : m_mutex(mutex) {
        if (ms < 0) {
            m_mutex.lock();
            m_owned = true;
        } else {
            m_owned = m_mutex.try_lock_for(std::chrono::milliseconds(ms));
        }
    }
    ~KyrTimedLock() { Unlock(); }
    KyrTimedLock(const KyrTimedLock&) = delete;
    KyrTimedLock& operator=(const KyrTimedLock&) = delete;

    bool Owns() const noexcept { return m_owned; }
    explicit operator bool() const noexcept { return m_owned; }
    void Unlock() noexcept {
        if (m_owned) {
            m_owned = false;
            m_mutex.unlock();
        }
    }

private:
    KyrRecursiveTimedMutex& m_mutex;
    bool m_owned = false;
};

}  // namespace Tarnwick::RdrAccess
