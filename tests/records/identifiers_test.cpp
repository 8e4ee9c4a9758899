/*
 * Tests the small fixed-width fields that records are built from: packed-digit identifiers, texts,
 * a user data field and an IP address. Most tests put known bytes straight into the public array,
 * call one method and compare the whole array, so a stray write shows up as well as a wrong value.
 * The types treat bad input differently: packed digits, addresses and user data refuse it and keep
 * their old bytes, while texts that are too long are cut to the width.
 */
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "rdraccess/identifiers.h"

using namespace Tarnwick::RdrAccess;

namespace {
constexpr uint8_t M = 0xEE;  // marker for bytes a call must leave alone

// Gives an array full of markers, the starting content for tests that check which bytes a setter
// writes.
template <size_t N>
std::array<uint8_t, N> Marked() {
    std::array<uint8_t, N> a;
    a.fill(M);
    return a;
}

// Builds the expected array for a text: zeros follow a short one, and one of N or more characters
// fills the array without a terminator. The cast keeps codes above 127 intact.
template <size_t N>
std::array<uint8_t, N> Text(const std::string& s) {
    std::array<uint8_t, N> a{};
    for (size_t i = 0; i < s.size() && i < N; ++i) a[i] = static_cast<uint8_t>(s[i]);
    return a;
}
}  // namespace

TEST(Identifier, PacksTextsIntoKnownBytes) {
    struct Case {
        const char* text;  // null: no text
        bool ok;
        std::array<uint8_t, 5> bytes;  // afterwards (the marker when refused)
    };
    // Serves both as the content before each call and as the expected result of a refused one,
    // which shows that a refusal leaves no half-written identifier.
    const std::array<uint8_t, 5> kept{M, M, M, M, M};
    // Each byte holds two hex digits, and the text is aligned to the right with zeros in front:
    // "123" becomes 01 23 in the last two bytes. Up to ten digits in either case fit; an eleventh,
    // a sign, a space or another letter refuses the whole text. An empty text is accepted and
    // clears the field, but null is refused.
    const Case cases[] = {
        {"123", true, {0x00, 0x00, 0x00, 0x01, 0x23}},
        {"1234567890", true, {0x12, 0x34, 0x56, 0x78, 0x90}},
        {"12A4", true, {0x00, 0x00, 0x00, 0x12, 0xA4}},
        {"12a4", true, {0x00, 0x00, 0x00, 0x12, 0xA4}},
        {"1a2f", true, {0x00, 0x00, 0x00, 0x1A, 0x2F}},
        {"FfFfFfFfFf", true, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"7", true, {0x00, 0x00, 0x00, 0x00, 0x07}},
        {"0", true, {0x00, 0x00, 0x00, 0x00, 0x00}},
        {"", true, {0x00, 0x00, 0x00, 0x00, 0x00}},
        {"012345678", true, {0x00, 0x12, 0x34, 0x56, 0x78}},
        {"12345678901", false, kept},
        {"12-34", false, kept},
        {"12 34", false, kept},
        {"+1234", false, kept},
        {"12g4", false, kept},
        {nullptr, false, kept},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        KYR_ID id;
        id.pBCD = kept;
        EXPECT_EQ(id.SetID(c.text), c.ok);
        EXPECT_EQ(id.pBCD, c.bytes);
    }
}

TEST(Identifier, TextFormShowsEveryNibble) {
    struct Case {
        std::array<uint8_t, 5> bytes;
        const char* full;
        const char* trimmed;
        bool valid;
    };
    // Trimming drops zeros at the front only: 00 00 00 00 10 gives "10", and fedcba0000 keeps its
    // tail. The all-zero identifier trims to an empty text and is the one case here that is not
    // valid.
    const Case cases[] = {
        {{0x00, 0x00, 0x00, 0x1A, 0x2F}, "0000001a2f", "1a2f", true},
        {{0x00, 0x00, 0x00, 0x00, 0x00}, "0000000000", "", false},
        {{0x12, 0x34, 0x56, 0x78, 0x90}, "1234567890", "1234567890", true},
        {{0x00, 0x00, 0x00, 0x00, 0x10}, "0000000010", "10", true},
        {{0xFE, 0xDC, 0xBA, 0x00, 0x00}, "fedcba0000", "fedcba0000", true},
    };
    for (const Case& c : cases) {
        KYR_ID id;
        id.pBCD = c.bytes;
        EXPECT_EQ(id.GetID(), c.full);
        // Without an argument GetID returns the untrimmed form.
        EXPECT_EQ(id.GetID(false), c.full);
        EXPECT_EQ(id.GetID(true), c.trimmed);
        EXPECT_EQ(id.IsValid(), c.valid);
        // What GetID writes, SetID reads back to the same bytes.
        KYR_ID back;
        EXPECT_TRUE(back.SetID(id.GetID()));
        EXPECT_EQ(back.pBCD, c.bytes);
    }
}

