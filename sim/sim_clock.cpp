// Clock arithmetic shared by the simulated readers of both families: a
// reader keeps its clock as seconds since 2000 plus the time it was set.
#include <chrono>

#include "sim/sim_internal.h"

namespace Tarnwick::RdrAccess::Sim {

// Converts between the readers' six-byte clock (second, minute, hour, day, month, two-digit year)
// and a signed count of seconds from 1 January 2000, and reads the host's clock on that same
// scale. Six bytes that name no real date or time give nullopt, so a caller can refuse them before
// its own clock changes.
std::optional<int64_t> ClockToSeconds(const std::array<uint8_t, 6>& t) {
    using namespace std::chrono;
    const uint8_t second = t[0], minute = t[1], hour = t[2], dayOf = t[3], monthOf = t[4], yearOf = t[5];
    const year_month_day ymd{year{2000 + yearOf}, month{monthOf}, day{dayOf}};
    if (!ymd.ok() || yearOf > 99 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    const auto days = (sys_days{ymd} - sys_days{year{2000} / January / 1}).count();
    return static_cast<int64_t>(days) * 86400 + hour * 3600 + minute * 60 + second;
}

std::array<uint8_t, 6> SecondsToClock(int64_t s) {
    using namespace std::chrono;
    // Division truncates toward zero, so a count before 2000 leaves a negative rest: -1 gives day
    // 0 and rest -1, corrected below to day -1 and rest 86399.
    int64_t days = s / 86400;
    int64_t rest = s % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    const year_month_day ymd{sys_days{year{2000} / January / 1} + std::chrono::days{days}};
    return {static_cast<uint8_t>(rest % 60),
            static_cast<uint8_t>(rest / 60 % 60),
            static_cast<uint8_t>(rest / 3600),
            static_cast<uint8_t>(static_cast<unsigned>(ymd.day())),
            static_cast<uint8_t>(static_cast<unsigned>(ymd.month())),
            static_cast<uint8_t>((static_cast<int>(ymd.year()) - 2000) % 100)};
}

int64_t HostSecondsNow() {
    const auto now = std::chrono::system_clock::now();
    const auto since2000 = now - std::chrono::sys_days{std::chrono::year{2000} / 1 / 1};
    return std::chrono::duration_cast<std::chrono::seconds>(since2000).count();
}

}  // namespace Tarnwick::RdrAccess::Sim
