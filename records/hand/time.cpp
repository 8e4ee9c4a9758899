/*
 * Converts a byte-sized calendar record to and from std::chrono local time and std::tm, edits a
 * table of time zones and holidays, and encodes clock, table and bell schedule as fixed-length
 * byte layouts. The conversions return nullopt when a date or time does not fit the record. Each
 * codec works on a caller's record through a pointer: encoding verifies first and then writes
 * fields in a fixed order, and decoding reads them back in that same order. A codec with no record
 * reports success and touches nothing. The table setters take numbers counted from 1 and ignore
 * those out of range.
 */
#include "rdraccess/time.h"

#include "rdraccess/protocol_codes.h"
#include "rdraccess/validators.h"

namespace Tarnwick::RdrAccess {

namespace {
constexpr uint8_t kDurationMax = 31;  // the duration field is five bits wide
}  // namespace

bool KYR_TIME_DATE::IsEquivalentTo(const KYR_TIME_DATE& other) const noexcept {
    return second == other.second && minute == other.minute && hour == other.hour &&
           day == other.day && month == other.month && year == other.year;
}

namespace {

// Does no checking of its own. An impossible date is kept as given, so callers must test ok()
// before turning the result into a day count.
std::chrono::year_month_day DateOf(const KYR_TIME_DATE& t) noexcept {
    return std::chrono::year_month_day{std::chrono::year{t.FullYear()}, std::chrono::month{t.month},
                                       std::chrono::day{t.day}};
}

// A clock value from calendar numbers already known to be in range.
KYR_TIME_DATE Make(int fullYear, unsigned month, unsigned day, long hour, long minute, long second) noexcept {
    KYR_TIME_DATE t;
    // The year is stored as an offset from kCenturyBase. The narrowing casts here would silently
    // wrap, which is why both callers check the year first.
    t.year = static_cast<uint8_t>(fullYear - KYR_TIME_DATE::kCenturyBase);
    t.month = static_cast<uint8_t>(month);
    t.day = static_cast<uint8_t>(day);
    t.hour = static_cast<uint8_t>(hour);
    t.minute = static_cast<uint8_t>(minute);
    t.second = static_cast<uint8_t>(second);
    return t;
}

// Covers exactly the offsets 0 to 99 that IsValid accepts in the year field.
bool InCentury(int fullYear) noexcept {
    return fullYear >= KYR_TIME_DATE::kCenturyBase && fullYear <= KYR_TIME_DATE::kCenturyBase + 99;
}

}  // namespace

bool KYR_TIME_DATE::IsValid() const noexcept {
    // ok() does the calendar work: it refuses month 0, day 0, 31 April, and 29 February outside a
    // leap year. Second 60 is refused too, so FromTm has to reduce it.
    return year <= 99 && hour <= 23 && minute <= 59 && second <= 59 && DateOf(*this).ok();
}

// The result is wall-clock time with no zone attached; turning it into an instant is up to the
// caller.
std::optional<std::chrono::local_seconds> KYR_TIME_DATE::ToLocalTime() const noexcept {
    if (!IsValid()) return std::nullopt;
    using namespace std::chrono;
    return local_days{DateOf(*this)} + hours{hour} + minutes{minute} + seconds{second};
}

std::optional<KYR_TIME_DATE> KYR_TIME_DATE::FromLocalTime(std::chrono::local_seconds t) noexcept {
    using namespace std::chrono;
    // floor, not a plain cast, keeps the time of day non-negative before 1970. One second before
    // the epoch gives day -1 and 86399 seconds, that is 23:59:59, where truncation would give day
    // 0 and -1 second.
    const local_days days = floor<std::chrono::days>(t);
    const year_month_day date{days};
    const int y = static_cast<int>(date.year());
    if (!InCentury(y)) return std::nullopt;
    const hh_mm_ss<seconds> clock{t - days};
    return Make(y, static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                clock.minutes().count(), clock.seconds().count());
}

std::optional<std::tm> KYR_TIME_DATE::ToTm() const noexcept {
    if (!IsValid()) return std::nullopt;
    using namespace std::chrono;
    const year_month_day date = DateOf(*this);
    // sys_days serves only for counting days here; no zone conversion takes place.
    const sys_days days{date};
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0, so March is stored as 2.
    tm.tm_year = FullYear() - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // c_encoding counts from Sunday as 0, the same convention as tm_wday.
    tm.tm_wday = static_cast<int>(weekday{days}.c_encoding());
    // Days since 1 January, so that day itself is 0 and 1 March is 59, or 60 in a leap year.
    tm.tm_yday = static_cast<int>((days - sys_days{date.year() / January / 1}).count());
    // A negative value leaves it to mktime to work out whether daylight saving applies, as the
    // record holds no such flag.
    tm.tm_isdst = -1;
    return tm;
}

// Unlike mktime this does not normalise: tm_mon 12 is refused, not carried into the next year.
// tm_wday, tm_yday and tm_isdst are ignored.
std::optional<KYR_TIME_DATE> KYR_TIME_DATE::FromTm(const std::tm& tm) noexcept {
    // tm_year near INT_MAX must not overflow the sum.
    if (tm.tm_year < KYR_TIME_DATE::kCenturyBase - 1900 || tm.tm_year > KYR_TIME_DATE::kCenturyBase - 1900 + 99) {
        return std::nullopt;
    }
    const int y = tm.tm_year + 1900;
    if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31) return std::nullopt;
    // std::tm allows second 60 for a leap second, so it is let through here and stored as 59
    // below.
    if (tm.tm_hour < 0 || tm.tm_hour > 23 || tm.tm_min < 0 || tm.tm_min > 59 || tm.tm_sec < 0 || tm.tm_sec > 60) {
        return std::nullopt;
    }
    const auto month = static_cast<unsigned>(tm.tm_mon + 1);
    const auto day = static_cast<unsigned>(tm.tm_mday);
    // The day test above stops at 31 for every month; this one catches dates such as 30 February.
    if (!std::chrono::year_month_day{std::chrono::year{y}, std::chrono::month{month}, std::chrono::day{day}}.ok()) {
        return std::nullopt;
    }
    return Make(y, month, day, tm.tm_hour, tm.tm_min, tm.tm_sec > 59 ? 59 : tm.tm_sec);
}