TEST(Identifier, WordsAreReadLowByteFirstInsideTheFiveBytes) {
    KYR_ID id;
    id.pBCD = {0x01, 0x02, 0x03, 0x04, 0x05};
    // The offset counts bytes, not words: offset 1 joins 02 and 03 into 0x0302. Offset 3 is the
    // last that has two bytes; from 4 on, and below 0, the result is 0, which a caller cannot tell
    // from a stored zero.
    const std::pair<int32_t, uint16_t> cases[] = {
        {0, 0x0201}, {1, 0x0302}, {3, 0x0504}, {4, 0}, {-1, 0}, {1000, 0}, {INT32_MIN, 0},
    };
    for (const auto& [offset, value] : cases) EXPECT_EQ(id.GetWord(offset), value) << offset;
}

TEST(Identifier, CopiesAreIndependent) {
    KYR_ID a;
    ASSERT_TRUE(a.SetID("1234567890"));
    KYR_ID b = a.Clone();
    // Changing the clone must not reach the source, so the two cannot share their bytes.
    b.pBCD[0] = 0x99;
    EXPECT_EQ(a.pBCD[0], 0x12);
    KYR_ID c;
    c.Copy(&a);
    EXPECT_EQ(c, a);
    // A null source leaves the earlier copy in place and does not clear it.
    c.Copy(nullptr);
    EXPECT_EQ(c, a);
}

TEST(PackedDigits, PacksEightDigitsIntoFourBytes) {
    struct Case {
        const char* text;
        bool ok;
        std::array<uint8_t, 4> bytes;
    };
    const std::array<uint8_t, 4> kept{M, M, M, M};
    // The rules of the five-byte identifier apply with room for eight digits. "abc" has an odd
    // count, so it fills up to 0A BC; nine digits are refused and not cut.
    const Case cases[] = {
        {"12345678", true, {0x12, 0x34, 0x56, 0x78}},
        {"1", true, {0x00, 0x00, 0x00, 0x01}},
        {"abc", true, {0x00, 0x00, 0x0A, 0xBC}},
        {"", true, {0x00, 0x00, 0x00, 0x00}},
        {"123456789", false, kept},
        {"1.5", false, kept},
        {nullptr, false, kept},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        KYR_BCD_4 b;
        b.pBCD = kept;
        EXPECT_EQ(b.Set(c.text), c.ok);
        EXPECT_EQ(b.pBCD, c.bytes);
    }
    KYR_BCD_4 b;
    b.pBCD = {0x00, 0x01, 0x2A, 0xF0};
    EXPECT_EQ(b.Get(), "00012af0");
}

TEST(PackedDigits, CopiesTheLastEightDigitsOfAnIdentifier) {
    KYR_ID id;
    id.pBCD = {0x12, 0x34, 0x56, 0x78, 0x90};
    KYR_BCD_4 b;
    b.CopyDataB(&id);
    // The identifier has ten digits and this field eight, so the first byte, 0x12, is dropped.
    EXPECT_EQ(b.pBCD, (std::array<uint8_t, 4>{0x34, 0x56, 0x78, 0x90}));
    // Neither null source may disturb the bytes just copied, which the next check confirms.
    b.CopyDataB(nullptr);
    b.Copy(nullptr);
    EXPECT_EQ(b.Get(), "34567890");
    KYR_BCD_4 c;
    c.Copy(&b);
    EXPECT_EQ(c, b);
}

