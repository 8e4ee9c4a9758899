// The Windows layer's own results: a missing COM port, a refused
// connection, a cancel from another thread during a waiting read, and a
// serial line on a COM port (the test script
// maps RDR_TEST_COM_PORT to a pseudo-terminal served by the Linux simulator).
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "rdraccess/hand_reader.h"
#include "rdraccess/network.h"
#include "rdraccess/network_channel.h"
#include "rdraccess/serial.h"
#include "rdraccess/sim.h"

using namespace Tarnwick::RdrAccess;
using namespace Tarnwick::RdrAccess::Sim;
using Clock = std::chrono::steady_clock;

namespace {

// A loopback port on which nothing listens: bound and closed again.
uint16_t ClosedPort() {
    WSADATA data{};
    ::WSAStartup(MAKEWORD(2, 2), &data);
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int len = sizeof addr;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    ::closesocket(s);
    return ntohs(addr.sin_port);
}

}  // namespace

TEST(WindowsSerial, MissingComPortIsAWindowsErrorWithTheSystemCode) {
    // Table: a plain number, one above 9 (reached only through "\\.\"), a name.
    for (const std::string name : {"COM199", "COM42", "NOSUCHPORT"}) {
        CKyrComSerial port;
        EXPECT_EQ(port.Create(name), 0) << name;
        EXPECT_EQ(port.IsConnected(), 0) << name;
        EXPECT_EQ(port.GetError(), KYR_ERROR_WINDOWS) << name;
        EXPECT_EQ(port.GetErrorCode(), static_cast<uint32_t>(ERROR_FILE_NOT_FOUND)) << name;
        EXPECT_EQ(port.GetErrorFile(), "CKyrComSerial") << name;
    }
    EXPECT_EQ(CKyrComSerial::LibDevicePath("COM12"), "\\\\.\\COM12");
}

TEST(WindowsNetwork, RefusedConnectionIsAWinsockErrorWithTheSystemCode) {
    CKyrComWinsock sock;
    sock.LibSetConnectTimeout(5000);
    EXPECT_EQ(sock.Connect("127.0.0.1", ClosedPort()), 0);
    EXPECT_EQ(sock.GetError(), KYR_ERROR_WINSOCK);
    EXPECT_EQ(sock.GetErrorCode(), static_cast<uint32_t>(WSAECONNREFUSED));
    EXPECT_EQ(sock.GetConnectionState(), NOT_REACHABLE);
}

class WindowsLine : public ::testing::Test {
protected:
    void SetUp() override {
        SimReaderConfig cfg;
        cfg.address = 1;
        line.AddReader(cfg);
        std::string error;
        server = SimServer::ListenTcp(line, 0, &error);
        ASSERT_TRUE(server) << error;
        auto sock = std::make_unique<CKyrComWinsock>();
        sock->LibSetConnectTimeout(5000);
        ASSERT_EQ(sock->Connect("127.0.0.1", server->Port()), 1) << sock->ErrorText();
        com = sock.get();
        net = std::make_unique<CKyrNetwork>(std::move(sock));
        reader = std::make_unique<CKyrHandReader>(net.get(), 1);
    }
    void TearDown() override {
        reader.reset();
        net.reset();
        if (server) server->Stop();
    }

    SimLine line;
    std::unique_ptr<SimServer> server;
    CKyrComWinsock* com = nullptr;
    std::unique_ptr<CKyrNetwork> net;
    std::unique_ptr<CKyrHandReader> reader;
};

TEST_F(WindowsLine, StatusOverLoopbackTcp) {
    KYR_STATUS status{};
    for (int i = 0; i < 20; ++i) ASSERT_EQ(reader->CmdGetStatus(&status), 1) << reader->ErrorText();
}

TEST_F(WindowsLine, CancelFromAnotherThreadEndsAWaitingReadAtOnce) {
    // Nothing comes on the line: the read waits for its 10 s time-out unless
    // the cancel ends it.
    com->SetRxTimeout(10000);
    uint8_t buf[4] = {};
    auto read = std::async(std::launch::async, [&] {
        const auto t0 = Clock::now();
        const int32_t rc = com->RxBuf(buf, sizeof buf);
        return std::make_pair(rc, Clock::now() - t0);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    com->CancelIo();
    ASSERT_EQ(read.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const auto [rc, took] = read.get();
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(com->LibGetRxCount(), 0u);
    EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(WindowsSerialLine, StatusOverAComPortMappedToTheSimulator) {
    const char* port = std::getenv("RDR_TEST_COM_PORT");
    if (port == nullptr || *port == '\0')
        GTEST_SKIP() << "RDR_TEST_COM_PORT is not set: no COM port is mapped to a simulated line";
    auto serial = std::make_unique<CKyrComSerial>();
    ASSERT_EQ(serial->Create(port), 1) << serial->ErrorText();
    serial->SetRxTimeout(1000);
    CKyrNetwork net(std::move(serial));
    CKyrHandReader reader(&net, 1);
    KYR_STATUS status{};
    for (int i = 0; i < 5; ++i) ASSERT_EQ(reader.CmdGetStatus(&status), 1) << reader.ErrorText();
}

TEST_F(WindowsLine, DisposalWhileACommandWaitsEndsItNamedAndFreesNothingInUse) {
    // No reader answers at address 9: the command's read waits for the
    // receive time-out (10 s) unless the disposal ends it.
    com->SetRxTimeout(10000);
    CKyrHandReader absent(net.get(), 9);
    absent.SetRetries(1);
    std::atomic<int64_t> commandEnded{0};
    auto command = std::async(std::launch::async, [&] {
        KYR_STATUS status{};
        const int32_t rc = absent.CmdGetStatus(&status);
        commandEnded.store(Clock::now().time_since_epoch().count());
        return std::make_pair(rc, absent.GetError());
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto t0 = Clock::now();
    net->Dispose();
    const auto disposed = Clock::now();
    ASSERT_EQ(command.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const auto [rc, err] = command.get();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(err, KYR_ERROR_ABORTED) << absent.ErrorText();
    // The disposal waited for the command to leave the channel before the
    // channel went: the command had ended when Dispose returned.
    EXPECT_NE(commandEnded.load(), 0);
    EXPECT_LE(commandEnded.load(), disposed.time_since_epoch().count());
    EXPECT_LT(disposed - t0, std::chrono::seconds(5));
    EXPECT_EQ(absent.GetNetwork(), nullptr);
    KYR_STATUS status{};
    EXPECT_EQ(absent.CmdGetStatus(&status), 0);
    EXPECT_NE(absent.GetError(), KYR_ERROR_NONE);
}
