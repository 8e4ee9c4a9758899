/*
 * Wraps the Linux and POSIX calls for monotonic time, the processor count and thread names. The
 * functions share no state, and a failed naming call is ignored.
 */
#include "core/thread.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>
#include <algorithm>
#include <time.h>

namespace Tarnwick::RdrAccess {

namespace {
// Cut here because pthread_setname_np refuses a longer name outright instead of shortening it.
std::string CutName(std::string_view name) {
    return std::string(name.substr(0, std::min(name.size(), kKyrThreadNameMax)));
}
}  // namespace

uint32_t KyrTickCount() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u +
                        static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    // Keeps the low 32 bits. Unsigned differences survive the wrap: from 0xFFFFFFF0 to 0x10 is
    // 0x20, or 32 ms.
    return static_cast<uint32_t>(ms);
}

uint32_t KyrProcessorCount() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<uint32_t>(n);
    }
    // Used when the affinity call fails, as it does if the kernel's processor mask is larger than
    // cpu_set_t.
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<uint32_t>(online) : 1u;
}

uint64_t KyrMicroTicks() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

void KyrSetCurrentThreadName(std::string_view name) noexcept {
    // Building the cut string may throw, which would end the program in a noexcept function.
    try {
        pthread_setname_np(pthread_self(), CutName(name).c_str());
    } catch (...) {
    }
}

void KyrSetThreadName(std::thread& thread, std::string_view name) noexcept {
    // A thread that is not joinable has no valid handle to name.
    if (!thread.joinable()) return;
    try {
        pthread_setname_np(thread.native_handle(), CutName(name).c_str());
    } catch (...) {
    }
}

std::string KyrGetCurrentThreadName() {
    char buf[32] = {};
    if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
    return buf;
}

}  // namespace Tarnwick::RdrAccess