// Set on a buffer holding markers: which bytes are written, where the
// terminator goes, and which bytes keep their old values.
TEST(Texts, SetStoresKnownBytes) {
    // Exactly as long as the name field, and s32 exactly as long as the message text, so both
    // reach the case in which no room is left for a terminator.
    const std::string s16 = "ABCDEFGHIJKLMNOP";
    const std::string s32 = s16 + "abcdefghijklmnop";
    {
        struct Case {
            std::string text;
            std::vector<uint8_t> prefix;  // then markers up to 16 bytes
            std::string get;
        };
        // A terminator is written only if the text is shorter than 16 characters. At 16 or more
        // the array is full, and readers must stop at its width.
        const Case cases[] = {
            {"AB", {'A', 'B', 0}, "AB"},
            {"", {0}, ""},
            {s16, std::vector<uint8_t>(s16.begin(), s16.end()), s16},
            {s16 + "QRS", std::vector<uint8_t>(s16.begin(), s16.end()), s16},
        };
        for (const Case& c : cases) {
            KYR_NAME n;
            n.str = Marked<16>();
            n.Set(c.text);
            // The expected bytes are laid over markers, so everything after the terminator has to
            // be unchanged.
            auto want = Marked<16>();
            std::copy(c.prefix.begin(), c.prefix.end(), want.begin());
            EXPECT_EQ(n.str, want) << c.text;
            EXPECT_EQ(n.Get(), c.get);
        }
    }
    {
        KYR_PASSWORD p;
        // Unlike the name, the password always keeps a terminator: at most ten characters go in,
        // the zero lands at index 10 at the latest, and the twelfth byte is not touched.
        p.pwd = Marked<12>();
        p.Set("abcdefghijkl");  // 12 characters: cut at 10
        const std::array<uint8_t, 12> want{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 0, M};
        EXPECT_EQ(p.pwd, want);
        EXPECT_EQ(p.Get(), "abcdefghij");
        p.Set("xy");
        // Set writes the two characters and the zero and nothing more, so indexes 3 to 9 still
        // hold the previous text. Get stops at the first zero and does not show them.
        const std::array<uint8_t, 12> want2{'x', 'y', 0, 'd', 'e', 'f', 'g', 'h', 'i', 'j', 0, M};
        EXPECT_EQ(p.pwd, want2);
        EXPECT_EQ(p.Get(), "xy");
    }
    {
        KYR_MESSAGE_TEXT m;
        m.str = Marked<32>();
        m.Set(s32 + "tail");
        EXPECT_EQ(m.str, Text<32>(s32));
        EXPECT_EQ(m.Get(), s32);
        m.Set("Hi");
        // As with the password, only three bytes change and the rest of the old text stays behind
        // the terminator.
        auto want = Text<32>(s32);
        want[0] = 'H';
        want[1] = 'i';
        want[2] = 0;
        EXPECT_EQ(m.str, want);
        EXPECT_EQ(m.Get(), "Hi");
    }
}

TEST(Texts, NullTextChangesNothing) {
    KYR_NAME n;
    n.Set("Ann");
    n.Set(static_cast<const char*>(nullptr));
    EXPECT_EQ(n.Get(), "Ann");
    KYR_PASSWORD p;
    p.Set("pw");
    p.Set(static_cast<const char*>(nullptr));
    EXPECT_EQ(p.Get(), "pw");
    KYR_READY_STRING r;
    r.Set(static_cast<const char*>(nullptr));
    // A new ready string is not empty; the null leaves its default text standing.
    EXPECT_EQ(r.Get(), "    READY     ");
    KYR_MESSAGE_TEXT m;
    m.Set("msg");
    m.Set(static_cast<const char*>(nullptr));
    EXPECT_EQ(m.Get(), "msg");
}

TEST(Texts, ReadyStringIsCentredBetweenSpaces) {
    // The left margin is (14 - length) / 2 rounded down, and the right side takes what remains.
    // "READY" gets (14 - 5) / 2 = 4 spaces in front and 5 behind; an empty text gives 14 spaces.
    const std::pair<std::string, std::string> cases[] = {
        {"OK", "      OK      "},
        {"READY", "    READY     "},
        {"", "              "},
        {"ABCDEFGHIJKLM", "ABCDEFGHIJKLM "},           // 13: (14 - 13) / 2 = 0
        {"ABCDEFGHIJKL", " ABCDEFGHIJKL "},            // 12: one space each side
        {"ABCDEFGHIJKLMN", "ABCDEFGHIJKLMN"},          // 14: whole buffer
        {"ABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJKLMN"},    // 20: cut after 14
    };
    EXPECT_EQ(KYR_READY_STRING().str, Text<14>("    READY     "));
    for (const auto& [text, stored] : cases) {
        KYR_READY_STRING r;
        // No marker may survive, because this field is written over its full width and has no
        // terminator.
        r.str = Marked<14>();
        r.Set(text);
        EXPECT_EQ(r.str, Text<14>(stored)) << text;
        EXPECT_EQ(r.Get(), stored);
    }
}

