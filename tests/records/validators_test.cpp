/*
 * Exercises validators that raise a numbered data error for a bad value, but only while the
 * matching bit is set in one of two process-wide flag words. A table of rows pairs a deferred call
 * with its word, its gate bit and the expected error, and two tests replay that table under
 * different flag settings. Outcome turns a throw into an optional number, so passing and refusing
 * compare as plain values. Identifier checks are tested apart because they also depend on the hex
 * and zero settings. All tests share these globals, so the fixture must put them back before the
 * next test starts.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "rdraccess/globals.h"
#include "rdraccess/identifiers.h"
#include "rdraccess/validators.h"

using namespace Tarnwick::RdrAccess;

namespace {

// Restores the process-wide settings each test changes.
class Validators : public testing::Test {
protected:
    // Runs before each test body, so what it saves is whatever the previous TearDown put back.
    // That chain is what lets the default-flags test see the start-up values in any test order.
    void SetUp() override {
        m_verifications = CKyrGlobals::verifications.load();
        m_mlVerifications = CKyrGlobals::mlVerifications.load();
        m_allowHexID = CKyrGlobals::allowHexID.load();
        m_allowZeroID = CKyrGlobals::allowZeroID.load();
    }
    // GoogleTest calls this even when a fatal assertion has returned early from the test body, so
    // changed settings don't leak into later tests.
    void TearDown() override {
        CKyrGlobals::verifications = m_verifications;
        CKyrGlobals::mlVerifications = m_mlVerifications;
        CKyrGlobals::allowHexID = m_allowHexID;
        CKyrGlobals::allowZeroID = m_allowZeroID;
    }
    // Writes both words together, so no bit from an earlier step survives in the word a caller
    // isn't interested in. The first argument goes to verifications, the second to
    // mlVerifications.
    static void Flags(uint32_t hand, uint32_t ml) {
        CKyrGlobals::verifications = hand;
        CKyrGlobals::mlVerifications = ml;
    }

private:
    // The zeros here are only placeholders until SetUp overwrites them; TearDown must not run
    // without it, or it would clear the settings.
    uint32_t m_verifications = 0;
    uint32_t m_mlVerifications = 0;
    int32_t m_allowHexID = 0;
    int32_t m_allowZeroID = 0;
};

// The data error a call raises, or none.
std::optional<int32_t> Outcome(const std::function<void()>& call) {
    // Only the data error type is caught. Any other exception leaves this function, so it can't be
    // mistaken for a pass or a refusal.
    try {
        call();
    } catch (const CKyrDataErrorException& e) {
        // The cast yields a plain integer that compares directly with the literal numbers in the
        // table.
        return static_cast<int32_t>(e.GetDataError());
    }
    // A pass is an empty optional rather than 0, so it stays distinct from an exception carrying
    // the value 0.
    return std::nullopt;
}

// Says which flag word a gate belongs to: kHand for verifications, kML for mlVerifications. The
// bit value alone doesn't tell.
enum Word { kHand, kML };

// The call is stored unevaluated so the same check can be run several times under different flags.
// Rows are filled by position, so the order of the fields must match the table.
struct Case {
    const char* what;
    std::function<void()> call;
    Word word;
    uint32_t gate;   // the one bit of its word that switches the check
    int32_t error;   // the data error it raises, 0 when the value passes
};

// Copies at most N characters and leaves the rest zero: "Ab9" with N = 26 gives three characters
// and 23 zero bytes. Text of N characters or more fills the array and leaves no terminator, which
// the unterminated cases depend on. Since strlen stops at the first zero, this can't build data
// with a byte after a gap.
template <size_t N>
std::array<uint8_t, N> Bytes(const char* text) {
    // The empty braces zero the array; without them the bytes past the copied text would be
    // indeterminate.
    std::array<uint8_t, N> a{};
    std::memcpy(a.data(), text, std::min(std::strlen(text), N));
    return a;
}

// Fills the first n bytes with consecutive letters, so 10 gives 'a' to 'j'. Bytes after those keep
// whatever a default-constructed KYR_PASSWORD holds.
KYR_PASSWORD PasswordOfLength(size_t n) {
    KYR_PASSWORD p;
    // The second bound stops the writes at the end of the array, so an n larger than the array
    // just fills it completely.
    for (size_t i = 0; i < n && i < p.pwd.size(); ++i) p.pwd[i] = static_cast<uint8_t>('a' + i);
    return p;
}

const std::array<uint8_t, 26> kMLIDAb9 = Bytes<26>("Ab9");
const std::array<uint8_t, 26> kMLIDAllZero{};
// This and the next constant place one character that is neither letter nor digit between valid
// ones.
const std::array<uint8_t, 26> kMLIDSpace = Bytes<26>("A 9");
const std::array<uint8_t, 26> kMLIDHyphen = Bytes<26>("12-3");
// Uses all 26 bytes and has no terminator, yet is expected to pass, unlike a full ML password or
// ready string.
const std::array<uint8_t, 26> kMLIDFull = Bytes<26>("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
// Puts 'A' at index 0, zeros at 1 to 4 and b at index 5. The table expects '#' there to be refused
// and 'z' to pass, which shows that the check goes on past the first zero.
std::array<uint8_t, 26> MLIDWithByteAfterZero(uint8_t b) {
    auto a = Bytes<26>("A");
    a[5] = b;
    return a;
}
// Ten characters in eleven bytes leave exactly one zero at the end, the longest text that still
// passes; the next constant replaces that zero with 'X'.
const std::array<uint8_t, 11> kMLPwd10 = Bytes<11>("0123456789");
const std::array<uint8_t, 11> kMLPwdFull = Bytes<11>("0123456789X");  // no terminator
// Same boundary for the ready string: 20 characters in 21 bytes keep a final zero, and the 'X'
// below takes its place.
const std::array<uint8_t, 21> kMLReady20 = Bytes<21>("01234567890123456789");
const std::array<uint8_t, 21> kMLReadyFull = Bytes<21>("01234567890123456789X");

// Builds the rows afresh on each call. Most limits appear as a pair on either side of the
// boundary, such as 59 and 60 for seconds. Expected errors are literal numbers, so renumbering the
// error values makes rows fail. A new row needs a gate of exactly one bit in the named word,
// because the first test also runs with the complement of that gate.
std::vector<Case> AllCases() {
    using C = Case;
    // Some ranges aren't a simple upper limit. A threshold of 0 passes, 5 and 9 are refused, and
    // 10 to 310 is accepted again. Address 170 is refused between 169 and 171, which pass. The
    // duress rows '/' and ':' are the ASCII neighbours of '0' and '9'. Auto resume has a lower
    // limit of 60, and the key designators refuse 0 as well as 3. Authority -1 and finger mode -5
    // pass because only the upper end is limited, so an unsigned comparison would break those
    // rows.
    return {
        C{"threshold 0", [] { VerifyThreshold(0); }, kHand, KYR_VERIFY_REJECT_THRESHOLD, 0},
        C{"threshold 5", [] { VerifyThreshold(5); }, kHand, KYR_VERIFY_REJECT_THRESHOLD, 1},
        C{"threshold 9", [] { VerifyThreshold(9); }, kHand, KYR_VERIFY_REJECT_THRESHOLD, 1},
        C{"threshold 10", [] { VerifyThreshold(10); }, kHand, KYR_VERIFY_REJECT_THRESHOLD, 0},
        C{"threshold 310", [] { VerifyThreshold(310); }, kHand, KYR_VERIFY_REJECT_THRESHOLD, 0},
        C{"threshold 311", [] { VerifyThreshold(311); }, kHand, KYR_VERIFY_REJECT_THRESHOLD, 1},
        C{"time 20000", [] { VerifyTime20K(20000); }, kHand, KYR_VERIFY_TIME_20K, 0},
        C{"time 20001", [] { VerifyTime20K(20001); }, kHand, KYR_VERIFY_TIME_20K, 2},
        C{"address 0", [] { VerifyAddress(0); }, kHand, KYR_VERIFY_ADDRESS, 0},
        C{"address 169", [] { VerifyAddress(169); }, kHand, KYR_VERIFY_ADDRESS, 0},
        C{"address 170", [] { VerifyAddress(170); }, kHand, KYR_VERIFY_ADDRESS, 3},
        C{"address 171", [] { VerifyAddress(171); }, kHand, KYR_VERIFY_ADDRESS, 0},
        C{"address 254", [] { VerifyAddress(254); }, kHand, KYR_VERIFY_ADDRESS, 0},
        C{"address 255", [] { VerifyAddress(255); }, kHand, KYR_VERIFY_ADDRESS, 3},
        C{"facility 4095", [] { VerifyFacilityCode(4095); }, kHand, KYR_VERIFY_FACILITY_CODE, 0},
        C{"facility 4096", [] { VerifyFacilityCode(4096); }, kHand, KYR_VERIFY_FACILITY_CODE, 4},
        C{"id length 11", [] { VerifyIDLength(11); }, kHand, KYR_VERIFY_IDLEN_TYPE, 0},
        C{"id length 12", [] { VerifyIDLength(12); }, kHand, KYR_VERIFY_IDLEN_TYPE, 5},
        C{"duress #", [] { VerifyDuress('#'); }, kHand, KYR_VERIFY_DURESS_CHAR, 0},
        C{"duress *", [] { VerifyDuress('*'); }, kHand, KYR_VERIFY_DURESS_CHAR, 0},
        C{"duress 0", [] { VerifyDuress('0'); }, kHand, KYR_VERIFY_DURESS_CHAR, 0},
        C{"duress 7", [] { VerifyDuress('7'); }, kHand, KYR_VERIFY_DURESS_CHAR, 0},
        C{"duress 9", [] { VerifyDuress('9'); }, kHand, KYR_VERIFY_DURESS_CHAR, 0},
        C{"duress A", [] { VerifyDuress('A'); }, kHand, KYR_VERIFY_DURESS_CHAR, 6},
        C{"duress zero byte", [] { VerifyDuress(0); }, kHand, KYR_VERIFY_DURESS_CHAR, 6},
        C{"duress /", [] { VerifyDuress('/'); }, kHand, KYR_VERIFY_DURESS_CHAR, 6},
        C{"duress :", [] { VerifyDuress(':'); }, kHand, KYR_VERIFY_DURESS_CHAR, 6},
        C{"tries 250", [] { VerifyNumTries(250); }, kHand, KYR_VERIFY_NUM_TRIES_TYPE, 0},
        C{"tries 251", [] { VerifyNumTries(251); }, kHand, KYR_VERIFY_NUM_TRIES_TYPE, 7},
        C{"second 59", [] { VerifySecond(59); }, kHand, KYR_VERIFY_SECOND, 0},
        C{"second 60", [] { VerifySecond(60); }, kHand, KYR_VERIFY_SECOND, 8},
        C{"minute 59", [] { VerifyMinute(59); }, kHand, KYR_VERIFY_MINUTE, 0},
        C{"minute 60", [] { VerifyMinute(60); }, kHand, KYR_VERIFY_MINUTE, 9},
        C{"hour 23", [] { VerifyHour(23); }, kHand, KYR_VERIFY_HOUR, 0},
        C{"hour 24", [] { VerifyHour(24); }, kHand, KYR_VERIFY_HOUR, 10},
        C{"day 31", [] { VerifyDay(31); }, kHand, KYR_VERIFY_DAY, 0},
        C{"day 32", [] { VerifyDay(32); }, kHand, KYR_VERIFY_DAY, 11},
        C{"month 12", [] { VerifyMonth(12); }, kHand, KYR_VERIFY_MONTH, 0},
        C{"month 13", [] { VerifyMonth(13); }, kHand, KYR_VERIFY_MONTH, 12},
        C{"serial mode 1", [] { VerifySerialMode(1); }, kHand, KYR_VERIFY_SERIAL_MODE, 0},
        C{"serial mode 2", [] { VerifySerialMode(2); }, kHand, KYR_VERIFY_SERIAL_MODE, 14},
        C{"authority 5", [] { VerifyAuthority(5); }, kHand, KYR_VERIFY_AUTHORITY_LEVEL, 0},
        C{"authority 6", [] { VerifyAuthority(6); }, kHand, KYR_VERIFY_AUTHORITY_LEVEL, 15},
        C{"authority -1 compares signed", [] { VerifyAuthority(-1); }, kHand, KYR_VERIFY_AUTHORITY_LEVEL, 0},
        C{"bell 32", [] { VerifyBellDuration(32); }, kHand, KYR_VERIFY_BELL_DURATION, 0},
        C{"bell 33", [] { VerifyBellDuration(33); }, kHand, KYR_VERIFY_BELL_DURATION, 17},
        C{"time byte 240", [] { VerifyTimeByte(240); }, kHand, KYR_VERIFY_TIME_BYTE, 0},
        C{"time byte 241", [] { VerifyTimeByte(241); }, kHand, KYR_VERIFY_TIME_BYTE, 18},
        C{"time zone 61", [] { VerifyTimeZone(61); }, kHand, KYR_VERIFY_TIME_ZONE, 0},
        C{"time zone 62", [] { VerifyTimeZone(62); }, kHand, KYR_VERIFY_TIME_ZONE, 19},
        C{"password 10", [] { VerifyPassword(PasswordOfLength(10)); }, kHand, KYR_VERIFY_PASSWORD, 0},
        C{"password 11", [] { VerifyPassword(PasswordOfLength(11)); }, kHand, KYR_VERIFY_PASSWORD, 22},
        C{"password without terminator", [] { VerifyPassword(PasswordOfLength(12)); }, kHand,
          KYR_VERIFY_PASSWORD, 22},

        C{"ml id Ab9", [] { VerifyMLID(kMLIDAb9); }, kML, KYR_ML_VERIFY_MLID, 0},
        C{"ml id 26 letters", [] { VerifyMLID(kMLIDFull); }, kML, KYR_ML_VERIFY_MLID, 0},
        C{"ml id all zero", [] { VerifyMLID(kMLIDAllZero); }, kML, KYR_ML_VERIFY_MLID, 23},
        C{"ml id with space", [] { VerifyMLID(kMLIDSpace); }, kML, KYR_ML_VERIFY_MLID, 23},
        C{"ml id with hyphen", [] { VerifyMLID(kMLIDHyphen); }, kML, KYR_ML_VERIFY_MLID, 23},
        C{"ml id checks after the zero", [] { VerifyMLID(MLIDWithByteAfterZero('#')); }, kML,
          KYR_ML_VERIFY_MLID, 23},
        C{"ml id letter after the zero", [] { VerifyMLID(MLIDWithByteAfterZero('z')); }, kML,
          KYR_ML_VERIFY_MLID, 0},
        C{"ml id length 25", [] { VerifyMLIDLength(25); }, kML, KYR_ML_VERIFY_ML_IDLEN_TYPE, 0},
        C{"ml id length 26", [] { VerifyMLIDLength(26); }, kML, KYR_ML_VERIFY_ML_IDLEN_TYPE, 24},
        C{"finger mode 2", [] { VerifySecFingerMode(2); }, kML, KYR_ML_VERIFY_SEC_FINGER_MODE, 0},
        C{"finger mode 3", [] { VerifySecFingerMode(3); }, kML, KYR_ML_VERIFY_SEC_FINGER_MODE, 25},
        C{"finger mode -5", [] { VerifySecFingerMode(-5); }, kML, KYR_ML_VERIFY_SEC_FINGER_MODE, 0},
        C{"ml tries 5", [] { VerifyMLNumTries(5); }, kML, KYR_ML_VERIFY_ML_NUM_TRIES_TYPE, 0},
        C{"ml tries 6", [] { VerifyMLNumTries(6); }, kML, KYR_ML_VERIFY_ML_NUM_TRIES_TYPE, 34},
        C{"auto resume 0", [] { VerifyAutoResume(0); }, kML, KYR_ML_VERIFY_AUTO_RESUME_TYPE, 26},
        C{"auto resume 59", [] { VerifyAutoResume(59); }, kML, KYR_ML_VERIFY_AUTO_RESUME_TYPE, 26},
        C{"auto resume 60", [] { VerifyAutoResume(60); }, kML, KYR_ML_VERIFY_AUTO_RESUME_TYPE, 0},
        C{"auto resume 65535", [] { VerifyAutoResume(65535); }, kML, KYR_ML_VERIFY_AUTO_RESUME_TYPE, 0},
        C{"beeper 1", [] { VerifyBeeperEnable(1); }, kML, KYR_ML_VERIFY_BEEPER_ENABLE_TYPE, 0},
        C{"beeper 2", [] { VerifyBeeperEnable(2); }, kML, KYR_ML_VERIFY_BEEPER_ENABLE_TYPE, 27},
        C{"ext led 1", [] { VerifyExtLED(1); }, kML, KYR_ML_VERIFY_EXT_LED_TYPE, 0},
        C{"ext led 2", [] { VerifyExtLED(2); }, kML, KYR_ML_VERIFY_EXT_LED_TYPE, 28},
        C{"ext bell 1", [] { VerifyExtBell(1); }, kML, KYR_ML_VERIFY_EXT_BELL_TYPE, 0},
        C{"ext bell 2", [] { VerifyExtBell(2); }, kML, KYR_ML_VERIFY_EXT_BELL_TYPE, 29},
        C{"ml address 32", [] { VerifyMLReaderAddr(32); }, kML, KYR_ML_VERIFY_ML_READER_ADDR_TYPE, 0},
        C{"ml address 33", [] { VerifyMLReaderAddr(33); }, kML, KYR_ML_VERIFY_ML_READER_ADDR_TYPE, 30},
        C{"ml comm 3", [] { VerifyMLComm(3); }, kML, KYR_ML_VERIFY_ML_COMM_TYPE, 0},
        C{"ml comm 4", [] { VerifyMLComm(4); }, kML, KYR_ML_VERIFY_ML_COMM_TYPE, 31},
        C{"ml baud 5", [] { VerifyMLBaud(5); }, kML, KYR_ML_VERIFY_ML_BAUD_TYPE, 0},
        C{"ml baud 6", [] { VerifyMLBaud(6); }, kML, KYR_ML_VERIFY_ML_BAUD_TYPE, 32},
        C{"ml output 1", [] { VerifyMLOutputMode(1); }, kML, KYR_ML_VERIFY_ML_OUTPUT_MODE_TYPE, 0},
        C{"ml output 2", [] { VerifyMLOutputMode(2); }, kML, KYR_ML_VERIFY_ML_OUTPUT_MODE_TYPE, 33},
        C{"ml password 10", [] { VerifyMLPassword(kMLPwd10); }, kML, KYR_ML_VERIFY_PASSWORD, 0},
        C{"ml password unterminated", [] { VerifyMLPassword(kMLPwdFull); }, kML, KYR_ML_VERIFY_PASSWORD, 22},
        C{"ml ready 20", [] { VerifyMLReadyString(kMLReady20); }, kML, KYR_ML_VERIFY_ML_READY_STRING, 0},
        C{"ml ready unterminated", [] { VerifyMLReadyString(kMLReadyFull); }, kML,
          KYR_ML_VERIFY_ML_READY_STRING, 35},
        C{"ip any", [] { KYR_IP_ADDR a; a.ipAddr = {255, 255, 255, 255}; VerifyIPAddr(a); }, kML,
          KYR_ML_VERIFY_IP_ADDR, 0},
        C{"beep duration 7", [] { VerifyMLBeepDur(7); }, kML, KYR_ML_VERIFY_ML_BEEP_DURATION, 0},
        C{"beep duration 8", [] { VerifyMLBeepDur(8); }, kML, KYR_ML_VERIFY_ML_BEEP_DURATION, 37},
        C{"beeps 15", [] { VerifyMLNumBeeps(15); }, kML, KYR_ML_VERIFY_ML_NUM_BEEPS, 0},
        C{"beeps 16", [] { VerifyMLNumBeeps(16); }, kML, KYR_ML_VERIFY_ML_NUM_BEEPS, 38},
        C{"led oper 3", [] { VerifyMLLedOper(3); }, kML, KYR_ML_VERIFY_ML_LED_OPER_TYPE, 0},
        C{"led oper 4", [] { VerifyMLLedOper(4); }, kML, KYR_ML_VERIFY_ML_LED_OPER_TYPE, 39},
        C{"led rate any", [] { VerifyMLLedRate(255); }, kML, KYR_ML_VERIFY_ML_LED_FLASH_RATE, 0},
        C{"id overflow 2", [] { VerifyMLIDOverflowOption(2); }, kML, KYR_ML_VERIFY_ML_ID_OVERFLOW_OPTION, 0},
        C{"id overflow 3", [] { VerifyMLIDOverflowOption(3); }, kML, KYR_ML_VERIFY_ML_ID_OVERFLOW_OPTION, 41},
        C{"id unknown 3", [] { VerifyMLIDUnknownOption(3); }, kML, KYR_ML_VERIFY_ML_ID_UNKNOWN_OPTION, 0},
        C{"id unknown 4", [] { VerifyMLIDUnknownOption(4); }, kML, KYR_ML_VERIFY_ML_ID_UNKNOWN_OPTION, 42},
        C{"bio reject 3", [] { VerifyMLBioRejectOption(3); }, kML, KYR_ML_VERIFY_ML_BIO_REJECT_OPTION, 0},
        C{"bio reject 4", [] { VerifyMLBioRejectOption(4); }, kML, KYR_ML_VERIFY_ML_BIO_REJECT_OPTION, 43},
        C{"ml duress 3", [] { VerifyMLDuressOption(3); }, kML, KYR_ML_VERIFY_ML_DURESS_OPTION, 0},
        C{"ml duress 4", [] { VerifyMLDuressOption(4); }, kML, KYR_ML_VERIFY_ML_DURESS_OPTION, 44},
        C{"iclass format 1", [] { VerifyMLIClassFormat(1); }, kML, KYR_ML_VERIFY_ML_ICLASS_FORMAT, 0},
        C{"iclass format 2", [] { VerifyMLIClassFormat(2); }, kML, KYR_ML_VERIFY_ML_ICLASS_FORMAT, 45},
        C{"iclass compression 4", [] { VerifyMLIClassCompression(4); }, kML,
          KYR_ML_VERIFY_ML_ICLASS_COMPRESSION, 0},
        C{"iclass compression 5", [] { VerifyMLIClassCompression(5); }, kML,
          KYR_ML_VERIFY_ML_ICLASS_COMPRESSION, 46},
        C{"iclass key 0", [] { VerifyMLIClassKeyDesignator(0); }, kML, KYR_ML_VERIFY_ML_ICLASS_KEY_DESIGNATOR, 47},
        C{"iclass key 1", [] { VerifyMLIClassKeyDesignator(1); }, kML, KYR_ML_VERIFY_ML_ICLASS_KEY_DESIGNATOR, 0},
        C{"iclass key 2", [] { VerifyMLIClassKeyDesignator(2); }, kML, KYR_ML_VERIFY_ML_ICLASS_KEY_DESIGNATOR, 0},
        C{"iclass key 3", [] { VerifyMLIClassKeyDesignator(3); }, kML, KYR_ML_VERIFY_ML_ICLASS_KEY_DESIGNATOR, 47},
        C{"auto update 1", [] { VerifyMLSmartCardAutoUpdateEnable(1); }, kML,
          KYR_ML_VERIFY_ML_SMARTCARD_AUTO_UPDATE_ENABLE, 0},
        C{"auto update 2", [] { VerifyMLSmartCardAutoUpdateEnable(2); }, kML,
          KYR_ML_VERIFY_ML_SMARTCARD_AUTO_UPDATE_ENABLE, 48},
        C{"card count 500", [] { VerifyMLSmartCardCardCount(500); }, kML, KYR_ML_VERIFY_ML_SMARTCARD_CARD_COUNT, 0},
        C{"card count 501", [] { VerifyMLSmartCardCardCount(501); }, kML, KYR_ML_VERIFY_ML_SMARTCARD_CARD_COUNT, 49},
        C{"day count 60", [] { VerifyMLSmartCardDayCount(60); }, kML, KYR_ML_VERIFY_ML_SMARTCARD_DAY_COUNT, 0},
        C{"day count 61", [] { VerifyMLSmartCardDayCount(61); }, kML, KYR_ML_VERIFY_ML_SMARTCARD_DAY_COUNT, 50},
        C{"desfire key 0", [] { VerifyMLDESFireKeyDesignator(0); }, kML, KYR_ML_VERIFY_ML_DESFIRE_KEY_DESIGNATOR, 51},
        C{"desfire key 2", [] { VerifyMLDESFireKeyDesignator(2); }, kML, KYR_ML_VERIFY_ML_DESFIRE_KEY_DESIGNATOR, 0},
        C{"desfire key 3", [] { VerifyMLDESFireKeyDesignator(3); }, kML, KYR_ML_VERIFY_ML_DESFIRE_KEY_DESIGNATOR, 51},
        C{"mifare key 0", [] { VerifyMLMifareKeyDesignator(0); }, kML, KYR_ML_VERIFY_ML_MIFARE_KEY_DESIGNATOR, 52},
        C{"mifare key 1", [] { VerifyMLMifareKeyDesignator(1); }, kML, KYR_ML_VERIFY_ML_MIFARE_KEY_DESIGNATOR, 0},
        C{"mifare key 3", [] { VerifyMLMifareKeyDesignator(3); }, kML, KYR_ML_VERIFY_ML_MIFARE_KEY_DESIGNATOR, 52},
    };
}

}  // namespace

// Each case runs with every bit on, with only its gate bit on (the other word
// off), and with every bit but its gate on: a refused value must be refused
// exactly when its own bit is set.
TEST_F(Validators, EachCheckRefusesOutOfRangeValuesOnlyWhenItsBitIsSet) {
    for (const Case& c : AllCases()) {
        // Adds the row's name to any failure in this iteration; otherwise a mismatch would show
        // only the numbers.
        SCOPED_TRACE(c.what);
        // Error 0 becomes an empty optional, so "hour 23" expects nothing and "hour 24" expects
        // 10. The second branch spells out the optional type because nullopt and a plain integer
        // have no common type.
        const std::optional<int32_t> refused = c.error == 0 ? std::nullopt : std::optional<int32_t>(c.error);
        Flags(0xFFFFFFFFu, 0xFFFFFFFFu);
        EXPECT_EQ(Outcome(c.call), refused) << "every bit on";
        if (c.word == kHand) {
            // With the other word at zero, a validator that reads the wrong word, or needs a
            // second bit as well, fails to refuse and is caught here.
            Flags(c.gate, 0);
        } else {
            Flags(0, c.gate);
        }
        EXPECT_EQ(Outcome(c.call), refused) << "only the gate bit on";
        if (c.word == kHand) {
            // The complement clears just the gate: a gate of 0x1 would give 0xFFFFFFFE. The other
            // word stays full, so a check tied to any other bit would still raise and fail the
            // expectation below.
            Flags(~c.gate, 0xFFFFFFFFu);
        } else {
            Flags(0xFFFFFFFFu, ~c.gate);
        }
        EXPECT_EQ(Outcome(c.call), std::nullopt) << "every bit but the gate on";
    }
}

TEST_F(Validators, EveryCheckIsOffWhenBothWordsAreClear) {
    Flags(0, 0);
    for (const Case& c : AllCases()) {
        // The row's expected error is ignored here: values that are normally refused must pass
        // too.
        EXPECT_EQ(Outcome(c.call), std::nullopt) << c.what;
    }
}

TEST_F(Validators, DefaultFlagsLeaveOnlyTheThresholdCheckOff) {
    // Read before anything calls Flags, so these are the values left by start-up. Only the lowest
    // bit of the first word is clear.
    EXPECT_EQ(CKyrGlobals::verifications.load(), 0xFFFFFFFEu);
    EXPECT_EQ(CKyrGlobals::mlVerifications.load(), 0xFFFFFFFFu);
    // The table expects 5 to be refused with error 1 once its bit is on, so silence here proves
    // the check is off by default. The two lines below show a live check in each word.
    EXPECT_EQ(Outcome([] { VerifyThreshold(5); }), std::nullopt);
    EXPECT_EQ(Outcome([] { VerifyHour(24); }), std::optional<int32_t>(10));
    EXPECT_EQ(Outcome([] { VerifyAutoResume(0); }), std::optional<int32_t>(26));
}

TEST_F(Validators, IdentifierFollowsHexAndZeroSettings) {
    struct IdCase {
        // Each byte carries two digits, one per half, so five bytes make a ten-digit identifier.
        std::array<uint8_t, 5> bytes;
        int32_t allowHex;
        int32_t allowZero;
        bool refused;
    };
    // With hex off, 0x1A is refused for its low half and 0xA0 for its high half, while 0x19 passes
    // because both halves are decimal. An all-zero identifier depends only on the zero setting,
    // whichever way hex is set.
    const IdCase cases[] = {
        {{0, 0, 0, 0, 0x1A}, 1, 1, false}, {{0, 0, 0, 0, 0x1A}, 0, 1, true},
        {{0, 0, 0, 0, 0x19}, 0, 1, false}, {{0xA0, 0, 0, 0, 1}, 0, 1, true},
        {{0x99, 0x99, 0x99, 0x99, 0x99}, 0, 0, false}, {{0, 0, 0, 0, 0}, 1, 1, false},
        {{0, 0, 0, 0, 0}, 1, 0, true},     {{0, 0, 0, 0, 0}, 0, 1, false},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 1, 0, false},
    };
    Flags(0xFFFFFFFFu, 0xFFFFFFFFu);
    for (const IdCase& c : cases) {
        KYR_ID id;
        id.pBCD = c.bytes;
        CKyrGlobals::allowHexID = c.allowHex;
        CKyrGlobals::allowZeroID = c.allowZero;
        // Capturing by reference is fine because Outcome runs the call before it returns.
        const auto out = Outcome([&] { VerifyID(id); });
        SCOPED_TRACE(id.GetID());
        // Both causes, a hex digit and an all-zero identifier, give the same error 16.
        EXPECT_EQ(out, c.refused ? std::optional<int32_t>(16) : std::nullopt);
        // Converting to uint32_t before the complement keeps the operation in 32 unsigned bits,
        // whatever type the constant has. With only this bit off, even a refused identifier must
        // pass.
        Flags(~uint32_t{KYR_VERIFY_ID}, 0xFFFFFFFFu);
        EXPECT_EQ(Outcome([&] { VerifyID(id); }), std::nullopt);
        // Turns the identifier check back on for the next row; without this, later refused rows
        // would pass unnoticed by the validator and fail their expectation.
        Flags(0xFFFFFFFFu, 0xFFFFFFFFu);
    }
}

// Catches by the standard base class, which works only while the data error type derives publicly
// from std::exception.
TEST_F(Validators, DataErrorCarriesItsValueAsAnException) {
    Flags(0xFFFFFFFFu, 0xFFFFFFFFu);
    try {
        VerifyMonth(13);
        // Reached only if nothing was thrown; it records the failure and leaves the test.
        FAIL() << "no data error";
    } catch (const std::exception& e) {
        // The pointer form of the cast gives null for any other exception type, and the assertion
        // below then stops the test before the pointer is used.
        const auto* data = dynamic_cast<const CKyrDataErrorException*>(&e);
        ASSERT_NE(data, nullptr);
        // Compares with the named constant, while the table expects 12 for the same call, so
        // together they tie the name to its number.
        EXPECT_EQ(data->GetDataError(), KYR_DATA_ERROR_MONTH);
    }
}
