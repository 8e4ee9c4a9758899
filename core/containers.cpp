/*
 * Searches text for a character and reads leading decimal digits, answering null text with null or
 * 0.
 */
#include "rdraccess/containers.h"

namespace Tarnwick::RdrAccess {

const char* CKyrStr::strchr(const char* text, char c) noexcept {
    if (text == nullptr || c == '\0') return nullptr;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == c) return p;
    }
    return nullptr;
}

char* CKyrStr::strchr(char* text, char c) noexcept {
    return const_cast<char*>(strchr(static_cast<const char*>(text), c));
}

uint32_t CKyrStr::atoi(const char* text) noexcept {
    if (text == nullptr) return 0;
    uint32_t value = 0;
    // Stops at the first non-digit, so "12a" gives 12 and "-5" gives 0; overflow wraps modulo
    // 2^32.
    for (const char* p = text; *p >= '0' && *p <= '9'; ++p)
        value = value * 10u + static_cast<uint32_t>(*p - '0');
    return value;
}

}  // namespace Tarnwick::RdrAccess
