// Channel base: defaults, trivial transfers, conversions and dumps.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "rdraccess/channel.h"

using namespace Tarnwick::RdrAccess;

namespace {

// Pins down what a channel does before a derived class overrides its transfers: default settings,
// a write that reports its data on the console, a read that yields one fixed byte, and the static
// hex, rate and dump helpers. The empty subclass adds nothing, so the results come from
// CKyrComBase itself. Tests that look at console text install a sink that appends to a local
// string, make their calls, and then install an empty sink before checking the text. That order
// matters because the sink is set through a static call and would otherwise outlive the string it
// refers to.
class BaseChannel : public CKyrComBase {};

TEST(ChannelBase, NewChannelHasDocumentedDefaults) {
    BaseChannel ch;
    EXPECT_EQ(ch.GetName(), "NoName");
    EXPECT_EQ(ch.GetDataRate(), 9600u);
    EXPECT_EQ(ch.LibGetRxTimeout(), 1000u);
    EXPECT_EQ(ch.LibGetTxTimeoutMult(), 2u);
    EXPECT_EQ(ch.LibGetTxTimeoutConstant(), 100u);
    EXPECT_EQ(ch.LibGetRxCount(), 0u);
    EXPECT_EQ(ch.LibGetTxCount(), 0u);
    EXPECT_EQ(ch.IsConnected(), 0);
    // Being unconnected is not an error in itself: the channel reports 0 just above and still has
    // no error set.
    EXPECT_EQ(ch.GetError(), KYR_ERROR_NONE);
}

TEST(ChannelBase, TrivialTransfersAndSettings) {
    BaseChannel ch;
    std::string console;
    CKyrTrafficLog::SetConsoleSink([&](std::string_view t) { console += t; });
    const uint8_t frame[] = {0xFF, 0x0A, 0x01};
    EXPECT_EQ(ch.TxBuf(frame, 3), 1);
    EXPECT_EQ(ch.LibGetTxCount(), 3u);
    CKyrTrafficLog::SetConsoleSink({});
    EXPECT_NE(console.find("CKyrComBase::TxBuf(): Should be overridden in derived object. data = "),
              std::string::npos);

    uint8_t in[4] = {0, 0, 0, 0};
    // The return value is a status, not a length: four bytes are asked for, one arrives (0x23),
    // and the number received has to be taken from LibGetRxCount.
    EXPECT_EQ(ch.RxBuf(in, 4), 1);
    EXPECT_EQ(in[0], 0x23);
    EXPECT_EQ(in[1], 0);
    EXPECT_EQ(ch.LibGetRxCount(), 1u);
    EXPECT_EQ(ch.RxByte(), 0x23);
    int32_t count = -1;
    std::array<uint8_t, 2> arr{};
    // The count starts at -1, so the 1 below shows that the call wrote it.
    EXPECT_EQ(ch.RxBuf(std::span<uint8_t>(arr), &count), 1);
    EXPECT_EQ(count, 1);
    // The string form returns the data itself: 0x23 is '#', so a request for up to five characters
    // gives a string of one.
    EXPECT_EQ(ch.RxBuf(5u), "#");

    EXPECT_EQ(ch.Purge(), 1);
    EXPECT_EQ(ch.CancelIo(), 1);
    EXPECT_EQ(ch.SetRxTimeout(2500), 1);
    EXPECT_EQ(ch.LibGetRxTimeout(), 2500u);
    // The multiplier comes first and the constant second; two different values reveal a swap.
    EXPECT_EQ(ch.LibSetTxTimeout(7, 300), 1);
    EXPECT_EQ(ch.LibGetTxTimeoutMult(), 7u);
    EXPECT_EQ(ch.LibGetTxTimeoutConstant(), 300u);
    EXPECT_EQ(ch.LibSetDataRate(19200), 1);
    EXPECT_EQ(ch.GetDataRate(), 19200u);
    EXPECT_EQ(ch.SetName("line A"), 1);
    EXPECT_EQ(ch.GetName(), "line A");
}

TEST(ChannelBase, MaskedWriteHidesPayloadOnConsole) {
    BaseChannel ch;
    std::string console;
    CKyrTrafficLog::SetConsoleSink([&](std::string_view t) { console += t; });
    // Offset 1 and length 3 cover K, E and Y of "AKEYZ", so the masked write shows A***Z.
    ch.LibSetTxDumpMask(CKyrDumpMask{1, 3, KYR_PAYLOAD_SECRET});
    const std::string frame = "AKEYZ";
    ch.TxBuf(frame);
    ch.TxBuf(frame);  // the mask applied to one write only
    CKyrTrafficLog::SetConsoleSink({});
    EXPECT_NE(console.find("data = A***Z"), std::string::npos) << console;
    EXPECT_NE(console.find("data = AKEYZ"), std::string::npos) << console;
}

TEST(ChannelBase, ToHexWithAndWithoutPrefix) {
    struct Case {
        uint8_t b;
        bool noPrefix;
        const char* text;
    };
    // Values below 0x10 keep their leading zero, and the digits above 9 are upper case.
    const Case cases[] = {
        {0x0A, false, "0x0A"}, {0x0A, true, "0A"}, {0x00, false, "0x00"},
        {0xFF, true, "FF"},    {0xB7, false, "0xB7"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CKyrComBase::ToHex(c.b, c.noPrefix), c.text) << int(c.b);
    }
    EXPECT_EQ(CKyrComBase::ToHex(0x3C), "0x3C");
}

// A character that is refused gives 0, the same result as the digit '0', so a caller cannot tell
// the two apart from the value. '/' and 'G' lie directly outside the accepted ranges.
TEST(ChannelBase, FromAsciiHexAcceptsOnlyUpperCaseDigits) {
    const std::pair<char, uint8_t> cases[] = {
        {'0', 0}, {'9', 9}, {'A', 10}, {'F', 15}, {'a', 0}, {'f', 0}, {'G', 0}, {' ', 0}, {'/', 0},
    };
    for (const auto& [c, v] : cases) {
        EXPECT_EQ(CKyrComBase::FromAsciiHex(static_cast<uint8_t>(c)), v) << c;
    }
    // 0xC6 is 'F' (0x46) with the top bit set; that bit is not stripped before the test.
    EXPECT_EQ(CKyrComBase::FromAsciiHex(0xC6), 0);
}

TEST(ChannelBase, ToAsciiHexKeepsHeaderAndEncodesTheRest) {
    const uint8_t from[] = {0xFF, 0x0C, 0x0A, 0x3E, 0x01, 0x31, 0x31, 0x00, 0x01, 0x30};
    const uint8_t expect[] = {0xFF, 0x0C, 0x0A, 0x3E, 0x01, 0x31, 0x31,
                              '0',  '0',  '0',  '1',  '3',  '0'};

    uint8_t to[32];
    std::fill(std::begin(to), std::end(to), 0xEE);
    // The last argument is the end index in the source, not a count after the header. Bytes 0 to 6
    // are copied and bytes 7 to 9 become two characters each: 7 + 3 * 2 = 13.
    EXPECT_EQ(CKyrComBase::ToAsciiHex(to, from, 7, 10), 13);
    EXPECT_TRUE(std::equal(std::begin(expect), std::end(expect), to));
    EXPECT_EQ(to[13], 0xEE);

    // Array form: exactly the produced bytes, nothing after them.
    std::vector<uint8_t> arr(20, 0xEE);
    EXPECT_EQ(CKyrComBase::ToAsciiHex(std::span<uint8_t>(arr), std::span<const uint8_t>(from), 7,
                                      10),
              13);
    EXPECT_TRUE(std::equal(std::begin(expect), std::end(expect), arr.begin()));
    for (size_t i = 13; i < arr.size(); ++i) EXPECT_EQ(arr[i], 0xEE) << i;

    std::vector<uint8_t> block(13, 0);
    EXPECT_EQ(CKyrComBase::ToAsciiHexBlock(std::span<uint8_t>(block),
                                           std::span<const uint8_t>(from), 7, 10),
              13);
    EXPECT_TRUE(std::equal(std::begin(expect), std::end(expect), block.begin()));
}

TEST(ChannelBase, ToAsciiHexArrayFormRefusesWhatDoesNotFit) {
    const uint8_t from[] = {0x12, 0xAB, 0xCD};
    struct Case {
        size_t toSize;
        int32_t start;
        int32_t length;
        int32_t result;
    };
    // The space needed is start + 2 * (length - start); for the first row that is 1 + 2 * 2 = 5.
    const Case cases[] = {
        {5, 1, 3, 5},   // fits exactly
        {4, 1, 3, 0},   // one byte short
        {16, 0, 4, 0},  // length beyond the source
        {16, 2, 1, 0},  // end before start
        {16, -1, 2, 0}, // negative start
        {16, 3, 3, 3},  // nothing to encode
        {0, 0, 0, 0},   // empty
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> to(c.toSize, 0xEE);
        EXPECT_EQ(CKyrComBase::ToAsciiHex(std::span<uint8_t>(to), std::span<const uint8_t>(from),
                                          c.start, c.length),
                  c.result)
            << c.toSize << " " << c.start << " " << c.length;
        // A refusal leaves the destination untouched. The empty row also returns 0, so 0 alone
        // does not prove a refusal.
        if (c.result == 0) {
            for (uint8_t b : to) EXPECT_EQ(b, 0xEE);
        }
    }
    std::vector<uint8_t> to(5);
    CKyrComBase::ToAsciiHex(std::span<uint8_t>(to), std::span<const uint8_t>(from), 1, 3);
    // The check skips to[0], which holds the copied header byte 0x12.
    EXPECT_EQ(std::string(to.begin() + 1, to.end()), "ABCD");
    EXPECT_EQ(CKyrComBase::ToAsciiHex(nullptr, from, 0, 1), 0);
}

TEST(ChannelBase, RateToMultiplier) {
    // The expected values fit 10000 / rate in integer division with a lower limit of 1: 300 gives
    // 33, 20000 would give 0 and becomes 1, and rate 0 also gives 1.
    const std::pair<uint32_t, uint32_t> cases[] = {
        {9600, 1}, {1200, 8}, {300, 33}, {0, 1}, {20000, 1}, {4800, 2}, {2400, 4}, {1, 10000},
    };
    for (const auto& [rate, mult] : cases) {
        EXPECT_EQ(CKyrComBase::LibRateToMult(rate), mult) << rate;
    }
}

TEST(ChannelBase, DumpsUseTheTrafficLogFormats) {
    const uint8_t bytes[] = {0x41, 0x42, 0x0D};
    // The string form ends with a text column, in which the unprintable 0x0D appears as 0x7F.
    const std::string row = "     0: 0x41 0x42 0x0D | AB\x7f\n";
    EXPECT_EQ(CKyrComBase::DumpBufPtrToString(bytes, 3), row);
    EXPECT_EQ(CKyrComBase::DumpBufToString(std::span<const uint8_t>(bytes), 3), row);
    // A length beyond the array is cut to the array.
    EXPECT_EQ(CKyrComBase::DumpBufToString(std::span<const uint8_t>(bytes), 99), row);
    EXPECT_EQ(CKyrComBase::DumpBufPtrToString(bytes, 0), "");
    EXPECT_EQ(CKyrComBase::DumpBufPtrToString(nullptr, 3), "");

    std::string console;
    CKyrTrafficLog::SetConsoleSink([&](std::string_view t) { console += t; });
    CKyrComBase::DumpBuf(bytes, 3);
    CKyrTrafficLog::SetConsoleSink({});
    // The console form of the same bytes has no text column.
    EXPECT_EQ(console, "     0: 0x41 0x42 0x0D \n");
}

}  // namespace