// An interval number out of range changes nothing and is not reported. The values are stored
// unchecked; CKyrTimeZoneTable::Verify looks at start and stop when the table is encoded.
void KYR_TIME_ZONE_ELEMENT::SetInterval(int32_t sInterval, uint8_t sStart, uint8_t sStop,
                                        uint8_t sDOWMask) noexcept {
    KYR_TIME_ZONE_INTERVAL* iv = GetInterval(sInterval);
    if (iv == nullptr) return;
    iv->start = sStart;
    iv->stop = sStop;
    iv->dowMask = sDOWMask;
}

// Interval 1 is array element 0. The pointer refers into this element, so it must not outlive it,
// and callers must test it for null.
KYR_TIME_ZONE_INTERVAL* KYR_TIME_ZONE_ELEMENT::GetInterval(int32_t sInterval) noexcept {
    if (sInterval < 1 || sInterval > KYR_NUM_TIME_ZONE_INTERVALS) return nullptr;
    return &ptzInterval[static_cast<size_t>(sInterval - 1)];
}

const KYR_TIME_ZONE_INTERVAL* KYR_TIME_ZONE_ELEMENT::GetInterval(int32_t sInterval) const noexcept {
    // Casting const away is sound because the other overload only computes an address, and the
    // result becomes const again on return.
    return const_cast<KYR_TIME_ZONE_ELEMENT*>(this)->GetInterval(sInterval);
}

