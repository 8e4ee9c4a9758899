// The reader's clock, the time-zone table with its holiday calendar, the bell
// schedule, the packed per-user time intervals and their codecs.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>

#include "rdraccess/payload.h"

namespace Tarnwick::RdrAccess {

// A clock value: each field a plain unsigned number (not packed digits);
// `year` is the year within the century (0 to 99).
//
// Century rule: the two-digit year yy is the year kCenturyBase + yy, so a
// reader's clock runs from 2000-01-01 00:00:00 to 2099-12-31 23:59:59. Every
// conversion below, and rdrctl's texts, follow it.
//
// A reader's clock is the site's wall-clock time and carries no time zone:
// it converts to and from std::chrono::local_seconds (and std::tm as
// localtime_r and mktime use it). A host that keeps UTC converts through
// its own time zone (for example localtime_r of the system clock, then
// FromTm).
class KYR_TIME_DATE {
public:
    static constexpr int kCenturyBase = 2000;

    uint8_t second = 0;
    uint8_t minute = 0;
    uint8_t hour = 0;
    uint8_t day = 0;
    uint8_t month = 0;
    uint8_t year = 0;

    // True when all six fields are equal.
    bool IsEquivalentTo(const KYR_TIME_DATE& other) const noexcept;

    // The full year (kCenturyBase + year).
    int FullYear() const noexcept { return kCenturyBase + year; }
    // True when the fields name a real moment: a day that exists in its
    // month and year (leap years included), hour 0-23, minute and second 0-59,
    // year 0-99.
    bool IsValid() const noexcept;

    // The moment as local time; empty when the value is not IsValid().
    std::optional<std::chrono::local_seconds> ToLocalTime() const noexcept;
    // A local time from 2000 to 2099; empty outside that range.
    static std::optional<KYR_TIME_DATE> FromLocalTime(std::chrono::local_seconds t) noexcept;

    // As a std::tm: tm_year counts from 1900, tm_mon from 0; tm_wday and
    // tm_yday are filled, tm_isdst is -1 (unknown, for mktime to decide).
    // Empty when the value is not IsValid().
    std::optional<std::tm> ToTm() const noexcept;
    // From a std::tm (as localtime_r fills it): years 2000 to 2099, a real
    // date, tm_hour 0-23, tm_min 0-59; a leap second (tm_sec 60) is taken as
    // 59. tm_wday, tm_yday and tm_isdst are not read. Empty otherwise.
    static std::optional<KYR_TIME_DATE> FromTm(const std::tm& tm) noexcept;
};

// Bit values of a day-of-week mask.
enum KYR_DAYS_OF_WEEK : int32_t {
    KYR_SUNDAY = 1,
    KYR_MONDAY = 2,
    KYR_TUESDAY = 4,
    KYR_WEDNESDAY = 8,
    KYR_THURSDAY = 16,
    KYR_FRIDAY = 32,
    KYR_SATURDAY = 64,
    KYR_HOLIDAY = 128,
};

// The two special time-zone numbers beside the table's zones 1 to 60.
enum KYR_TIMEZONE_GLOBALS : int32_t {
    KYR_TZ_ALWAYS = 0,
    KYR_TZ_NEVER = 61,
};

// One daily interval of a time zone: start and stop in the reader's time-byte
// units (0 to 240) and the days it applies to (KYR_DAYS_OF_WEEK bits).
class KYR_TIME_ZONE_INTERVAL {
public:
    uint8_t start = 0;
    uint8_t stop = 0;
    uint8_t dowMask = 0;

    KYR_TIME_ZONE_INTERVAL Clone() const { return *this; }
};

// One time zone: up to four daily intervals.
class KYR_TIME_ZONE_ELEMENT {
public:
    static constexpr int32_t KYR_NUM_TIME_ZONE_INTERVALS = 4;

    static constexpr uint8_t KYR_SUNDAY = 1;
    static constexpr uint8_t KYR_MONDAY = 2;
    static constexpr uint8_t KYR_TUESDAY = 4;
    static constexpr uint8_t KYR_WEDNESDAY = 8;
    static constexpr uint8_t KYR_THURSDAY = 16;
    static constexpr uint8_t KYR_FRIDAY = 32;
    static constexpr uint8_t KYR_SATURDAY = 64;
    static constexpr uint8_t KYR_HOLIDAY = 128;

    std::array<KYR_TIME_ZONE_INTERVAL, KYR_NUM_TIME_ZONE_INTERVALS> ptzInterval{};

    // Sets interval 1 to 4; other numbers are ignored.
    void SetInterval(int32_t sInterval, uint8_t sStart, uint8_t sStop, uint8_t sDOWMask) noexcept;
    // Interval 1 to 4, or nullptr for any other number.
    KYR_TIME_ZONE_INTERVAL* GetInterval(int32_t sInterval) noexcept;
    const KYR_TIME_ZONE_INTERVAL* GetInterval(int32_t sInterval) const noexcept;

    KYR_TIME_ZONE_ELEMENT Clone() const { return *this; }
};

// One month of the holiday calendar: day[d - 1] non-zero marks day d.
class KYR_HOLIDAY_ELEMENT {
public:
    static constexpr int32_t KYR_NUM_DAYS = 31;

    std::array<int32_t, KYR_NUM_DAYS> day{};

    KYR_HOLIDAY_ELEMENT Clone() const { return *this; }
};

// The reader's 60 time zones and its holiday calendar.
class KYR_TIME_ZONE_TABLE {
public:
    static constexpr int32_t KYR_NUM_MONTHS = 12;
    static constexpr int32_t KYR_NUM_TIME_ZONE_TABLE_ITEMS = 60;

