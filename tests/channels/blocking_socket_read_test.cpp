// A TCP line reads its socket blocking, with a short receive time-out: the
// first read of a reply waits in the read itself instead of a poll and then
// a read. A cancel, a detach, a late reply and a closing peer are handled as
// on any line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "rdraccess/handle_channel.h"
#include "rdraccess/network_channel.h"
#include "test_support.h"

using namespace Tarnwick::RdrAccess;
using chantest::ElapsedMs;
using Clock = std::chrono::steady_clock;

namespace {

bool Blocks(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_NONBLOCK) == 0;
}

// A connected TCP line and the peer end of its connection.
struct TcpLine : ::testing::Test {
    void SetUp() override {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::listen(listener, 4), 0);
        ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
        ch.LibSetConnectTimeout(5000);
        ASSERT_EQ(ch.Connect("127.0.0.1", ntohs(a.sin_port)), 1) << ch.ErrorText();
        ASSERT_TRUE(chantest::WaitReadable(listener, 5000));
        peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(peer, 0);
        ch.SetRxTimeout(10000);
    }
    void TearDown() override {
        if (peer >= 0) ::close(peer);
        if (listener >= 0) ::close(listener);
    }

    int listener = -1;
    int peer = -1;
    CKyrComWinsock ch;
};

}  // namespace

TEST_F(TcpLine, ItsOwnSocketBlocksAndAHostsDescriptorDoesNot) {
    EXPECT_TRUE(Blocks(ch.GetHandle()));
    // A descriptor the host hands over stays as every channel keeps it.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    {
        CKyrComHandle host(TCP, pair[0], KYR_HANDLE_BORROWED);
        EXPECT_FALSE(Blocks(pair[0]));
        host.LibAllowBlockingReads();  // asked for: as the TCP line
        EXPECT_TRUE(Blocks(pair[0]));
    }
    ::close(pair[0]);
    ::close(pair[1]);
}

TEST_F(TcpLine, AReplyLaterThanTheReadsSliceIsStillTakenByThatRead) {
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        (void)chantest::WriteAll(peer, {0x5A, 0x5B});
    });
    uint8_t buf[2] = {};
    const int32_t rc = ch.RxBuf(buf, 1);
    late.join();
    EXPECT_EQ(rc, 1) << ch.ErrorText();
    ASSERT_EQ(ch.LibGetRxCount(), 1u);
    EXPECT_EQ(buf[0], 0x5A);
    EXPECT_EQ(ch.RxByte(), 0x5B);
}

TEST_F(TcpLine, ACancelEndsAReadThatWaitsForAReply) {
    // Both a cancel that comes while the read blocks and one that comes
    // while it polls after its slice.
    for (const int afterMs : {0, 50}) {
        SCOPED_TRACE(afterMs);
        std::atomic<bool> done{false};
        std::thread canceller([&] {
            if (afterMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(afterMs));
            // A cancel before the read starts is kept for it; one during it ends it.
            for (int i = 0; i < 500 && !done.load(); ++i) {
                ch.CancelIo();
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        const auto t0 = Clock::now();
        uint8_t b = 0;
        const int32_t rc = ch.RxBuf(&b, 1);
        done = true;
        canceller.join();
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(ch.LibGetRxCount(), 0u);
        // Ended by the cancel, not by the 10000 ms receive time-out.
        EXPECT_LT(ElapsedMs(t0), 5000);
        ch.LibClearCancel();
    }
}

TEST_F(TcpLine, APeerThatClosesDuringTheBlockingReadBreaksTheLine) {
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ::shutdown(peer, SHUT_WR);
    });
    uint8_t b = 0;
    const int32_t rc = ch.RxBuf(&b, 1);
    closer.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(ch.GetError(), KYR_ERROR_NOT_CONNECTED);
}

TEST_F(TcpLine, ADisconnectEndsAReadThatWaitsOnAnotherThread) {
    for (const int afterMs : {0, 30}) {
        SCOPED_TRACE(afterMs);
        if (afterMs > 0) {
            ASSERT_EQ(ch.Connect(), 1) << ch.ErrorText();
            ::close(peer);
            ASSERT_TRUE(chantest::WaitReadable(listener, 5000));
            peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            ASSERT_GE(peer, 0);
        }
        std::atomic<int32_t> rc{-1};
        const auto t0 = Clock::now();
        std::thread reader([&] {
            uint8_t b = 0;
            rc = ch.RxBuf(&b, 1);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(afterMs));
        EXPECT_EQ(ch.Disconnect(), 1);
        reader.join();
        EXPECT_NE(rc.load(), -1);
        EXPECT_EQ(ch.LibGetRxCount(), 0u);
        EXPECT_LT(ElapsedMs(t0), 5000);
    }
}
