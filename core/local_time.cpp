/*
 * Converts a time to the host's local time and takes the UTC offset from that result.
 */
#include "core/local_time.h"

namespace Tarnwick::RdrAccess::local_time {

std::tm Of(std::time_t t) noexcept {
    std::tm local{};
    localtime_r(&t, &local);
    return local;
}

int64_t UtcOffsetSeconds(std::time_t t) noexcept { return Of(t).tm_gmtoff; }

}  // namespace Tarnwick::RdrAccess::local_time
