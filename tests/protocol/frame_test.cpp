// The hand-reader frame builder and the reply scanner, byte by byte.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <numeric>

#include "protocol/responder.h"
#include "rdraccess/globals.h"
#include "rdraccess/hand_reader.h"
#include "rdraccess/handle_channel.h"
#include "rdraccess/status.h"

using namespace Tarnwick::RdrAccess;
using rdrtest::Bytes;

namespace {

// A payload of fixed length that writes the given bytes (fewer is allowed).
class RawPayload : public CKyrRspData {
public:
    // `n` is the length the frame declares, while `content` may be shorter. A `result` of 0 makes
    // ToBinary fail; FromBinary does not look at it.
    RawPayload(uint16_t n, Bytes content, int32_t result = 1)
        : CKyrRspData(n), m_content(std::move(content)), m_result(result) {}
    int32_t ToBinary(uint8_t* buf) override {
        if (m_result == 0) return _SetError(kModule, __LINE__, KYR_ERROR_NULLBUFFER);
        // Copies the smaller of the two sizes, so it neither reads past the content nor writes
        // past the declared length. Bytes it does not reach stay as the frame builder left them.
        std::memcpy(buf, m_content.data(), std::min<size_t>(m_content.size(), len));
        return 1;
    }
    // Keeps the pointer and length exactly as the scanner passed them, so that a test can check
    // where the payload lies, and copies the bytes because the buffer belongs to the reader.
    int32_t FromBinary(const uint8_t* buf) override {
        seenBuf = buf;
        seenLen = rspLen;
        seenType = rspType;
        if (buf) seen.assign(buf, buf + rspLen);
        return 1;
    }
    Bytes m_content;
    int32_t m_result;
    const uint8_t* seenBuf = nullptr;
    // Stays -1 until FromBinary runs, which sets a record that was never called apart from one
    // that got an empty payload.
    int32_t seenLen = -1;
    uint8_t seenType = 0;
    Bytes seen;
};

// Returns the frame cut to its length, or an empty vector when BuildFrame refuses and returns 0.
Bytes Build(uint8_t addr, KYR_FCS_TYPE check, int32_t code, CKyrCmdData* cmd, size_t cap = 8400,
            bool* codecFailed = nullptr) {
    std::vector<uint8_t> out(cap, 0x23);
    const uint32_t n = CKyrHandReader::BuildFrame(out, addr, check, code, cmd, codecFailed);
    out.resize(n);
    return out;
}

}  // namespace

TEST(HandFrame, StatusRequestKnownBytes) {
    // After the two lead bytes come the address, the code, a zero length, the CRC with its low
    // byte first, and a closing FF. The checksum form is one byte shorter because its check is a
    // single byte.
    EXPECT_EQ(Build(1, KYR_CRC, KYR_CMD_SEND_STATUS_CRC, nullptr),
              (Bytes{0xFF, 0x0A, 0x01, 0x44, 0x00, 0x38, 0xF6, 0xFF}));
    // 01 + 44 + 00 = 45, negated BB.
    EXPECT_EQ(Build(1, KYR_CHECKSUM, KYR_CMD_SEND_STATUS_CRC, nullptr),
              (Bytes{0xFF, 0x0A, 0x01, 0x44, 0x00, 0xBB, 0xFF}));
}

