// Request/reply round trips through the channels against raw descriptors.
//
// Each case sends an 8-byte request to an echo peer that answers with a
// 9-byte reply. The channel cases scan the reply one RxByte at a time, as the
// reply scanners do; the raw cases read it with one blocking read call. Both
// kinds run against the same kind of peer in the same run, over TCP on
// 127.0.0.1 and over a pseudo-terminal. At the end the program prints the
// ratio channel / raw for each line (the median when repetitions are asked for).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "rdraccess/network_channel.h"
#include "rdraccess/serial.h"

using namespace Tarnwick::RdrAccess;

namespace {

constexpr uint8_t kRequest[8] = {0xFF, 0x0A, 0x01, 0x44, 0x00, 0x38, 0xF6, 0xFF};
constexpr uint8_t kReply[9] = {0xFF, 0xFF, 0x30, 0x03, 0x00, 0x00, 0x00, 0x12, 0x34};

// Reads requests of 8 bytes from `fd` and answers each with the reply, until
// the other side goes away.
void Echo(int fd) {
    uint8_t buf[64];
    size_t have = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buf + have, sizeof buf - have);
        if (n <= 0) {
            return;
        }
        have += static_cast<size_t>(n);
        while (have >= sizeof kRequest) {
            if (::write(fd, kReply, sizeof kReply) != static_cast<ssize_t>(sizeof kReply)) {
                return;
            }
            std::memmove(buf, buf + sizeof kRequest, have - sizeof kRequest);
            have -= sizeof kRequest;
        }
    }
}

void NoDelay(int fd) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A TCP echo peer on 127.0.0.1 serving one connection.
struct TcpEcho {
    int listener = -1;
    uint16_t port = 0;
    std::thread thread;

    TcpEcho() {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener, 1);
        socklen_t len = sizeof a;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        thread = std::thread([this] {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                return;
            }
            NoDelay(fd);
            Echo(fd);
            ::close(fd);
        });
    }
    ~TcpEcho() {
        ::shutdown(listener, SHUT_RDWR);  // ends an accept that never came
        if (thread.joinable()) {
            thread.join();
        }
        ::close(listener);
    }
};

// A pseudo-terminal whose master side echoes.
struct PtyEcho {
    int master = -1;
    int slave = -1;
    std::string path;
    std::thread thread;

    PtyEcho() {
        char name[256] = {};
        termios tio{};
        ::cfmakeraw(&tio);
        if (::openpty(&master, &slave, name, &tio, nullptr) != 0) {
            return;
        }
        path = name;
        thread = std::thread([this] { Echo(master); });
    }
    ~PtyEcho() {
        if (slave >= 0) {
            ::close(slave);  // the echo's read ends
        }
        if (thread.joinable()) {
            thread.join();
        }
        if (master >= 0) {
            ::close(master);
        }
    }
};

// One raw round trip: write the request, read the reply in one call.
bool RawRoundTrip(int fd) {
    if (::write(fd, kRequest, sizeof kRequest) != static_cast<ssize_t>(sizeof kRequest)) {
        return false;
    }
    uint8_t buf[sizeof kReply];
    size_t got = 0;
    while (got < sizeof buf) {  // one call in practice; partial replies are continued
        const ssize_t n = ::read(fd, buf + got, sizeof buf - got);
        if (n <= 0) {
            return false;
        }
        got += static_cast<size_t>(n);
    }
    benchmark::DoNotOptimize(buf);
    return buf[8] == kReply[8];
}

// One round trip through a channel: TxBuf, then the reply byte by byte.
bool ChannelRoundTrip(CKyrComBase& ch) {
    if (ch.TxBuf(kRequest, sizeof kRequest) != 1) {
        return false;
    }
    uint8_t last = 0;
    for (size_t i = 0; i < sizeof kReply; ++i) {
        uint8_t b = 0;
        if (ch.RxByte(b) != 1 || ch.LibGetRxCount() != 1) {
            return false;
        }
        last = b;
    }
    benchmark::DoNotOptimize(last);
    return last == kReply[8];
}

