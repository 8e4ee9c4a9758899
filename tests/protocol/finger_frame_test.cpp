// The finger-reader frame builder and the reply scanner, byte by byte, with
// the fragment sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "protocol/responder.h"
#include "rdraccess/finger_reader.h"
#include "rdraccess/globals.h"
#include "rdraccess/handle_channel.h"

using namespace Tarnwick::RdrAccess;
using rdrtest::Bytes;

namespace {

// Checks the two halves of the finger-reader protocol without the command layer: building a frame
// into caller buffers, and scanning a reply from a pseudo-terminal. The builder tests go through
// Build, which turns a refused frame into an empty vector, and compare exact bytes and size
// limits. The scanner tests go through Run, which writes a whole reply, scans it and then gathers
// what the scan left unread. RawPayload serves both sides, as the encoder and as the record of
// what the scanner delivered. The two tests with long or endless noise drive the scanner directly
// and feed it from a second thread.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A payload that writes the given bytes (fewer is allowed), or fails, and
// records what a reply handed it.
class RawPayload : public CKyrRspData {
public:
    // The announced length and the content are given separately, so a test can claim more bytes
    // than it writes. A result of 0 makes the encoder fail after it has been counted.
    RawPayload(uint16_t n, Bytes content, int32_t result = 1)
        : CKyrRspData(n), m_content(std::move(content)), m_result(result) {}
    int32_t ToBinary(uint8_t* buf) override {
        ++encodes;
        if (m_result == 0) return _SetError(kModule, __LINE__, KYR_ERROR_SHORTRSP);
        // Only the bytes at hand are written and the rest of the buffer is left alone, so zeros
        // after a short content must come from the builder.
        std::copy_n(m_content.begin(), std::min<size_t>(m_content.size(), len), buf);
        return 1;
    }
    int32_t FromBinary(const uint8_t* buf) override {
        ++decodes;
        // The pointer leads into the reader's own buffer and is kept only to compare addresses.
        // The bytes are copied separately, as the next scan may overwrite them.
        seenBuf = buf;
        seenLen = rspLen;
        seenType = rspType;
        if (buf) seen.assign(buf, buf + rspLen);
        return 1;
    }
    Bytes m_content;
    int32_t m_result;
    int encodes = 0;
    int decodes = 0;
    const uint8_t* seenBuf = nullptr;
    // The starting values -1 and EE differ from what an empty reply gives, so a decode with length
    // 0 can be told from no decode.
    int32_t seenLen = -1;
    uint8_t seenType = 0xEE;
    Bytes seen;
};

// A request for a later fragment of a reply: no payload, total digit '0'.
class LaterFragmentRequest : public CKyrCmdData {
public:
    explicit LaterFragmentRequest(uint8_t n) : CKyrCmdData(0) { mFragmentNum = n; }
    uint8_t GetAsciiTotalFragments() override { return '0'; }
    int32_t ToBinary(uint8_t*) override { return 1; }
};

Bytes Build(uint8_t addr, KYR_FCS_TYPE check, int32_t code, CKyrCmdData* cmd, size_t outCap = 8400,
            size_t buildCap = 4200, bool* codecFailed = nullptr) {
    // Both buffers start out filled with 23 instead of zero. A byte that the builder failed to set
    // would then show up in the frame and not pass for a cleared one.
    Bytes out(outCap, 0x23);
    Bytes build(buildCap, 0x23);
    uint32_t buildLen = 0;
    const uint32_t n = CKyrFingerReader::BuildFrame(out, build, addr, check, code, cmd, &buildLen, codecFailed);
    // The builder returns the frame length, or 0 when it refuses, so an empty result means that no
    // frame was built.
    out.resize(n);
    return out;
}

class TestFingerReader : public CKyrFingerReader {
public:
    using CKyrFingerReader::CKyrFingerReader;
    void UseChecksum() { SetFcsType(KYR_CHECKSUM); }
};

}  // namespace

