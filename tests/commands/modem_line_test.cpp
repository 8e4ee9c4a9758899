// Hand readers reached through a dial-up call: the modem channel dials the
// simulated modem on a real pseudo-terminal, the call is put through to a
// simulated line, and the commands run over it.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>

#include "commands/sim_host.h"
#include "rdraccess/finger_reader.h"
#include "rdraccess/finger_user.h"
#include "rdraccess/modem.h"
#include "rdraccess/sim_modem.h"

using namespace CmdTest;

namespace {

class ModemLine : public ::testing::Test {
protected:
    void SetUp() override {
        for (uint8_t a : {1, 2}) {
            SimReaderConfig cfg;
            cfg.address = a;
            line.AddReader(cfg);
        }
        for (uint8_t a : {3, 4}) {
            SimFingerReaderConfig fingerCfg;
            fingerCfg.address = a;
            line.AddFingerReader(fingerCfg);
        }
        std::string error;
        modem = SimModem::Open(SimLineFarEnd(line), &error);
        ASSERT_TRUE(modem) << error;
        modem->SetGuardTimeMs(50);
        CKyrComModem::SetModemDevices({modem->DevicePath()});
        CKyrComModem::SetDiscoveryTimeout(500);
        CKyrComModem::SetEscapeGuardTime(50);
        CKyrComModem::SetDropSettleTime(0);

        auto channel = std::make_unique<CKyrComModem>();
        ASSERT_EQ(CKyrComModem::GetNumModems(), 1u);
        channel->SetCallTimeout(5000);
        channel->SetDropTimeout(5000);
        ASSERT_EQ(channel->OpenLine(0), 1) << channel->ErrorText();
        ASSERT_EQ(channel->MakeCall("5550100"), 1) << channel->ErrorText();
        channel->SetRxTimeout(500);
        com = channel.get();
        net = std::make_unique<CKyrNetwork>(std::move(channel));
        for (uint8_t a : {1, 2}) readers.push_back(std::make_unique<CKyrHandReader>(net.get(), a));
        finger = std::make_unique<CKyrFingerReader>(net.get(), 3);
        finger2 = std::make_unique<CKyrFingerReader>(net.get(), 4);
    }

    void TearDown() override {
        finger2.reset();
        finger.reset();
        readers.clear();
        net.reset();  // disposes the channel: hang-up, line closed
        if (modem) modem->Stop();
        CKyrComModem::SetModemDevices({});
    }

    CKyrHandReader& r(size_t i = 0) { return *readers.at(i); }

