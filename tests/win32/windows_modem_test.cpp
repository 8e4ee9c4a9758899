// The modem channel on Windows: the AT-command dialogue over a COM port that
// the test script maps to a pseudo-terminal served by the Linux build's
// simulated modem (tests/win32/modem_peer.cpp: 555 connects, 666 is busy,
// 777 connects and loses its carrier after 40 data bytes, other numbers are
// not answered). The port is RDR_TEST_MODEM_PORT; without it the tests are
// skipped and say so. The tests share the one modem: ctest runs them one
// after the other.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "rdraccess/hand_reader.h"
#include "rdraccess/modem.h"
#include "rdraccess/network.h"

using namespace Tarnwick::RdrAccess;

namespace {

class WindowsModem : public ::testing::Test {
protected:
    void SetUp() override {
        const char* port = std::getenv("RDR_TEST_MODEM_PORT");
        if (port == nullptr || *port == '\0')
            GTEST_SKIP() << "RDR_TEST_MODEM_PORT is not set: no COM port is mapped to a simulated modem";
        name = port;
        CKyrComModem::SetModemDevices({name});
        CKyrComModem::SetDiscoveryTimeout(2000);
        CKyrComModem::SetEscapeGuardTime(50);
        CKyrComModem::SetDropSettleTime(0);
        auto channel = std::make_unique<CKyrComModem>();
        channel->SetCallTimeout(10000);
        channel->SetDropTimeout(10000);
        ASSERT_EQ(CKyrComModem::GetNumModems(), 1u);
        ASSERT_EQ(channel->OpenLine(0), 1) << channel->ErrorText();
        com = channel.get();
        net = std::make_unique<CKyrNetwork>(std::move(channel));
        reader = std::make_unique<CKyrHandReader>(net.get(), 1);
    }
    void TearDown() override {
        reader.reset();
        net.reset();  // hang-up, line closed
        CKyrComModem::SetModemDevices({});
    }

    std::string name;
    CKyrComModem* com = nullptr;
    std::unique_ptr<CKyrNetwork> net;
    std::unique_ptr<CKyrHandReader> reader;
};

TEST_F(WindowsModem, DiscoveryFindsTheModemOnTheComPort) {
    EXPECT_EQ(CKyrComModem::GetModemDevice(0), name);
    EXPECT_EQ(CKyrComModem::GetModemName(0), "RDRACCESS SIMULATED MODEM");
    // A COM port that does not exist is no modem.
    CKyrComModem::SetModemDevices({"COM199", name});
    EXPECT_EQ(CKyrComModem::GetNumModems(), 1u);
}

TEST_F(WindowsModem, CommandsRunThroughTheCallThenHangUpAndRedial) {
    ASSERT_EQ(com->MakeCall("555"), 1) << com->ErrorText();
    EXPECT_EQ(com->GetName(), name);
    KYR_STATUS status{};
    for (int i = 0; i < 5; ++i) ASSERT_EQ(reader->CmdGetStatus(&status), 1) << reader->ErrorText();
    ASSERT_EQ(com->DropCall(), 1) << com->ErrorText();
    EXPECT_EQ(com->GetConnectionState(), CKyrComModem::OPEN);
    EXPECT_EQ(reader->CmdGetStatus(&status), 0);
    EXPECT_EQ(reader->GetError(), KYR_ERROR_NOT_CONNECTED) << reader->ErrorText();
    ASSERT_EQ(com->MakeCall("555"), 1) << com->ErrorText();
    EXPECT_EQ(reader->CmdGetStatus(&status), 1) << reader->ErrorText();
}

TEST_F(WindowsModem, DialStringRulesAndCallOutcomesAreThoseOfEveryPlatform) {
    // Text that is not a number never reaches the modem.
    const std::string refused[] = {"", "555;ATZ", "555\r", std::string(CKyrComModem::kMaxDialLength + 1, '5')};
    for (const std::string& number : refused) {
        EXPECT_EQ(com->MakeCall(number), 0);
        EXPECT_EQ(com->GetError(), KYR_ERROR_INVALID_PARAMETER);
    }
    struct Case {
        const char* number;
        int32_t result;
    };
    for (const Case c : {Case{"666", KYR_MODEM_BUSY}, Case{"888", KYR_MODEM_NO_ANSWER}}) {
        SCOPED_TRACE(c.number);
        EXPECT_EQ(com->MakeCall(c.number), 0);
        EXPECT_EQ(CKyrComModem::GetTAPIResult(), c.result) << com->ErrorText();
        EXPECT_EQ(com->IsConnected(), 0);
        com->DropCall();
    }
    ASSERT_EQ(com->MakeCall("+1 (555) ,"), 0);  // dialable, but 1555 is not answered
    EXPECT_EQ(CKyrComModem::GetTAPIResult(), KYR_MODEM_NO_ANSWER);
}

TEST_F(WindowsModem, CarrierLossByNoCarrierEndsTheCommandNamed) {
    com->SetRxTimeout(2000);
    ASSERT_EQ(com->MakeCall("777"), 1) << com->ErrorText();
    KYR_STATUS status{};
    // The carrier goes within the first few frames; every command after
    // that fails with the same named error.
    int failed = 0;
    for (int i = 0; i < 10 && failed == 0; ++i) failed += reader->CmdGetStatus(&status) == 0 ? 1 : 0;
    ASSERT_EQ(failed, 1);
    EXPECT_EQ(reader->GetError(), KYR_ERROR_NOT_CONNECTED) << reader->ErrorText();
    EXPECT_EQ(com->GetConnectionState(), CKyrComModem::DISCONNECTED);
    EXPECT_EQ(com->GetErrorCode(), static_cast<uint32_t>(KYR_MODEM_NO_CARRIER));
    EXPECT_EQ(reader->CmdGetStatus(&status), 0);
    EXPECT_EQ(reader->GetError(), KYR_ERROR_NOT_CONNECTED);
    ASSERT_EQ(com->DropCall(), 1) << com->ErrorText();
    ASSERT_EQ(com->MakeCall("555"), 1) << com->ErrorText();
    EXPECT_EQ(reader->CmdGetStatus(&status), 1) << reader->ErrorText();
}

}  // namespace
