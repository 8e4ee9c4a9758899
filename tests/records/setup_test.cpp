/*
 * Checks how a setup record is turned into its 128-byte payload and back, and what is refused on
 * the way. Populated() and kPopulated describe the same record twice, once as fields and once as
 * bytes, and many tests alter one of them and compare the result with the other. Encode() and
 * Decode() build a fresh codec around the caller's record for each call, so what survives between
 * calls lives in the record itself or in process-wide state. That state is the verification bits,
 * the default passwords and the last decoded payload, so a test that changes a setting must put it
 * back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "rdraccess/globals.h"
#include "rdraccess/setup.h"
#include "rdraccess/validators.h"
#include "records/config_codec_checks.h"

using namespace Tarnwick::RdrAccess;

namespace {

using Payload = std::array<uint8_t, 128>;

using config_checks::ExpectRefused;

class SetupRecord : public config_checks::ChecksRestored {
protected:
    // Adds bits to those already set, so switching one check on leaves the others as they were.
    static void CheckOn(uint32_t bits) {
        CKyrGlobals::verifications.store(CKyrGlobals::verifications.load() | bits);
    }
};

// A record with every field set to a value of its own.
KYR_SETUP_DATA Populated() {
    KYR_SETUP_DATA s;
    // The payload holds the passwords in reverse: passwords[i] starts at offset 2 + 12 * (4 - i),
    // so passwords[4] is at 2 and passwords[0] at 50.
    s.passwords[0].Set("12345");
    s.passwords[1].Set("ABCDEFGHIJ");
    s.passwords[2].Set("x");
    s.passwords[3].Set("");
    // The text contains the end marker itself. What goes out is "9" and one marker, so the 8 is
    // lost and a decode gives back "9".
    s.passwords[4].Set("9#8");
    s.threshold = 200;
    s.auxFlag = 2;
    // Two different bytes show the order on the wire: low byte first, 34 then 12.
    s.auxTimeout = 0x1234;
    s.printFlag = 3;
    s.statusFlag = 4;
    s.auxAlarmFlagD = 5;
    s.auxAlarmFlagA = 6;
    s.auxAlarmFlagI = 7;
    s.auxAlarmFlagT = 8;
    s.auxAlarmFlagP = 0x109;  // one byte on the wire: 09
    s.lockTime = 20000;
    s.shuntTime = 0x0102;
    s.networkBaudIndex = KYR_38400;
    s.printerBaudIndex = KYR_300;
    // The highest address the encoder takes; the refusal test below uses 170.
    s.readerAddress = 169;
    // The highest facility code the encoder takes, 0x0FFF, sent as FF 0F; 4096 is refused.
    s.facilityCode = 4095;
    s.operatingMode = KYR_MASTER;
    s.outputMode = KYR_CARD_READER_EMULATION;
    s.beeperFlag = 0;
    s.idLength = 10;
    s.accountingMode = 0x55;
    s.unlockTimeZone = 60;
    s.auxTimeZone = 0;
    s.auxDuressFlag = 1;
    s.duressCharacter = '#';
    s.numberOfTries = 250;
    s.pDlsOn.month = 3;
    s.pDlsOn.day = 30;
    s.pDlsOn.hour = 2;
    s.pDlsOn.minute = 0;
    s.pDlsOn.year = 21;  // not sent
    s.pDlsOn.second = 7;  // not sent
    s.pDlsOff.month = 10;
    s.pDlsOff.day = 26;
    s.pDlsOff.hour = 3;
    s.pDlsOff.minute = 59;
    s.display12Hour = 1;
    // Runs from 0x80 up to 0x96 over the 23 bytes at offsets 105 to 127, so a shifted or shortened
    // copy shows.
    for (size_t i = 0; i < s.trailingBytes.size(); ++i) {
        s.trailingBytes[i] = static_cast<uint8_t>(0x80 + i);
    }
    return s;
}

// The payload of Populated(), written out from the layout.
const Payload kPopulated = {
    0x00, 0x00,                                                              // 0 reserved
    0x39, 0x23, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 2 passwords[4] "9"
    0x23, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 14 passwords[3] ""
    0x78, 0x23, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 26 passwords[2] "x"
    0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x23, 0x00,  // 38 passwords[1]
    0x31, 0x32, 0x33, 0x34, 0x35, 0x23, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 50 passwords[0]
    0xC8, 0x00,                                                              // 62 threshold 200
    0x02,                                                                    // 64 auxFlag
    0x34, 0x12,                                                              // 65 auxTimeout
    0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,                                // 67 print..P
    0x20, 0x4E,                                                              // 74 lockTime 20000
    0x02, 0x01,                                                              // 76 shuntTime
    0x00, 0x07,                                                              // 78 baud indices
    0xA9,                                                                    // 80 address 169
    0xFF, 0x0F,                                                              // 81 facility 4095
    0x00,                                                                    // 83 reserved
    0x01, 0x01, 0x00, 0x0A, 0x55, 0x3C, 0x00, 0x01, 0x23, 0xFA,              // 84 .. 93
    0x00, 0x00,                                                              // 94 reserved
    0x03, 0x1E, 0x02, 0x00,                                                  // 96 DST on
    0x0A, 0x1A, 0x03, 0x3B,                                                  // 100 DST off
    0x01,                                                                    // 104 12-hour clock
    0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x8B,  // 105 trailing
    0x8C, 0x8D, 0x8E, 0x8F, 0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96,
};

// Takes the record by non-const reference because encoding writes to it: the threshold is clamped
// in place and raw receives the bytes sent. The buffer starts as 0xEE, so a byte the encoder skips
// cannot pass for a zero it wrote. The result is checked with EXPECT because ASSERT cannot be used
// in a function that returns a value.
Payload Encode(KYR_SETUP_DATA& s) {
    Payload out;
    out.fill(0xEE);
    CKyrSetup c(&s);
    EXPECT_EQ(c.ToBinary(out.data()), 1);
    return out;
}

// Stands in for the transport: the reply code and length must be set on the codec before
// FromBinary() looks at the buffer. The defaults describe a good setup reply, code 57 with 128
// bytes. The codec is gone on return, so a test that needs its error code has to build its own.
int32_t Decode(KYR_SETUP_DATA& s, const uint8_t* buf, uint16_t len = 128, uint8_t code = 57) {
    CKyrSetup c(&s);
    c.rspType = code;
    c.rspLen = len;
    return c.FromBinary(buf);
}

std::string Text(const KYR_PASSWORD& p) { return p.Get(); }

}  // namespace

TEST_F(SetupRecord, PopulatedRecordEncodesToKnownBytes) {
    KYR_SETUP_DATA s = Populated();
    // Two bytes longer than the payload, to catch a write past its end.
    std::array<uint8_t, 130> buf;
    buf.fill(0xEE);
    CKyrSetup c(&s);
    EXPECT_EQ(c.GetLen(), 128);
    ASSERT_EQ(c.ToBinary(buf.data()), 1);
    EXPECT_TRUE(std::equal(kPopulated.begin(), kPopulated.end(), buf.begin()));
    EXPECT_EQ(buf[128], 0xEE);  // nothing past the payload
    EXPECT_EQ(buf[129], 0xEE);
    // After an encode raw equals the whole payload, trailing bytes included. After a decode they
    // are zero in raw, as a later test shows.
    EXPECT_TRUE(std::equal(kPopulated.begin(), kPopulated.end(), s.raw.begin()));
}

TEST_F(SetupRecord, EncodingLeavesPasswordsAloneSoTheSameRecordCanBeSentTwice) {
    KYR_SETUP_DATA s = Populated();
    const KYR_SETUP_DATA before = s;
    const Payload first = Encode(s);
    // Compares the stored bytes rather than the text, so a marker or zeros written behind the
    // terminator would be noticed as well.
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(s.passwords[i].pwd, before.passwords[i].pwd) << i;
    EXPECT_TRUE(s.IsEquivalentTo(before));
    // The ten-character password would fail its check had the end marker
    // been added to the record.
    CheckOn(KYR_VERIFY_PASSWORD);
    const Payload second = Encode(s);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first, kPopulated);
}

TEST_F(SetupRecord, PopulatedBytesDecodeBackAndReencodeIdentically) {
    KYR_SETUP_DATA got;
    ASSERT_EQ(Decode(got, kPopulated.data()), 1);
    KYR_SETUP_DATA want = Populated();
    want.passwords[4].Set("9");  // a text is cut at its first end marker
    want.pDlsOn.year = 0;
    want.pDlsOn.second = 0;
    want.auxAlarmFlagP = 9;  // one byte on the wire
    // The equivalence test does not look at trailingBytes, which is why they are compared
    // separately below.
    EXPECT_TRUE(got.IsEquivalentTo(want));
    EXPECT_EQ(Text(got.passwords[0]), "12345");
    EXPECT_EQ(Text(got.passwords[1]), "ABCDEFGHIJ");
    EXPECT_EQ(Text(got.passwords[3]), "");
    EXPECT_EQ(got.auxAlarmFlagP, 9);
    EXPECT_EQ(got.trailingBytes, want.trailingBytes);
    // Holds although the decoded record differs from Populated(), because what was lost (the text
    // after the marker, the unsent year and second, the high byte of auxAlarmFlagP) has no place
    // in the payload.
    EXPECT_EQ(Encode(got), kPopulated);
}

TEST_F(SetupRecord, NewRecordHoldsTheDocumentedDefaults) {
    KYR_SETUP_DATA s;
    const Payload p = Encode(s);
    // 0x64 is 100, the default threshold, with its high byte in the next position.
    EXPECT_EQ(p[62], 0x64);
    EXPECT_EQ(p[63], 0x00);
    EXPECT_EQ(p[64], 1);                 // auxFlag
    EXPECT_EQ(p[65], 5);                 // auxTimeout
    EXPECT_EQ(p[67], 1);                 // printFlag
    EXPECT_EQ(p[74], 5);                 // lockTime
    EXPECT_EQ(p[76], 10);                // shuntTime
    // Offsets 78 and 79 are the network and printer baud indices; both default to 2.
    EXPECT_EQ(p[78], 2);
    EXPECT_EQ(p[79], 2);
    EXPECT_EQ(p[81], 50);                // facility code
    EXPECT_EQ(p[84], 2);
    EXPECT_EQ(p[86], 1);                 // beeper
    EXPECT_EQ(p[87], 11);                // id length
    // Offsets 89 and 90 are the unlock and aux time zones. 61 is accepted here, while an aux time
    // zone of 62 is refused.
    EXPECT_EQ(p[89], 61);
    EXPECT_EQ(p[90], 61);
    // The duress character: 42 is '*' in ASCII.
    EXPECT_EQ(p[92], 42);
    EXPECT_EQ(p[93], 3);
    EXPECT_TRUE(std::all_of(p.begin() + 105, p.end(), [](uint8_t b) { return b == 0; }));
    // One-character default passwords, passwords[4] first.
    const char* want[] = {"5#", "4#", "3#", "2#", "1#"};
    for (size_t i = 0; i < 5; ++i) {
        // Block i belongs to passwords[4 - i]: i = 0 reads offset 2 and expects "5#", i = 4 reads
        // offset 50 and expects "1#".
        EXPECT_EQ(std::memcmp(&p[2 + 12 * i], want[i], 2), 0) << i;
    }
}

TEST_F(SetupRecord, DefaultPasswordsComeFromTheSetting) {
    const uint8_t saved = CKyrGlobals::setupDefaultPasswords[2].load();
    // The setting is read while a record is being constructed, so it has to be changed before s
    // exists. It can be restored straight afterwards, because s keeps its own copy; the last check
    // builds another record and gets the old default again.
    CKyrGlobals::setupDefaultPasswords[2].store('Z');
    KYR_SETUP_DATA s;
    CKyrGlobals::setupDefaultPasswords[2].store(saved);
    EXPECT_EQ(Text(s.passwords[2]), "Z");
    EXPECT_EQ(Text(s.passwords[0]), "1");
    EXPECT_EQ(Text(KYR_SETUP_DATA{}.passwords[2]), "3");
}

TEST_F(SetupRecord, PasswordBlocksCarryTextMarkerAndZeros) {
    struct Case {
        const char* name;
        std::function<void(KYR_PASSWORD&)> fill;
        std::array<uint8_t, 12> block;
    };
    const Case cases[] = {
        {"three letters", [](KYR_PASSWORD& p) { p.Set("abc"); },
         {'a', 'b', 'c', '#', 0, 0, 0, 0, 0, 0, 0, 0}},
        {"cut at ten", [](KYR_PASSWORD& p) { p.Set("0123456789AB"); },
         {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', '#', 0}},
        {"cut after its marker", [](KYR_PASSWORD& p) { p.Set("ab#cd"); },
         {'a', 'b', '#', 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"old bytes after the terminator stay home",
         [](KYR_PASSWORD& p) {
             // The longer text comes first so that its tail could still lie behind the terminator
             // of "xy". None of it may reach the payload.
             p.Set("abcdefgh");
             p.Set("xy");
         },
         {'x', 'y', '#', 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"eleven characters, check off",
         [](KYR_PASSWORD& p) { std::memcpy(p.pwd.data(), "ABCDEFGHIJK", 11); },
         {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 0}},
        {"twelve bytes, check off",
         [](KYR_PASSWORD& p) { std::memcpy(p.pwd.data(), "ABCDEFGHIJKL", 12); },
         {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 0}},
    };
    // With the check on, a password of eleven characters makes the encoder throw. The last two
    // cases need it off, and they copy into pwd directly because Set() cuts at ten. Their blocks
    // show the fallback: eleven characters fill the space up to the last byte, which stays zero,
    // and no marker fits.
    CheckOff(KYR_VERIFY_PASSWORD);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KYR_SETUP_DATA s;
        c.fill(s.passwords[0]);
        const auto kept = s.passwords[0].pwd;
        const Payload p = Encode(s);
        std::array<uint8_t, 12> block;
        // Offset 50 is the block of passwords[0], the one the case filled.
        std::memcpy(block.data(), &p[50], 12);
        EXPECT_EQ(block, c.block);
        EXPECT_EQ(s.passwords[0].pwd, kept);
    }
}

TEST_F(SetupRecord, ReceivedPasswordBlocksEndAtTheirMarker) {
    Payload in = kPopulated;
    // Listed in payload order, so row i is for passwords[4 - i]. The first row has data and a
    // second marker behind its end marker, the second starts with the marker and so means an empty
    // password.
    const uint8_t blocks[5][12] = {
        {'4', '2', '#', 0x55, 0xAA, '#', 1, 2, 3, 4, 5, 6},  // passwords[4]
        {'#', 'x', 'y', 0, 0, 0, 0, 0, 0, 0, 0, 0},           // passwords[3]
        {'a', 'b', 'c', 0, 0, 0, 0, 0, 0, 0, 0, 0},           // passwords[2]: no marker
        {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 0},  // passwords[1]
        {'s', '#', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},             // passwords[0]
    };
    for (size_t i = 0; i < 5; ++i) std::memcpy(&in[2 + 12 * i], blocks[i], 12);
    KYR_SETUP_DATA got;
    ASSERT_EQ(Decode(got, in.data()), 1);
    EXPECT_EQ(Text(got.passwords[4]), "42");
    EXPECT_EQ(Text(got.passwords[3]), "");
    // Without a marker the text ends at the first zero byte.
    EXPECT_EQ(Text(got.passwords[2]), "abc");
    // Eleven characters are accepted from a reply, one more than Set() keeps.
    EXPECT_EQ(Text(got.passwords[1]), "ABCDEFGHIJK");
    EXPECT_EQ(Text(got.passwords[0]), "s");
    // The bytes behind the marker, 0x55 and 0xAA among them, are cleared and not copied into the
    // record.
    EXPECT_TRUE(std::all_of(got.passwords[4].pwd.begin() + 2, got.passwords[4].pwd.end(),
                            [](uint8_t b) { return b == 0; }));
}

TEST_F(SetupRecord, ThresholdIsKeptWithin30To250BothWays) {
    struct Case {
        uint16_t value;
        uint16_t sent;
    };
    for (const Case& c : {Case{10, 30}, Case{0, 30}, Case{29, 30}, Case{30, 30}, Case{100, 100},
                          Case{250, 250}, Case{251, 250}, Case{300, 250}}) {
        KYR_SETUP_DATA s;
        s.threshold = c.value;
        const Payload p = Encode(s);
        // Joins the two bytes low first: a threshold of 300 goes out as FA 00, which is 250.
        EXPECT_EQ(p[62] | (p[63] << 8), c.sent) << c.value;
        // The clamped value is also written back, so after an encode the record says what was
        // sent. This applies while KYR_VERIFY_REJECT_THRESHOLD is off; with it on, a threshold of
        // 5 is refused instead.
        EXPECT_EQ(s.threshold, c.sent) << c.value;
    }
    // 0x0100 is 256, whose low byte is 0. It must become 250; clamping the low byte alone would
    // give 30.
    for (const Case& c : {Case{5, 30}, Case{0xFFFF, 250}, Case{0x0100, 250}, Case{77, 77}}) {
        Payload in = kPopulated;
        in[62] = static_cast<uint8_t>(c.value);
        in[63] = static_cast<uint8_t>(c.value >> 8);
        KYR_SETUP_DATA got;
        ASSERT_EQ(Decode(got, in.data()), 1);
        EXPECT_EQ(got.threshold, c.sent) << c.value;
    }
}

TEST_F(SetupRecord, DecoderRefusesBadRepliesAndKeepsRecord) {
    KYR_SETUP_DATA start;
    // Values unlike the defaults, so a refused reply that resets or partly fills the record is
    // caught.
    start.trailingBytes.fill(0x11);
    start.facilityCode = 7;
    start.raw.fill(0x22);
    const uint8_t* in = kPopulated.data();
    // Each row gives buffer, reply code, length and the error expected. 127 is one byte short of a
    // payload.
    ExpectRefused<CKyrSetup>({{nullptr, 57, 128, KYR_ERROR_NULLBUFFER},
                              {in, 48, 128, KYR_ERROR_WRONGTYPE},
                              {in, 65, 128, KYR_ERROR_WRONGTYPE},
                              {in, 57, 127, KYR_ERROR_SHORTRSP},
                              {in, 57, 0, KYR_ERROR_SHORTRSP}},
                             start, [](const KYR_SETUP_DATA& x, const KYR_SETUP_DATA& y) {
                                 // raw and trailingBytes are compared by hand because
                                 // IsEquivalentTo() leaves both out.
                                 return x.IsEquivalentTo(y) && x.trailingBytes == y.trailingBytes &&
                                        x.raw == y.raw;
                             });
    KYR_SETUP_DATA got;
    EXPECT_EQ(Decode(got, kPopulated.data(), 128, 57 | 0x80), 1);  // bit 7 is ignored
    EXPECT_EQ(got.facilityCode, 4095);
    // A longer reply is read for its first 128 bytes only.
    std::vector<uint8_t> longer(kPopulated.begin(), kPopulated.end());
    // The filler differs from the real trailing bytes, so a decoder that counted back from the
    // reply's length would pick up 0x77.
    longer.resize(300, 0x77);
    KYR_SETUP_DATA got2;
    EXPECT_EQ(Decode(got2, longer.data(), 300), 1);
    EXPECT_EQ(got2.trailingBytes, Populated().trailingBytes);
}

TEST_F(SetupRecord, CodecWithoutRecordAndNullOutputBuffer) {
    auto none = CKyrSetup::GetNewInstance();
    // With no record attached both calls report success, even for a null buffer.
    EXPECT_EQ(none->FromBinary(nullptr), 1);
    EXPECT_EQ(none->ToBinary(nullptr), 1);
    KYR_SETUP_DATA s;
    CKyrSetup c(&s);
    // Once there is a record, a null buffer gives 0 and an error code. A bad field is reported
    // differently, by throwing CKyrDataErrorException.
    EXPECT_EQ(c.ToBinary(nullptr), 0);
    EXPECT_EQ(c.GetError(), KYR_ERROR_NULLBUFFER);
}

TEST_F(SetupRecord, PayloadIsMarkedSecret) {
    KYR_SETUP_DATA s;
    EXPECT_EQ(CKyrSetup(&s).GetSensitivity(), KYR_PAYLOAD_SECRET);
    // The marking does not depend on a record being attached.
    EXPECT_EQ(CKyrSetup::GetNewInstance()->GetSensitivity(), KYR_PAYLOAD_SECRET);
}

TEST_F(SetupRecord, EncoderRefusesBadFieldsBeforeWritingAnything) {
    struct Case {
        const char* name;
        std::function<void(KYR_SETUP_DATA&)> spoil;
        uint32_t extraCheck;
        int32_t dataError;
    };
    // Several values sit one past a value that encodes elsewhere in these tests: address 170 after
    // 169, facility code 4096 after 4095, id length 12 after 11, tries 251 after 250. Moving a
    // limit means changing both sides.
    const Case cases[] = {
        {"password of 11",
         [](KYR_SETUP_DATA& s) { std::memcpy(s.passwords[3].pwd.data(), "SECRETVALUE", 11); }, 0,
         22},
        {"threshold 5 with its check on", [](KYR_SETUP_DATA& s) { s.threshold = 5; },
         KYR_VERIFY_REJECT_THRESHOLD, 1},
        {"aux timeout", [](KYR_SETUP_DATA& s) { s.auxTimeout = 20001; }, 0, 2},
        {"shunt time", [](KYR_SETUP_DATA& s) { s.shuntTime = 65535; }, 0, 2},
        {"broadcast address", [](KYR_SETUP_DATA& s) { s.readerAddress = 170; }, 0, 3},
        {"facility code", [](KYR_SETUP_DATA& s) { s.facilityCode = 4096; }, 0, 4},
        {"id length", [](KYR_SETUP_DATA& s) { s.idLength = 12; }, 0, 5},
        {"aux time zone", [](KYR_SETUP_DATA& s) { s.auxTimeZone = 62; }, 0, 19},
        {"duress", [](KYR_SETUP_DATA& s) { s.duressCharacter = 'A'; }, 0, 6},
        {"tries", [](KYR_SETUP_DATA& s) { s.numberOfTries = 251; }, 0, 7},
        {"DST on day", [](KYR_SETUP_DATA& s) { s.pDlsOn.day = 32; }, 0, 11},
        {"DST on hour", [](KYR_SETUP_DATA& s) { s.pDlsOn.hour = 24; }, 0, 10},
        {"DST off month", [](KYR_SETUP_DATA& s) { s.pDlsOff.month = 13; }, 0, 12},
        {"DST off minute", [](KYR_SETUP_DATA& s) { s.pDlsOff.minute = 60; }, 0, 9},
        {"first failing check wins",
         [](KYR_SETUP_DATA& s) {
             // Both fields are bad: the address alone gives 3 and the month alone gives 12.
             // Expecting 3 fixes the order, address before month.
             s.readerAddress = 255;
             s.pDlsOff.month = 13;
         },
         0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from the saved bits for each case, so the extra check of one case does not carry
        // over to the next.
        CKyrGlobals::verifications.store(saved_ | c.extraCheck);
        KYR_SETUP_DATA s;
        s.threshold = 7;  // would be clamped by a completed encode
        c.spoil(s);
        // Copied after the spoiling, so the comparison below covers what the encoder did and
        // nothing else.
        const KYR_SETUP_DATA before = s;
        Payload out;
        out.fill(0xEE);
        CKyrSetup enc(&s);
        std::string what;
        // No case expects 0, so an encode that fails to throw is caught by the comparison below.
        int32_t dataError = 0;
        try {
            enc.ToBinary(out.data());
        } catch (const CKyrDataErrorException& e) {
            dataError = static_cast<int32_t>(e.GetDataError());
            what = e.what();
        }
        EXPECT_EQ(dataError, c.dataError);
        // The checks run before the first byte is written, so a refused record leaves the buffer
        // as it was.
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xEE; }));
        EXPECT_TRUE(s.IsEquivalentTo(before));
        EXPECT_EQ(s.threshold, before.threshold);
        // "SECRET" is the start of the bad password in the first case. Error texts may name the
        // problem but must not repeat the password.
        EXPECT_EQ(what.find("SECRET"), std::string::npos);
        EXPECT_EQ(enc.ErrorText().find("SECRET"), std::string::npos);
    }
    // With the month check off the same record goes out.
    CKyrGlobals::verifications.store(saved_);
    CheckOff(KYR_VERIFY_MONTH);
    KYR_SETUP_DATA s;
    s.pDlsOff.month = 13;
    // Offset 100 is the month of the DST end. Unlike the threshold, it is sent as it stands and
    // not clamped.
    EXPECT_EQ(Encode(s)[100], 13);
}

TEST_F(SetupRecord, TrailingBytesTravelWithTheirOwnRecord) {
    Payload fromA = kPopulated;
    Payload fromB = kPopulated;
    for (size_t i = 105; i < 128; ++i) {
        // A gets 105 to 127 and B gets 150 down to 128. The ranges do not meet, so one byte from
        // the wrong record is enough to fail.
        fromA[i] = static_cast<uint8_t>(i);
        fromB[i] = static_cast<uint8_t>(0xFF - i);
    }
    KYR_SETUP_DATA a;
    KYR_SETUP_DATA b;
    ASSERT_EQ(Decode(a, fromA.data()), 1);
    ASSERT_EQ(Decode(b, fromB.data()), 1);  // read last: must not leak into a
    EXPECT_EQ(a.raw[105], 0);  // raw keeps no trailing bytes; the field does
    EXPECT_EQ(a.trailingBytes[0], 105);

    const Payload outA = Encode(a);
    const Payload outB = Encode(b);
    EXPECT_TRUE(std::equal(outA.begin() + 105, outA.end(), fromA.begin() + 105));
    EXPECT_TRUE(std::equal(outB.begin() + 105, outB.end(), fromB.begin() + 105));
    // Built after both decodes: its zeros show that trailing bytes are not taken from the last
    // reply received.
    KYR_SETUP_DATA fresh;
    const Payload outNew = Encode(fresh);
    EXPECT_TRUE(std::all_of(outNew.begin() + 105, outNew.end(), [](uint8_t v) { return v == 0; }));
}

TEST_F(SetupRecord, RawHoldsLastDecodeWithReservedAndTrailingZeroed) {
    Payload in = kPopulated;
    // These are the reserved offsets. kPopulated has zeros there, so the expected raw needs no
    // further change for them.
    for (size_t i : {0, 1, 83, 94, 95}) in[i] = 0x5A;
    KYR_SETUP_DATA got;
    ASSERT_EQ(Decode(got, in.data()), 1);
    Payload want = kPopulated;
    std::fill(want.begin() + 105, want.end(), uint8_t{0});
    // raw still holds the password blocks, unlike the copy LastSetupPayload() returns.
    EXPECT_EQ(got.raw, want);
    // Reserved bytes are ignored when read: re-encoding writes zeros there.
    EXPECT_EQ(Encode(got), kPopulated);
}

TEST_F(SetupRecord, LastDecodedPayloadIsKeptWithoutPasswords) {
    Payload in = kPopulated;
    in[0] = 0x42;  // copied as received
    KYR_SETUP_DATA got;
    ASSERT_EQ(Decode(got, in.data()), 1);
    Payload want = in;
    // Offsets 2 to 61 are the five password blocks of 12 bytes. The rest, reserved and trailing
    // bytes included, stays as received.
    std::fill(want.begin() + 2, want.begin() + 62, uint8_t{0});
    EXPECT_EQ(CKyrSetup::LastSetupPayload(), want);
    // A refused reply does not replace it.
    KYR_SETUP_DATA other;
    // 100 bytes is too short, so the decode fails before the kept payload is touched.
    EXPECT_EQ(Decode(other, in.data(), 100), 0);
    EXPECT_EQ(CKyrSetup::LastSetupPayload(), want);
}

TEST_F(SetupRecord, ConcurrentDecodesNeverMixTwoPayloads) {
    Payload a = kPopulated;
    Payload b = kPopulated;
    // Gives each payload a single value from offset 62 on, so bytes from two payloads in one copy
    // can be told apart.
    std::fill(a.begin() + 62, a.end(), uint8_t{0x11});
    std::fill(b.begin() + 62, b.end(), uint8_t{0x22});
    a[62] = b[62] = 100;  // keep the threshold in range
    a[63] = b[63] = 0;
    std::atomic<int> running{2};
    std::atomic<int> mixed{0};
    auto decodeLoop = [&](const Payload& p) {
        for (int i = 0; i < 300; ++i) {
            KYR_SETUP_DATA s;
            Decode(s, p.data());
        }
        // Counts this thread as finished, which lets the reading loop below stop early.
        running.fetch_sub(1);
    };
    // std::cref passes the payload by reference, since std::thread would otherwise copy it. The
    // payloads and counters are locals, so both joins have to come before the function ends.
    std::thread ta(decodeLoop, std::cref(a));
    std::thread tb(decodeLoop, std::cref(b));
    for (int i = 0; i < 100000 && running.load() > 0; ++i) {
        const Payload seen = CKyrSetup::LastSetupPayload();
        const uint8_t tag = seen[127];
        // A payload left by an earlier test, or none yet, can be seen before the first decode
        // finishes. Its last byte is neither tag, so it is skipped.
        if (tag == 0x11 || tag == 0x22) {
            // Starts at 64 because the threshold at 62 and 63 is the same in both payloads and
            // does not carry the tag.
            if (!std::all_of(seen.begin() + 64, seen.end(), [&](uint8_t v) { return v == tag; })) {
                mixed.fetch_add(1);
            }
        }
    }
    ta.join();
    tb.join();
    EXPECT_EQ(mixed.load(), 0);
    // Either thread may finish last, so both tags are right. This also fails if no decode got
    // through, which the loop alone would not notice.
    const uint8_t last = CKyrSetup::LastSetupPayload()[127];
    EXPECT_TRUE(last == 0x11 || last == 0x22);
}

TEST_F(SetupRecord, EquivalenceLooksAtEveryHostField) {
    // Each entry changes one field to something other than its default; a new field compared by
    // IsEquivalentTo() needs an entry here. The year of a DST date counts although it is not sent,
    // and a threshold of 1 is compared as stored, not as clamped.
    const std::function<void(KYR_SETUP_DATA&)> changes[] = {
        [](KYR_SETUP_DATA& s) { s.passwords[4].Set("q"); },
        [](KYR_SETUP_DATA& s) { s.pDlsOn.minute = 1; },
        [](KYR_SETUP_DATA& s) { s.pDlsOff.year = 1; },
        [](KYR_SETUP_DATA& s) { s.threshold = 1; },
        [](KYR_SETUP_DATA& s) { s.auxFlag = 9; },
        [](KYR_SETUP_DATA& s) { s.auxTimeout = 9; },
        [](KYR_SETUP_DATA& s) { s.printFlag = 9; },
        [](KYR_SETUP_DATA& s) { s.statusFlag = 9; },
        [](KYR_SETUP_DATA& s) { s.auxAlarmFlagD = 9; },
        [](KYR_SETUP_DATA& s) { s.auxAlarmFlagA = 9; },
        [](KYR_SETUP_DATA& s) { s.auxAlarmFlagI = 9; },
        [](KYR_SETUP_DATA& s) { s.auxAlarmFlagT = 9; },
        [](KYR_SETUP_DATA& s) { s.auxAlarmFlagP = 9; },
        [](KYR_SETUP_DATA& s) { s.lockTime = 9; },
        [](KYR_SETUP_DATA& s) { s.shuntTime = 9; },
        [](KYR_SETUP_DATA& s) { s.networkBaudIndex = KYR_300; },
        [](KYR_SETUP_DATA& s) { s.printerBaudIndex = KYR_300; },
        [](KYR_SETUP_DATA& s) { s.readerAddress = 9; },
        [](KYR_SETUP_DATA& s) { s.facilityCode = 9; },
        [](KYR_SETUP_DATA& s) { s.operatingMode = KYR_MASTER; },
        [](KYR_SETUP_DATA& s) { s.outputMode = KYR_CARD_READER_EMULATION; },
        [](KYR_SETUP_DATA& s) { s.beeperFlag = 9; },
        [](KYR_SETUP_DATA& s) { s.idLength = 9; },
        [](KYR_SETUP_DATA& s) { s.accountingMode = 9; },
        [](KYR_SETUP_DATA& s) { s.unlockTimeZone = 9; },
        [](KYR_SETUP_DATA& s) { s.auxTimeZone = 9; },
        [](KYR_SETUP_DATA& s) { s.auxDuressFlag = 9; },
        [](KYR_SETUP_DATA& s) { s.duressCharacter = '9'; },
        [](KYR_SETUP_DATA& s) { s.numberOfTries = 9; },
        [](KYR_SETUP_DATA& s) { s.display12Hour = 9; },
    };
    const KYR_SETUP_DATA base;
    for (size_t i = 0; i < std::size(changes); ++i) {
        KYR_SETUP_DATA s;
        changes[i](s);
        EXPECT_FALSE(s.IsEquivalentTo(base)) << "change " << i;
        // Asked in both directions, so the answer cannot depend on which record is the argument.
        EXPECT_FALSE(base.IsEquivalentTo(s)) << "change " << i;
    }
    KYR_SETUP_DATA s;
    // Neither field takes part in the comparison, so two equivalent records can still encode to
    // different bytes from offset 105 on.
    s.raw.fill(1);
    s.trailingBytes.fill(1);
    EXPECT_TRUE(s.IsEquivalentTo(base));
}
