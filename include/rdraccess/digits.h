// Packed digits: two characters to a byte, high nibble first. Used for user
// identifiers and the readers' packed decimal fields; shared by the library,
// the simulator and the tools.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace Tarnwick::RdrAccess {

// The nibble a character names: 0-9, a-f and A-F give 0 to 15; anything else -1.
constexpr int KyrNibbleOf(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Packs `text` into `out`, right-aligned over leading zero nibbles. Refuses
// (false, `out` untouched) a text longer than 2 * out.size() characters or
// holding a character that is not a hexadecimal digit.
bool KyrPackNibbles(std::string_view text, std::span<uint8_t> out) noexcept;

// Each byte as two lower-case digits, high nibble first.
std::string KyrUnpackNibbles(std::span<const uint8_t> in);

}  // namespace Tarnwick::RdrAccess
