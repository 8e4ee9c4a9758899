// Private parts of the simulator shared by its source files.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rdraccess/sim.h"

namespace Tarnwick::RdrAccess::Sim {

// A reply framed for the wire, and where its parts sit: what the faults that
// act on the frame need to know of either frame kind.
struct SimFramedReply {
    std::vector<uint8_t> bytes;
    size_t headerLen = 0;            // bytes before the first payload byte
    size_t payloadLen = 0;           // payload bytes before framing
    size_t bytesPerPayloadByte = 1;  // 2 where the payload travels as hex
    size_t checkAt = 0;              // the check's first byte
    void (*corruptCheck)(uint8_t& b) = nullptr;  // makes that byte wrong, the frame still parsing
    uint32_t delayMs = 0;            // the reader answers this late
};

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
    // The plan for a frame that reached its reader under `fault` (if any):
    // false when nothing at all goes out (a silent reader). `answer` has the
    // reader carry the frame out and frames its reply, content faults
    // applied. The one fault logic of both frame kinds.
    bool PlanReply(const std::optional<SimFault>& fault, SimReplyPlan& plan,
                   const std::function<SimFramedReply(const SimFault*)>& answer);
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
SimFramedReply FrameFingerReply(const SimFingerReply& reply, KYR_FCS_TYPE fcs);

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
SimFramedReply FrameHandReply(const SimReply& reply, KYR_FCS_TYPE fcs);

// Takes the line's lock in an accessor of a reader (for tests and tools).
#define SIM_LOCK std::lock_guard simLock(m_line.m_impl->mutex)

// The faults that act on the line rather than on a reply's content, for
// either frame kind. DropsLine: the frame is lost with the line (adaptor
// restart, device gone); the plan says so. ApplyDelivery: how the reply's
// bytes go out (slow, trickle, late, closed part way); false for other kinds.
bool DropsLine(const SimFault& fault, SimReplyPlan& plan);
bool ApplyDelivery(const SimFault& fault, SimReplyPlan& plan);

// Whether `count` lines fit on consecutive ports from `firstPort` (0: free
// ports anywhere); `error` says why not.
inline bool PortsFit(size_t count, uint16_t firstPort, std::string* error) {
    if (count != 0 && (firstPort == 0 || firstPort + count - 1 <= 65535)) return true;
    if (error) *error = "no lines, or ports beyond 65535";
    return false;
}

// Wire time of `bytes` bytes at `rate` bit/s with 10 bits a byte, in microseconds.
inline uint64_t WireTimeUs(uint64_t bytes, uint32_t rate) noexcept {
    return rate == 0 ? 0 : (bytes * 10u * 1000000u + rate - 1) / rate;
}

}  // namespace Tarnwick::RdrAccess::Sim
