// Users, data banks and the datalog end to end against the simulator.
#include <gtest/gtest.h>

#include "commands/sim_host.h"
#include "rdraccess/fcs.h"

using namespace CmdTest;

namespace {

// Two simulated readers share one line, at addresses 1 and 2. The tests reach them through two
// numberings: r(i) takes an index from zero, while host.sim(n) takes the address, so r(0) talks to
// sim(1) and r(1) to sim(2).
class UserCommands : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a host that
    // did not start.
    void SetUp() override { ASSERT_TRUE(host.ok()) << host.error; }
    CKyrHandReader& r(size_t i = 0) { return host.reader(i); }

    SimHost host{Transport::Pair, {1, 2}};
};

TEST_F(UserCommands, PutGetRemove) {
    KYR_USER_RECORD u = MakeUser(4711);
    ASSERT_EQ(r().CmdPutUserRecord(u), 1) << r().ErrorText();
    EXPECT_EQ(host.sim(1).GetUserCount(), 1u);

    KYR_USER_RECORD got;
    ASSERT_EQ(r().CmdGetUser("4711", got), 1) << r().ErrorText();
    EXPECT_EQ(got.pID, u.pID);
    EXPECT_TRUE(got.pTemplateVector.IsEquivalentTo(u.pTemplateVector));
    EXPECT_EQ(got.authorityLevel, KYR_AUTHORITY_MANAGEMENT);
    EXPECT_EQ(got.rejectThreshold, 90);
    EXPECT_EQ(got.timeZone, 3);

    // A reply that carries another identifier is no answer to the question.
    host.line.InjectFault({SimFaultKind::AlterByte, 1, 4, -1});
    KYR_USER_RECORD other;
    EXPECT_EQ(r().CmdGetUser(u.pID, other), 0);
    EXPECT_EQ(r().GetError(), KYR_ERROR_RESPONSE);
    host.line.InjectFault({SimFaultKind::AlterByte, 1, 0, -1});
    KYR_EXT_USER_RECORD otherExt;
    EXPECT_EQ(r().CmdGetExtUser(u.pID, otherExt), 0);
    EXPECT_EQ(r().GetError(), KYR_ERROR_RESPONSE);

    // An identifier text that cannot be packed sends nothing and says why.
    const int32_t sent = r().GetNetwork()->GetTxMsgCount();
    for (const char* bad : {static_cast<const char*>(nullptr), "12345678901"}) {
        EXPECT_EQ(r().CmdGetUser(bad, other), 0);
        EXPECT_EQ(r().GetError(), KYR_ERROR_INVALID_PARAMETER) << (bad ? bad : "null");
        EXPECT_EQ(r().CmdRemoveUser(bad), 0);
        EXPECT_EQ(r().GetError(), KYR_ERROR_INVALID_PARAMETER);
    }
    EXPECT_EQ(r().GetNetwork()->GetTxMsgCount(), sent);

    // An unknown user: the reader is unable to complete, and that reply is
    // no user record.
    EXPECT_EQ(r().CmdGetUser("999", other), 0);
    EXPECT_EQ(r().GetError(), KYR_ERROR_WRONGTYPE);
    EXPECT_EQ(r().GetCurrentResponseType(), KYR_RESP_UNABLE_TO_COMPLETE);

    ASSERT_EQ(r().CmdRemoveUser("4711"), 1);
    EXPECT_EQ(host.sim(1).GetUserCount(), 0u);
    KYR_STATUS st;
    ASSERT_EQ(r().CmdRemoveUser("4711", &st), 1);
    EXPECT_EQ(st.failed_cmd, KYR_SYS_STAT1_FAILED_CMD);
}