void KYR_TIME_ZONE_TABLE::SetHoliday(int32_t sMonth, int32_t sDay) noexcept {
    if (sMonth < 1 || sMonth > KYR_NUM_MONTHS) return;
    // The day limit is the same for every month, so the real length of the month is not
    // considered.
    if (sDay < 1 || sDay > KYR_HOLIDAY_ELEMENT::KYR_NUM_DAYS) return;
    holiday[static_cast<size_t>(sMonth - 1)].day[static_cast<size_t>(sDay - 1)] = 1;
}

void KYR_TIME_ZONE_TABLE::ClearHoliday(int32_t sMonth, int32_t sDay) noexcept {
    if (sMonth < 1 || sMonth > KYR_NUM_MONTHS) return;
    if (sDay < 1 || sDay > KYR_HOLIDAY_ELEMENT::KYR_NUM_DAYS) return;
    holiday[static_cast<size_t>(sMonth - 1)].day[static_cast<size_t>(sDay - 1)] = 0;
}

void KYR_TIME_ZONE_TABLE::SetTimeZoneInterval(int32_t sTimeZone, int32_t sInterval, uint8_t sStart,
                                              uint8_t sStop, uint8_t sDOWMask) noexcept {
    // Zone and interval are checked separately, one here and one in SetInterval; if either is out
    // of range the table stays as it was.
    KYR_TIME_ZONE_ELEMENT* zone = GetTimezoneElement(sTimeZone);
    if (zone != nullptr) zone->SetInterval(sInterval, sStart, sStop, sDOWMask);
}

KYR_TIME_ZONE_ELEMENT* KYR_TIME_ZONE_TABLE::GetTimezoneElement(int32_t sElement) noexcept {
    if (sElement < 1 || sElement > KYR_NUM_TIME_ZONE_TABLE_ITEMS) return nullptr;
    return &timeZone[static_cast<size_t>(sElement - 1)];
}

const KYR_TIME_ZONE_ELEMENT* KYR_TIME_ZONE_TABLE::GetTimezoneElement(
    int32_t sElement) const noexcept {
    return const_cast<KYR_TIME_ZONE_TABLE*>(this)->GetTimezoneElement(sElement);
}

// Stores begin and end as minutes of the day, 12 bits each, in three bytes. For 08:30 to 17:45, b
// is 510 (0x1FE) and e is 1065 (0x429), giving the bytes 0xFE, 0x91, 0x42. The latest time, 23:59,
// is 1439 and fits well within 12 bits.
void kyrPackTI(const KYR_EXT_TIME_INTERVAL& eti, KYR_PACKED_TIME_INTERVAL& pti) noexcept {
    const uint32_t b = eti.hour_beg * 60u + eti.minute_beg;
    const uint32_t e = eti.hour_end * 60u + eti.minute_end;
    pti.be[0] = static_cast<uint8_t>(b);
    // The shared byte: low four bits of the end go in the upper half, top four bits of the begin
    // in the lower half.
    pti.be[1] = static_cast<uint8_t>(((e & 15u) << 4) | ((b >> 8) & 15u));
    pti.be[2] = static_cast<uint8_t>(e >> 4);
    pti.dow = eti.dow;
}

void kyrUnpackTI(const KYR_PACKED_TIME_INTERVAL& pti, KYR_EXT_TIME_INTERVAL& eti) noexcept {
    // The 0xF00 mask drops the upper half of the shared byte, which belongs to the end time. With
    // 0xFE and 0x91 this gives 0x1FE, or 510 minutes.
    const uint32_t b = pti.be[0] | ((pti.be[1] << 8) & 0xF00u);
    const uint32_t e = (static_cast<uint32_t>(pti.be[2]) << 4) | (pti.be[1] >> 4);
    // Nothing is range checked here: a field with all 12 bits set, 4095, unpacks as 68:15.
    eti.hour_beg = static_cast<uint8_t>(b / 60);
    eti.minute_beg = static_cast<uint8_t>(b % 60);
    eti.hour_end = static_cast<uint8_t>(e / 60);
    eti.minute_end = static_cast<uint8_t>(e % 60);
    eti.dow = pti.dow;
}

