// Configuration records pinned a second time, from the layouts alone.
//
// Every field gets a value of its own (no two neighbouring fields share a
// byte value, and few are zero), so that two fields swapped, a field written
// one byte off or a word written high byte first shows up as a wrong byte.
// The gate bits and data error values of the checks are written as plain
// numbers, not through the enumeration names the checks themselves use.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rdraccess/ext_setup.h"
#include "rdraccess/globals.h"
#include "rdraccess/identifiers.h"
#include "rdraccess/setup.h"
#include "rdraccess/time.h"
#include "rdraccess/validators.h"

using namespace Tarnwick::RdrAccess;

namespace {

// Restores the process-wide check settings a test changes.
class ConfigLayouts : public testing::Test {
protected:
    // The settings are process-wide atomics, so a value left behind would change what later tests
    // in the same binary see. They are read here before the test body runs, which makes the saved
    // copies the values from before the test.
    void SetUp() override {
        m_hand = CKyrGlobals::verifications.load();
        m_ml = CKyrGlobals::mlVerifications.load();
        m_hex = CKyrGlobals::allowHexID.load();
        m_zero = CKyrGlobals::allowZeroID.load();
    }
    // GoogleTest runs this even when an ASSERT ends the test body early, so the settings come back
    // after a failed test as well.
    void TearDown() override {
        CKyrGlobals::verifications = m_hand;
        CKyrGlobals::mlVerifications = m_ml;
        CKyrGlobals::allowHexID = m_hex;
        CKyrGlobals::allowZeroID = m_zero;
    }

private:
    // Copies taken by SetUp: m_hand belongs to verifications and m_ml to mlVerifications, the two
    // words of gate bits. The two signed fields belong to allowHexID and allowZeroID.
    uint32_t m_hand = 0;
    uint32_t m_ml = 0;
    int32_t m_hex = 0;
    int32_t m_zero = 0;
};

// Runs the call and gives the data error it throws, or nullopt when it returns normally. An absent
// error is thus distinct from an error of value 0. An exception of another type is not caught here
// and fails the test that made the call.
std::optional<int32_t> DataError(const std::function<void()>& call) {
    try {
        call();
    } catch (const CKyrDataErrorException& e) {
        return static_cast<int32_t>(e.GetDataError());
    }
    return std::nullopt;
}

// A heap copy of exactly the payload, so that a read past it is caught by
// the address sanitizer.
std::unique_ptr<uint8_t[]> Exact(const std::vector<uint8_t>& bytes) {
    // A vector may own more storage than its size, which could hide a short overrun. This array
    // ends right after the last payload byte.
    auto p = std::make_unique<uint8_t[]>(bytes.size());
    std::memcpy(p.get(), bytes.data(), bytes.size());
    return p;
}

// Joins the rows in order without padding, so a byte's offset is the summed length of all that
// stands before it. Adding or dropping one byte in a row moves every later row.
std::vector<uint8_t> Bytes(std::initializer_list<std::initializer_list<uint8_t>> rows) {
    std::vector<uint8_t> out;
    for (const auto& row : rows) out.insert(out.end(), row.begin(), row.end());
    return out;
}

}  // namespace

// ---------------------------------------------------------------- checks

