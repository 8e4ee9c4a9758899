// Process-wide settings.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace Tarnwick::RdrAccess {

// Holder of process-wide settings: static fields, no instances. The settings
// are atomics so that a value a host assigns on one thread is seen by the
// library's threads; a host sets them before it starts traffic.
class CKyrGlobals {
public:
    CKyrGlobals() = delete;

    // Bit set of VERIFICATION_FLAGS: every hand-reader check on except bit 0
    // (the reject-threshold check).
    static inline std::atomic<uint32_t> verifications{0xFFFFFFFEu};
    // Bit set of ML_VERIFICATION_FLAGS: every finger-reader check on.
    static inline std::atomic<uint32_t> mlVerifications{0xFFFFFFFFu};
    // Default of each reader's exception switch, copied when a reader is built.
    static inline std::atomic<int32_t> exceptions{0};
    // Whether the user-identifier validator accepts hexadecimal digits.
    static inline std::atomic<int32_t> allowHexID{1};
    // Whether the user-identifier validator accepts an all-zero identifier.
    static inline std::atomic<int32_t> allowZeroID{1};
    // Hand the addressed reader's data rate to the channel before every transaction.
    static inline std::atomic<int32_t> useHRBaudRates{0};
    // Drain the line after a reply was rejected as malformed.
    static inline std::atomic<int32_t> handleGarbage{1};
    // Kept for hosts that set it; no operation of the library reads it.
    static inline std::atomic<int32_t> modemAutoStart{1};
    // Upper bound, in milliseconds, on how long noise on the line may hold a
    // transaction: the drain after a malformed reply, and the bytes skipped
    // before a reply's start byte.
    static inline std::atomic<uint32_t> maxGarbageTime{5000};
    // One-character default passwords of a new hand-reader setup record, for
    // password index 0 to 4; a zero value gives an empty password.
    static inline std::array<std::atomic<uint8_t>, 5> setupDefaultPasswords{
        {'1', '2', '3', '4', '5'}};
    // One-character default passwords of a new finger-reader setup record,
    // for password index 0 to 4; a zero value gives an empty password.
    static inline std::array<std::atomic<uint8_t>, 5> mlSetupDefaultPasswords{
        {'1', '2', '3', '4', '5'}};
};

}  // namespace Tarnwick::RdrAccess