// ---------------------------------------------------------------- clock

CKyrTimeDate::CKyrTimeDate(KYR_TIME_DATE* rec) noexcept : CKyrRspData(kLen), s(rec) {}

std::unique_ptr<CKyrTimeDate> CKyrTimeDate::GetNewInstance() {
    // With no record attached, ToBinary and FromBinary return 1 without looking at the buffer.
    return std::make_unique<CKyrTimeDate>(nullptr);
}

// Covers the time of day; the date fields are encoded as stored, and KYR_TIME_DATE::IsValid is the
// test that includes them.
void CKyrTimeDate::Verify() const {
    if (s == nullptr) return;
    VerifyHour(s->hour);
    VerifyMinute(s->minute);
    VerifySecond(s->second);
}

int32_t CKyrTimeDate::ToBinary(uint8_t* buf) {
    if (s == nullptr) return 1;
    if (buf == nullptr) return _SetError(kModule, __LINE__, KYR_ERROR_NULLBUFFER);
    // May throw CKyrDataErrorException. It runs before Init, so a refused record leaves the buffer
    // unwritten.
    Verify();
    Init(buf, kLen);
    Put(s->second);
    Put(s->minute);
    Put(s->hour);
    Put(s->day);
    Put(s->month);
    Put(s->year);
    return 1;
}

int32_t CKyrTimeDate::FromBinary(const uint8_t* buf) {
    if (s == nullptr) return 1;
    if (buf == nullptr) return _SetError(kModule, __LINE__, KYR_ERROR_NULLBUFFER);
    // rspLen must hold the received length before this call; it is what keeps the reads below
    // within the data.
    if (rspLen < kLen) return _SetError(kModule, __LINE__, KYR_ERROR_SHORTRSP);
    InitRead(buf);
    // Decoded values are not range checked, so a caller that needs a real date should ask IsValid.
    KYR_TIME_DATE t;
    t.second = GetByte();
    t.minute = GetByte();
    t.hour = GetByte();
    t.day = GetByte();
    t.month = GetByte();
    t.year = GetByte();
    *s = t;
    return 1;
}

// ---------------------------------------------------------------- time zones

CKyrTimeZoneTable::CKyrTimeZoneTable(KYR_TIME_ZONE_TABLE* rec) noexcept
    : CKyrRspData(kLen), s(rec) {}

std::unique_ptr<CKyrTimeZoneTable> CKyrTimeZoneTable::GetNewInstance() {
    return std::make_unique<CKyrTimeZoneTable>(nullptr);
}

void CKyrTimeZoneTable::Verify() const {
    if (s == nullptr) return;
    for (const KYR_TIME_ZONE_ELEMENT& zone : s->timeZone) {
        for (const KYR_TIME_ZONE_INTERVAL& iv : zone.ptzInterval) {
            VerifyTimeByte(iv.start);
            VerifyTimeByte(iv.stop);
        }
    }
}

int32_t CKyrTimeZoneTable::ToBinary(uint8_t* buf) {
    if (s == nullptr) return 1;
    if (buf == nullptr) return _SetError(kModule, __LINE__, KYR_ERROR_NULLBUFFER);
    Verify();
    Init(buf, kLen);
    for (const KYR_HOLIDAY_ELEMENT& month : s->holiday) {
        // One 32-bit word per month, with day 1 in bit 0. Holidays on the 1st and 25th give
        // 0x01000001.
        uint32_t mask = 0;
        for (size_t d = 0; d < month.day.size(); ++d) {
            if (month.day[d] != 0) mask |= 1u << d;
        }
        Put(mask);
    }
    for (const KYR_TIME_ZONE_ELEMENT& zone : s->timeZone) {
        // Each zone is laid out by column: all starts, then all stops, then all masks. Merging
        // these loops would change the byte layout, and FromBinary reads the same three runs.
        for (const KYR_TIME_ZONE_INTERVAL& iv : zone.ptzInterval) Put(iv.start);
        for (const KYR_TIME_ZONE_INTERVAL& iv : zone.ptzInterval) Put(iv.stop);
        for (const KYR_TIME_ZONE_INTERVAL& iv : zone.ptzInterval) Put(iv.dowMask);
    }
    return 1;
}