// ---------------------------------------------------------------------------
// Builder

TEST(FingerFrame, StatusRequestKnownBytes) {
    const Bytes head{0xFF, 0x0C, 0x0A, 0x3E, 0x01, 0x31, 0x31};
    const Bytes crc = Build(1, KYR_CRC, KYR_ML_CMD_SEND_STATUS_CRC, nullptr);
    // The CRC frame has 7 header bytes, 2 characters each for 2 length, 1 code and 2 check bytes,
    // and the closing FF: 7 + 10 + 1 = 18. With a checksum there is one check byte less, which
    // gives 16.
    EXPECT_EQ(crc.size(), 18u);
    EXPECT_EQ(crc, Concat({head, Text("000130F349"), {0xFF}}));
    const Bytes sum = Build(1, KYR_CHECKSUM, KYR_ML_CMD_SEND_STATUS_CRC, nullptr);
    EXPECT_EQ(sum.size(), 16u);
    // The checksum brings the sum to zero in its low byte. From 0C to the code, 0C + 0A + 3E + 01
    // + 31 + 31 + 00 + 01 + 30 is E8, and E8 + 18 = 100 hex. The leading FF is not part of the
    // sum.
    EXPECT_EQ(sum, Concat({head, Text("00013018"), {0xFF}}));
}

TEST(FingerFrame, SecondFragmentRequestCarriesNoCodeAndNoPayload) {
    LaterFragmentRequest req(2);
    const Bytes frame = Build(7, KYR_CRC, KYR_ML_CMD_GET_USER_BY_ID, &req);
    ASSERT_EQ(frame.size(), 16u);
    CKyrFCS fcs;
    // The check covers the header after the leading FF and the length as its two binary bytes, not
    // as the four characters that travel. The code handed to the builder does not appear, because
    // this is fragment 2.
    for (uint8_t b : {0x0C, 0x0A, 0x3E, 0x07, 0x30, 0x32, 0x00, 0x00}) fcs.Update(b);
    char check[5];
    std::snprintf(check, sizeof check, "%04X", fcs.CRC());
    EXPECT_EQ(frame, Concat({{0xFF, 0x0C, 0x0A, 0x3E, 0x07, '0', '2'}, Text("0000"), Text(check), {0xFF}}));
}

TEST(FingerFrame, PayloadTravelsAsUpperCaseHexAfterTheCode) {
    // The idle-mode payload of 300 seconds, high byte first.
    RawPayload idle(2, {0x01, 0x2C});
    const Bytes frame = Build(3, KYR_CRC, KYR_ML_CMD_SET_IDLE_MODE, &idle);
    // That is 22 bytes. The length field says 3, as it counts the code and the two payload bytes
    // but neither itself nor the check.
    ASSERT_EQ(frame.size(), 7u + 2 * (2 + 1 + 2 + 2) + 1);
    EXPECT_EQ(Bytes(frame.begin() + 7, frame.begin() + 17), Text("000339012C"));
    // A codec that writes less than its length sends zeros after it.
    RawPayload shortWrite(4, {0xAB});
    const Bytes padded = Build(3, KYR_CRC, KYR_ML_CMD_TEST_MSG, &shortWrite);
    EXPECT_EQ(Bytes(padded.begin() + 7, padded.begin() + 21), Text("00057EAB000000"));
}

