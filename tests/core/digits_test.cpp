#include <gtest/gtest.h>

#include <array>
#include <string>

#include "rdraccess/digits.h"

using namespace Tarnwick::RdrAccess;

TEST(PackedDigits, PackRightAlignedOrRefuseWithoutTouchingTheBytes) {
    struct Case {
        const char* text;
        bool ok;
        std::array<uint8_t, 3> bytes;
    };
    const Case cases[] = {
        {"", true, {0x00, 0x00, 0x00}},
        {"7", true, {0x00, 0x00, 0x07}},
        {"123", true, {0x00, 0x01, 0x23}},
        {"1a2F", true, {0x00, 0x1A, 0x2F}},
        {"123456", true, {0x12, 0x34, 0x56}},
        {"1234567", false, {0xEE, 0xEE, 0xEE}},  // longer than three bytes hold
        {"12-4", false, {0xEE, 0xEE, 0xEE}},     // not a hexadecimal digit
        {"g", false, {0xEE, 0xEE, 0xEE}},
    };
    for (const Case& c : cases) {
        // The 0xEE filling shows whether a refused text left the output alone, and whether an
        // accepted short one cleared the unused leading bytes.
        std::array<uint8_t, 3> out{0xEE, 0xEE, 0xEE};
        EXPECT_EQ(KyrPackNibbles(c.text, out), c.ok) << c.text;
        EXPECT_EQ(out, c.bytes) << c.text;
    }
    const std::array<uint8_t, 3> in{0x01, 0xAB, 0xF0};
    EXPECT_EQ(KyrUnpackNibbles(in), "01abf0");
    EXPECT_EQ(KyrUnpackNibbles({}), "");
}
