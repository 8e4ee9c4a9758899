/*
 * Stores a local date and time as a count of ticks from the start of year 1, kept as bytes with
 * the lowest first. Both SetDateTime forms end in SetTicks and GetDateTime starts from GetTicks,
 * so byte order is handled in those two alone. The codec copies the bytes across without
 * interpreting them.
 */
#include "rdraccess/finger_time.h"

namespace Tarnwick::RdrAccess {

namespace {

using std::chrono::local_days;

// The first instant the tick count counts from.
constexpr local_days kTickEpoch{std::chrono::year{1} / std::chrono::January / 1};

}  // namespace

int64_t KYR_ML_DATE_TIME::GetTicks() const noexcept {
    uint64_t v = 0;
    // Runs from the last byte down, as that is the most significant: 0x01, 0x02 and then zeros
    // give 0x0201, or 513.
    for (size_t i = pArray.size(); i-- > 0;) v = (v << 8) | pArray[i];
    return static_cast<int64_t>(v);
}

void KYR_ML_DATE_TIME::SetTicks(int64_t ticks) noexcept {
    auto v = static_cast<uint64_t>(ticks);
    for (uint8_t& b : pArray) {
        b = static_cast<uint8_t>(v & 0xFF);
        v >>= 8;
    }
}

KYR_ML_DATE_TIME::DateTime KYR_ML_DATE_TIME::GetDateTime() const noexcept {
    return DateTime(std::chrono::time_point_cast<Ticks>(kTickEpoch)) + Ticks(GetTicks());
}

void KYR_ML_DATE_TIME::SetDateTime(DateTime t) noexcept {
    // Midnight on 1 January of year 1 gives 0.
    SetTicks((t - std::chrono::time_point_cast<Ticks>(kTickEpoch)).count());
}

bool KYR_ML_DATE_TIME::SetDateTime(int32_t year, uint32_t month, uint32_t day, uint32_t hour,
                                   uint32_t minute, uint32_t second) noexcept {
    const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{month},
                                           std::chrono::day{day}};
    // date.ok() catches days the month lacks, such as 29 February 2023. A second of 60 is refused
    // too, and a refusal leaves the stored value unchanged.
    if (year < 1 || year > 9999 || !date.ok() || hour > 23 || minute > 59 || second > 59) return false;
    const auto t = local_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
                   std::chrono::seconds(second);
    SetDateTime(std::chrono::time_point_cast<Ticks>(t));
    return true;
}

void KYR_ML_DATE_TIME::Copy(const KYR_ML_DATE_TIME* other) noexcept {
    if (other != nullptr) pArray = other->pArray;
}

CKyrMLDateTime::CKyrMLDateTime(KYR_ML_DATE_TIME* dt) noexcept : CKyrRspData(kLen), s(dt) {}

std::unique_ptr<CKyrMLDateTime> CKyrMLDateTime::GetNewInstance() { return std::make_unique<CKyrMLDateTime>(); }

int32_t CKyrMLDateTime::ToBinary(uint8_t* buf) {
    if (s == nullptr) return 1;
    if (buf == nullptr) return _SetError(kModule, __LINE__, KYR_ERROR_NULLBUFFER);
    Init(buf, kLen);
    Put(s->pArray.data(), kLen);
    return 1;
}

int32_t CKyrMLDateTime::FromBinary(const uint8_t* buf) {
    if (s == nullptr) return 1;
    if (buf == nullptr) return _SetError(kModule, __LINE__, KYR_ERROR_NULLBUFFER);
    if (rspLen < kLen) return _SetError(kModule, __LINE__, KYR_ERROR_SHORTRSP);
    InitRead(buf, kLen);
    Get(s->pArray.data(), kLen);
    return 1;
}

}  // namespace Tarnwick::RdrAccess