TEST(FingerFrame, NothingIsBuiltThatDoesNotFit) {
    // 4188 payload bytes fill the 4200-byte build buffer exactly with a CRC.
    RawPayload fits(4188, {});
    const Bytes frame = Build(1, KYR_CRC, KYR_ML_CMD_TEST_MSG, &fits);
    // The build buffer holds the binary form without the closing FF: 7 + 2 + 1 + 4188 + 2 = 4200.
    // As hex text with the FF this becomes 8394 bytes, so the build buffer is the limit reached
    // first and not the output buffer.
    EXPECT_EQ(frame.size(), 7u + 2 * (2 + 1 + 4188 + 2) + 1);
    EXPECT_LE(frame.size(), 8400u);
    RawPayload tooLong(4189, {});
    EXPECT_TRUE(Build(1, KYR_CRC, KYR_ML_CMD_TEST_MSG, &tooLong).empty());
    // The size is checked before the encoder runs, so an oversized payload cannot write past the
    // build buffer.
    EXPECT_EQ(tooLong.encodes, 0);
    // The checksum's one byte less leaves room for one more payload byte.
    EXPECT_FALSE(Build(1, KYR_CHECKSUM, KYR_ML_CMD_TEST_MSG, &tooLong).empty());
    // An output buffer one byte short of the frame.
    EXPECT_TRUE(Build(1, KYR_CRC, KYR_ML_CMD_SEND_STATUS_CRC, nullptr, 17).empty());
    // A status request needs 7 + 2 + 1 + 2 = 12 bytes in the build buffer, so 11 is refused. The
    // next line shows that 18 and 12 together are just enough.
    EXPECT_TRUE(Build(1, KYR_CRC, KYR_ML_CMD_SEND_STATUS_CRC, nullptr, 8400, 11).empty());
    EXPECT_EQ(Build(1, KYR_CRC, KYR_ML_CMD_SEND_STATUS_CRC, nullptr, 18, 12).size(), 18u);
    // An encoder that returns 0 stops the frame.
    RawPayload refuses(2, {}, 0);
    bool failed = false;
    EXPECT_TRUE(Build(1, KYR_CRC, KYR_ML_CMD_TEST_MSG, &refuses, 8400, 4200, &failed).empty());
    // The flag tells a refusing encoder from a lack of room, as both give an empty frame.
    EXPECT_TRUE(failed);
}

TEST(FingerFrame, ReplyBuilderGivesTheExampleFrames) {
    Bytes out(64);
    const uint8_t status[] = {0x01, 0x00, 0x00};
    // A reply has a 6-byte head and no closing FF, so its last character belongs to the check.
    // Length 0004 counts the code 30 and three status bytes.
    out.resize(CKyrFingerReader::BuildReply(out, 1, 1, 0x30, status, KYR_CRC));
    EXPECT_EQ(out, Concat({{0x0D, 0x0A, 0x3E, 0xFF, 0x31, 0x31}, Text("0004300100007D5A")}));
    // The resize above cut the vector down to the first reply, so it needs its full size back
    // before it can serve as a buffer again.
    out.assign(64, 0);
    const uint8_t nak[] = {0x33, 0x04};
    out.resize(CKyrFingerReader::BuildReply(out, 1, 1, KYR_ML_RESP_NAK, nak, KYR_CRC));
    EXPECT_EQ(out, Concat({{0x0D, 0x0A, 0x3E, 0xFF, 0x31, 0x31}, Text("000315330404B6")}));
    // The scripted replies of the other tests come from this helper, so it has to agree byte for
    // byte with the library's builder.
    EXPECT_EQ(out, rdrtest::FingerReply(0x15, {0x33, 0x04}));
}

TEST(FingerFrame, FragmentSizesByFlashVersion) {
    struct Case {
        int32_t version, max, first;
    };
    const Case cases[] = {{0, 722, 721},  {20, 722, 721},  {21, 632, 631},
                          {105, 632, 631}, {-1, 632, 631}};
    // Versions 0 to 20 take the larger fragments. The change comes at 21, and the unknown version
    // -1 gets the smaller size. The first fragment gives up one byte to the code, so both kinds
    // fill the same frame: 7 + 2 * (2 + 722 + 2) + 1 = 1460, and 1280 for 632.
    for (const Case& c : cases) {
        EXPECT_EQ(CKyrFingerCommands::GetMLMsgFragMaxDataLen(c.version), c.max) << c.version;
        EXPECT_EQ(CKyrFingerCommands::GetMLMsgFirstFragMaxDataLen(c.version), c.first) << c.version;
        // A full fragment with CRC is at most the frame size of its version.
        const int32_t frame = 7 + 2 * (2 + c.max + 2) + 1;
        EXPECT_EQ(frame, c.max == 722 ? 1460 : 1280) << c.version;
    }
}

