/*
 * Converts between text of digits and packed bytes, two digits to a byte with the high nibble
 * first.
 */
#include "rdraccess/digits.h"

#include <algorithm>

namespace Tarnwick::RdrAccess {

bool KyrPackNibbles(std::string_view text, std::span<uint8_t> out) noexcept {
    // This check and the next come before the first write, so a refused text leaves `out`
    // untouched.
    if (text.size() > 2 * out.size()) return false;
    if (!std::all_of(text.begin(), text.end(), [](char c) { return KyrNibbleOf(c) >= 0; })) return false;
    // Shorter text is right-aligned: "123" into two bytes starts at nibble 1 and gives 01 23.
    std::fill(out.begin(), out.end(), uint8_t{0});
    // The last character lands in the low nibble of the last byte.
    size_t nibble = 2 * out.size() - text.size();
    for (char c : text) {
        const auto v = static_cast<uint8_t>(KyrNibbleOf(c));
        uint8_t& byte = out[nibble / 2];
        byte = static_cast<uint8_t>(nibble % 2 == 0 ? (v << 4) : (byte | v));
        ++nibble;
    }
    return true;
}

std::string KyrUnpackNibbles(std::span<const uint8_t> in) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(in.size() * 2);
    for (uint8_t b : in) {
        text.push_back(kDigits[b >> 4]);
        text.push_back(kDigits[b & 0x0F]);
    }
    return text;
}

}  // namespace Tarnwick::RdrAccess