TEST_F(UserCommands, ExtendedRecordsUserDataFieldAndSmartcard) {
    KYR_EXT_USER_RECORD u;
    // Assigning through the base reference fills just the basic part of the record. The extended
    // part in pXUD keeps its initial values until the next lines set it.
    static_cast<KYR_USER_RECORD&>(u) = MakeUser(88);
    u.pXUD.pName.Set("ADA LOVELACE");
    u.pXUD.fkmask = KYR_F1 | KYR_F3;
    u.pXUD.pTI[0] = {8, 30, 17, 0, 62};
    ASSERT_EQ(r().CmdPutExtUser(u), 1) << r().ErrorText();

    KYR_UDF udf;
    // The 24 bytes run from 0x30 to 0x47 and are all different, so a shifted or swapped byte would
    // break the comparison with pUDF below.
    for (int i = 0; i < 24; ++i) udf.SetByte(static_cast<uint8_t>(0x30 + i), i);
    // The field travels in a command of its own after the user exists, yet it comes back as part
    // of the extended record that CmdGetExtUser reads.
    ASSERT_EQ(r().CmdSetUserDataField("88", udf), 1) << r().ErrorText();

    KYR_EXT_USER_RECORD got;
    ASSERT_EQ(r().CmdGetExtUser("88", got), 1) << r().ErrorText();
    EXPECT_EQ(got.pXUD.pName.Get(), "ADA LOVELACE");
    EXPECT_EQ(got.pXUD.fkmask, KYR_F1 | KYR_F3);
    EXPECT_EQ(got.pXUD.pTI[0].hour_beg, 8);
    EXPECT_EQ(got.pXUD.pTI[0].minute_beg, 30);
    EXPECT_EQ(got.pXUD.pTI[0].hour_end, 17);
    EXPECT_EQ(got.pXUD.pUDF, udf);

    KYR_EXT_USER_DATA data;
    data.amnesty = 5;
    data.pName.Set("A. KING");
    ASSERT_EQ(r().CmdSetExtUserData("88", data), 1) << r().ErrorText();
    // The record from the first read is used again and still holds the old name, so finding "A.
    // KING" in it shows that the reply overwrote it.
    ASSERT_EQ(r().CmdGetExtUser("88", got), 1);
    EXPECT_EQ(got.pXUD.pName.Get(), "A. KING");
    EXPECT_EQ(got.pXUD.amnesty, 5);
    EXPECT_EQ(got.pTemplateVector.str, u.pTemplateVector.str);  // the basic record stays

    KYR_USER_RECORD card = MakeUser(5);
    ASSERT_EQ(r().CmdPutUserRecordOnSmartcard(card), 1) << r().ErrorText();
    const auto written = host.sim(1).GetSmartcardRecord();
    ASSERT_TRUE(written);
    ASSERT_EQ(written->size(), 16u);
    EXPECT_EQ((*written)[4], 0x05);
    // The byte holds the threshold in tens above the lowest three bits, and the authority in those
    // three bits: 90 / 10 = 9, 9 * 8 = 72, plus 3 gives 75.
    EXPECT_EQ((*written)[14], 9 * 8 + 3);  // threshold 90, authority 3
}

