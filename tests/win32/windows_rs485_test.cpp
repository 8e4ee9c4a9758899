// RS-485 on a Windows COM port: the serial channel leaves RTS to the DCB's
// RTS toggle when the option asks for automatic switching (or the driver's
// own), and refuses what the toggle cannot do, naming the option. Run on
// the COM port the test script maps to a pseudo-terminal served by the
// Linux simulator (RDR_TEST_COM_PORT). Wine's serial ports have no RTS
// toggle (SetCommState refuses it with ERROR_NOT_SUPPORTED), so what the
// channel sets is seen through the layer's GetCommState/SetCommState calls:
// this test records each DCB and plays a driver that has the toggle,
// passing the rest of the DCB on to the port for real with RTS raised (as
// the toggle raises it for each write), so that a status goes through; or
// one that refuses it.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "channels/win32/serial_comm_state.h"
#include "rdraccess/hand_reader.h"
#include "rdraccess/network.h"
#include "rdraccess/serial.h"

using namespace Tarnwick::RdrAccess;

namespace {

// Records every DCB the channel sets and passes it on to the system; with
// `refuseToggle` it fails the RTS toggle as a driver without one does.
class CommStateRecorder {
public:
    CommStateRecorder() : m_saved(Win32Serial::CommState()) {
        s_set.clear();
        s_refuseToggle = false;
        Win32Serial::CommState() = {::GetCommState, &Set};
    }
    ~CommStateRecorder() { Win32Serial::CommState() = m_saved; }
    CommStateRecorder(const CommStateRecorder&) = delete;
    CommStateRecorder& operator=(const CommStateRecorder&) = delete;

