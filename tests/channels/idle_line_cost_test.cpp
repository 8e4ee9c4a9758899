// What an open line costs while nothing happens on it: no threads once the
// connection is made, and two descriptors (its socket and the channel's
// wake-up descriptor). Events cost a descriptor only once one is handed out.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "channels/test_support.h"
#include "rdraccess/event.h"
#include "rdraccess/network_channel.h"

using namespace Tarnwick::RdrAccess;

namespace {

int ThreadCount() {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    int n = -1;
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "Threads:", 8) == 0) n = std::atoi(line + 8);
    }
    std::fclose(f);
    return n;
}

// Polls `count` until it reaches `want`, for at most five seconds.
template <class Count>
bool Reaches(Count count, int want) {
    for (int i = 0; i < 500; ++i) {
        if (count() == want) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return count() == want;
}

struct Listener {
    int fd = -1;
    uint16_t port = 0;
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            ::close(fd);
            fd = -1;
            return;
        }
        port = ntohs(a.sin_port);
    }
    ~Listener() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

TEST(IdleLineCost, OpenLinesRunNoThreadsAndHoldTwoDescriptorsEach) {
    Listener server;
    ASSERT_GE(server.fd, 0);
    // A thread sanitizer starts a thread of its own with the first thread the
    // process makes: that one is made before the count is taken.
    std::thread([] {}).join();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int threads0 = ThreadCount();
    const int fds0 = chantest::OpenFdCount();
    constexpr int kLines = 8;
    std::vector<std::unique_ptr<CKyrComWinsock>> lines;
    CKyrComWinsock* first = nullptr;
    CKyrComWinsock::SetPortA(server.port);
    for (int i = 0; i < kLines; ++i) {
        auto sock = std::make_unique<CKyrComWinsock>();
        if (first == nullptr) first = sock.get();
        ASSERT_EQ(sock->Connect("127.0.0.1"), 1) << sock->ErrorText();
        lines.push_back(std::move(sock));
    }
    CKyrComWinsock::SetPortA(3001);
    // The threads of the connection attempts end after their idle time.
    EXPECT_TRUE(Reaches(ThreadCount, threads0)) << ThreadCount() - threads0 << " threads left";
    EXPECT_EQ(chantest::OpenFdCount() - fds0, 2 * kLines);

    // A second connection after the threads have ended starts them again.
    ASSERT_EQ(first->Disconnect(), 1);
    CKyrComWinsock::SetPortA(server.port);
    EXPECT_EQ(first->Connect("127.0.0.1"), 1) << first->ErrorText();
    CKyrComWinsock::SetPortA(3001);
    lines.clear();
    EXPECT_TRUE(Reaches(ThreadCount, threads0));
    EXPECT_EQ(chantest::OpenFdCount(), fds0);
}

TEST(IdleLineCost, EventsTakeADescriptorOnlyWhenOneIsHandedOut) {
    const int fds0 = chantest::OpenFdCount();
    std::vector<std::unique_ptr<CKyrEvent>> events;
    for (int i = 0; i < 32; ++i) events.push_back(std::make_unique<CKyrEvent>(i % 2 == 0));
    // Waits across threads on events that were never handed out.
    std::thread setter([&] {
        for (auto& e : events) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            e->Set();
        }
    });
    for (auto& e : events) EXPECT_TRUE(e->WaitOne(5000));
    setter.join();
    EXPECT_EQ(chantest::OpenFdCount(), fds0);

    // Handed out: one descriptor, which a waiter polls together with the
    // others, and a count written to it is a Set().
    const int fd = events[1]->GetHandle();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(chantest::OpenFdCount(), fds0 + 1);
    events[1]->Reset();
    std::thread writer([fd] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const uint64_t one = 1;
        EXPECT_EQ(::write(fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    });
    CKyrEvent* two[2] = {events[0].get(), events[1].get()};
    events[0]->Reset();
    EXPECT_EQ(CKyrEvent::WaitAny(two, 2, 5000), 1);
    writer.join();
    events.clear();
    EXPECT_EQ(chantest::OpenFdCount(), fds0);
}
