// Network channel over real TCP on 127.0.0.1, and a real ping of 127.0.0.1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "rdraccess/network_channel.h"
#include "test_support.h"

using namespace Tarnwick::RdrAccess;
using chantest::ElapsedMs;
using Clock = std::chrono::steady_clock;

namespace {

// Drives CKyrComWinsock from outside: the socket tests open a loopback listener, point the channel
// at its ephemeral port and play the remote end themselves, while the PingPacket tests hand bytes
// straight to the static packet builder and checker. The class-wide port is state shared by the
// tests, so NetworkFixture puts 3001 back after each one. The order of calls matters: SetHost
// copies the port into the channel's address, so SetPortA has to come before SetHost or Connect
// with a host. Error and state are kept in the channel and are read right after the call under
// test.
uint32_t Addr(const char* text) {
    in_addr a{};
    ::inet_pton(AF_INET, text, &a);
    // The value is in network byte order, which is also what the channel's address getters are
    // compared in. Text that does not parse gives 0.
    return a.s_addr;
}

// A listening socket on 127.0.0.1 with an ephemeral port.
struct Listener {
    // Stays -1 when set-up fails; the tests assert on it before they use the port.
    int fd = -1;
    // Host byte order, as SetPortA and Connect take it.
    uint16_t port = 0;

