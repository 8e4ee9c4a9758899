// Faults the fuzz harnesses of fuzz/ found in the record codecs, each pinned
// down with the smallest input that showed it.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "rdraccess/protocol_codes.h"
#include "rdraccess/reader_info.h"

using namespace Tarnwick::RdrAccess;

namespace {

// A reader-information payload: LARK, memory option A, the given date bytes,
// everything else zero.
std::array<uint8_t, 102> InfoWithDate(const char* date, size_t n) {
    std::array<uint8_t, 102> p{};
    std::memcpy(&p[2], date, n);
    return p;
}

}  // namespace

// A reply whose date field holds the prefix twice decodes to a date that
// starts with the prefix; sending that record must not lose those two bytes
// when the reply is read back.
TEST(FuzzRegressions, ReaderInfoDateStartingWithPrefixSurvivesEncodeAndDecode) {
    const auto reply = InfoWithDate("~c~cJan 01 2026", 15);
    KYR_READER_INFO info;
    CKyrReaderInfo decoder(&info);
    decoder.rspType = KYR_RESP_HERE_IS_READER_INFO;
    decoder.rspLen = 102;
    ASSERT_EQ(decoder.FromBinary(reply.data()), 1);
    ASSERT_EQ(std::memcmp(info.pPromDate.str.data(), "~cJan 01 2026", 13), 0);

    std::array<uint8_t, 102> sent{};
    CKyrReaderInfo encoder(&info);
    ASSERT_EQ(encoder.ToBinary(sent.data()), 1);
    EXPECT_FALSE(encoder.Overrun());
    EXPECT_EQ(std::memcmp(&sent[2], "~c~cJan 01 2026", 15), 0);

    KYR_READER_INFO back;
    CKyrReaderInfo redecoder(&back);
    redecoder.rspType = KYR_RESP_HERE_IS_READER_INFO;
    redecoder.rspLen = 102;
    ASSERT_EQ(redecoder.FromBinary(sent.data()), 1);
    EXPECT_EQ(back.pPromDate.str, info.pPromDate.str);
}

// A date without the prefix still goes out as its 20 bytes.
TEST(FuzzRegressions, ReaderInfoPlainDateIsSentAsItsTwentyBytes) {
    KYR_READER_INFO info;
    std::memcpy(info.pPromDate.str.data(), "Jun 15 2011 12:45:30", 20);
    std::array<uint8_t, 102> sent{};
    CKyrReaderInfo encoder(&info);
    ASSERT_EQ(encoder.ToBinary(sent.data()), 1);
    EXPECT_EQ(std::memcmp(&sent[2], "Jun 15 2011 12:45:30", 20), 0);
}
