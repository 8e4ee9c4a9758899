/*
 * Exercises the little-endian cursor behind the command and reply codecs, then the entry point
 * that decodes a plain array. An encoder gets its length at construction and its buffer from Init;
 * a decoder takes its limit from rspLen, which has to be set before InitRead. From there an access
 * that fits moves the count, and one that does not raises the overrun flag.
 */
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "rdraccess/payload.h"

using namespace Tarnwick::RdrAccess;

namespace {
// A codec of variable length that copies its payload out, for exercising the base.
class Echo : public CKyrRspData {
public:
    explicit Echo(uint16_t n) : CKyrRspData(n) {}
    int32_t FromBinary(const uint8_t* buf) override {
        if (!buf) return _SetError(kModule, __LINE__, KYR_ERROR_NULLBUFFER);
        InitRead(buf);
        // Keeps exactly rspLen bytes, so a test can see which length the base settled on.
        seen.assign(buf, buf + rspLen);
        return 1;
    }
    using CKyrRspData::IsPrintableData;
    std::vector<uint8_t> seen;
};
}  // namespace

TEST(Payload, PutIsLittleEndianAndCounts) {
    std::array<uint8_t, 16> buf{};
    CKyrCmdData c(16);
    c.Init(buf.data());
    c.Put(static_cast<uint16_t>(0x1234));
    EXPECT_EQ(c.GetCount(), 2u);
    c.Put(static_cast<int16_t>(-2));
    EXPECT_EQ(c.GetCount(), 4u);
    c.Put(static_cast<uint32_t>(0x01020304));
    EXPECT_EQ(c.GetCount(), 8u);
    c.Skip(3);
    // A skip of zero must not move the cursor: the count stays 8 + 3 = 11.
    c.Skip(0);
    EXPECT_EQ(c.GetCount(), 11u);
    const uint8_t raw[] = {0xAA, 0xBB};
    c.Put(raw, 2);
    c.Put(static_cast<uint8_t>(0x7F));
    EXPECT_EQ(c.GetIntCount(), 14);
    const std::array<uint8_t, 16> want{0x34, 0x12, 0xFE, 0xFF, 0x04, 0x03, 0x02, 0x01,
                                       0, 0, 0, 0xAA, 0xBB, 0x7F, 0, 0};
    EXPECT_EQ(buf, want);
    EXPECT_EQ(c.GetP(), buf.data() + 14);
    EXPECT_FALSE(c.Overrun());
}

TEST(Payload, EncoderNeverWritesPastItsLength) {
    std::array<uint8_t, 6> buf{};
    buf.fill(0xEE);
    CKyrCmdData c(3);
    c.Init(buf.data());
    c.Put(static_cast<uint16_t>(0x1122));
    c.Put(static_cast<uint16_t>(0x3344));  // only one byte of room left: refused whole
    // With 2 of 3 bytes used, this skip does not fit either and leaves the count at 2.
    c.Skip(5);
    EXPECT_TRUE(c.Overrun());
    EXPECT_EQ(c.GetCount(), 2u);
    const std::array<uint8_t, 6> want{0x22, 0x11, 0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(buf, want);
}

TEST(Payload, GetIsLittleEndianAndStopsAtPayloadEnd) {
    const uint8_t in[] = {0x34, 0x12, 0x04, 0x03, 0x02, 0x01, 0x99, 0x55};
    Echo e(0);
    // Seven of the eight bytes: 2 + 4 + 1 use up the payload, and 0x55 stays outside it.
    e.rspLen = 7;
    e.InitRead(in);
    EXPECT_EQ(e.GetWord(), 0x1234);
    EXPECT_EQ(e.GetLong(), 0x01020304u);
    EXPECT_EQ(e.GetByte(), 0x99);
    EXPECT_FALSE(e.Overrun());
    EXPECT_EQ(e.GetByte(), 0);  // byte 8 lies beyond rspLen: not read
    EXPECT_TRUE(e.Overrun());
    EXPECT_EQ(e.GetCount(), 7u);
}

TEST(Payload, SkipWhileDecodingLeavesInputIntact) {
    uint8_t in[] = {1, 2, 3, 4};
    Echo e(4);
    e.rspLen = 4;
    e.InitRead(in);
    e.Skip(3);
    EXPECT_EQ(e.GetCount(), 3u);
    EXPECT_EQ(e.GetByte(), 4);
    EXPECT_EQ(in[0], 1);
    EXPECT_EQ(in[2], 3);
}

TEST(Payload, FlipLongAndFragmentDigits) {
    EXPECT_EQ(CKyrCmdData::FlipLong(0x01020304u), 0x04030201u);
    CKyrCmdData c(0);
    // 49 is the ASCII digit 1, the text form of the single fragment.
    EXPECT_EQ(c.GetAsciiTotalFragments(), 49);
    EXPECT_EQ(c.GetAsciiFragmentNum(), 49);
    EXPECT_EQ(c.mTotalFragments, 1);
    EXPECT_EQ(c.ToBinary(nullptr), 0);
    uint8_t b[4] = {};
    EXPECT_EQ(c.ToBinary(b), 0);
}

TEST(Payload, FromBinaryArrayDecodesAtMostLen) {
    const std::vector<uint8_t> data{1, 2, 3, 4, 5, 6};
    Echo fixed(4);
    EXPECT_EQ(fixed.FromBinaryArray(data), 1);
    EXPECT_EQ(fixed.rspLen, 4);
    EXPECT_EQ(fixed.seen, (std::vector<uint8_t>{1, 2, 3, 4}));

    Echo open(0);  // length not fixed: the whole array
    EXPECT_EQ(open.FromBinaryArray(data), 1);
    EXPECT_EQ(open.rspLen, 6);
    EXPECT_EQ(open.seen, data);

    std::vector<uint8_t> big(5000, 0x41);
    Echo capped(0);
    EXPECT_EQ(capped.FromBinaryArray(big), 1);
    EXPECT_EQ(capped.rspLen, 4096);

    // An empty vector may hand out a null pointer, which Echo refuses, so the result 1 also shows
    // that no null reached it.
    Echo none(8);
    EXPECT_EQ(none.FromBinaryArray({}), 1);
    EXPECT_EQ(none.rspLen, 0);
}

TEST(Payload, IsPrintableData) {
    // Carriage return and line feed count as printable, 0x7F and tab do not. Zero length passes
    // even over a tab, as no byte is looked at.
    const uint8_t crlf[] = {0x41, 0x0D, 0x0A};
    const uint8_t del[] = {0x41, 0x7F};
    const uint8_t tab[] = {0x41, 0x09};
    EXPECT_EQ(Echo::IsPrintableData(crlf, 3), 1);
    EXPECT_EQ(Echo::IsPrintableData(del, 2), 0);
    EXPECT_EQ(Echo::IsPrintableData(tab, 2), 0);
    EXPECT_EQ(Echo::IsPrintableData(tab, 0), 1);
}