void BM_TcpRaw(benchmark::State& state) {
    TcpEcho echo;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(echo.port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        state.SkipWithError("connect failed");
        ::close(fd);
        return;
    }
    NoDelay(fd);
    for (auto _ : state) {
        if (!RawRoundTrip(fd)) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
    ::close(fd);
}

void BM_TcpChannel(benchmark::State& state) {
    TcpEcho echo;
    CKyrComWinsock::SetPortA(echo.port);
    auto ch = std::make_unique<CKyrComWinsock>();
    if (ch->Connect("127.0.0.1") != 1) {
        state.SkipWithError("channel connect failed");
        return;
    }
    for (auto _ : state) {
        if (!ChannelRoundTrip(*ch)) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
    ch->Disconnect();
}

void BM_PtyRaw(benchmark::State& state) {
    PtyEcho echo;
    if (echo.slave < 0) {
        state.SkipWithError("openpty failed");
        return;
    }
    for (auto _ : state) {
        if (!RawRoundTrip(echo.slave)) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
}

void BM_PtyChannel(benchmark::State& state) {
    PtyEcho echo;
    if (echo.slave < 0) {
        state.SkipWithError("openpty failed");
        return;
    }
    CKyrComSerial ch(echo.path);
    if (ch.IsConnected() != 1) {
        state.SkipWithError("serial open failed");
        return;
    }
    for (auto _ : state) {
        if (!ChannelRoundTrip(ch)) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
    ch.Close();
}

// Both kinds alternately in one loop, so that load from elsewhere on the
// machine falls on both alike; reports the time of each and their ratio.
template <typename Raw, typename Chan>
void Alternate(benchmark::State& state, Raw raw, Chan chan) {
    using Clock = std::chrono::steady_clock;
    Clock::duration rawTime{};
    Clock::duration chanTime{};
    int64_t n = 0;
    for (auto _ : state) {
        // Which kind goes first alternates too, so neither profits from order.
        const bool rawFirst = (n % 2) == 0;
        bool okRaw = true;
        bool okChan = true;
        const auto t0 = Clock::now();
        if (rawFirst) {
            okRaw = raw();
        } else {
            okChan = chan();
        }
        const auto t1 = Clock::now();
        if (rawFirst) {
            okChan = chan();
        } else {
            okRaw = raw();
        }
        const auto t2 = Clock::now();
        if (!okRaw || !okChan) {
            state.SkipWithError("round trip failed");
            break;
        }
        rawTime += rawFirst ? t1 - t0 : t2 - t1;
        chanTime += rawFirst ? t2 - t1 : t1 - t0;
        ++n;
    }
    if (n > 0) {
        const double r = std::chrono::duration<double, std::nano>(rawTime).count() / n;
        const double c = std::chrono::duration<double, std::nano>(chanTime).count() / n;
        state.counters["raw_ns"] = r;
        state.counters["channel_ns"] = c;
        state.counters["ratio"] = c / r;
    }
}

void BM_TcpAlternate(benchmark::State& state) {
    TcpEcho rawEcho;
    TcpEcho chanEcho;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(rawEcho.port);
    CKyrComWinsock::SetPortA(chanEcho.port);
    auto ch = std::make_unique<CKyrComWinsock>();
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ch->Connect("127.0.0.1") != 1) {
        state.SkipWithError("connect failed");
        ::close(fd);
        return;
    }
    NoDelay(fd);
    Alternate(state, [&] { return RawRoundTrip(fd); }, [&] { return ChannelRoundTrip(*ch); });
    ch->Disconnect();
    ::close(fd);
}

void BM_PtyAlternate(benchmark::State& state) {
    PtyEcho rawEcho;
    PtyEcho chanEcho;
    if (rawEcho.slave < 0 || chanEcho.slave < 0) {
        state.SkipWithError("openpty failed");
        return;
    }
    CKyrComSerial ch(chanEcho.path);
    if (ch.IsConnected() != 1) {
        state.SkipWithError("serial open failed");
        return;
    }
    Alternate(state, [&] { return RawRoundTrip(rawEcho.slave); },
              [&] { return ChannelRoundTrip(ch); });
    ch.Close();
}

BENCHMARK(BM_TcpAlternate)->UseRealTime();
BENCHMARK(BM_PtyAlternate)->UseRealTime();
BENCHMARK(BM_TcpRaw)->UseRealTime();
BENCHMARK(BM_TcpChannel)->UseRealTime();
BENCHMARK(BM_PtyRaw)->UseRealTime();
BENCHMARK(BM_PtyChannel)->UseRealTime();

// Console output plus the time per round trip of every case, for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) {
                continue;
            }
            const std::string name = run.run_name.function_name;
            if (auto it = run.counters.find("ratio"); it != run.counters.end()) {
                if (run.run_type != Run::RT_Aggregate || run.aggregate_name == "median") {
                    alternate_[name] = it->second.value;
                }
            }
            const double t = run.GetAdjustedRealTime();
            if (run.run_type == Run::RT_Aggregate) {
                if (run.aggregate_name == "median") {
                    median_[name] = t;
                }
            } else {
                last_[name] = t;
            }
        }
    }

    void PrintRatios() const {
        const std::pair<const char*, const char*> pairs[] = {
            {"BM_TcpChannel", "BM_TcpRaw"},
            {"BM_PtyChannel", "BM_PtyRaw"},
        };
        for (const auto& [channel, raw] : pairs) {
            const double c = Time(channel);
            const double r = Time(raw);
            if (c > 0 && r > 0) {
                std::printf("ratio %s / %s = %.3f\n", channel, raw, c / r);
            }
        }
        for (const auto& [name, ratio] : alternate_) {
            std::printf("ratio channel / raw in %s = %.3f\n", name.c_str(), ratio);
        }
    }

private:
    double Time(const std::string& name) const {
        if (auto it = median_.find(name); it != median_.end()) {
            return it->second;
        }
        if (auto it = last_.find(name); it != last_.end()) {
            return it->second;
        }
        return 0;
    }

    std::map<std::string, double> alternate_;
    std::map<std::string, double> median_;
    std::map<std::string, double> last_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