// Each check with a value just outside its range, its gate as a bit number
// of its word and its data error, as the tables give them.
TEST_F(ConfigLayouts, EveryCheckHasTheGateBitAndDataErrorOfTheTable) {
    // Tells which settings word holds the gate of a check: kHand stands for verifications and kML
    // for mlVerifications.
    enum Word { kHand, kML };
    struct Case {
        const char* what;
        std::function<void()> refused;   // a value outside the accepted range
        std::function<void()> accepted;  // the nearest value inside it
        Word word;
        // Counted from zero and turned into a mask in the loop, so bit 28 becomes 0x10000000.
        int bit;
        // Written out because no single rule leads from bit to error. In the kHand rows bits 0 to
        // 18 give bit + 1, but bit 28 gives 22. In the kML rows bit 2 gives 25, bit 3 gives 34 and
        // bit 4 gives 26. The two password checks share error 22 although their gates sit in
        // different words.
        int32_t error;
    };
    // Elements without an initializer are zero, so both ids are short texts followed by zeros. The
    // refused one contains a '-', the accepted one is a single lower-case letter.
    const std::array<uint8_t, 26> mlBad{'A', '-'};
    const std::array<uint8_t, 26> mlGood{'z'};
    // The eleven letters fill the whole array and leave no zero at its end. The ten letters below
    // leave element 10 zero, which makes ten the longest text the check accepts.
    const std::array<uint8_t, 11> mlPw11{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k'};
    const std::array<uint8_t, 11> mlPw10{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'};
    // The same boundary for the ready text: ready21 is full with no closing zero, while ready20
    // has its last element set back to 0 and so holds 20 characters.
    std::array<uint8_t, 21> ready21{};
    std::array<uint8_t, 21> ready20{};
    ready21.fill('r');
    ready20.fill('r');
    ready20[20] = 0;
    KYR_PASSWORD pw11;
    KYR_PASSWORD pw10;
    // The lengths leave out the literals' closing zeros. In pw10 whatever follows the tenth letter
    // is what a default KYR_PASSWORD holds there, and the accepted case depends on it.
    std::memcpy(pw11.pwd.data(), "ABCDEFGHIJK", 11);
    std::memcpy(pw10.pwd.data(), "ABCDEFGHIJ", 10);
    // The two ids differ only in the last byte. Its low half is 0xA in hexId, which is no decimal
    // digit, and 9 in decId.
    KYR_ID hexId;
    hexId.pBCD = {0x00, 0x00, 0x00, 0x00, 0x0A};
    KYR_ID decId;
    decId.pBCD = {0x00, 0x00, 0x00, 0x00, 0x09};
    // The lambdas with [&] refer to the locals above, so the table must not outlive this scope.
    // Both ends of the threshold range have a row, 9 against 10 and 311 against 310, and these two
    // rows share one gate and one error.
    const Case cases[] = {
        {"threshold", [] { VerifyThreshold(9); }, [] { VerifyThreshold(10); }, kHand, 0, 1},
        {"threshold top", [] { VerifyThreshold(311); }, [] { VerifyThreshold(310); }, kHand, 0, 1},
        {"time 20K", [] { VerifyTime20K(20001); }, [] { VerifyTime20K(20000); }, kHand, 1, 2},
        {"address", [] { VerifyAddress(170); }, [] { VerifyAddress(171); }, kHand, 2, 3},
        {"facility", [] { VerifyFacilityCode(4096); }, [] { VerifyFacilityCode(4095); }, kHand, 3, 4},
        {"id length", [] { VerifyIDLength(12); }, [] { VerifyIDLength(11); }, kHand, 4, 5},
        {"duress", [] { VerifyDuress('+'); }, [] { VerifyDuress('*'); }, kHand, 5, 6},
        {"tries", [] { VerifyNumTries(251); }, [] { VerifyNumTries(250); }, kHand, 6, 7},
        {"second", [] { VerifySecond(60); }, [] { VerifySecond(59); }, kHand, 7, 8},
        {"minute", [] { VerifyMinute(60); }, [] { VerifyMinute(59); }, kHand, 8, 9},
        {"hour", [] { VerifyHour(24); }, [] { VerifyHour(23); }, kHand, 9, 10},
        {"day", [] { VerifyDay(32); }, [] { VerifyDay(31); }, kHand, 10, 11},
        {"month", [] { VerifyMonth(13); }, [] { VerifyMonth(12); }, kHand, 11, 12},
        {"serial mode", [] { VerifySerialMode(2); }, [] { VerifySerialMode(1); }, kHand, 13, 14},
        {"authority", [] { VerifyAuthority(6); }, [] { VerifyAuthority(5); }, kHand, 14, 15},
        {"id", [&] { VerifyID(hexId); }, [&] { VerifyID(decId); }, kHand, 15, 16},
        {"bell", [] { VerifyBellDuration(33); }, [] { VerifyBellDuration(32); }, kHand, 16, 17},
        {"time byte", [] { VerifyTimeByte(241); }, [] { VerifyTimeByte(240); }, kHand, 17, 18},
        {"time zone", [] { VerifyTimeZone(62); }, [] { VerifyTimeZone(61); }, kHand, 18, 19},
        {"password", [&] { VerifyPassword(pw11); }, [&] { VerifyPassword(pw10); }, kHand, 28, 22},

        {"ml id", [&] { VerifyMLID(mlBad); }, [&] { VerifyMLID(mlGood); }, kML, 0, 23},
        {"ml id length", [] { VerifyMLIDLength(26); }, [] { VerifyMLIDLength(25); }, kML, 1, 24},
        {"finger mode", [] { VerifySecFingerMode(3); }, [] { VerifySecFingerMode(2); }, kML, 2, 25},
        {"ml tries", [] { VerifyMLNumTries(6); }, [] { VerifyMLNumTries(5); }, kML, 3, 34},
        {"auto resume", [] { VerifyAutoResume(59); }, [] { VerifyAutoResume(60); }, kML, 4, 26},
        {"beeper", [] { VerifyBeeperEnable(2); }, [] { VerifyBeeperEnable(1); }, kML, 5, 27},
        {"ext led", [] { VerifyExtLED(2); }, [] { VerifyExtLED(1); }, kML, 6, 28},
        {"ext bell", [] { VerifyExtBell(2); }, [] { VerifyExtBell(1); }, kML, 7, 29},
        {"ml address", [] { VerifyMLReaderAddr(33); }, [] { VerifyMLReaderAddr(32); }, kML, 8, 30},
        {"ml comm", [] { VerifyMLComm(4); }, [] { VerifyMLComm(3); }, kML, 9, 31},
        {"ml baud", [] { VerifyMLBaud(6); }, [] { VerifyMLBaud(5); }, kML, 10, 32},
        {"ml output", [] { VerifyMLOutputMode(2); }, [] { VerifyMLOutputMode(1); }, kML, 11, 33},
        {"ml password", [&] { VerifyMLPassword(mlPw11); }, [&] { VerifyMLPassword(mlPw10); }, kML, 12,
         22},
        {"ml ready", [&] { VerifyMLReadyString(ready21); }, [&] { VerifyMLReadyString(ready20); }, kML,
         13, 35},
        {"beep duration", [] { VerifyMLBeepDur(8); }, [] { VerifyMLBeepDur(7); }, kML, 15, 37},
        {"beeps", [] { VerifyMLNumBeeps(16); }, [] { VerifyMLNumBeeps(15); }, kML, 16, 38},
        {"led oper", [] { VerifyMLLedOper(4); }, [] { VerifyMLLedOper(3); }, kML, 17, 39},
        {"id overflow", [] { VerifyMLIDOverflowOption(3); }, [] { VerifyMLIDOverflowOption(2); }, kML,
         19, 41},
        {"id unknown", [] { VerifyMLIDUnknownOption(4); }, [] { VerifyMLIDUnknownOption(3); }, kML, 20,
         42},
        {"bio reject", [] { VerifyMLBioRejectOption(4); }, [] { VerifyMLBioRejectOption(3); }, kML, 21,
         43},
        {"ml duress", [] { VerifyMLDuressOption(4); }, [] { VerifyMLDuressOption(3); }, kML, 22, 44},
        {"iclass format", [] { VerifyMLIClassFormat(2); }, [] { VerifyMLIClassFormat(1); }, kML, 23,
         45},
        {"iclass compression", [] { VerifyMLIClassCompression(5); },
         [] { VerifyMLIClassCompression(4); }, kML, 24, 46},
        {"iclass key", [] { VerifyMLIClassKeyDesignator(0); }, [] { VerifyMLIClassKeyDesignator(1); },
         kML, 25, 47},
        {"auto update", [] { VerifyMLSmartCardAutoUpdateEnable(2); },
         [] { VerifyMLSmartCardAutoUpdateEnable(1); }, kML, 26, 48},
        {"card count", [] { VerifyMLSmartCardCardCount(501); }, [] { VerifyMLSmartCardCardCount(500); },
         kML, 27, 49},
        {"day count", [] { VerifyMLSmartCardDayCount(61); }, [] { VerifyMLSmartCardDayCount(60); }, kML,
         28, 50},
        {"desfire key", [] { VerifyMLDESFireKeyDesignator(3); },
         [] { VerifyMLDESFireKeyDesignator(2); }, kML, 29, 51},
        {"mifare key", [] { VerifyMLMifareKeyDesignator(0); }, [] { VerifyMLMifareKeyDesignator(2); },
         kML, 30, 52},
    };
    // Fixed before the loop so that the outcome of the id row does not depend on a default or on
    // what ran earlier. The fixture puts both settings back.
    CKyrGlobals::allowHexID = 0;
    CKyrGlobals::allowZeroID = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The shift is done on an unsigned one, so that ~gate below is a plain 32-bit mask as
        // well.
        const uint32_t gate = 1u << c.bit;
        // Only its own bit on, in its own word.
        CKyrGlobals::verifications = c.word == kHand ? gate : 0u;
        // The other word is cleared, so a check that looked at the wrong word or the wrong bit
        // would find its gate off, raise nothing and fail the next line.
        CKyrGlobals::mlVerifications = c.word == kML ? gate : 0u;
        // Comparing optionals tells a wrong error apart from no error at all. The accepted value
        // is tried under the same gate, so a check that refuses everything fails too.
        EXPECT_EQ(DataError(c.refused), std::optional<int32_t>(c.error));
        EXPECT_EQ(DataError(c.accepted), std::nullopt);
        // Every bit on but its own, in both words.
        CKyrGlobals::verifications = c.word == kHand ? ~gate : ~0u;
        // The opposite setting: a check that also listened to some other bit would still throw
        // here. Together with the first half this ties the refusal to exactly one bit.
        CKyrGlobals::mlVerifications = c.word == kML ? ~gate : ~0u;
        EXPECT_EQ(DataError(c.refused), std::nullopt);
    }
    // The two checks that accept everything, whatever the flags.
    CKyrGlobals::verifications = ~0u;
    // With all gates on, a call that raises nothing cannot owe that to a gate being off.
    CKyrGlobals::mlVerifications = ~0u;
    KYR_IP_ADDR ip;
    ip.ipAddr = {255, 0, 255, 0};
    EXPECT_EQ(DataError([&] { VerifyIPAddr(ip); }), std::nullopt);
    EXPECT_EQ(DataError([] { VerifyMLLedRate(255); }), std::nullopt);
}

// ---------------------------------------------------------------- setup

namespace {

// The record that DistinctSetupBytes gives as bytes; the two must be changed together. Where the
// checks above set a range, the values keep inside it: threshold 225 lies within 10 to 310,
// idLength 9 is at most 11, and zones 42 and 43 are at most 61. The two halves of the 16-bit
// values differ, so a swapped byte order shows.
KYR_SETUP_DATA DistinctSetup() {
    KYR_SETUP_DATA s;
    // The five texts differ in content and the array runs backwards on the wire: passwords[i]
    // starts at 2 + 12 * (4 - i). That puts passwords[4] at offset 2 and passwords[0] at offset
    // 50.
    s.passwords[0].Set("P0");
    s.passwords[1].Set("p1p1");
    s.passwords[2].Set("22222222");
    s.passwords[3].Set("Q");
    s.passwords[4].Set("four4");
    s.threshold = 225;           // E1 00
    s.auxFlag = 0x11;
    // The low byte goes first, so 0x1302 is sent as 02 13 at offsets 65 and 66.
    s.auxTimeout = 0x1302;       // 4866
    s.printFlag = 0x14;
    s.statusFlag = 0x15;
    s.auxAlarmFlagD = 0x16;
    s.auxAlarmFlagA = 0x17;
    s.auxAlarmFlagI = 0x18;
    s.auxAlarmFlagT = 0x19;
    s.auxAlarmFlagP = 0x1A;
    s.lockTime = 0x1C1B;         // 7195
    s.shuntTime = 0x1E1D;        // 7709
    // The rate travels as its enumerator value, not as a number of baud. 4800 is byte 3 and 2400
    // is byte 4; the byte test further down adds 0 for 38400 and 7 for 300, so faster rates have
    // lower values.
    s.networkBaudIndex = KYR_4800;
    s.printerBaudIndex = KYR_2400;
    s.readerAddress = 0x21;
    s.facilityCode = 0x0A23;     // 2595
    // This encodes as 0, the same as the reserved byte before it, so the value cannot tell offset
    // 84 from 83. The test that decodes a 2 at offset 84 settles that.
    s.operatingMode = KYR_STAND_ALONE;
    s.outputMode = KYR_CARD_READER_EMULATION;
    s.beeperFlag = 0x27;
    s.idLength = 9;
    s.accountingMode = 0x29;
    s.unlockTimeZone = 0x2A;     // 42
    s.auxTimeZone = 0x2B;        // 43
    s.auxDuressFlag = 0x2C;
    s.duressCharacter = '5';
    s.numberOfTries = 0x2E;
    // Each switch date takes four bytes in the order month, day, hour, minute: the first at 96 to
    // 99, the second at 100 to 103. The eight values are all different, so an exchange of the two
    // dates shows.
    s.pDlsOn.month = 4;
    s.pDlsOn.day = 5;
    s.pDlsOn.hour = 6;
    s.pDlsOn.minute = 7;
    s.pDlsOff.month = 11;
    s.pDlsOff.day = 12;
    s.pDlsOff.hour = 13;
    s.pDlsOff.minute = 14;
    s.display12Hour = 0x31;
    // A rising run makes a shift inside the block visible. The 23 bytes go from 0xD0 to 0xD0 + 22
    // = 0xE6 and fill offsets 105 to 127, the end of the payload.
    for (size_t i = 0; i < s.trailingBytes.size(); ++i) {
        s.trailingBytes[i] = static_cast<uint8_t>(0xD0 + i);
    }
    return s;
}

// DistinctSetup() as the layout table places it.
std::vector<uint8_t> DistinctSetupBytes() {
    // The number in a row's note is the offset of its first byte. A password row is the text, a
    // '#' that closes it, and zeros up to 12 bytes.
    return Bytes({
        {0x00, 0x00},                                                          // 0 reserved
        {'f', 'o', 'u', 'r', '4', '#', 0, 0, 0, 0, 0, 0},                      // 2 passwords[4]
        {'Q', '#', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},                              // 14 passwords[3]
        {'2', '2', '2', '2', '2', '2', '2', '2', '#', 0, 0, 0},                // 26 passwords[2]
        {'p', '1', 'p', '1', '#', 0, 0, 0, 0, 0, 0, 0},                        // 38 passwords[1]
        {'P', '0', '#', 0, 0, 0, 0, 0, 0, 0, 0, 0},                            // 50 passwords[0]
        {0xE1, 0x00},                                                          // 62 threshold
        {0x11},                                                                // 64 auxFlag
        {0x02, 0x13},                                                          // 65 auxTimeout
        {0x14},                                                                // 67 printFlag
        {0x15},                                                                // 68 statusFlag
        {0x16, 0x17, 0x18, 0x19, 0x1A},                                        // 69 alarm D A I T P
        {0x1B, 0x1C},                                                          // 74 lockTime
        {0x1D, 0x1E},                                                          // 76 shuntTime
        {0x03},                                                                // 78 network rate
        {0x04},                                                                // 79 printer rate
        {0x21},                                                                // 80 address
        {0x23, 0x0A},                                                          // 81 facility code
        {0x00},                                                                // 83 reserved
        {0x00},                                                                // 84 operating mode
        {0x01},                                                                // 85 output mode
        {0x27},                                                                // 86 beeper
        {0x09},                                                                // 87 id length
        {0x29},                                                                // 88 accounting
        {0x2A},                                                                // 89 unlock zone
        {0x2B},                                                                // 90 aux zone
        {0x2C},                                                                // 91 aux duress
        {'5'},                                                                 // 92 duress key
        {0x2E},                                                                // 93 tries
        {0x00, 0x00},                                                          // 94 reserved
        {0x04, 0x05, 0x06, 0x07},                                              // 96 DST on m d h min
        {0x0B, 0x0C, 0x0D, 0x0E},                                              // 100 DST off
        {0x31},                                                                // 104 12-hour clock
        {0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xDB},  // 105 trailing
        {0xDC, 0xDD, 0xDE, 0xDF, 0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6},
    });
}

}  // namespace

TEST_F(ConfigLayouts, SetupFieldsStandAtTheirOffsets) {
    const std::vector<uint8_t> want = DistinctSetupBytes();
    // Checks the table itself first, so that a miscounted row is not taken for an encoder error.
    ASSERT_EQ(want.size(), 128u);
    KYR_SETUP_DATA s = DistinctSetup();
    auto out = std::make_unique<uint8_t[]>(128);
    // 0xEE occurs nowhere in the expected bytes, so a byte the encoder leaves out is seen. This
    // matters most for the reserved bytes, which have to be written as zeros.
    std::fill_n(out.get(), 128, uint8_t{0xEE});
    CKyrSetup enc(&s);
    ASSERT_EQ(enc.ToBinary(out.get()), 1);
    EXPECT_EQ(std::vector<uint8_t>(out.get(), out.get() + 128), want);
}

TEST_F(ConfigLayouts, SetupBytesDecodeIntoTheirFields) {
    const std::vector<uint8_t> in = DistinctSetupBytes();
    const auto exact = Exact(in);
    KYR_SETUP_DATA got;
    CKyrSetup dec(&got);
    // The decoder judges a reply by its type and length, so both have to be set before FromBinary.
    // A setup reply has type 57 and 128 bytes.
    dec.rspType = 57;
    dec.rspLen = 128;
    ASSERT_EQ(dec.FromBinary(exact.get()), 1);
    const KYR_SETUP_DATA want = DistinctSetup();
    const char* texts[] = {"P0", "p1p1", "22222222", "Q", "four4"};
    // Get returns the text without the '#' and the zeros after it: the row P 0 # 0 ... gives "P0".
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(got.passwords[i].Get(), texts[i]) << i;
    EXPECT_EQ(got.threshold, 225);
    EXPECT_EQ(got.auxFlag, 0x11);
    EXPECT_EQ(got.auxTimeout, 0x1302);
    EXPECT_EQ(got.printFlag, 0x14);
    EXPECT_EQ(got.statusFlag, 0x15);
    EXPECT_EQ(got.auxAlarmFlagD, 0x16);
    EXPECT_EQ(got.auxAlarmFlagA, 0x17);
    EXPECT_EQ(got.auxAlarmFlagI, 0x18);
    EXPECT_EQ(got.auxAlarmFlagT, 0x19);
    EXPECT_EQ(got.auxAlarmFlagP, 0x1A);
    EXPECT_EQ(got.lockTime, 0x1C1B);
    EXPECT_EQ(got.shuntTime, 0x1E1D);
    EXPECT_EQ(got.networkBaudIndex, KYR_4800);
    EXPECT_EQ(got.printerBaudIndex, KYR_2400);
    EXPECT_EQ(got.readerAddress, 0x21);
    EXPECT_EQ(got.facilityCode, 0x0A23);
    EXPECT_EQ(got.operatingMode, KYR_STAND_ALONE);
    EXPECT_EQ(got.outputMode, KYR_CARD_READER_EMULATION);
    EXPECT_EQ(got.beeperFlag, 0x27);
    EXPECT_EQ(got.idLength, 9);
    EXPECT_EQ(got.accountingMode, 0x29);
    EXPECT_EQ(got.unlockTimeZone, 0x2A);
    EXPECT_EQ(got.auxTimeZone, 0x2B);
    EXPECT_EQ(got.auxDuressFlag, 0x2C);
    EXPECT_EQ(got.duressCharacter, '5');
    EXPECT_EQ(got.numberOfTries, 0x2E);
    EXPECT_TRUE(got.pDlsOn.IsEquivalentTo(want.pDlsOn));
    EXPECT_TRUE(got.pDlsOff.IsEquivalentTo(want.pDlsOff));
    EXPECT_EQ(got.display12Hour, 0x31);
    EXPECT_EQ(got.trailingBytes, want.trailingBytes);
    // The comparison of whole records comes on top of the single ones, which name the field that
    // went wrong and do not depend on what IsEquivalentTo looks at.
    EXPECT_TRUE(got.IsEquivalentTo(want));
}

TEST_F(ConfigLayouts, SetupByteFlagsAndRatesKeepAllEightBits) {
    // Flags travel as their low 8 bits and come back as 0 to 255; the rate
    // and mode bytes come back as their byte values.
    std::vector<uint8_t> in = DistinctSetupBytes();
    // These are the offsets of the eight flags read back below. Offsets 69 and 73 are the first
    // and last of the five alarm flags; the three between them keep their values.
    for (size_t off : {64, 67, 68, 69, 73, 86, 91, 104}) in[off] = 0xFF;
    in[78] = 7;
    in[79] = 0;
    in[84] = 2;
    const auto exact = Exact(in);
    KYR_SETUP_DATA got;
    CKyrSetup dec(&got);
    dec.rspType = 57;
    dec.rspLen = 128;
    ASSERT_EQ(dec.FromBinary(exact.get()), 1);
    // The flags are signed 32-bit values, so a byte read as signed would give -1 here instead of
    // 255.
    for (int32_t v : {got.auxFlag, got.printFlag, got.statusFlag, got.auxAlarmFlagD, got.auxAlarmFlagP,
                      got.beeperFlag, got.auxDuressFlag, got.display12Hour}) {
        EXPECT_EQ(v, 255);
    }
    EXPECT_EQ(got.networkBaudIndex, KYR_300);
    EXPECT_EQ(got.printerBaudIndex, KYR_38400);
    EXPECT_EQ(got.operatingMode, KYR_REMOTE);

    KYR_SETUP_DATA s = DistinctSetup();
    // Only the low byte of a flag is sent: -1 becomes FF, 0x1234 becomes 34, and 256 becomes 00,
    // so a flag that is not zero in the record can arrive as zero.
    s.auxFlag = -1;
    s.beeperFlag = 0x1234;
    s.display12Hour = 256;
    std::array<uint8_t, 128> out{};
    CKyrSetup enc(&s);
    ASSERT_EQ(enc.ToBinary(out.data()), 1);
    EXPECT_EQ(out[64], 0xFF);
    EXPECT_EQ(out[86], 0x34);
    EXPECT_EQ(out[104], 0x00);
    // Offset 65 is the low byte of auxTimeout 0x1302 and offset 87 is idLength 9. They show that
    // the upper bytes of the oversized flags did not spill over.
    EXPECT_EQ(out[65], 0x02);  // the neighbours are untouched
    EXPECT_EQ(out[87], 0x09);
}

// ---------------------------------------------------------------- extended setup

namespace {

// The partner of DistinctExtSetupBytes, used for both directions. The single bits are chosen so
// that the three flag masks differ and each has bits in both of its bytes.
KYR_EXT_SETUP_DATA DistinctExtSetup() {
    KYR_EXT_SETUP_DATA s;
    // The text is centred in 14 bytes with spaces. Five letters leave nine spaces, and the odd one
    // goes behind: four before, five after.
    s.pReadyStr.Set("AUDIT");
    s.serMode = 1;
    // Bits 1, 4 and 9 add up to 0x0002 + 0x0010 + 0x0200 = 0x0212, sent low byte first as 12 02.
    s.pAux0Flags.tzviol = 1;   // bit 1
    s.pAux0Flags.auxin1 = 1;   // bit 4
    s.pAux0Flags.f2key = 1;    // bit 9
    // Bits 2, 7 and 10 give 0x0004 + 0x0080 + 0x0400 = 0x0484, sent as 84 04.
    s.pAux1.pFlags.idref = 1;     // bit 2
    s.pAux1.pFlags.tryagain = 1;  // bit 7
    s.pAux1.pFlags.power = 1;     // bit 10
    s.pAux1.time = 0x0D0C;        // 3340
    s.pAux1.pClear.onverified = 0;
    s.pAux1.tz = 14;
    // Bits 5, 8, 11 and 12 give 0x0020 + 0x0100 + 0x0800 + 0x1000 = 0x1920, sent as 20 19.
    s.pAux2.pFlags.auxin2 = 1;  // bit 5
    s.pAux2.pFlags.f1key = 1;   // bit 8
    s.pAux2.pFlags.unlock = 1;  // bit 11
    s.pAux2.pFlags.auxkpd = 1;  // bit 12
    s.pAux2.time = 0x1110;      // 4368
    s.pAux2.pClear.onverified = 1;
    s.pAux2.tz = 18;
    s.orDlogFlag = 0x13;
    s.timeScale = 0x14;
    s.auxKpdCtrl = 0x15;
    s.langType = KYR_LANG_PORTUGUESE;
    s.dateFmt = KYR_DATE_FORMAT_6;
    s.ringCount = 0x18;
    s.ringTimeout = 0x19;
    s.ringDelay = 0x1A;
    s.defFKMasks = 0x1C1B;
    // The layout gives the two enable settings that follow no byte of their own. With them at 0
    // and 1, the rule byte leaves as 0x2D | 0x80 = 0xAD.
    s.ruleFlag = 0x2D;
    s.enableTAStandoff = 0;
    s.enable_PwL5Menu = 1;
    s.out4C1 = 0x2E;
    s.out4C2 = 0x2F;
    s.out4C3 = 0x30;
    s.taSO1 = 0x31;
    s.taSO2 = 0x32;
    s.taSO3 = 0x33;
    s.taBC1 = 0x34;
    s.taBC2 = 0x35;
    s.taBC3 = 0x36;
    return s;
}

std::vector<uint8_t> DistinctExtSetupBytes() {
    // The rows add up to 55 bytes, offsets 0 to 54.
    std::vector<uint8_t> b = Bytes({
        {' ', ' ', ' ', ' ', 'A', 'U', 'D', 'I', 'T', ' ', ' ', ' ', ' ', ' '},  // 0 ready text
        {0x01},                    // 14 serial mode
        {0x12, 0x02},              // 15 aux 0 mask 0212
        {0x84, 0x04},              // 17 aux 1 mask 0484
        {0x0C, 0x0D},              // 19 aux 1 time
        {0x00},                    // 21 aux 1 clear
        {0x0E},                    // 22 aux 1 zone
        {0x20, 0x19},              // 23 aux 2 mask 1920
        {0x10, 0x11},              // 25 aux 2 time
        {0x01},                    // 27 aux 2 clear
        {0x12},                    // 28 aux 2 zone
        {0x13},                    // 29 datalog flag
        {0x14},                    // 30 time scale
        {0x15},                    // 31 keypad control
        {0x09},                    // 32 language
        {0x06},                    // 33 date format
        {0x18},                    // 34 ring count
        {0x19},                    // 35 ring time-out
        {0x1A},                    // 36 ring delay
        {0x1B, 0x1C},              // 37 function-key masks
        {0x00, 0x00},              // 39 reserved
        {0xAD},                    // 41 rule byte 2D with bit 7
        {0x00, 0x00, 0x00, 0x00},  // 42 reserved
        {0x2E, 0x2F, 0x30},        // 46 output bytes
        {0x31, 0x32, 0x33},        // 49 stand-off bytes
        {0x34, 0x35, 0x36},        // 52 T&A bytes
    });
    // Adds 73 zeros to reach the full payload of 128 bytes.
    b.resize(128, 0x00);  // 55 reserved
    return b;
}

}  // namespace

TEST_F(ConfigLayouts, ExtSetupFieldsStandAtTheirOffsets) {
    KYR_EXT_SETUP_DATA s = DistinctExtSetup();
    auto out = std::make_unique<uint8_t[]>(128);
    // The filler makes sure that the zeros in the reserved ranges, above all the 73 bytes from
    // offset 55, were written by the encoder and were not there before.
    std::fill_n(out.get(), 128, uint8_t{0xEE});
    CKyrExtSetup enc(&s);
    ASSERT_EQ(enc.ToBinary(out.get()), 1);
    EXPECT_EQ(std::vector<uint8_t>(out.get(), out.get() + 128), DistinctExtSetupBytes());
}

TEST_F(ConfigLayouts, ExtSetupBytesDecodeIntoTheirFields) {
    const auto exact = Exact(DistinctExtSetupBytes());
    KYR_EXT_SETUP_DATA got;
    CKyrExtSetup dec(&got);
    // The extended setup has a reply type of its own, 65, but the same length of 128 as the plain
    // setup.
    dec.rspType = 65;
    dec.rspLen = 128;
    ASSERT_EQ(dec.FromBinary(exact.get()), 1);
    const KYR_EXT_SETUP_DATA want = DistinctExtSetup();
    // The padding is part of the decoded text: all 14 characters come back, not just the word.
    EXPECT_EQ(got.pReadyStr.Get(), "    AUDIT     ");
    EXPECT_EQ(got.serMode, 1);
    EXPECT_TRUE(got.pAux0Flags.IsEquivalentTo(want.pAux0Flags));
    EXPECT_TRUE(got.pAux1.pFlags.IsEquivalentTo(want.pAux1.pFlags));
    EXPECT_TRUE(got.pAux2.pFlags.IsEquivalentTo(want.pAux2.pFlags));
    EXPECT_EQ(got.pAux1.time, 0x0D0C);
    EXPECT_EQ(got.pAux2.time, 0x1110);
    EXPECT_EQ(got.pAux1.pClear.onverified, 0);
    EXPECT_EQ(got.pAux2.pClear.onverified, 1);
    EXPECT_EQ(got.pAux1.tz, 14);
    EXPECT_EQ(got.pAux2.tz, 18);
    EXPECT_EQ(got.orDlogFlag, 0x13);
    EXPECT_EQ(got.timeScale, 0x14);
    EXPECT_EQ(got.auxKpdCtrl, 0x15);
    EXPECT_EQ(got.langType, KYR_LANG_PORTUGUESE);
    EXPECT_EQ(got.dateFmt, KYR_DATE_FORMAT_6);
    EXPECT_EQ(got.ringCount, 0x18);
    EXPECT_EQ(got.ringTimeout, 0x19);
    EXPECT_EQ(got.ringDelay, 0x1A);
    EXPECT_EQ(got.defFKMasks, 0x1C1B);
    // The decoded flag keeps bit 7 as it was received, so it is 0xAD although the source record
    // holds 0x2D.
    EXPECT_EQ(got.ruleFlag, 0xAD);
    EXPECT_EQ(got.enableTAStandoff, 0);
    EXPECT_EQ(got.enable_PwL5Menu, 1);
    // Compared as one block in wire order, offsets 46 to 54, so a failure shows that one of the
    // nine is wrong but not which.
    const uint8_t nine[] = {got.out4C1, got.out4C2, got.out4C3, got.taSO1, got.taSO2,
                            got.taSO3,  got.taBC1,  got.taBC2,  got.taBC3};
    const uint8_t wantNine[] = {0x2E, 0x2F, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36};
    EXPECT_EQ(std::memcmp(nine, wantNine, sizeof nine), 0);
    // This holds although ruleFlag is 0xAD in one record and 0x2D in the other, so IsEquivalentTo
    // must not compare that field bit for bit.
    EXPECT_TRUE(got.IsEquivalentTo(want));
}

TEST_F(ConfigLayouts, ExtSetupClearByteIsBitZeroOnly) {
    std::vector<uint8_t> in = DistinctExtSetupBytes();
    // The two bytes test the mask from both sides. Reading the byte as "not zero" would turn 0xFE
    // into 1, and keeping the whole byte would turn 0x03 into 3.
    in[21] = 0xFE;  // every bit but bit 0
    in[27] = 0x03;
    const auto exact = Exact(in);
    KYR_EXT_SETUP_DATA got;
    CKyrExtSetup dec(&got);
    dec.rspType = 65;
    dec.rspLen = 128;
    ASSERT_EQ(dec.FromBinary(exact.get()), 1);
    EXPECT_EQ(got.pAux1.pClear.onverified, 0);
    EXPECT_EQ(got.pAux2.pClear.onverified, 1);
}

// ---------------------------------------------------------------- clock and time rules

TEST_F(ConfigLayouts, ClockDecoderReadsExactlySixBytes) {
    // The order is second, minute, hour, day, month, year. The bytes are plain binary, not BCD:
    // 0x3B is 59 and 0x63 is 99, the year within its century. The buffer ends after the sixth
    // byte, so a read of a seventh is caught.
    const auto exact = Exact({0x3B, 0x2A, 0x17, 0x1F, 0x0C, 0x63});
    KYR_TIME_DATE got;
    CKyrTimeDate dec(&got);
    dec.rspType = 97;
    dec.rspLen = 6;
    ASSERT_EQ(dec.FromBinary(exact.get()), 1);
    EXPECT_EQ(got.second, 59);
    EXPECT_EQ(got.minute, 42);
    EXPECT_EQ(got.hour, 23);
    EXPECT_EQ(got.day, 31);
    EXPECT_EQ(got.month, 12);
    EXPECT_EQ(got.year, 99);
}

TEST_F(ConfigLayouts, TimeZoneTableMiddleZoneAndEveryMonth) {
    KYR_TIME_ZONE_TABLE t;
    // Month m marks day 2m - 1: bit 2m - 2 of its mask.
    for (int32_t m = 1; m <= 12; ++m) t.SetHoliday(m, 2 * m - 1);
    // A second day in a month that already has day 15. The expected mask holds both bits, so
    // SetHoliday has to add to the month and not replace it.
    t.SetHoliday(8, 31);  // bit 30, the highest day bit
    // The arguments are zone, interval, start, stop and day mask, with zone and interval counted
    // from 1. The fourth stop is 0xF0 = 240, the highest value the time byte check accepts.
    t.SetTimeZoneInterval(37, 1, 0xB1, 0xC1, 0x01);
    t.SetTimeZoneInterval(37, 2, 0xB2, 0xC2, 0x02);
    t.SetTimeZoneInterval(37, 3, 0xB3, 0xC3, 0x04);
    t.SetTimeZoneInterval(37, 4, 0xB4, 0xF0, 0x80);

    // 768 bytes are 12 holiday masks of 4 bytes, which take 48, and 60 zones of 12 bytes, which
    // take 720. What is not filled in below has to be encoded as zero.
    std::vector<uint8_t> want(768, 0);
    const std::array<std::array<uint8_t, 4>, 12> masks{{
        {0x01, 0x00, 0x00, 0x00},  // 1: day 1, bit 0
        {0x04, 0x00, 0x00, 0x00},  // 2: day 3, bit 2
        {0x10, 0x00, 0x00, 0x00},  // 3: day 5, bit 4
        {0x40, 0x00, 0x00, 0x00},  // 4: day 7, bit 6
        {0x00, 0x01, 0x00, 0x00},  // 5: day 9, bit 8
        {0x00, 0x04, 0x00, 0x00},  // 6: day 11, bit 10
        {0x00, 0x10, 0x00, 0x00},  // 7: day 13, bit 12
        {0x00, 0x40, 0x00, 0x40},  // 8: day 15, bit 14, and day 31, bit 30
        {0x00, 0x00, 0x01, 0x00},  // 9: day 17, bit 16
        {0x00, 0x00, 0x04, 0x00},  // 10: day 19, bit 18
        {0x00, 0x00, 0x10, 0x00},  // 11: day 21, bit 20
        {0x00, 0x00, 0x40, 0x00},  // 12: day 23, bit 22
    }};
    // A mask is a 32-bit number with its low byte first, so month m, counted from zero, starts at
    // offset 4 * m.
    for (size_t m = 0; m < 12; ++m) std::copy(masks[m].begin(), masks[m].end(), want.begin() + 4 * m);
    // Zone 37 starts at 48 + 36 * 12 = 480: four starts, four stops, four masks.
    const uint8_t zone[] = {0xB1, 0xB2, 0xB3, 0xB4, 0xC1, 0xC2, 0xC3, 0xF0, 0x01, 0x02, 0x04, 0x80};
    // The intervals are stored by column, not one after the other: interval 1 is spread over
    // offsets 480, 484 and 488 as B1, C1 and 01.
    std::copy(std::begin(zone), std::end(zone), want.begin() + 480);

    auto out = std::make_unique<uint8_t[]>(768);
    CKyrTimeZoneTable enc(&t);
    ASSERT_EQ(enc.ToBinary(out.get()), 1);
    EXPECT_EQ(std::vector<uint8_t>(out.get(), out.get() + 768), want);

    const auto exact = Exact(want);
    KYR_TIME_ZONE_TABLE got;
    CKyrTimeZoneTable dec(&got);
    dec.rspType = 36;
    dec.rspLen = 768;
    ASSERT_EQ(dec.FromBinary(exact.get()), 1);
    for (size_t m = 0; m < 12; ++m) {
        for (size_t d = 0; d < 31; ++d) {
            // Both indexes count from zero here, so day 2m - 1 of month m becomes index 2 * m:
            // August is m = 7 with index 14 for the 15th, and index 30 is the 31st.
            const bool marked = d == 2 * m || (m == 7 && d == 30);
            EXPECT_EQ(got.holiday[m].day[d], marked ? 1 : 0) << m + 1 << "/" << d + 1;
        }
    }
    const KYR_TIME_ZONE_ELEMENT* z = got.GetTimezoneElement(37);
    // An ASSERT and not an EXPECT, because the test has to stop before a null pointer is used
    // below.
    ASSERT_NE(z, nullptr);
    for (int32_t i = 1; i <= 4; ++i) {
        const KYR_TIME_ZONE_INTERVAL* iv = z->GetInterval(i);
        ASSERT_NE(iv, nullptr);
        // Rebuilds the values set above: starts B1 to B4, stops C1 to C3 and then F0, masks 1, 2,
        // 4 and then 80.
        EXPECT_EQ(iv->start, 0xB0 + i);
        EXPECT_EQ(iv->stop, i == 4 ? 0xF0 : 0xC0 + i);
        EXPECT_EQ(iv->dowMask, i == 4 ? 0x80 : 1 << (i - 1));
    }
    // The zones on either side must stay empty. ptzInterval counts from zero, so this looks at the
    // last stop of zone 36, offset 475, and the first start of zone 38, offset 492, where an
    // offset error of one zone would show.
    EXPECT_EQ(got.GetTimezoneElement(36)->ptzInterval[3].stop, 0);
    EXPECT_EQ(got.GetTimezoneElement(38)->ptzInterval[0].start, 0);
}

TEST_F(ConfigLayouts, BellWordHoldsMinuteHourAndDurationInTheirBits) {
    struct Case {
        size_t index;
        KYR_BELL_SCHEDULE_ELEMENT bell;  // min, hour, dur, days
        std::array<uint8_t, 3> bytes;
    };
    // The word is duration << 11 | hour << 6 | minute, sent low byte first and followed by the day
    // mask. For the last case, 30 << 11 is F000, 23 << 6 is 05C0 and 59 is 003B; together they
    // make F5FB, sent as FB F5.
    const Case cases[] = {
        {0, {32, 16, 16, 0x41}, {0x20, 0x84, 0x41}},  // 8000 | 0400 | 0020
        {1, {1, 0, 0, 0x01}, {0x01, 0x00, 0x01}},     // minute bit 0
        {2, {0, 1, 0, 0x02}, {0x40, 0x00, 0x02}},     // hour bit 0 is word bit 6
        {3, {0, 0, 1, 0x04}, {0x00, 0x08, 0x04}},     // duration bit 0 is word bit 11
        {98, {59, 23, 30, 0x7F}, {0xFB, 0xF5, 0x7F}},  // F000 | 05C0 | 003B
    };
    KYR_BELL_SCHEDULE_TABLE t;
    // The table has 100 bells of 3 bytes. The entries no case sets have to come out as zeros.
    std::vector<uint8_t> want(300, 0);
    for (const Case& c : cases) {
        t.bell[c.index] = c.bell;
        // Entry 98 starts at 3 * 98 = 294, close to the end of the table.
        std::copy(c.bytes.begin(), c.bytes.end(), want.begin() + 3 * c.index);
    }
    auto out = std::make_unique<uint8_t[]>(300);
    CKyrBellScheduleTable enc(&t);
    ASSERT_EQ(enc.ToBinary(out.get()), 1);
    EXPECT_EQ(std::vector<uint8_t>(out.get(), out.get() + 300), want);
}

TEST(TimeIntervalLayouts, PackingKeepsTwelveBitsOfEachEnd) {
    struct Case {
        uint8_t hb, mb, he, me;
        std::array<uint8_t, 3> bytes;
    };
    // Each end is hour * 60 + minute, cut to 12 bits. Byte 0 is the low byte of B, byte 1 holds
    // the low four bits of E above the high four of B, and byte 2 is the rest of E. For 9:06 to
    // 17:13, B = 0x222 and E = 0x409 give 22, 92, 40. The hour 68 in the last case is no time of
    // day; 68 * 60 + 15 = 4095 just sets all 12 bits.
    const Case cases[] = {
        {0, 1, 0, 2, {0x01, 0x20, 0x00}},      // B = 1, E = 2
        {9, 6, 17, 13, {0x22, 0x92, 0x40}},   // B = 546 (222), E = 1033 (409)
        {12, 0, 12, 0, {0xD0, 0x02, 0x2D}},    // B = E = 720 (2D0)
        {68, 15, 68, 15, {0xFF, 0xFF, 0xFF}},  // 4095 at both ends
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.hb) << ":" << int(c.mb) << "-" << int(c.he) << ":"
                                        << int(c.me));
        KYR_EXT_TIME_INTERVAL eti;
        eti.hour_beg = c.hb;
        eti.minute_beg = c.mb;
        eti.hour_end = c.he;
        eti.minute_end = c.me;
        // The day mask takes no part in the packing and must arrive unchanged.
        eti.dow = 0x55;
        // A new result for each case, so nothing packed earlier can make a later comparison pass.
        KYR_PACKED_TIME_INTERVAL pti;
        kyrPackTI(eti, pti);
        EXPECT_EQ(pti.be, c.bytes);
        EXPECT_EQ(pti.dow, 0x55);
    }
}
