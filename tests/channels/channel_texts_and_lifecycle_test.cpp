// The channels against their documented texts and lifecycles: the log-file
// lines of transfers, the exclusive use of a serial port ending with its
// close, and the write mask of a frame that is sent more than once.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "channels/test_support.h"
#include "support/log_capture.h"
#include "rdraccess/handle_channel.h"
#include "rdraccess/network_channel.h"
#include "rdraccess/serial.h"
#include "rdraccess/traffic_log.h"
#include "rdraccess/wait_object.h"

using namespace Tarnwick::RdrAccess;
namespace fs = std::filesystem;

namespace {

std::string LogByte(const char* hex) { return std::string(61, ' ') + hex + "\r\n"; }

// Log on into a fresh directory; the console is captured.
class ChannelLog : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty.ok());
        ASSERT_TRUE(capture.ok());
        m_log = capture.log();
        CKyrWaitObject::Set_Traffic_Log(1);
    }
    std::string Console() { return capture.Console(); }

    chantest::PtyPair pty;
    rdrtest::LogCapture capture{"rdrchan"};
    fs::path m_log;
};

}  // namespace

TEST_F(ChannelLog, TransfersWriteTheirLinesToTheLogFile) {
    CKyrComSerial ch(pty.slavePath);
    ASSERT_EQ(ch.IsConnected(), 1) << ch.ErrorText();
    ch.SetRxTimeout(100);
    const uint8_t out[] = {0x10, 0xAB};
    ASSERT_EQ(ch.TxBuf(out, 2), 1);
    ASSERT_EQ(chantest::ReadN(pty.master, 2), (std::vector<uint8_t>{0x10, 0xAB}));

    ASSERT_TRUE(chantest::WriteAll(pty.master, {0x30, 0x31, 0x0D}));
    ASSERT_TRUE(chantest::WaitReadable(pty.slave));
    uint8_t in[8] = {};
    ASSERT_EQ(ch.RxBuf(in, 1), 1);  // one byte: dumped without blanks
    ASSERT_EQ(ch.RxBuf(in, 8), 1);  // the port's time-out delivers the two that came
    ASSERT_EQ(ch.LibGetRxCount(), 2u);
    ASSERT_EQ(ch.RxBuf(in, 8), 1);  // nothing arrives within the port's time-out
    ASSERT_EQ(ch.LibGetRxCount(), 0u);
    ch.CancelIo();
    ASSERT_EQ(ch.RxBuf(in, 8), 1);
    ASSERT_EQ(ch.LibGetRxCount(), 0u);

    // A channel without a time-out of its own (a socket) runs into its
    // fail-safe time-out instead, which writes nothing.
    CKyrComHandle socketLike(TCP, pty.slave);
    socketLike.SetRxTimeout(50);
    ASSERT_EQ(socketLike.RxBuf(in, 8), 1);
    ASSERT_EQ(socketLike.LibGetRxCount(), 0u);
    CKyrWaitObject::Set_Traffic_Log(0);

    EXPECT_EQ(rdrtest::ReadFile(m_log), "         CKyrComHandle::TxBuf(2): Sent 2 byte...\r\n" + LogByte("0x10") +
                                   LogByte("0xAB") +
                                   "         CKyrComHandle::RxBuf(2): Received 1 byte(s)...0x30\r\n"
                                   "         CKyrComHandle::RxBuf(2): Received 2 byte(s)..." +
                                   LogByte("0x31") + LogByte("0x0D") +
                                   "         CKyrComHandle::RxBuf(2): Receive Timeout!\r\n");
    EXPECT_EQ(Console(),
              "CKyrComHandle::TxBuf(2): Sent 2 bytes...\n"
              "     0: 0x10 0xAB \n"
              "CKyrComHandle::RxBuf(2): Received 1 byte(s)...     0: 0x30 \n"
              "CKyrComHandle::RxBuf(2): Received 2 byte(s)...     0: 0x31 0x0D \n"
              "CKyrComHandle::RxBuf(2): Receive Timeout!\n"
              "CKyrComHandle::RxBuf(3): Cancel Event!\n");
}

TEST_F(ChannelLog, FrameMaskHidesThePayloadOfEveryWriteOfThatFrame) {
    CKyrComHandle ch(TCP, pty.slave);
    const uint8_t frame[] = {0xFF, 0x0A, 0x01, 0x3D, 0x02, 0xC1, 0xC2, 0x55, 0x66, 0xFF};
    const uint8_t other[] = {0xFF, 0x0A, 0x01, 0x44, 0x00, 0x38, 0xF6, 0xFF};
    ch.LibSetFrameDumpMask(frame, CKyrDumpMask{5, 2, KYR_PAYLOAD_SECRET});
    // The same frame sent twice (a retry), then another frame.
    ASSERT_EQ(ch.TxBuf(frame, sizeof frame), 1);
    ASSERT_EQ(ch.TxBuf(frame, sizeof frame), 1);
    ASSERT_EQ(ch.TxBuf(other, sizeof other), 1);
    CKyrWaitObject::Set_Traffic_Log(0);
    ASSERT_EQ(chantest::ReadN(pty.master, 2 * sizeof frame + sizeof other).size(),
              2 * sizeof frame + sizeof other);

    const std::string log = rdrtest::ReadFile(m_log);
    const std::string console = Console();
    for (const char* hex : {"0xC1", "0xC2"}) {
        EXPECT_EQ(log.find(hex), std::string::npos) << hex;
        EXPECT_EQ(console.find(hex), std::string::npos) << hex;
    }
    const std::string row = "     0: 0xFF 0x0A 0x01 0x3D 0x02 0x** 0x** 0x55 0x66 0xFF \n";
    const size_t first = console.find(row);
    ASSERT_NE(first, std::string::npos) << console;
    EXPECT_NE(console.find(row, first + 1), std::string::npos) << console;
    // Another frame is not masked.
    EXPECT_NE(console.find("     0: 0xFF 0x0A 0x01 0x44 0x00 0x38 0xF6 0xFF \n"), std::string::npos);
    // A public mask shows the frame whole.
    ch.LibSetFrameDumpMask(frame, CKyrDumpMask{5, 2, KYR_PAYLOAD_PUBLIC});
    CKyrWaitObject::Set_Traffic_Log(1);
    ASSERT_EQ(ch.TxBuf(frame, sizeof frame), 1);
    CKyrWaitObject::Set_Traffic_Log(0);
    EXPECT_NE(Console().find("0x02 0xC1 0xC2 0x55"), std::string::npos);
}

