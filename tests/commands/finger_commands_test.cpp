// Finger readers end to end against the simulator over a real
// pseudo-terminal and loopback TCP: every status, clock, information,
// control and test-message command with the state it changes in the reader,
// the reader's refusals, and a hand and a finger reader served by one
// network from two threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "commands/sim_host.h"
#include "rdraccess/validators.h"

using namespace CmdTest;

namespace {

class FingerCommands : public ::testing::TestWithParam<Transport> {
protected:
    void SetUp() override {
        RDR_ASSERT_HOST(host);
        SimFingerReaderConfig cfg;
        cfg.address = 2;
        host.AddFinger(cfg);
    }
    CKyrFingerReader& r() { return host.finger(); }
    SimFingerReader& sim() { return host.simFinger(2); }

    SimHost host{GetParam(), {1}};
};

}  // namespace

TEST_P(FingerCommands, StatusAndItsClearCodes) {
    sim().RaiseStatus(SimFingerReader::kTamper | SimFingerReader::kDuress | SimFingerReader::kUserModified);
    KYR_ML_STATUS st;
    ASSERT_EQ(r().CmdGetStatus(&st), 1) << r().ErrorText();
    EXPECT_TRUE(st.tamper);
    EXPECT_TRUE(st.duress_detected);
    EXPECT_TRUE(st.user_rec_mod);
    EXPECT_EQ(r().GetCurrentResponseType(), KYR_ML_CMD_SEND_STATUS_CRC);

    const std::pair<KYR_ML_STATUS_CLEAR_CODE, bool KYR_ML_STATUS::*> clears[] = {
        {KYR_ML_CLEAR_TAMPER_STATUS, &KYR_ML_STATUS::tamper},
        {KYR_ML_CLEAR_DURESS_DETECTED_STATUS, &KYR_ML_STATUS::duress_detected},
        {KYR_ML_CLEAR_USER_MODIFIED_STATUS, &KYR_ML_STATUS::user_rec_mod},
        {KYR_ML_CLEAR_COLD_BOOT_STATUS, &KYR_ML_STATUS::fpt_coldBoot},
    };
    for (const auto& [code, flag] : clears) {
        ASSERT_EQ(r().CmdStatusClear(code, &st), 1) << code << " " << r().ErrorText();
        EXPECT_FALSE(st.*flag) << code;
        EXPECT_EQ(r().GetCurrentResponseType(), KYR_ML_CMD_STATUS_CLEAR);
    }
    EXPECT_EQ(sim().GetStatusBytes()[0] & (SimFingerReader::kTamper | SimFingerReader::kDuress), 0);

    // A clear code the reader does not know: refused with its reason.
    EXPECT_EQ(r().CmdStatusClear(static_cast<KYR_ML_STATUS_CLEAR_CODE>(9), &st), 0);
    EXPECT_EQ(r().GetError(), KYR_ERROR_ML_NAK);
    EXPECT_EQ(r().GetNAKedCommand(), KYR_ML_CMD_STATUS_CLEAR);
    EXPECT_EQ(r().GetNAKReason(), ML_NAK_StatusClearInvalid);
}

TEST_P(FingerCommands, ReaderInformationAndTheFragmentSizeItSelects) {
    KYR_ML_READER_INFO info;
    ASSERT_EQ(r().CmdGetReaderInfo(info), 1) << r().ErrorText();
    EXPECT_EQ(info.serialNumber, 200001u);
    EXPECT_EQ(info.pmlModelName.Get(), "SIMULATED FINGER");
    EXPECT_EQ(info.pPromDate.Get(), "01.05 2024-01-01");
    EXPECT_EQ(info.GetFlashVersion(), 105);
    EXPECT_EQ(info.pMACAddress.Get(), "02-00-5E-10-00-01");
    EXPECT_EQ(info.userCapacity, 3000);

    EXPECT_EQ(r().GetMLMsgFragMaxDataLen(), 632);
    // A reader whose firmware is at version 20 takes the larger fragments;
    // a reader object that has not yet fetched the information learns it.
    sim().SetPromDate("00.20 2019-05-05");
    CKyrFingerReader fresh(host.net.get(), 2);
    EXPECT_EQ(fresh.GetMLMsgFragMaxDataLen(), 722);
    EXPECT_EQ(fresh.GetFlashVersion(), 20);
    // The first reader keeps what it fetched.
    EXPECT_EQ(r().GetFlashVersion(), 105);
}