int32_t CKyrTimeZoneTable::FromBinary(const uint8_t* buf) {
    if (s == nullptr) return 1;
    if (buf == nullptr) return _SetError(kModule, __LINE__, KYR_ERROR_NULLBUFFER);
    // Bit 7 of the received code is ignored.
    if ((rspType & 0x7F) != KYR_RESP_HERE_ARE_TIME_ZONES) {
        return _SetError(kModule, __LINE__, KYR_ERROR_WRONGTYPE);
    }
    if (rspLen < kLen) return _SetError(kModule, __LINE__, KYR_ERROR_SHORTRSP);
    InitRead(buf);
    // The table is about 2 KB: decode into a copy and commit it whole.
    auto t = std::make_unique<KYR_TIME_ZONE_TABLE>();
    for (KYR_HOLIDAY_ELEMENT& month : t->holiday) {
        const uint32_t mask = GetLong();
        for (size_t d = 0; d < month.day.size(); ++d) month.day[d] = (mask >> d) & 1u;
    }
    for (KYR_TIME_ZONE_ELEMENT& zone : t->timeZone) {
        for (KYR_TIME_ZONE_INTERVAL& iv : zone.ptzInterval) iv.start = GetByte();
        for (KYR_TIME_ZONE_INTERVAL& iv : zone.ptzInterval) iv.stop = GetByte();
        for (KYR_TIME_ZONE_INTERVAL& iv : zone.ptzInterval) iv.dowMask = GetByte();
    }
    // Tested before the commit, so a read past the end leaves the caller's table as it was.
    if (Overrun()) return _SetError(kModule, __LINE__, KYR_ERROR_SHORTRSP);
    *s = *t;
    return 1;
}

// ---------------------------------------------------------------- bell schedule

CKyrBellScheduleTable::CKyrBellScheduleTable(KYR_BELL_SCHEDULE_TABLE* rec) noexcept
    : CKyrCmdData(kLen), s(rec) {}

void CKyrBellScheduleTable::Verify() const {
    if (s == nullptr) return;
    for (const KYR_BELL_SCHEDULE_ELEMENT& b : s->bell) {
        VerifyMinute(b.min);
        VerifyHour(b.hour);
        VerifyBellDuration(b.dur);
    }
}

int32_t CKyrBellScheduleTable::ToBinary(uint8_t* buf) {
    if (s == nullptr) return 1;
    if (buf == nullptr) return _SetError(kModule, __LINE__, KYR_ERROR_NULLBUFFER);
    Verify();
    Init(buf, kLen);
    for (const KYR_BELL_SCHEDULE_ELEMENT& b : s->bell) {
        // VerifyBellDuration lets 32 through, but the field holds at most 31. Without this limit,
        // 32 shifted left by 11 would fall outside the 16-bit word and be sent as 0.
        const uint32_t dur = b.dur > kDurationMax ? kDurationMax : b.dur;
        // Minute in bits 0 to 5, hour in 6 to 10, duration in 11 to 15. Duration 5 at 08:30 gives
        // 10240 + 512 + 30 = 10782, or 0x2A1E. The masks keep an unchecked hour or minute from
        // spilling into its neighbour.
        const uint32_t word = (dur << 11) | ((b.hour & 31u) << 6) | (b.min & 63u);
        Put(static_cast<uint16_t>(word));
        Put(b.dowMask);
    }
    return 1;
}

}  // namespace Tarnwick::RdrAccess
