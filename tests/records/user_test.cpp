/*
 * Checks hand templates and the user records built on them. A template is nine bytes that can be
 * scored against a reference, can nudge that reference towards a new sample, and can be averaged
 * from a list of samples. The codec tests compare records with payloads written out by hand, in
 * both directions, and check that refused input leaves buffers and records alone. Encoding depends
 * on the global switches in CKyrGlobals, so tests that change them hold a guard that restores
 * them. A table of decoder cases at the end runs the same length and null checks over the whole
 * family.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "rdraccess/globals.h"
#include "rdraccess/user.h"
#include "rdraccess/validators.h"

using namespace Tarnwick::RdrAccess;

namespace {

using Bytes9 = std::array<uint8_t, 9>;

KYR_TEMPLATE MakeTemplate(const Bytes9& b) {
    KYR_TEMPLATE t;
    t.str = b;
    return t;
}

// All bytes lie between 40 and 200, so the small offsets in the cases do not wrap around unless a
// case sets a byte near 0 or 255 itself.
const Bytes9 kBase{100, 120, 140, 160, 180, 200, 60, 80, 40};

// The array is passed by value, so kBase stays as it is and calls can be nested to change two
// bytes.
Bytes9 With(Bytes9 b, int index, uint8_t value) {
    b[static_cast<size_t>(index)] = value;
    return b;
}

}  // namespace

TEST(Template, NewTemplateIsZeroAndValid) {
    KYR_TEMPLATE t;
    EXPECT_EQ(t.str, Bytes9{});
    EXPECT_TRUE(t.IsValid());
    // A template counts as special when all nine bytes are equal, which holds for all zeros.
    EXPECT_TRUE(t.IsSpecial());
    EXPECT_EQ(t.GetAvgTmplArrayLen(), 0);
    EXPECT_EQ(t.GetAvgTmplSet(), 0);
}

TEST(Template, SetTakesExactlyNineBytes) {
    KYR_TEMPLATE t = MakeTemplate(kBase);
    const std::vector<uint8_t> eight(8, 7), ten(10, 7);
    // Anything but nine bytes is refused without a partial copy; the template still equals kBase
    // after three attempts.
    EXPECT_FALSE(t.Set(eight));
    EXPECT_FALSE(t.Set(ten));
    EXPECT_FALSE(t.Set({}));
    EXPECT_EQ(t.str, kBase);
    const std::vector<uint8_t> nine{1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_TRUE(t.Set(nine));
    EXPECT_EQ(t.Get(), nine);
}

TEST(Template, CopyCloneAndEquivalence) {
    const KYR_TEMPLATE a = MakeTemplate(kBase);
    KYR_TEMPLATE b;
    // Copying from null is ignored and leaves the target's bytes as they were.
    b.Copy(nullptr);
    EXPECT_EQ(b.str, Bytes9{});
    b.Copy(&a);
    EXPECT_TRUE(b.IsEquivalentTo(a));
    auto c = a.Clone();
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->IsEquivalentTo(a));
    // One flipped bit in the last byte is enough to end equivalence, so the comparison must reach
    // byte 8.
    c->str[8] ^= 1;
    EXPECT_FALSE(c->IsEquivalentTo(a));
    EXPECT_EQ(a.str, kBase);  // the clone has its own bytes
}

TEST(Template, ValidityAndSpecial) {
    struct Case {
        uint8_t b0, b1;
        bool valid;
    };
    // Invalid needs both conditions at once: byte 0 at 250 or above and byte 1 at 255. Lowering
    // either by one, as in 249/255 and 250/254, makes the template valid again.
    const Case cases[] = {
        {250, 255, false}, {255, 255, false}, {249, 255, true}, {250, 254, true}, {0, 255, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.b0) << "," << int(c.b1));
        KYR_TEMPLATE t = MakeTemplate(With(With(kBase, 0, c.b0), 1, c.b1));
        EXPECT_EQ(t.IsValid(), c.valid);
    }
    EXPECT_TRUE(MakeTemplate(Bytes9{7, 7, 7, 7, 7, 7, 7, 7, 7}).IsSpecial());
    EXPECT_FALSE(MakeTemplate(Bytes9{7, 7, 7, 7, 7, 7, 7, 7, 8}).IsSpecial());
    EXPECT_FALSE(MakeTemplate(kBase).IsSpecial());
}

TEST(Template, ScoreExamples) {
    struct Case {
        const char* what;
        Bytes9 sample;
        Bytes9 ref;
        int32_t score;
    };
    // The score is the sum of squared byte differences divided by 9, without the fraction. Byte 8
    // is doubled first: 10 becomes 20, and 400 / 9 = 44. A difference above 50 after doubling
    // gives 2222, and an invalid template on either side gives 3000. Differences are taken around
    // the 256 wrap, so 4 and 250 are 10 apart.
    const Case cases[] = {
        {"identical", kBase, kBase, 0},
        {"byte 3 larger by 10", kBase, With(kBase, 3, 170), 11},          // 100 / 9
        {"byte 3 smaller by 10", kBase, With(kBase, 3, 150), 11},
        {"byte 8 larger by 10 counts double", kBase, With(kBase, 8, 50), 44},  // 400 / 9
        {"byte 8 larger by 25 is still inside", kBase, With(kBase, 8, 65), 277},  // 2500 / 9
        {"byte 8 larger by 26 is beyond", kBase, With(kBase, 8, 66), 2222},
        {"byte 0 off by 50 is inside", kBase, With(kBase, 0, 150), 277},
        {"byte 0 off by 51 is beyond", kBase, With(kBase, 0, 151), 2222},
        {"wrap: 4 against 250", With(kBase, 2, 4), With(kBase, 2, 250), 11},
        {"wrap: 250 against 4", With(kBase, 2, 250), With(kBase, 2, 4), 11},
        {"two bytes", kBase, With(With(kBase, 0, 103), 5, 196), 2},  // (9 + 16) / 9
        {"sample invalid", With(With(kBase, 0, 255), 1, 255), kBase, 3000},
        {"reference invalid", kBase, With(With(kBase, 0, 255), 1, 255), 3000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const KYR_TEMPLATE t = MakeTemplate(c.sample);
        const KYR_TEMPLATE r = MakeTemplate(c.ref);
        EXPECT_EQ(t.Score(r), c.score);
    }
}

// The reference moves only if the score is below 80 percent of the threshold. Each compared byte
// then moves by a fifth of its difference, so a reference follows slow changes of a hand but
// ignores poor matches.
TEST(Template, ScoreAndUpdateMovesReferenceBelowLimit) {
    struct Case {
        const char* what;
        Bytes9 sample;
        Bytes9 ref;
        int32_t threshold;
        int32_t score;
        Bytes9 refAfter;
    };
    // Threshold 100 gives a limit of 80. In the last case the limit is 80000 and the score 3000
    // lies below it, yet nothing moves: an invalid sample must not pull the reference along.
    const Case cases[] = {
        // Score 11 < 100 * 80 / 100: byte 3 differs by +10 and grows by 2.
        {"update", With(kBase, 3, 170), kBase, 100, 11, With(kBase, 3, 162)},
        // Negative difference truncates towards zero: -9 / 5 = -1.
        {"truncation", With(kBase, 4, 171), kBase, 100, 9, With(kBase, 4, 179)},
        // Byte 8 uses its doubled difference: 2 * 7 / 5 = 2.
        {"byte 8 doubled", With(kBase, 8, 47), kBase, 100, 21, With(kBase, 8, 42)},
        // Wrap-around: sample 4, reference 250 -> +10, reference becomes 252.
        {"wrap", With(kBase, 2, 4), With(kBase, 2, 250), 100, 11, With(kBase, 2, 252)},
        {"reference wraps past 255", With(kBase, 2, 8), With(kBase, 2, 254), 100, 11,
         With(kBase, 2, 0)},
        // Threshold 10 gives a limit of 8; score 11 leaves the reference alone.
        {"above limit", With(kBase, 3, 170), kBase, 10, 11, kBase},
        {"threshold 0", With(kBase, 3, 170), kBase, 0, 11, kBase},
        // A score equal to the limit is not below it: 14 * 80 / 100 = 11.
        {"equal to limit", With(kBase, 3, 170), kBase, 14, 11, kBase},
        {"invalid", With(With(kBase, 0, 255), 1, 255), kBase, 100000, 3000, kBase},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const KYR_TEMPLATE t = MakeTemplate(c.sample);
        // ScoreAndUpdate writes into its argument, so each case builds a new reference. The sample
        // must come out unchanged.
        KYR_TEMPLATE r = MakeTemplate(c.ref);
        EXPECT_EQ(t.ScoreAndUpdate(r, c.threshold), c.score);
        EXPECT_EQ(r.str, c.refAfter);
        EXPECT_EQ(t.str, c.sample);
    }
}

TEST(Template, ScoreAndUpdateAfterEarlyStopLeavesUncomparedBytes) {
    // Byte 1 differs by 60 and stops the comparison; bytes 2 to 8 also differ
    // but were never compared, so only bytes 0 and 1 move.
    Bytes9 sample{105, 180, 150, 170, 190, 210, 70, 90, 50};
    // Byte 0 differs by 5 and moves by 1 to 101; byte 1 differs by 60 and moves by 12 to 132. The
    // update has to remember how far the comparison got.
    const KYR_TEMPLATE t = MakeTemplate(sample);
    KYR_TEMPLATE r = MakeTemplate(kBase);
    EXPECT_EQ(t.ScoreAndUpdate(r, 3000), 2222);  // limit 2400
    EXPECT_EQ(r.str, (Bytes9{101, 132, 140, 160, 180, 200, 60, 80, 40}));
    // A threshold whose product overflows 32 bits still compares correctly.
    KYR_TEMPLATE r2 = MakeTemplate(kBase);
    // 2147483647 * 80 needs more than 32 bits. If it wrapped, the limit could fall below 2222 and
    // the reference would not move.
    EXPECT_EQ(t.ScoreAndUpdate(r2, 2147483647), 2222);
    EXPECT_EQ(r2.str, (Bytes9{101, 132, 140, 160, 180, 200, 60, 80, 40}));
    KYR_TEMPLATE r3 = MakeTemplate(kBase);
    // The smallest 32-bit value, written as a subtraction because 2147483648 does not fit an int.
    // It gives a negative limit, which no score can be below.
    EXPECT_EQ(t.ScoreAndUpdate(r3, -2147483647 - 1), 2222);
    EXPECT_EQ(r3.str, kBase);
}

TEST(Template, AveragingRoundsAndWraps) {
    struct Case {
        const char* what;
        std::vector<uint8_t> byte0;
        uint8_t expected;
    };
    // A plain mean of 250 and 6 would be 128, the far side of the circle. Adding 64 to each,
    // modulo 256, gives 58 and 70; their mean 64 less 64 is 0. Results from zero up round to the
    // nearest value, negative ones lose their fraction: -2.5 becomes -2, stored as 254.
    const Case cases[] = {
        {"11.33 rounds down", {10, 11, 13}, 11},
        {"11.67 rounds up", {10, 12, 13}, 12},
        {"11.5 rounds up", {11, 12}, 12},
        {"one sample", {77}, 77},
        {"250 and 6 straddle the wrap", {250, 6}, 0},
        {"254 and 253: -2.5 truncates to -2", {254, 253}, 254},
        {"32 and 224 are inside the plain range", {32, 224}, 128},
        {"31 forces the shifted average", {31, 33}, 32},
        {"240 and 250", {240, 250}, 245},
        {"255 alone", {255}, 255},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The list keeps the addresses of the samples, not copies, so the vector gets its full
        // size first. Growing it later would move the templates and leave dangling pointers.
        std::vector<KYR_TEMPLATE> samples(c.byte0.size());
        KYR_TEMPLATE avg = MakeTemplate(kBase);
        avg.InitAvgTmplArray(static_cast<int32_t>(samples.size()));
        for (size_t i = 0; i < samples.size(); ++i) {
            samples[i].str = kBase;
            samples[i].str[0] = c.byte0[i];
            // Append returns the number of samples now in the list, so success counts up from 1
            // and 0 means refused.
            EXPECT_EQ(avg.AppendToAvgTmplArray(&samples[i]), static_cast<int32_t>(i + 1));
        }
        EXPECT_EQ(avg.SetAvgEnrollmentTemplate(), 1);
        EXPECT_EQ(avg.str[0], c.expected);
        // The other bytes agree in every sample and average to themselves.
        for (int i = 1; i < 9; ++i) EXPECT_EQ(avg.str[i], kBase[i]) << i;
    }
}

TEST(Template, AveragingEachBytePositionOnItsOwn) {
    KYR_TEMPLATE a = MakeTemplate(Bytes9{10, 250, 100, 0, 200, 30, 254, 1, 128});
    KYR_TEMPLATE b = MakeTemplate(Bytes9{13, 6, 101, 255, 201, 40, 253, 2, 129});
    KYR_TEMPLATE avg;
    // The list has room for four but gets two samples. The mean must divide by the two present,
    // not by the capacity.
    avg.InitAvgTmplArray(4);
    ASSERT_EQ(avg.AppendToAvgTmplArray(&a), 1);
    ASSERT_EQ(avg.AppendToAvgTmplArray(&b), 2);
    EXPECT_EQ(avg.SetAvgEnrollmentTemplate(), 1);
    // 11.5->12; wrap 0; 100.5->101; wrap (64+63)/2-64=-0.5 -> 0; 200.5->201;
    // wrap (94+104)/2-64 = 35; 254; 1.5->2; 128.5->129.
    EXPECT_EQ(avg.str, (Bytes9{12, 0, 101, 0, 201, 35, 254, 2, 129}));
}

// Averaging fails alike with no list, an empty list and a deleted list, and each time the template
// keeps its bytes.
TEST(Template, AveragingWithoutSamplesFailsAndKeepsTemplate) {
    KYR_TEMPLATE t = MakeTemplate(kBase);
    EXPECT_EQ(t.SetAvgEnrollmentTemplate(), 0);  // no list
    t.InitAvgTmplArray(3);
    EXPECT_EQ(t.SetAvgEnrollmentTemplate(), 0);  // list but no sample
    EXPECT_EQ(t.str, kBase);
    // An all-zero sample would change the template visibly if the average after the deletion still
    // used it.
    KYR_TEMPLATE s = MakeTemplate(Bytes9{});
    EXPECT_EQ(t.AppendToAvgTmplArray(&s), 1);
    t.DeleteAvgTmplArray();
    EXPECT_EQ(t.GetAvgTmplArrayLen(), 0);
    EXPECT_EQ(t.GetAvgTmplSet(), 0);
    EXPECT_EQ(t.AppendToAvgTmplArray(&s), 0);
    EXPECT_EQ(t.SetAvgEnrollmentTemplate(), 0);
    EXPECT_EQ(t.str, kBase);
}

TEST(Template, AveragingListAppendAndRemove) {
    std::array<KYR_TEMPLATE, 4> s;
    // Each sample is filled with one value, 40 to 43, so an average tells which samples took part.
    for (size_t i = 0; i < s.size(); ++i) s[i].str.fill(static_cast<uint8_t>(40 + i));
    KYR_TEMPLATE t;
    EXPECT_EQ(t.AppendToAvgTmplArray(&s[0]), 0);  // no list yet
    t.InitAvgTmplArray(3);
    EXPECT_EQ(t.AppendToAvgTmplArray(nullptr), 0);
    EXPECT_EQ(t.AppendToAvgTmplArray(&s[0]), 1);
    EXPECT_EQ(t.AppendToAvgTmplArray(&s[1]), 2);
    EXPECT_EQ(t.AppendToAvgTmplArray(&s[2]), 3);
    EXPECT_EQ(t.AppendToAvgTmplArray(&s[3]), 0);  // full
    // Valid indices run from 0 to count - 1, so 3 is refused while three samples are held.
    EXPECT_EQ(t.RemoveFromAvgTmplArray(3), 0);    // index equal to the count
    EXPECT_EQ(t.RemoveFromAvgTmplArray(-1), 0);
    EXPECT_EQ(t.GetAvgTmplSet(), 3);
    // Removal returns the new count and closes the gap: the later samples move down one place and
    // keep their order.
    EXPECT_EQ(t.RemoveFromAvgTmplArray(0), 2);
    EXPECT_EQ(t.GetAvgTmpl(0), &s[1]);
    EXPECT_EQ(t.GetAvgTmpl(1), &s[2]);
    EXPECT_EQ(t.GetAvgTmpl(2), nullptr);
    EXPECT_EQ(t.AppendToAvgTmplArray(&s[3]), 3);  // the freed slot is usable again
    EXPECT_EQ(t.SetAvgEnrollmentTemplate(), 1);
    EXPECT_EQ(t.str[0], 42);  // (41 + 42 + 43) / 3
    // A new Init drops the three samples held. Capacity 0 leaves no room to append, and a negative
    // capacity is treated as 0.
    t.InitAvgTmplArray(0);
    EXPECT_EQ(t.AppendToAvgTmplArray(&s[0]), 0);
    t.InitAvgTmplArray(-5);
    EXPECT_EQ(t.GetAvgTmplArrayLen(), 0);
    EXPECT_EQ(t.RemoveFromAvgTmplArray(0), 0);
}

TEST(Template, HugeListCapacityCostsNothingUpFront) {
    KYR_TEMPLATE t;
    // The capacity is just a limit that is remembered. Reserving a pointer for each place would
    // take about 16 GB on a 64-bit build.
    t.InitAvgTmplArray(2147483647);
    KYR_TEMPLATE s;
    EXPECT_EQ(t.AppendToAvgTmplArray(&s), 1);
    EXPECT_EQ(t.GetAvgTmplArrayLen(), 2147483647);
}

// ---- User records and their codecs ---------------------------------------

namespace {

// Restores the validator switches a test changes.
class VerificationGuard {
public:
    // The switches are saved on construction and written back by the destructor, so they are
    // restored even when a failed ASSERT leaves the test early.
    VerificationGuard()
        : m_verifications(CKyrGlobals::verifications.load()),
          m_allowHexID(CKyrGlobals::allowHexID.load()) {}
    ~VerificationGuard() {
        CKyrGlobals::verifications = m_verifications;
        CKyrGlobals::allowHexID = m_allowHexID;
    }

private:
    uint32_t m_verifications;
    int32_t m_allowHexID;
};

// Identifier 1234567890, template 01..09, threshold 95, authority 3, zone 7.
KYR_USER_RECORD SampleUser() {
    // The threshold of 95 is chosen between two steps of ten: the packed byte can hold 9 tens and
    // no more, so encoding and decoding turns it into 90.
    KYR_USER_RECORD u;
    EXPECT_TRUE(u.pID.SetID("1234567890"));
    u.pTemplateVector.str = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    u.authorityLevel = KYR_AUTHORITY_MANAGEMENT;
    u.rejectThreshold = 95;
    u.timeZone = 7;
    return u;
}
// The identifier holds two decimal digits per byte, so ten digits take five bytes. With template,
// packed byte and zone this makes 5 + 9 + 1 + 1 = 16.
const std::vector<uint8_t> kSampleUserBytes{
    0x12, 0x34, 0x56, 0x78, 0x90,                          // identifier
    0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,  // template
    0x4B,                                                  // 9 << 3 | 3
    0x07,                                                  // time zone
};

// 08:30-17:00 on weekdays, 00:00-23:59 every day, an empty third interval;
// keys F1 and F10; name ALICE; user data A0..B7; amnesty 5A; stand-off end
// 01020304 hexadecimal.
KYR_EXT_USER_DATA SampleExtData() {
    // Fields that are not set here stay zero. That gives the second interval its 00:00 start and
    // leaves the third one empty.
    KYR_EXT_USER_DATA x;
    x.pTI[0].hour_beg = 8;
    x.pTI[0].minute_beg = 30;
    x.pTI[0].hour_end = 17;
    x.pTI[0].minute_end = 0;
    x.pTI[0].dow = 62;
    x.pTI[1].hour_end = 23;
    x.pTI[1].minute_end = 59;
    x.pTI[1].dow = 127;
    x.fkmask = KYR_F1 | KYR_F10;
    x.pName.Set("ALICE");
    for (int i = 0; i < 24; ++i) x.pUDF.pData[static_cast<size_t>(i)] = static_cast<uint8_t>(0xA0 + i);
    x.amnesty = 0x5A;
    x.standoffEnd = 0x01020304;
    return x;
}
// An interval packs two 12-bit minute counts, low bits first, then the day mask. 08:30 is 510 =
// 0x1FE and 17:00 is 1020 = 0x3FC, which gives FE C1 3F. 23:59 is 1439 = 0x59F, hence 00 F0 59.
// The total is 12 + 2 + 16 + 24 + 1 + 4 + 2 = 61 bytes.
const std::vector<uint8_t> kSampleExtBytes{
    0xFE, 0xC1, 0x3F, 0x3E,  // 08:30-17:00, mask 62
    0x00, 0xF0, 0x59, 0x7F,  // 00:00-23:59, mask 127
    0x00, 0x00, 0x00, 0x00,  // empty interval
    0x01, 0x02,              // F1 | F10
    'A', 'L', 'I', 'C', 'E', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB,
    0xAC, 0xAD, 0xAE, 0xAF, 0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7,
    0x5A,                    // amnesty
    0x04, 0x03, 0x02, 0x01,  // stand-off end
    0x00, 0x00,              // reserved
};

// Composite payloads are their parts back to back with no padding, so expected bytes can be joined
// from the constants above.
std::vector<uint8_t> Concat(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    std::vector<uint8_t> out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// Encodes into a buffer with a guard area and checks that exactly `n` bytes
// were written.
std::vector<uint8_t> Encode(CKyrCmdData& codec, size_t n) {
    // The eight extra bytes catch a short overrun as a readable test failure instead of damaged
    // memory.
    std::vector<uint8_t> buf(n + 8, 0xEE);
    EXPECT_EQ(codec.ToBinary(buf.data()), 1) << codec.ErrorText();
    EXPECT_EQ(codec.GetLen(), n);
    for (size_t i = n; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xEE) << "written past at " << i;
    buf.resize(n);
    return buf;
}

// Decodes a reply held in a heap buffer of exactly its length, so a read
// past the payload is caught by the address sanitizer.
int32_t Decode(CKyrRspData& codec, const std::vector<uint8_t>& reply, uint8_t rspType = 0) {
    // An empty reply still gets one byte, so that the pointer is real and rspLen = 0 is what the
    // decoder must act on.
    auto heap = std::make_unique<uint8_t[]>(reply.size() + (reply.empty() ? 1 : 0));
    std::copy(reply.begin(), reply.end(), heap.get());
    // The code defaults to 0, which suits decoders that accept any reply code. The two user-record
    // decoders need their own code here.
    codec.rspType = rspType;
    codec.rspLen = static_cast<uint16_t>(reply.size());
    return codec.FromBinary(heap.get());
}

}  // namespace

TEST(UserRecord, EncodesKnownBytes) {
    KYR_USER_RECORD u = SampleUser();
    CKyrUserRecord codec(&u);
    // Byte 14 is 95 / 10 = 9 in the upper five bits and authority 3 in the lower three: 0x4B.
    EXPECT_EQ(Encode(codec, 16), kSampleUserBytes);
    EXPECT_EQ(codec.GetSensitivity(), KYR_PAYLOAD_PERSONAL);
    EXPECT_EQ(u.rejectThreshold, 95);  // in range: kept as the host set it
}

TEST(UserRecord, DecodesKnownBytesUnderItsOwnReplyCodeOnly) {
    // Bit 7 of the code is ignored, as by every decoder of this family.
    for (uint8_t code : {uint8_t{50}, uint8_t{0xB2}}) {
        // 0xB2 is 50 with bit 7 set, so both codes must give the same record.
        KYR_USER_RECORD u;
        CKyrUserRecord codec(&u);
        ASSERT_EQ(Decode(codec, kSampleUserBytes, code), 1);
        EXPECT_EQ(u.pID.GetID(), "1234567890");
        EXPECT_EQ(u.pTemplateVector.str, (Bytes9{1, 2, 3, 4, 5, 6, 7, 8, 9}));
        EXPECT_EQ(u.authorityLevel, KYR_AUTHORITY_MANAGEMENT);
        // The host set 95, but the payload carries whole tens, so 90 comes back.
        EXPECT_EQ(u.rejectThreshold, 90);
        EXPECT_EQ(u.timeZone, 7);
    }
    // Another reply in the place of the record (the extended record's code,
    // the datalog's, "unable to complete"): refused by name, record unchanged.
    for (uint8_t code : {uint8_t{0}, uint8_t{49}, uint8_t{56}, uint8_t{88}, uint8_t{0xFF}}) {
        SCOPED_TRACE(int(code));
        KYR_USER_RECORD u;
        CKyrUserRecord codec(&u);
        EXPECT_EQ(Decode(codec, kSampleUserBytes, code), 0);
        EXPECT_EQ(codec.GetError(), KYR_ERROR_WRONGTYPE);
        EXPECT_EQ(u.pID, KYR_ID{});
        KYR_EXT_USER_RECORD x;
        CKyrExtUserRecord ext(&x);
        // Code 49 is the extended record's own, so 50 takes its place here to keep this a wrong
        // reply. The 77 bytes are a full payload, so the code and not the length causes the
        // refusal.
        EXPECT_EQ(Decode(ext, std::vector<uint8_t>(77, 0x11), code == 49 ? uint8_t{50} : code), 0);
        EXPECT_EQ(ext.GetError(), KYR_ERROR_WRONGTYPE);
        EXPECT_EQ(x.pID, KYR_ID{});
    }
}

TEST(UserRecord, ThresholdIsLimitedAndPackedWithAuthority) {
    VerificationGuard guard;
    // Authority and threshold checks off, so out-of-range values reach the packing.
    CKyrGlobals::verifications = CKyrGlobals::verifications.load() &
                                 ~(KYR_VERIFY_AUTHORITY_LEVEL | KYR_VERIFY_REJECT_THRESHOLD);
    struct Case {
        uint16_t threshold;
        int32_t authority;
        uint8_t byte14;
        uint16_t thresholdAfter;
    };
    // A threshold of 0 stays 0, 1 to 29 rise to 30, and values above 250 drop to 250. The limited
    // value is also written back into the host's record. Example: 5 with authority 2 becomes 30,
    // and 3 << 3 | 2 = 0x1A.
    const Case cases[] = {
        {0, 0, 0x00, 0},        {1, 0, 0x18, 30},      {5, 2, 0x1A, 30},
        {29, 0, 0x18, 30},      {30, 0, 0x18, 30},     {95, 3, 0x4B, 95},
        {99, 5, 0x4D, 99},      {250, 0, 0xC8, 250},   {251, 1, 0xC9, 250},
        {310, 0, 0xC8, 250},    {65535, 4, 0xCC, 250},
        // Authority beyond three bits keeps to its bits: 9 & 7 = 1, -1 & 7 = 7.
        {30, 9, 0x19, 30},      {30, -1, 0x1F, 30},    {250, 15, 0xCF, 250},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.threshold << "/" << c.authority);
        KYR_USER_RECORD u = SampleUser();
        u.rejectThreshold = c.threshold;
        u.authorityLevel = static_cast<KYR_AUTHORITY_LEVEL>(c.authority);
        CKyrUserRecord codec(&u);
        const auto bytes = Encode(codec, 16);
        EXPECT_EQ(bytes[14], c.byte14);
        // The zone byte must still be 7, which shows that oversized authority values do not spill
        // into it.
        EXPECT_EQ(bytes[15], 7);
        EXPECT_EQ(u.rejectThreshold, c.thresholdAfter);
    }
}

TEST(UserRecord, DecodingLimitsThreshold) {
    struct Case {
        uint8_t byte14;
        uint16_t threshold;
        KYR_AUTHORITY_LEVEL authority;
    };
    // The same limits apply to replies. 0x08 holds 1 ten and is raised from 10 to 30; 0xD5 holds
    // 26 tens and authority 5, so 260 drops to 250. Authority 7 has no check here and is passed on
    // as received.
    const Case cases[] = {
        {0x00, 0, KYR_AUTHORITY_NONE},     {0x08, 30, KYR_AUTHORITY_NONE},
        {0x10, 30, KYR_AUTHORITY_NONE},    {0x18, 30, KYR_AUTHORITY_NONE},
        {0x4B, 90, KYR_AUTHORITY_MANAGEMENT}, {0xC8, 250, KYR_AUTHORITY_NONE},
        {0xD5, 250, KYR_AUTHORITY_SECURITY},  {0xFF, 250, static_cast<KYR_AUTHORITY_LEVEL>(7)},
        {0x21, 40, KYR_AUTHORITY_SERVICE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.byte14));
        std::vector<uint8_t> reply = kSampleUserBytes;
        reply[14] = c.byte14;
        KYR_USER_RECORD u;
        CKyrUserRecord codec(&u);
        ASSERT_EQ(Decode(codec, reply, CKyrUserRecord::kReplyCode), 1);
        EXPECT_EQ(u.rejectThreshold, c.threshold);
        EXPECT_EQ(u.authorityLevel, c.authority);
    }
}

TEST(UserRecord, ValidatorsRefuseBeforeAnythingIsWritten) {
    VerificationGuard guard;
    // Every check is switched on and hexadecimal identifiers are off, so the outcome does not
    // depend on the settings left by other tests.
    CKyrGlobals::verifications = 0xFFFFFFFFu;
    CKyrGlobals::allowHexID = 0;
    struct Case {
        const char* what;
        void (*spoil)(KYR_USER_RECORD&);
        KYR_DATA_ERROR expected;
    };
    // Each entry spoils a valid record in one place. The last one spoils two and fixes the order
    // in which a host sees the errors.
    const Case cases[] = {
        {"hex identifier", [](KYR_USER_RECORD& u) { u.pID.pBCD[4] = 0x1A; }, KYR_DATA_ERROR_ID},
        {"time zone 62", [](KYR_USER_RECORD& u) { u.timeZone = 62; }, KYR_DATA_ERROR_TIME_ZONE},
        {"authority 6", [](KYR_USER_RECORD& u) { u.authorityLevel = static_cast<KYR_AUTHORITY_LEVEL>(6); },
         KYR_DATA_ERROR_AUTHORITY},
        {"threshold 5", [](KYR_USER_RECORD& u) { u.rejectThreshold = 5; }, KYR_DATA_ERROR_THRESHOLD},
        // The identifier is checked first.
        {"identifier and zone", [](KYR_USER_RECORD& u) { u.pID.pBCD[0] = 0xF0; u.timeZone = 99; },
         KYR_DATA_ERROR_ID},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        KYR_USER_RECORD u = SampleUser();
        c.spoil(u);
        // The copy shows whether a refused record was altered. A threshold of 5 would read 30 if
        // limiting ran before validation.
        const KYR_USER_RECORD before = u;
        CKyrUserRecord codec(&u);
        std::vector<uint8_t> buf(16, 0xEE);
        try {
            codec.ToBinary(buf.data());
            // Reached only if ToBinary returns instead of throwing; without it, a missing check
            // would pass unnoticed.
            ADD_FAILURE() << "no data error";
        } catch (const CKyrDataErrorException& e) {
            EXPECT_EQ(e.GetDataError(), c.expected);
        }
        EXPECT_EQ(buf, std::vector<uint8_t>(16, 0xEE));
        EXPECT_EQ(u.rejectThreshold, before.rejectThreshold);
    }
}

TEST(UserRecord, CloneCopiesEverything) {
    const KYR_USER_RECORD u = SampleUser();
    auto c = u.Clone();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->pID, u.pID);
    EXPECT_TRUE(c->pTemplateVector.IsEquivalentTo(u.pTemplateVector));
    EXPECT_EQ(c->authorityLevel, u.authorityLevel);
    EXPECT_EQ(c->rejectThreshold, u.rejectThreshold);
    EXPECT_EQ(c->timeZone, u.timeZone);
    // Changing the clone must not reach the original, so the template bytes cannot be shared.
    c->pTemplateVector.str[0] = 99;
    EXPECT_EQ(u.pTemplateVector.str[0], 1);
}

TEST(ExtUserData, EncodesAndDecodesKnownBytes) {
    KYR_EXT_USER_DATA x = SampleExtData();
    CKyrExtUserData enc(&x);
    EXPECT_EQ(Encode(enc, 61), kSampleExtBytes);
    EXPECT_EQ(enc.GetSensitivity(), KYR_PAYLOAD_PERSONAL);

    std::vector<uint8_t> reply = kSampleExtBytes;
    reply[59] = 0x77;  // reserved bytes are ignored
    reply[60] = 0x88;
    KYR_EXT_USER_DATA y;
    CKyrExtUserData dec(&y);
    // The extended data has no fixed reply code, so 0xAB decodes as well as 0 would.
    ASSERT_EQ(Decode(dec, reply, 0xAB), 1);
    EXPECT_EQ(y.pTI[0].hour_beg, 8);
    EXPECT_EQ(y.pTI[0].minute_beg, 30);
    EXPECT_EQ(y.pTI[0].hour_end, 17);
    EXPECT_EQ(y.pTI[0].minute_end, 0);
    EXPECT_EQ(y.pTI[0].dow, 62);
    EXPECT_EQ(y.pTI[1].hour_end, 23);
    EXPECT_EQ(y.pTI[1].minute_end, 59);
    EXPECT_EQ(y.pTI[1].dow, 127);
    EXPECT_EQ(y.pTI[2].hour_end, 0);
    EXPECT_EQ(y.fkmask, KYR_F1 | KYR_F10);
    EXPECT_EQ(y.pName.Get(), "ALICE");
    EXPECT_EQ(y.pUDF, x.pUDF);
    EXPECT_EQ(y.amnesty, 0x5A);
    EXPECT_EQ(y.standoffEnd, 0x01020304u);
}

TEST(ExtUserRecord, IsUserRecordFollowedByExtData) {
    KYR_EXT_USER_RECORD r;
    // The cast selects the base part, so the assignment fills the user fields and leaves pXUD for
    // the next line.
    static_cast<KYR_USER_RECORD&>(r) = SampleUser();
    r.pXUD = SampleExtData();
    CKyrExtUserRecord enc(&r);
    // 16 bytes of user record and 61 of extended data give 77, with no separator between them.
    const auto want = Concat(kSampleUserBytes, kSampleExtBytes);
    EXPECT_EQ(Encode(enc, 77), want);
    EXPECT_EQ(enc.GetSensitivity(), KYR_PAYLOAD_PERSONAL);

    KYR_EXT_USER_RECORD d;
    CKyrExtUserRecord dec(&d);
    ASSERT_EQ(Decode(dec, want, CKyrExtUserRecord::kReplyCode), 1);
    EXPECT_EQ(d.pID.GetID(), "1234567890");
    // The threshold is rounded to 90 here too, as in the plain user record.
    EXPECT_EQ(d.rejectThreshold, 90);
    EXPECT_EQ(d.authorityLevel, KYR_AUTHORITY_MANAGEMENT);
    EXPECT_EQ(d.timeZone, 7);
    EXPECT_EQ(d.pXUD.pTI[0].minute_beg, 30);
    EXPECT_EQ(d.pXUD.pName.Get(), "ALICE");
    EXPECT_EQ(d.pXUD.standoffEnd, 0x01020304u);
    auto c = d.Clone();
    EXPECT_EQ(c->pXUD.pName.Get(), "ALICE");
    EXPECT_EQ(c->pID, d.pID);
}

TEST(ExtUserRecord, ChecksIntervalsThenUserFields) {
    VerificationGuard guard;
    CKyrGlobals::verifications = 0xFFFFFFFFu;
    struct Case {
        const char* what;
        void (*spoil)(KYR_EXT_USER_RECORD&);
        KYR_DATA_ERROR expected;
    };
    // The first case spoils the third interval, which is empty otherwise: all three are checked,
    // not just those in use. Hours go up to 23 and minutes up to 59.
    const Case cases[] = {
        {"end hour 24", [](KYR_EXT_USER_RECORD& r) { r.pXUD.pTI[2].hour_end = 24; }, KYR_DATA_ERROR_HOUR},
        {"begin minute 60", [](KYR_EXT_USER_RECORD& r) { r.pXUD.pTI[1].minute_beg = 60; },
         KYR_DATA_ERROR_MINUTE},
        // Hours of an interval are checked before its minutes.
        {"minute and hour", [](KYR_EXT_USER_RECORD& r) { r.pXUD.pTI[0].minute_end = 61; r.pXUD.pTI[0].hour_end = 30; },
         KYR_DATA_ERROR_HOUR},
        // Intervals are checked before the user-record fields.
        {"zone and minute", [](KYR_EXT_USER_RECORD& r) { r.timeZone = 70; r.pXUD.pTI[2].minute_end = 70; },
         KYR_DATA_ERROR_MINUTE},
        {"zone", [](KYR_EXT_USER_RECORD& r) { r.timeZone = 70; }, KYR_DATA_ERROR_TIME_ZONE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        KYR_EXT_USER_RECORD r;
        static_cast<KYR_USER_RECORD&>(r) = SampleUser();
        r.pXUD = SampleExtData();
        // The record is rebuilt for each case, so a single spoiled field, or the pair named in the
        // case, decides the error.
        c.spoil(r);
        CKyrExtUserRecord codec(&r);
        std::vector<uint8_t> buf(77, 0xEE);
        try {
            codec.ToBinary(buf.data());
            ADD_FAILURE() << "no data error";
        } catch (const CKyrDataErrorException& e) {
            EXPECT_EQ(e.GetDataError(), c.expected);
        }
        EXPECT_EQ(buf, std::vector<uint8_t>(77, 0xEE));
    }
}

TEST(UserDataFieldCodec, FieldAndIdentifierPayloads) {
    KYR_UDF f;
    for (int i = 0; i < 24; ++i) f.pData[static_cast<size_t>(i)] = static_cast<uint8_t>(i + 1);
    const std::vector<uint8_t> fieldBytes{1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                          13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
    CKyrUserDataField plain(&f);
    EXPECT_EQ(Encode(plain, 24), fieldBytes);
    EXPECT_EQ(plain.GetSensitivity(), KYR_PAYLOAD_PERSONAL);

    KYR_ID id;
    ASSERT_TRUE(id.SetID("123"));
    // Short identifiers are filled with zeros on the left: 123 becomes 00 00 00 01 23.
    const std::vector<uint8_t> idBytes{0x00, 0x00, 0x00, 0x01, 0x23};
    CKyrIDandUserDataField withId(&id, &f);
    // The identifier comes first, then the field: 5 + 24 = 29 bytes. With extended data it is 5 +
    // 61 = 66.
    EXPECT_EQ(Encode(withId, 29), Concat(idBytes, fieldBytes));
    EXPECT_EQ(withId.GetSensitivity(), KYR_PAYLOAD_PERSONAL);

    KYR_EXT_USER_DATA x = SampleExtData();
    CKyrIDandExtUserData extWithId(&id, &x);
    EXPECT_EQ(Encode(extWithId, 66), Concat(idBytes, kSampleExtBytes));
    EXPECT_EQ(extWithId.GetSensitivity(), KYR_PAYLOAD_PERSONAL);

    // And back.
    KYR_UDF g;
    CKyrUserDataField dec(&g);
    // Decoding what was checked above into new objects shows that both directions agree on the
    // layout.
    ASSERT_EQ(Decode(dec, fieldBytes), 1);
    EXPECT_EQ(g, f);
    KYR_ID id2;
    KYR_UDF g2;
    CKyrIDandUserDataField dec2(&id2, &g2);
    ASSERT_EQ(Decode(dec2, Concat(idBytes, fieldBytes)), 1);
    EXPECT_EQ(id2, id);
    EXPECT_EQ(g2, f);
    KYR_ID id3;
    KYR_EXT_USER_DATA y;
    CKyrIDandExtUserData dec3(&id3, &y);
    ASSERT_EQ(Decode(dec3, Concat(idBytes, kSampleExtBytes)), 1);
    EXPECT_EQ(id3, id);
    EXPECT_EQ(y.pName.Get(), "ALICE");
}

TEST(UserDataFieldCodec, IdentifierIsVerifiedAndRequired) {
    VerificationGuard guard;
    CKyrGlobals::allowHexID = 0;
    KYR_UDF f;
    KYR_EXT_USER_DATA x;
    KYR_ID hex;
    // The upper half of 0xB0 is not a decimal digit, so the identifier is refused while
    // hexadecimal ones are off.
    hex.pBCD[2] = 0xB0;
    // Sized for the larger of the two payloads and shared by all four attempts, so the last
    // comparison covers every refusal.
    std::vector<uint8_t> buf(66, 0xEE);
    CKyrIDandUserDataField a(&hex, &f);
    EXPECT_THROW(a.ToBinary(buf.data()), CKyrDataErrorException);
    CKyrIDandExtUserData b(&hex, &x);
    EXPECT_THROW(b.ToBinary(buf.data()), CKyrDataErrorException);
    EXPECT_EQ(buf, std::vector<uint8_t>(66, 0xEE));

    // A missing identifier is an error code, not an exception, because there is no value to
    // validate. Leaving out both parts is accepted instead, as the empty codecs further down show.
    CKyrIDandUserDataField noId(nullptr, &f);
    EXPECT_EQ(noId.ToBinary(buf.data()), 0);
    EXPECT_EQ(noId.GetError(), KYR_ERROR_INVALID_PARAMETER);
    CKyrIDandExtUserData noId2(nullptr, &x);
    EXPECT_EQ(noId2.ToBinary(buf.data()), 0);
    EXPECT_EQ(noId2.GetError(), KYR_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(buf, std::vector<uint8_t>(66, 0xEE));
}

namespace {

// One decoder of this family, its minimum reply, and a probe that tells
// whether its record is still as constructed.
struct DecoderCase {
    const char* name;
    // The shortest reply that decodes. One byte less must be refused, and extra bytes behind it
    // are ignored.
    size_t need;
    uint8_t code;  // a reply code it decodes
    // A factory, so that each attempt starts with a new codec and no error left from the one
    // before.
    std::function<std::unique_ptr<CKyrRspData>()> make;
    std::function<bool()> untouched;
};

// Holds the records the codecs write into. It must outlive the decoder cases, whose functions
// refer to it.
struct Records {
    KYR_USER_RECORD user;
    KYR_EXT_USER_RECORD ext;
    KYR_EXT_USER_DATA extData;
    KYR_UDF udf;
    KYR_ID id;
};

// The probes capture r by reference and so see what a codec has just written. The last entry
// copies dataFresh instead, because that local is gone once the function returns.
std::vector<DecoderCase> AllDecoders(Records& r) {
    auto userFresh = [&r] {
        return r.user.pID == KYR_ID{} && r.user.pTemplateVector.str == Bytes9{} &&
               r.user.rejectThreshold == 0 && r.user.timeZone == 0 &&
               r.user.authorityLevel == KYR_AUTHORITY_NONE;
    };
    auto extFresh = [&r] {
        return r.ext.pID == KYR_ID{} && r.ext.timeZone == 0 && r.ext.pXUD.amnesty == 0 &&
               r.ext.pXUD.pTI[0].hour_beg == 0;
    };
    auto dataFresh = [&r] {
        return r.extData.fkmask == 0 && r.extData.pTI[0].hour_beg == 0 && r.extData.standoffEnd == 0;
    };
    // Checks the identifier along with the field, so one probe serves the codec with an identifier
    // and the one without.
    auto udfFresh = [&r] { return r.udf == KYR_UDF{} && r.id == KYR_ID{}; };
    return {
        {"user record", 16, CKyrUserRecord::kReplyCode, [&r] { return std::make_unique<CKyrUserRecord>(&r.user); }, userFresh},
        {"extended user record", 77, CKyrExtUserRecord::kReplyCode, [&r] { return std::make_unique<CKyrExtUserRecord>(&r.ext); }, extFresh},
        {"extended user data", 61, 0, [&r] { return std::make_unique<CKyrExtUserData>(&r.extData); }, dataFresh},
        {"user data field", 24, 0, [&r] { return std::make_unique<CKyrUserDataField>(&r.udf); }, udfFresh},
        {"identifier and field", 29, 0,
         [&r] { return std::make_unique<CKyrIDandUserDataField>(&r.id, &r.udf); }, udfFresh},
        {"identifier and extended data", 66, 0,
         [&r] { return std::make_unique<CKyrIDandExtUserData>(&r.id, &r.extData); },
         [&r, dataFresh] { return dataFresh() && r.id == KYR_ID{}; }},
    };
}

}  // namespace

TEST(UserCodecs, ShortReplyIsRefusedAndRecordKept) {
    Records r;
    for (const auto& c : AllDecoders(r)) {
        SCOPED_TRACE(c.name);
        // Covers no data, a single byte and one byte too few. The reply code is a valid one, so
        // length is the only reason to refuse.
        for (size_t n : {size_t{0}, size_t{1}, c.need - 1}) {
            auto codec = c.make();
            EXPECT_EQ(Decode(*codec, std::vector<uint8_t>(n, 0x11), c.code), 0);
            EXPECT_EQ(codec->GetError(), KYR_ERROR_SHORTRSP);
            EXPECT_TRUE(c.untouched());
        }
        // Exactly the minimum, and more than it, decode.
        for (size_t n : {c.need, c.need + 3}) {
            auto codec = c.make();
            // Bytes of 0x11 form a valid decimal identifier and are not zero, so a decode must
            // change what the probe looks at.
            EXPECT_EQ(Decode(*codec, std::vector<uint8_t>(n, 0x11), c.code), 1) << n;
            EXPECT_FALSE(c.untouched());
            // Assigning in place resets the contents but keeps the object, so the references held
            // by the decoder cases stay valid.
            r = Records{};
        }
    }
}

TEST(UserCodecs, NullBufferAndEmptyReference) {
    Records r;
    for (const auto& c : AllDecoders(r)) {
        SCOPED_TRACE(c.name);
        auto codec = c.make();
        // The length is set to what the decoder needs, so a null pointer is reported as such and
        // not as a short reply.
        codec->rspLen = static_cast<uint16_t>(c.need);
        EXPECT_EQ(codec->FromBinary(nullptr), 0);
        EXPECT_EQ(codec->GetError(), KYR_ERROR_NULLBUFFER);
        // Clears the decode error first; otherwise the next check could pass on the old value.
        codec->ClearError();
        EXPECT_EQ(codec->ToBinary(nullptr), 0);
        EXPECT_EQ(codec->GetError(), KYR_ERROR_NULLBUFFER);
    }
    // A codec without a record encodes nothing and accepts any reply.
    std::vector<std::unique_ptr<CKyrRspData>> empty;
    // These instances have no record attached. They succeed without using the buffer, so null is
    // fine in both directions and no error is set.
    empty.push_back(CKyrUserRecord::GetNewInstance());
    empty.push_back(CKyrExtUserData::GetNewInstance());
    empty.push_back(CKyrExtUserRecord::GetNewInstance());
    empty.push_back(CKyrUserDataField::GetNewInstance());
    empty.push_back(std::make_unique<CKyrIDandUserDataField>(nullptr, nullptr));
    empty.push_back(std::make_unique<CKyrIDandExtUserData>(nullptr, nullptr));
    for (auto& codec : empty) {
        EXPECT_EQ(codec->ToBinary(nullptr), 1);
        EXPECT_EQ(codec->FromBinary(nullptr), 1);
        EXPECT_EQ(codec->GetError(), KYR_ERROR_NONE);
    }
}