    explicit Listener(int backlog = 8) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // sin_port is still 0 here, so the kernel picks a free port and parallel test runs do not
        // collide.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(fd, backlog) != 0) {
            ::close(fd);
            fd = -1;
            return;
        }
        // The chosen port is known only after bind, so it is read back from the socket.
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() {
        if (fd >= 0) ::close(fd);
    }
    // The next connection, or -1 when none arrives within `ms`.
    int Accept(int ms = 5000) const {
        // The time limit lets a test show that nothing connected: Accept(50) is expected to give
        // -1 there.
        if (!chantest::WaitReadable(fd, ms)) return -1;
        return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
};

// Every test sets the class-wide port it needs and restores the default.
struct NetworkFixture : ::testing::Test {
    // The port is static, so a value left by one test would otherwise become the default of the
    // next.
    void TearDown() override { CKyrComWinsock::SetPortA(3001); }
};

TEST_F(NetworkFixture, NewChannelDefaults) {
    // The count is compared with its value before the block, so the test does not depend on other
    // channels being alive.
    const int before = CKyrComWinsock::GetInstanceCount();
    {
        CKyrComWinsock ch;
        EXPECT_EQ(CKyrComWinsock::GetInstanceCount(), before + 1);
        EXPECT_EQ(ch.GetConnectionState(), NOT_ATTEMPTED);
        EXPECT_EQ(ch.IsConnected(), 0);
        EXPECT_EQ(ch.GetConnectionType(), TCP);
        EXPECT_EQ(ch.LibGetRxTimeout(), 10000u);
        EXPECT_EQ(ch.LibGetRxFailSafeTimeout(), 10000u);
        EXPECT_EQ(ch.LibGetTxFailSafeTimeout(), 1500u);
        EXPECT_EQ(CKyrComWinsock::GetPort(), 3001);
        EXPECT_EQ(ch.GetHost(), "");
        EXPECT_EQ(ch.HandleIsInvalid(), 1);
        EXPECT_EQ(ch.GetDerivedClassname(), "CKyrComWinsock");
        EXPECT_EQ(CKyrComWinsock::GetStaticError(), KYR_ERROR_NONE);
        // One call moves both the receive timeout and its fail-safe. It succeeds on an unconnected
        // channel, whereas the serial channel answers 0 when closed.
        EXPECT_EQ(ch.SetRxTimeout(2500), 1);
        EXPECT_EQ(ch.LibGetRxTimeout(), 2500u);
        EXPECT_EQ(ch.LibGetRxFailSafeTimeout(), 2500u);
    }
    EXPECT_EQ(CKyrComWinsock::GetInstanceCount(), before);
}

TEST_F(NetworkFixture, SetHostBuildsTheSocketAddress) {
    CKyrComWinsock ch;
    EXPECT_EQ(ch.SetHost("10.0.0.5"), 1);
    EXPECT_EQ(ch.GetError(), KYR_ERROR_NONE);
    EXPECT_EQ(ch.GetHost(), "10.0.0.5");
    EXPECT_EQ(ch.LibGetInaddr(), Addr("10.0.0.5"));
    EXPECT_EQ(ch.LibGetSocketAddress(), Addr("10.0.0.5"));
    EXPECT_EQ(ch.LibGetSocketPort(), 3001);

    // A changed port takes effect at the next SetHost.
    CKyrComWinsock::SetPortA(4000);
    EXPECT_EQ(CKyrComWinsock::GetPort(), 4000);
    // SetPortA alone leaves an address that has already been built as it was.
    EXPECT_EQ(ch.LibGetSocketPort(), 3001);
    EXPECT_EQ(ch.SetHost("192.168.1.200"), 1);
    EXPECT_EQ(ch.LibGetSocketPort(), 4000);
    EXPECT_EQ(ch.LibGetSocketAddress(), Addr("192.168.1.200"));
}

TEST_F(NetworkFixture, PortGivenWithTheHostIsTheChannelsOwn) {
    CKyrComWinsock ch;
    EXPECT_EQ(ch.SetHost("10.0.0.5", 4100), 1);
    EXPECT_EQ(ch.LibGetSocketPort(), 4100);
    // The class-wide default no longer applies, also at a later SetHost
    // without a port.
    CKyrComWinsock::SetPortA(4000);
    EXPECT_EQ(ch.SetHost("10.0.0.6"), 1);
    EXPECT_EQ(ch.LibGetSocketPort(), 4100);
    EXPECT_EQ(ch.LibGetSocketAddress(), Addr("10.0.0.6"));
    // A channel without a port of its own still takes the default.
    CKyrComWinsock other;
    EXPECT_EQ(other.SetHost("10.0.0.7"), 1);
    EXPECT_EQ(other.LibGetSocketPort(), 4000);
    // Port 0 is refused and changes nothing.
    EXPECT_EQ(ch.SetHost("10.0.0.8", 0), 0);
    EXPECT_EQ(ch.GetError(), KYR_ERROR_INVALID_PARAMETER);
    // A refused port also keeps the old host text. A refused host text behaves differently:
    // GetHost returns it although it is not used.
    EXPECT_EQ(ch.GetHost(), "10.0.0.6");
    EXPECT_EQ(ch.LibGetSocketPort(), 4100);
}

// Two channels to two adaptors on different ports, connected and used at the
// same time from two threads, each reaching its own listener.
TEST_F(NetworkFixture, TwoChannelsOnTwoPortsAtOnce) {
    Listener first;
    Listener second;
    ASSERT_GE(first.fd, 0);
    ASSERT_GE(second.fd, 0);
    // Both listeners are open at once, so the kernel cannot have given them the same port.
    ASSERT_NE(first.port, second.port);
    const Listener* servers[2] = {&first, &second};
    CKyrComWinsock channels[2];
    // Each thread writes only its own slot and the slots are read after the joins, so no lock is
    // needed.
    int32_t connected[2] = {0, 0};
    bool echoed[2] = {false, false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        // The index is captured by value because the loop changes it while the threads run; the
        // rest is shared by reference and outlives them.
        threads.emplace_back([&, i] {
            CKyrComWinsock& ch = channels[i];
            // The port is passed with the host because one class-wide port could not serve two
            // listeners at once.
            connected[i] = ch.Connect("127.0.0.1", servers[i]->port);
            if (connected[i] != 1) return;
            // The kernel completes the handshake into the listen backlog, so Connect can return
            // before Accept is called and one thread can play both ends.
            const int peer = servers[i]->Accept();
            if (peer < 0) return;
            // The tags are 0xA0 and 0xA1, so a byte that travelled over the other channel's
            // connection would not match.
            const uint8_t tag = static_cast<uint8_t>(0xA0 + i);
            for (int round = 0; round < 20; ++round) {
                if (ch.TxByte(tag) != 1) break;
                const std::vector<uint8_t> got = chantest::ReadN(peer, 1, 2000);
                if (got.size() != 1 || !chantest::WriteAll(peer, got)) break;
                uint8_t back = 0;
                if (ch.RxByte(back) != 1 || back != tag) break;
                // Becomes true only in the twentieth round; a break in an earlier round leaves it
                // false.
                echoed[i] = round == 19;
            }
            ::close(peer);
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(connected[i], 1) << channels[i].ErrorText();
        EXPECT_EQ(channels[i].LibGetSocketPort(), servers[i]->port);
        EXPECT_TRUE(echoed[i]);
    }
    // The class-wide port was never touched.
    EXPECT_EQ(CKyrComWinsock::GetPort(), 3001);
}

TEST_F(NetworkFixture, RefusedHostTextsKeepTheAddressInUse) {
    const std::string refused[] = {
        "reader",          "10.0.0",          "10.0.0.5x",       "10.0.0.5 ",
        " 10.0.0.5",       "256.1.1.1",       "255.255.255.255", "1.2.3.4.5",
        "01.2.3.4",        "",                "0.0.0.0",         "1..2.3",
        "1.2.3.-4",        "0x0a.0.0.5",      "1.2.3.4\n",       std::string(300, '1'),
        std::string("10.0.0.5\0junk", 13), "1000.2.3.4",
    };
    CKyrComWinsock ch;
    // A good address goes in first, so there is something for the refused texts to leave
    // untouched.
    ASSERT_EQ(ch.SetHost("10.0.0.5"), 1);
    for (const std::string& text : refused) {
        // Without this the error left by the previous text would satisfy the check for the current
        // one.
        ch.ClearError();
        EXPECT_EQ(ch.SetHost(text), 0) << text;
        EXPECT_EQ(ch.GetError(), KYR_ERROR_BAD_IP_ADDR) << text;
        // Two values are kept apart: the result of the last parse, which becomes INADDR_NONE, and
        // the socket address, which keeps the last good host.
        EXPECT_EQ(ch.LibGetInaddr(), 0xFFFFFFFFu) << text;
        EXPECT_EQ(ch.LibGetSocketAddress(), Addr("10.0.0.5")) << text;
        EXPECT_EQ(ch.GetHost(), text);
    }
    // A ping to a refused address answers 0 without sending.
    EXPECT_EQ(ch.Ping(1), 0);
    // The last text was refused, so the ping counts as failed even though the socket address still
    // holds 10.0.0.5.
    EXPECT_EQ(ch.GetConnectionState(), NOT_REACHABLE);
}

TEST_F(NetworkFixture, ConnectBeforeAnyHostFailsAndSendsNothing) {
    Listener server;
    ASSERT_GE(server.fd, 0);
    CKyrComWinsock::SetPortA(server.port);
    CKyrComWinsock ch;
    EXPECT_EQ(ch.Connect(), 0);
    EXPECT_EQ(ch.GetError(), KYR_ERROR_NOT_CONFIGURED);
    EXPECT_EQ(ch.SetHost("reader"), 0);  // refused: still no address to connect to
    EXPECT_EQ(ch.Connect(), 0);
    EXPECT_EQ(ch.GetError(), KYR_ERROR_NOT_CONFIGURED);
    EXPECT_EQ(server.Accept(50), -1);
    // These failures come before an attempt is made, so the state does not become NOT_REACHABLE as
    // it does after a refused connection.
    EXPECT_EQ(ch.GetConnectionState(), NOT_ATTEMPTED);

    // With an address in use, a refused host text does not connect to it.
    ASSERT_EQ(ch.SetHost("127.0.0.1"), 1);
    EXPECT_EQ(ch.Connect("reader"), 0);
    EXPECT_EQ(ch.GetError(), KYR_ERROR_BAD_IP_ADDR);
    EXPECT_EQ(server.Accept(50), -1);
    EXPECT_EQ(ch.IsConnected(), 0);
}

TEST_F(NetworkFixture, ConnectTransferAndDisconnect) {
    Listener server;
    ASSERT_GE(server.fd, 0);
    CKyrComWinsock::SetPortA(server.port);
    CKyrComWinsock ch;
    // Connect with a host sets the address and connects in one call; the port is the class-wide
    // one set just above.
    ASSERT_EQ(ch.Connect("127.0.0.1"), 1) << ch.ErrorText();
    EXPECT_EQ(ch.IsConnected(), 1);
    EXPECT_EQ(ch.GetConnectionState(), CONNECTED);
    EXPECT_EQ(ch.HandleIsInvalid(), 0);
    const int peer = server.Accept();
    ASSERT_GE(peer, 0);

    const std::vector<uint8_t> request = {0xFF, 0x0A, 0x01, 0x44, 0x00, 0x38, 0xF6, 0xFF};
    ASSERT_EQ(ch.TxBuf(request.data(), static_cast<uint32_t>(request.size())), 1);
    // TCP may deliver the frame in pieces, so ReadN collects until the full size is there.
    EXPECT_EQ(chantest::ReadN(peer, request.size()), request);
    const std::vector<uint8_t> reply = {0xFF, 0xFF, 0x30, 0x03, 0x00, 0x00, 0x00, 0xAB, 0xCD};
    ASSERT_TRUE(chantest::WriteAll(peer, reply));
    std::vector<uint8_t> got;
    // The reply is sent in one write but read byte by byte, so the rest of the nine bytes must
    // survive between calls.
    for (size_t i = 0; i < reply.size(); ++i) {
        uint8_t b = 0;
        ASSERT_EQ(ch.RxByte(b), 1);
        ASSERT_EQ(ch.LibGetRxCount(), 1u);
        got.push_back(b);
    }
    EXPECT_EQ(got, reply);

    // Connected already: 1 without a new connection.
    EXPECT_EQ(ch.Connect(), 1);
    EXPECT_EQ(server.Accept(50), -1);

    EXPECT_EQ(ch.Disconnect(), 1);
    // A deliberate disconnect goes back to the initial state, not to NOT_REACHABLE.
    EXPECT_EQ(ch.GetConnectionState(), NOT_ATTEMPTED);
    EXPECT_EQ(ch.IsConnected(), 0);
    EXPECT_EQ(ch.HandleIsInvalid(), 1);
    EXPECT_EQ(ch.TxByte(uint8_t{1}), 0);
    // Using a channel closed on this side gives NOT_CONFIGURED; when the peer closes, the error is
    // NOT_CONNECTED.
    EXPECT_EQ(ch.GetError(), KYR_ERROR_NOT_CONFIGURED);
    EXPECT_EQ(chantest::ReadN(peer, 1, 2000).size(), 0u);  // the peer sees the close
    ::close(peer);
    // With no socket open there is nothing to reset, hence 0; further down the same call closes a
    // live socket and answers 1.
    EXPECT_EQ(ch.ResetSocket(), 0);

    // A new connection on a new socket; ResetSocket closes it.
    ASSERT_EQ(ch.Connect(), 1) << ch.ErrorText();
    // Connect had no arguments this time: the host address survives Disconnect.
    const int peer2 = server.Accept();
    ASSERT_GE(peer2, 0);
    ASSERT_TRUE(chantest::WriteAll(peer2, {0x5C}));
    EXPECT_EQ(ch.RxByte(), 0x5C);  // the new socket is the one read
    EXPECT_EQ(ch.ResetSocket(), 1);
    EXPECT_EQ(ch.GetConnectionState(), NOT_ATTEMPTED);
    ::close(peer2);
}

TEST_F(NetworkFixture, RefusedConnectionClosesItsSocketAndTheNextAttemptWorks) {
    uint16_t deadPort = 0;
    {
        // The listener is closed at the end of this block, which leaves a port number that nobody
        // listens on, so the kernel refuses at once.
        Listener gone;
        ASSERT_GE(gone.fd, 0);
        deadPort = gone.port;
    }
    CKyrComWinsock ch;
    CKyrComWinsock::SetPortA(deadPort);
    ASSERT_EQ(ch.SetHost("127.0.0.1"), 1);
    // Taken while the channel has no socket, so a descriptor kept by the failed attempt would show
    // as one more.
    const int before = chantest::OpenFdCount();
    EXPECT_EQ(ch.Connect(), 0);
    EXPECT_EQ(ch.GetError(), KYR_ERROR_WINSOCK);
    // GetError gives the broad kind of failure and GetErrorCode the errno behind it.
    EXPECT_EQ(ch.GetErrorCode(), static_cast<uint32_t>(ECONNREFUSED));
    EXPECT_EQ(ch.GetConnectionState(), NOT_REACHABLE);
    EXPECT_EQ(ch.HandleIsInvalid(), 1);
    EXPECT_EQ(chantest::OpenFdCount(), before);

    Listener server;
    ASSERT_GE(server.fd, 0);
    CKyrComWinsock::SetPortA(server.port);
    // SetHost is repeated because the new port reaches the address only through it; otherwise
    // Connect would try the dead port again.
    ASSERT_EQ(ch.SetHost("127.0.0.1"), 1);
    EXPECT_EQ(ch.Connect(), 1) << ch.ErrorText();  // the earlier error is not carried over
    EXPECT_EQ(ch.GetError(), KYR_ERROR_NONE);
    const int peer = server.Accept();
    EXPECT_GE(peer, 0);
    if (peer >= 0) ::close(peer);
}

TEST_F(NetworkFixture, AttemptIsBoundedByItsOwnTimeout) {
    // A full accept queue makes the kernel drop further connection requests,
    // so the attempt hangs until the channel gives up.
    Listener server(0);
    ASSERT_GE(server.fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(server.port);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        // The fillers are non-blocking, so their connects return at once and their results do not
        // matter; they only have to occupy the queue.
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(s);
    }
    // Gives the kernel time to process the fillers before the channel makes its own attempt.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    CKyrComWinsock::SetPortA(server.port);
    CKyrComWinsock ch;
    ch.LibSetConnectTimeout(300);
    ASSERT_EQ(ch.SetHost("127.0.0.1"), 1);
    const auto start = Clock::now();
    const int32_t rc = ch.Connect();
    const int64_t took = ElapsedMs(start);
    // Closed before the skip below can leave the test, so the fillers do not stay open.
    for (int s : fillers) ::close(s);
    // How many connections fit in the queue is up to the kernel. If this one got in, the run says
    // nothing about the timeout.
    if (rc == 1) {
        GTEST_SKIP() << "the kernel accepted the connection despite the full queue";
    }
    EXPECT_EQ(ch.GetError(), KYR_ERROR_WINSOCK);
    EXPECT_EQ(ch.GetErrorCode(), static_cast<uint32_t>(ETIMEDOUT));
    EXPECT_EQ(ch.GetConnectionState(), NOT_REACHABLE);
    // Only a lower bound, with 10 ms of slack below the 300 ms, so a slow machine cannot fail it.
    EXPECT_GE(took, 290);
}

TEST_F(NetworkFixture, PeerThatClosesMidReadGivesClearError) {
    Listener server;
    ASSERT_GE(server.fd, 0);
    CKyrComWinsock::SetPortA(server.port);
    CKyrComWinsock ch;
    ASSERT_EQ(ch.Connect("127.0.0.1"), 1) << ch.ErrorText();
    const int peer = server.Accept();
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(chantest::WriteAll(peer, {0x41}));
    // The delay makes it likely that the second read is already waiting when the connection
    // closes.
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::close(peer);
    });
    // EXPECT, not ASSERT: returning here with the thread still joinable would end the process.
    EXPECT_EQ(ch.RxByte(), 0x41);
    uint8_t b = 0;
    // This overload returns the status apart from the byte, so the end of the connection cannot be
    // mistaken for data.
    const int32_t rc = ch.RxByte(b);
    closer.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(ch.LibGetRxCount(), 0u);
    EXPECT_EQ(ch.GetError(), KYR_ERROR_NOT_CONNECTED);
}

TEST_F(NetworkFixture, ChannelLeavesNoDescriptorOrThreadBehind) {
    Listener server;
    ASSERT_GE(server.fd, 0);
    CKyrComWinsock::SetPortA(server.port);
    // Counted after the listener is open, so its descriptor is part of the baseline.
    const int before = chantest::OpenFdCount();
    for (int i = 0; i < 3; ++i) {
        CKyrComWinsock ch;
        ASSERT_EQ(ch.Connect("127.0.0.1"), 1) << ch.ErrorText();
        const int peer = server.Accept();
        // The accepted end lives in this same process and would otherwise be counted as left
        // behind by the channel.
        if (peer >= 0) ::close(peer);
        ch.Dispose();
        ch.Dispose();  // idempotent
        EXPECT_EQ(ch.HandleIsInvalid(), 1);
    }
    EXPECT_EQ(chantest::OpenFdCount(), before);
}

TEST_F(NetworkFixture, PingWithoutSending) {
    CKyrComWinsock ch;
    ASSERT_EQ(ch.SetHost("127.0.0.1"), 1);
    // A count of 0 sends nothing, and no answers means NOT_REACHABLE.
    EXPECT_EQ(ch.Ping(0), 0);
    EXPECT_EQ(ch.GetConnectionState(), NOT_REACHABLE);
    ch.DisablePing();
    // With ping disabled the requested count is returned as if each request had been answered, so
    // 3 gives 3.
    EXPECT_EQ(ch.Ping(3), 3);
    EXPECT_EQ(ch.GetConnectionState(), SUCCESSFULLY_PINGED);
    // Still disabled, so the result shows the default count, which is 1.
    EXPECT_EQ(ch.Ping(), 1);
    ch.EnablePing();
    // A negative count is treated like 0.
    EXPECT_EQ(ch.Ping(-2), 0);
    EXPECT_EQ(ch.GetConnectionState(), NOT_REACHABLE);
}

// Raw sockets need a privilege and datagram ICMP sockets depend on a system setting, so either one
// may be missing on a test machine. One of them is enough.
bool IcmpSocketOpens() {
    for (int type : {SOCK_RAW, SOCK_DGRAM}) {
        const int s = ::socket(AF_INET, type | SOCK_CLOEXEC, IPPROTO_ICMP);
        if (s >= 0) {
            ::close(s);
            return true;
        }
    }
    return false;
}

TEST_F(NetworkFixture, PingOfLoopbackIsAnswered) {
    if (!IcmpSocketOpens()) {
        GTEST_SKIP() << "neither a raw nor a datagram ICMP socket can be opened here";
    }
    CKyrComWinsock ch;
    ASSERT_EQ(ch.SetHost("127.0.0.1"), 1);
    // The result is the number of answered requests, not a flag.
    EXPECT_EQ(ch.Ping(2), 2);
    EXPECT_EQ(ch.GetConnectionState(), SUCCESSFULLY_PINGED);
    // Disconnect answers 1 on a channel that has only pinged, and clears the ping result from the
    // state.
    EXPECT_EQ(ch.Disconnect(), 1);
    EXPECT_EQ(ch.GetConnectionState(), NOT_ATTEMPTED);

    // Pings from two channels at once are serialised and both answered.
    CKyrComWinsock other;
    ASSERT_EQ(other.SetHost("127.0.0.1"), 1);
    int32_t a = 0;
    int32_t b = 0;
    // The second ping runs on this thread while t is pinging; a is read only after the join.
    std::thread t([&] { a = ch.Ping(2); });
    b = other.Ping(2);
    t.join();
    EXPECT_EQ(a, 2);
    EXPECT_EQ(b, 2);

    // A ping does not disturb a connection.
    Listener server;
    ASSERT_GE(server.fd, 0);
    CKyrComWinsock::SetPortA(server.port);
    // The earlier SetHost built the address with port 3001, so it is repeated to take in the
    // listener's port.
    ASSERT_EQ(ch.SetHost("127.0.0.1"), 1);
    ASSERT_EQ(ch.Connect(), 1) << ch.ErrorText();
    EXPECT_EQ(ch.Ping(1), 1);
    // CONNECTED outranks the ping result; an unconnected channel would now show
    // SUCCESSFULLY_PINGED.
    EXPECT_EQ(ch.GetConnectionState(), CONNECTED);
    const int peer = server.Accept();
    if (peer >= 0) ::close(peer);
}

// The Internet checksum computed independently over big-endian words.
uint16_t WireChecksum(const uint8_t* p, size_t n) {
    uint32_t sum = 0;
    // Stops before a trailing odd byte, so it suits even lengths only, such as the 40-byte
    // request.
    for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    // Data that already holds a correct checksum sums to 0xFFFF, so the result is 0.
    return static_cast<uint16_t>(~sum);
}

TEST(PingPacket, EchoRequestLayout) {
    uint8_t req[CKyrComWinsock::kEchoRequestSize];
    CKyrComWinsock::LibBuildEchoRequest(std::span<uint8_t, 40>(req), 0x1234, 0);
    // Type 8 with code 0 is an ICMP echo request.
    EXPECT_EQ(req[0], 8);
    EXPECT_EQ(req[1], 0);
    uint16_t id = 0;
    std::memcpy(&id, req + 4, 2);
    EXPECT_EQ(id, 0x1234);  // host byte order
    EXPECT_EQ(req[6], 0);
    EXPECT_EQ(req[7], 0);
    // The 32 payload bytes run from a to w (23) and start again from a to i (9).
    EXPECT_EQ(std::string(reinterpret_cast<char*>(req + 8), 32),
              "abcdefghijklmnopqrstuvwabcdefghi");
    EXPECT_EQ(CKyrComWinsock::LibInternetChecksum(std::span<const uint8_t>(req)), 0);
    EXPECT_EQ(WireChecksum(req, sizeof req), 0);  // valid on the wire too

    // The same buffer is built again, so a checksum left from the first build must not enter the
    // new sum.
    CKyrComWinsock::LibBuildEchoRequest(std::span<uint8_t, 40>(req), 0xBEEF, 7);
    uint16_t seq = 0;
    std::memcpy(&seq, req + 6, 2);
    EXPECT_EQ(seq, 7);
    EXPECT_EQ(WireChecksum(req, sizeof req), 0);

    // A trailing odd byte is added as its own value.
    const uint8_t odd[] = {0x00, 0x00, 0x05};
    // 0x0000 + 0x05 is 0x0005, and its complement is 0xFFFA.
    EXPECT_EQ(CKyrComWinsock::LibInternetChecksum(std::span<const uint8_t>(odd)), 0xFFFA);
    // Carries are folded back in: 0xFFFF + 0x0001 folds to 0x0001.
    const uint16_t words[] = {0xFFFF, 0x0001};
    uint8_t carry[4];
    // Copying whole words keeps them in host order, so the expected sum does not depend on the
    // machine's byte order.
    std::memcpy(carry, words, sizeof carry);
    EXPECT_EQ(CKyrComWinsock::LibInternetChecksum(std::span<const uint8_t>(carry)), 0xFFFE);
}

// Builds an IPv4 datagram with an ICMP header and 32 zero bytes; 5 header words give 20 + 8 + 32 =
// 60 bytes. The checksums stay 0 and such replies are accepted, so the check under test does not
// rely on them.
std::vector<uint8_t> Reply(uint8_t ihlWords, uint8_t type, uint16_t id, uint16_t seq) {
    std::vector<uint8_t> d(static_cast<size_t>(ihlWords) * 4 + 8 + 32, 0);
    // Version 4 goes in the high half and the header length in words in the low half: 5 words give
    // 0x45.
    d[0] = static_cast<uint8_t>(0x40 | ihlWords);
    uint8_t* icmp = d.data() + static_cast<size_t>(ihlWords) * 4;
    icmp[0] = type;
    std::memcpy(icmp + 4, &id, 2);
    std::memcpy(icmp + 6, &seq, 2);
    return d;
}

TEST(PingPacket, ReplyCheck) {
    const uint16_t id = 0x1234;
    struct Case {
        const char* what;
        std::vector<uint8_t> datagram;
        // A raw socket delivers the IP header in front of the ICMP part; a datagram ICMP socket
        // does not.
        bool withIp;
        bool ok;
    };
    // The rejected cases differ from the good reply in one respect each. The own request matters
    // on loopback, where a raw socket also receives the request that was sent.
    std::vector<Case> cases = {
        {"reply", Reply(5, 0, id, 3), true, true},
        {"reply with IP options", Reply(6, 0, id, 3), true, true},
        {"own request", Reply(5, 8, id, 3), true, false},
        {"other identifier", Reply(5, 0, 0x4321, 3), true, false},
        {"other sequence", Reply(5, 0, id, 2), true, false},
        {"header length below 20", Reply(4, 0, id, 3), true, false},
        {"empty", {}, true, false},
    };
    auto shortOne = Reply(5, 0, id, 3);
    // 20 bytes of IP header and 8 of ICMP make 28 the minimum.
    shortOne.resize(27);
    cases.push_back({"one byte short", shortOne, true, false});
    auto longHeader = Reply(5, 0, id, 3);
    // 30 bytes pass the 28-byte minimum, so only the claimed header length can reject this one.
    longHeader.resize(30);
    longHeader[0] = 0x4F;  // 60-byte header claimed in a 30-byte datagram
    cases.push_back({"header beyond the datagram", longHeader, true, false});
    auto v6 = Reply(5, 0, id, 3);
    // The length half is still 5, so only the version differs.
    v6[0] = 0x65;
    cases.push_back({"not IPv4", v6, true, false});
    auto bare = Reply(5, 0, id, 3);
    // Dropping the 20 header bytes puts the ICMP type at offset 0.
    bare.erase(bare.begin(), bare.begin() + 20);
    cases.push_back({"datagram-socket reply", bare, false, true});
    // Seven bytes cut the sequence number in half.
    cases.push_back({"datagram-socket reply, 7 bytes",
                     std::vector<uint8_t>(bare.begin(), bare.begin() + 7), false, false});
    for (const Case& c : cases) {
        EXPECT_EQ(CKyrComWinsock::LibIsEchoReply(std::span<const uint8_t>(c.datagram), c.withIp,
                                                 id, 3),
                  c.ok)
            << c.what;
    }
}

}  // namespace