// ---------------------------------------------------------------------------
// Scanner

namespace {

class FingerScan : public ::testing::Test {
protected:
    void SetUp() override {
        line = rdrtest::MakePty();
        ASSERT_TRUE(line.ok());
    }
    // The whole reply is written before the scan begins, in the same thread, so it must be short
    // enough for the pseudo-terminal to hold. Longer input needs a writer thread, as in the noise
    // tests.
    int32_t Run(const Bytes& wire, CKyrFingerReader& reader, CKyrRspData* rsp, uint32_t rxTimeout = 150) {
        if (!wire.empty()) {
            EXPECT_EQ(::write(line.device, wire.data(), wire.size()), static_cast<ssize_t>(wire.size()));
        }
        CKyrComHandle com(SERIAL, line.host);
        com.SetRxTimeout(rxTimeout);
        const int32_t r = reader.LibScanResponse(&com, rsp);
        // What the scan did not read, for the check that nothing past the
        // payload was read.
        left.clear();
        uint8_t b = 0;
        com.SetRxTimeout(20);
        // The short time-out ends the gathering soon after the line runs dry, and the limit of 64
        // bytes bounds it in any case.
        for (int i = 0; i < 64 && com.RxByte(b) && com.LibGetRxCount() == 1; ++i) left.push_back(b);
        return r;
    }
    rdrtest::LinePair line;
    Bytes left;
};

const Bytes kHead{0x0D, 0x0A, 0x3E, 0xFF, 0x31, 0x31};

}  // namespace

TEST_F(FingerScan, ExampleStatusReplyIsFragmentOneOfOne) {
    TestFingerReader reader;
    RawPayload rsp(0, {});
    ASSERT_EQ(Run(Concat({kHead, Text("0004300100007D5A")}), reader, &rsp), 1);
    EXPECT_EQ(reader.GetError(), KYR_ERROR_NONE);
    EXPECT_EQ(reader.GetScanState(), CKyrFingerReader::ML_DONE);
    EXPECT_EQ(rsp.seenType, 0x30);
    EXPECT_EQ(rsp.seen, (Bytes{0x01, 0x00, 0x00}));
    EXPECT_EQ(reader.GetCurrentResponseType(), 0x30);
    EXPECT_EQ(reader.LibGetRxFragmentNum(), 1);
    EXPECT_EQ(reader.LibGetRxTotalFragments(), 1);
    EXPECT_EQ(rsp.seenBuf, reader.GetDataBuf());
    // Sync bytes and digits are stored as received, the hex part decoded.
    EXPECT_EQ(reader.GetInLen(), 6 + 8);
    EXPECT_EQ(Bytes(reader.GetInBuf(), reader.GetInBuf() + 14),
              Concat({kHead, {0x00, 0x04, 0x30, 0x01, 0x00, 0x00, 0x7D, 0x5A}}));
    EXPECT_TRUE(left.empty());
}

