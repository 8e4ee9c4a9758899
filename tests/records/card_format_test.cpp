// Card formats: the 194-byte layout with its fixed flag bits, the padded grid
// and mapping, and a decoder that never reads past a short payload.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "rdraccess/finger_card_format.h"

using namespace Tarnwick::RdrAccess;

namespace {

// The buffer is two bytes longer than the codec asks for and starts as 0xEE, so a write past the
// format shows at index 194 or 195. Those fixed indexes also tie GetLen() to 194. The guard bytes
// are cut off before the result is returned.
std::vector<uint8_t> Encode(KYR_ML_WIEGAND_FORMAT& f) {
    CKyrMLWiegandFormat codec(&f);
    std::vector<uint8_t> buf(codec.GetLen() + 2, 0xEE);
    EXPECT_EQ(codec.ToBinary(buf.data()), 1);
    EXPECT_EQ(buf[194], 0xEE);
    EXPECT_EQ(buf[195], 0xEE);
    buf.resize(codec.GetLen());
    return buf;
}

// The caller passes the codec in so that it can read GetError() after a refusal. An empty reply
// still gets a one-byte allocation and so a non-null pointer, which keeps the null-buffer case
// apart.
int32_t Decode(CKyrMLWiegandFormat& codec, const std::vector<uint8_t>& reply, uint8_t type = 0) {
    auto heap = std::make_unique<uint8_t[]>(reply.empty() ? 1 : reply.size());
    std::copy(reply.begin(), reply.end(), heap.get());
    codec.rspType = type;
    codec.rspLen = static_cast<uint16_t>(reply.size());
    return codec.FromBinary(heap.get());
}

// The values wrap at 256: Counting(84, 200) runs from 200 to 255 and then from 0 to 27.
std::vector<uint8_t> Counting(size_t n, uint8_t first) {
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

}  // namespace

// The format number goes out high byte first, so 300 is 0x01 0x2C after the leading 0x57. The name
// starts at byte 3 and zeros fill the space up to byte 23. Byte 24 is 0x18 although the record's
// flags are 0, and byte 25 is the bit count 26.
TEST(CardFormat, NewFormat300AbcIsItsKnownBytes) {
    KYR_ML_WIEGAND_FORMAT f;
    f.formatNum = 300;
    f.pFormatName.Set("ABC");
    f.flags = 0;
    f.bitCount = 26;
    const std::vector<uint8_t> bytes = Encode(f);
    ASSERT_EQ(bytes.size(), 194u);
    std::vector<uint8_t> want{0x57, 0x01, 0x2C, 0x41, 0x42, 0x43};
    want.resize(3 + 21, 0);
    want.push_back(0x18);
    want.push_back(0x1A);
    want.resize(194, 0);
    EXPECT_EQ(bytes, want);
}

// The byte sent is the record's flags with 0x18 set on top, so 0x0C goes out as 0x0C | 0x18 =
// 0x1C, and 0xFF stays as it is.
TEST(CardFormat, FlagsAlwaysCarryBitsThreeAndFour) {
    struct Case {
        uint8_t flags, sent;
    };
    for (const Case c : {Case{0x00, 0x18}, Case{0x08, 0x18}, Case{0x10, 0x18}, Case{0x01, 0x19},
                         Case{0x0C, 0x1C}, Case{0xFF, 0xFF}}) {
        SCOPED_TRACE(static_cast<int>(c.flags));
        KYR_ML_WIEGAND_FORMAT f;
        f.flags = c.flags;
        EXPECT_EQ(Encode(f)[24], c.sent);
        EXPECT_EQ(f.flags, c.flags) << "the record keeps its own flags";
    }
}

// Both areas hold 84 bytes: the grid is at bytes 26 to 109 of the payload and the mapping at 110
// to 193. The short grid replaces a full one, so old values left behind it would show.
TEST(CardFormat, GridAndMappingKeepTheirZeroPadding) {
    KYR_ML_WIEGAND_FORMAT f;
    ASSERT_TRUE(f.SetGrid(Counting(84, 1)));
    ASSERT_TRUE(f.SetMapping(Counting(84, 101)));
    // Too long: nothing changes.
    EXPECT_FALSE(f.SetGrid(Counting(85, 7)));
    EXPECT_EQ(f.GetGrid(), Counting(84, 1));
    EXPECT_FALSE(f.SetMapping(Counting(85, 7)));
    EXPECT_EQ(f.GetMapping(), Counting(84, 101));
    // Shorter: copied from 0, the rest zero.
    ASSERT_TRUE(f.SetGrid(std::vector<uint8_t>{9, 8, 7}));
    std::vector<uint8_t> want(84, 0);
    want[0] = 9, want[1] = 8, want[2] = 7;
    EXPECT_EQ(f.GetGrid(), want);
    // Empty: clears.
    ASSERT_TRUE(f.SetMapping({}));
    EXPECT_EQ(f.GetMapping(), std::vector<uint8_t>(84, 0));

    const std::vector<uint8_t> bytes = Encode(f);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 26, bytes.begin() + 110), want);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 110, bytes.end()), std::vector<uint8_t>(84, 0));
}

