// Text fields of records reach JSON (and Python) as valid UTF-8 whatever
// bytes the reader holds: a Latin-1 host's names, bytes cut mid-sequence,
// a record read with the wrong layout.
#include <gtest/gtest.h>

#include <string>

#include "rdraccess/json/json_finger_users.h"
#include "rdraccess/json/json_hand.h"

using namespace Tarnwick::RdrAccess;
using namespace Tarnwick::RdrAccess::Tool;

TEST(JsonText, ValidUtf8StandsAndEveryOtherByteIsItsLatin1Character) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        {"ASCII", "Smith 7", "Smith 7"},
        {"UTF-8 as a file puts it", "M\xC3\xBCller \xE2\x82\xAC \xF0\x9F\x94\x91", "M\xC3\xBCller \xE2\x82\xAC \xF0\x9F\x94\x91"},
        {"Latin-1", "M\xFCller", "M\xC3\xBCller"},
        {"0xFF and 0x80", "\xFF\x80", "\xC3\xBF\xC2\x80"},
        {"sequence cut by the field's end", "abc\xC3", "abc\xC3\x83"},
        {"three-byte sequence cut short", "\xE2\x82x", "\xC3\xA2\xC2\x82x"},
        {"overlong form", "\xC0\xAF", "\xC3\x80\xC2\xAF"},
        {"surrogate", "\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xC2\x80"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "\xC3\xB4\xC2\x90\xC2\x80\xC2\x80"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string got = Utf8Text(c.bytes);
        EXPECT_EQ(got, c.text);
        // What nlohmann accepts as UTF-8 is what it can write.
        EXPECT_NO_THROW((void)Json(got).dump());
    }
}

TEST(JsonText, RecordsWithBytesThatAreNotUtf8StillWriteTheirFiles) {
    KYR_EXT_USER_RECORD hand;
    ASSERT_TRUE(hand.pID.SetID("42"));
    hand.pXUD.pName.Set(std::string_view("J\xF8rgen \xFF\x01", 9));
    std::string text;
    ASSERT_NO_THROW(text = UserToJson(hand, true).dump());
    EXPECT_NE(text.find("J\xC3\xB8rgen \xC3\xBF"), std::string::npos) << text;

    KYR_ML_USER finger;
    ASSERT_TRUE(finger.pUserHeader.pID.SetID("caf\xE9"));
    ASSERT_NO_THROW(text = MLUserToJson(finger, true).dump());
    EXPECT_NE(text.find("\"caf\xC3\xA9\""), std::string::npos) << text;
}
