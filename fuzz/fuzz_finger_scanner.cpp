// Fuzz harness of the finger-reader reply scanner, fed byte by byte from the
// input through a buffer channel, and of the finger command frame builder.
//
// Input: byte 0 holds the options (bit 0: one-byte checksum instead of the
// CRC; bits 2-3: the record the payload goes to: raw bytes, a status for
// command 48, none, a card format); the rest is what arrives on the line,
// after which nothing more arrives.
//
// With bit 4 of the options set, the input drives the frame builder instead:
// address, code, fragment byte (number 1 to 9 in its low nibble, total in its
// high nibble), a capacity byte, then the payload. The frame must fit the
// capacity exactly as the layout says or be refused, written into a block of
// exactly that capacity, and read back as hex text it must give the binary
// image and its check.
//
// A plain model of the reply frame (sync bytes, host address, fragment
// digits, then hex text decoded two characters at a time: length, code in
// fragment 1, payload, check) says whether the bytes hold a valid reply,
// where its payload is and which error a broken one ends with. Checked: the
// scanner accepts exactly the replies the model accepts (and the record
// decodes), ends a broken one with the model's error, reports a NAK with
// its command and reason (0 for what a short NAK lacks), hands the record the
// code, the length and the payload bytes, and never reads past the frame.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "rdraccess/digits.h"
#include "fuzz/buffer_channel.h"
#include "fuzz/fuzz_check.h"
#include "rdraccess/fcs.h"
#include "rdraccess/finger_card_format.h"
#include "rdraccess/finger_reader.h"
#include "rdraccess/finger_status.h"
#include "rdraccess/globals.h"
#include "rdraccess/raw_data.h"