    static void RefuseToggle(bool on) { s_refuseToggle = on; }
    // The RTS control of the last DCB set; -1 when none was.
    static int LastRtsControl() { return s_set.empty() ? -1 : static_cast<int>(s_set.back().fRtsControl); }
    static size_t SetCount() { return s_set.size(); }

private:
    static BOOL WINAPI Set(HANDLE port, LPDCB dcb) {
        s_set.push_back(*dcb);
        if (dcb->fRtsControl != RTS_CONTROL_TOGGLE) return ::SetCommState(port, dcb);
        if (s_refuseToggle) {
            ::SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        DCB rest = *dcb;
        rest.fRtsControl = RTS_CONTROL_ENABLE;
        return ::SetCommState(port, &rest);
    }

    Win32Serial::CommStateCalls m_saved;
    static inline std::vector<DCB> s_set;
    static inline bool s_refuseToggle = false;
};

const char* MappedPort() {
    const char* port = std::getenv("RDR_TEST_COM_PORT");
    return port != nullptr && *port != '\0' ? port : nullptr;
}

#define NEED_MAPPED_PORT()                                                                                      \
    const char* port = MappedPort();                                                                           \
    if (port == nullptr) GTEST_SKIP() << "RDR_TEST_COM_PORT is not set: no COM port is mapped to a simulated line"

KYR_RS485 Automatic() {
    KYR_RS485 o;
    o.mode = KyrRs485Mode::Automatic;
    return o;
}

TEST(WindowsRs485, AutomaticLeavesRtsToTheToggleAndTheLineWorks) {
    NEED_MAPPED_PORT();
    CommStateRecorder recorder;
    for (const KyrRs485Mode mode : {KyrRs485Mode::Automatic, KyrRs485Mode::Kernel}) {
        SCOPED_TRACE(static_cast<int>(mode));
        auto serial = std::make_unique<CKyrComSerial>();
        KYR_RS485 option;
        option.mode = mode;
        ASSERT_EQ(serial->SetRS485(option), 1) << serial->ErrorText();
        ASSERT_EQ(serial->Create(port), 1) << serial->ErrorText();
        EXPECT_EQ(CommStateRecorder::LastRtsControl(), RTS_CONTROL_TOGGLE);
        EXPECT_EQ(serial->LibRs485InUse(), KyrRs485Mode::Kernel);
        // Rates set later keep the toggle.
        ASSERT_EQ(serial->SetDataRate(9600), 1) << serial->ErrorText();
        EXPECT_EQ(CommStateRecorder::LastRtsControl(), RTS_CONTROL_TOGGLE);
        serial->SetRxTimeout(1000);
        CKyrNetwork net(std::move(serial));
        CKyrHandReader reader(&net, 1);
        KYR_STATUS status{};
        for (int i = 0; i < 3; ++i) ASSERT_EQ(reader.CmdGetStatus(&status), 1) << reader.ErrorText();
    }
}

TEST(WindowsRs485, OptionOnAnOpenPortSwitchesTheToggleOnAndOff) {
    NEED_MAPPED_PORT();
    CommStateRecorder recorder;
    CKyrComSerial serial;
    ASSERT_EQ(serial.Create(port), 1) << serial.ErrorText();
    EXPECT_EQ(CommStateRecorder::LastRtsControl(), RTS_CONTROL_ENABLE) << "without RS-485, RTS is raised";
    EXPECT_EQ(serial.LibRs485InUse(), KyrRs485Mode::Off);
    ASSERT_EQ(serial.SetRS485(Automatic()), 1) << serial.ErrorText();
    EXPECT_EQ(CommStateRecorder::LastRtsControl(), RTS_CONTROL_TOGGLE);
    EXPECT_EQ(serial.LibRs485InUse(), KyrRs485Mode::Kernel);
    ASSERT_EQ(serial.SetRS485(KYR_RS485{}), 1) << serial.ErrorText();
    EXPECT_EQ(CommStateRecorder::LastRtsControl(), RTS_CONTROL_ENABLE);
    EXPECT_EQ(serial.LibRs485InUse(), KyrRs485Mode::Off);
}

TEST(WindowsRs485, WhatTheToggleCannotDoIsRefusedNamingTheOption) {
    NEED_MAPPED_PORT();
    CommStateRecorder recorder;
    KYR_RS485 channelSwitched = Automatic();
    channelSwitched.mode = KyrRs485Mode::RtsToggle;
    KYR_RS485 rtsLow = Automatic();
    rtsLow.rtsOnSend = false;
    KYR_RS485 delayed = Automatic();
    delayed.delayAfterMs = 2;
    struct Case {
        const char* what;
        KYR_RS485 option;
        const char* text;
    };
    for (const Case& c : {Case{"switched by the channel", channelSwitched, "RTS switched by the channel"},
                          Case{"RTS low while sending", rtsLow, "not low"},
                          Case{"delays", delayed, "no delays"}}) {
        SCOPED_TRACE(c.what);
        CKyrComSerial serial;
        EXPECT_EQ(serial.SetRS485(c.option), 0);
        EXPECT_EQ(serial.GetError(), KYR_ERROR_NOT_IMPLEMENTED);
        // The next Create refuses it too, and leaves nothing open.
        EXPECT_EQ(serial.Create(port), 0);
        EXPECT_EQ(serial.GetError(), KYR_ERROR_NOT_IMPLEMENTED);
        EXPECT_EQ(serial.IsConnected(), 0);
        const std::string text = serial.ErrorText();
        EXPECT_NE(text.find("RS-485 option"), std::string::npos) << text;
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
    }
    KYR_RS485 tooLong = Automatic();
    tooLong.delayBeforeMs = 1001;
    CKyrComSerial serial;
    EXPECT_EQ(serial.SetRS485(tooLong), 0);
    EXPECT_EQ(serial.GetError(), KYR_ERROR_INVALID_PARAMETER);
}

TEST(WindowsRs485, DriverWithoutTheToggleFailsTheCreateAndClosesThePort) {
    NEED_MAPPED_PORT();
    CommStateRecorder recorder;
    CommStateRecorder::RefuseToggle(true);
    {
        CKyrComSerial serial;
        ASSERT_EQ(serial.SetRS485(Automatic()), 1);
        EXPECT_EQ(serial.Create(port), 0);
        EXPECT_EQ(serial.GetError(), KYR_ERROR_NOT_IMPLEMENTED);
        EXPECT_EQ(serial.GetErrorCode(), static_cast<uint32_t>(ERROR_INVALID_PARAMETER));
        EXPECT_EQ(serial.IsConnected(), 0);
        const std::string text = serial.ErrorText();
        EXPECT_NE(text.find("RS-485 option: the port's driver refuses the RTS toggle"), std::string::npos) << text;
    }
    // The port was closed: it opens again at once without the option.
    CommStateRecorder::RefuseToggle(false);
    CKyrComSerial again;
    ASSERT_EQ(again.Create(port), 1) << again.ErrorText();
    EXPECT_EQ(CommStateRecorder::LastRtsControl(), RTS_CONTROL_ENABLE);
}

}  // namespace
