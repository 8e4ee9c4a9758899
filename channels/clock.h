// Monotonic millisecond clock for the channels' time-outs.
#pragma once

#include <time.h>

#include <cstdint>

namespace Tarnwick::RdrAccess::clock {

inline int64_t NowMs() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace Tarnwick::RdrAccess::clock
