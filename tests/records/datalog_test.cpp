/*
 * Checks how the 18-byte datalog payload is decoded into a KYR_DATALOG and encoded again. Record()
 * builds a payload from a format number and two five-byte raw areas, and Decode() runs it through
 * CKyrDatalog. DerivedOf() then gathers the fields that depend on the format into one Derived,
 * which is compared whole with the expected one. Many tests fill the record with junk first,
 * because the decoder has to clear what the new format does not set. The raw areas themselves stay
 * in the record, and the encoder sends them, not the derived fields.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "rdraccess/datalog.h"
#include "rdraccess/protocol_codes.h"

using namespace Tarnwick::RdrAccess;

namespace {

using Bytes18 = std::array<uint8_t, 18>;
using Id = std::array<uint8_t, 5>;
using Bcd4 = std::array<uint8_t, 4>;

// Every field the decoder derives from the raw areas, for comparing whole.
struct Derived {
    // The designated initializers in the tables must follow the declaration order here, so moving
    // a field can stop rows that name it from compiling.
    Id operand{};
    Id operator_{};
    uint16_t newThreshold = 0;
    uint8_t taCode = 0;
    Bcd4 department{};
    Bcd4 menu{};
    uint8_t bitNumber = 0;
    int32_t languageChanged = 0;
    int32_t dateFormatChanged = 0;
    int32_t linePowerLost = 0;
    int32_t linePowerRestored = 0;
    int32_t toDst = 0;
    int32_t fromDst = 0;
    Bcd4 resetCause{};
    int32_t forcedColdBoot = 0;
    int32_t forcedWarmBoot = 0;
    int32_t forcedReboot = 0;
    int32_t warmBoot = 0;
    int32_t coldBoot = 0;
    uint8_t bootStatus = 0;
    int32_t auxIn1 = 0;
    int32_t auxIn2 = 0;
    int32_t restrictionsOn = 0;
    int32_t restrictionsOff = 0;
    // The defaulted comparison takes in a new member by itself, but DerivedOf() must also copy it,
    // or it stays 0 here whatever the decoder did. Describe() needs it too, to show it in a
    // failure message.
    bool operator==(const Derived&) const = default;
};

// Four flags are left out on purpose: unitWasReset, userDatabaseSaved, userDatabaseRestored and
// lockSetupChanged. The decoder does not touch them, so the tests look at them separately.
Derived DerivedOf(const KYR_DATALOG& d) {
    Derived r;
    r.operand = d.pOperand.pBCD;
    r.operator_ = d.pOperator.pBCD;
    r.newThreshold = d.newThreshold;
    r.taCode = d.taCode;
    r.department = d.pDepartment.pBCD;
    r.menu = d.pMenuData.pBCD;
    r.bitNumber = d.bitNumber;
    r.languageChanged = d.languageChanged;
    r.dateFormatChanged = d.dateFormatChanged;
    r.linePowerLost = d.linePowerLost;
    r.linePowerRestored = d.linePowerRestored;
    r.toDst = d.switchedToDaylightSavings;
    r.fromDst = d.switchedFromDaylightSavings;
    r.resetCause = d.pResetCause.pBCD;
    r.forcedColdBoot = d.forcedColdBoot;
    r.forcedWarmBoot = d.forcedWarmBoot;
    r.forcedReboot = d.forcedReboot;
    r.warmBoot = d.warmBoot;
    r.coldBoot = d.coldBoot;
    r.bootStatus = d.bootStatus;
    r.auxIn1 = d.auxIn1Asserted;
    r.auxIn2 = d.auxIn2Asserted;
    r.restrictionsOn = d.globalRestrictionsTurnedOn;
    r.restrictionsOff = d.globalRestrictionsTurnedOff;
    return r;
}

// Derived has no stream operator, so GoogleTest would print it as raw bytes; the tests add this
// text to their failure messages instead. Numbers go through std::to_string, which also keeps the
// uint8_t fields from being printed as characters.
std::string Describe(const Derived& d) {
    auto hex = [](const auto& a) {
        std::string s;
        for (uint8_t b : a) {
            // Room for two hex digits, the space and the terminating zero.
            char t[4];
            std::snprintf(t, sizeof t, "%02X ", b);
            s += t;
        }
        // The text ends in a space, which is why the labels that follow a hex field have none in
        // front.
        return s;
    };
    return "operand " + hex(d.operand) + "operator " + hex(d.operator_) + "thr " +
           std::to_string(d.newThreshold) + " ta " + std::to_string(d.taCode) + " dept " +
           hex(d.department) + "menu " + hex(d.menu) + "bit " + std::to_string(d.bitNumber) +
           " lang " + std::to_string(d.languageChanged) + " datefmt " +
           std::to_string(d.dateFormatChanged) + " lost " + std::to_string(d.linePowerLost) +
           " restored " + std::to_string(d.linePowerRestored) + " toDst " +
           std::to_string(d.toDst) + " fromDst " + std::to_string(d.fromDst) + " cause " +
           hex(d.resetCause) + "cold " + std::to_string(d.forcedColdBoot) + " warm " +
           std::to_string(d.forcedWarmBoot) + " reboot " + std::to_string(d.forcedReboot) +
           " wb " + std::to_string(d.warmBoot) + " cb " + std::to_string(d.coldBoot) + " boot " +
           std::to_string(d.bootStatus) + " aux1 " + std::to_string(d.auxIn1) + " aux2 " +
           std::to_string(d.auxIn2) + " on " + std::to_string(d.restrictionsOn) + " off " +
           std::to_string(d.restrictionsOff);
}

// Sets every derived field, and the flags no format sets, to non-zero junk,
// as an earlier record might have left them.
void FillWithJunk(KYR_DATALOG& d) {
    // The byte areas get a different filler each, so a failure message shows which field kept its
    // old content.
    d.pOperand.pBCD = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    d.pOperator.pBCD = {0xDD, 0xDD, 0xDD, 0xDD, 0xDD};
    d.newThreshold = 0xBEEF;
    d.taCode = 0xCC;
    d.pDepartment.pBCD = {0xAA, 0xAA, 0xAA, 0xAA};
    d.pMenuData.pBCD = {0xBB, 0xBB, 0xBB, 0xBB};
    d.pResetCause.pBCD = {0x99, 0x99, 0x99, 0x99};
    d.bitNumber = 0x77;
    d.bootStatus = 0x66;
    // The value 5 can be told from both 0 and 1, so a flag left over from before is not mistaken
    // for one the decoder set or cleared. The last four entries are the flags that must still be 5
    // afterwards.
    for (int32_t* f : {&d.languageChanged, &d.dateFormatChanged, &d.linePowerLost,
                       &d.linePowerRestored, &d.switchedToDaylightSavings,
                       &d.switchedFromDaylightSavings, &d.forcedColdBoot, &d.forcedWarmBoot,
                       &d.forcedReboot, &d.warmBoot, &d.coldBoot, &d.auxIn1Asserted,
                       &d.auxIn2Asserted, &d.globalRestrictionsTurnedOn,
                       &d.globalRestrictionsTurnedOff, &d.unitWasReset, &d.userDatabaseSaved,
                       &d.userDatabaseRestored, &d.lockSetupChanged})
        *f = 5;
}

// Decodes `payload` (exactly its bytes on the heap, so that a read past its
// end is caught by the address sanitizer) into `d`.
int32_t Decode(KYR_DATALOG& d, const std::vector<uint8_t>& payload, uint8_t code = 56,
               CKyrDatalog* codecOut = nullptr) {
    // With `codecOut` the caller can query the codec after the call. That codec must already be
    // bound to `d`, because the reference passed here is then used only by the unused local codec.
    CKyrDatalog local(&d);
    CKyrDatalog& codec = codecOut ? *codecOut : local;
    codec.rspType = code;
    codec.rspLen = static_cast<uint16_t>(payload.size());
    std::vector<uint8_t> heap(payload);
    // An empty payload is passed as a null buffer with length 0.
    return codec.FromBinary(heap.empty() ? nullptr : heap.data());
}

// Address 1, 12:45:30 on 15/06/11, then the format byte and the raw areas.
Bytes18 Record(uint8_t format, Id r1, Id r2) {
    // The time goes out with the seconds first: 0x1E is 30 seconds, 0x2D is 45 minutes, 0x0C is 12
    // hours, followed by day 15, month 6 and year 11. The format is byte 7, `r1` fills bytes 8 to
    // 12 and `r2` bytes 13 to 17.
    Bytes18 b{0x01, 0x1E, 0x2D, 0x0C, 0x0F, 0x06, 0x0B, format};
    for (int i = 0; i < 5; ++i) {
        b[8 + i] = r1[i];
        b[13 + i] = r2[i];
    }
    return b;
}

struct FormatCase {
    // Becomes the suffix of the test's name, so GoogleTest requires it to be unique and made of
    // letters, digits and underscores.
    const char* name;
    Bytes18 in;
    Derived want;
};

// The two ids differ, so an operand and an operator taken from the wrong raw area show up.
const Id kUser{0x00, 0x00, 0x00, 0x12, 0x34};
const Id kOper{0x00, 0x00, 0x09, 0x87, 0x65};

// One row per way a format spreads its raw data; all fields not named in
// `want` must come out as 0, whatever the record held before.
const FormatCase kFormats[] = {
    {"verified_department_data", Record(7, kUser, {0x04, 0, 0, 0, 0}),
     {.operand = kUser, .taCode = 4}},
    {"verified_no_data_expected", Record(7, kUser, {0xFF, 0x01, 0x02, 0x03, 0x04}),
     {.operand = kUser, .taCode = 255}},
    {"verified_bulk_dollars_menu_only", Record(7, kUser, {0x09, 0x00, 0x00, 0x10, 0x00}),
     {.operand = kUser, .taCode = 9, .menu = {0x00, 0x00, 0x10, 0x00}}},
    {"verified_in_menu_and_department", Record(7, kUser, {0x01, 0x11, 0x22, 0x33, 0x44}),
     {.operand = kUser,
      .taCode = 1,
      .department = {0x11, 0x22, 0x33, 0x44},
      .menu = {0x11, 0x22, 0x33, 0x44}}},
    {"verified_back3_last_with_department", Record(7, kUser, {0x07, 0x55, 0x66, 0x77, 0x88}),
     {.operand = kUser,
      .taCode = 7,
      .department = {0x55, 0x66, 0x77, 0x88},
      .menu = {0x55, 0x66, 0x77, 0x88}}},
    {"verified_bulk_hours_menu_only", Record(7, kUser, {0x08, 0x55, 0x66, 0x77, 0x88}),
     {.operand = kUser, .taCode = 8, .menu = {0x55, 0x66, 0x77, 0x88}}},
    {"verified_nothing_entered_menu_only", Record(7, kUser, {0x00, 0x01, 0x02, 0x03, 0x04}),
     {.operand = kUser, .taCode = 0, .menu = {0x01, 0x02, 0x03, 0x04}}},
    {"enrolled_user_and_operator", Record(1, kUser, kOper),
     {.operand = kUser, .operator_ = kOper}},
    {"removed_user_and_operator", Record(8, kUser, kOper), {.operand = kUser, .operator_ = kOper}},
    {"amnesty_user_and_operator", Record(35, kUser, kOper),
     {.operand = kUser, .operator_ = kOper}},
    {"special_enrollment_user_and_operator", Record(49, kUser, kOper),
     {.operand = kUser, .operator_ = kOper}},
    {"supervisor_override", Record(15, kUser, {0x03, 0x44, 0x44, 0x44, 0x44}),
     {.operand = kUser, .taCode = 3}},
    {"aux_input_2", Record(17, kUser, {0x01, 0, 0, 0, 0x01}), {.taCode = 1, .auxIn2 = 1}},
    {"aux_input_1_on_zero", Record(17, kUser, {0x00, 0, 0, 0, 0x01}), {.auxIn1 = 1}},
    {"aux_input_1_on_two", Record(17, kUser, {0x02, 0, 0, 0, 0x01}), {.taCode = 2, .auxIn1 = 1}},
    {"aux_output_bit", Record(19, kUser, {0x05, 0x11, 0x22, 0x33, 0x03}),
     {.taCode = 5, .bitNumber = 3}},
    {"reject_threshold_300", Record(27, {0x2C, 0x01, 0x00, 0x00, 0x00}, kOper),
     {.newThreshold = 300}},
    {"reject_threshold_high_byte", Record(27, {0x00, 0xFF, 0x77, 0x77, 0x77}, kOper),
     {.newThreshold = 0xFF00}},
    {"ext_language_changed", Record(30, kOper, {0x01, 0, 0, 0, 0x01}),
     {.operator_ = kOper, .taCode = 1, .languageChanged = 1}},
    {"ext_date_format_changed", Record(30, kOper, {0x01, 0, 0, 0, 0x02}),
     {.operator_ = kOper, .taCode = 1, .dateFormatChanged = 1}},
    {"ext_sub1_other_value_sets_no_flag", Record(30, kOper, {0x01, 0, 0, 0, 0x03}),
     {.operator_ = kOper, .taCode = 1}},
    {"ext_power_lost", Record(30, kUser, {0x02, 0, 0, 0, 0x01}),
     {.taCode = 2, .linePowerLost = 1}},
    {"ext_power_restored", Record(30, kUser, {0x02, 0, 0, 0, 0x02}),
     {.taCode = 2, .linePowerRestored = 1}},
    {"ext_power_other_value", Record(30, kUser, {0x02, 0, 0, 0, 0x00}), {.taCode = 2}},
    {"ext_to_daylight_savings", Record(30, kUser, {0x03, 0, 0, 0, 0x01}),
     {.taCode = 3, .toDst = 1}},
    {"ext_from_daylight_savings", Record(30, kUser, {0x03, 0, 0, 0, 0x02}),
     {.taCode = 3, .fromDst = 1}},
    {"ext_reset_warm_forced_both_boots", Record(30, kUser, {0x99, 0x02, 0x03, 0x00, 0x07}),
     {.taCode = 0x99,
      .resetCause = {0x02, 0x03, 0x00, 0x07},
      .forcedWarmBoot = 1,
      .warmBoot = 1,
      .coldBoot = 1,
      .bootStatus = 7}},
    {"ext_reset_cold_forced", Record(30, kUser, {0x99, 0x01, 0x02, 0x00, 0x00}),
     {.taCode = 0x99, .resetCause = {0x01, 0x02, 0x00, 0x00}, .forcedColdBoot = 1, .coldBoot = 1}},
    {"ext_reset_reboot_warm", Record(30, kUser, {0x99, 0x03, 0xFD, 0x00, 0xFF}),
     {.taCode = 0x99,
      .resetCause = {0x03, 0xFD, 0x00, 0xFF},
      .forcedReboot = 1,
      .warmBoot = 1,
      .bootStatus = 0xFF}},
    {"ext_reset_unknown_cause", Record(30, kUser, {0x99, 0x04, 0x00, 0x09, 0x00}),
     {.taCode = 0x99, .resetCause = {0x04, 0x00, 0x09, 0x00}}},
    {"ext_unknown_subcode", Record(30, kUser, {0x04, 0x01, 0x02, 0x03, 0x01}), {.taCode = 4}},
    {"time_restrictions_on", Record(51, kOper, {0x00, 0, 0, 0, 0x01}),
     {.operator_ = kOper, .restrictionsOn = 1}},
    {"time_restrictions_off", Record(51, kOper, {0x01, 0, 0, 0, 0x00}),
     {.operator_ = kOper, .restrictionsOff = 1}},
    {"buffer_empty_raw_only", Record(0, kUser, kOper), {}},
    {"format_above_51_raw_only", Record(52, kUser, kOper), {}},
    {"format_255_raw_only", Record(255, kUser, kOper), {}},
};

// Needs no state of its own; it ties the rows of kFormats to the parameterized test, so that each
// row runs and fails as a separate test.
class DatalogFormats : public ::testing::TestWithParam<FormatCase> {};

}  // namespace

// The first byte of the second raw area often decides how the rest is used. In format 7 it becomes
// taCode: with 1 or 7 the next four bytes go to both department and menu, with 0, 8 or 9 to the
// menu alone, and with 4 or 255 to neither. In format 30 it is a subcode: for 2, a last byte of 1
// means power lost and 2 means power restored, while another value sets no flag.
TEST_P(DatalogFormats, SpreadsRawDataIntoExactlyTheNamedFields) {
    const FormatCase& c = GetParam();
    KYR_DATALOG d;
    FillWithJunk(d);
    ASSERT_EQ(Decode(d, {c.in.begin(), c.in.end()}), 1);

    EXPECT_EQ(d.address, 1);
    EXPECT_EQ(d.pTimestamp.second, 30);
    EXPECT_EQ(d.pTimestamp.minute, 45);
    EXPECT_EQ(d.pTimestamp.hour, 12);
    EXPECT_EQ(d.pTimestamp.day, 15);
    EXPECT_EQ(d.pTimestamp.month, 6);
    EXPECT_EQ(d.pTimestamp.year, 11);
    EXPECT_EQ(d.format, c.in[7]);
    // The raw areas must come through unchanged whatever the format derives from them. The extra
    // parentheses keep the macro from splitting the braced list at its commas.
    EXPECT_EQ(d.pRawData1.pBCD, (Id{c.in[8], c.in[9], c.in[10], c.in[11], c.in[12]}));
    EXPECT_EQ(d.pRawData2.pBCD, (Id{c.in[13], c.in[14], c.in[15], c.in[16], c.in[17]}));
    const Derived got = DerivedOf(d);
    // One comparison covers both sides of the rule: the named fields have their values, and the
    // junk in the others has become 0.
    EXPECT_EQ(got, c.want) << "got  " << Describe(got) << "\nwant " << Describe(c.want);
    // The flags no format sets belong to the host.
    EXPECT_EQ(d.unitWasReset, 5);
    EXPECT_EQ(d.userDatabaseSaved, 5);
    EXPECT_EQ(d.userDatabaseRestored, 5);
    EXPECT_EQ(d.lockSetupChanged, 5);
}

// Naming the instances after the rows lets a single format be picked with a test filter, instead
// of by its index in the table.
INSTANTIATE_TEST_SUITE_P(Table, DatalogFormats, ::testing::ValuesIn(kFormats),
                         [](const auto& p) { return std::string(p.param.name); });

// Every format of the list falls in one of the groups below; a format put in
// the wrong group (or left out of the decoder's table) shows here.
TEST(Datalog, EachFormatGroupDerivesItsFields) {
    // Both areas are non-zero and differ from each other, so copying an area that a format should
    // ignore, or swapping the two, changes the result.
    const Id r1{0x00, 0x00, 0x01, 0x23, 0x45};
    const Id r2{0x09, 0x87, 0x65, 0x43, 0x21};
    // These formats take the first area as the operand and ignore the second. Formats 7, 15, 17,
    // 19, 27, 30 and 51 are in none of the three groups, because they read the second area, or in
    // format 27 the first, in their own way; kFormats covers them.
    const uint8_t operandOnly[] = {3,  4,  6,  9,  10, 11, 20, 21, 22, 23, 24, 26,
                                   28, 29, 32, 36, 38, 39, 40, 41, 42, 43, 45};
    // Here both areas stay raw and the derived fields come out as 0. The values 52 and 127 lie
    // above the last format with a meaning of its own and must behave the same way.
    const uint8_t rawOnly[] = {0,  2,  5,  12, 13, 14, 16, 18, 25, 31,
                               33, 34, 37, 44, 46, 47, 48, 50, 52, 127};
    const uint8_t operandAndOperator[] = {1, 8, 35, 49};
    // The record is new and filled with junk for each format, so the formats cannot affect one
    // another. A failed ASSERT returns from the lambda only, and the loops go on with the next
    // format.
    auto check = [&](uint8_t format, const Derived& want) {
        KYR_DATALOG d;
        FillWithJunk(d);
        const Bytes18 in = Record(format, r1, r2);
        ASSERT_EQ(Decode(d, {in.begin(), in.end()}), 1) << int(format);
        EXPECT_EQ(DerivedOf(d), want) << "format " << int(format) << ": " << Describe(DerivedOf(d));
    };
    for (uint8_t f : operandOnly) check(f, {.operand = r1});
    for (uint8_t f : rawOnly) check(f, {});
    for (uint8_t f : operandAndOperator) check(f, {.operand = r1, .operator_ = r2});
}

TEST(Datalog, ReusedRecordKeepsNothingOfTheEarlierEvent) {
    KYR_DATALOG d;
    const Bytes18 powerLost = Record(30, kUser, {0x02, 0, 0, 0, 0x01});
    ASSERT_EQ(Decode(d, {powerLost.begin(), powerLost.end()}), 1);
    ASSERT_EQ(d.linePowerLost, 1);

    // Format 2 derives nothing, so the power flag and the subcode 2 of the event before have to be
    // cleared, not just left unwritten.
    const Bytes18 noHand = Record(2, {1, 2, 3, 4, 5}, {6, 7, 8, 9, 10});
    ASSERT_EQ(Decode(d, {noHand.begin(), noHand.end()}), 1);
    EXPECT_EQ(d.linePowerLost, 0);
    EXPECT_EQ(d.taCode, 0);
    EXPECT_EQ(DerivedOf(d), Derived{});

    const Bytes18 enrolled = Record(1, kUser, kOper);
    ASSERT_EQ(Decode(d, {enrolled.begin(), enrolled.end()}), 1);
    // Format 3 sets the operand but no operator. The operator of the enrolment must go, or this
    // event would seem to have been caused by that person.
    const Bytes18 unknown = Record(3, {0, 0, 0, 0x77, 0x77}, kOper);
    ASSERT_EQ(Decode(d, {unknown.begin(), unknown.end()}), 1);
    EXPECT_EQ(d.pOperand.pBCD, (Id{0, 0, 0, 0x77, 0x77}));
    EXPECT_EQ(d.pOperator.pBCD, (Id{}));  // the enrolling operator is gone
}

// The code is compared without its bit 7, so 56 | 0x80 = 184 is accepted as 56. The threshold is
// stored low byte first: 0x2C + 0x01 * 256 = 300.
TEST(Datalog, AcceptsReplyCodeWithBitSevenAndLongerPayload) {
    const Bytes18 in = Record(27, {0x2C, 0x01, 0, 0, 0}, kOper);
    KYR_DATALOG d;
    EXPECT_EQ(Decode(d, {in.begin(), in.end()}, 56 | 0x80), 1);
    EXPECT_EQ(d.newThreshold, 300);

    std::vector<uint8_t> longer(in.begin(), in.end());
    longer.push_back(0x42);
    KYR_DATALOG e;
    CKyrDatalog codec(&e);
    EXPECT_EQ(Decode(e, longer, 56, &codec), 1);
    // The nineteenth byte is not consumed, so the count is the size of the layout and not that of
    // the payload.
    EXPECT_EQ(codec.GetCount(), 18u);
    EXPECT_EQ(e.newThreshold, 300);
}

// The record first holds a good event, then the same record is offered a reply that has to be
// refused. The checks on format, raw areas and derived fields would show a decoder that writes
// before it has checked code, length and buffer.
TEST(Datalog, RefusedReplyLeavesRecordAsItWas) {
    struct Case {
        const char* name;
        uint8_t code;
        size_t length;
        bool nullBuffer;
        KYR_ERROR want;
    };
    const Case cases[] = {
        {"one_byte_short", 56, 17, false, KYR_ERROR_SHORTRSP},
        {"empty", 56, 0, false, KYR_ERROR_SHORTRSP},
        {"wrong_code", KYR_RESP_HERE_IS_STATUS, 18, false, KYR_ERROR_WRONGTYPE},
        {"neighbour_code", 57, 18, false, KYR_ERROR_WRONGTYPE},
        {"null_buffer", 56, 18, true, KYR_ERROR_NULLBUFFER},
    };
    const Bytes18 first = Record(1, kUser, kOper);
    // Format and both raw areas differ from those of `first`, so even a partial decode of this
    // payload leaves a trace in the record.
    const Bytes18 other = Record(30, {9, 9, 9, 9, 9}, {0x02, 0, 0, 0, 0x01});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KYR_DATALOG d;
        ASSERT_EQ(Decode(d, {first.begin(), first.end()}), 1);
        CKyrDatalog codec(&d);
        codec.rspType = c.code;
        codec.rspLen = static_cast<uint16_t>(c.length);
        // Holds exactly the claimed number of bytes, so a read past the end of the short replies
        // can be caught by the address sanitizer.
        std::vector<uint8_t> heap(other.begin(), other.begin() + static_cast<long>(c.length));
        // An empty vector may return a null pointer, which would test the null-buffer refusal
        // instead of the length. The empty case therefore points at other valid bytes while its
        // length stays 0.
        const uint8_t* buf = c.nullBuffer ? nullptr : (heap.empty() ? other.data() : heap.data());
        EXPECT_EQ(codec.FromBinary(buf), 0);
        EXPECT_EQ(codec.GetError(), c.want);
        EXPECT_EQ(codec.GetErrorFile(), "kyrdata");
        EXPECT_EQ(d.format, KYR_DLF_USER_ENROLLED);
        EXPECT_EQ(d.pRawData1.pBCD, kUser);
        EXPECT_EQ(d.pRawData2.pBCD, kOper);
        EXPECT_EQ(DerivedOf(d), (Derived{.operand = kUser, .operator_ = kOper}));
    }
}

// Without a record there is nothing to fill or send, so both directions succeed even with a null
// buffer, reply code 0 and length 0. With a record bound, a null buffer is an error.
TEST(Datalog, EmptyReferenceAcceptsAnything) {
    auto codec = CKyrDatalog::GetNewInstance();
    codec->rspType = 0;
    codec->rspLen = 0;
    EXPECT_EQ(codec->FromBinary(nullptr), 1);
    EXPECT_EQ(codec->ToBinary(nullptr), 1);
    EXPECT_EQ(codec->GetError(), KYR_ERROR_NONE);
}

TEST(Datalog, EncodesTheEighteenLayoutBytesOnly) {
    // A record filled by hand: the derived fields hold values that must not
    // reach the wire.
    KYR_DATALOG d;
    d.address = 0x21;
    d.pTimestamp.second = 59;
    d.pTimestamp.minute = 1;
    d.pTimestamp.hour = 23;
    d.pTimestamp.day = 31;
    d.pTimestamp.month = 12;
    d.pTimestamp.year = 99;
    d.format = static_cast<KYR_DATALOG_FORMAT>(0x1FF);  // only the low 8 bits go out
    d.pRawData1.pBCD = {0x10, 0x20, 0x30, 0x40, 0x50};
    d.pRawData2.pBCD = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5};
    // Runs after the layout fields are set, which is possible because it does not touch address,
    // timestamp, format or raw areas.
    FillWithJunk(d);
    std::array<uint8_t, 20> out;
    // The array is two bytes longer than the layout; those two must still be 0x5A after encoding.
    out.fill(0x5A);
    CKyrDatalog codec(&d);
    ASSERT_EQ(codec.ToBinary(out.data()), 1);
    const std::array<uint8_t, 20> want{0x21, 59,   1,    23,   31,   12,   99,   0xFF, 0x10, 0x20,
                                       0x30, 0x40, 0x50, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0x5A, 0x5A};
    EXPECT_EQ(out, want);
    EXPECT_EQ(codec.GetCount(), 18u);
    EXPECT_FALSE(codec.Overrun());
}

// The round trip is exact because the encoder reads the stored raw areas. It does not have to
// rebuild the second area from the reset cause and the boot flags.
TEST(Datalog, DecodeThenEncodeGivesThePayloadBack) {
    const Bytes18 in = Record(30, kUser, {0x99, 0x02, 0x03, 0x00, 0x07});
    KYR_DATALOG d;
    ASSERT_EQ(Decode(d, {in.begin(), in.end()}), 1);
    Bytes18 out{};
    CKyrDatalog codec(&d);
    ASSERT_EQ(codec.ToBinary(out.data()), 1);
    EXPECT_EQ(out, in);
}

TEST(Datalog, EncodeRefusesNullBuffer) {
    KYR_DATALOG d;
    CKyrDatalog codec(&d);
    EXPECT_EQ(codec.ToBinary(nullptr), 0);
    EXPECT_EQ(codec.GetError(), KYR_ERROR_NULLBUFFER);
}

// The test does not set rspLen: the length comes from the span, so 17 bytes are refused and 18
// accepted. The same codec is used for both calls, which shows that a refusal does not block the
// next decode. The threshold is 0xE8 + 0x03 * 256 = 232 + 768 = 1000.
TEST(Datalog, DecodesFromHostArrayOfAnyLength) {
    const Bytes18 in = Record(27, {0xE8, 0x03, 0, 0, 0}, kOper);
    KYR_DATALOG d;
    CKyrDatalog codec(&d);
    codec.rspType = 56;
    EXPECT_EQ(codec.FromBinaryArray(std::span<const uint8_t>(in.data(), 17)), 0);
    EXPECT_EQ(codec.GetError(), KYR_ERROR_SHORTRSP);
    EXPECT_EQ(codec.FromBinaryArray(in), 1);
    EXPECT_EQ(d.newThreshold, 1000);
}

TEST(Datalog, PayloadIsMarkedPersonal) {
    KYR_DATALOG d;
    EXPECT_EQ(CKyrDatalog(&d).GetSensitivity(), KYR_PAYLOAD_PERSONAL);
}

// Other tests rely on this start: their Derived{} stands for a record in which no derived field is
// set.
TEST(Datalog, NewRecordIsAllZero) {
    KYR_DATALOG d;
    EXPECT_EQ(d.address, 0);
    EXPECT_EQ(d.format, KYR_DLF_BUFFER_EMPTY);
    EXPECT_EQ(d.pRawData1.pBCD, Id{});
    EXPECT_EQ(d.pRawData2.pBCD, Id{});
    EXPECT_EQ(DerivedOf(d), Derived{});
    EXPECT_EQ(d.unitWasReset + d.userDatabaseSaved + d.userDatabaseRestored + d.lockSetupChanged, 0);
}
