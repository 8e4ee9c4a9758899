// Helpers of the simulator tests: host frames built by hand and reply frames
// taken apart, independent of the library's engine.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "rdraccess/fcs.h"

namespace SimTest {

using Bytes = std::vector<uint8_t>;

// A host command frame: FF 0A addr code len [lenhi] payload check FF.
inline Bytes HostFrame(uint8_t addr, uint8_t code, const Bytes& payload = {},
                       Tarnwick::RdrAccess::KYR_FCS_TYPE fcsType = Tarnwick::RdrAccess::KYR_CRC) {
    Tarnwick::RdrAccess::CKyrFCS fcs;
    Bytes f{0xFF, 0x0A};
    auto put = [&](uint8_t b) {
        f.push_back(b);
        fcs.Update(b);
    };
    // Codes with bit 7 of their own always carry the long length form.
    const bool longLen = payload.size() >= 256 || (code & 0x80) != 0;
    put(addr);
    put(static_cast<uint8_t>(longLen ? (code | 0x80) : code));
    put(static_cast<uint8_t>(payload.size() & 0xFF));
    if (longLen) put(static_cast<uint8_t>(payload.size() >> 8));
    for (uint8_t b : payload) put(b);
    if (fcsType == Tarnwick::RdrAccess::KYR_CHECKSUM) {
        f.push_back(fcs.NegChecksum());
    } else {
        f.push_back(fcs.LoByte());
        f.push_back(fcs.HiByte());
    }
    f.push_back(0xFF);
    return f;
}

struct Reply {
    uint8_t code = 0;  // as received, bit 7 included
    Bytes payload;
    size_t skipped = 0;  // bytes before the start byte
    size_t end = 0;      // index after the last check byte
};

// Finds and checks the first reply frame in `bytes` (CRC form unless told);
// nullopt when there is none or its check fails.
inline std::optional<Reply> ParseReply(const Bytes& bytes, size_t from = 0,
                                       Tarnwick::RdrAccess::KYR_FCS_TYPE fcsType = Tarnwick::RdrAccess::KYR_CRC) {
    size_t i = from;
    while (i < bytes.size() && bytes[i] != 0x0A) ++i;
    Reply r;
    r.skipped = i - from;
    if (++i + 3 > bytes.size() || bytes[i] != 0xFF) return std::nullopt;
    Tarnwick::RdrAccess::CKyrFCS fcs;
    fcs.Update(bytes[i++]);
    r.code = bytes[i];
    fcs.Update(bytes[i++]);
    size_t len = bytes[i];
    fcs.Update(bytes[i++]);
    if (r.code & 0x80) {
        if (i >= bytes.size()) return std::nullopt;
        len += static_cast<size_t>(bytes[i]) << 8;
        fcs.Update(bytes[i++]);
    }
    const size_t checkLen = fcsType == Tarnwick::RdrAccess::KYR_CHECKSUM ? 1 : 2;
    if (i + len + checkLen > bytes.size()) return std::nullopt;
    r.payload.assign(bytes.begin() + static_cast<std::ptrdiff_t>(i),
                     bytes.begin() + static_cast<std::ptrdiff_t>(i + len));
    fcs.Update(r.payload.data(), static_cast<uint32_t>(len));
    i += len;
    if (checkLen == 1) {
        if (bytes[i] != fcs.NegChecksum()) return std::nullopt;
    } else if (bytes[i] != fcs.LoByte() || bytes[i + 1] != fcs.HiByte()) {
        return std::nullopt;
    }
    r.end = i + checkLen;
    return r;
}

// ASCII hex of the finger frames: upper-case digits, high nibble first.
inline void PutHex(Bytes& out, uint8_t b) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    out.push_back(static_cast<uint8_t>(kDigits[b >> 4]));
    out.push_back(static_cast<uint8_t>(kDigits[b & 0x0F]));
}

inline Bytes Ascii(const char* text) {
    Bytes out;
    for (const char* p = text; *p != '\0'; ++p) out.push_back(static_cast<uint8_t>(*p));
    return out;
}

