// The name tables a host prints codes with: every value of each list has a
// name of its own, and values outside a list get the "unknown" answer, never
// a neighbour's name or a read past the table.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "rdraccess/datalog.h"
#include "rdraccess/finger_codes.h"
#include "rdraccess/finger_reader_info.h"
#include "rdraccess/reader_info.h"
#include "rdraccess/validators.h"

using namespace Tarnwick::RdrAccess;

TEST(RecordNames, KnownValuesAndTheEdgesOfEachList) {
    EXPECT_STREQ(KyrDataErrorName(KYR_DATA_ERROR_NONE), "KYR_DATA_ERROR_NONE");
    EXPECT_STREQ(KyrDataErrorName(KYR_DATA_ERROR_TIME_ZONE), "KYR_DATA_ERROR_TIME_ZONE");
    EXPECT_STREQ(KyrDataErrorName(KYR_DATA_ERROR_ML_MIFARE_KEY_DESIGNATOR),
                 "KYR_DATA_ERROR_ML_MIFARE_KEY_DESIGNATOR");
    EXPECT_STREQ(KyrDatalogFormatName(KYR_DLF_BUFFER_EMPTY), "buffer empty");
    EXPECT_STREQ(KyrDatalogFormatName(KYR_DLF_IDENTITY_VERIFIED), "identity verified");
    EXPECT_STREQ(KyrDatalogFormatName(KYR_DLF_ACCESS_DENIED), "access denied");
    EXPECT_STREQ(KyrDatalogFormatName(KYR_DLF_TIME_RESTRICTIONS), "time restrictions");
    EXPECT_STREQ(KyrModelName(KYR_MODEL_LARK), "lark");
    EXPECT_STREQ(KyrModelName(KYR_MODEL_ERROR), "error");
    EXPECT_STREQ(KyrAdaptorName(KYR_ETHERNET_INSTALLED), "ethernet");
    EXPECT_STREQ(KyrMLModelName(KYR_ML_A1), "A1");
    EXPECT_STREQ(KyrMLModelName(KYR_ML_B7), "B7");

    for (int32_t outside : {-1, KYR_DATA_ERROR_ML_MIFARE_KEY_DESIGNATOR + 1, 1 << 30}) {
        EXPECT_STREQ(KyrDataErrorName(outside), "KYR_DATA_ERROR_UNKNOWN") << outside;
    }
    for (int32_t outside : {-1, KYR_DLF_TIME_RESTRICTIONS + 1, 255}) {
        EXPECT_STREQ(KyrDatalogFormatName(outside), "unknown event") << outside;
    }
}

// A value outside a table gives "unknown (N)", never null: a host may print
// the name of whatever byte a reader sends without checking it first.
TEST(RecordNames, ValuesOutsideATableAreUnknownWithTheirNumber) {
    struct Case {
        const char* (*name)(int32_t) noexcept;
        int32_t value;
        const char* text;
    };
    const Case cases[] = {
        {&KyrModelName, -1, "unknown (-1)"},
        {&KyrModelName, KYR_MODEL_ERROR + 1, "unknown (17)"},
        {&KyrModelName, 255, "unknown (255)"},
        {&KyrAdaptorName, KYR_ETHERNET_INSTALLED + 1, "unknown (3)"},
        {&KyrMLModelName, KYR_ML_B7 + 1, "unknown (14)"},
        {&KyrMLNakReasonName, 31, "unknown (31)"},
        {&KyrMLNakReasonName, -7, "unknown (-7)"},
        {&KyrMLCommandName, 0x7FFFFFFF, "unknown (2147483647)"},
    };
    for (const Case& c : cases) {
        const char* text = c.name(c.value);
        ASSERT_NE(text, nullptr) << c.value;
        EXPECT_STREQ(text, c.text) << c.value;
        EXPECT_EQ(c.name(c.value), text) << "the same value gives the same kept text";
    }
    // Many distinct values: every one still answers with its own number.
    for (int32_t v = 1000; v < 6000; ++v) {
        const char* text = KyrMLNakReasonName(v);
        ASSERT_NE(text, nullptr);
        ASSERT_EQ(std::string(text), "unknown (" + std::to_string(v) + ")");
    }
    EXPECT_STREQ(KyrMLNakReasonName(ML_NAK_EndOfUserRecords), "ML_NAK_EndOfUserRecords");
}

TEST(RecordNames, NoTwoValuesShareAName) {
    std::set<std::string> seen;
    // The bound is the last value of the list. A value added after it stays untested until this
    // bound and the matching edge in the test above both move.
    for (int32_t v = 0; v <= KYR_DATA_ERROR_ML_MIFARE_KEY_DESIGNATOR; ++v) {
        // insert() reports false in second when the name is already in the set, so two values that
        // both fell through to the unknown answer would fail too.
        EXPECT_TRUE(seen.insert(KyrDataErrorName(v)).second) << v;
    }
    // Names have to differ within one list, not across lists, so the set starts empty again.
    seen.clear();
    for (int32_t v = 0; v <= KYR_DLF_TIME_RESTRICTIONS; ++v) {
        EXPECT_TRUE(seen.insert(KyrDatalogFormatName(v)).second) << v;
    }
    seen.clear();
    for (int32_t v = 0; v <= KYR_MODEL_ERROR; ++v) EXPECT_TRUE(seen.insert(KyrModelName(v)).second) << v;
}
