// Configuration commands end to end: setup and the address change, extended
// setup, clock, time zones, bell schedule, messages, function-key data.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "commands/sim_host.h"
#include "rdraccess/validators.h"

using namespace CmdTest;

namespace {

// Every test gets a new fixture, and with it a new simulated line with readers at addresses 3 and
// 4, so an address or clock changed in one test does not reach the next.
class ConfigCommands : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so a line that did not open is
    // reported once with its reason.
    void SetUp() override { ASSERT_TRUE(host.ok()) << host.error; }
    // The index is a place in the address list, 0 for the reader first at address 3. The simulator
    // side is asked by address instead, so after an address change r() stays the same while
    // host.sim() needs the new number.
    CKyrHandReader& r(size_t i = 0) { return host.reader(i); }

    SimHost host{Transport::Pair, {3, 4}};
};

TEST_F(ConfigCommands, SetupRoundTripAndTheAddressChange) {
    KYR_SETUP_DATA setup;
    ASSERT_EQ(r().CmdGetSetup(setup), 1) << r().ErrorText();
    EXPECT_EQ(setup.readerAddress, 3);
    // The record read above is altered, not built anew, so the fields not touched here go back as
    // the reader reported them.
    setup.facilityCode = 1234;
    setup.threshold = 120;
    setup.readerAddress = 7;
    KYR_STATUS st;
    ASSERT_EQ(r().CmdPutSetup(setup, &st), 1) << r().ErrorText();
    // The host object has to follow the reader: the read below goes through the same object, and
    // nothing answers at address 3 any more.
    EXPECT_EQ(r().GetAddress(), 7);
    EXPECT_EQ(host.line.FindReader(3), nullptr);
    ASSERT_NE(host.line.FindReader(7), nullptr);
    // The reader answers at its new address.
    KYR_SETUP_DATA back;
    ASSERT_EQ(r().CmdGetSetup(back), 1) << r().ErrorText();
    EXPECT_EQ(back.facilityCode, 1234);
    EXPECT_EQ(back.threshold, 120);
    EXPECT_EQ(back.readerAddress, 7);
    EXPECT_EQ(host.sim(7).GetSetupBytes()[80], 7);
}

TEST_F(ConfigCommands, RefusedSetupLeavesTheAddress) {
    // Address 4 is taken by the other reader: "unable to complete".
    KYR_SETUP_DATA setup;
    ASSERT_EQ(r().CmdGetSetup(setup), 1);
    setup.readerAddress = 4;
    KYR_STATUS st;
    ASSERT_EQ(r().CmdPutSetup(setup, &st), 1) << r().ErrorText();
    // A refusal is still a completed exchange, so the call returns 1 and only the response type
    // tells that the setup was not taken.
    EXPECT_EQ(r().GetCurrentResponseType(), KYR_RESP_UNABLE_TO_COMPLETE);
    EXPECT_EQ(r().GetAddress(), 3);
    // Had the object moved to address 4, the other reader would have answered this too; the
    // address check above tells the two apart.
    EXPECT_EQ(r().CmdGetStatus(), 1);
    // A failed transaction leaves it too.
    setup.readerAddress = 9;
    host.line.InjectFault({SimFaultKind::Silence, 1, 0, 3});
    EXPECT_EQ(r().CmdPutSetup(setup), 0);
    EXPECT_EQ(r().GetError(), KYR_ERROR_RXTIMEOUT);
    EXPECT_EQ(r().GetAddress(), 3);
}

TEST_F(ConfigCommands, ValidatorRefusingAFieldSendsNothing) {
    Restore<uint32_t> keep(CKyrGlobals::verifications);
    // The month bit is added to the checks already on. They are shared by the whole program, hence
    // the saved value above.
    CKyrGlobals::verifications.store(CKyrGlobals::verifications.load() | KYR_VERIFY_MONTH);
    KYR_SETUP_DATA setup;
    setup.readerAddress = 3;
    setup.pDlsOff.month = 13;
    const uint64_t before = host.sim(3).GetTotalCommandCount();
    EXPECT_EQ(r().CmdPutSetup(setup), 0);
    // The error is told at two levels: GetError says that a check failed, GetDataError which field
    // it was. The unchanged command count shows that the host refused the record, not the reader.
    EXPECT_EQ(r().GetError(), KYR_ERROR_VERIFY);
    EXPECT_EQ(r().GetDataError(), KYR_DATA_ERROR_MONTH);
    EXPECT_EQ(host.sim(3).GetTotalCommandCount(), before);
    EXPECT_EQ(r().GetAddress(), 3);
}