    // holiday[m - 1] is month m.
    std::array<KYR_HOLIDAY_ELEMENT, KYR_NUM_MONTHS> holiday{};
    // timeZone[z - 1] is time zone z.
    std::array<KYR_TIME_ZONE_ELEMENT, KYR_NUM_TIME_ZONE_TABLE_ITEMS> timeZone{};

    // Mark or unmark month 1 to 12, day 1 to 31; other numbers are ignored.
    void SetHoliday(int32_t sMonth, int32_t sDay) noexcept;
    void ClearHoliday(int32_t sMonth, int32_t sDay) noexcept;
    // SetInterval on time zone 1 to 60; other zone numbers are ignored.
    void SetTimeZoneInterval(int32_t sTimeZone, int32_t sInterval, uint8_t sStart, uint8_t sStop,
                             uint8_t sDOWMask) noexcept;
    // Time zone 1 to 60, or nullptr for any other number.
    KYR_TIME_ZONE_ELEMENT* GetTimezoneElement(int32_t sElement) noexcept;
    const KYR_TIME_ZONE_ELEMENT* GetTimezoneElement(int32_t sElement) const noexcept;

    KYR_TIME_ZONE_TABLE Clone() const { return *this; }
};

// One timed bell: minute, hour, duration and days (KYR_DAYS_OF_WEEK bits).
class KYR_BELL_SCHEDULE_ELEMENT {
public:
    uint8_t min = 0;
    uint8_t hour = 0;
    uint8_t dur = 0;
    uint8_t dowMask = 0;
};

class KYR_BELL_SCHEDULE_TABLE {
public:
    static constexpr int32_t KYR_NUM_BELL_SCHEDULE_ITEMS = 100;

    std::array<KYR_BELL_SCHEDULE_ELEMENT, KYR_NUM_BELL_SCHEDULE_ITEMS> bell{};
};

// A per-user time interval in hours and minutes.
class KYR_EXT_TIME_INTERVAL {
public:
    uint8_t hour_beg = 0;
    uint8_t minute_beg = 0;
    uint8_t hour_end = 0;
    uint8_t minute_end = 0;
    uint8_t dow = 0;
};

// The same interval as it travels: begin and end minutes since midnight,
// 12 bits each, in three bytes (see kyrPackTI).
class KYR_PACKED_TIME_INTERVAL {
public:
    std::array<uint8_t, 3> be{};
    uint8_t dow = 0;
};

// An interval in minutes since midnight (kept for hosts; no operation uses it).
class KYR_EXT_TIME_INTERVAL_IN_MINUTE {
public:
    uint16_t beg = 0;
    uint16_t end = 0;
    uint8_t dow = 0;
};

// Packs begin B and end E (minutes since midnight, low 12 bits each):
// byte 0 = B bits 7-0, byte 1 = E bits 3-0 then B bits 11-8, byte 2 = E bits 11-4.
void kyrPackTI(const KYR_EXT_TIME_INTERVAL& eti, KYR_PACKED_TIME_INTERVAL& pti) noexcept;
// The reverse of kyrPackTI.
void kyrUnpackTI(const KYR_PACKED_TIME_INTERVAL& pti, KYR_EXT_TIME_INTERVAL& eti) noexcept;

// Codec of the clock: second, minute, hour, day, month, year, one byte each.
// Both reader kinds answer with it under their own response codes, so the
// decoder accepts any code; it needs the six bytes.
class CKyrTimeDate : public CKyrRspData {
public:
    static constexpr uint16_t kLen = 6;

    explicit CKyrTimeDate(KYR_TIME_DATE* s) noexcept;
    static std::unique_ptr<CKyrTimeDate> GetNewInstance();

    int32_t ToBinary(uint8_t* buf) override;
    int32_t FromBinary(const uint8_t* buf) override;
    // Hour, minute and second checks; raises a data error on refusal.
    void Verify() const;

    KYR_TIME_DATE* s;
};

// Codec of the time-zone table (768 bytes): twelve 4-byte holiday masks,
// then per zone the four start bytes, the four stop bytes and the four
// day masks.
class CKyrTimeZoneTable : public CKyrRspData {
public:
    static constexpr uint16_t kLen = 768;

    explicit CKyrTimeZoneTable(KYR_TIME_ZONE_TABLE* s) noexcept;
    static std::unique_ptr<CKyrTimeZoneTable> GetNewInstance();

    int32_t ToBinary(uint8_t* buf) override;
    int32_t FromBinary(const uint8_t* buf) override;
    // Start and stop of every interval of every zone.
    void Verify() const;

    KYR_TIME_ZONE_TABLE* s;
};

// Codec of the bell schedule (300 bytes, command only): per bell a 16-bit
// word (minute in bits 0-5, hour in bits 6-10, duration in bits 11-15) and the
// day mask. A duration above 31 does not fit its five bits and is sent as 31.
class CKyrBellScheduleTable : public CKyrCmdData {
public:
    static constexpr uint16_t kLen = 300;

    explicit CKyrBellScheduleTable(KYR_BELL_SCHEDULE_TABLE* s) noexcept;

    int32_t ToBinary(uint8_t* buf) override;
    // Minute, hour and duration of every bell.
    void Verify() const;

    KYR_BELL_SCHEDULE_TABLE* s;
};

}  // namespace Tarnwick::RdrAccess
