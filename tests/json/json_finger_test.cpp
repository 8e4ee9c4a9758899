// The JSON forms of the finger-reader records that rdrctl prints, from reply
// bytes of known content decoded by the library's codecs.
#include <gtest/gtest.h>

#include <vector>

#include "json_finger.h"

using namespace Tarnwick::RdrAccess;
using namespace Tarnwick::RdrAccess::Tool;

TEST(ToolJsonFinger, StatusNamesTheFlagsOfItsBytes) {
    // 25 01 00: cold boot, tamper, user modified, and command busy.
    const uint8_t reply[] = {0x25, 0x01, 0x00};
    KYR_ML_STATUS s;
    CKyrMLStatus codec(&s, 48);
    codec.rspType = 48;
    codec.rspLen = 3;
    ASSERT_EQ(codec.FromBinary(reply), 1);
    const Json j = MLStatusToJson(s);
    EXPECT_EQ(j["bytes"], Json::parse("[37, 1, 0]"));
    EXPECT_EQ(j["set"], Json::parse(R"(["fpt_coldBoot", "tamper", "user_rec_mod", "cmd_bsy"])"));
    EXPECT_EQ(j["flags"].size(), 9u);
    EXPECT_FALSE(j["flags"]["duress_detected"].get<bool>());
}

TEST(ToolJsonFinger, ReaderInformationShowsTheDecodedFields) {
    std::vector<uint8_t> reply(256, 0);
    const char prom[] = "00.20 2024";
    std::copy(prom, prom + sizeof prom - 1, reply.begin() + 4);
    const uint8_t serial[] = {0x00, 0x01, 0xE2, 0x40};
    std::copy(std::begin(serial), std::end(serial), reply.begin() + 46);
    const uint8_t mac[] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    std::copy(std::begin(mac), std::end(mac), reply.begin() + 80);
    reply[2] = 8;     // model B2
    reply[111] = 3;   // French
    reply[112] = 2;   // card-format output
    reply[113] = 99;  // reserved: not shown
    KYR_ML_READER_INFO info;
    CKyrMLReaderInfo codec(&info);
    codec.rspType = 59;
    codec.rspLen = 256;
    ASSERT_EQ(codec.FromBinary(reply.data()), 1);
    const Json j = MLReaderInfoToJson(info);
    EXPECT_EQ(j["model"], "B2");
    EXPECT_EQ(j["promDate"], "00.20 2024");
    EXPECT_EQ(j["flashVersion"], 20);
    EXPECT_EQ(j["serialNumber"], 123456);
    EXPECT_EQ(j["macAddress"], "00-1A-2B-3C-4D-5E");
    EXPECT_EQ(j["language"], "french");
    EXPECT_EQ(j["accessOutputType"], "card-format");
    // An enumeration value without a name is shown as its number.
    info.accessOuputType = static_cast<KYR_ML_ACCESS_OUTPUT_TYPE>(9);
    EXPECT_EQ(MLReaderInfoToJson(info)["accessOutputType"], 9);
}