namespace {

using namespace Tarnwick::RdrAccess;
using rdrfuzz::BufferChannel;
using rdrfuzz::IsScanError;

class ScanReader final : public CKyrFingerReader {
public:
    using CKyrReader::SetFcsType;
};

constexpr uint8_t kNak = 21;

// What the bytes hold, by the frame layout alone.
struct Model {
    bool ok = false;
    KYR_ERROR error = KYR_ERROR_NONE;  // when not ok
    bool header = false;               // the fragment digits were read
    uint8_t total = 0, frag = 0;       // the digits minus 0x30
    uint8_t type = 0;
    uint32_t length = 0;
    std::vector<uint8_t> payload;
    size_t end = 0;  // index after the last byte the frame is made of
};

Model ModelReply(const uint8_t* d, size_t n, bool checksum) {
    Model m;
    size_t i = 0;
    auto fail = [&](KYR_ERROR e) {
        m.error = e;
        return m;
    };
    // The three sync bytes, each waited for past any other byte.
    for (uint8_t want : {uint8_t{0x0D}, uint8_t{0x0A}, uint8_t{0x3E}}) {
        while (i < n && d[i] != want) ++i;
        if (i == n) return fail(KYR_ERROR_RXTIMEOUT);
        ++i;
    }
    CKyrFCS fcs;
    fcs.Clear();
    fcs.Update(0x0D);
    fcs.Update(0x0A);
    fcs.Update(0x3E);
    if (i == n) return fail(KYR_ERROR_RXTIMEOUT);
    if (d[i] != 0xFF) return fail(KYR_ERROR_RESPONSE);
    fcs.Update(d[i++]);
    if (i + 2 > n) return fail(KYR_ERROR_RXTIMEOUT);
    m.total = static_cast<uint8_t>(d[i] - 0x30);
    fcs.Update(d[i++]);
    m.frag = static_cast<uint8_t>(d[i] - 0x30);
    fcs.Update(d[i++]);
    m.header = true;
    // Hex text from here: a missing character is a time-out, a character
    // that is no hex digit (either case) makes the frame malformed.
    std::optional<KYR_ERROR> hexError;
    auto hex = [&](uint8_t& b) {
        int v[2];
        for (int& x : v) {
            if (i >= n) {
                hexError = KYR_ERROR_RXTIMEOUT;
                return false;
            }
            x = Tarnwick::RdrAccess::KyrNibbleOf(static_cast<char>(d[i++]));
            if (x < 0) {
                hexError = KYR_ERROR_RESPONSE;
                return false;
            }
        }
        b = static_cast<uint8_t>(v[0] * 16 + v[1]);
        return true;
    };
    uint8_t hi = 0, lo = 0;
    if (!hex(hi)) return fail(*hexError);
    fcs.Update(hi);
    if (!hex(lo)) return fail(*hexError);
    fcs.Update(lo);
    m.length = 256u * hi + lo;
    if (m.frag == 1) m.length -= 1;  // the code is counted; 0 wraps and is refused
    if (m.length > CKyrFingerReader::kMaxPayload) return fail(KYR_ERROR_RESPONSE);
    if (m.frag == 1) {
        if (!hex(m.type)) return fail(*hexError);
        fcs.Update(m.type);
    }
    for (uint32_t k = 0; k < m.length; ++k) {
        uint8_t b = 0;
        if (!hex(b)) return fail(*hexError);
        fcs.Update(b);
        m.payload.push_back(b);
    }
    uint8_t c1 = 0;
    if (!hex(c1)) return fail(*hexError);
    if (checksum) {
        if (c1 != fcs.NegChecksum()) return fail(KYR_ERROR_RESPONSE);
    } else {
        uint8_t c2 = 0;
        if (!hex(c2)) return fail(*hexError);
        if (static_cast<uint16_t>(c1 << 8 | c2) != fcs.CRC()) return fail(KYR_ERROR_RESPONSE);
    }
    m.ok = true;
    m.end = i;
    return m;
}

// The hex text of `n` binary bytes at `from`, decoded; false when a character
// is no upper-case hex digit.
bool DecodeHex(const uint8_t* from, size_t n, std::vector<uint8_t>& out) {
    for (size_t k = 0; k < n; ++k) {
        const uint8_t a = from[2 * k], b = from[2 * k + 1];
        const int x = KyrNibbleOf(static_cast<char>(a)), y = KyrNibbleOf(static_cast<char>(b));
        if (x < 0 || y < 0 || (a >= 'a' && a <= 'f') || (b >= 'a' && b <= 'f')) return false;
        out.push_back(static_cast<uint8_t>(x * 16 + y));
    }
    return true;
}

// Command frame: FF 0C 0A 3E addr T F, hex text of length, [code], payload,
// check, then FF.
void CheckFrameBuilder(const uint8_t* d, size_t n, bool checksum) {
    if (n < 4) return;
    const uint8_t addr = d[0];
    const uint8_t code = d[1];
    const uint8_t fragNum = static_cast<uint8_t>((d[2] & 0x0F) % 9 + 1);
    const uint8_t total = static_cast<uint8_t>((d[2] >> 4) % 10);
    const std::span<const uint8_t> payload(d + 4, std::min<size_t>(n - 4, 0xFFFF));
    CKyrCmdDataSpecial cmd(payload);
    cmd.mFragmentNum = fragNum;
    cmd.mTotalFragments = total;
    const bool first = fragNum == 1;
    const size_t checkLen = checksum ? 1 : 2;
    const size_t imageLen = 7 + 2 + (first ? 1 : 0) + payload.size() + checkLen;
    const size_t frameLen = 7 + 2 * (imageLen - 7) + 1;
    // Room for the frame, or up to 255 bytes less.
    const size_t capacity = frameLen > d[3] ? frameLen - d[3] : 0;
    std::unique_ptr<uint8_t[]> out(new uint8_t[capacity]);
    std::vector<uint8_t> build(CKyrReader::kInBufSize);
    uint32_t buildLen = 0;
    bool codecFailed = false;
    const uint32_t written = CKyrFingerReader::BuildFrame(
        std::span<uint8_t>(out.get(), capacity), build, addr, checksum ? KYR_CHECKSUM : KYR_CRC, code, &cmd,
        &buildLen, &codecFailed);
    if (capacity < frameLen || imageLen > build.size() || payload.size() > CKyrRawData::kMaxCmdLen) {
        FUZZ_CHECK(written == 0, "finger frame builder");
        return;
    }
    FUZZ_CHECK(written == frameLen && buildLen == imageLen && !codecFailed, "finger frame builder");
    const uint8_t* f = out.get();
    const uint8_t head[] = {0xFF, 0x0C, 0x0A, 0x3E, addr, static_cast<uint8_t>(0x30 + total),
                            static_cast<uint8_t>(0x30 + fragNum)};
    FUZZ_CHECK(std::memcmp(f, head, 7) == 0 && f[frameLen - 1] == 0xFF, "finger frame builder");
    std::vector<uint8_t> image(head + 1, head + 7);
    FUZZ_CHECK(DecodeHex(f + 7, imageLen - 7, image), "finger frame builder hex text");
    FUZZ_CHECK(std::memcmp(image.data(), build.data() + 1, image.size()) == 0, "finger frame builder image");
    size_t i = 6;
    const size_t lenField = payload.size() + (first ? 1 : 0);
    FUZZ_CHECK(image[i] == (lenField >> 8) && image[i + 1] == (lenField & 0xFF), "finger frame builder length");
    i += 2;
    if (first) FUZZ_CHECK(image[i++] == code, "finger frame builder code");
    FUZZ_CHECK(payload.empty() || std::memcmp(image.data() + i, payload.data(), payload.size()) == 0,
               "finger frame builder payload");
    i += payload.size();
    CKyrFCS fcs;
    fcs.Clear();
    fcs.Update(image.data(), static_cast<uint32_t>(i));
    if (checksum) {
        FUZZ_CHECK(image[i] == fcs.NegChecksum(), "finger frame builder check");
    } else {
        FUZZ_CHECK(image[i] == fcs.HiByte() && image[i + 1] == fcs.LoByte(), "finger frame builder check");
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
    const int recordKind = (options >> 2) & 3;
    const uint8_t* line = data + 1;
    const size_t lineLen = size - 1;
    if ((options & 0x10) != 0) {
        CheckFrameBuilder(line, lineLen, checksum);
        return 0;
    }

    channel.Load(line, lineLen);

    ScanReader reader;
    reader.SetFcsType(checksum ? KYR_CHECKSUM : KYR_CRC);
    CKyrRawData raw(CKyrRawData::kMaxCmdLen, 0);
    KYR_ML_STATUS status;
    CKyrMLStatus statusCodec(&status, 48);
    KYR_ML_WIEGAND_FORMAT format;
    CKyrMLWiegandFormat formatCodec(&format);
    CKyrRspData* const records[] = {&raw, &statusCodec, nullptr, &formatCodec};
    CKyrRspData* const rsp = records[recordKind];

    const int32_t r = reader.LibScanResponse(&channel, rsp);
    const Model m = ModelReply(line, lineLen, checksum);

    if (m.header) {
        FUZZ_CHECK(reader.LibGetRxFragmentNum() == m.frag && reader.LibGetRxTotalFragments() == m.total,
                   "finger scanner fragment digits");
    }
    if (!m.ok) {
        FUZZ_CHECK(r == 0 && reader.GetError() == m.error, "finger scanner refusal");
        FUZZ_CHECK(reader.GetNAKedCommand() == 0 && reader.GetNAKReason() == 0, "finger scanner NAK fields");
        return 0;
    }
    // Nothing past the frame is read.
    FUZZ_CHECK(channel.Consumed() == m.end, "finger scanner read past the frame");
    if (m.frag == 1 && m.type == kNak) {
        FUZZ_CHECK(r == 0 && reader.GetError() == KYR_ERROR_ML_NAK, "finger scanner NAK");
        const uint8_t cmd = m.length >= 1 ? m.payload[0] : 0;
        const uint8_t why = m.length >= 2 ? m.payload[1] : 0;
        FUZZ_CHECK(reader.GetNAKedCommand() == cmd && reader.GetNAKReason() == why, "finger scanner NAK fields");
        return 0;
    }
    const uint8_t type = m.frag == 1 ? m.type : 0;
    // An empty payload reaches the record without a buffer, which raw bytes
    // refuse.
    bool decodes = recordKind != 0 || m.length > 0;
    if (recordKind == 1) decodes = m.length >= 3 && (type == 48 || type == 88);
    if (recordKind == 3) decodes = m.length >= CKyrMLWiegandFormat::kLen;
    FUZZ_CHECK(r == (decodes ? 1 : 0), "finger scanner verdict");
    if (r == 0) {
        FUZZ_CHECK(IsScanError(reader.GetError()), "finger scanner error");
        return 0;
    }
    FUZZ_CHECK(reader.GetError() == KYR_ERROR_NONE, "finger scanner error");
    FUZZ_CHECK(reader.GetScanState() == CKyrFingerReader::ML_DONE, "finger scanner state");
    if (rsp != nullptr) {
        FUZZ_CHECK(rsp->rspType == type && rsp->rspLen == m.length, "finger scanner code and length");
    }
    if (recordKind == 0) FUZZ_CHECK(raw.GetRespDataAsByteArray() == m.payload, "finger scanner payload");
    if (recordKind == 3) {
        FUZZ_CHECK(format.formatNum == (m.payload[1] << 8 | m.payload[2]) && format.bitCount == m.payload[25],
                   "finger scanner card format");
    }
    return 0;
}
