// The serial channel's RS-485 option on a real pseudo-terminal, which has
// neither the kernel's RS-485 mode nor an RTS line: every way of asking
// fails with a named error that names the option and the device, and the
// port is left closed (at Create) or as it was (on an open port).
#include <gtest/gtest.h>

#include "channels/test_support.h"
#include "rdraccess/serial.h"

using namespace Tarnwick::RdrAccess;

TEST(SerialRs485, PseudoTerminalRefusesEveryWayByName) {
    for (const KyrRs485Mode mode : {KyrRs485Mode::Automatic, KyrRs485Mode::Kernel, KyrRs485Mode::RtsToggle}) {
        chantest::PtyPair pty;
        ASSERT_TRUE(pty.ok());
        CKyrComSerial serial;
        KYR_RS485 option;
        option.mode = mode;
        option.delayAfterMs = 2;
        ASSERT_EQ(serial.SetRS485(option), 1);
        EXPECT_EQ(serial.Create(pty.slavePath), 0);
        EXPECT_EQ(serial.IsConnected(), 0);
        EXPECT_EQ(serial.GetError(), KYR_ERROR_NOT_IMPLEMENTED);
        EXPECT_EQ(serial.GetErrorCode(), ENOTTY);
        const std::string text = serial.ErrorText();
        EXPECT_NE(text.find("RS-485"), std::string::npos) << text;
        EXPECT_NE(text.find(pty.slavePath), std::string::npos) << text;
        EXPECT_EQ(serial.LibRs485InUse(), KyrRs485Mode::Off);
    }
}

TEST(SerialRs485, OpenPortKeepsWorkingWhenTheOptionIsRefused) {
    chantest::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    CKyrComSerial serial;
    ASSERT_EQ(serial.Create(pty.slavePath), 1) << serial.ErrorText();
    KYR_RS485 option;
    option.mode = KyrRs485Mode::Automatic;
    EXPECT_EQ(serial.SetRS485(option), 0);
    EXPECT_EQ(serial.GetError(), KYR_ERROR_NOT_IMPLEMENTED);
    EXPECT_NE(serial.ErrorText().find("RS-485"), std::string::npos);
    EXPECT_EQ(serial.IsConnected(), 1);
    const uint8_t frame[] = {0xFF, 0x01, 0x02};
    EXPECT_EQ(serial.TxBuf(frame, sizeof frame), 1);
    EXPECT_EQ(chantest::ReadN(pty.master, sizeof frame), std::vector<uint8_t>(frame, frame + sizeof frame));
}

TEST(SerialRs485, OffOpensAndDelaysAreBounded) {
    chantest::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    CKyrComSerial serial;
    KYR_RS485 option;
    option.delayBeforeMs = 1001;
    option.mode = KyrRs485Mode::Automatic;
    EXPECT_EQ(serial.SetRS485(option), 0);
    EXPECT_EQ(serial.GetError(), KYR_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(serial.GetRS485().mode, KyrRs485Mode::Off);  // refused: not taken
    ASSERT_EQ(serial.SetRS485(KYR_RS485{}), 1);
    EXPECT_EQ(serial.Create(pty.slavePath), 1) << serial.ErrorText();
    EXPECT_EQ(serial.LibRs485InUse(), KyrRs485Mode::Off);
}
