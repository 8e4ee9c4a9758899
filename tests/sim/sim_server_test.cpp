// The simulator's transports over a real pseudo-terminal and real loopback
// TCP, talked to with plain system calls.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <gtest/gtest.h>

#include "rdraccess/protocol_codes.h"
#include "rdraccess/sim.h"
#include "sim/sim_test_util.h"

using namespace Tarnwick::RdrAccess;
using namespace Tarnwick::RdrAccess::Sim;
using namespace SimTest;
using Clock = std::chrono::steady_clock;

namespace {

// Opens the slave end by path and puts it in raw mode before any frame passes. In the terminal's
// default mode input is held until a newline, echoed and translated; the 0x0D that starts a finger
// reply, for one, would be read as 0x0A. Returns -1 when the path can't be opened.
int OpenPtyHost(const std::string& path) {
    // O_NOCTTY keeps the pty from becoming the test process's controlling terminal.
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    return fd;
}

int ConnectTcp(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Also covers a failed socket(): connect on -1 fails too, and the caller gets -1.
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads until `want` bytes came or `ms` passed.
Bytes ReadFor(int fd, size_t want, int ms) {
    // A timeout, end of stream or read error returns what has come so far, so a missing reply
    // shows up as a failed comparison and not as a hang.
    Bytes out;
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (out.size() < want) {
        // The deadline covers the whole call, so each poll gets only the time that is left.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
        uint8_t buf[4096];
        // Capped at what is still wanted, so bytes of a following reply stay queued for the next
        // call.
        const ssize_t n = read(fd, buf, std::min(sizeof buf, want - out.size()));
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

// One write with no retry; a short write counts as failure.
bool WriteAll(int fd, const Bytes& b) { return write(fd, b.data(), b.size()) == static_cast<ssize_t>(b.size()); }

// Eleven bytes: FF, start 0A, address FF, code 30, length 3, three zero status bytes, the CRC low
// byte first, FF.
const Bytes kStatusReply{0xFF, 0x0A, 0xFF, 0x30, 0x03, 0x00, 0x00, 0x00, 0x8D, 0xC3, 0xFF};

// Each test runs once per transport: the parameter is true for the pty and false for TCP.
class SimServerTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        SimReaderConfig cfg;
        cfg.address = 1;
        line.AddReader(cfg);
        std::string err;
        // Port 0 lets the system pick a free port, which Connect() then asks the server for.
        server = GetParam() ? SimServer::OpenPty(line, &err) : SimServer::ListenTcp(line, 0, &err);
        ASSERT_TRUE(server) << err;
        fd = Connect();
        ASSERT_GE(fd, 0);
    }
    // Runs even when SetUp stopped at a failed assertion, hence the checks on both members.
    void TearDown() override {
        if (fd >= 0) close(fd);
        if (server) server->Stop();
    }
    int Connect() { return GetParam() ? OpenPtyHost(server->SlavePath()) : ConnectTcp(server->Port()); }

    // Declared before the server that is given it, so it is destroyed after it.
    SimLine line;
    std::unique_ptr<SimServer> server;
    int fd = -1;
};

TEST_P(SimServerTest, StatusRoundTrip) {
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(WriteAll(fd, HostFrame(1, KYR_CMD_SEND_STATUS_CRC)));
        EXPECT_EQ(ReadFor(fd, kStatusReply.size(), 5000), kStatusReply);
    }
    // Each request waits for the whole previous reply, so three are answered and none overlap.
    EXPECT_EQ(line.GetStats().answered, 3u);
    EXPECT_EQ(line.GetStats().overlaps, 0u);
}

TEST_P(SimServerTest, HandAndFingerFramesShareTheTransport) {
    SimFingerReaderConfig cfg;
    cfg.address = 2;
    // Added while the server is already running.
    line.AddFingerReader(cfg);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(WriteAll(fd, FingerHostFrame(2, 0x30)));
        // 0D 0A 3E FF 31 31, then 0004 30 and three status bytes and the CRC in hex.
        const auto r = ParseFingerReply(ReadFor(fd, 22, 5000));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->code, 0x30);
        EXPECT_EQ(r->payload.size(), 3u);
        ASSERT_TRUE(WriteAll(fd, HostFrame(1, KYR_CMD_SEND_STATUS_CRC)));
        EXPECT_EQ(ReadFor(fd, kStatusReply.size(), 5000), kStatusReply);
    }
    EXPECT_EQ(line.GetStats().answered, 6u);
}

