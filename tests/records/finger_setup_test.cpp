/*
 * Checks the 256-byte setup payload of the finger reader in both directions against a reference
 * written out by hand. Populated builds a record and PopulatedBytes the bytes it must become;
 * Encode and Decode put a codec on a record and run one conversion. Encoding validates the record
 * first and raises a data error before any byte is written. Which validators are active depends on
 * two process-wide check words, so tests that change them rely on the fixture to put them back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <string>

#include "rdraccess/finger_setup.h"
#include "rdraccess/globals.h"
#include "rdraccess/validators.h"
#include "records/config_codec_checks.h"

using namespace Tarnwick::RdrAccess;

namespace {

using Payload = std::array<uint8_t, 256>;
using config_checks::DataErrorOf;
using config_checks::ExpectRefused;

// Restores both check words after a test changed them.
class FingerSetup : public ::testing::Test {
protected:
    // The check words are shared by all tests in the process, so their values are taken before
    // each test body runs.
    void SetUp() override {
        savedHand_ = CKyrGlobals::verifications.load();
        savedFinger_ = CKyrGlobals::mlVerifications.load();
    }
    // This runs even when an assertion has ended the test early, so a failure cannot leave
    // validators switched off for later tests.
    void TearDown() override {
        CKyrGlobals::verifications.store(savedHand_);
        CKyrGlobals::mlVerifications.store(savedFinger_);
    }
    uint32_t savedHand_ = 0;
    uint32_t savedFinger_ = 0;
};

// A record with every field set to a value of its own, so a swap shows.
KYR_ML_SETUP Populated() {
    // The values must also pass the validators, because Encode would otherwise throw. The two-byte
    // numbers have different halves, such as 0x0102, so a wrong byte order shows as clearly as a
    // swapped field.
    KYR_ML_SETUP s;
    s.passwords[0].Set("A");
    s.passwords[1].Set("BC");
    s.passwords[2].Set("");
    // Ten characters is the longest password the field keeps, so this slot tests the full width,
    // and the empty one before it tests the other end.
    s.passwords[3].Set("0123456789");
    s.passwords[4].Set("pw5");
    s.threshold = 0x0102;
    s.idLength = 0x03;
    s.secondaryFingerMode = KYR_SEC_FINGER_MODE_DURESS_SIGNAL;
    s.numberOfTries = 0x04;
    s.autoResumeTimeout = 0x0506;
    s.readyStr.Set("HELLO");
    s.beeperEnable = KYR_BEEPER_DISABLED;
    s.extLED = KYR_LED_CONTROL_EXTERNAL;
    s.extBell = KYR_BELL_CONTROL_EXTERNAL;
    s.readerAddr = 0x07;
    s.commType = KYR_ML_COMM_ETHERNET;
    s.baudRate = KYR_ML_BAUD_57600;
    s.ipAddress.ipAddr = {10, 11, 12, 13};
    s.subnetMask.ipAddr = {255, 254, 253, 0};
    s.facilityCode = 0x0809;
    s.outputMode = KYR_ML_OUTPUT_DISABLED;
    s.cardSynthFmt = 0x0A0B;
    s.cardOutFmt = 0x0C0D;
    s.pCardInFmts.pCardFmt = {0x1011, 0x1213, 0x1415, 0x1617, 0x1819};
    s.idOverflowOption = 0x02;
    s.idUnknownOption = 0x03;
    s.bioRejectOption = 0x01;
    s.duressOption = 0x00;
    s.idUnknownValue = 0x2021;
    s.bioRejectValue = 0x2223;
    s.duressValue = 0x2425;
    s.pGatewayAddr.ipAddr = {192, 168, 1, 254};
    s.siteCode = 0x2627;
    s.companyCode = 0x2829;
    s.expiry = 0x01020304;
    s.issueCode = 0x2A2B;
    s.iClassFormat = 1;
    s.iClassCompression = 4;
    // The sixteen bytes run from 0x40 to 0x4F, so a shift within the block would be noticed.
    for (size_t i = 0; i < 16; ++i) s.piClassApp16Screen.pScreen[i] = static_cast<uint8_t>(0x40 + i);
    s.piClassApp2Screen.pScreen = {0x5A, 0x5B};
    s.DESFireCompression = DESFIRE_MIN_COMPRESSION;
    s.DESFireCommunication = DESFIRE_COMMUNICATION_MACED;
    s.DESFireCardType = DESFIRE_TWIC_CARD;
    s.B5Type = MIFARE_TYPE_DESFIRE;
    s.MifareStdCompression = MIFARESTD_MID_COMPRESSION;
    s.MifareUseMAD = 1;
    s.lockOpenTimeout = 0x3031;
    return s;
}

// The payload of Populated(), written out from the layout table field by field.
Payload PopulatedBytes() {
    // Zero initialisation supplies the terminators, the unused ends of the texts and the reserved
    // bytes from 168 on; only the values that are set need to be listed.
    Payload p{};
    // There is no bounds check: offset plus byte count must stay within 256.
    auto put = [&p](size_t off, std::initializer_list<uint8_t> bytes) {
        std::copy(bytes.begin(), bytes.end(), p.begin() + static_cast<std::ptrdiff_t>(off));
    };
    // The length covers the bytes in use: the last field occupies 166 and 167, so 168, or 0x00A8,
    // is stored high byte first.
    put(0, {0x00, 0xA8});                                   // setupDataLen 168
    // Each password slot takes 11 bytes, ten characters and a terminator, so slot i starts at 2 +
    // 11 * i: 2, 13, 24, 35 and 46. The next field then begins at 57.
    put(2, {'A'});                                          // passwords[0]
    put(13, {'B', 'C'});                                    // passwords[1]
    // passwords[2] at 24: empty
    put(35, {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'});  // passwords[3]
    put(46, {'p', 'w', '5'});                               // passwords[4]
    put(57, {0x01, 0x02});                                  // threshold
    put(59, {0x03});                                        // idLength
    // Enum fields are given as plain numbers on purpose of comparison: if a constant changed its
    // value, the encoded byte would no longer match this table.
    put(60, {0x02});                                        // secondaryFingerMode
    put(61, {0x04});                                        // numberOfTries
    put(62, {0x05, 0x06});                                  // autoResumeTimeout
    // The text has 21 bytes, 64 to 84, which is why the beeper byte follows at 85.
    put(64, {'H', 'E', 'L', 'L', 'O'});                     // readyStr
    put(85, {0x00, 0x01, 0x01});                            // beeper, LED, bell
    put(88, {0x07});                                        // readerAddr
    put(89, {0x03, 0x05});                                  // commType, baudRate
    put(91, {10, 11, 12, 13});                              // ipAddress
    put(95, {255, 254, 253, 0});                            // subnetMask
    put(99, {0x08, 0x09});                                  // facilityCode
    put(101, {0x00});                                       // outputMode
    put(102, {0x0A, 0x0B, 0x0C, 0x0D});                     // cardSynthFmt, cardOutFmt
    // Five card formats of two bytes each fill 106 to 115.
    put(106, {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19});
    put(116, {0x02, 0x03, 0x01, 0x00});                     // the four options
    put(120, {0x20, 0x21, 0x22, 0x23, 0x24, 0x25});         // the three values
    put(126, {192, 168, 1, 254});                           // gateway
    put(130, {0x26, 0x27, 0x28, 0x29});                     // site, company
    put(134, {0x01, 0x02, 0x03, 0x04});                     // expiry
    put(138, {0x2A, 0x2B});                                 // issueCode
    put(140, {0x01, 0x04});                                 // iCLASS format, compression
    for (uint8_t i = 0; i < 16; ++i) p[142 + i] = static_cast<uint8_t>(0x40 + i);
    put(158, {0x5A, 0x5B});
    put(160, {0x02, 0x03, 0x03, 0x01, 0x03, 0x01});         // DESFire x3, B5, MIFARE x2
    put(166, {0x30, 0x31});                                 // lockOpenTimeout
    return p;
}

// The record is taken by non-const reference because encoding changes it: the length field and the
// raw image are both written back.
Payload Encode(KYR_ML_SETUP& s) {
    // Two bytes more than the payload, so that a write past index 255 lands on a marker and not
    // outside the array.
    std::array<uint8_t, 258> out;
    out.fill(0xEE);
    CKyrMLSetup c(&s);
    EXPECT_EQ(c.GetLen(), 256);
    EXPECT_EQ(c.ToBinary(out.data()), 1);
    EXPECT_EQ(out[256], 0xEE);  // nothing past the payload
    Payload p;
    std::copy_n(out.begin(), 256, p.begin());
    return p;
}

// The defaults describe a valid reply, code 55 with 256 bytes, so a test states only what it wants
// to differ. A new codec for each call keeps errors from carrying over.
int32_t Decode(KYR_ML_SETUP& s, const uint8_t* buf, uint16_t len = 256, uint8_t code = 55) {
    CKyrMLSetup c(&s);
    c.rspType = code;
    c.rspLen = len;
    return c.FromBinary(buf);
}

}  // namespace

TEST_F(FingerSetup, EveryFieldLandsAtItsOwnOffset) {
    KYR_ML_SETUP s = Populated();
    s.setupDataLen = 7;  // overwritten by every encode
    const Payload want = PopulatedBytes();
    EXPECT_EQ(Encode(s), want);
    EXPECT_EQ(s.setupDataLen, 168);
    // The record keeps an image of the payload it last encoded, passwords included, which is why
    // Dispose has to wipe it too.
    EXPECT_EQ(s.raw, want);
}

TEST_F(FingerSetup, NewRecordEncodesTheDocumentedDefaults) {
    KYR_ML_SETUP s;
    const Payload p = Encode(s);
    // Compares only the bytes listed, so each expectation below covers one group of neighbouring
    // fields. As with put, the offset is not checked.
    const auto at = [&p](size_t off, std::initializer_list<uint8_t> bytes) {
        return std::equal(bytes.begin(), bytes.end(), p.begin() + static_cast<std::ptrdiff_t>(off));
    };
    EXPECT_TRUE(at(0, {0x00, 0xA8}));
    // 0x003F is a threshold of 63, and 0x012C on the next line is an auto-resume timeout of 300.
    EXPECT_TRUE(at(57, {0x00, 0x3F}));
    EXPECT_TRUE(at(62, {0x01, 0x2C}));
    EXPECT_TRUE(at(64, {'R', 'E', 'A', 'D', 'Y', 0, 0}));
    EXPECT_TRUE(at(104, {0xFF, 0xFF}));
    // The default card formats in decimal are 75, 117, 122, 256 and 1.
    EXPECT_TRUE(at(106, {0x00, 0x4B, 0x00, 0x75, 0x00, 0x7A, 0x01, 0x00, 0x00, 0x01}));
    EXPECT_TRUE(at(59, {25, 1, 3}));
    // In order: beeper 1, LED 0, bell 0, reader address 0, communication type 2 and baud rate 1.
    EXPECT_TRUE(at(85, {1, 0, 0, 0, 2, 1}));
    EXPECT_TRUE(at(95, {255, 255, 255, 0}));
    EXPECT_TRUE(at(99, {0x00, 0xFF, 0x01, 0x00, 0x01}));
    EXPECT_TRUE(at(119, {2}));
    // Six single-byte options, then the lock-open timeout as 0x000A, which is 10.
    EXPECT_TRUE(at(160, {4, 1, 1, 2, 4, 0, 0x00, 0x0A}));
    EXPECT_TRUE(std::all_of(p.begin() + 168, p.end(), [](uint8_t b) { return b == 0; }));
    // One-character passwords from the process setting.
    for (size_t i = 0; i < 5; ++i) {
        // Slot i holds the one character '1' + i, so the five passwords are "1" to "5", each
        // followed by a terminator. This holds only while the process setting has its initial
        // value, so a test that changes it must restore it.
        EXPECT_EQ(p[2 + 11 * i], static_cast<uint8_t>('1' + i)) << i;
        EXPECT_EQ(p[3 + 11 * i], 0) << i;
    }
}

TEST_F(FingerSetup, DefaultPasswordsComeFromTheProcessSetting) {
    // The fixture saves only the check words, so these five characters have to be saved and
    // restored here.
    std::array<uint8_t, 5> saved{};
    for (size_t i = 0; i < 5; ++i) saved[i] = CKyrGlobals::mlSetupDefaultPasswords[i].load();
    // A zero character stands for an empty password, as the second slot shows.
    const std::array<uint8_t, 5> site = {'q', 0, 'r', 's', 't'};
    for (size_t i = 0; i < 5; ++i) CKyrGlobals::mlSetupDefaultPasswords[i].store(site[i]);
    KYR_ML_SETUP s;
    // Restored as soon as the record exists. The record still shows "q" and "t" afterwards, which
    // proves that it copied the characters when it was made.
    for (size_t i = 0; i < 5; ++i) CKyrGlobals::mlSetupDefaultPasswords[i].store(saved[i]);
    EXPECT_EQ(s.passwords[0].Get(), "q");
    EXPECT_EQ(s.passwords[1].Get(), "");
    EXPECT_EQ(s.passwords[4].Get(), "t");
    // Read when a record is made, not kept from an earlier one.
    EXPECT_EQ(KYR_ML_SETUP().passwords[4].Get(), std::string(1, static_cast<char>(saved[4])));
}

TEST_F(FingerSetup, ReplyDecodesEveryFieldAndReencodesTheSameBytes) {
    const Payload bytes = PopulatedBytes();
    KYR_ML_SETUP got;
    ASSERT_EQ(Decode(got, bytes.data()), 1);
    EXPECT_TRUE(got.IsEquivalentTo(Populated()));
    EXPECT_EQ(got.passwords[3].Get(), "0123456789");
    EXPECT_EQ(got.readyStr.Get(), "HELLO");
    EXPECT_EQ(got.expiry, 0x01020304u);
    // The bytes match exactly because the input already has length 168 and zeros in the reserved
    // part; the next test uses input where both differ.
    EXPECT_EQ(Encode(got), bytes);
}

TEST_F(FingerSetup, ReadBackAndWrittenAgainDiffersOnlyInLengthAndReservedBytes) {
    Payload in = PopulatedBytes();
    in[0] = 0x00;
    in[1] = 0x10;  // a reader's own length value is taken as received
    // The reserved bytes get the nonzero values 168 to 255, so it is visible whether they are
    // carried along or dropped.
    for (size_t i = 168; i < 256; ++i) in[i] = static_cast<uint8_t>(i);
    KYR_ML_SETUP got;
    ASSERT_EQ(Decode(got, in.data(), 256, 55 | 0x80), 1);  // bit 7 of the code is ignored
    // 0x0010 is stored as 16 and is replaced by 168 only at the next encode.
    EXPECT_EQ(got.setupDataLen, 16);
    // The reserved part is cleared while decoding, so bytes received there are not sent back to
    // the reader.
    EXPECT_TRUE(std::all_of(got.raw.begin() + 168, got.raw.end(), [](uint8_t b) { return b == 0; }));
    const Payload out = Encode(got);
    EXPECT_EQ(out[1], 0xA8);
    // The comparison starts at 2 to leave out the length, which has changed from 16 to 168.
    EXPECT_TRUE(std::equal(out.begin() + 2, out.begin() + 168, in.begin() + 2));
    EXPECT_TRUE(std::all_of(out.begin() + 168, out.end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(FingerSetup, RefusedRepliesLeaveTheRecord) {
    // All zeros, while the starting record is filled, so a reply accepted by mistake would change
    // the record visibly.
    const Payload bytes{};
    const KYR_ML_SETUP start = Populated();
    // Each row gives buffer, reply code, length and expected error. 0xB7 is 55 with bit 7 set, so
    // that row passes the code check and fails on its length of 0.
    ExpectRefused<CKyrMLSetup>(
        {
            {nullptr, 55, 256, KYR_ERROR_NULLBUFFER},
            {bytes.data(), 56, 256, KYR_ERROR_WRONGTYPE},
            {bytes.data(), 48, 256, KYR_ERROR_WRONGTYPE},
            {bytes.data(), 55, 255, KYR_ERROR_SHORTRSP},
            {bytes.data(), 0xB7, 0, KYR_ERROR_SHORTRSP},
        },
        start, [](const KYR_ML_SETUP& a, const KYR_ML_SETUP& b) { return a.IsEquivalentTo(b); });
}

TEST_F(FingerSetup, CodecOnNoRecordEncodesNothingAndAcceptsAnyReply) {
    // An instance made this way has no record. Its ToBinary returns 1 without touching the buffer,
    // so a result of 1 alone does not mean that bytes were written.
    auto c = CKyrMLSetup::GetNewInstance();
    Payload out;
    out.fill(0xEE);
    EXPECT_EQ(c->ToBinary(out.data()), 1);
    EXPECT_EQ(out[0], 0xEE);
    c->rspType = 0;
    EXPECT_EQ(c->FromBinary(nullptr), 1);
    KYR_ML_SETUP s;
    CKyrMLSetup onRecord(&s);
    // With a record attached, the null buffer is refused; the check for a missing record comes
    // first.
    EXPECT_EQ(onRecord.ToBinary(nullptr), 0);
    EXPECT_EQ(onRecord.GetError(), KYR_ERROR_NULLBUFFER);
}

TEST_F(FingerSetup, PayloadIsMarkedSecret) {
    KYR_ML_SETUP s;
    // The payload carries the five setup passwords in readable form, so the codec has to report it
    // as secret.
    EXPECT_EQ(CKyrMLSetup(&s).GetSensitivity(), KYR_PAYLOAD_SECRET);
}

TEST_F(FingerSetup, DisposeWipesPasswordsAndPayloadImage) {
    KYR_ML_SETUP s = Populated();
    // Encoding first fills the raw image with the passwords; without this step the check that it
    // is zero could pass on an image that never held them.
    Encode(s);
    s.Dispose();
    for (const KYR_ML_PASSWORD& pw : s.passwords) {
        // All bytes are examined, not the text: a zero in the first position would already make
        // the text empty with the remaining characters still in memory.
        EXPECT_TRUE(std::all_of(pw.pwd.begin(), pw.pwd.end(), [](uint8_t b) { return b == 0; }));
    }
    EXPECT_TRUE(std::all_of(s.raw.begin(), s.raw.end(), [](uint8_t b) { return b == 0; }));
    s.Dispose();  // idempotent
}

// Each case: a change to a valid record, the data error the encoder raises,
// and the check bit that turns that refusal off.
TEST_F(FingerSetup, EachValidatorRefusesItsFieldUntilItsBitIsCleared) {
    // Exactly one of the two bits is set in each row, and it tells which check word controls the
    // validator. The threshold check is the one that uses the hand word.
    struct Case {
        const char* name;
        std::function<void(KYR_ML_SETUP&)> spoil;
        KYR_DATA_ERROR err;
        uint32_t mlBit;   // in mlVerifications (0: the hand word)
        uint32_t handBit;
    };
    // The two text rows fill the whole array directly, because Set would cut the text and leave a
    // terminator; the validator refuses a text without one. Several numeric rows lie one above a
    // value that Populated encodes successfully, such as overflow option 3 against 2 and iCLASS
    // compression 5 against 4.
    const Case cases[] = {
        {"password", [](KYR_ML_SETUP& s) { s.passwords[2].pwd.fill('x'); }, KYR_DATA_ERROR_PASSWORD,
         KYR_ML_VERIFY_PASSWORD, 0},
        {"threshold", [](KYR_ML_SETUP& s) { s.threshold = 5; }, KYR_DATA_ERROR_THRESHOLD, 0,
         KYR_VERIFY_REJECT_THRESHOLD},
        {"idLength", [](KYR_ML_SETUP& s) { s.idLength = 26; }, KYR_DATA_ERROR_ML_ID_LENGTH,
         KYR_ML_VERIFY_ML_IDLEN_TYPE, 0},
        {"secondFinger", [](KYR_ML_SETUP& s) { s.secondaryFingerMode = KYR_SEC_FINGER_MODE(3); },
         KYR_DATA_ERROR_SEC_FINGER_MODE, KYR_ML_VERIFY_SEC_FINGER_MODE, 0},
        {"tries", [](KYR_ML_SETUP& s) { s.numberOfTries = 6; }, KYR_DATA_ERROR_ML_NUM_TRIES,
         KYR_ML_VERIFY_ML_NUM_TRIES_TYPE, 0},
        {"autoResume", [](KYR_ML_SETUP& s) { s.autoResumeTimeout = 30; },
         KYR_DATA_ERROR_AUTO_RESUME, KYR_ML_VERIFY_AUTO_RESUME_TYPE, 0},
        {"readyString", [](KYR_ML_SETUP& s) { s.readyStr.str.fill('r'); },
         KYR_DATA_ERROR_ML_READY_STRING, KYR_ML_VERIFY_ML_READY_STRING, 0},
        {"beeper", [](KYR_ML_SETUP& s) { s.beeperEnable = KYR_BEEPER_ENABLE_TYPE(2); },
         KYR_DATA_ERROR_BEEPER_ENABLE, KYR_ML_VERIFY_BEEPER_ENABLE_TYPE, 0},
        {"extLED", [](KYR_ML_SETUP& s) { s.extLED = KYR_EXT_LED_TYPE(2); }, KYR_DATA_ERROR_EXT_LED,
         KYR_ML_VERIFY_EXT_LED_TYPE, 0},
        {"extBell", [](KYR_ML_SETUP& s) { s.extBell = KYR_EXT_BELL_TYPE(2); },
         KYR_DATA_ERROR_EXT_BELL, KYR_ML_VERIFY_EXT_BELL_TYPE, 0},
        {"address", [](KYR_ML_SETUP& s) { s.readerAddr = 33; }, KYR_DATA_ERROR_ML_READER_ADDR,
         KYR_ML_VERIFY_ML_READER_ADDR_TYPE, 0},
        {"comm", [](KYR_ML_SETUP& s) { s.commType = KYR_ML_COMM_TYPE(4); }, KYR_DATA_ERROR_ML_COMM,
         KYR_ML_VERIFY_ML_COMM_TYPE, 0},
        {"baud", [](KYR_ML_SETUP& s) { s.baudRate = KYR_ML_BAUD_TYPE(6); }, KYR_DATA_ERROR_ML_BAUD,
         KYR_ML_VERIFY_ML_BAUD_TYPE, 0},
        {"output", [](KYR_ML_SETUP& s) { s.outputMode = KYR_ML_OUTPUT_MODE_TYPE(2); },
         KYR_DATA_ERROR_ML_OUTPUT_MODE, KYR_ML_VERIFY_ML_OUTPUT_MODE_TYPE, 0},
        {"overflow", [](KYR_ML_SETUP& s) { s.idOverflowOption = 3; },
         KYR_DATA_ERROR_ML_ID_OVERFLOW_OPTION, KYR_ML_VERIFY_ML_ID_OVERFLOW_OPTION, 0},
        {"unknown", [](KYR_ML_SETUP& s) { s.idUnknownOption = 4; },
         KYR_DATA_ERROR_ML_ID_UNKNOWN_OPTION, KYR_ML_VERIFY_ML_ID_UNKNOWN_OPTION, 0},
        {"bioReject", [](KYR_ML_SETUP& s) { s.bioRejectOption = 4; },
         KYR_DATA_ERROR_ML_BIO_REJECT_OPTION, KYR_ML_VERIFY_ML_BIO_REJECT_OPTION, 0},
        {"duress", [](KYR_ML_SETUP& s) { s.duressOption = 4; }, KYR_DATA_ERROR_ML_DURESS_OPTION,
         KYR_ML_VERIFY_ML_DURESS_OPTION, 0},
        {"iClassFormat", [](KYR_ML_SETUP& s) { s.iClassFormat = 2; },
         KYR_DATA_ERROR_ML_ICLASS_FORMAT, KYR_ML_VERIFY_ML_ICLASS_FORMAT, 0},
        {"iClassCompression", [](KYR_ML_SETUP& s) { s.iClassCompression = 5; },
         KYR_DATA_ERROR_ML_ICLASS_COMPRESSION, KYR_ML_VERIFY_ML_ICLASS_COMPRESSION, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both words start with the checks under test switched on, whatever the row before left in
        // them.
        CKyrGlobals::verifications.store(savedHand_ | KYR_VERIFY_REJECT_THRESHOLD);
        CKyrGlobals::mlVerifications.store(0xFFFFFFFFu);
        // A new record passes every check, so the spoiled field is the only possible cause of the
        // error.
        KYR_ML_SETUP s;
        c.spoil(s);
        Payload out;
        out.fill(0xEE);
        CKyrMLSetup codec(&s);
        EXPECT_EQ(DataErrorOf([&] { codec.ToBinary(out.data()); }), c.err);
        EXPECT_EQ(out[0], 0xEE);  // nothing written
        // All other bits stay set, so a successful encode shows that this one bit controls the
        // refusal and that no second validator objects to the value.
        if (c.mlBit != 0) CKyrGlobals::mlVerifications.store(~c.mlBit);
        if (c.handBit != 0) CKyrGlobals::verifications.store(savedHand_ & ~c.handBit);
        // DataErrorOf gives 0 when no data error was raised.
        EXPECT_EQ(DataErrorOf([&] { codec.ToBinary(out.data()); }), 0);
        // 0xA8 is the low byte of the length 168; it replaces the marker and shows that this time
        // the payload was written.
        EXPECT_EQ(out[1], 0xA8);
    }
}

TEST_F(FingerSetup, FirstRefusedFieldInCheckOrderNamesTheError) {
    KYR_ML_SETUP s;
    // Both values are outside their ranges, and the order of assignment does not matter: Verify
    // stops at the first field it refuses in its own order.
    s.readerAddr = 40;        // checked late
    s.numberOfTries = 9;      // checked earlier
    CKyrMLSetup codec(&s);
    // This test does not set the check words, so it depends on the check for the number of tries
    // being on in the process setting.
    EXPECT_EQ(DataErrorOf([&] { codec.Verify(); }), KYR_DATA_ERROR_ML_NUM_TRIES);
    // Fields the validators leave alone pass with any value.
    KYR_ML_SETUP t;
    t.facilityCode = 0xFFFF;
    t.cardOutFmt = 0;
    t.lockOpenTimeout = 0xFFFF;
    // 99 passes although it is no named compression, so a successful Verify does not mean that
    // every field holds a known value.
    t.DESFireCompression = KYR_ML_DESFIRE_COMPRESSION(99);
    CKyrMLSetup other(&t);
    EXPECT_EQ(DataErrorOf([&] { other.Verify(); }), 0);
}