TEST_F(ConfigCommands, ExtendedSetupRoundTrip) {
    KYR_EXT_SETUP_DATA ext;
    ASSERT_EQ(r().CmdGetExtSetup(ext), 1) << r().ErrorText();
    EXPECT_EQ(ext.pReadyStr.Get(), "    READY     ");
    ext.pReadyStr.Set("OPEN");
    ext.pAux1.pFlags.door = 1;
    ext.langType = KYR_LANG_FRENCH;
    ASSERT_EQ(r().CmdPutExtSetup(ext), 1) << r().ErrorText();
    KYR_EXT_SETUP_DATA back;
    ASSERT_EQ(r().CmdGetExtSetup(back), 1) << r().ErrorText();
    EXPECT_TRUE(back.IsEquivalentTo(ext));
}

TEST_F(ConfigCommands, ClockRunsFromTheTimeLastSet) {
    KYR_TIME_DATE t;
    // Five seconds before midnight: the day is still 28 only if the clock is read back within that
    // time, and the seconds may have run on from 55, so they are compared with "at least".
    t.second = 55;
    t.minute = 59;
    t.hour = 23;
    t.day = 28;
    t.month = 2;
    t.year = 4;
    ASSERT_EQ(r().CmdPutTime(t), 1) << r().ErrorText();
    KYR_TIME_DATE now;
    ASSERT_EQ(r().CmdGetTime(now), 1) << r().ErrorText();
    EXPECT_EQ(now.day, 28);
    EXPECT_EQ(now.month, 2);
    EXPECT_EQ(now.year, 4);
    EXPECT_EQ(now.hour, 23);
    EXPECT_GE(now.second, 55);
    // An impossible date is refused by the reader.
    t.day = 30;
    KYR_STATUS st;
    // February 30 exists in no year. The exchange itself succeeds and returns 1; the refusal is in
    // the status record.
    ASSERT_EQ(r().CmdPutTime(t, &st), 1);
    EXPECT_EQ(st.failed_cmd, KYR_SYS_STAT1_FAILED_CMD);
}

TEST_F(ConfigCommands, TimeZonesAndBellSchedule) {
    KYR_TIME_ZONE_TABLE table;
    table.SetHoliday(12, 25);
    table.SetTimeZoneInterval(60, 4, 10, 20, 127);
    ASSERT_EQ(r().CmdNextMessageIsTimeZones(), 1);
    ASSERT_EQ(r().CmdPutTimeZones(table), 1) << r().ErrorText();
    const auto bytes = host.sim(3).GetTimeZoneBytes();
    // Each month has a four-byte mask, low byte first. December is month index 11, so its mask
    // starts at byte 44; the 25th is bit 24, which is bit 0 of byte 44 + 3 = 47.
    EXPECT_EQ(bytes[47], 0x01);  // bit 24 of December's mask
    // The offsets fit 12 bytes a zone after the 48 holiday bytes: zone 60 starts at 48 + 59 * 12 =
    // 756, with four starts, four stops and four day masks. The fourth start is then byte 759 and
    // the fourth mask byte 767.
    EXPECT_EQ(bytes[759], 10);
    EXPECT_EQ(bytes[767], 127);
    KYR_TIME_ZONE_TABLE back;
    ASSERT_EQ(r().CmdGetTimeZones(back), 1) << r().ErrorText();
    EXPECT_NE(back.holiday[11].day[24], 0);
    EXPECT_EQ(back.GetTimezoneElement(60)->GetInterval(4)->stop, 20);

    KYR_BELL_SCHEDULE_TABLE bells;
    bells.bell[0].hour = 7;
    bells.bell[0].min = 45;
    bells.bell[0].dur = 5;
    bells.bell[0].dowMask = 62;
    ASSERT_EQ(r().CmdNextMessageIsBellScheduleTable(), 1);
    ASSERT_EQ(r().CmdPutBellSchedule(bells), 1) << r().ErrorText();
    const auto b = host.sim(3).GetBellScheduleBytes();
    // Three packed bytes. 0xED holds minute 45 in its low six bits and the low two bits of hour 7
    // above them; 0x29 holds the rest of the hour (1) in three bits and duration 5 in the upper
    // five; 0x3E is the day mask 62.
    EXPECT_EQ(b[0], 0xED);
    EXPECT_EQ(b[1], 0x29);
    EXPECT_EQ(b[2], 0x3E);
}

