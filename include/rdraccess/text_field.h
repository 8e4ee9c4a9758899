// Fixed-width 8-bit text fields of the records: one byte per character, a
// zero byte after the text when it is shorter than its field; shared by the
// library, the simulator and the tools.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace Tarnwick::RdrAccess {

// Copies at most maxChars characters from byte 0 and a zero byte after them
// when there is room; later bytes keep their values.
inline void KyrStoreText(std::span<uint8_t> dst, std::string_view s, size_t maxChars) noexcept {
    const size_t n = std::min({s.size(), maxChars, dst.size()});
    if (n != 0) std::memcpy(dst.data(), s.data(), n);
    if (n < dst.size()) dst[n] = 0;
}

// The characters up to the first zero byte or the end of the buffer.
inline std::string KyrLoadText(std::span<const uint8_t> src) {
    const auto end = std::find(src.begin(), src.end(), uint8_t{0});
    return std::string(src.begin(), end);
}

// Equal byte for byte up to and including the first zero byte of `a`.
inline bool KyrSameText(std::span<const uint8_t> a, std::span<const uint8_t> b) noexcept {
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (a[i] != b[i]) return false;
        if (a[i] == 0) return true;
    }
    return true;
}

// Overwrites a secret with zeros; the volatile stores are not dropped as
// dead by the compiler.
inline void KyrWipe(std::span<uint8_t> secret) noexcept {
    volatile uint8_t* q = secret.data();
    for (size_t i = 0; i < secret.size(); ++i) q[i] = 0;
}

}  // namespace Tarnwick::RdrAccess