// Copies a user database bank by bank. A bank takes 256 users, so 300 users fill bank 0 and leave
// 300 - 256 = 44 in bank 1, whose first entry is user 257.
TEST_F(UserCommands, DataBanksCopyADatabaseFromOneReaderToAnother) {
    for (uint32_t i = 1; i <= 300; ++i) {
        KYR_USER_RECORD u = MakeUser(i);
        ASSERT_EQ(r(0).CmdPutUserRecord(u), 1) << i << r(0).ErrorText();
    }
    // Export: the capacity of 512 users makes two banks.
    std::vector<std::unique_ptr<CKyrDataBank>> banks;
    for (uint16_t b = 0; b < 2; ++b) {
        banks.push_back(std::make_unique<CKyrDataBank>());
        ASSERT_EQ(r(0).CmdGetDataBank(b, *banks.back()), 1) << r(0).ErrorText();
        EXPECT_TRUE(banks.back()->HasUsers());
    }
    // A bank past the capacity: the reader is unable to complete.
    CKyrDataBank past;
    EXPECT_EQ(r(0).CmdGetDataBank(2, past), 0);
    EXPECT_EQ(r(0).GetError(), KYR_ERROR_SHORTRSP);
    // The reader family is set after the banks are read and before their users are counted or
    // fetched. HasUsers above is asked without it.
    banks[0]->SetReaderFamily(KYR_FAMILY_KESTREL);
    banks[1]->SetReaderFamily(KYR_FAMILY_KESTREL);
    EXPECT_EQ(banks[0]->CurrentBasicUserCount(), 256);
    EXPECT_EQ(banks[1]->CurrentBasicUserCount(), 44);
    auto first = banks[1]->GetBasicUserAt(0);
    ASSERT_TRUE(first);
    // GetID(true) leaves out the leading zeros. Without the argument the identifier comes back
    // padded to ten digits, as the datalog test below shows with "0000000000".
    EXPECT_EQ(first->pID.GetID(true), "257");

    for (uint16_t b = 0; b < banks.size(); ++b) {
        KYR_STATUS st;
        ASSERT_EQ(r(1).CmdPutDataBank(b, *banks[b], &st), 1) << r(1).ErrorText();
        EXPECT_EQ(r(1).GetCurrentResponseType(), KYR_RESP_HERE_IS_STATUS);
    }
    // Comparing the complete user lists catches a lost, altered or misplaced record in either
    // bank, which the counts alone would not.
    EXPECT_EQ(host.sim(2).GetUsers(), host.sim(1).GetUsers());
}

// Sending a bank takes two commands: the bank number first, then the bank itself. When the first
// gets no answer the second must not go out, since the reader would not know which bank the data
// belongs to.
TEST_F(UserCommands, DataBankIsNotSentWhenTheBankNumberFails) {
    CKyrDataBank bank;
    bank.SetReaderFamily(KYR_FAMILY_KESTREL);
    KYR_USER_RECORD u = MakeUser(1);
    ASSERT_TRUE(bank.AppendBasicUser(u));
    host.line.InjectFault({SimFaultKind::Silence, 1, 0, 2});
    EXPECT_EQ(r(1).CmdPutDataBank(0, bank), 0);
    EXPECT_EQ(r(1).GetError(), KYR_ERROR_RXTIMEOUT);
    // The return value and the timeout would look the same if the bank had been sent anyway. The
    // simulator's count of bank commands is what proves that it was held back.
    EXPECT_EQ(host.sim(2).GetCommandCount(KYR_CMD_HERE_IS_DATA_BANK), 0u);
    EXPECT_EQ(host.sim(2).GetUserCount(), 0u);
}

class DatalogCommands : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(host.ok()) << host.error; }
    CKyrHandReader& r() { return host.reader(); }

    SimHost host{Transport::Pair};
};