TEST(HandFrame, LengthTakesTwoBytesFrom256On) {
    struct Case {
        uint16_t len;
        size_t frameLen;
        uint8_t code;
        Bytes lenBytes;
    };
    // The rows sit on both sides of the change. At 256 the code gets bit 7, turning 0x37 into
    // 0xB7, and the length goes out low byte first, so 4096 = 0x1000 becomes 00 10.
    const Case cases[] = {
        {255, 8 + 255, 0x37, {0xFF}},
        {256, 9 + 256, 0xB7, {0x00, 0x01}},
        {4096, 9 + 4096, 0xB7, {0x00, 0x10}},
    };
    for (const auto& c : cases) {
        Bytes content(c.len);
        // The values wrap to 0 after 255, which is fine because the payload is compared byte for
        // byte.
        std::iota(content.begin(), content.end(), uint8_t{0});
        RawPayload p(c.len, content);
        const Bytes f = Build(3, KYR_CRC, KYR_CMD_HERE_IS_USER_RECORD, &p);
        ASSERT_EQ(f.size(), c.frameLen) << c.len;
        EXPECT_EQ(f[3], c.code);
        EXPECT_TRUE(std::equal(c.lenBytes.begin(), c.lenBytes.end(), f.begin() + 4));
        // Index of the first payload byte: 5 with a short length, 6 with a long one.
        const size_t head = 4 + c.lenBytes.size();
        EXPECT_TRUE(std::equal(content.begin(), content.end(), f.begin() + static_cast<long>(head)));
        CKyrFCS fcs;
        // The check starts at the address, leaving out the two lead bytes, and ends with the
        // payload. For 255 bytes that is 5 - 2 + 255 = 258.
        fcs.Update(f.data() + 2, static_cast<uint32_t>(head - 2 + c.len));
        EXPECT_EQ(f[f.size() - 3], fcs.LoByte());
        EXPECT_EQ(f[f.size() - 2], fcs.HiByte());
        EXPECT_EQ(f.back(), 0xFF);
    }
}

TEST(HandFrame, CodesWithBit7KeepIt) {
    // There is no payload, so bit 7 in the result comes from the code itself and not from a long
    // length.
    const Bytes f = Build(2, KYR_CRC, KYR_CMD_ANTIPASSBACK_USER, nullptr);
    EXPECT_EQ(f[3], 0xE1);
}

TEST(HandFrame, FrameThatDoesNotFitIsRefusedAndNothingWritten) {
    RawPayload big(8392, Bytes(8392, 0x41));  // 9 framing bytes + 8392 > 8400
    std::vector<uint8_t> out(8400, 0x23);
    EXPECT_EQ(CKyrHandReader::BuildFrame(out, 1, KYR_CRC, KYR_CMD_PRINTER_PASS_THROUGH, &big), 0u);
    // No byte has changed, so the size has to be checked before the first write, not along the
    // way.
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0x23; }));
    // One byte less fills the buffer exactly, 9 + 8391 = 8400, and is accepted.
    RawPayload fits(8391, Bytes(8391, 0x41));
    EXPECT_EQ(CKyrHandReader::BuildFrame(out, 1, KYR_CRC, KYR_CMD_PRINTER_PASS_THROUGH, &fits), 8400u);
}

TEST(HandFrame, CodecThatWritesLessSendsZerosNotOldBytes) {
    RawPayload partial(4, Bytes{0x11});
    std::vector<uint8_t> out(64, 0x77);
    // The buffer is full of 0x77, so the builder has to clear the payload area before the codec
    // writes its single byte. Otherwise old memory would go out on the line.
    const uint32_t n = CKyrHandReader::BuildFrame(out, 1, KYR_CRC, KYR_CMD_BEEP, &partial);
    ASSERT_EQ(n, 12u);
    EXPECT_EQ((Bytes(out.begin() + 5, out.begin() + 9)), (Bytes{0x11, 0x00, 0x00, 0x00}));
}

TEST(HandFrame, CodecFailureIsReported) {
    RawPayload refuses(2, {}, 0);
    // A frame that does not fit also gives length 0; the flag tells that the codec was the cause.
    bool codecFailed = false;
    EXPECT_TRUE(Build(1, KYR_CRC, KYR_CMD_BEEP, &refuses, 8400, &codecFailed).empty());
    EXPECT_TRUE(codecFailed);
}

// --- Scanner over a real pseudo-terminal -----------------------------------

