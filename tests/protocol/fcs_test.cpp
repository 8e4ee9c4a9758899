/*
 * Pins the two running sums of the frame check accumulator, a 16-bit CRC and an 8-bit additive
 * checksum, to fixed values. Both advance together on the same Update calls, so most tests feed
 * one byte sequence and read both. A change to the start value, polynomial or bit order shows up
 * here as a wrong constant.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "rdraccess/fcs.h"

using namespace Tarnwick::RdrAccess;

TEST(FrameCheck, FreshAccumulatorIsZero) {
    CKyrFCS f;
    EXPECT_EQ(f.CRC(), 0);
    EXPECT_EQ(f.Checksum(), 0);
    // From a zero start a 0x00 byte changes neither sum, so leading zeros leave no trace.
    f.Update(0x00);
    EXPECT_EQ(f.CRC(), 0);
    EXPECT_EQ(f.Checksum(), 0);
    const uint8_t b = 0x55;
    f.Update(&b, 0);
    EXPECT_EQ(f.CRC(), 0);
    EXPECT_EQ(f.Checksum(), 0);
}

TEST(FrameCheck, TableEntriesFollowThePolynomial) {
    EXPECT_EQ(CKyrFCS::table[0], 0x0000);
    // Entry 1 is the polynomial itself: its single bit is reduced once, on the eighth shift.
    EXPECT_EQ(CKyrFCS::table[1], 0x1021);
    EXPECT_EQ(CKyrFCS::table[255], 0x1EF0);
}

TEST(FrameCheck, PublishedCheckValueOfTheDigits) {
    CKyrFCS f;
    const char* digits = "123456789";
    f.Update(reinterpret_cast<const uint8_t*>(digits), 9);
    EXPECT_EQ(f.CRC(), 0x31C3);
    EXPECT_EQ(f.LoByte(), 0xC3);
    EXPECT_EQ(f.HiByte(), 0x31);
    // The digits add up to 0x1DD, kept as 0xDD; the negated sum 0x23 brings that to 0x100, zero in
    // eight bits.
    EXPECT_EQ(f.Checksum(), 0xDD);
    EXPECT_EQ(f.NegChecksum(), 0x23);
    f.Clear();
    EXPECT_EQ(f.CRC(), 0);
    EXPECT_EQ(f.Checksum(), 0);
}

TEST(FrameCheck, KnownFramesOfTheHandReaderProtocol) {
    struct Case {
        std::vector<uint8_t> covered;
        uint16_t crc;
    };
    const Case cases[] = {
        {{0x01, 0x44, 0x00}, 0xF638},                    // status request to address 1
        {{0xFF, 0x30, 0x03, 0x00, 0x00, 0x00}, 0xC38D},  // status reply
        {{0x0C, 0x0A, 0x3E, 0x01, 0x31, 0x31, 0x00, 0x01, 0x30}, 0xF349},  // finger status request
    };
    for (const auto& c : cases) {
        CKyrFCS f;
        f.Update(c.covered.data(), static_cast<uint32_t>(c.covered.size()));
        EXPECT_EQ(f.CRC(), c.crc);
    }
    CKyrFCS f;
    f.Update(cases[2].covered.data(), 9);
    EXPECT_EQ(f.Checksum(), 0xE8);
    EXPECT_EQ(f.NegChecksum(), 0x18);
}

TEST(FrameCheck, UpdateVBAddsOnlyTheFirstCharacter) {
    CKyrFCS a, b, c;
    // Counting the B as well would give checksum 0x83 instead of 0x41.
    a.Update_VB("AB");
    b.Update(0x41);
    EXPECT_EQ(a.CRC(), b.CRC());
    EXPECT_EQ(a.Checksum(), b.Checksum());
    c.Update_VB("");
    EXPECT_EQ(c.CRC(), 0);
    EXPECT_EQ(c.Checksum(), 0);
}

TEST(FrameCheck, ChecksumWrapsModulo256) {
    CKyrFCS f;
    f.Update(0xFF);
    f.Update(0xFF);
    EXPECT_EQ(f.Checksum(), 0xFE);
    CKyrFCS z;
    // Negating zero must wrap to 0, not 0x100.
    EXPECT_EQ(z.NegChecksum(), 0);
}