TEST_F(ConfigCommands, MessagesToTheDisplayAndToUsers) {
    KYR_DISPLAY_MESSAGE msg;
    msg.userSpecific = 0;
    msg.pUserSpecificUnion.halfsecs = 6;
    msg.pMsg.Set("HELLO");
    ASSERT_EQ(r().CmdPutDisplayMessage(msg), 1) << r().ErrorText();
    const auto shown = host.sim(3).GetDisplayMessage();
    ASSERT_EQ(shown.size(), 37u);
    EXPECT_EQ(shown[0], 0xFF);
    EXPECT_EQ(shown[1], 6);
    EXPECT_EQ(shown[5], 'H');

    ASSERT_EQ(r().CmdAddUserMessage("12", "SEE THE MANAGER"), 1) << r().ErrorText();
    ASSERT_EQ(r().CmdAddUserMessage("12", "HAPPY BIRTHDAY"), 1);
    ASSERT_EQ(r().CmdAddUserMessage("13", "WELCOME"), 1);
    // Identifiers are packed two decimal digits to a byte and aligned to the right, so "12" is
    // 0x12 in the last of five bytes.
    const SimId id12{0, 0, 0, 0, 0x12};
    ASSERT_EQ(host.sim(3).GetUserMessages(id12).size(), 2u);
    EXPECT_EQ(host.sim(3).GetUserMessages(id12)[0][0], 'S');
    ASSERT_EQ(r().CmdRemoveUserMessages("12"), 1);
    // Removing by identifier takes both messages of user 12 and leaves the one of user 13.
    EXPECT_EQ(host.sim(3).GetUserMessageCount(), 1u);
    ASSERT_EQ(r().CmdClearAllUserMessages(), 1);
    EXPECT_EQ(host.sim(3).GetUserMessageCount(), 0u);
}

TEST_F(ConfigCommands, TextFormsRefuseAnIdentifierThatCannotBePacked) {
    const uint64_t before = host.sim(3).GetTotalCommandCount();
    KYR_USER_RECORD user;
    KYR_UDF udf;
    // Five packed bytes hold ten digits, so eleven cannot fit; a null pointer and characters other
    // than digits are refused as well.
    EXPECT_EQ(r().CmdRemoveUser("12345678901"), 0);
    EXPECT_EQ(r().CmdRemoveUser(nullptr), 0);
    EXPECT_EQ(r().CmdAddUserMessage("12345678901", "HI"), 0);
    EXPECT_EQ(r().CmdRemoveUserMessages("12345678901"), 0);
    EXPECT_EQ(r().CmdGetUser("12-34", user), 0);
    EXPECT_EQ(r().CmdSetUserDataField("x", udf), 0);
    EXPECT_EQ(r().CmdVerifyWithReaderTemplate("99999999999"), 0);
    EXPECT_EQ(r().GetError(), KYR_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(host.sim(3).GetTotalCommandCount(), before);
    EXPECT_EQ(host.sim(3).GetUserMessageCount(), 0u);
}

TEST_F(ConfigCommands, FunctionKeyDataFromAFile) {
    // The process number in the name keeps test runs at the same time out of each other's
    // directory.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("rdr_fkey_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto file = dir / "keys.bin";
    {
        std::ofstream out(file, std::ios::binary);
        for (int i = 0; i < 10; ++i) out.put(static_cast<char>(0xA0 + i));
    }
    ASSERT_EQ(r().CmdPutFkeyData_VB(file.string()), 1) << r().ErrorText();
    const auto keys = host.sim(3).GetFkeyBytes();
    ASSERT_EQ(keys.size(), 4096u);
    EXPECT_EQ(keys[0], 0xA0);
    EXPECT_EQ(keys[9], 0xA9);
    // The ten bytes of the file are followed by zeros up to the full block: 4096 - 10 = 4086.
    EXPECT_EQ(std::count(keys.begin() + 10, keys.end(), uint8_t{0}), 4086);

    // A longer file: only its first 4096 bytes.
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        for (int i = 0; i < 5000; ++i) out.put(static_cast<char>(i & 0xFF));
    }
    ASSERT_EQ(r().CmdPutFkeyData_VB(file.string()), 1);
    // The last byte kept is 0xFF, which could not be mistaken for zero filling.
    EXPECT_EQ(host.sim(3).GetFkeyBytes()[4095], 4095 & 0xFF);

    // What is not a regular file is not opened, and nothing is sent.
    const uint64_t before = host.sim(3).GetCommandCount(KYR_CMD_HERE_IS_FKEY_DATA);
    for (const std::string& name : {(dir / "missing.bin").string(), dir.string(), std::string("/dev/null"),
                                   std::string("")}) {
        EXPECT_EQ(r().CmdPutFkeyData_VB(name), 0) << name;
    }
    EXPECT_EQ(host.sim(3).GetCommandCount(KYR_CMD_HERE_IS_FKEY_DATA), before);
    std::filesystem::remove_all(dir);
}

}  // namespace
