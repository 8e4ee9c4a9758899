// Fuzz harness of the hand-reader reply scanner, fed byte by byte from the
// input through a channel that serves a buffer (the scan runs on the calling
// thread; the channel's own wait thread stays idle).
//
// Input: byte 0 holds the options (bit 0: one-byte checksum instead of the
// CRC; bit 1: a modem line, where the reply is led in by 0xFF; bits 2-3: the
// record the payload goes to: raw bytes, status, none, datalog); the rest is
// what arrives on the line, after which nothing more arrives.
//
// With bit 4 of the options set, the input drives the command frame builder
// instead: address, code, a capacity byte, then the payload. The frame must
// fit the capacity exactly as the layout says or be refused, written into a
// block of exactly that capacity.
//
// A plain model of the reply frame says whether the bytes hold a valid reply
// and where its payload is. Checked: the scanner accepts exactly the replies
// the model accepts (and the record decodes), hands the record the code, the
// length and the payload bytes, never reads past its buffer, and reports a
// refusal with a response, time-out or decoder error.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/buffer_channel.h"
#include "fuzz/fuzz_check.h"
#include "rdraccess/datalog.h"
#include "rdraccess/fcs.h"
#include "rdraccess/globals.h"
#include "rdraccess/hand_reader.h"
#include "rdraccess/raw_data.h"
#include "rdraccess/status.h"