namespace {

// One wire image and what the scan must leave behind. `inLen` counts stored bytes and `bytesRead`
// those taken from the line, so they differ by one when a byte is rejected. An `rspLen` of -1
// means the record was never called.
struct ScanCase {
    const char* name;
    Bytes wire;
    ConnectionType type;
    KYR_FCS_TYPE check;
    int32_t result;
    KYR_ERROR error;
    CKyrHandReader::SCAN_STATE state;
    uint8_t rspType;
    int32_t rspLen;
    uint32_t inLen;
    int32_t bytesRead;
};

// Holds one pseudo-terminal per test. Each run puts a new channel on the same host handle, so
// bytes left unread by one run are seen by the next.
class Scan : public ::testing::Test {
protected:
    void SetUp() override {
        line = rdrtest::MakePty();
        ASSERT_TRUE(line.ok());
    }
    // Writes `wire` to the device side and scans it on a channel of `type`.
    int32_t Run(const Bytes& wire, ConnectionType type, CKyrHandReader& reader, CKyrRspData* rsp) {
        if (!wire.empty()) {
            // A short write would make a complete reply look like a cut one, so the count is
            // checked first.
            EXPECT_EQ(::write(line.device, wire.data(), wire.size()),
                      static_cast<ssize_t>(wire.size()));
        }
        CKyrComHandle com(type, line.host);
        // Ends the scan of a reply that stops early; everything the case sends is already written
        // by then.
        com.SetRxTimeout(150);
        return reader.LibScanResponse(&com, rsp);
    }
    rdrtest::LinePair line;
};

class TestHandReader : public CKyrHandReader {
public:
    using CKyrHandReader::CKyrHandReader;
    // The reader has to expect the same kind of check the reply was built with.
    void UseChecksum() { SetFcsType(KYR_CHECKSUM); }
};

}  // namespace