TEST_P(FingerCommands, ClockSetAndRead) {
    KYR_TIME_DATE set;
    set.second = 10;
    set.minute = 20;
    set.hour = 13;
    set.day = 24;
    set.month = 12;
    set.year = 26;
    KYR_ML_STATUS st;
    ASSERT_EQ(r().CmdSetTime(set, &st), 1) << r().ErrorText();
    KYR_TIME_DATE now;
    ASSERT_EQ(r().CmdGetTime(now), 1) << r().ErrorText();
    EXPECT_EQ(now.hour, 13);
    EXPECT_EQ(now.day, 24);
    EXPECT_EQ(now.month, 12);
    EXPECT_EQ(now.year, 26);
    // The clock runs: a few seconds at most have passed.
    EXPECT_EQ(now.minute, 20);
    EXPECT_GE(now.second, 10);
    EXPECT_LE(now.second, 20);

    // Refused by the library's checks: nothing reaches the reader.
    const uint64_t before = sim().GetTotalCommandCount();
    KYR_TIME_DATE bad = set;
    bad.minute = 60;
    EXPECT_EQ(r().CmdSetTime(bad, &st), 0);
    EXPECT_EQ(r().GetError(), KYR_ERROR_VERIFY);
    EXPECT_EQ(r().GetDataError(), KYR_DATA_ERROR_MINUTE);
    EXPECT_EQ(sim().GetTotalCommandCount(), before);
}

TEST_P(FingerCommands, BeeperLedIdleModeAndResume) {
    KYR_ML_STATUS st;
    KYR_ML_BEEPER_CTRL beep{3, 12};
    ASSERT_EQ(r().CmdBeeperCtrl(beep, &st), 1) << r().ErrorText();
    EXPECT_EQ(sim().GetLastBeep(), (std::array<uint8_t, 2>{3, 12}));
    KYR_ML_LED_CTRL led{KYR_ML_LED_RED_FLASH, 5, 10};
    ASSERT_EQ(r().CmdLEDCtrl(led, &st), 1) << r().ErrorText();
    EXPECT_EQ(sim().GetLastLed(), (std::array<uint8_t, 3>{3, 5, 10}));

    ASSERT_EQ(r().CmdSetIdleMode(300, &st), 1) << r().ErrorText();
    EXPECT_TRUE(sim().IsIdle());
    EXPECT_EQ(sim().GetIdleSeconds(), 300);
    EXPECT_TRUE(st.fpt_hostLocked);
    ASSERT_EQ(r().CmdResume(&st), 1) << r().ErrorText();
    EXPECT_FALSE(sim().IsIdle());
    EXPECT_FALSE(st.fpt_hostLocked);

    // What the reader refuses comes back as a NAK with its reason; the
    // controls are sent unchecked by the library.
    struct Refusal {
        const char* what;
        std::function<int32_t()> call;
        KYR_ML_COMMAND_TYPE code;
        KYR_ML_NAK_REASON reason;
    };
    KYR_ML_BEEPER_CTRL loud{8, 16};
    KYR_ML_LED_CTRL blue{static_cast<KYR_ML_LED_OPER_TYPE>(7), 0, 0};
    const Refusal refusals[] = {
        {"resume when not idle", [&] { return r().CmdResume(&st); }, KYR_ML_CMD_RESUME,
         ML_NAK_NoIdleRecvPreviously},
        {"beeper out of range", [&] { return r().CmdBeeperCtrl(loud); }, KYR_ML_CMD_BEEPER_CTRL,
         ML_NAK_BeeperParamInvalid},
        {"unknown LED operation", [&] { return r().CmdLEDCtrl(blue); }, KYR_ML_CMD_LED_CTRL,
         ML_NAK_LedParamInvalid},
    };
    for (const Refusal& c : refusals) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), 0);
        EXPECT_EQ(r().GetError(), KYR_ERROR_ML_NAK);
        EXPECT_EQ(r().GetNAKedCommand(), c.code);
        EXPECT_EQ(r().GetNAKReason(), c.reason);
    }
}