TEST_F(DatalogCommands, GeneratedEntriesReadBackWithNextAndPrevious) {
    KYR_DATALOG start;
    start.address = 1;
    start.pTimestamp.hour = 23;
    start.pTimestamp.minute = 59;
    start.pTimestamp.second = 55;
    start.pTimestamp.day = 28;
    start.pTimestamp.month = 2;
    start.pTimestamp.year = 3;
    ASSERT_EQ(r().CmdGenerateLogRecords(start, 10, 500, 3), 3) << r().ErrorText();
    // The record holds the last entry built.
    EXPECT_EQ(start.pTimestamp.day, 1);
    EXPECT_EQ(start.pTimestamp.month, 3);
    EXPECT_EQ(start.pTimestamp.second, 15);
    EXPECT_EQ(host.sim(1).GetUnreadDatalogCount(), 3u);

    KYR_STATUS st;
    ASSERT_EQ(r().CmdGetStatus(&st), 1);
    EXPECT_EQ(st.dlog_rdy, KYR_SYS_STAT1_DLOG_RDY);

    struct Want {
        uint8_t day, month, hour, minute, second;
        const char* sequence;
    };
    const Want want[] = {{28, 2, 23, 59, 55, "500"}, {1, 3, 0, 0, 5, "501"}, {1, 3, 0, 0, 15, "502"}};
    KYR_DATALOG log;
    for (const Want& w : want) {
        ASSERT_EQ(r().CmdGetDatalog(log), 1) << r().ErrorText();
        EXPECT_EQ(log.format, KYR_DLF_IDENTITY_VERIFIED);
        EXPECT_EQ(log.pTimestamp.day, w.day);
        EXPECT_EQ(log.pTimestamp.month, w.month);
        EXPECT_EQ(log.pTimestamp.hour, w.hour);
        EXPECT_EQ(log.pTimestamp.minute, w.minute);
        EXPECT_EQ(log.pTimestamp.second, w.second);
        EXPECT_EQ(log.pOperand.GetID(), "0000000000");
        EXPECT_EQ(log.pRawData2.GetID(true), w.sequence);
    }
    ASSERT_EQ(r().CmdGetStatus(&st), 1);
    EXPECT_EQ(st.dlog_rdy, 0);
    // The previous record is the one the reader sent last.
    ASSERT_EQ(r().CmdGetPreviousDatalog(log), 1) << r().ErrorText();
    EXPECT_EQ(log.pRawData2.GetID(true), "502");
    ASSERT_EQ(r().CmdGetDatalog(log), 1);
    EXPECT_EQ(log.format, KYR_DLF_BUFFER_EMPTY);
}

TEST_F(DatalogCommands, UserChangesAndVerificationsAreLogged) {
    KYR_USER_RECORD u = MakeUser(321);
    ASSERT_EQ(r().CmdPutUserRecord(u), 1);
    ASSERT_EQ(r().CmdVerifyWithReaderTemplate(u.pID), 1);
    host.sim(1).PresentHand({0, 0, 0, 0, 0, 0, 0, 0, 0});  // far from the template
    // The verification returns 1 although the hand does not match, because the return value only
    // says that the command was carried out. The denial is found in the datalog entry.
    ASSERT_EQ(r().CmdVerifyWithReaderTemplate(u.pID), 1);
    ASSERT_EQ(r().CmdRemoveUser(u.pID), 1);
    const KYR_DATALOG_FORMAT want[] = {KYR_DLF_USER_ENROLLED, KYR_DLF_IDENTITY_VERIFIED, KYR_DLF_ACCESS_DENIED,
                                       KYR_DLF_USER_REMOVED};
    // Entries come back oldest first, one for each of the four commands above, and each must name
    // user 321.
    for (KYR_DATALOG_FORMAT f : want) {
        KYR_DATALOG log;
        ASSERT_EQ(r().CmdGetDatalog(log), 1) << r().ErrorText();
        EXPECT_EQ(log.format, f);
        EXPECT_EQ(log.address, 1);
        EXPECT_EQ(log.pOperand.GetID(true), "321");
    }
}

TEST_F(DatalogCommands, SpecialCommandWithRawPayloads) {
    CKyrRawData command(21, 21);
    // The bytes are written through this view straight into the command, so changing p[0] later
    // changes what the second call sends.
    auto p = command.Data();
    p[0] = 0x44;
    p[8] = KYR_DLF_TAMPER_ACTIVATED;
    CKyrFCS fcs;
    // The check sequence covers bytes 0 to 18 and is stored behind them with the low byte first,
    // which fills the 21 bytes.
    fcs.Update(p.data(), 19);
    p[19] = fcs.LoByte();
    p[20] = fcs.HiByte();
    CKyrRawData reply(11, 11);
    ASSERT_EQ(r().CmdSpecialCommand(command, reply), 1) << r().ErrorText();
    EXPECT_EQ(r().GetCurrentResponseType(), KYR_RESP_HERE_IS_STATUS);
    ASSERT_EQ(host.sim(1).GetDatalog().size(), 1u);
    // The logged entry starts one byte into the payload, after the command byte, so the format
    // written at p[8] is found at index 7.
    EXPECT_EQ(host.sim(1).GetDatalog()[0][7], KYR_DLF_TAMPER_ACTIVATED);
    // A special command the reader does not know.
    p[0] = 0x45;
    // An unknown command still returns 1, since a reply arrived. The refusal has to be read from
    // the response type.
    ASSERT_EQ(r().CmdSpecialCommand(command, reply), 1);
    EXPECT_EQ(r().GetCurrentResponseType(), KYR_RESP_UNABLE_TO_COMPLETE);
}