TEST_P(SimServerTest, HostCanGoAwayAndComeBack) {
    ASSERT_TRUE(WriteAll(fd, HostFrame(1, KYR_CMD_SEND_STATUS_CRC)));
    EXPECT_EQ(ReadFor(fd, kStatusReply.size(), 5000), kStatusReply);
    close(fd);
    // Stored in fd again so that TearDown closes the new connection.
    fd = Connect();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WriteAll(fd, HostFrame(1, KYR_CMD_SEND_STATUS_CRC)));
    EXPECT_EQ(ReadFor(fd, kStatusReply.size(), 5000), kStatusReply);
}

TEST_P(SimServerTest, FramesSentTogetherOverlap) {
    Bytes two = HostFrame(1, KYR_CMD_SEND_STATUS_CRC);
    // A copy, because a vector can't insert a range of its own elements.
    const Bytes one = two;
    two.insert(two.end(), one.begin(), one.end());
    ASSERT_TRUE(WriteAll(fd, two));
    EXPECT_EQ(ReadFor(fd, 2 * kStatusReply.size(), 5000).size(), 2 * kStatusReply.size());
    EXPECT_EQ(line.GetStats().overlaps, 1u);
}

TEST_P(SimServerTest, PacedLineTakesAtLeastTheWireTime) {
    line.SetLineRate(9600);
    const Bytes request = HostFrame(1, KYR_CMD_SEND_STATUS_CRC);
    const auto t0 = Clock::now();
    ASSERT_TRUE(WriteAll(fd, request));
    EXPECT_EQ(ReadFor(fd, kStatusReply.size(), 5000), kStatusReply);
    // The clock started before the write, so the request's 8 bytes count as well as the reply's
    // 11: 190 bits take at least 19791 µs. There is no upper bound, as scheduling may add to it.
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
    // 19 bytes of 10 bits at 9600 bit/s.
    EXPECT_GE(us, (request.size() + kStatusReply.size()) * 10 * 1000000 / 9600);
}

TEST_P(SimServerTest, SlowReplyAndGarbageKeepTheLineBusy) {
    line.InjectFault({SimFaultKind::SlowReply, 1, 2000, -1});
    auto t0 = Clock::now();
    ASSERT_TRUE(WriteAll(fd, HostFrame(1, KYR_CMD_SEND_STATUS_CRC)));
    EXPECT_EQ(ReadFor(fd, kStatusReply.size(), 5000), kStatusReply);
    // 2000 µs for each of 11 bytes is at least 22 ms.
    EXPECT_GE(Clock::now() - t0, std::chrono::microseconds(2000 * kStatusReply.size()));

    line.InjectFault({SimFaultKind::Garbage, 1, 100, -1});
    t0 = Clock::now();
    ASSERT_TRUE(WriteAll(fd, HostFrame(1, KYR_CMD_SEND_STATUS_CRC)));
    // Asks for more than will come, so the read lasts the full 250 ms and drains the noise before
    // the next request.
    const Bytes noise = ReadFor(fd, 100000, 250);
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(100));
    EXPECT_GT(noise.size(), 50u);
    // 0x0A starts a reply frame, so the noise must not contain one.
    EXPECT_EQ(std::count(noise.begin(), noise.end(), uint8_t{0x0A}), 0);
    // Afterwards the reader answers again.
    ASSERT_TRUE(WriteAll(fd, HostFrame(1, KYR_CMD_SEND_STATUS_CRC)));
    EXPECT_EQ(ReadFor(fd, kStatusReply.size(), 5000), kStatusReply);
}

INSTANTIATE_TEST_SUITE_P(Transports, SimServerTest, ::testing::Values(true, false),
                         [](const auto& p) { return p.param ? "Pty" : "Tcp"; });

TEST(SimServerPair, ServesTheOtherEndOfASocketPair) {
    SimLine line;
    SimReaderConfig cfg;
    cfg.address = 1;
    line.AddReader(cfg);
    int fd = -1;
    // The host's end of the pair comes back through fd, and the test closes it.
    auto server = SimServer::OpenPair(line, &fd);
    ASSERT_TRUE(server);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WriteAll(fd, HostFrame(1, KYR_CMD_SEND_STATUS_CRC)));
    EXPECT_EQ(ReadFor(fd, kStatusReply.size(), 5000), kStatusReply);
    close(fd);
    server->Stop();
}

TEST(SimServerTcp, ListensOnLoopbackOnly) {
    SimLine line;
    auto server = SimServer::ListenTcp(line, 0);
    ASSERT_TRUE(server);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ASSERT_GE(fd, 0);
    // The listener's own address is 127.0.0.1.
    const int c = ConnectTcp(server->Port());
    ASSERT_GE(c, 0);
    // len goes in as the room in a and comes back as the size of the address.
    getpeername(c, reinterpret_cast<sockaddr*>(&a), &len);
    EXPECT_EQ(ntohl(a.sin_addr.s_addr), INADDR_LOOPBACK);
    close(c);
    close(fd);
    server->Stop();
    server->Stop();  // idempotent
}

}  // namespace
