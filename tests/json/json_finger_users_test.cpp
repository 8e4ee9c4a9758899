// The JSON forms of the finger setup and users: base64 of the templates,
// masked passwords that keep the reader's on input, exact dates.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json_finger_users.h"

using namespace Tarnwick::RdrAccess;
using namespace Tarnwick::RdrAccess::Tool;

TEST(JsonFingerUsers, Base64OfTheStandardVectorsAndItsRefusals) {
    // The lengths run from 0 to 6 bytes, so each remainder of a three-byte group occurs: one byte
    // left over gives two padding signs, two bytes give one, none gives no padding.
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"}};
    for (const auto& [plain, coded] : vectors) {
        const std::string p = plain;
        EXPECT_EQ(Base64Encode(reinterpret_cast<const uint8_t*>(p.data()), p.size()), coded);
        const std::vector<uint8_t> back = Base64Decode(coded, "t");
        EXPECT_EQ(std::string(back.begin(), back.end()), p);
    }
    // Bytes with the high bit set, and a group whose third six-bit value is 63, which is written
    // as a slash.
    const std::vector<uint8_t> all = {0x00, 0xFF, 0xFB, 0xEF};
    EXPECT_EQ(Base64Encode(all.data(), all.size()), "AP/77w==");
    // In order: a length that is not a multiple of four, data after padding, three padding signs,
    // a character outside the alphabet, leading padding, and padding before the last group.
    for (const char* bad : {"Zg=", "Zg=a", "Z===", "Zm9v!A==", "=Zg=", "Zg==Zg=="}) {
        EXPECT_THROW(Base64Decode(bad, "templates[0]"), JsonFieldError) << bad;
    }
}

TEST(JsonFingerUsers, MaskedPasswordsKeepTheReadersOwn) {
    KYR_ML_SETUP reader;
    reader.passwords[1].Set("secret2");
    const Json masked = MLSetupToJson(reader, false);
    // All slots are masked alike, including those never set, so the output does not tell which
    // passwords exist.
    for (const auto& p : masked["passwords"]) EXPECT_EQ(p, kMaskedSecret);
    EXPECT_EQ(MLSetupToJson(reader, true)["passwords"][1], "secret2");
    Json edit = masked;
    edit["passwords"][3] = "new4";
    edit["ipAddress"] = "10.0.0.9";
    edit["baudRate"] = "38400";
    // The target must start as a copy of the reader's setup: a masked entry leaves the slot as it
    // is, so slot 1 keeps secret2 while slot 3 takes the new text.
    KYR_ML_SETUP s = reader;
    MLSetupFromJson(edit, s);
    EXPECT_EQ(s.passwords[1].Get(), "secret2");
    EXPECT_EQ(s.passwords[3].Get(), "new4");
    EXPECT_EQ(s.ipAddress.Get(), "10.0.0.9");
    EXPECT_EQ(s.baudRate, KYR_ML_BAUD_38400);
    // Everything written comes back as it was.
    KYR_ML_SETUP again;
    // Passwords are written in clear here because the target is a fresh setup; masked ones would
    // have nothing to keep and the comparison would fail.
    MLSetupFromJson(MLSetupToJson(s, true), again);
    EXPECT_TRUE(again.IsEquivalentTo(s));
    // Each value is laid over a file that otherwise reads well, so the refusal can come only from
    // that field: an address one above 32, a password of 11 characters, a list of two formats, an
    // unknown name.
    for (const auto& [field, value] : std::vector<std::pair<const char*, Json>>{
             {"readerAddress", 33}, {"autoResumeTimeout", 30}, {"baudRate", "115200"}, {"passwords", Json::array({"12345678901"})},
             {"cardInFormats", Json::array({1, 2})}, {"iClassApp2Screen", "01"}, {"colour", 1}}) {
        Json bad = masked;
        bad[field] = value;
        KYR_ML_SETUP t;
        try {
            MLSetupFromJson(bad, t);
            ADD_FAILURE() << field << " accepted";
        } catch (const JsonFieldError& e) {
            // The field is searched for rather than compared whole, as a refusal inside a list may
            // name the entry too.
            EXPECT_NE(e.Field().find(field), std::string::npos) << e.what();
        }
    }
}

TEST(JsonFingerUsers, UserRoundTripKeepsEveryByte) {
    KYR_ML_USER u;
    u.pUserHeader.pID.SetID("Zed42");
    u.pUserHeader.bIsNoFingerEnroll = true;
    u.pUserHeader.templateCount = 3;
    u.pUserHeader.threshold = 200;
    u.pUserHeader.pEffective.SetDateTime(2026, 12, 24, 16, 30, 5);
    u.pUserHeader.pExpires.SetTicks(630822816000000001LL);  // not a whole second
    // The cast keeps the low byte, so k = 24 gives 264 - 256 = 8; as 11 is odd, the 800 bytes run
    // through all 256 values.
    for (size_t k = 0; k < 800; ++k) u.pUserTemplate[1].str[k] = static_cast<uint8_t>(k * 11);
    const Json j = MLUserToJson(u, true);
    EXPECT_EQ(j["effective"], "2026-12-24 16:30:05");
    // One tick past a whole second does not fit the text form, so the date is written as its bare
    // tick count and stays exact.
    EXPECT_EQ(j["expires"], 630822816000000001LL);
    KYR_ML_USER back;
    MLUserFromJson(j, back, "");
    // The sequence number is copied by hand, so the comparison does not depend on the JSON
    // carrying it.
    back.pUserHeader.seqNum = u.pUserHeader.seqNum;
    EXPECT_TRUE(back.IsEquivalentTo(u));
    // Without templates in the file the record keeps its own.
    Json header = MLUserToJson(u, false);
    EXPECT_FALSE(header.contains("templates"));
    const auto entries = MLUsersFromJson(Json{{"family", "merlin"}, {"users", Json::array({header})}});
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_FALSE(entries[0].withTemplates);
    // A single user's object, without the family and users wrapper, is read as a list of one.
    EXPECT_TRUE(MLUsersFromJson(j).at(0).withTemplates);
    // The family is checked even when the list is empty.
    EXPECT_THROW(MLUsersFromJson(Json{{"family", "kestrel"}, {"users", Json::array()}}), JsonFieldError);
}
