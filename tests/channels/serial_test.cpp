// Serial channel on the slave side of a real pseudo-terminal.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "channels/termios2.h"
#include "rdraccess/serial.h"
#include "test_support.h"

using namespace Tarnwick::RdrAccess;
using chantest::ElapsedMs;
using chantest::PtyPair;
using Clock = std::chrono::steady_clock;

namespace {

// Runs CKyrComSerial against a pseudo-terminal: the channel opens the slave by its path, and the
// test reads and writes the master as the device on the line. The SerialFixture tests start with
// an open pair and a connected channel; the SerialChannel tests need neither and cover defaults,
// names and failed opens. A receive that times out still returns success, so the tests set a
// timeout first and then check LibGetRxCount to see what really arrived.
TEST(SerialChannel, NewChannelDefaults) {
    CKyrComSerial ch;
    EXPECT_EQ(ch.IsConnected(), 0);
    EXPECT_EQ(ch.GetName(), "NoName");
    EXPECT_EQ(ch.GetConnectionType(), SERIAL);
    EXPECT_EQ(ch.LibGetRxTimeout(), 30000u);
    EXPECT_EQ(ch.LibGetRxFailSafeTimeout(), 30000u);
    EXPECT_EQ(ch.LibGetTxFailSafeTimeout(), 30000u);
    EXPECT_EQ(ch.LibGetTxTimeoutMult(), 2u);
    EXPECT_EQ(ch.LibGetTxTimeoutConstant(), 100u);
    EXPECT_EQ(ch.GetDataRate(), 9600u);
    EXPECT_EQ(ch.GetError(), KYR_ERROR_NONE);
    EXPECT_EQ(ch.GetDerivedClassname(), "CKyrComSerial");
    EXPECT_EQ(ch.Close(), 1);  // never opened
    EXPECT_EQ(ch.EnableRS485(1), 3);
    EXPECT_EQ(ch.EnableRS485(0), 4);
}

TEST(SerialChannel, PortNumbersAndNames) {
    CKyrComSerial ch;
    EXPECT_EQ(ch.SetComNumber(12), 1);
    EXPECT_EQ(ch.GetName(), "COM12");
    // 255 is the highest number taken; a refused one leaves the name as it was.
    EXPECT_EQ(ch.SetComNumber(256), 0);
    EXPECT_EQ(ch.GetError(), KYR_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(ch.GetName(), "COM12");
    EXPECT_EQ(ch.SetComNumber(255), 1);
    EXPECT_EQ(ch.GetName(), "COM255");

    // COM numbers start at 1 and ttyS numbers at 0, so COM12 becomes ttyS11. The prefix is matched
    // in either case, COM0 has no device and gives an empty path, and names that are not COM plus
    // digits alone pass through unchanged.
    const std::pair<const char*, const char*> paths[] = {
        {"COM1", "/dev/ttyS0"},     {"COM3", "/dev/ttyS2"},   {"COM12", "/dev/ttyS11"},
        {"com4", "/dev/ttyS3"},     {"COM0", ""},             {"/dev/ttyUSB0", "/dev/ttyUSB0"},
        {"COMX", "COMX"},           {"COM", "COM"},           {"COM3x", "COM3x"},
        {"/dev/pts/7", "/dev/pts/7"},
    };
    for (const auto& [name, path] : paths) {
        EXPECT_EQ(CKyrComSerial::LibDevicePath(name), path) << name;
    }
}

TEST(SerialChannel, CreateWithoutNameIsNotConfigured) {
    CKyrComSerial ch;
    // A new channel is called NoName, so the name has to be emptied to reach this error.
    ch.SetName("");
    EXPECT_EQ(ch.Create(), 0);
    EXPECT_EQ(ch.GetError(), KYR_ERROR_NOT_CONFIGURED);
}

TEST(SerialChannel, DevicesThatCannotBeUsedFailWithErrnoAndLeakNothing) {
    const std::string file = ::testing::TempDir() + "serial_not_a_tty.txt";
    std::ofstream(file) << "plain file";
    struct Case {
        std::string name;
        int err;
    };
    // Names without a device give ENOENT; things that exist but are not terminals give ENOTTY.
    // COM0 belongs to the first kind because its path is empty.
    const Case cases[] = {
        {"/dev/rdraccess-no-such-port", ENOENT},
        {"/dev/null", ENOTTY},
        {file, ENOTTY},
        {"COM0", ENOENT},
        {::testing::TempDir(), ENOTTY},  // a directory
    };
    const int before = chantest::OpenFdCount();
    for (const Case& c : cases) {
        // The constructor already tries to open the port and cannot return a result, so failure
        // shows only in the channel's state and error.
        CKyrComSerial ch(c.name);
        EXPECT_EQ(ch.IsConnected(), 0) << c.name;
        EXPECT_EQ(ch.GetError(), KYR_ERROR_WINDOWS) << c.name;
        EXPECT_EQ(ch.GetErrorCode(), static_cast<uint32_t>(c.err)) << c.name;
        EXPECT_EQ(ch.HandleIsInvalid(), 1);
    }
    EXPECT_EQ(chantest::OpenFdCount(), before);
    std::remove(file.c_str());
}

struct SerialFixture : ::testing::Test {
    // Declared before the channel, so it is destroyed after it and the line outlives its user.
    PtyPair pty;
    std::unique_ptr<CKyrComSerial> ch;

    void SetUp() override {
        ASSERT_TRUE(pty.ok());
        // The pair keeps its own slave descriptor open, so the master does not see a hang-up when
        // the channel closes.
        ch = std::make_unique<CKyrComSerial>(pty.slavePath);
        ASSERT_EQ(ch->IsConnected(), 1) << ch->ErrorText();
    }
};

TEST_F(SerialFixture, CreateConfiguresRawEightNoneOneAndHoldsNoError) {
    EXPECT_EQ(ch->GetError(), KYR_ERROR_NONE);
    EXPECT_EQ(ch->GetName(), pty.slavePath);
    termios tio{};
    // The settings are read back from the driver through the channel's own handle, not from what
    // the channel recorded.
    ASSERT_EQ(::tcgetattr(ch->GetHandle(), &tio), 0);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_NE(tio.c_cflag & CREAD, 0u);
    // Flow control would swallow bytes 0x11 and 0x13, ICRNL would turn 0x0D into 0x0A and ISTRIP
    // would clear the top bit, each of which corrupts binary data.
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL | ISTRIP), 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    EXPECT_EQ(::cfgetospeed(&tio), static_cast<speed_t>(B9600));
    EXPECT_EQ(ch->LibHasModemLines(), 0);  // a pty has none; the sequence was skipped
    EXPECT_EQ(::fcntl(ch->GetHandle(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

TEST_F(SerialFixture, SecondOpenOfALockedPortFails) {
    CKyrComSerial other;
    const int before = chantest::OpenFdCount();
    EXPECT_EQ(other.Create(pty.slavePath), 0);
    EXPECT_EQ(other.IsConnected(), 0);
    EXPECT_EQ(other.GetError(), KYR_ERROR_WINDOWS);
    const uint32_t code = other.GetErrorCode();
    // Two codes are accepted because a non-blocking lock reports EWOULDBLOCK while a terminal in
    // exclusive mode reports EBUSY.
    EXPECT_TRUE(code == EWOULDBLOCK || code == EBUSY) << code;
    EXPECT_EQ(chantest::OpenFdCount(), before);

    // Closing releases the lock; a new Create on the open channel replaces it.
    EXPECT_EQ(ch->Create(), 1) << ch->ErrorText();
    // Replacing the port must close the old descriptor, so the count does not change.
    EXPECT_EQ(chantest::OpenFdCount(), before);
    ch->Close();
    // No name is given: the channel kept the one from its failed Create.
    EXPECT_EQ(other.Create(), 1) << other.ErrorText();
    EXPECT_EQ(other.GetError(), KYR_ERROR_NONE);
}

TEST_F(SerialFixture, DataRates) {
    const uint32_t standard[] = {300, 1200, 19200, 38400, 115200, 230400, 460800};
    for (uint32_t rate : standard) {
        ASSERT_EQ(ch->SetDataRate(rate), 1) << rate << " " << ch->ErrorText();
        EXPECT_EQ(ch->GetDataRate(), rate);
        uint32_t actual = 0;
        // GetDataRate returns the recorded rate; this asks the driver what is really set.
        ASSERT_EQ(termios2_rate::Get(ch->GetHandle(), actual), 0);
        EXPECT_EQ(actual, rate);
    }
    // These have no B constant in termios and can only be set as plain numbers through termios2.
    const uint32_t arbitrary[] = {14400, 28800, 56000, 128000, 256000};
    for (uint32_t rate : arbitrary) {
        ASSERT_EQ(ch->SetDataRate(rate), 1) << rate << " " << ch->ErrorText();
        uint32_t actual = 0;
        ASSERT_EQ(termios2_rate::Get(ch->GetHandle(), actual), 0);
        EXPECT_EQ(actual, rate);
    }
    const uint32_t refused[] = {20000, 0, 9601, 921600};
    for (uint32_t rate : refused) {
        EXPECT_EQ(ch->SetDataRate(rate), 0) << rate;
        EXPECT_EQ(ch->GetError(), KYR_ERROR_INVALID_PARAMETER);
        // 256000 is the last rate accepted above, so a refused one changes nothing.
        EXPECT_EQ(ch->GetDataRate(), 256000u);
    }
    // The rate recorded through the channel interface is used by the next Create.
    ch->LibSetDataRate(57600);
    // The channel is open at 256000 here; Create opens it again and applies the recorded 57600.
    ASSERT_EQ(ch->Create(), 1);
    uint32_t actual = 0;
    ASSERT_EQ(termios2_rate::Get(ch->GetHandle(), actual), 0);
    EXPECT_EQ(actual, 57600u);

    ch->Close();
    EXPECT_EQ(ch->SetDataRate(19200), 0);
    EXPECT_EQ(ch->GetError(), KYR_ERROR_WINDOWS);
}

TEST_F(SerialFixture, ReadWaitsForAllRequestedBytesWithinTheTimeout) {
    ASSERT_EQ(ch->SetRxTimeout(3000), 1);
    EXPECT_EQ(ch->LibGetRxTimeout(), 3000u);
    EXPECT_EQ(ch->LibGetRxFailSafeTimeout(), 3000u);
    // Five bytes come in two parts 60 ms apart, so a request for 4 has to wait across the gap and
    // leave one over.
    std::thread line([&] {
        chantest::WriteAll(pty.master, {1, 2});
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        chantest::WriteAll(pty.master, {3, 4, 5});
    });
    uint8_t buf[4] = {};
    const int32_t rc = ch->RxBuf(buf, 4);
    line.join();
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(ch->LibGetRxCount(), 4u);
    EXPECT_EQ(buf[3], 4);
    EXPECT_EQ(ch->RxByte(), 5);  // the byte beyond the request stays buffered

    // A huge request waits for what the buffer holds and delivers what came.
    ASSERT_EQ(ch->SetRxTimeout(50), 1);
    ASSERT_TRUE(chantest::WriteAll(pty.master, {6, 7, 8}));
    // Much smaller than the length claimed below, but only three bytes are sent, so what is
    // delivered fits.
    std::vector<uint8_t> big(1 << 20);
    EXPECT_EQ(ch->RxBuf(big.data(), 0xFFFFFFFFu), 1);  // claims far more room than it needs
    EXPECT_EQ(ch->LibGetRxCount(), 3u);
    EXPECT_EQ(big[2], 8);
    // The form that returns a string gives an empty one when the timeout passes with no data.
    EXPECT_EQ(ch->RxBuf(0xFFFFFFFFu), "");
}

TEST_F(SerialFixture, ReceiveTimeoutDeliversWhatArrived) {
    std::string console;
    CKyrTrafficLog::SetConsoleSink([&](std::string_view t) { console += t; });
    // Keeps the log written by this test in the temporary directory.
    CKyrTrafficLog::SetLogPath(::testing::TempDir() + "serial_channel_log.txt");
    ASSERT_EQ(ch->SetRxTimeout(80), 1);
    ASSERT_TRUE(chantest::WriteAll(pty.master, {7, 8}));
    uint8_t buf[4] = {};
    const auto start = Clock::now();
    // Two of four bytes still count as success; only the receive count shows that the request was
    // not filled.
    EXPECT_EQ(ch->RxBuf(buf, 4), 1);
    // 5 ms of slack below the 80 ms timeout allows for rounding.
    EXPECT_GE(ElapsedMs(start), 75);
    EXPECT_EQ(ch->LibGetRxCount(), 2u);
    EXPECT_EQ(buf[0], 7);
    EXPECT_EQ(buf[1], 8);

    CKyrWaitObject::Set_Traffic_Log(1);
    // On timeout this form returns 0xFF, which is also a valid data byte, so the count of 0 below
    // is what tells them apart.
    EXPECT_EQ(ch->RxByte(), 0xFF);
    CKyrWaitObject::Set_Traffic_Log(0);
    // The sink refers to the local string, so it is removed before that string goes out of scope.
    CKyrTrafficLog::SetConsoleSink({});
    EXPECT_EQ(ch->LibGetRxCount(), 0u);
    EXPECT_NE(console.find("CKyrComHandle::RxBuf(2): Receive Timeout!"), std::string::npos);
}

TEST_F(SerialFixture, WritesReachTheLineAndPurgesDiscardInput) {
    const std::vector<uint8_t> frame = {0xFF, 0x0A, 0x01, 0x44, 0x00, 0x38, 0xF6, 0xFF};
    ch->TxBuf(std::span<const uint8_t>(frame));
    EXPECT_EQ(ch->LibGetTxCount(), frame.size());
    EXPECT_EQ(chantest::ReadN(pty.master, frame.size()), frame);

    ASSERT_TRUE(chantest::WriteAll(pty.master, {1, 2, 3}));
    ASSERT_EQ(ch->SetRxTimeout(2000), 1);
    // Takes one byte of three, so 2 and 3 are still waiting when the purge comes.
    EXPECT_EQ(ch->RxByte(), 1);
    ASSERT_TRUE(chantest::WriteAll(pty.master, {4, 5}));
    // Gives 4 and 5 time to reach the slave side; arriving after the purge they would be read as
    // fresh input.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(ch->Purge(), 1);
    EXPECT_EQ(ch->LibGetRxBuffered(), 0u);
    ASSERT_EQ(ch->SetRxTimeout(40), 1);
    // The buffered count covers only the channel, so a real read shows that the driver's queue was
    // emptied as well.
    EXPECT_EQ(ch->RxByte(), 0xFF);
    EXPECT_EQ(ch->LibGetRxCount(), 0u);

    ch->Close();
    EXPECT_EQ(ch->IsConnected(), 0);
    EXPECT_EQ(ch->PurgeRx(), 0);
    EXPECT_EQ(ch->GetError(), KYR_ERROR_WINDOWS);
    EXPECT_EQ(ch->SetRxTimeout(500), 0);  // nothing to apply it to
    // The new value is recorded although the call answered 0.
    EXPECT_EQ(ch->LibGetRxTimeout(), 500u);
    EXPECT_EQ(ch->TxByte(uint8_t{1}), 0);
    // On a closed port a send reports NOT_CONFIGURED, while the purge above reported
    // KYR_ERROR_WINDOWS.
    EXPECT_EQ(ch->GetError(), KYR_ERROR_NOT_CONFIGURED);
}

}  // namespace