    SimLine line;
    std::unique_ptr<SimModem> modem;
    CKyrComModem* com = nullptr;
    std::unique_ptr<CKyrNetwork> net;
    std::vector<std::unique_ptr<CKyrHandReader>> readers;
    std::unique_ptr<CKyrFingerReader> finger;
    std::unique_ptr<CKyrFingerReader> finger2;
};

TEST_F(ModemLine, CommandsRunThroughTheCall) {
    EXPECT_EQ(com->GetConnectionType(), MODEM);
    EXPECT_EQ(com->GetName(), modem->DevicePath());
    EXPECT_TRUE(modem->IsOnline());

    KYR_STATUS status;
    ASSERT_EQ(r(0).CmdGetStatus(&status), 1) << r(0).ErrorText();
    ASSERT_EQ(r(1).CmdGetStatus(&status), 1) << r(1).ErrorText();

    // A user copied from one reader to the other through the call.
    KYR_USER_RECORD u = MakeUser(31337);
    ASSERT_EQ(r(0).CmdPutUserRecord(u), 1) << r(0).ErrorText();
    KYR_USER_RECORD got;
    ASSERT_EQ(r(0).CmdGetUser("31337", got), 1) << r(0).ErrorText();
    ASSERT_EQ(r(1).CmdPutUserRecord(got), 1) << r(1).ErrorText();
    EXPECT_EQ(line.FindReader(2)->GetUsers(), line.FindReader(1)->GetUsers());
    EXPECT_TRUE(got.pTemplateVector.IsEquivalentTo(u.pTemplateVector));

    // Hang-up and close through the channel the network owns.
    EXPECT_EQ(com->DropCall(), 1) << com->ErrorText();
    EXPECT_EQ(com->GetConnectionState(), CKyrComModem::OPEN);
    EXPECT_EQ(r(0).CmdGetStatus(&status), 0);
    EXPECT_EQ(r(0).GetError(), KYR_ERROR_NOT_CONNECTED) << r(0).ErrorText();
    EXPECT_EQ(com->CloseLine(), 1);
    EXPECT_EQ(com->GetConnectionState(), CKyrComModem::IDLE);
}

TEST_F(ModemLine, FingerReadersAnswerThroughTheCallBesideTheHandReaders) {
    KYR_ML_STATUS st;
    ASSERT_EQ(finger->CmdGetStatus(&st), 1) << finger->ErrorText();
    KYR_ML_READER_INFO info;
    ASSERT_EQ(finger->CmdGetReaderInfo(info), 1) << finger->ErrorText();
    EXPECT_EQ(info.serialNumber, 200001u);
    KYR_STATUS status;
    ASSERT_EQ(r(0).CmdGetStatus(&status), 1) << r(0).ErrorText();

    // A test message of 300 bytes, out and back as ASCII hex through the call.
    CKyrMLTestMsg ping(300);
    for (int i = 0; i < 300; ++i) ping.GetData()[i] = static_cast<uint8_t>(i * 11);
    CKyrMLTestMsg echo(300);
    ASSERT_EQ(finger->CmdSendTestMsg(ping, echo), 1) << finger->ErrorText();
    EXPECT_TRUE(std::equal(ping.GetData().begin(), ping.GetData().end(), echo.GetData().begin()));

    // A finger user, templates and all, copied from one finger reader to
    // the other through the call.
    KYR_ML_ID id;
    id.SetID("Dial7");
    ASSERT_EQ(finger->CmdEnrollUser(id, &st), 1) << finger->ErrorText();
    KYR_ML_USER user;
    ASSERT_EQ(finger->CmdGetUserByID(id, user), 1) << finger->ErrorText();
    ASSERT_EQ(finger2->CmdPutUser(user), 1) << finger2->ErrorText();
    const auto from = line.FindFingerReader(3)->GetUsers();
    const auto to = line.FindFingerReader(4)->GetUsers();
    ASSERT_EQ(from.size(), 1u);
    ASSERT_EQ(to.size(), 1u);
    EXPECT_EQ(to[0].header, from[0].header);
    EXPECT_EQ(to[0].templates, from[0].templates);

    // The carrier drops while the echo comes back: a named error, then a
    // new call serves the finger reader again.
    ASSERT_EQ(com->DropCall(), 1) << com->ErrorText();
    SimModemOutcome cut;
    cut.dropAfterBytes = 900;
    modem->SetOutcome("5550198", cut);
    ASSERT_EQ(com->MakeCall("5550198"), 1) << com->ErrorText();
    EXPECT_EQ(finger->CmdSendTestMsg(ping, echo), 0);
    EXPECT_EQ(finger->GetError(), KYR_ERROR_NOT_CONNECTED) << finger->ErrorText();
    EXPECT_EQ(com->GetConnectionState(), CKyrComModem::DISCONNECTED);
    ASSERT_EQ(com->DropCall(), 1) << com->ErrorText();
    ASSERT_EQ(com->MakeCall("5550100"), 1) << com->ErrorText();
    ASSERT_EQ(finger->CmdGetStatus(&st), 1) << finger->ErrorText();
}

TEST_F(ModemLine, CarrierLostMidTransferEndsNamedThenRedialWorks) {
    KYR_STATUS status;
    ASSERT_EQ(r(0).CmdGetStatus(&status), 1) << r(0).ErrorText();
    for (int i = 0; i < 20; ++i) {
        KYR_USER_RECORD u = MakeUser(100 + static_cast<uint32_t>(i));
        ASSERT_EQ(r(0).CmdPutUserRecord(u), 1) << r(0).ErrorText();
    }

    // The next call drops its carrier in the middle of a reply: the host
    // frame of a user request and a few bytes of the answer get through.
    ASSERT_EQ(com->DropCall(), 1) << com->ErrorText();
    SimModemOutcome cut;
    cut.dropAfterBytes = 14;
    modem->SetOutcome("5550199", cut);
    ASSERT_EQ(com->MakeCall("5550199"), 1) << com->ErrorText();

    KYR_USER_RECORD got;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(r(0).CmdGetUser("100", got), 0);
    EXPECT_EQ(r(0).GetError(), KYR_ERROR_NOT_CONNECTED) << r(0).ErrorText();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));  // bounded, never hung
    EXPECT_EQ(com->GetConnectionState(), CKyrComModem::DISCONNECTED);
    EXPECT_EQ(com->IsConnected(), 0);
    EXPECT_EQ(com->GetErrorCode(), static_cast<uint32_t>(KYR_MODEM_NO_CARRIER));

    // Every later command fails the same way until the call is redialled.
    EXPECT_EQ(r(1).CmdGetStatus(&status), 0);
    EXPECT_EQ(r(1).GetError(), KYR_ERROR_NOT_CONNECTED);

    EXPECT_EQ(com->DropCall(), 1) << com->ErrorText();
    EXPECT_EQ(com->GetConnectionState(), CKyrComModem::OPEN);
    ASSERT_EQ(com->MakeCall("5550100"), 1) << com->ErrorText();
    ASSERT_EQ(r(0).CmdGetUser("100", got), 1) << r(0).ErrorText();
    EXPECT_EQ(modem->GetCallCount(), 3u);
}

TEST_F(ModemLine, CarrierLostBetweenCommandsIsNoticedBeforeAnythingIsSent) {
    KYR_STATUS status;
    ASSERT_EQ(r(0).CmdGetStatus(&status), 1) << r(0).ErrorText();
    const uint64_t before = line.GetStats().frames;
    modem->DropCarrier();
    // The modem's NO CARRIER waits on the line until the next command.
    for (int i = 0; i < 200 && modem->IsOnline(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_FALSE(modem->IsOnline());
    // The report has reached the host's side of the line (a pty passes it on
    // a moment after the modem wrote it).
    pollfd p{com->GetHandle(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    EXPECT_EQ(r(0).CmdGetStatus(&status), 0);
    EXPECT_EQ(r(0).GetError(), KYR_ERROR_NOT_CONNECTED);
    EXPECT_EQ(com->GetConnectionState(), CKyrComModem::DISCONNECTED);
    EXPECT_EQ(line.GetStats().frames, before);
}

}  // namespace
