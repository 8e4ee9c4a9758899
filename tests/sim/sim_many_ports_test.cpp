// Many lines served from one thread (SimServer::ListenTcpPorts): every port
// its own line, over real loopback connections to several ports at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "rdraccess/protocol_codes.h"
#include "rdraccess/sim.h"
#include "sim/sim_test_util.h"

using namespace Tarnwick::RdrAccess;
using namespace Tarnwick::RdrAccess::Sim;
using namespace SimTest;
using Clock = std::chrono::steady_clock;

namespace {

int ConnectTcp(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads until `want` bytes came, the peer closed or `ms` passed.
Bytes ReadFor(int fd, size_t want, int ms, bool* closed = nullptr) {
    Bytes out;
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (out.size() < want) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
        uint8_t buf[4096];
        const ssize_t n = read(fd, buf, std::min(sizeof buf, want - out.size()));
        if (n <= 0) {
            if (closed) *closed = true;
            break;
        }
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

bool WriteAll(int fd, const Bytes& b) { return write(fd, b.data(), b.size()) == static_cast<ssize_t>(b.size()); }

// Lines 0 to 3; line i has one hand reader, at address 10 + i.
class SimManyPortsTest : public ::testing::Test {
protected:
    static constexpr size_t kLines = 4;
    void SetUp() override {
        std::vector<SimLine*> served;
        for (size_t i = 0; i < kLines; ++i) {
            lines.push_back(std::make_unique<SimLine>());
            SimReaderConfig cfg;
            cfg.address = static_cast<uint8_t>(10 + i);
            lines.back()->AddReader(cfg);
            served.push_back(lines.back().get());
        }
        std::string err;
        server = SimServer::ListenTcpPorts(served, 0, &err);
        ASSERT_TRUE(server) << err;
        ASSERT_EQ(server->Ports().size(), kLines);
        for (size_t i = 0; i < kLines; ++i) {
            fds.push_back(ConnectTcp(server->Ports()[i]));
            ASSERT_GE(fds.back(), 0);
        }
    }
    void TearDown() override {
        for (int fd : fds) {
            if (fd >= 0) close(fd);
        }
        if (server) server->Stop();
    }
    static Bytes Status(size_t line) { return HostFrame(static_cast<uint8_t>(10 + line), KYR_CMD_SEND_STATUS_CRC); }
    static constexpr size_t kReplyLen = 11;

    std::vector<std::unique_ptr<SimLine>> lines;
    std::unique_ptr<SimServer> server;
    std::vector<int> fds;
};

TEST_F(SimManyPortsTest, EveryPortServesItsOwnLine) {
    // A status to each line's reader on each port, then one to the reader of
    // another line, which is not on this one.
    for (size_t i = 0; i < kLines; ++i) ASSERT_TRUE(WriteAll(fds[i], Status(i)));
    for (size_t i = 0; i < kLines; ++i) {
        const auto reply = ParseReply(ReadFor(fds[i], kReplyLen, 5000));
        ASSERT_TRUE(reply) << "line " << i;
        EXPECT_EQ(reply->code, KYR_RESP_HERE_IS_STATUS);
    }
    ASSERT_TRUE(WriteAll(fds[0], Status(1)));
    EXPECT_TRUE(ReadFor(fds[0], kReplyLen, 300).empty());
    for (size_t i = 0; i < kLines; ++i) {
        const SimLineStats st = lines[i]->GetStats();
        EXPECT_EQ(st.answered, 1u) << "line " << i;
        EXPECT_EQ(st.notForUs, i == 0 ? 1u : 0u) << "line " << i;
    }
    EXPECT_EQ(server->GetConnectionCount(), kLines);
}

TEST_F(SimManyPortsTest, ASlowReplyOnOneLineHoldsNoOther) {
    // Line 0 trickles its reply a byte every 100 ms; line 1 answers meanwhile.
    lines[0]->InjectFault({SimFaultKind::Trickle, 1, 100, -1});
    ASSERT_TRUE(WriteAll(fds[0], Status(0)));
    ASSERT_TRUE(WriteAll(fds[1], Status(1)));
    EXPECT_TRUE(ParseReply(ReadFor(fds[1], kReplyLen, 5000)));
    const Bytes early = ReadFor(fds[0], kReplyLen, 0);
    EXPECT_LT(early.size(), kReplyLen);
    Bytes slow = early;
    const Bytes rest = ReadFor(fds[0], kReplyLen - early.size(), 5000);
    slow.insert(slow.end(), rest.begin(), rest.end());
    EXPECT_TRUE(ParseReply(slow));
}

TEST_F(SimManyPortsTest, FramesSentTogetherOverlapAndAreAnsweredInOrder) {
    Bytes two = Status(2);
    const Bytes second = HostFrame(12, KYR_CMD_SEND_DATALOG);
    two.insert(two.end(), second.begin(), second.end());
    ASSERT_TRUE(WriteAll(fds[2], two));
    const Bytes out = ReadFor(fds[2], kReplyLen + 26, 5000);
    const auto first = ParseReply(out);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->code, KYR_RESP_HERE_IS_STATUS);
    const auto next = ParseReply(out, first->end);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->code, KYR_RESP_HERE_IS_NEXT_DATALOG);
    EXPECT_EQ(lines[2]->GetStats().overlaps, 1u);
}

TEST_F(SimManyPortsTest, PacedGarbageAndPartialFramesPerLine) {
    // A paced line takes at least the wire time of frame and reply.
    lines[0]->SetLineRate(9600);
    const auto t0 = Clock::now();
    ASSERT_TRUE(WriteAll(fds[0], Status(0)));
    EXPECT_TRUE(ParseReply(ReadFor(fds[0], kReplyLen, 5000)));
    EXPECT_GE(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count(),
              static_cast<int64_t>((Status(0).size() + kReplyLen) * 10 * 1000000 / 9600));
    // Garbage for 100 ms instead of the reply, then the reader answers again.
    lines[1]->InjectFault({SimFaultKind::Garbage, 1, 100, -1});
    ASSERT_TRUE(WriteAll(fds[1], Status(1)));
    const Bytes noise = ReadFor(fds[1], 100000, 250);
    EXPECT_GT(noise.size(), 50u);
    EXPECT_EQ(std::count(noise.begin(), noise.end(), uint8_t{0x0A}), 0);
    ASSERT_TRUE(WriteAll(fds[1], Status(1)));
    EXPECT_TRUE(ParseReply(ReadFor(fds[1], kReplyLen, 5000)));
    // Half a frame and silence: dropped after the frame gap.
    lines[3]->SetFrameGapUs(20000);
    const Bytes frame = Status(3);
    ASSERT_TRUE(WriteAll(fds[3], Bytes(frame.begin(), frame.begin() + 4)));
    for (int i = 0; i < 100 && lines[3]->GetStats().truncated == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(lines[3]->GetStats().truncated, 1u);
    ASSERT_TRUE(WriteAll(fds[3], frame));
    EXPECT_TRUE(ParseReply(ReadFor(fds[3], kReplyLen, 5000)));
}

TEST_F(SimManyPortsTest, ADeviceThatGoesAwayTakesOnlyItsPort) {
    lines[1]->InjectFault({SimFaultKind::DeviceGone, 1, 300, -1});
    ASSERT_TRUE(WriteAll(fds[1], Status(1)));
    bool closed = false;
    EXPECT_TRUE(ReadFor(fds[1], kReplyLen, 2000, &closed).empty());
    EXPECT_TRUE(closed);
    close(fds[1]);
    fds[1] = -1;
    // Nothing listens on that port for a while; the other ports serve on.
    EXPECT_LT(ConnectTcp(server->Ports()[1]), 0);
    ASSERT_TRUE(WriteAll(fds[0], Status(0)));
    EXPECT_TRUE(ParseReply(ReadFor(fds[0], kReplyLen, 5000)));
    // The device comes back (bounded wait).
    for (int i = 0; i < 200 && fds[1] < 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        fds[1] = ConnectTcp(server->Ports()[1]);
    }
    ASSERT_GE(fds[1], 0);
    ASSERT_TRUE(WriteAll(fds[1], Status(1)));
    EXPECT_TRUE(ParseReply(ReadFor(fds[1], kReplyLen, 5000)));
}

TEST(SimManyPorts, ConsecutivePortsFromTheFirstOrAnErrorNamingThePort) {
    SimLine a;
    SimLine b;
    SimLine* both[] = {&a, &b};
    // A port that is taken: the server is refused with that port named.
    std::string err;
    auto first = SimServer::ListenTcp(a, 0, &err);
    ASSERT_TRUE(first) << err;
    const uint16_t taken = first->Port();
    auto refused = SimServer::ListenTcpPorts(both, taken, &err);
    EXPECT_FALSE(refused);
    EXPECT_NE(err.find(std::to_string(taken)), std::string::npos) << err;
    first->Stop();
    // Free again: lines on taken and taken + 1 (when that one is free too).
    auto server = SimServer::ListenTcpPorts(both, taken, &err);
    if (!server) GTEST_SKIP() << "the next port is in use: " << err;
    ASSERT_EQ(server->Ports().size(), 2u);
    EXPECT_EQ(server->Ports()[0], taken);
    EXPECT_EQ(server->Ports()[1], taken + 1);
    EXPECT_EQ(server->Port(), taken);
}

}  // namespace