TEST_F(FingerScan, ExampleNakSetsTheRefusedCommandAndReason) {
    TestFingerReader reader;
    RawPayload rsp(0, {});
    EXPECT_EQ(Run(Concat({kHead, Text("000315330404B6")}), reader, &rsp), 0);
    EXPECT_EQ(reader.GetError(), KYR_ERROR_ML_NAK);
    EXPECT_EQ(reader.GetNAKedCommand(), KYR_ML_CMD_GET_NEXT_USER);
    EXPECT_EQ(reader.GetNAKReason(), ML_NAK_EndOfUserRecords);
    // A NAK ends the scan before the reply record is touched, so the caller's data and the
    // response type stay as they were.
    EXPECT_EQ(rsp.decodes, 0);
    EXPECT_EQ(reader.GetCurrentResponseType(), 0);
    // A reason outside the table is kept as received.
    EXPECT_EQ(Run(rdrtest::FingerReply(0x15, {0x30, 0xC8}), reader, &rsp), 0);
    EXPECT_EQ(static_cast<int>(reader.GetNAKReason()), 0xC8);
    // The next reply that is no NAK clears the fields.
    EXPECT_EQ(Run(rdrtest::FingerStatus(), reader, &rsp), 1);
    EXPECT_EQ(reader.GetNAKedCommand(), 0);
    EXPECT_EQ(reader.GetNAKReason(), 0);
}

