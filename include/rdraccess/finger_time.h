// The date and time a finger reader keeps in its user records: a signed
// 64-bit count of 100-nanosecond ticks since 00:00:00 on 1 January of the
// year 1 (proleptic Gregorian calendar, no time zone), low byte first.
//
// The reader's own clock travels in the six-byte KYR_TIME_DATE (see time.h).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>

#include "rdraccess/payload.h"

namespace Tarnwick::RdrAccess {

class KYR_ML_DATE_TIME {
public:
    static constexpr int32_t KYR_ML_LEN_DATE_TIME = 8;

    // One tick: 100 nanoseconds.
    using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>;
    // A date and time without time zone, at tick resolution.
    using DateTime = std::chrono::local_time<Ticks>;
    // Ticks from 0001-01-01 00:00:00 to 1970-01-01 00:00:00.
    static constexpr int64_t kTicksAtUnixEpoch = 621'355'968'000'000'000;

    int64_t GetTicks() const noexcept;
    void SetTicks(int64_t ticks) noexcept;
    // The stored tick count as a date and time, and back.
    DateTime GetDateTime() const noexcept;
    void SetDateTime(DateTime t) noexcept;
    // From calendar fields; false (nothing changed) for a date that does not
    // exist or a time outside 00:00:00 to 23:59:59.
    bool SetDateTime(int32_t year, uint32_t month, uint32_t day, uint32_t hour = 0,
                     uint32_t minute = 0, uint32_t second = 0) noexcept;

    KYR_ML_DATE_TIME Clone() const { return *this; }
    // Copies the 8 bytes of other; null changes nothing.
    void Copy(const KYR_ML_DATE_TIME* other) noexcept;

    bool operator==(const KYR_ML_DATE_TIME&) const = default;

    std::array<uint8_t, KYR_ML_LEN_DATE_TIME> pArray{};
};

// Codec of the eight bytes as they travel (unchanged both ways).
class CKyrMLDateTime : public CKyrRspData {
public:
    static constexpr uint16_t kLen = KYR_ML_DATE_TIME::KYR_ML_LEN_DATE_TIME;

    explicit CKyrMLDateTime(KYR_ML_DATE_TIME* s = nullptr) noexcept;
    static std::unique_ptr<CKyrMLDateTime> GetNewInstance();

    int32_t ToBinary(uint8_t* buf) override;
    // Any code; fewer than 8 bytes KYR_ERROR_SHORTRSP, the record unchanged.
    int32_t FromBinary(const uint8_t* buf) override;

    KYR_ML_DATE_TIME* s = nullptr;
};

}  // namespace Tarnwick::RdrAccess
