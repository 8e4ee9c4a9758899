// Commands answered by a status, and the small records, end to end against
// the simulator over the in-process pair.
#include <gtest/gtest.h>

#include <functional>

#include "commands/sim_host.h"

using namespace CmdTest;

namespace {

class StatusCommands : public ::testing::Test {
protected:
    void SetUp() override { RDR_ASSERT_HOST(host); }
    CKyrHandReader& r() { return host.reader(); }
    SimHandReader& sim() { return host.sim(1); }

    SimHost host{Transport::Pair};
};

// Every command whose reply is a status: what it sends, as the reader saw it.
TEST_F(StatusCommands, EveryStatusCommandReachesTheReaderAndReturnsItsStatus) {
    KYR_ID id;
    ASSERT_TRUE(id.SetID("4242"));
    KYR_TEMPLATE tmpl;
    tmpl.str = {10, 20, 30, 40, 50, 60, 70, 80, 90};
    struct Case {
        const char* name;
        uint8_t code;
        std::function<int32_t(KYR_STATUS*)> call;
    };
    // Each row pairs a host call with the code the reader should count for it. The codes have to
    // differ from row to row, since the loop expects exact counts; ExitIdleMode, for one, is
    // counted as KYR_CMD_RESUME. The lambdas hold id and tmpl by reference, so both must outlive
    // the table.
    const Case cases[] = {
        {"Abort", KYR_CMD_ABORT, [&](KYR_STATUS* s) { return r().CmdAbort(s); }},
        {"Calibrate", KYR_CMD_CALIBRATE, [&](KYR_STATUS* s) { return r().CmdCalibrate(s); }},
        {"ClearUserDatabase", KYR_CMD_CLEAR_USER_DATABASE, [&](KYR_STATUS* s) { return r().CmdClearUserDatabase(s); }},
        {"EnterIdleMode", KYR_CMD_ENTER_IDLE_MODE, [&](KYR_STATUS* s) { return r().CmdEnterIdleMode(s); }},
        {"EnterIdleMode2", KYR_CMD_ENTER_IDLE_MODE_2, [&](KYR_STATUS* s) { return r().CmdEnterIdleMode2(s); }},
        {"ExitIdleMode", KYR_CMD_RESUME, [&](KYR_STATUS* s) { return r().CmdExitIdleMode(s); }},
        {"NextMessageIsBellScheduleTable", KYR_CMD_NEXT_MESSAGE_BELL_SCHEDULE,
         [&](KYR_STATUS* s) { return r().CmdNextMessageIsBellScheduleTable(s); }},
        {"NextMessageIsTimeZones", KYR_CMD_NEXT_MESSAGE_IS_TIME_ZONES,
         [&](KYR_STATUS* s) { return r().CmdNextMessageIsTimeZones(s); }},
        {"ClearAllUserMessages", KYR_CMD_CLEAR_USER_MESSAGES, [&](KYR_STATUS* s) { return r().CmdClearAllUserMessages(s); }},
        {"UpdateNVRAM", KYR_CMD_UPDATE_NV_RAM, [&](KYR_STATUS* s) { return r().LibCmdUpdateNVRAM(s); }},
        {"Beep", KYR_CMD_BEEP, [&](KYR_STATUS* s) { return r().CmdBeep(300, 2, s); }},
        {"DisplaySelectedAccessMessage", KYR_CMD_DISPLAY_CODED_MESSAGE,
         [&](KYR_STATUS* s) { return r().CmdDisplaySelectedAccessMessage(KYR_HAND_NOT_CLEARED, 9, s); }},
        {"EnrollUser", KYR_CMD_ENROLL_USER, [&](KYR_STATUS* s) { return r().CmdEnrollUser(KYR_LEFT, s); }},
        {"LEDControl", KYR_CMD_LED_CONTROL, [&](KYR_STATUS* s) { return r().CmdLEDControl(KYR_RED_ON, s); }},
        {"OutputControl", KYR_CMD_OUTPUT_CONTROL, [&](KYR_STATUS* s) { return r().CmdOutputControl(KYR_AUX1_ON, s); }},
        {"SendCardReaderOutput", KYR_CMD_EMIT_KEYPAD_TEST_DATA,
         [&](KYR_STATUS* s) { return r().CmdSendCardReaderOutput("1234567890", s); }},
        {"VerifyWithHostTemplate", KYR_CMD_VERIFY_USER_EXTERNAL,
         [&](KYR_STATUS* s) { return r().CmdVerifyWithHostTemplate(KYR_RIGHT, tmpl, s); }},
        {"RemoveUserMessages", KYR_CMD_REMOVE_USER_MESSAGES, [&](KYR_STATUS* s) { return r().CmdRemoveUserMessages(id, s); }},
        {"PrinterPassThrough", KYR_CMD_PRINTER_PASS_THROUGH,
         [&](KYR_STATUS* s) { return r().CmdPrinterPassThrough("TICKET 1\r\n", s); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KYR_STATUS st;
        st.sysStat1 = 0xEE;
        ASSERT_EQ(c.call(&st), 1) << r().ErrorText();
        EXPECT_EQ(r().GetCurrentResponseType(), KYR_RESP_HERE_IS_STATUS);
        EXPECT_EQ(st.failed_cmd, 0);
        // Exactly one: the command went out once, and no earlier row sent the same code.
        EXPECT_EQ(sim().GetCommandCount(c.code), 1u);
        // And the form without a status record.
        ASSERT_EQ(c.call(nullptr), 1) << r().ErrorText();
        EXPECT_EQ(sim().GetCommandCount(c.code), 2u);
    }
    // What the payloads carried.
    EXPECT_EQ(sim().GetLastBeep(), (std::array<uint8_t, 2>{0x2C, 0x02}));  // 300 -> low byte 2C
    // The two arguments in call order: KYR_HAND_NOT_CLEARED arrives as 2, followed by the 9.
    EXPECT_EQ(sim().GetLastCodedMessage(), (std::array<uint8_t, 2>{2, 9}));
    // Ten digits travel packed two to a byte, so "1234567890" fills five bytes.
    EXPECT_EQ(sim().GetLastKeypadOutput(), (SimId{0x12, 0x34, 0x56, 0x78, 0x90}));
    // The text is 10 characters long with its CR and LF, and the loop sent it twice; the printer
    // output adds up over calls.
    EXPECT_EQ(sim().GetPrinterOutput().size(), 20u);
    const auto st = sim().GetStatusBytes();
    EXPECT_EQ(st[0], KYR_SYS_STAT0_LED2 | KYR_SYS_STAT0_AUX_OUT1);  // red LED, aux 1
}

TEST_F(StatusCommands, StatusFlagsFollowTheReadersState) {
    sim().SetMonitorInputs(KYR_MON_STAT_DOOR_ST | KYR_MON_STAT_TMPR_ST);
    ASSERT_EQ(r().CmdOutputControl(KYR_INDEFINITE_UNLOCK), 1);
    KYR_STATUS st;
    ASSERT_EQ(r().CmdGetStatus(&st), 1) << r().ErrorText();
    // The flags keep the bit's own mask value rather than 1, so they are compared with the mask
    // constants.
    EXPECT_EQ(st.door_st, KYR_MON_STAT_DOOR_ST);
    EXPECT_EQ(st.tmpr_st, KYR_MON_STAT_TMPR_ST);
    EXPECT_EQ(st.lock_st, KYR_MON_STAT_LOCK_ST);
    EXPECT_EQ(st.dlog_rdy, 0);
    // Logged directly in the reader; nothing fetches the record, so the ready flag is set in the
    // next status.
    sim().LogEvent(KYR_DLF_DOOR_FORCED_OPEN, SimId{}, {});
    ASSERT_EQ(r().CmdGetStatus(&st), 1);
    EXPECT_EQ(st.dlog_rdy, KYR_SYS_STAT1_DLOG_RDY);
    // A command the reader cannot carry out: "unable to complete" still
    // decodes as a status, with the failed-command bit.
    ASSERT_EQ(r().CmdOutputControl(static_cast<KYR_OUTPUT_STATE>(77), &st), 1);
    EXPECT_EQ(r().GetCurrentResponseType(), KYR_RESP_UNABLE_TO_COMPLETE);
    EXPECT_EQ(st.failed_cmd, KYR_SYS_STAT1_FAILED_CMD);
}

TEST_F(StatusCommands, StatusWithScanData) {
    const uint8_t scan[] = {'A', 'B'};
    // 12 bits do not fill two bytes, yet the length in bytes is rounded up to 2.
    sim().SetScanData(12, scan);
    KYR_STATUS_WITH_DATA st;
    ASSERT_EQ(r().CmdGetStatusWithData(&st), 1) << r().ErrorText();
    EXPECT_EQ(st.scanLenInBits, 12);
    EXPECT_EQ(st.scanLenInBytes, 2);
    EXPECT_EQ(st.scanData[0], 'A');
    EXPECT_EQ(st.scanData[1], 'B');
    // Without a record the reply is still checked: a wrong code fails.
    ASSERT_EQ(r().CmdGetStatusWithData(), 1);
    host.line.InjectFault({SimFaultKind::WrongCode, 1, KYR_RESP_HERE_IS_STATUS, -1});
    EXPECT_EQ(r().CmdGetStatusWithData(), 0);
    EXPECT_EQ(r().GetError(), KYR_ERROR_WRONGTYPE);
}

TEST_F(StatusCommands, VerificationResultsTemplateAndSmallRecords) {
    KYR_USER_RECORD user;
    ASSERT_TRUE(user.pID.SetID("77"));
    user.pTemplateVector.str = {100, 110, 120, 130, 140, 150, 160, 170, 180};
    // The steps below build on this user: the verification compares against his stored template,
    // and the results, last user and enrolled count all come from him.
    ASSERT_EQ(r().CmdPutUserRecord(user), 1) << r().ErrorText();
    // The hand presented differs by 10 in byte 3: score 100 / 9 = 11.
    sim().PresentHand({100, 110, 120, 140, 140, 150, 160, 170, 180});
    ASSERT_EQ(r().CmdVerifyWithReaderTemplate("77"), 1) << r().ErrorText();

    KYR_STATUS st;
    ASSERT_EQ(r().CmdGetStatus(&st), 1);
    EXPECT_EQ(st.rslts_rdy, KYR_SYS_STAT1_RSLTS_RDY);
    KYR_RESULTS results;
    ASSERT_EQ(r().CmdGetResults(&results), 1) << r().ErrorText();
    // With true the ID comes back without its leading zeros.
    EXPECT_EQ(results.pID.GetID(true), "77");
    // The one difference of 10 is squared to 100 and spread over the nine template bytes; 11.1 is
    // cut to 11.
    EXPECT_EQ(results.score, 11);
    // The results can be fetched a second time, here without a record. The flag is looked at only
    // after both fetches.
    ASSERT_EQ(r().CmdGetResults(), 1);
    ASSERT_EQ(r().CmdGetStatus(&st), 1);
    EXPECT_EQ(st.rslts_rdy, 0);

    KYR_LAST_TEMPLATE last;
    ASSERT_EQ(r().CmdGetTemplate(last), 1) << r().ErrorText();
    EXPECT_EQ(last.score, 11);
    // 140 is from the hand presented; the stored template has 130 there, so this command returns
    // the last scan and not the enrolled one.
    EXPECT_EQ(last.pTemplateVector.str[3], 140);

    KYR_USER_RECORD lastUser;
    ASSERT_EQ(r().CmdGetLastUser(lastUser), 1) << r().ErrorText();
    EXPECT_EQ(lastUser.pID.GetID(true), "77");

    // The negative row checks that the sign survives the trip over the line.
    sim().SetCalibration(16, -2, 5);
    KYR_CALIBRATION_DATA cal;
    ASSERT_EQ(r().CmdGetCalibrationData(cal), 1) << r().ErrorText();
    EXPECT_EQ(cal.exposure, 16);
    EXPECT_EQ(cal.row, -2);
    EXPECT_EQ(cal.col, 5);

    KYR_OEM_CODE oem;
    ASSERT_EQ(r().CmdGetOEMCode(oem), 1) << r().ErrorText();
    EXPECT_EQ(oem.oem, 1);

    KYR_READER_INFO info;
    ASSERT_EQ(r().CmdGetReaderInfo(info), 1) << r().ErrorText();
    EXPECT_EQ(info.pConfig.Get(), "HKS.0212");
    // The number is the digits after the dot in "HKS.0212", read as decimal.
    EXPECT_EQ(info.GetPromVersion(), 212u);
    EXPECT_EQ(info.userCap, 512);
    EXPECT_EQ(info.usersEnrolled, 1);
    EXPECT_EQ(info.sn, 100001u);
    EXPECT_EQ(r().GetInfo(), nullptr);  // not cached

    CKyrRawData errors(64, 0);
    ASSERT_EQ(r().CmdGetInternalErrorLog(errors), 1) << r().ErrorText();
    // Compared whole, the text shows that only the 18 bytes received are returned, not the 64 the
    // buffer was made with.
    const auto text = errors.GetRespDataAsByteArray();
    EXPECT_EQ(std::string(text.begin(), text.end()), "NO INTERNAL ERRORS");
}

TEST_F(StatusCommands, PrinterTextTooLongForOneFrameSendsNothing) {
    // Exactly the longest text allowed, so the limit itself is still accepted.
    const std::string fits(CKyrCommands::kMaxPrinterText, 'x');
    ASSERT_EQ(r().CmdPrinterPassThrough(fits), 1) << r().ErrorText();
    EXPECT_EQ(sim().GetPrinterOutput().size(), fits.size());
    // One length is just past the limit. The other does not fit in 16 bits: cut to that width,
    // 70000 would pass for 4464.
    for (size_t len : {CKyrCommands::kMaxPrinterText + 1, size_t{70000}}) {
        EXPECT_EQ(r().CmdPrinterPassThrough(std::string(len, 'y')), 0);
        EXPECT_EQ(r().GetError(), KYR_ERROR_INVALID_PARAMETER);
    }
    // Still the one from the text that fitted: the long ones were refused at the host before a
    // frame went out.
    EXPECT_EQ(sim().GetCommandCount(KYR_CMD_PRINTER_PASS_THROUGH), 1u);
}

}  // namespace
