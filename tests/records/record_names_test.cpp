// The name tables a host prints codes with: every value of each list has a
// name of its own, and values outside a list get the "unknown" answer, never
// a neighbour's name or a read past the table.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "rdraccess/datalog.h"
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

    // Tries a negative value, the first value past the list and one far beyond it, so a lookup
    // that checks just one end of its range fails here.
    for (int32_t outside : {-1, KYR_DATA_ERROR_ML_MIFARE_KEY_DESIGNATOR + 1, 1 << 30}) {
        EXPECT_STREQ(KyrDataErrorName(outside), "KYR_DATA_ERROR_UNKNOWN") << outside;
    }
    for (int32_t outside : {-1, KYR_DLF_TIME_RESTRICTIONS + 1, 255}) {
        EXPECT_STREQ(KyrDatalogFormatName(outside), "unknown event") << outside;
    }
    // From here on the lookups answer null outside their lists, where the two above answer a text,
    // so a caller has to test the pointer before printing it.
    for (int32_t outside : {-1, KYR_MODEL_ERROR + 1, 255}) EXPECT_EQ(KyrModelName(outside), nullptr) << outside;
    for (int32_t outside : {-1, KYR_ETHERNET_INSTALLED + 1}) EXPECT_EQ(KyrAdaptorName(outside), nullptr) << outside;
    for (int32_t outside : {-1, KYR_ML_B7 + 1}) EXPECT_EQ(KyrMLModelName(outside), nullptr) << outside;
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
