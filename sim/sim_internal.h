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
    std::vector<std::unique_ptr<SimHandReader>> readers;  // every reader ever added
    std::array<SimHandReader*, 256> byAddress{};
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
            if (b != 0x0A) return b;  // never a start of frame
        }
    }
    // Takes the first pending fault that applies to `address`, if any.
    std::optional<SimFault> TakeFault(uint8_t address);
};

// Frames a reply: lead byte, start byte, host address, code (bit 7 for a long
// length), length, payload, check (low byte first), trailer.
std::vector<uint8_t> BuildReplyFrame(uint8_t code, const std::vector<uint8_t>& payload,
                                     KYR_FCS_TYPE fcs);

// Wire time of `bytes` bytes at `rate` bit/s with 10 bits a byte, in microseconds.
inline uint64_t WireTimeUs(uint64_t bytes, uint32_t rate) noexcept {
    return rate == 0 ? 0 : (bytes * 10u * 1000000u + rate - 1) / rate;
}

}  // namespace Tarnwick::RdrAccess::Sim