TEST(Texts, EquivalenceStopsAfterThisTextsTerminator) {
    KYR_NAME a;
    KYR_NAME b;
    a.str = Text<16>("AB");
    b.str = Text<16>("AB");
    a.str[5] = 'x';  // differ only after the terminator
    b.str[5] = 'y';
    EXPECT_TRUE(a.IsEquivalentTo(b));
    // The terminator takes part in the comparison: at index 2 one side holds zero and the other
    // 'C'. Without that, a text would equal any longer text that starts with it.
    b.str[2] = 'C';  // the other text continues where this one ends
    EXPECT_FALSE(a.IsEquivalentTo(b));
    EXPECT_FALSE(b.IsEquivalentTo(a));
    a.str = Text<16>("ABCDEFGHIJKLMNOP");
    b.str = a.str;
    EXPECT_TRUE(a.IsEquivalentTo(b));  // no terminator: the whole width matched
    // With no terminator the comparison has to run up to and including the last byte.
    b.str[15] = 'Z';
    EXPECT_FALSE(a.IsEquivalentTo(b));

    KYR_PASSWORD p;
    KYR_PASSWORD q;
    p.Set("secret");
    // Differs from the first only in the case of its last letter, which must count.
    q.Set("secreT");
    EXPECT_FALSE(p.IsEquivalentTo(q));
    q.Set("secret");
    EXPECT_TRUE(p.IsEquivalentTo(q));

    KYR_READY_STRING r;
    KYR_READY_STRING s;
    EXPECT_TRUE(r.IsEquivalentTo(s));
    s.Set("OK");
    EXPECT_FALSE(r.IsEquivalentTo(s));
}

TEST(Texts, ReceivedTextsStopAtZeroOrTheirWidth) {
    KYR_PROM_DATE d;
    EXPECT_EQ(d.Get(), "");
    // Reading must stop at the width here, since no zero follows inside the field.
    d.str = Text<20>("Jan 01 2024 12:00:00");  // all 20 bytes, no terminator
    EXPECT_EQ(d.Get(), "Jan 01 2024 12:00:00");
    KYR_PROM_NAME n;
    n.str = Text<17>("HR-FW");
    EXPECT_EQ(n.Get(), "HR-FW");
    KYR_CONFIG_TEXT c;
    c.str = Text<14>("CFG\xE9");  // bytes above 127 come back as the same code
    EXPECT_EQ(c.Get(), std::string("CFG\xE9"));
    // The larger fields start out zeroed; for the last one the final byte stands in for the check.
    EXPECT_EQ(KYR_RI_RESERVED().str, (std::array<uint8_t, 50>{}));
    EXPECT_EQ(KYR_DATA_BANK().str.size(), 4096u);
    EXPECT_EQ(KYR_FKEY_DATA().str[4095], 0);
}

TEST(UserDataField, OffsetsAreByteOffsetsInsideTheField) {
    KYR_UDF u;
    // Each byte holds its own offset, so a value read back shows where it came from.
    for (uint8_t i = 0; i < 24; ++i) u.pData[i] = i;
    const KYR_UDF orig = u;
    // Refused accesses write nothing.
    EXPECT_FALSE(u.SetByte(7, 24));
    EXPECT_FALSE(u.SetByte(7, -1));
    // The whole value must fit in the 24 bytes: the last offset is 23 for a byte, 22 for a word
    // and 20 for a long.
    EXPECT_FALSE(u.SetWord(7, 23));
    EXPECT_FALSE(u.SetWord(7, -1));
    EXPECT_FALSE(u.SetLong(7, 21));
    EXPECT_FALSE(u.SetLong(7, -4));
    // Adding the width to this offset would overflow a 32-bit int, so the range check must not
    // rely on that sum.
    EXPECT_FALSE(u.SetLong(7, INT32_MAX));
    EXPECT_EQ(u, orig);
    // Refused reads give the value at offset 0.
    EXPECT_EQ(u.GetByte(-1), 0x00);
    EXPECT_EQ(u.GetByte(24), 0x00);
    // Bytes 0 and 1 form 0x0100, low byte first. Reads have no failure result, so a caller has to
    // check the offset itself if it matters.
    EXPECT_EQ(u.GetWord(23), 0x0100);
    EXPECT_EQ(u.GetLong(21), 0x03020100);
    EXPECT_EQ(u.GetLong(INT32_MIN), 0x03020100);
    // Accepted reads: little-endian at the byte offset.
    EXPECT_EQ(u.GetByte(23), 23);
    EXPECT_EQ(u.GetWord(1), 0x0201);
    EXPECT_EQ(u.GetWord(22), 0x1716);
    EXPECT_EQ(u.GetLong(20), 0x17161514);
    EXPECT_EQ(u.GetLong(3), 0x06050403);
}

