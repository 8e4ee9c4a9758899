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

}  // namespace SimTest
