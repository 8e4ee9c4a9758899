// The local time of the host, for each platform. Private to the library.
#pragma once

#include <cstdint>
#include <ctime>

namespace Tarnwick::RdrAccess::local_time {

// The local broken-down time of `t`.
std::tm Of(std::time_t t) noexcept;
// How far the local wall clock is ahead of UTC at `t`, daylight saving
// included, in seconds.
int64_t UtcOffsetSeconds(std::time_t t) noexcept;

}  // namespace Tarnwick::RdrAccess::local_time