TEST(UserDataField, ValuesAreStoredLittleEndian) {
    KYR_UDF u;
    u.pData.fill(M);
    // Written before the long at offset 20, which covers bytes 20 to 23, so the later write must
    // win.
    EXPECT_TRUE(u.SetByte(0xAB, 23));
    EXPECT_TRUE(u.SetWord(0x1234, 1));
    EXPECT_TRUE(u.SetLong(0x01020304, 20));
    EXPECT_TRUE(u.SetLong(-2, 5));
    std::array<uint8_t, 24> want;
    want.fill(M);
    want[1] = 0x34;
    want[2] = 0x12;
    want[5] = 0xFE;
    // -2 is stored as FE FF FF FF, and reading it back below must restore the sign.
    want[6] = 0xFF;
    want[7] = 0xFF;
    want[8] = 0xFF;
    want[20] = 0x04;
    want[21] = 0x03;
    want[22] = 0x02;
    want[23] = 0x01;  // the long at 20 overwrote the byte at 23
    EXPECT_EQ(u.pData, want);
    EXPECT_EQ(u.GetLong(5), -2);
    EXPECT_EQ(u.GetWord(1), 0x1234);
}

TEST(IpAddress, ParsesOnlyWholeValidAddresses) {
    struct Case {
        const char* text;
        bool ok;
        std::optional<std::array<uint8_t, 4>> bytes;  // none: unchanged
    };
    // An address needs exactly four parts of one to three decimal digits, each at most 255, with
    // nothing around them. "0001" is refused for its length although its value would fit. Null is
    // reported as success but changes nothing, unlike an empty text.
    const Case cases[] = {
        {"10.1.2.3", true, std::array<uint8_t, 4>{10, 1, 2, 3}},
        {"192.168.0.10", true, std::array<uint8_t, 4>{0xC0, 0xA8, 0x00, 0x0A}},
        {"255.255.255.255", true, std::array<uint8_t, 4>{255, 255, 255, 255}},
        {"0.0.0.0", true, std::array<uint8_t, 4>{0, 0, 0, 0}},
        {"010.001.2.3", true, std::array<uint8_t, 4>{10, 1, 2, 3}},  // decimal, not octal
        {"10.1.2.300", false, std::nullopt},
        {"10.1.2.256", false, std::nullopt},
        {"1.2.3.4.5", false, std::nullopt},
        {"1.2.3", false, std::nullopt},
        {"10.x.2.3", false, std::nullopt},
        {"", false, std::nullopt},
        {"1..2.3", false, std::nullopt},
        {"1.2.3.4.", false, std::nullopt},
        {".1.2.3", false, std::nullopt},
        {" 1.2.3.4", false, std::nullopt},
        {"1.2.3.4 ", false, std::nullopt},
        {"-1.2.3.4", false, std::nullopt},
        {"0001.2.3.4", false, std::nullopt},
        {"99999999999999999999.1.1.1", false, std::nullopt},
        {nullptr, true, std::nullopt},
    };
    const std::array<uint8_t, 4> before{9, 8, 7, 6};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        KYR_IP_ADDR a;
        a.ipAddr = before;
        EXPECT_EQ(a.Set(c.text), c.ok);
        EXPECT_EQ(a.ipAddr, c.bytes.value_or(before));
    }
}

TEST(IpAddress, TextFormAndEquivalence) {
    KYR_IP_ADDR a;
    EXPECT_EQ(a.Get(), "0.0.0.0");
    a.ipAddr = {0xC0, 0xA8, 0x00, 0x0A};
    EXPECT_EQ(a.Get(), "192.168.0.10");
    KYR_IP_ADDR b;
    // The text that Get writes must be accepted by Set and give the same four bytes.
    ASSERT_TRUE(b.Set(a.Get()));
    EXPECT_TRUE(a.IsEquivalentTo(b));
    b.ipAddr[3] = 11;
    EXPECT_FALSE(a.IsEquivalentTo(b));
}