// --- Serial port ------------------------------------------------------------

TEST(SerialExclusiveUse, ExclusiveUseEndsWhenThePortIsClosed) {
    chantest::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    auto exclusive = [&] {
        int on = -1;
        EXPECT_EQ(::ioctl(pty.slave, TIOCGEXCL, &on), 0);
        return on;
    };
    struct Case {
        const char* name;
        void (*end)(CKyrComSerial&);
    };
    const Case cases[] = {{"Close", [](CKyrComSerial& s) { s.Close(); }},
                          {"Dispose", [](CKyrComSerial& s) { s.Dispose(); }}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CKyrComSerial serial(pty.slavePath);
        ASSERT_EQ(serial.IsConnected(), 1) << serial.ErrorText();
        EXPECT_EQ(exclusive(), 1);
        c.end(serial);
        // Otherwise the device (a pseudo-terminal, whose other side stays
        // open) refuses every later open by an unprivileged program.
        EXPECT_EQ(exclusive(), 0);
    }
    // Opened again after a close, the port is exclusive again.
    CKyrComSerial serial(pty.slavePath);
    ASSERT_EQ(serial.IsConnected(), 1);
    EXPECT_EQ(serial.Create(), 1);
    EXPECT_EQ(exclusive(), 1);
}

// --- Closing a line while another thread transfers on it ---------------------

namespace {

// A listening socket on 127.0.0.1 with an ephemeral port.
struct LoopbackListener {
    int fd = -1;
    uint16_t port = 0;
    LoopbackListener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            ::close(fd);
            fd = -1;
            return;
        }
        port = ntohs(a.sin_port);
    }
    ~LoopbackListener() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

TEST(ChannelClose, ClosingTheLineEndsATransferOnAnotherThread) {
    struct Case {
        const char* name;
        bool write;  // a write blocked on a full line, else a read waiting for input
    };
    for (const Case c : {Case{"read", false}, Case{"write", true}}) {
        SCOPED_TRACE(c.name);
        LoopbackListener server;
        ASSERT_GE(server.fd, 0);
        CKyrComWinsock::SetPortA(server.port);
        CKyrComWinsock ch;
        ASSERT_EQ(ch.Connect("127.0.0.1"), 1) << ch.ErrorText();
        CKyrComWinsock::SetPortA(3001);
        const int peer = ::accept4(server.fd, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(peer, 0);
        ch.SetRxTimeout(20000);
        ch.LibSetTxFailSafeTimeout(20000);
        // Some input waits in the channel's buffer, so the close also has
        // to forget it.
        ASSERT_TRUE(chantest::WriteAll(peer, {0x11, 0x22}));
        ASSERT_TRUE(chantest::WaitReadable(ch.GetHandle()));
        uint8_t first = 0;
        ASSERT_EQ(ch.RxByte(first), 1);

        std::atomic<int32_t> result{-1};
        std::thread transfer([&] {
            if (c.write) {
                std::vector<uint8_t> big(8 << 20, 0x55);  // more than the socket buffers hold
                result.store(ch.TxBuf(big.data(), static_cast<uint32_t>(big.size())));
            } else {
                uint8_t in[16];
                ch.RxBuf(in, 1);  // the byte left in the buffer
                result.store(ch.RxBuf(in, sizeof in));
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(ch.Disconnect(), 1);
        transfer.join();  // ends without the fail-safe time-outs
        EXPECT_EQ(result.load(), 0);
        EXPECT_EQ(ch.HandleIsInvalid(), 1);
        EXPECT_EQ(ch.LibGetRxBuffered(), 0u);
        ::close(peer);
    }
}

TEST(ChannelClose, ClosingASerialPortEndsAReadOnAnotherThread) {
    chantest::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    CKyrComSerial serial(pty.slavePath);
    ASSERT_EQ(serial.IsConnected(), 1) << serial.ErrorText();
    serial.SetRxTimeout(20000);
    std::atomic<int32_t> result{-1};
    std::thread reader([&] {
        uint8_t in[4];
        result.store(serial.RxBuf(in, sizeof in));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(serial.Close(), 1);
    reader.join();  // woken by the close, not by the receive time-out
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(serial.GetError(), KYR_ERROR_NOT_CONFIGURED);
    EXPECT_EQ(serial.HandleIsInvalid(), 1);
}