// The decoded flags are those that were sent, 0x21 | 0x18 = 0x39, not the 0x21 of the source
// record. The name comes back as its first 20 characters, ending in the space after "long".
TEST(CardFormat, DecodesWhatWasSentWithFlagsAsReceived) {
    KYR_ML_WIEGAND_FORMAT f;
    f.formatNum = 0xBEEF;
    f.pFormatName.Set("Corporate 1000 long name");
    f.flags = 0x21;
    f.bitCount = 35;
    ASSERT_TRUE(f.SetGrid(Counting(84, 3)));
    ASSERT_TRUE(f.SetMapping(Counting(84, 200)));
    std::vector<uint8_t> bytes = Encode(f);
    bytes.push_back(0x77);  // bytes past the format change nothing

    KYR_ML_WIEGAND_FORMAT back;
    CKyrMLWiegandFormat codec(&back);
    ASSERT_EQ(Decode(codec, bytes, 0x99), 1) << "any reply code";
    EXPECT_EQ(back.formatNum, 0xBEEF);
    EXPECT_EQ(back.pFormatName.Get(), "Corporate 1000 long ");
    EXPECT_EQ(back.flags, 0x39);
    EXPECT_EQ(back.bitCount, 35);
    EXPECT_EQ(back.GetGrid(), Counting(84, 3));
    EXPECT_EQ(back.GetMapping(), Counting(84, 200));
}

TEST(CardFormat, ShortOrMissingPayloadLeavesTheRecord) {
    KYR_ML_WIEGAND_FORMAT f;
    f.formatNum = 7;
    f.bitCount = 26;
    std::vector<uint8_t> sent = Encode(f);
    KYR_ML_WIEGAND_FORMAT held;
    held.formatNum = 42;
    held.flags = 0x55;
    ASSERT_TRUE(held.SetGrid(Counting(84, 50)));
    CKyrMLWiegandFormat codec(&held);
    // One byte less than the full layout.
    sent.resize(193);
    EXPECT_EQ(Decode(codec, sent), 0);
    EXPECT_EQ(codec.GetError(), KYR_ERROR_SHORTRSP);
    // The length is now valid, so the missing buffer alone can cause the refusal.
    codec.rspLen = 194;
    EXPECT_EQ(codec.FromBinary(nullptr), 0);
    EXPECT_EQ(codec.GetError(), KYR_ERROR_NULLBUFFER);
    EXPECT_EQ(held.formatNum, 42);
    EXPECT_EQ(held.flags, 0x55);
    EXPECT_EQ(held.GetGrid(), Counting(84, 50));

    // A codec on no record accepts any reply and refuses to encode.
    auto empty = CKyrMLWiegandFormat::GetNewInstance();
    EXPECT_EQ(Decode(*empty, {1, 2}), 1);
    std::vector<uint8_t> buf(194, 0xEE);
    EXPECT_EQ(empty->ToBinary(buf.data()), 0);
    EXPECT_EQ(empty->GetError(), KYR_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(buf, std::vector<uint8_t>(194, 0xEE));
}
