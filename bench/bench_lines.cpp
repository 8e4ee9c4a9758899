// What a line costs beside its transactions, with the readers served by a
// child process (forked before the host opens anything) so that every figure
// is the host's own:
//
//   BM_IdleLines/N          N TCP lines opened, each with a network and a hand
//                           reader, and left idle: threads, descriptors and
//                           resident memory per line (from /proc/self), and
//                           how many lines opened under a descriptor limit of
//                           20000.
//   BM_SharedLine/T         T threads on T hand readers of one line: status
//                           transactions per second and host CPU per call.
//   BM_PacedReceive/R       a datalog dump on a line paced at R bit/s: host
//                           CPU per received byte.
//   BM_FingerUserGet        a finger user read back over an unpaced line:
//                           clock reads of the reply scanners per received
//                           byte and host CPU per transaction.
//   BM_HandUserGetByText    allocations per hand user get by text identifier.
//   BM_LineFairness/N       N lines, one thread each, polled for a fixed time:
//                           the most and fewest transactions of a line
//                           (fairness = max/min).
//
//   build/bench/bench_lines
//   taskset -c 0,1 build/bench/bench_lines
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "rdraccess/finger_reader.h"
#include "rdraccess/finger_user.h"
#include "rdraccess/hand_reader.h"
#include "rdraccess/network.h"
#include "rdraccess/network_channel.h"
#include "rdraccess/sim.h"
#include "rdraccess/status.h"

using namespace Tarnwick::RdrAccess;
using namespace Tarnwick::RdrAccess::Sim;

// Every allocation of the process is counted.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
// The replaced operators below add to this counter on whichever thread allocates, and
// BM_HandUserGetByText uses the difference of two readings. A forked child counts in its own copy,
// so the simulator's allocations stay out of the host's figure.
std::atomic<uint64_t> g_allocations{0};
}

void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // A request for zero bytes must still yield a non-null pointer, so it becomes malloc(1). The
    // memory comes from malloc, which is why the delete forms below end in free.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Forwards to the single-object form, so an array allocation is counted once, there.
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace Tarnwick::RdrAccess::detail {
uint64_t KyrScanClockReads() noexcept;
}