TEST_P(FingerCommands, TestMessageEchoedInBothForms) {
    CKyrMLTestMsg ping(300);
    for (int i = 0; i < 300; ++i) ping.GetData()[i] = static_cast<uint8_t>(i * 7);
    CKyrMLTestMsg echo(300);
    ASSERT_EQ(r().CmdSendTestMsg(ping, echo), 1) << r().ErrorText();
    EXPECT_TRUE(std::equal(ping.GetData().begin(), ping.GetData().end(), echo.GetData().begin()));
    EXPECT_EQ(sim().GetLastTestMessage(), std::vector<uint8_t>(ping.GetData().begin(), ping.GetData().end()));

    // The status form accepts the echo only as a status of code 126.
    CKyrMLTestMsg three(3);
    std::memcpy(three.GetData().data(), "\x01\x02\x03", 3);
    KYR_ML_STATUS st;
    ASSERT_EQ(r().CmdSendTestMsg(three, &st), 1) << r().ErrorText();
    EXPECT_EQ(st.sysStat0, 1);
    EXPECT_EQ(st.sysStat2, 3);

    // The longest message one frame carries reaches the reader; a longer
    // one is refused before anything is sent.
    CKyrMLTestMsg longest(CKyrMLTestMsg::kMaxDataLength);
    std::memset(longest.GetData().data(), 0x5A, longest.GetData().size());
    (void)r().CmdSendTestMsg(longest, &st);  // its echo is longer than a reply may be
    EXPECT_EQ(sim().GetLastTestMessage(), std::vector<uint8_t>(CKyrMLTestMsg::kMaxDataLength, 0x5A));
    // The longest echo a reply carries comes back whole.
    CKyrMLTestMsg full(4096);
    CKyrMLTestMsg fullEcho(4096);
    std::memset(full.GetData().data(), 0xA5, full.GetData().size());
    ASSERT_EQ(r().CmdSendTestMsg(full, fullEcho), 1) << r().ErrorText();
    EXPECT_TRUE(std::equal(full.GetData().begin(), full.GetData().end(), fullEcho.GetData().begin()));
    const uint64_t before = sim().GetTotalCommandCount();
    CKyrMLTestMsg tooLong(CKyrMLTestMsg::kMaxDataLength + 1);
    EXPECT_EQ(r().CmdSendTestMsg(tooLong, &st), 0);
    EXPECT_EQ(r().GetError(), KYR_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(sim().GetTotalCommandCount(), before);
}

TEST_P(FingerCommands, HandAndFingerReadersOnOneLineFromTwoThreads) {
    constexpr int kRounds = 40;
    std::atomic<int> handFailures{0};
    std::atomic<int> fingerFailures{0};
    std::thread hand([&] {
        for (int i = 0; i < kRounds; ++i) {
            KYR_STATUS st;
            KYR_TIME_DATE t;
            if (host.reader().CmdGetStatus(&st) != 1) ++handFailures;
            if (host.reader().CmdGetTime(t) != 1) ++handFailures;
        }
    });
    std::thread finger([&] {
        for (int i = 0; i < kRounds; ++i) {
            KYR_ML_STATUS st;
            KYR_TIME_DATE t;
            KYR_ML_READER_INFO info;
            KYR_ML_BEEPER_CTRL beep{1, 1};
            CKyrMLTestMsg msg(8);
            CKyrMLTestMsg echo(8);
            if (r().CmdGetStatus(&st) != 1) ++fingerFailures;
            if (r().CmdGetTime(t) != 1) ++fingerFailures;
            if (r().CmdGetReaderInfo(info) != 1 || info.serialNumber != 200001u) ++fingerFailures;
            if (r().CmdBeeperCtrl(beep, &st) != 1) ++fingerFailures;
            if (r().CmdSendTestMsg(msg, echo) != 1) ++fingerFailures;
        }
    });
    hand.join();
    finger.join();
    EXPECT_EQ(handFailures.load(), 0);
    EXPECT_EQ(fingerFailures.load(), 0);
    EXPECT_EQ(sim().GetCommandCount(KYR_ML_CMD_SEND_STATUS_CRC), static_cast<uint64_t>(kRounds));
    EXPECT_EQ(host.sim(1).GetCommandCount(KYR_CMD_SEND_STATUS_CRC), static_cast<uint64_t>(kRounds));
}

INSTANTIATE_TEST_SUITE_P(Transports, FingerCommands, ::testing::Values(Transport::Pty, Transport::Tcp),
                         [](const auto& p) { return std::string(TransportName(p.param)); });