namespace {

using namespace Tarnwick::RdrAccess;
using rdrfuzz::BufferChannel;
using rdrfuzz::IsScanError;

class ScanReader final : public CKyrHandReader {
public:
    using CKyrReader::SetFcsType;
};

// What the bytes hold, by the frame layout alone.
struct Model {
    bool ok = false;
    uint8_t type = 0;
    uint32_t length = 0;
    std::vector<uint8_t> payload;
};

Model ModelReply(const uint8_t* d, size_t n, bool checksum, bool modem) {
    Model m;
    size_t i = 0;
    if (modem) {
        while (i < n && d[i] != 0xFF) ++i;  // the lead-in byte
        if (i == n) return m;
        ++i;
    }
    while (i < n && d[i] != 0x0A) ++i;  // the start byte
    if (i == n) return m;
    ++i;
    CKyrFCS fcs;
    fcs.Clear();
    auto next = [&](uint8_t& b) {
        if (i >= n) return false;
        b = d[i++];
        return true;
    };
    uint8_t b = 0;
    if (!next(b) || b != 0xFF) return m;  // the host address
    fcs.Update(b);
    if (!next(m.type)) return m;
    fcs.Update(m.type);
    if (!next(b)) return m;
    fcs.Update(b);
    m.length = b;
    if (m.type & 0x80) {
        if (!next(b)) return m;
        fcs.Update(b);
        m.length += 256u * b;
    }
    if (m.length > CKyrHandReader::kMaxPayload) return m;
    for (uint32_t k = 0; k < m.length; ++k) {
        if (!next(b)) return m;
        fcs.Update(b);
        m.payload.push_back(b);
    }
    uint8_t lo = 0;
    if (!next(lo)) return m;
    if (checksum) {
        m.ok = lo == fcs.NegChecksum();
        return m;
    }
    uint8_t hi = 0;
    if (!next(hi)) return m;
    m.ok = static_cast<uint16_t>(lo | (hi << 8)) == fcs.CRC();
    return m;
}

// Command frame: FF 0A addr code len [lenH] payload check FF.
void CheckFrameBuilder(const uint8_t* d, size_t n, bool checksum) {
    if (n < 3) return;
    const uint8_t addr = d[0];
    const uint8_t code = d[1];
    const std::span<const uint8_t> payload(d + 3, std::min<size_t>(n - 3, 0xFFFF));
    const bool longLength = payload.size() >= 256;
    const size_t frameLen = 4 + (longLength ? 2 : 1) + payload.size() + (checksum ? 1 : 2) + 1;
    // Room for the frame, or up to 255 bytes less.
    const size_t capacity = frameLen > d[2] ? frameLen - d[2] : 0;
    std::unique_ptr<uint8_t[]> out(new uint8_t[capacity]);
    CKyrCmdDataSpecial cmd(payload);
    bool codecFailed = false;
    const uint32_t written =
        CKyrHandReader::BuildFrame(std::span<uint8_t>(out.get(), capacity), addr,
                                   checksum ? KYR_CHECKSUM : KYR_CRC, code, &cmd, &codecFailed);
    if (capacity < frameLen || payload.size() > CKyrRawData::kMaxCmdLen) {
        FUZZ_CHECK(written == 0, "frame builder");
        return;
    }
    FUZZ_CHECK(written == frameLen && !codecFailed, "frame builder");
    const uint8_t* f = out.get();
    FUZZ_CHECK(f[0] == 0xFF && f[1] == 0x0A && f[2] == addr && f[frameLen - 1] == 0xFF,
               "frame builder");
    FUZZ_CHECK(f[3] == (longLength ? (code | 0x80) : code), "frame builder");
    size_t i = 4;
    FUZZ_CHECK(f[i++] == (payload.size() & 0xFF), "frame builder");
    if (longLength) FUZZ_CHECK(f[i++] == (payload.size() >> 8), "frame builder");
    FUZZ_CHECK(payload.empty() || std::memcmp(f + i, payload.data(), payload.size()) == 0,
               "frame builder");
    CKyrFCS fcs;
    fcs.Clear();
    fcs.Update(f + 2, static_cast<uint32_t>(i - 2 + payload.size()));
    i += payload.size();
    if (checksum) {
        FUZZ_CHECK(f[i] == fcs.NegChecksum(), "frame builder");
    } else {
        FUZZ_CHECK(f[i] == (fcs.CRC() & 0xFF) && f[i + 1] == (fcs.CRC() >> 8), "frame builder");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // Noise before a reply is bounded by count here, not by time.
    CKyrGlobals::maxGarbageTime = 0xFFFFFFFFu;
    static BufferChannel channel;

    const uint8_t options = data[0];
    const bool checksum = (options & 1) != 0;
    const bool modem = (options & 2) != 0;
    const int recordKind = (options >> 2) & 3;
    const uint8_t* line = data + 1;
    const size_t lineLen = size - 1;
    if ((options & 0x10) != 0) {
        CheckFrameBuilder(line, lineLen, checksum);
        return 0;
    }

    channel.Load(line, lineLen);
    channel.SetConnectionType(modem ? MODEM : SERIAL);

    ScanReader reader;
    reader.SetFcsType(checksum ? KYR_CHECKSUM : KYR_CRC);
    CKyrRawData raw(CKyrRawData::kMaxCmdLen, 0);
    KYR_STATUS status;
    CKyrStatus statusCodec(&status);
    KYR_DATALOG datalog;
    CKyrDatalog datalogCodec(&datalog);
    CKyrRspData* const records[] = {&raw, &statusCodec, nullptr, &datalogCodec};
    CKyrRspData* const rsp = records[recordKind];

    const int32_t r = reader.LibScanResponse(&channel, rsp);
    const Model m = ModelReply(line, lineLen, checksum, modem);

    bool decodes = m.ok;
    if (m.ok && recordKind == 1) {
        decodes = m.length >= 3 && (m.type == 48 || m.type == 52 || m.type == 88);
    }
    if (m.ok && recordKind == 3) decodes = m.length >= 18 && (m.type & 0x7F) == 56;
    FUZZ_CHECK(r == (decodes ? 1 : 0), "scanner verdict");
    if (r == 0) {
        FUZZ_CHECK(IsScanError(reader.GetError()), "scanner error");
        return 0;
    }
    FUZZ_CHECK(reader.GetError() == KYR_ERROR_NONE, "scanner error");
    FUZZ_CHECK(reader.GetScanState() == CKyrHandReader::DONE, "scanner state");
    if (rsp != nullptr) {
        FUZZ_CHECK(rsp->rspType == m.type && rsp->rspLen == m.length, "scanner code and length");
    }
    // The reader keeps the payload where it received it.
    const uint8_t* kept = reader.GetDataBuf();
    FUZZ_CHECK(kept != nullptr, "scanner payload");
    FUZZ_CHECK(m.length == 0 || std::memcmp(kept, m.payload.data(), m.length) == 0,
               "scanner payload");
    if (recordKind == 0) {
        FUZZ_CHECK(raw.GetRespDataAsByteArray() == m.payload, "scanner payload");
    }
    return 0;
}