namespace {

// User plus system time of all threads of this process, in microseconds: 1 s 250000 us of user
// time and 50000 us of system time give 1300000. RUSAGE_SELF leaves out child processes, so the
// simulator's work is not charged to the host.
double ProcessCpuUs() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// Returns the number behind "name:", or -1 when the file cannot be opened or has no such field.
// strtol stops at the unit, so "VmRSS:   5120 kB" gives 5120.
long StatusField(const char* name) {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long value = -1;
    const size_t len = std::strlen(name);
    while (std::fgets(line, sizeof line, f)) {
        // The colon test demands the whole field name, so a name that merely begins a longer one
        // does not match. line[len] is in bounds because len equal characters were just found
        // before it.
        if (std::strncmp(line, name, len) == 0 && line[len] == ':') {
            value = std::strtol(line + len + 1, nullptr, 10);
            break;
        }
    }
    std::fclose(f);
    return value;
}

// With descriptors 0, 1 and 2 open the directory lists six entries while it is being read, and the
// result is 3. -1 means that it could not be opened.
long OpenDescriptors() {
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return -1;
    long n = 0;
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
    return n - 3;  // ".", ".." and the directory's own descriptor
}

// A child process forked before the host opens anything: it runs `serve`
// and reports what it writes to the pipe; it ends when the host closes its
// end of the control pipe.
class Child {
public:
    // `serve` gets the write end of the report pipe and the read end of the control pipe. Its
    // return ends the child through _exit, which skips the exit handlers and stdio buffers copied
    // from the host. A failed pipe or fork is not thrown; it shows later as Read returning false.
    template <class Serve>
    explicit Child(Serve serve) {
        int report[2];
        int control[2];
        if (::pipe(report) != 0) return;
        if (::pipe(control) != 0) {
            ::close(report[0]);
            ::close(report[1]);
            return;
        }
        // Each side closes the ends it does not use. If the host kept report[1], its read would
        // not see end of file when the child died; if the child kept control[1], the host's close
        // would not wake it.
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(report[0]);
            ::close(control[1]);
            serve(report[1], control[0]);
            ::_exit(0);
        }
        ::close(report[1]);
        ::close(control[0]);
        m_report = report[0];
        m_control = control[1];
    }
    // Closing m_control is the stop signal: the child sees end of file there and `serve` returns.
    // The host checks for the exit up to 500 times, 10 ms apart, so about 5 s, then kills the
    // child. It reaps the child either way, which leaves no zombie.
    ~Child() {
        if (m_control >= 0) ::close(m_control);
        if (m_report >= 0) ::close(m_report);
        if (m_pid > 0) {
            int status = 0;
            for (int i = 0; i < 500; ++i) {
                if (::waitpid(m_pid, &status, WNOHANG) == m_pid) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
        }
    }
    // Reads `n` 16-bit numbers the child reported.
    bool Read(std::vector<uint16_t>& out, size_t n) {
        // A pipe may deliver the bytes in pieces, so the loop goes on until all have come: 1024
        // ports need 2048 bytes. End of file or an error before that returns false and leaves
        // `out` only partly filled.
        out.resize(n);
        size_t got = 0;
        auto* p = reinterpret_cast<uint8_t*>(out.data());
        while (got < n * 2) {
            const ssize_t r = ::read(m_report, p + got, n * 2 - got);
            if (r <= 0) return false;
            got += static_cast<size_t>(r);
        }
        return true;
    }

private:
    // -1 marks what was never opened or forked. The destructor must test m_pid first, because kill
    // and waitpid give a pid of -1 a wider meaning than one child.
    pid_t m_pid = -1;
    int m_report = -1;
    int m_control = -1;
};

// Child side: serves `lines` simulated lines, each with `readers` hand
// readers (or one finger reader) at addresses from 1 on, paced at `rate`.
void ServeSimLines(int report, int control, int lines, int readers, uint32_t rate, bool finger) {
    // Servers are given their line by reference. Each line therefore sits on the heap, where
    // growth of the vector does not move it, and simLines is declared first so that it is
    // destroyed after the servers.
    std::vector<std::unique_ptr<SimLine>> simLines;
    std::vector<std::unique_ptr<SimServer>> servers;
    for (int i = 0; i < lines; ++i) {
        auto line = std::make_unique<SimLine>();
        for (int a = 1; a <= readers; ++a) {
            if (finger) {
                SimFingerReaderConfig cfg;
                cfg.address = static_cast<uint8_t>(a);
                cfg.promDate = "00.20 2024-01-01";
                line->AddFingerReader(cfg);
            } else {
                SimReaderConfig cfg;
                cfg.address = static_cast<uint8_t>(a);
                SimHandReader& r = line->AddReader(cfg);
                // Forty entries cover the 20 that BM_PacedReceive asks for in its 2 iterations of
                // 10 reads.
                for (int k = 0; k < 40; ++k) r.LogEvent(KYR_DLF_IDENTITY_VERIFIED, SimId{0, 0, 0, 0, 1}, {});
                SimUserImage u{};
                // This is the user that BM_HandUserGetByText looks up as "0000000001": ten digits
                // over five bytes put the 1 in the last byte.
                u[4] = 1;
                r.AddUser(u);
            }
        }
        line->SetLineRate(rate);
        auto server = SimServer::ListenTcp(*line, 0);
        const uint16_t port = server ? server->Port() : 0;
        if (::write(report, &port, sizeof port) != sizeof port) break;
        simLines.push_back(std::move(line));
        servers.push_back(std::move(server));
    }
    // The host never writes to the control pipe, so this read blocks until the host closes its end
    // and then returns 0.
    char c;
    while (::read(control, &c, 1) > 0) {
    }
    for (auto& s : servers)
        if (s) s->Stop();
}

// Child side: accepts every connection on a loopback port and holds it.
void ServeAcceptOnly(int report, int control) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // sin_port is still 0 here, so the kernel picks a free port and getsockname reads it back for
    // the report.
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 4096) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        const uint16_t zero = 0;
        (void)!::write(report, &zero, sizeof zero);
        return;
    }
    const uint16_t port = ntohs(a.sin_port);
    if (::write(report, &port, sizeof port) != sizeof port) return;
    std::vector<int> held;
    for (;;) {
        pollfd fds[2] = {{s, POLLIN, 0}, {control, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        // Tested before the listener: as the host writes nothing here, an event on this pipe means
        // that the host has closed its end.
        if (fds[1].revents != 0) break;
        if (fds[0].revents & POLLIN) {
            const int c = ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
            // Kept open until the end, because closing it would disconnect the host line at the
            // other side.
            if (c >= 0) held.push_back(c);
        }
    }
    for (int c : held) ::close(c);
}

// One host line: a TCP channel to 127.0.0.1:port, its network and a reader
// at each of `readers` addresses.
template <class Reader = CKyrHandReader>
struct HostLine {
    // The port is set by a static call and not on the channel, so it has to be set right before
    // Connect, and the callers build their lines one after another. A failed connect leaves the
    // reader list empty, which is what ok() tests.
    HostLine(uint16_t port, int readers) {
        CKyrComWinsock::SetPortA(port);
        auto sock = std::make_unique<CKyrComWinsock>();
        if (sock->Connect("127.0.0.1") != 1) return;
        sock->SetRxTimeout(10000);
        net = std::make_unique<CKyrNetwork>(std::move(sock));
        for (int a = 1; a <= readers; ++a)
            this->readers.push_back(std::make_unique<Reader>(net.get(), static_cast<uint8_t>(a)));
    }
    ~HostLine() {
        // The readers were given the raw pointer net.get(), so they go before the network.
        readers.clear();
        net.reset();
    }
    bool ok() const { return !readers.empty(); }

    std::unique_ptr<CKyrNetwork> net;
    std::vector<std::unique_ptr<Reader>> readers;
};

// Takes threads, descriptors and resident memory before the lines open and again while they are
// idle, and divides the growth by the lines that did open: 3000 more descriptors over 1000 lines
// would give 3.
void BM_IdleLines(benchmark::State& state) {
    const int want = static_cast<int>(state.range(0));
    rlimit old{};
    ::getrlimit(RLIMIT_NOFILE, &old);
    rlimit lim = old;
    // The soft limit becomes 20000, or the hard limit where that is smaller: a hard limit of 4096
    // gives 4096. It is set before the fork because the child inherits it and needs a descriptor
    // for each connection it holds.
    lim.rlim_cur = std::min<rlim_t>(old.rlim_max, 20000);
    ::setrlimit(RLIMIT_NOFILE, &lim);
    Child child([](int report, int control) { ServeAcceptOnly(report, control); });
    std::vector<uint16_t> port;
    if (!child.Read(port, 1) || port[0] == 0) {
        state.SkipWithError("no listener");
        return;
    }
    for (auto _ : state) {
        const long threads0 = StatusField("Threads");
        const long fds0 = OpenDescriptors();
        const long rss0 = StatusField("VmRSS");
        std::vector<std::unique_ptr<HostLine<>>> lines;
        lines.reserve(static_cast<size_t>(want));
        for (int i = 0; i < want; ++i) {
            // A line that finds no descriptor left ends the count.
            try {
                auto l = std::make_unique<HostLine<>>(port[0], 1);
                if (!l->ok()) break;
                lines.push_back(std::move(l));
            } catch (const std::exception&) {
                break;
            }
        }
        // Longer than the idle time after which a line's threads end.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        // The floor of 1 keeps the divisions defined when no line opened.
        const double n = static_cast<double>(std::max<size_t>(lines.size(), 1));
        state.counters["lines"] = static_cast<double>(lines.size());
        state.counters["threads/line"] = static_cast<double>(StatusField("Threads") - threads0) / n;
        state.counters["fds/line"] = static_cast<double>(OpenDescriptors() - fds0) / n;
        state.counters["rss_kb/line"] = static_cast<double>(StatusField("VmRSS") - rss0) / n;
        // The counters above are read while the lines are still open; closing them is then kept
        // out of the reported time.
        state.PauseTiming();
        lines.clear();
        state.ResumeTiming();
    }
    ::setrlimit(RLIMIT_NOFILE, &old);
}
BENCHMARK(BM_IdleLines)->Arg(1000)->Arg(10000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Thread t uses readers[t] alone, so the threads share the line but not a reader object. Four
// readers are made whatever T is, so T must not exceed 4.
void BM_SharedLine(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    Child child([](int report, int control) { ServeSimLines(report, control, 1, 4, 0, false); });
    std::vector<uint16_t> port;
    if (!child.Read(port, 1) || port[0] == 0) {
        state.SkipWithError("no simulator");
        return;
    }
    HostLine<> line(port[0], 4);
    if (!line.ok()) {
        state.SkipWithError("no line");
        return;
    }
    constexpr int kCallsPerThread = 2000;
    double calls = 0;
    double cpu = 0;
    for (auto _ : state) {
        const double cpu0 = ProcessCpuUs();
        std::atomic<int> failures{0};
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                KYR_STATUS st;
                for (int i = 0; i < kCallsPerThread; ++i) {
                    if (line.readers[static_cast<size_t>(t)]->CmdGetStatus(&st) != 1) {
                        failures.fetch_add(1);
                        return;
                    }
                }
            });
        }
        for (auto& w : workers) w.join();
        cpu += ProcessCpuUs() - cpu0;
        // With 4 threads this adds 8000 calls. The sum assumes that no worker left early; if one
        // did, the run is marked as an error just below.
        calls += static_cast<double>(threads) * kCallsPerThread;
        if (failures.load() != 0) {
            state.SkipWithError("a transaction failed");
            break;
        }
    }
    // kIsRate divides the calls by the run's time, which UseRealTime makes wall-clock time, while
    // the CPU figure is a plain quotient.
    state.counters["tx/s"] = benchmark::Counter(calls, benchmark::Counter::kIsRate);
    state.counters["cpu_us/call"] = calls > 0 ? cpu / calls : 0;
}
BENCHMARK(BM_SharedLine)->Arg(1)->Arg(4)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PacedReceive(benchmark::State& state) {
    const auto rate = static_cast<uint32_t>(state.range(0));
    Child child([rate](int report, int control) { ServeSimLines(report, control, 1, 1, rate, false); });
    std::vector<uint16_t> port;
    if (!child.Read(port, 1) || port[0] == 0) {
        state.SkipWithError("no simulator");
        return;
    }
    HostLine<> line(port[0], 1);
    if (!line.ok()) {
        state.SkipWithError("no line");
        return;
    }
    CKyrHandReader& reader = *line.readers[0];
    double cpu = 0;
    double bytes = 0;
    for (auto _ : state) {
        const uint64_t rx0 = reader.GetRxByteCount();
        const double cpu0 = ProcessCpuUs();
        KYR_DATALOG log;
        for (int i = 0; i < 10; ++i) {
            if (reader.CmdGetDatalog(log) != 1) {
                state.SkipWithError(reader.ErrorText().c_str());
                return;
            }
        }
        // CPU time and received bytes are summed over the iterations and divided once at the end.
        // Time spent asleep waiting for the paced line adds nothing, but wakeups do.
        cpu += ProcessCpuUs() - cpu0;
        bytes += static_cast<double>(reader.GetRxByteCount() - rx0);
    }
    state.counters["rx_bytes"] = bytes;
    state.counters["cpu_us/rx_byte"] = bytes > 0 ? cpu / bytes : 0;
}
BENCHMARK(BM_PacedReceive)->Arg(9600)->Arg(115200)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_FingerUserGet(benchmark::State& state) {
    Child child([](int report, int control) { ServeSimLines(report, control, 1, 1, 0, true); });
    std::vector<uint16_t> port;
    if (!child.Read(port, 1) || port[0] == 0) {
        state.SkipWithError("no simulator");
        return;
    }
    HostLine<CKyrFingerReader> line(port[0], 1);
    if (!line.ok()) {
        state.SkipWithError("no line");
        return;
    }
    CKyrFingerReader& reader = *line.readers[0];
    // Asked once up front, so that fetching the reader information does not fall into the counted
    // transactions.
    reader.GetFlashVersion();
    KYR_ML_USER user;
    user.pUserHeader.pID.SetID("Bench1");
    // The first template repeats the low byte of k and the second holds its complement: k = 1
    // gives 0x01 and 0xFE. Over 800 bytes each template contains all 256 byte values.
    for (size_t k = 0; k < 800; ++k) {
        user.pUserTemplate[0].str[k] = static_cast<uint8_t>(k);
        user.pUserTemplate[1].str[k] = static_cast<uint8_t>(~k);
    }
    if (reader.CmdPutUser(user) != 1) {
        state.SkipWithError(reader.ErrorText().c_str());
        return;
    }
    // The baselines are taken after the put, so the counters cover the gets alone.
    const uint64_t rx0 = reader.GetRxByteCount();
    const uint64_t clocks0 = detail::KyrScanClockReads();
    const double cpu0 = ProcessCpuUs();
    for (auto _ : state) {
        KYR_ML_USER back;
        if (reader.CmdGetUserByID(user.pUserHeader.pID, back) != 1) {
            state.SkipWithError(reader.ErrorText().c_str());
            return;
        }
    }
    const double n = static_cast<double>(std::max<int64_t>(state.iterations(), 1));
    const double rx = static_cast<double>(reader.GetRxByteCount() - rx0);
    state.counters["cpu_us/get"] = (ProcessCpuUs() - cpu0) / n;
    state.counters["clock_reads/rx_byte"] =
        rx > 0 ? static_cast<double>(detail::KyrScanClockReads() - clocks0) / rx : 0;
}
// With a minimum time instead of a fixed count, the library may call the function several times
// with growing iteration counts; each call forks its own child and stores the user again.
BENCHMARK(BM_FingerUserGet)->UseRealTime()->MinTime(1.0);