// A finger host frame: FF 0C 0A 3E addr, the fragment digits, then in ASCII
// hex the length, the code (fragment 1 only), the payload and the check, FF.
inline Bytes FingerHostFrame(uint8_t addr, uint8_t code, const Bytes& payload = {},
                             Tarnwick::RdrAccess::KYR_FCS_TYPE fcsType = Tarnwick::RdrAccess::KYR_CRC,
                             uint8_t total = 1, uint8_t frag = 1) {
    Tarnwick::RdrAccess::CKyrFCS fcs;
    Bytes f{0xFF};
    for (uint8_t b : {uint8_t{0x0C}, uint8_t{0x0A}, uint8_t{0x3E}, addr, static_cast<uint8_t>(0x30 + total),
                      static_cast<uint8_t>(0x30 + frag)}) {
        f.push_back(b);
        fcs.Update(b);
    }
    auto hex = [&](uint8_t b) {
        PutHex(f, b);
        fcs.Update(b);
    };
    const size_t len = payload.size() + (frag == 1 ? 1 : 0);
    hex(static_cast<uint8_t>(len >> 8));
    hex(static_cast<uint8_t>(len & 0xFF));
    if (frag == 1) hex(code);
    for (uint8_t b : payload) hex(b);
    if (fcsType == Tarnwick::RdrAccess::KYR_CHECKSUM) {
        PutHex(f, fcs.NegChecksum());
    } else {
        PutHex(f, fcs.HiByte());
        PutHex(f, fcs.LoByte());
    }
    f.push_back(0xFF);
    return f;
}

struct FingerReply {
    uint8_t total = 0;  // digits less 0x30
    uint8_t frag = 0;
    uint8_t code = 0;  // 0 in later fragments
    Bytes payload;
    size_t skipped = 0;  // bytes before 0x0D
    size_t end = 0;      // index after the last check character
};

// Finds and checks the first finger reply in `bytes`; nullopt when there is
// none, a character is no upper-case hex digit, or its check fails.
inline std::optional<FingerReply> ParseFingerReply(
    const Bytes& bytes, size_t from = 0,
    Tarnwick::RdrAccess::KYR_FCS_TYPE fcsType = Tarnwick::RdrAccess::KYR_CRC) {
    size_t i = from;
    while (i < bytes.size() && bytes[i] != 0x0D) ++i;
    FingerReply r;
    r.skipped = i - from;
    if (i + 6 > bytes.size() || bytes[i + 1] != 0x0A || bytes[i + 2] != 0x3E || bytes[i + 3] != 0xFF) {
        return std::nullopt;
    }
    Tarnwick::RdrAccess::CKyrFCS fcs;
    fcs.Update(&bytes[i], 6);
    r.total = static_cast<uint8_t>(bytes[i + 4] - 0x30);
    r.frag = static_cast<uint8_t>(bytes[i + 5] - 0x30);
    i += 6;
    auto nibble = [](uint8_t c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    auto hex = [&](uint8_t* out) {
        if (i + 2 > bytes.size()) return false;
        const int hi = nibble(bytes[i]), lo = nibble(bytes[i + 1]);
        if (hi < 0 || lo < 0) return false;
        *out = static_cast<uint8_t>(hi << 4 | lo);
        i += 2;
        return true;
    };
    uint8_t hi = 0, lo = 0;
    if (!hex(&hi) || !hex(&lo)) return std::nullopt;
    fcs.Update(hi);
    fcs.Update(lo);
    size_t len = static_cast<size_t>(hi) << 8 | lo;
    if (r.frag == 1) {
        if (len == 0 || !hex(&r.code)) return std::nullopt;
        fcs.Update(r.code);
        --len;
    }
    for (size_t k = 0; k < len; ++k) {
        uint8_t b = 0;
        if (!hex(&b)) return std::nullopt;
        r.payload.push_back(b);
        fcs.Update(b);
    }
    uint8_t c1 = 0;
    if (!hex(&c1)) return std::nullopt;
    if (fcsType == Tarnwick::RdrAccess::KYR_CHECKSUM) {
        if (c1 != fcs.NegChecksum()) return std::nullopt;
    } else {
        uint8_t c2 = 0;
        if (!hex(&c2) || (c1 << 8 | c2) != fcs.CRC()) return std::nullopt;
    }
    r.end = i;
    return r;
}

}  // namespace SimTest
