// Private parts of the simulator shared by its source files.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "rdraccess/sim.h"

namespace Tarnwick::RdrAccess::Sim {


struct SimLine::Impl {
    mutable std::mutex mutex;
    std::vector<std::unique_ptr<SimReaderBase>> readers;  // every reader ever added
    std::array<SimReaderBase*, 256> byAddress{};
    std::deque<SimFault> faults;
    SimLineStats stats;
    uint32_t lineRate = 0;
    uint32_t frameGapUs = 200000;
    uint32_t noiseSeed = 0x2545F491u;

    uint8_t NextNoiseByte() noexcept {
        for (;;) {
            noiseSeed ^= noiseSeed << 13;
            noiseSeed ^= noiseSeed >> 17;
            noiseSeed ^= noiseSeed << 5;
            const uint8_t b = static_cast<uint8_t>(noiseSeed >> 11);
            if (b != 0x0A && b != 0x0D) return b;  // never a start of either frame kind
        }
    }
    // Takes the first pending fault that applies to a reply of this kind to
    // `address`, if any.
    std::optional<SimFault> TakeFault(uint8_t address, bool finger);
};

// States of a session's frame parser. The hand frame runs from kSync through
// kFcsHi; a finger frame from kFingerSync3 on.
enum SimParseState : int {
    kSync = 0,
    kAddr,
    kCode,
    kLenLo,
    kLenHi,
    kData,
    kFcsLo,
    kFcsHi,
    kFirstFingerState,
    kFingerSync3 = kFirstFingerState,  // after 0x0C: waits for 0x0A
    kFingerSync4,                      // waits for 0x3E (else it was a hand frame)
    kFingerAddr,
    kFingerTotal,
    kFingerFrag,
    kFingerLenHi,  // from here on every byte travels as two hex characters
    kFingerLenLo,
    kFingerCode,
    kFingerData,
    kFingerCheckHi,  // CRC high byte, or the checksum byte
    kFingerCheckLo,
};

// First byte of a finger host frame (0C 0A 3E), and the highest address a
// finger reader can take.
inline constexpr uint8_t kFingerStart = 0x0C;
inline constexpr uint8_t kMaxFingerAddress = 32;

// One finger host frame after its check: the fragment digits (less 0x30),
// the command code and the payload. Later fragments carry no code of their
// own; `code` then holds the code of the exchange in progress (0 for none)
// and `hasCode` is false.
struct SimFingerRequest {
    uint8_t totalFragments = 1;
    uint8_t fragment = 1;
    uint8_t code = 0;
    bool hasCode = true;
    const std::vector<uint8_t>& payload;
};

// A finger reply before framing: response code (sent in fragment 1 only),
// fragment digits and payload. A NAK is code 21 with the refused command and
// the reason as its payload.
struct SimFingerReply {
    uint8_t code = 0;
    std::vector<uint8_t> payload;
    uint8_t totalFragments = 1;
    uint8_t fragment = 1;
};

inline constexpr uint8_t kFingerNakCode = 21;

// Frames a finger reply: 0D 0A 3E FF, the fragment digits, then in ASCII hex
// the length (counting the code in fragment 1), the code (fragment 1 only),
// the payload and the check (CRC high byte first, or the checksum byte).
std::vector<uint8_t> BuildFingerReplyFrame(const SimFingerReply& reply, KYR_FCS_TYPE fcs);

// Seconds since 2000-01-01 00:00:00 of a clock value (second, minute, hour,
// day, month, two-digit year); nullopt when the value is no valid date and time.
std::optional<int64_t> ClockToSeconds(const std::array<uint8_t, 6>& secMinHourDayMonYear);
std::array<uint8_t, 6> SecondsToClock(int64_t seconds);
// Seconds since 2000 of the host's clock now (UTC).
int64_t HostSecondsNow();

// Frames a reply: lead byte, start byte, host address, code (bit 7 for a long
// length), length, payload, check (low byte first), trailer.
std::vector<uint8_t> BuildReplyFrame(uint8_t code, const std::vector<uint8_t>& payload,
                                     KYR_FCS_TYPE fcs);

// Takes the line's lock in an accessor of a reader (for tests and tools).
#define SIM_LOCK std::lock_guard simLock(m_line.m_impl->mutex)

// Wire time of `bytes` bytes at `rate` bit/s with 10 bits a byte, in microseconds.
inline uint64_t WireTimeUs(uint64_t bytes, uint32_t rate) noexcept {
    return rate == 0 ? 0 : (bytes * 10u * 1000000u + rate - 1) / rate;
}

}  // namespace Tarnwick::RdrAccess::Sim