void BM_HandUserGetByText(benchmark::State& state) {
    Child child([](int report, int control) { ServeSimLines(report, control, 1, 1, 0, false); });
    std::vector<uint16_t> port;
    if (!child.Read(port, 1) || port[0] == 0) {
        state.SkipWithError("no simulator");
        return;
    }
    HostLine<> line(port[0], 1);
    if (!line.ok()) {
        state.SkipWithError("no line");
        return;
    }
    CKyrHandReader& reader = *line.readers[0];
    KYR_USER_RECORD user;
    // This first get proves that the user exists and lets one-time allocations happen before a0 is
    // read.
    if (reader.CmdGetUser("0000000001", user) != 1) {
        state.SkipWithError(reader.ErrorText().c_str());
        return;
    }
    const uint64_t a0 = g_allocations.load();
    for (auto _ : state) {
        if (reader.CmdGetUser("0000000001", user) != 1) {
            state.SkipWithError(reader.ErrorText().c_str());
            return;
        }
    }
    state.counters["allocs/get"] =
        static_cast<double>(g_allocations.load() - a0) / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
}
BENCHMARK(BM_HandUserGetByText)->UseRealTime()->MinTime(0.5);

void BM_LineFairness(benchmark::State& state) {
    const int lines = static_cast<int>(state.range(0));
    rlimit old{};
    ::getrlimit(RLIMIT_NOFILE, &old);
    rlimit lim = old;
    lim.rlim_cur = std::min<rlim_t>(old.rlim_max, 20000);
    ::setrlimit(RLIMIT_NOFILE, &lim);
    // The child holds a listener and a connection for each line, so it raises its soft limit to
    // the hard one. Limits belong to a process, so the host's stays as set above.
    Child child([lines](int report, int control) {
        rlimit l{};
        ::getrlimit(RLIMIT_NOFILE, &l);
        l.rlim_cur = l.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &l);
        ServeSimLines(report, control, lines, 1, 0, false);
    });
    std::vector<uint16_t> ports;
    if (!child.Read(ports, static_cast<size_t>(lines))) {
        state.SkipWithError("no simulator");
        return;
    }
    std::vector<std::unique_ptr<HostLine<>>> host;
    for (uint16_t p : ports) {
        auto l = std::make_unique<HostLine<>>(p, 1);
        if (!l->ok()) break;
        host.push_back(std::move(l));
    }
    // Unlike BM_IdleLines, a partly opened set is an error here, because the spread is meant for
    // exactly N lines.
    if (host.size() != ports.size()) {
        state.SkipWithError("not every line opened");
        return;
    }
    for (auto _ : state) {
        // Thread i writes counts[i] alone and the vector is read after the joins, so plain
        // integers are enough.
        std::vector<uint64_t> counts(host.size(), 0);
        std::atomic<bool> stop{false};
        std::atomic<int> ready{0};
        std::vector<std::thread> workers;
        for (size_t i = 0; i < host.size(); ++i) {
            workers.emplace_back([&, i] {
                KYR_STATUS st;
                ready.fetch_add(1);
                while (!stop.load(std::memory_order_relaxed)) {
                    // A line that fails stops counting, so its low count shows up in the minimum.
                    if (host[i]->readers[0]->CmdGetStatus(&st) != 1) return;
                    ++counts[i];
                }
            });
        }
        // Waits until the threads have started, at most 1000 times 5 ms, so that a late start does
        // not pass for an unfair line.
        for (int i = 0; i < 1000 && ready.load() < lines; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::seconds(3));
        // Workers look at the flag between transactions, so one under way is finished and counted
        // before the join.
        stop.store(true);
        for (auto& w : workers) w.join();
        const auto [lo, hi] = std::minmax_element(counts.begin(), counts.end());
        uint64_t total = 0;
        for (uint64_t c : counts) total += c;
        state.counters["tx/s"] = static_cast<double>(total) / 3.0;
        state.counters["min"] = static_cast<double>(*lo);
        state.counters["max"] = static_cast<double>(*hi);
        // Counts of 300 and 200 give 1.5. 1e9 stands for the ratio when some line completed
        // nothing, which would otherwise divide by zero.
        state.counters["max/min"] = *lo > 0 ? static_cast<double>(*hi) / static_cast<double>(*lo) : 1e9;
    }
    host.clear();
    ::setrlimit(RLIMIT_NOFILE, &old);
}
BENCHMARK(BM_LineFairness)->Arg(1024)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