// Tests the date arithmetic alone, without a reader. In the first case 55 + 10 seconds gives 5 and
// carries through minute, hour and day, and as year 3 has no 29 February the day becomes 1 March.
TEST(GenerateLogRecords, TimestampCarrying) {
    struct Case {
        std::array<uint8_t, 6> from;  // second, minute, hour, day, month, year
        int32_t delta;
        std::array<uint8_t, 6> to;
    };
    const Case cases[] = {
        {{55, 59, 23, 28, 2, 3}, 10, {5, 0, 0, 1, 3, 3}},     // 28 February of a common year
        {{55, 59, 23, 28, 2, 4}, 10, {5, 0, 0, 29, 2, 4}},    // leap year
        {{50, 10, 9, 5, 6, 11}, 5, {55, 10, 9, 5, 6, 11}},    // no carry
        {{30, 59, 10, 30, 4, 20}, 30, {0, 0, 11, 30, 4, 20}}, // into the hour only
        {{59, 59, 23, 31, 12, 99}, 1, {0, 0, 0, 1, 1, 0}},    // the two-digit year wraps
        {{0, 0, 0, 1, 1, 21}, 60 * 86400, {0, 0, 0, 2, 3, 21}},  // many days land on a real date
        {{5, 5, 5, 5, 5, 5}, 0, {5, 5, 5, 5, 5, 5}},
    };
    for (const Case& c : cases) {
        KYR_TIME_DATE t;
        t.second = c.from[0];
        t.minute = c.from[1];
        t.hour = c.from[2];
        t.day = c.from[3];
        t.month = c.from[4];
        t.year = c.from[5];
        CKyrCommands::AdvanceTime(t, c.delta);
        // The fields are gathered in the same order as in the table, seconds first, so that one
        // comparison covers the whole timestamp.
        const std::array<uint8_t, 6> got{t.second, t.minute, t.hour, t.day, t.month, t.year};
        EXPECT_EQ(got, c.to) << "delta " << c.delta;
    }
}

TEST_F(DatalogCommands, GeneratorRefusesNegativeArgumentsAndStopsAtAFailure) {
    KYR_DATALOG start;
    EXPECT_EQ(r().CmdGenerateLogRecords(start, -1), 0);
    EXPECT_EQ(r().CmdGenerateLogRecords(start, 10, -5), 0);
    EXPECT_EQ(r().CmdGenerateLogRecords(start, 10, 1, -2), 0);
    // Negative steps, sequence numbers and counts are refused before anything is sent, so the
    // simulator must have seen no command at all.
    EXPECT_EQ(host.sim(1).GetTotalCommandCount(), 0u);
    // The first entry meets a silent reader: none accepted, the rest not sent.
    host.line.InjectFault({SimFaultKind::Silence, 1, 0, -1});
    EXPECT_EQ(r().CmdGenerateLogRecords(start, 10, 1, 3), 0);
    // A failed run does not block the next one: with the reader answering again, both entries are
    // accepted and counted from zero.
    EXPECT_EQ(r().CmdGenerateLogRecords(start, 10, 1, 2), 2);
}

}  // namespace
