// Windows: localtime_s, and the offset from UTC as the difference of the
// local and the UTC reading of the same moment (struct tm there has no
// tm_gmtoff).
#include "core/local_time.h"

namespace Tarnwick::RdrAccess::local_time {

std::tm Of(std::time_t t) noexcept {
    std::tm local{};
    ::localtime_s(&local, &t);
    return local;
}

int64_t UtcOffsetSeconds(std::time_t t) noexcept {
    std::tm local = Of(t);
    std::tm utc{};
    ::gmtime_s(&utc, &t);
    // Both readings as if they were UTC: their difference is the offset.
    const std::time_t localAsUtc = ::_mkgmtime(&local);
    const std::time_t utcAsUtc = ::_mkgmtime(&utc);
    return static_cast<int64_t>(localAsUtc - utcAsUtc);
}

}  // namespace Tarnwick::RdrAccess::local_time
