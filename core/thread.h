// Thin platform layer of the library: named threads, the millisecond tick
// counter, re-entrant timed locks and a processor pause for short spins.
// Private to the library (not installed).
#pragma once

#include <chrono>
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

// Spins for at most `micros` microseconds until `done()` holds, pausing the
// processor between checks; returns whether it holds. For hand-overs that
// usually complete within microseconds, before falling back to blocking.
template <class Pred>
bool KyrSpinUntil(Pred&& done, uint32_t micros) {
    if (micros == 0) return done();
    const uint64_t end = KyrMicroTicks() + micros;
    for (uint32_t i = 1; i != 0; ++i) {
        if (done()) return true;
        KyrCpuRelax();
        if ((i & 15u) == 0 && KyrMicroTicks() >= end) break;
    }
    return done();
}

// Re-entrant mutex with a wait time-out, as the reader and network locks need.
using KyrRecursiveTimedMutex = std::recursive_timed_mutex;

// Takes a KyrRecursiveTimedMutex for at most `ms` milliseconds (-1: without
// limit) and releases it when it goes out of scope, if it was taken.
class KyrTimedLock {
public:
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