TEST_F(Scan, RepliesByteByByte) {
    const Bytes status = rdrtest::StatusReply();
    // Start byte, address FF, type, length, three status bytes, and the CRC with its low byte
    // first. The altered replies below rely on these positions.
    ASSERT_EQ(status, (Bytes{0x0A, 0xFF, 0x30, 0x03, 0x00, 0x00, 0x00, 0x8D, 0xC3}));
    Bytes swapped = status;
    std::swap(swapped[7], swapped[8]);
    // Ends after two of the three payload bytes, so the scan is left waiting for the third.
    Bytes cut(status.begin(), status.begin() + 6);
    Bytes badAddr = status;
    badAddr[1] = 0x01;
    // Bit 7 of the type announces a two-byte length, and 01 10 reads as 0x1001 = 4097, one more
    // than the largest payload accepted.
    Bytes declares4097{0x0A, 0xFF, 0xB0, 0x01, 0x10, 0x00, 0x00};
    const Bytes empty = rdrtest::HandReply(0x30, {});
    const Bytes full = rdrtest::HandReply(0x36, Bytes(4096, 0x5A));
    const Bytes checksum = rdrtest::HandReply(0x30, {1, 2, 3}, false, false, KYR_CHECKSUM);
    Bytes modemFramed = status;
    modemFramed.insert(modemFramed.begin(), {0x41, 0xFF});

    // A swapped CRC is rejected only at its second byte: the first is stored, so 8 are kept of 9
    // read. The oversized length is stored whole and refused before any payload is read. A modem
    // line wants FF directly before 0A, so a plain status, where FF comes after it, never starts a
    // frame.
    const ScanCase cases[] = {
        {"status", status, TCP, KYR_CRC, 1, KYR_ERROR_NONE, CKyrHandReader::DONE, 0x30, 3, 9, 9},
        {"lead and trail FF", rdrtest::HandReply(0x30, {0, 0, 0}, true, true), TCP, KYR_CRC, 1,
         KYR_ERROR_NONE, CKyrHandReader::DONE, 0x30, 3, 10, 10},
        {"swapped CRC", swapped, TCP, KYR_CRC, 0, KYR_ERROR_RESPONSE, CKyrHandReader::FCSH, 0, -1, 8, 9},
        {"cut in payload", cut, SERIAL, KYR_CRC, 0, KYR_ERROR_RXTIMEOUT, CKyrHandReader::DATA2, 0, -1, 6, 6},
        {"address 01", badAddr, TCP, KYR_CRC, 0, KYR_ERROR_RESPONSE, CKyrHandReader::ADDR, 0, -1, 1, 2},
        {"declares 4097", declares4097, TCP, KYR_CRC, 0, KYR_ERROR_RESPONSE, CKyrHandReader::DATA1, 0,
         -1, 5, 5},
        {"4096 accepted", full, TCP, KYR_CRC, 1, KYR_ERROR_NONE, CKyrHandReader::DONE, 0xB6, 4096,
         4096 + 7, 4096 + 7},
        {"empty payload", empty, TCP, KYR_CRC, 1, KYR_ERROR_NONE, CKyrHandReader::DONE, 0x30, 0, 6, 6},
        {"checksum", checksum, TCP, KYR_CHECKSUM, 1, KYR_ERROR_NONE, CKyrHandReader::DONE, 0x30, 3, 8, 8},
        {"modem waits for FF", modemFramed, MODEM, KYR_CRC, 1, KYR_ERROR_NONE, CKyrHandReader::DONE,
         0x30, 3, 11, 11},
        {"modem skips bare 0A", status, MODEM, KYR_CRC, 0, KYR_ERROR_RXTIMEOUT,
         CKyrHandReader::SS_SYNC, 0, -1, 9, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestHandReader reader;
        if (c.check == KYR_CHECKSUM) reader.UseChecksum();
        RawPayload rsp(0, {});
        EXPECT_EQ(Run(c.wire, c.type, reader, &rsp), c.result);
        EXPECT_EQ(reader.GetError(), c.error);
        EXPECT_EQ(reader.GetScanState(), c.state);
        EXPECT_EQ(reader.GetInLen(), c.inLen);
        // A failed scan must not reach the record, so its length is still -1.
        EXPECT_EQ(rsp.seenLen, c.rspLen);
        if (c.result == 1) {
            EXPECT_EQ(rsp.seenType, c.rspType);
            EXPECT_EQ(reader.GetCurrentResponseType(), c.rspType);
            // The record always gets a position inside the input buffer, also
            // for an empty payload.
            ASSERT_NE(rsp.seenBuf, nullptr);
            EXPECT_GE(rsp.seenBuf, reader.GetInBuf());
            EXPECT_LT(rsp.seenBuf, reader.GetInBuf() + CKyrReader::kInBufSize);
            EXPECT_EQ(rsp.seenBuf, reader.GetDataBuf());
        }
        // Bytes read are counted once each (a rejected byte is read, not stored).
        EXPECT_EQ(reader.GetRxByteCount(), c.bytesRead);
        // The buffer keeps the bytes from the first one on, including noise and lead bytes ahead
        // of the frame.
        EXPECT_TRUE(std::equal(c.wire.begin(), c.wire.begin() + c.inLen, reader.GetInBuf()));
        // Drain anything the scan left behind for the next case.
        CKyrComHandle com(TCP, line.host);
        // A trailing FF, or the two bytes behind the refused length, would otherwise be read as
        // the start of the next reply.
        com.LibDiscardInput();
    }
}

TEST_F(Scan, StatusReplyDecodesIntoTheStatusRecord) {
    TestHandReader reader;
    KYR_STATUS st;
    CKyrStatus codec(&st);
    ASSERT_EQ(Run(rdrtest::StatusReply(0x01, 0x10, 0x80), TCP, reader, &codec), 1);
    EXPECT_EQ(st.sysStat0, 0x01);
    EXPECT_EQ(st.sysStat1, 0x10);
    EXPECT_EQ(st.monStat, 0x80);
    // A record that refuses the reply makes the scan fail with its error.
    KYR_STATUS other;
    CKyrStatus wrong(&other);
    // The frame passes the scan and has three bytes like a status; only its type 0x36 differs from
    // 0x30, so the refusal comes from the record.
    EXPECT_EQ(Run(rdrtest::HandReply(0x36, {1, 2, 3}), TCP, reader, &wrong), 0);
    EXPECT_EQ(reader.GetError(), KYR_ERROR_WRONGTYPE);
}

TEST_F(Scan, LongNoiseGivesWayToTheFrame) {
    TestHandReader reader;
    Bytes wire(6000, 0x55);
    // The payload is made of start bytes, so a scanner that looked for a new frame inside a
    // payload would lose its place.
    const Bytes full = rdrtest::HandReply(0x36, Bytes(4096, 0x0A));
    wire.insert(wire.end(), full.begin(), full.end());
    // Writes from a second thread because 6000 + 4103 = 10103 bytes may be more than the line
    // holds, and the write would then block until the scan reads.
    std::thread writer([&] { EXPECT_EQ(::write(line.device, wire.data(), wire.size()), static_cast<ssize_t>(wire.size())); });
    RawPayload rsp(0, {});
    CKyrComHandle com(TCP, line.host);
    com.SetRxTimeout(1000);
    EXPECT_EQ(reader.LibScanResponse(&com, &rsp), 1);
    writer.join();
    EXPECT_EQ(rsp.seenLen, 4096);
    EXPECT_EQ(rsp.seen, Bytes(4096, 0x0A));
    // Noise may be dropped from the buffer to make room, while the read count still includes every
    // byte sent.
    EXPECT_LE(reader.GetInLen(), CKyrReader::kInBufSize);
    EXPECT_EQ(reader.GetRxByteCount(), static_cast<int32_t>(wire.size()));
}

TEST_F(Scan, DisposedReaderGetsANewBuffer) {
    TestHandReader reader;
    reader.Dispose();
    EXPECT_EQ(reader.GetInBuf(), nullptr);
    RawPayload rsp(0, {});
    // The scan has to get a buffer of its own again after Dispose has given the old one up.
    EXPECT_EQ(Run(rdrtest::StatusReply(), TCP, reader, &rsp), 1);
    ASSERT_NE(reader.GetInBuf(), nullptr);
    EXPECT_EQ(rsp.seenLen, 3);
}

TEST_F(Scan, NoiseWithoutStartByteEndsWithinTheGarbageBound) {
    const uint32_t saved = CKyrGlobals::maxGarbageTime.load();
    // Bytes keep arriving, so the receive timeout set below does not run out; this bound on noise
    // is what has to end the scan.
    CKyrGlobals::maxGarbageTime.store(200);
    rdrtest::Responder noise(line.device);
    std::atomic<bool> stop{false};
    std::thread streamer([&] {
        const Bytes chunk(64, 0x55);
        // If the bound failed, the noise would dry up after 20 seconds and the scan could still
        // end on its receive timeout instead of hanging the test.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!stop.load() && std::chrono::steady_clock::now() < end) {
            noise.WriteNow(chunk);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    TestHandReader reader;
    CKyrComHandle com(TCP, line.host);
    com.SetRxTimeout(1000);
    EXPECT_EQ(reader.LibScanResponse(&com, nullptr), 0);
    EXPECT_EQ(reader.GetError(), KYR_ERROR_RXTIMEOUT);
    EXPECT_EQ(reader.GetScanState(), CKyrHandReader::SS_SYNC);
    // Has to come before the join, which would otherwise wait for the 20 seconds to pass.
    stop.store(true);
    streamer.join();
    CKyrGlobals::maxGarbageTime.store(saved);
}

TEST(HandReaderInfo, PromVersionFromTheConfigurationText) {
    struct Case {
        const char* text;
        uint32_t version;
    };
    // The number starts after the point and ends at the first character that is no digit, so
    // "V.2x3" gives 2. No point, or nothing behind it, gives 0. The last two texts fill all 14
    // bytes, with the point at index 13 and at index 12.
    const Case cases[] = {{"AB.17", 17}, {"AB.", 0}, {"AB17", 0}, {"V.2x3", 2}, {"", 0},
                          {"ABCDEFGHIJKLM.", 0}, {"ABCDEFGHIJKL.9", 9}};
    for (const auto& c : cases) {
        std::array<uint8_t, 14> text{};
        // Copies the text without its terminator; the zero-filled array ends the shorter ones. A
        // text may have at most 14 characters.
        std::memcpy(text.data(), c.text, std::strlen(c.text));
        EXPECT_EQ(CKyrHandReader::PromVersionOf(text), c.version) << c.text;
    }
    // The number stops at the end of the 14 bytes, even without a terminator.
    std::array<uint8_t, 14> full;
    full.fill('1');
    // Leaves three digits, at indexes 11 to 13, so the result is 111.
    full[10] = '.';
    EXPECT_EQ(CKyrHandReader::PromVersionOf(full), 111u);
}