TEST_F(FingerScan, MalformedRepliesEndWithTheirErrorAndReadNothingPastThePayload) {
    const Bytes good = rdrtest::FingerStatus(0x30, 1, 2, 3);
    Bytes badSync = good;
    badSync[2] = 0x3C;  // '<' instead of '>': never synchronises
    Bytes badAddr = good;
    badAddr[3] = 0x01;
    Bytes nonHex = good;
    nonHex[10] = 'G';  // the first character of the code
    Bytes missing(good.begin(), good.end() - 1);  // the last check character never comes
    Bytes badCrc = good;
    // The last digit is swapped for another valid hex digit, so that only the comparison of the
    // check can fail and not the decoding.
    badCrc[good.size() - 1] = badCrc[good.size() - 1] == '0' ? '1' : '0';
    const Bytes sumGood = rdrtest::FingerReply(0x30, {1, 2, 3}, 1, 1, KYR_CHECKSUM);
    Bytes badSum = sumGood;
    badSum[sumGood.size() - 1] = badSum[sumGood.size() - 1] == '0' ? '1' : '0';
    // Sent after each frame: what the scan must leave unread.
    const Bytes trailer = Text("0D");

    // The byte count and the bytes left measure different things. For the non-hex case the frame
    // has 22 bytes and the scan takes 11 of them: 6 head bytes, 4 length characters and the G. The
    // count is 8, since the broken pair is not counted, and 22 - 11 + 2 = 13 bytes stay on the
    // line, trailer included.
    struct Case {
        const char* what;
        Bytes wire;
        KYR_FCS_TYPE check;
        int32_t result;
        KYR_ERROR error;
        CKyrFingerReader::ML_SCAN_STATE state;
        int decodes;
        int32_t rxBytes;  // bytes examined (a hex pair counts once)
        bool trail;       // the trailer follows the frame
        size_t left;      // bytes the scan leaves on the line
    };
    const size_t n = good.size();
    const Case cases[] = {
        {"accepted", good, KYR_CRC, 1, KYR_ERROR_NONE, CKyrFingerReader::ML_DONE, 1, 6 + 8, true, 2},
        {"accepted with checksum", sumGood, KYR_CHECKSUM, 1, KYR_ERROR_NONE, CKyrFingerReader::ML_DONE, 1,
         6 + 7, true, 2},
        {"bad sync", badSync, KYR_CRC, 0, KYR_ERROR_RXTIMEOUT, CKyrFingerReader::ML_ESYNC4, 0,
         static_cast<int32_t>(n + 2), true, 0},
        {"address not FF", badAddr, KYR_CRC, 0, KYR_ERROR_RESPONSE, CKyrFingerReader::ML_ADDR, 0, 4, true,
         n - 4 + 2},
        {"non-hex character", nonHex, KYR_CRC, 0, KYR_ERROR_RESPONSE, CKyrFingerReader::ML_TYPE, 0, 8, true,
         n - 11 + 2},
        {"missing character", missing, KYR_CRC, 0, KYR_ERROR_RXTIMEOUT, CKyrFingerReader::ML_FCSL, 0, 6 + 7,
         false, 0},
        {"first-fragment length 0", Concat({kHead, Text("0000")}), KYR_CRC, 0, KYR_ERROR_RESPONSE,
         CKyrFingerReader::ML_TYPE, 0, 8, true, 2},
        {"length 4097", Concat({kHead, Text("1002")}), KYR_CRC, 0, KYR_ERROR_RESPONSE,
         CKyrFingerReader::ML_TYPE, 0, 8, true, 2},
        {"bad CRC", badCrc, KYR_CRC, 0, KYR_ERROR_RESPONSE, CKyrFingerReader::ML_FCSL, 0, 6 + 8, true, 2},
        {"bad checksum", badSum, KYR_CHECKSUM, 0, KYR_ERROR_RESPONSE, CKyrFingerReader::ML_FCSH, 0, 6 + 7,
         true, 2},
        {"NAK of length 0", rdrtest::FingerReply(0x15, {}), KYR_CRC, 0, KYR_ERROR_ML_NAK,
         CKyrFingerReader::ML_DONE, 0, 6 + 5, true, 2},
        {"NAK of length 1", rdrtest::FingerReply(0x15, {0x33}), KYR_CRC, 0, KYR_ERROR_ML_NAK,
         CKyrFingerReader::ML_DONE, 0, 6 + 6, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestFingerReader reader;
        // The reader must know the kind of check before the scan, because it decides whether one
        // or two bytes are read after the payload.
        if (c.check == KYR_CHECKSUM) reader.UseChecksum();
        RawPayload rsp(0, {});
        EXPECT_EQ(Run(c.trail ? Concat({c.wire, trailer}) : c.wire, reader, &rsp), c.result);
        EXPECT_EQ(reader.GetError(), c.error);
        EXPECT_EQ(reader.GetScanState(), c.state);
        EXPECT_EQ(rsp.decodes, c.decodes);
        EXPECT_EQ(reader.GetRxByteCount(), c.rxBytes);
        EXPECT_LE(reader.GetInLen(), CKyrReader::kInBufSize);
        EXPECT_EQ(left.size(), c.left);
        if (c.left >= 2) {
            // The leftover must end in the untouched trailer, which proves that the scan stopped
            // where the table says and lost nothing later.
            EXPECT_EQ(Bytes(left.end() - 2, left.end()), trailer);
        }
        if (c.error == KYR_ERROR_ML_NAK) {
            // What the payload lacks reads as 0.
            EXPECT_EQ(static_cast<int>(reader.GetNAKedCommand()), c.rxBytes == 6 + 6 ? 0x33 : 0);
            EXPECT_EQ(reader.GetNAKReason(), 0);
        }
    }
}

TEST_F(FingerScan, LaterFragmentsHaveNoCodeAndAnEmptyReplyHasNoBuffer) {
    TestFingerReader reader;
    RawPayload rsp(0, {});
    // Fragment 2 of 3: the two characters after the length are payload.
    ASSERT_EQ(Run(rdrtest::FingerReply(-1, {0x30, 0x31}, 3, 2), reader, &rsp), 1);
    // Here 30 is the first payload byte. Taking it for a code would set the type to 30 and lose a
    // byte of the user's data.
    EXPECT_EQ(rsp.seenType, 0);
    EXPECT_EQ(rsp.seen, (Bytes{0x30, 0x31}));
    EXPECT_EQ(reader.LibGetRxFragmentNum(), 2);
    EXPECT_EQ(reader.LibGetRxTotalFragments(), 3);
    // A first fragment of length 1 carries the code only.
    RawPayload empty(0, {});
    ASSERT_EQ(Run(rdrtest::FingerReply(0x34, {}), reader, &empty), 1);
    EXPECT_EQ(empty.seenBuf, nullptr);
    EXPECT_EQ(empty.seenLen, 0);
    EXPECT_EQ(empty.seenType, 0x34);
}

TEST_F(FingerScan, LowerCaseDigitsDecodeAsDigits) {
    TestFingerReader reader;
    RawPayload rsp(0, {});
    const Bytes wire = rdrtest::FingerReply(0x3B, {0xAB, 0xCD});
    Bytes lower = wire;
    // The change starts after the 6 binary head bytes. The check characters are lowered too, so
    // they also have to decode without regard to case.
    for (size_t i = 6; i < lower.size(); ++i) lower[i] = static_cast<uint8_t>(std::tolower(lower[i]));
    ASSERT_EQ(Run(lower, reader, &rsp), 1);
    EXPECT_EQ(rsp.seen, (Bytes{0xAB, 0xCD}));
}

TEST_F(FingerScan, NoiseBeforeTheFrameGivesWayAndALongestReplyFits) {
    TestFingerReader reader;
    Bytes noise(6000, 0x55);
    // Every seventh byte looks like the first sync byte, which makes the scanner start and give up
    // again and again before the real frame comes.
    for (size_t i = 0; i < noise.size(); i += 7) noise[i] = 0x0D;  // false starts
    const Bytes full = rdrtest::FingerReply(0x7E, Bytes(4096, 0x0D));
    const Bytes wire = Concat({noise, full});
    // The noise and the frame are 14208 bytes together, and the write may block until the scan has
    // taken some of them. In one thread that could wait forever.
    std::thread writer([&] {
        EXPECT_EQ(::write(line.device, wire.data(), wire.size()), static_cast<ssize_t>(wire.size()));
    });
    RawPayload rsp(0, {});
    CKyrComHandle com(SERIAL, line.host);
    com.SetRxTimeout(1000);
    EXPECT_EQ(reader.LibScanResponse(&com, &rsp), 1);
    writer.join();
    EXPECT_EQ(rsp.seen, Bytes(4096, 0x0D));
    EXPECT_LE(reader.GetInLen(), CKyrReader::kInBufSize);
    EXPECT_GE(rsp.seenBuf, reader.GetInBuf());
    // The payload and its two CRC bytes must lie wholly inside the receive buffer. Noise that was
    // kept instead of dropped would push the end of the longest reply past it.
    EXPECT_LE(rsp.seenBuf + 4096 + 2, reader.GetInBuf() + CKyrReader::kInBufSize);
}

TEST_F(FingerScan, NoiseWithoutAFrameEndsWithinTheGarbageBound) {
    const uint32_t saved = CKyrGlobals::maxGarbageTime.load();
    // The bound is a global shared by all readers, so it is lowered only for this test and put
    // back at the end.
    CKyrGlobals::maxGarbageTime.store(200);
    rdrtest::Responder noise(line.device);
    std::atomic<bool> stop{false};
    std::thread streamer([&] {
        // A frame start that never completes its sync, again and again.
        const Bytes chunk{0x0D, 0x0A, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55};
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // The noise also ends by itself after 20 seconds, so a scan that ignores the bound fails
        // in the end and does not hang the test run.
        while (!stop.load() && std::chrono::steady_clock::now() < end) {
            noise.WriteNow(chunk);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    TestFingerReader reader;
    CKyrComHandle com(SERIAL, line.host);
    com.SetRxTimeout(1000);
    EXPECT_EQ(reader.LibScanResponse(&com, nullptr), 0);
    // Bytes keep coming far more often than once a second, so the receive time-out cannot be what
    // ends the scan. The garbage bound does, and it reports the same error.
    EXPECT_EQ(reader.GetError(), KYR_ERROR_RXTIMEOUT);
    EXPECT_EQ(reader.GetScanState(), CKyrFingerReader::ML_ESYNC4);
    EXPECT_LE(reader.GetInLen(), CKyrReader::kInBufSize);
    stop.store(true);
    // The streamer uses the responder and the stop flag, so it must be finished before these go
    // out of scope.
    streamer.join();
    CKyrGlobals::maxGarbageTime.store(saved);
}
