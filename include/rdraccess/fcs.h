// Frame check sequence of both wire formats: CRC-16/XMODEM and an 8-bit sum.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace Tarnwick::RdrAccess {

// Which check a reader's frames carry.
enum KYR_FCS_TYPE : int32_t {
    KYR_CRC = 0,       // two bytes of CRC-16/XMODEM
    KYR_CHECKSUM = 1,  // one byte: the two's complement of the 8-bit sum
};

// Accumulates both checks over the covered bytes of one frame. A plain value:
// builders and scanners make a fresh one per frame (two stores).
class CKyrFCS {
public:
    CKyrFCS() noexcept = default;

    void Clear() noexcept {
        crc = 0;
        checksum = 0;
    }

    void Update(uint8_t b) noexcept {
        crc = static_cast<uint16_t>((crc << 8) ^ table[static_cast<uint8_t>((crc >> 8) ^ b)]);
        checksum = static_cast<uint8_t>(checksum + b);
    }

    void Update(const uint8_t* data, uint32_t len) noexcept {
        for (uint32_t i = 0; i < len; ++i) Update(data[i]);
    }

    // Adds only the first byte of `text` (the value 0 for an empty text), so a
    // scripting host can feed a frame one character at a time.
    void Update_VB(std::string_view text) noexcept {
        Update(text.empty() ? uint8_t{0} : static_cast<uint8_t>(text.front()));
    }

    uint8_t Checksum() const noexcept { return checksum; }
    uint16_t CRC() const noexcept { return crc; }
    uint8_t LoByte() const noexcept { return static_cast<uint8_t>(crc & 0xFF); }
    uint8_t HiByte() const noexcept { return static_cast<uint8_t>(crc >> 8); }
    // The check byte of a checksum frame: 256 minus the sum (0 for a sum of 0).
    uint8_t NegChecksum() const noexcept { return static_cast<uint8_t>(0u - checksum); }

    uint16_t crc = 0;
    uint8_t checksum = 0;

    // Entry i: the byte i shifted through eight steps of the polynomial 0x1021.
    static const std::array<uint16_t, 256> table;
};

}  // namespace Tarnwick::RdrAccess
