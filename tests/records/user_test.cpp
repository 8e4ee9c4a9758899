#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "rdraccess/user.h"

using namespace Tarnwick::RdrAccess;

namespace {

using Bytes9 = std::array<uint8_t, 9>;

KYR_TEMPLATE MakeTemplate(const Bytes9& b) {
    KYR_TEMPLATE t;
    t.str = b;
    return t;
}

const Bytes9 kBase{100, 120, 140, 160, 180, 200, 60, 80, 40};

Bytes9 With(Bytes9 b, int index, uint8_t value) {
    b[static_cast<size_t>(index)] = value;
    return b;
}

}  // namespace

TEST(Template, NewTemplateIsZeroAndValid) {
    KYR_TEMPLATE t;
    EXPECT_EQ(t.str, Bytes9{});
    EXPECT_TRUE(t.IsValid());
    EXPECT_TRUE(t.IsSpecial());
    EXPECT_EQ(t.GetAvgTmplArrayLen(), 0);
    EXPECT_EQ(t.GetAvgTmplSet(), 0);
}

TEST(Template, SetTakesExactlyNineBytes) {
    KYR_TEMPLATE t = MakeTemplate(kBase);
    const std::vector<uint8_t> eight(8, 7), ten(10, 7);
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
    b.Copy(nullptr);
    EXPECT_EQ(b.str, Bytes9{});
    b.Copy(&a);
    EXPECT_TRUE(b.IsEquivalentTo(a));
    auto c = a.Clone();
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->IsEquivalentTo(a));
    c->str[8] ^= 1;
    EXPECT_FALSE(c->IsEquivalentTo(a));
    EXPECT_EQ(a.str, kBase);  // the clone has its own bytes
}

TEST(Template, ValidityAndSpecial) {
    struct Case {
        uint8_t b0, b1;
        bool valid;
    };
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

TEST(Template, ScoreAndUpdateMovesReferenceBelowLimit) {
    struct Case {
        const char* what;
        Bytes9 sample;
        Bytes9 ref;
        int32_t threshold;
        int32_t score;
        Bytes9 refAfter;
    };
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
    const KYR_TEMPLATE t = MakeTemplate(sample);
    KYR_TEMPLATE r = MakeTemplate(kBase);
    EXPECT_EQ(t.ScoreAndUpdate(r, 3000), 2222);  // limit 2400
    EXPECT_EQ(r.str, (Bytes9{101, 132, 140, 160, 180, 200, 60, 80, 40}));
    // A threshold whose product overflows 32 bits still compares correctly.
    KYR_TEMPLATE r2 = MakeTemplate(kBase);
    EXPECT_EQ(t.ScoreAndUpdate(r2, 2147483647), 2222);
    EXPECT_EQ(r2.str, (Bytes9{101, 132, 140, 160, 180, 200, 60, 80, 40}));
    KYR_TEMPLATE r3 = MakeTemplate(kBase);
    EXPECT_EQ(t.ScoreAndUpdate(r3, -2147483647 - 1), 2222);
    EXPECT_EQ(r3.str, kBase);
}

TEST(Template, AveragingRoundsAndWraps) {
    struct Case {
        const char* what;
        std::vector<uint8_t> byte0;
        uint8_t expected;
    };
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
        std::vector<KYR_TEMPLATE> samples(c.byte0.size());
        KYR_TEMPLATE avg = MakeTemplate(kBase);
        avg.InitAvgTmplArray(static_cast<int32_t>(samples.size()));
        for (size_t i = 0; i < samples.size(); ++i) {
            samples[i].str = kBase;
            samples[i].str[0] = c.byte0[i];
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
    avg.InitAvgTmplArray(4);
    ASSERT_EQ(avg.AppendToAvgTmplArray(&a), 1);
    ASSERT_EQ(avg.AppendToAvgTmplArray(&b), 2);
    EXPECT_EQ(avg.SetAvgEnrollmentTemplate(), 1);
    // 11.5->12; wrap 0; 100.5->101; wrap (64+63)/2-64=-0.5 -> 0; 200.5->201;
    // wrap (94+104)/2-64 = 35; 254; 1.5->2; 128.5->129.
    EXPECT_EQ(avg.str, (Bytes9{12, 0, 101, 0, 201, 35, 254, 2, 129}));
}

TEST(Template, AveragingWithoutSamplesFailsAndKeepsTemplate) {
    KYR_TEMPLATE t = MakeTemplate(kBase);
    EXPECT_EQ(t.SetAvgEnrollmentTemplate(), 0);  // no list
    t.InitAvgTmplArray(3);
    EXPECT_EQ(t.SetAvgEnrollmentTemplate(), 0);  // list but no sample
    EXPECT_EQ(t.str, kBase);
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
    for (size_t i = 0; i < s.size(); ++i) s[i].str.fill(static_cast<uint8_t>(40 + i));
    KYR_TEMPLATE t;
    EXPECT_EQ(t.AppendToAvgTmplArray(&s[0]), 0);  // no list yet
    t.InitAvgTmplArray(3);
    EXPECT_EQ(t.AppendToAvgTmplArray(nullptr), 0);
    EXPECT_EQ(t.AppendToAvgTmplArray(&s[0]), 1);
    EXPECT_EQ(t.AppendToAvgTmplArray(&s[1]), 2);
    EXPECT_EQ(t.AppendToAvgTmplArray(&s[2]), 3);
    EXPECT_EQ(t.AppendToAvgTmplArray(&s[3]), 0);  // full
    EXPECT_EQ(t.RemoveFromAvgTmplArray(3), 0);    // index equal to the count
    EXPECT_EQ(t.RemoveFromAvgTmplArray(-1), 0);
    EXPECT_EQ(t.GetAvgTmplSet(), 3);
    EXPECT_EQ(t.RemoveFromAvgTmplArray(0), 2);
    EXPECT_EQ(t.GetAvgTmpl(0), &s[1]);
    EXPECT_EQ(t.GetAvgTmpl(1), &s[2]);
    EXPECT_EQ(t.GetAvgTmpl(2), nullptr);
    EXPECT_EQ(t.AppendToAvgTmplArray(&s[3]), 3);  // the freed slot is usable again
    EXPECT_EQ(t.SetAvgEnrollmentTemplate(), 1);
    EXPECT_EQ(t.str[0], 42);  // (41 + 42 + 43) / 3
    t.InitAvgTmplArray(0);
    EXPECT_EQ(t.AppendToAvgTmplArray(&s[0]), 0);
    t.InitAvgTmplArray(-5);
    EXPECT_EQ(t.GetAvgTmplArrayLen(), 0);
    EXPECT_EQ(t.RemoveFromAvgTmplArray(0), 0);
}

TEST(Template, HugeListCapacityCostsNothingUpFront) {
    KYR_TEMPLATE t;
    t.InitAvgTmplArray(2147483647);
    KYR_TEMPLATE s;
    EXPECT_EQ(t.AppendToAvgTmplArray(&s), 1);
    EXPECT_EQ(t.GetAvgTmplArrayLen(), 2147483647);
}
