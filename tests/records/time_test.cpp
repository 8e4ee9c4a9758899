/*
 * Checks the byte layouts and range rules of the reader's time data (packed intervals, clock,
 * time-zone and holiday table, bell schedule) and the clock's conversions to std::chrono and
 * std::tm. A codec test fills a record, binds a codec to it by pointer, encodes into a prefilled
 * buffer and compares the result with bytes worked out by hand. Decoding runs the other way, after
 * the test has set rspType and rspLen. Bad buffers and replies give a return of 0 with an error
 * code, while a field out of range gives a data error. The refusal tests also check that the
 * target stays as it was.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "rdraccess/globals.h"
#include "rdraccess/time.h"
#include "rdraccess/validators.h"
#include "records/config_codec_checks.h"

using namespace Tarnwick::RdrAccess;

namespace {

using config_checks::DataErrorOf;
using config_checks::ExpectRefused;

// Used by the codec tests, because encoding consults range checks that a test can switch off for
// the whole process. The packing, table and conversion tests that run no codec use plain TEST
// instead.
class TimeRecords : public config_checks::ChecksRestored {};

// Equality as the wire format sees it: holidays match by marked or not marked, intervals by exact
// bytes. It serves both as a direct check and as the comparison handed to ExpectRefused.
bool SameTable(const KYR_TIME_ZONE_TABLE& a, const KYR_TIME_ZONE_TABLE& b) {
    for (size_t m = 0; m < a.holiday.size(); ++m) {
        for (size_t d = 0; d < a.holiday[m].day.size(); ++d) {
            // The payload has one bit per day, so a flag of 7 comes back from a decoder as 1.
            // Comparing the raw values would make a correct round trip of SampleTable look wrong.
            if ((a.holiday[m].day[d] != 0) != (b.holiday[m].day[d] != 0)) return false;
        }
    }
    for (size_t z = 0; z < a.timeZone.size(); ++z) {
        for (size_t i = 0; i < 4; ++i) {
            const auto& x = a.timeZone[z].ptzInterval[i];
            const auto& y = b.timeZone[z].ptzInterval[i];
            if (x.start != y.start || x.stop != y.stop || x.dowMask != y.dowMask) return false;
        }
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------- packed intervals

TEST(TimeIntervalPacking, PacksAndUnpacksKnownBytes) {
    struct Case {
        uint8_t hb, mb, he, me, dow;
        std::array<uint8_t, 3> bytes;
    };
    // Begin B and end E are minutes since midnight, 12 bits each, packed into three bytes: the low
    // byte of B, then the low four bits of E above the high four bits of B, then E >> 4. For
    // 8:30-17:00, B = 1FE and E = 3FC give FE, C1, 3F. The third row ends before it begins, and
    // packing accepts that.
    const Case cases[] = {
        {8, 30, 17, 0, 62, {0xFE, 0xC1, 0x3F}},   // B = 510 (1FE), E = 1020 (3FC)
        {0, 0, 23, 59, 0, {0x00, 0xF0, 0x59}},    // E = 1439 (59F)
        {23, 59, 0, 0, 127, {0x9F, 0x05, 0x00}},  // B = 1439, E = 0
        {4, 16, 4, 17, 1, {0x00, 0x11, 0x10}},    // B = 256 (100), E = 257 (101)
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.hb) << ":" << int(c.mb) << "-" << int(c.he) << ":"
                                        << int(c.me));
        KYR_EXT_TIME_INTERVAL eti;
        eti.hour_beg = c.hb;
        eti.minute_beg = c.mb;
        eti.hour_end = c.he;
        eti.minute_end = c.me;
        eti.dow = c.dow;
        KYR_PACKED_TIME_INTERVAL pti;
        kyrPackTI(eti, pti);
        EXPECT_EQ(pti.be, c.bytes);
        EXPECT_EQ(pti.dow, c.dow);

        KYR_EXT_TIME_INTERVAL back;
        kyrUnpackTI(pti, back);
        EXPECT_EQ(back.hour_beg, c.hb);
        EXPECT_EQ(back.minute_beg, c.mb);
        EXPECT_EQ(back.hour_end, c.he);
        EXPECT_EQ(back.minute_end, c.me);
        EXPECT_EQ(back.dow, c.dow);
    }
}

// Unpacking divides by 60 and does not limit the result to a real time of day, so damaged bytes
// show up as an hour of 68 instead of being hidden or refused.
TEST(TimeIntervalPacking, UnpackOfAllOnesGivesTwelveBitValues) {
    KYR_PACKED_TIME_INTERVAL pti;
    pti.be = {0xFF, 0xFF, 0xFF};
    KYR_EXT_TIME_INTERVAL eti;
    kyrUnpackTI(pti, eti);
    // 4095 minutes = 68 h 15 min for both ends.
    EXPECT_EQ(eti.hour_beg, 68);
    EXPECT_EQ(eti.minute_beg, 15);
    EXPECT_EQ(eti.hour_end, 68);
    EXPECT_EQ(eti.minute_end, 15);
}

// ---------------------------------------------------------------- clock

TEST_F(TimeRecords, ClockEncodesSixBytesInFieldOrderAndDecodesBack) {
    // Six different values, so two swapped fields cannot go unnoticed. The wire order runs from
    // second to year, and the two spare buffer bytes must keep their 0xEE to show that nothing is
    // written past the six.
    KYR_TIME_DATE t;
    t.second = 5;
    t.minute = 4;
    t.hour = 3;
    t.day = 2;
    t.month = 1;
    t.year = 9;
    std::array<uint8_t, 8> buf;
    buf.fill(0xEE);
    CKyrTimeDate enc(&t);
    EXPECT_EQ(enc.GetLen(), 6);
    ASSERT_EQ(enc.ToBinary(buf.data()), 1);
    const std::array<uint8_t, 8> want{0x05, 0x04, 0x03, 0x02, 0x01, 0x09, 0xEE, 0xEE};
    EXPECT_EQ(buf, want);

    KYR_TIME_DATE got;
    CKyrTimeDate dec(&got);
    dec.rspType = 97;
    dec.rspLen = 6;
    ASSERT_EQ(dec.FromBinary(buf.data()), 1);
    EXPECT_TRUE(got.IsEquivalentTo(t));
}

TEST_F(TimeRecords, ClockDecoderAcceptsEitherReaderKindsCode) {
    // The hand reader answers with 97, the finger reader with 60.
    const uint8_t in[] = {59, 58, 23, 31, 12, 99};
    // 0xE1 is 97 with bit 7 set. The clock decoder takes all three codes, unlike the time-zone
    // decoder, which refuses a type other than 36 once bit 7 is masked off.
    for (uint8_t code : {uint8_t{97}, uint8_t{60}, uint8_t{0xE1}}) {
        KYR_TIME_DATE got;
        CKyrTimeDate dec(&got);
        dec.rspType = code;
        dec.rspLen = 6;
        ASSERT_EQ(dec.FromBinary(in), 1) << int(code);
        EXPECT_EQ(got.second, 59);
        EXPECT_EQ(got.year, 99);
    }
}

TEST_F(TimeRecords, ClockDecoderRefusesShortOrMissingReplyAndKeepsRecord) {
    const uint8_t in[] = {1, 2, 3, 4, 5, 6};
    // The start record holds values a new record lacks, so a decoder that cleared or partly filled
    // it before refusing would be caught. A length of 5 is one short of the clock's six bytes,
    // although the array behind it holds all six.
    KYR_TIME_DATE start;
    start.hour = 7;
    start.minute = 8;
    ExpectRefused<CKyrTimeDate>({{in, 97, 5, KYR_ERROR_SHORTRSP},
                                 {in, 97, 0, KYR_ERROR_SHORTRSP},
                                 {nullptr, 97, 6, KYR_ERROR_NULLBUFFER}},
                                start, [](const KYR_TIME_DATE& x, const KYR_TIME_DATE& y) {
                                    return x.IsEquivalentTo(y);
                                });
}

TEST_F(TimeRecords, ClockWithoutRecordAcceptsAnythingAndNullBufferIsRefused) {
    // The missing record is noticed before the missing buffer: with no record there is nothing to
    // transfer, so null is accepted and both calls return 1. Once a record is bound, the same null
    // buffer is an error.
    auto none = CKyrTimeDate::GetNewInstance();
    EXPECT_EQ(none->FromBinary(nullptr), 1);
    EXPECT_EQ(none->ToBinary(nullptr), 1);

    KYR_TIME_DATE t;
    CKyrTimeDate enc(&t);
    EXPECT_EQ(enc.ToBinary(nullptr), 0);
    EXPECT_EQ(enc.GetError(), KYR_ERROR_NULLBUFFER);
}

TEST_F(TimeRecords, ClockEncoderRefusesOutOfRangeFieldsBeforeWriting) {
    struct Case {
        uint8_t hour, minute, second;
        int32_t dataError;
    };
    // The first three rows each put one field a single step past its limit, and each field has its
    // own code: 10 for hour, 9 for minute, 8 for second. The last row sits on all three limits and
    // must pass, for which DataErrorOf gives 0.
    const Case cases[] = {
        {24, 0, 0, 10}, {0, 60, 0, 9}, {0, 0, 60, 8}, {23, 59, 59, 0},
    };
    for (const Case& c : cases) {
        KYR_TIME_DATE t;
        t.hour = c.hour;
        t.minute = c.minute;
        t.second = c.second;
        t.day = 200;  // day, month and year are not checked
        t.month = 200;
        t.year = 200;
        std::array<uint8_t, 6> buf;
        buf.fill(0xEE);
        CKyrTimeDate enc(&t);
        EXPECT_EQ(DataErrorOf([&] { enc.ToBinary(buf.data()); }), c.dataError);
        // Seconds go out first and hours third, so an encoder that checked each field just before
        // writing it would already have changed buf[0] when it refused hour 24. An untouched
        // buffer shows that the checks come first.
        if (c.dataError != 0) {
            EXPECT_EQ(buf, (std::array<uint8_t, 6>{0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
        }
    }
    // With the hour check off, hour 24 goes out.
    CheckOff(KYR_VERIFY_HOUR);
    KYR_TIME_DATE t;
    t.hour = 24;
    std::array<uint8_t, 6> buf{};
    CKyrTimeDate enc(&t);
    EXPECT_EQ(enc.ToBinary(buf.data()), 1);
    EXPECT_EQ(buf[2], 24);
}

// ---------------------------------------------------------------- time-zone table

namespace {
// Fills the corners of the table: first and last month, first and last zone, first and fourth
// interval. February 31 is accepted because SetHoliday tests the day against 1 to 31 and not
// against the calendar. The stop value 240 is the highest time byte the encoder lets through.
KYR_TIME_ZONE_TABLE SampleTable() {
    KYR_TIME_ZONE_TABLE t;
    t.SetHoliday(1, 1);
    t.SetHoliday(2, 31);
    t.SetHoliday(7, 4);
    t.SetHoliday(7, 14);
    t.holiday[11].day[24] = 7;  // any non-zero flag marks the day (12/25)
    t.SetTimeZoneInterval(1, 1, 10, 20, 62);
    t.SetTimeZoneInterval(1, 2, 30, 40, 65);
    t.SetTimeZoneInterval(1, 3, 50, 60, 1);
    t.SetTimeZoneInterval(1, 4, 70, 240, 128);
    t.SetTimeZoneInterval(2, 2, 0xA1, 0xA2, 0xA3);
    t.SetTimeZoneInterval(60, 4, 10, 20, 127);
    return t;
}

// The payload of SampleTable, written out from the layout.
std::vector<uint8_t> SamplePayload() {
    // 768 bytes are 12 months of 4 bytes (48) followed by 60 zones of 12 bytes (720). Whatever is
    // not set below stays 0, which stands for unmarked days and empty intervals.
    std::vector<uint8_t> w(768, 0);
    auto at = [&w](size_t off, std::initializer_list<uint8_t> bytes) {
        for (uint8_t b : bytes) w[off++] = b;
    };
    // Month m starts at byte 4 * (m - 1) as a 32-bit word, low byte first, with day d in bit d -
    // 1. July starts at 24, and its day 14 is bit 13, which is bit 5 of the second byte, hence
    // 0x20.
    at(0, {0x01, 0x00, 0x00, 0x00});   // January: day 1 = bit 0
    at(4, {0x00, 0x00, 0x00, 0x40});   // February: day 31 = bit 30
    at(24, {0x08, 0x20, 0x00, 0x00});  // July: days 4 and 14 = bits 3 and 13
    at(44, {0x00, 0x00, 0x00, 0x01});  // December: day 25 = bit 24
    // zone 1: starts, stops, day masks
    at(48, {0x0A, 0x1E, 0x32, 0x46, 0x14, 0x28, 0x3C, 0xF0, 0x3E, 0x41, 0x01, 0x80});
    // zone 2, interval 2
    at(60 + 1, {0xA1});
    // A zone groups its bytes by kind and not by interval: four starts, four stops, four masks.
    // Interval 2 of the zone at 60 therefore has its start at 61, its stop at 65 and its mask at
    // 69.
    at(60 + 5, {0xA2});
    at(60 + 9, {0xA3});
    // zone 60, interval 4: 48 + 59 * 12 + 3 = 759
    at(759, {10});
    at(763, {20});
    at(767, {127});
    return w;
}
}  // namespace

TEST_F(TimeRecords, TimeZoneTableEncodesKnownBytes) {
    KYR_TIME_ZONE_TABLE t = SampleTable();
    // Two bytes more than the payload. They are expected back as 0xEE, which catches an encoder
    // that runs past 768.
    std::vector<uint8_t> buf(770, 0xEE);
    CKyrTimeZoneTable enc(&t);
    EXPECT_EQ(enc.GetLen(), 768);
    ASSERT_EQ(enc.ToBinary(buf.data()), 1);
    EXPECT_FALSE(enc.Overrun());
    std::vector<uint8_t> want = SamplePayload();
    want.push_back(0xEE);
    want.push_back(0xEE);
    EXPECT_EQ(buf, want);
}

TEST_F(TimeRecords, TimeZoneTableDecodesKnownBytes) {
    std::vector<uint8_t> in = SamplePayload();
    in[3] |= 0x80;  // bit 31 names no day
    KYR_TIME_ZONE_TABLE got;
    got.SetHoliday(3, 3);  // not in the payload: must be cleared
    CKyrTimeZoneTable dec(&got);
    dec.rspType = 36 | 0x80;  // bit 7 is ignored
    dec.rspLen = 768;
    ASSERT_EQ(dec.FromBinary(in.data()), 1);
    EXPECT_TRUE(SameTable(got, SampleTable()));
    // Decoding normalises a marked day to 1, although the sample marked it with 7.
    EXPECT_EQ(got.holiday[11].day[24], 1);
    EXPECT_EQ(got.holiday[2].day[2], 0);
}

TEST_F(TimeRecords, TimeZoneDecoderRefusesBadRepliesAndKeepsRecord) {
    // Zone 5 is empty in this payload, so the interval put into the start record would vanish if a
    // refused reply were decoded even in part.
    const std::vector<uint8_t> in = SamplePayload();
    KYR_TIME_ZONE_TABLE start;
    start.SetTimeZoneInterval(5, 1, 1, 2, 3);
    ExpectRefused<CKyrTimeZoneTable>({{nullptr, 36, 768, KYR_ERROR_NULLBUFFER},
                                      {in.data(), 35, 768, KYR_ERROR_WRONGTYPE},
                                      {in.data(), 57, 768, KYR_ERROR_WRONGTYPE},
                                      {in.data(), 36, 767, KYR_ERROR_SHORTRSP},
                                      {in.data(), 36, 0, KYR_ERROR_SHORTRSP}},
                                     start, SameTable);
    EXPECT_EQ(CKyrTimeZoneTable::GetNewInstance()->FromBinary(nullptr), 1);
}

// Covers a start byte in the middle of the table and the stop byte of its very last interval.
// Since the buffer stays at 0xEE in both runs, the whole table must be checked before the first
// byte is written.
TEST_F(TimeRecords, TimeZoneEncoderRefusesTimeByteAbove240) {
    for (int which = 0; which < 2; ++which) {
        KYR_TIME_ZONE_TABLE t;
        if (which == 0)
            t.SetTimeZoneInterval(33, 2, 241, 0, 0);
        else
            t.SetTimeZoneInterval(60, 4, 0, 255, 0);
        std::vector<uint8_t> buf(768, 0xEE);
        CKyrTimeZoneTable enc(&t);
        EXPECT_EQ(DataErrorOf([&] { enc.ToBinary(buf.data()); }), 18);
        EXPECT_EQ(buf, std::vector<uint8_t>(768, 0xEE));
    }
    KYR_TIME_ZONE_TABLE t;
    CKyrTimeZoneTable enc(&t);
    EXPECT_EQ(enc.ToBinary(nullptr), 0);
    EXPECT_EQ(enc.GetError(), KYR_ERROR_NULLBUFFER);
}

TEST(TimeZoneTable, OutOfRangeNumbersAreIgnored) {
    KYR_TIME_ZONE_TABLE t;
    // Zones, intervals, months and days count from 1 in the setters, while the arrays count from
    // 0. Each call lies outside a range and stores non-zero values, so a stray write inside the
    // table would break the comparison with an empty one.
    t.SetTimeZoneInterval(61, 1, 9, 9, 9);
    t.SetTimeZoneInterval(0, 1, 9, 9, 9);
    t.SetTimeZoneInterval(1, 5, 9, 9, 9);
    t.SetTimeZoneInterval(1, 0, 9, 9, 9);
    t.timeZone[0].SetInterval(-1, 9, 9, 9);
    for (auto [m, d] : {std::pair{0, 1}, {13, 1}, {1, 0}, {1, 32}, {-5, -5}}) t.SetHoliday(m, d);
    EXPECT_TRUE(SameTable(t, KYR_TIME_ZONE_TABLE{}));

    EXPECT_EQ(t.GetTimezoneElement(0), nullptr);
    EXPECT_EQ(t.GetTimezoneElement(61), nullptr);
    // The lookup returns the address of the element inside the table and not of a copy, so the
    // pointer is valid only as long as the table is.
    EXPECT_EQ(t.GetTimezoneElement(1), &t.timeZone[0]);
    EXPECT_EQ(t.GetTimezoneElement(60), &t.timeZone[59]);
    EXPECT_EQ(t.timeZone[0].GetInterval(0), nullptr);
    EXPECT_EQ(t.timeZone[0].GetInterval(5), nullptr);

    t.SetTimeZoneInterval(1, 3, 4, 5, 6);
    const KYR_TIME_ZONE_INTERVAL* iv = t.GetTimezoneElement(1)->GetInterval(3);
    ASSERT_NE(iv, nullptr);
    EXPECT_EQ(iv->start, 4);
    EXPECT_EQ(iv->stop, 5);
    EXPECT_EQ(iv->dowMask, 6);

    t.SetHoliday(12, 31);
    EXPECT_EQ(t.holiday[11].day[30], 1);
    t.ClearHoliday(12, 31);
    EXPECT_EQ(t.holiday[11].day[30], 0);
}

TEST(TimeZoneTable, CloneIsIndependentCopy) {
    KYR_TIME_ZONE_TABLE t = SampleTable();
    KYR_TIME_ZONE_TABLE c = t.Clone();
    EXPECT_TRUE(SameTable(c, t));
    // Changes go to the clone and the checks read the source, which would show 99 and a cleared
    // January 1 if the two shared storage.
    c.SetTimeZoneInterval(1, 1, 99, 99, 99);
    c.ClearHoliday(1, 1);
    EXPECT_EQ(t.timeZone[0].ptzInterval[0].start, 10);
    EXPECT_EQ(t.holiday[0].day[0], 1);
    KYR_TIME_ZONE_ELEMENT e = t.timeZone[0].Clone();
    EXPECT_EQ(e.ptzInterval[3].stop, 240);
    EXPECT_EQ(e.ptzInterval[3].dowMask, 128);
}

// ---------------------------------------------------------------- bell schedule

TEST_F(TimeRecords, BellScheduleEncodesKnownBytes) {
    // The fields are minute, hour, duration and day mask. The first three share a 16-bit word:
    // minute in bits 0 to 5, hour from bit 6, duration from bit 11. For the first bell, 5 << 11 |
    // 7 << 6 | 45 = 29ED, sent low byte first and followed by the mask.
    KYR_BELL_SCHEDULE_TABLE t;
    t.bell[0] = {45, 7, 5, 62};    // word 29ED
    t.bell[1] = {0, 0, 0, 0x80};   // word 0000
    t.bell[50] = {1, 1, 1, 1};     // word 0841
    t.bell[99] = {59, 23, 31, 127};  // word FDFB
    std::vector<uint8_t> buf(302, 0xEE);
    CKyrBellScheduleTable enc(&t);
    EXPECT_EQ(enc.GetLen(), 300);
    ASSERT_EQ(enc.ToBinary(buf.data()), 1);

    std::vector<uint8_t> want(300, 0);
    const uint8_t b0[] = {0xED, 0x29, 0x3E};
    const uint8_t b1[] = {0x00, 0x00, 0x80};
    const uint8_t b50[] = {0x41, 0x08, 0x01};
    const uint8_t b99[] = {0xFB, 0xFD, 0x7F};
    // Bell n starts at byte 3 * n, so index 50 lands at 150 and index 99 fills the last three
    // bytes, 297 to 299.
    std::memcpy(&want[0], b0, 3);
    std::memcpy(&want[3], b1, 3);
    std::memcpy(&want[150], b50, 3);
    std::memcpy(&want[297], b99, 3);
    want.push_back(0xEE);
    want.push_back(0xEE);
    EXPECT_EQ(buf, want);
}

TEST_F(TimeRecords, BellDurationOf32IsSentAs31) {
    KYR_BELL_SCHEDULE_TABLE t;
    // Five bits hold at most 31. Without the cap, 32 << 11 would be 10000 hexadecimal, its only
    // set bit would fall outside the word, and the longest duration would go out as 0.
    t.bell[0] = {45, 7, 32, 62};  // the duration check allows 32
    std::vector<uint8_t> buf(300, 0);
    CKyrBellScheduleTable enc(&t);
    ASSERT_EQ(enc.ToBinary(buf.data()), 1);
    EXPECT_EQ(buf[0], 0xED);  // 31 << 11 | 7 << 6 | 45 = F9ED
    EXPECT_EQ(buf[1], 0xF9);
}

TEST_F(TimeRecords, BellScheduleRefusesOutOfRangeFields) {
    struct Case {
        KYR_BELL_SCHEDULE_ELEMENT bell;
        int32_t dataError;
    };
    const Case cases[] = {
        {{60, 0, 0, 0}, 9}, {{0, 24, 0, 0}, 10}, {{0, 0, 33, 0}, 17}, {{59, 23, 32, 255}, 0}};
    for (const Case& c : cases) {
        KYR_BELL_SCHEDULE_TABLE t;
        // A bell late in the table: an encoder that checked and wrote bell by bell would have
        // filled 231 bytes before meeting it, and the buffer comparison would fail.
        t.bell[77] = c.bell;
        std::vector<uint8_t> buf(300, 0xEE);
        CKyrBellScheduleTable enc(&t);
        EXPECT_EQ(DataErrorOf([&] { enc.ToBinary(buf.data()); }), c.dataError);
        if (c.dataError != 0) {
            EXPECT_EQ(buf, std::vector<uint8_t>(300, 0xEE));
        }
    }
    KYR_BELL_SCHEDULE_TABLE t;
    CKyrBellScheduleTable enc(&t);
    EXPECT_EQ(enc.ToBinary(nullptr), 0);
    EXPECT_EQ(enc.GetError(), KYR_ERROR_NULLBUFFER);
    CKyrBellScheduleTable none(nullptr);
    EXPECT_EQ(none.ToBinary(nullptr), 1);
}

// ---------------------------------------------------------------------------
// Conversions of the clock to and from std::chrono and std::tm

namespace {
// Stores the values unchecked, so that the same helper can build impossible dates for the refusal
// test. The order is year first, the reverse of the wire order.
KYR_TIME_DATE Clock(uint8_t y, uint8_t mo, uint8_t d, uint8_t h, uint8_t mi, uint8_t s) {
    KYR_TIME_DATE t;
    t.year = y;
    t.month = mo;
    t.day = d;
    t.hour = h;
    t.minute = mi;
    t.second = s;
    return t;
}
}  // namespace

TEST(ClockConversions, RealMomentsRoundTripThroughChronoAndTm) {
    using namespace std::chrono;
    struct Case {
        KYR_TIME_DATE t;
        // A local time carries no time zone, just as the clock record has none, so the expected
        // values do not depend on where the test runs.
        local_seconds when;
        int wday;  // 0 = Sunday
        int yday;
    };
    const Case cases[] = {
        {Clock(0, 1, 1, 0, 0, 0), local_days{2000y / January / 1}, 6, 0},
        {Clock(24, 2, 29, 12, 30, 45), local_days{2024y / February / 29} + 12h + 30min + 45s, 4, 59},
        {Clock(99, 12, 31, 23, 59, 59), local_days{2099y / December / 31} + 23h + 59min + 59s, 4, 364},
        {Clock(11, 6, 15, 12, 45, 30), local_days{2011y / June / 15} + 12h + 45min + 30s, 3, 165},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t.FullYear());
        ASSERT_TRUE(c.t.IsValid());
        EXPECT_EQ(c.t.ToLocalTime(), c.when);
        const auto back = KYR_TIME_DATE::FromLocalTime(c.when);
        ASSERT_TRUE(back);
        EXPECT_TRUE(back->IsEquivalentTo(c.t));

        const auto tm = c.t.ToTm();
        ASSERT_TRUE(tm);
        // FullYear adds 2000 and tm_year counts from 1900, so year 24 becomes 2024 and then 124.
        // Months drop by one because tm_mon starts at 0.
        EXPECT_EQ(tm->tm_year, c.t.FullYear() - 1900);
        EXPECT_EQ(tm->tm_mon, c.t.month - 1);
        EXPECT_EQ(tm->tm_mday, c.t.day);
        EXPECT_EQ(tm->tm_wday, c.wday);
        EXPECT_EQ(tm->tm_yday, c.yday);
        // A negative tm_isdst means "not known" in the C library. The clock record does not say
        // whether daylight saving applies, so the conversion must not claim either.
        EXPECT_EQ(tm->tm_isdst, -1);
        const auto fromTm = KYR_TIME_DATE::FromTm(*tm);
        ASSERT_TRUE(fromTm);
        EXPECT_TRUE(fromTm->IsEquivalentTo(c.t));
    }
}

TEST(ClockConversions, ImpossibleValuesAndOtherCenturiesConvertToNothing) {
    using namespace std::chrono;
    const KYR_TIME_DATE impossible[] = {
        Clock(24, 2, 30, 0, 0, 0),  Clock(23, 2, 29, 0, 0, 0), Clock(24, 4, 31, 0, 0, 0),
        Clock(24, 0, 1, 0, 0, 0),   Clock(24, 13, 1, 0, 0, 0), Clock(24, 1, 0, 0, 0, 0),
        Clock(24, 1, 1, 24, 0, 0),  Clock(24, 1, 1, 0, 60, 0), Clock(24, 1, 1, 0, 0, 60),
        Clock(100, 1, 1, 0, 0, 0),  KYR_TIME_DATE{},  // a new record: day and month 0
    };
    for (const KYR_TIME_DATE& t : impossible) {
        // The unary plus turns each uint8_t into an int. Without it the stream would print the
        // fields as characters.
        SCOPED_TRACE(::testing::Message() << +t.year << "-" << +t.month << "-" << +t.day << " " << +t.hour
                                          << ":" << +t.minute << ":" << +t.second);
        EXPECT_FALSE(t.IsValid());
        EXPECT_FALSE(t.ToLocalTime());
        EXPECT_FALSE(t.ToTm());
    }
    // The two-digit year holds 2000 to 2099 only.
    EXPECT_FALSE(KYR_TIME_DATE::FromLocalTime(local_days{1999y / December / 31} + 23h + 59min + 59s));
    // One second past the end of the range; the line above is one second before its start. Both
    // must be refused, because a two-digit year would otherwise wrap into the wrong century.
    EXPECT_FALSE(KYR_TIME_DATE::FromLocalTime(local_days{2100y / January / 1}));
    std::tm tm{};
    tm.tm_year = 99;  // 1999
    tm.tm_mon = 0;
    tm.tm_mday = 1;
    EXPECT_FALSE(KYR_TIME_DATE::FromTm(tm));
    // 124 is 2024, a leap year, so February 29 would be real but 30 is not. The C library's mktime
    // would roll this over to March 1, whereas FromTm refuses it.
    tm.tm_year = 124;
    tm.tm_mon = 1;
    tm.tm_mday = 30;  // 2024-02-30
    EXPECT_FALSE(KYR_TIME_DATE::FromTm(tm));
    tm.tm_mday = 29;
    tm.tm_sec = 60;  // a leap second is kept within the minute
    const auto leap = KYR_TIME_DATE::FromTm(tm);
    ASSERT_TRUE(leap);
    EXPECT_EQ(leap->second, 59);
    // Adding 1900 to this year overflows an int, so the range has to be decided without relying on
    // that sum.
    tm.tm_year = 2147483647;
    EXPECT_FALSE(KYR_TIME_DATE::FromTm(tm));
}
