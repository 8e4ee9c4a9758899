// Whole status transactions through the engine over loopback TCP, of a hand
// reader and of a finger reader, against the same round trip done with a raw
// socket and against libmodbus reading three
// holding registers over loopback TCP, all in one run.
//
// Every benchmark reports transactions per second (items_per_second) and the
// CPU time of the whole process per transaction (cpu_us_per_txn: caller,
// engine threads and the responder or server thread together).
//
// By default each benchmark runs 5 times, interleaved in random order so that
// a noisy machine weighs on all of them alike, and the program ends with the
// ratios of the medians:
//   ./build/bench/bench_engine
// and pinned to two processors, then on all of them:
//   bench/run_pinned.sh build 0,1
// Options of Google Benchmark given on the command line take precedence
// (e.g. --benchmark_repetitions=9).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "rdraccess/finger_reader.h"
#include "rdraccess/hand_reader.h"
#include "rdraccess/handle_channel.h"
#include "rdraccess/network.h"
#include "rdraccess/status.h"
#include "tests/protocol/responder.h"

#ifdef RDR_HAVE_MODBUS
#include <modbus.h>
#endif

using namespace Tarnwick::RdrAccess;

namespace {

double ProcessCpuUs() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

void Report(benchmark::State& state, double cpuStart) {
    const auto n = static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations());
    state.counters["cpu_us_per_txn"] = (ProcessCpuUs() - cpuStart) / (n > 0 ? n : 1);
}

// Status transactions of one reader kind at address 1 through the engine,
// against a responder that answers every frame with `reply`. `command` runs
// the path every command takes: lock, acquire, start, release.
template <class Reader, class Command>
void StatusTransactions(benchmark::State& state, const rdrtest::Bytes& reply, Command command) {
    auto pair = rdrtest::MakeTcp();
    if (!pair.ok()) {
        state.SkipWithError("no loopback TCP");
        return;
    }
    rdrtest::Responder responder(pair.device);
    responder.SetDefault(rdrtest::Action::Send(reply));
    auto channel = std::make_unique<CKyrComHandle>(TCP, pair.host);
    channel->SetRxTimeout(1000);
    // As the TCP channel has its own sockets read.
    channel->LibAllowBlockingReads();
    CKyrNetwork net(std::move(channel));
    Reader reader(&net, 1);
    for (int i = 0; i < 100; ++i) command(reader);
    const double cpu = ProcessCpuUs();
    for (auto _ : state) {
        if (command(reader) != 1) {
            state.SkipWithError("transaction failed");
            break;
        }
    }
    Report(state, cpu);
    reader.Dispose();
    net.Dispose();
    responder.Stop();
}

void BM_EngineStatusTransaction(benchmark::State& state) {
    KYR_STATUS st;
    CKyrStatus codec(&st);
    StatusTransactions<CKyrHandReader>(state, rdrtest::StatusReply(1, 2, 3), [&](CKyrHandReader& r) {
        return r.DoCommand(KYR_CMD_SEND_STATUS_CRC, nullptr, &codec);
    });
}

// The same on a finger reader: twice the bytes each way, the hexadecimal
// text decoded byte by byte.
void BM_FingerStatusTransaction(benchmark::State& state) {
    KYR_ML_STATUS st;
    CKyrMLStatus codec(&st, KYR_ML_CMD_SEND_STATUS_CRC);
    StatusTransactions<CKyrFingerReader>(state, rdrtest::FingerStatus(0x30, 1, 2, 3), [&](CKyrFingerReader& r) {
        return r.DoCommand(KYR_ML_CMD_SEND_STATUS_CRC, nullptr, &codec);
    });
}

void BM_RawSocketRoundTrip(benchmark::State& state) {
    auto pair = rdrtest::MakeTcp();
    if (!pair.ok()) {
        state.SkipWithError("no loopback TCP");
        return;
    }
    rdrtest::Responder responder(pair.device);
    const rdrtest::Bytes reply = rdrtest::StatusReply(1, 2, 3);
    responder.SetDefault(rdrtest::Action::Send(reply));
    const uint8_t request[] = {0xFF, 0x0A, 0x01, 0x44, 0x00, 0x38, 0xF6, 0xFF};
    uint8_t in[64];
    auto roundTrip = [&] {
        if (::write(pair.host, request, sizeof request) != static_cast<ssize_t>(sizeof request))
            return false;
        size_t got = 0;
        while (got < reply.size()) {
            const ssize_t n = ::read(pair.host, in + got, sizeof in - got);
            if (n <= 0) return false;
            got += static_cast<size_t>(n);
        }
        return true;
    };
    for (int i = 0; i < 100; ++i) roundTrip();
    const double cpu = ProcessCpuUs();
    for (auto _ : state) {
        if (!roundTrip()) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
    Report(state, cpu);
    responder.Stop();
}

#ifdef RDR_HAVE_MODBUS
void BM_ModbusReadThreeRegisters(benchmark::State& state) {
    modbus_t* server = modbus_new_tcp("127.0.0.1", 0);
    modbus_mapping_t* map = modbus_mapping_new(0, 0, 16, 0);
    int listener = server ? modbus_tcp_listen(server, 1) : -1;
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (!server || !map || listener < 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        state.SkipWithError("libmodbus server could not start");
        if (map) modbus_mapping_free(map);
        if (server) modbus_free(server);
        return;
    }
    for (int i = 0; i < 3; ++i) map->tab_registers[i] = static_cast<uint16_t>(0x1111 * (i + 1));
    std::thread serve([&] {
        if (modbus_tcp_accept(server, &listener) < 0) return;
        uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
        for (;;) {
            const int n = modbus_receive(server, query);
            if (n > 0) {
                modbus_reply(server, query, n, map);
            } else if (n < 0) {
                break;  // the client closed the connection
            }
        }
    });
    modbus_t* client = modbus_new_tcp("127.0.0.1", ntohs(addr.sin_port));
    const bool connected = client && modbus_connect(client) == 0;
    uint16_t regs[3];
    if (connected) {
        for (int i = 0; i < 100; ++i) modbus_read_registers(client, 0, 3, regs);
        const double cpu = ProcessCpuUs();
        for (auto _ : state) {
            if (modbus_read_registers(client, 0, 3, regs) != 3) {
                state.SkipWithError("read failed");
                break;
            }
        }
        Report(state, cpu);
    } else {
        state.SkipWithError("libmodbus client could not connect");
    }
    if (client) {
        modbus_close(client);
        modbus_free(client);
    }
    if (!connected) ::shutdown(listener, SHUT_RDWR);
    serve.join();
    ::close(listener);
    modbus_close(server);
    modbus_free(server);
    modbus_mapping_free(map);
}
BENCHMARK(BM_ModbusReadThreeRegisters)->UseRealTime()->MinTime(1.0);
#endif

}  // namespace

BENCHMARK(BM_EngineStatusTransaction)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_FingerStatusTransaction)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_RawSocketRoundTrip)->UseRealTime()->MinTime(1.0);

namespace {

// The console report, keeping the time and CPU per transaction of every
// benchmark: the median over the repetitions, or the single run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(OO_None) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.error_occurred) continue;
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if (r.run_type == Run::RT_Aggregate && !median) continue;
            Samples& s = median ? m_medians[r.run_name.function_name] : m_samples[r.run_name.function_name];
            s.realUs.push_back(r.GetAdjustedRealTime() / 1000.0);  // reported in ns
            const auto cpu = r.counters.find("cpu_us_per_txn");
            if (cpu != r.counters.end()) s.cpuUs.push_back(cpu->second.value);
            if (!median) ++m_runs[r.run_name.function_name];
            else m_runs[r.run_name.function_name] = static_cast<size_t>(r.repetitions);
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Median time per transaction (microseconds) of a benchmark, 0 if none.
    double MedianUs(const std::string& name) const { return Median(name, &Samples::realUs); }
    double MedianCpuUs(const std::string& name) const { return Median(name, &Samples::cpuUs); }
    size_t Count(const std::string& name) const {
        const auto it = m_runs.find(name);
        return it == m_runs.end() ? 0 : it->second;
    }

private:
    struct Samples {
        std::vector<double> realUs;
        std::vector<double> cpuUs;
    };
    double Median(const std::string& name, std::vector<double> Samples::*field) const {
        auto it = m_medians.find(name);
        if (it == m_medians.end()) it = m_samples.find(name);
        if (it == m_samples.end() || (it->second.*field).empty()) return 0;
        std::vector<double> v = it->second.*field;
        std::sort(v.begin(), v.end());
        const size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }
    std::map<std::string, Samples> m_samples;
    std::map<std::string, Samples> m_medians;
    std::map<std::string, size_t> m_runs;
};

}  // namespace

int main(int argc, char** argv) {
    // Defaults first, so that the same options given on the command line win.
    std::vector<char*> args{argv[0]};
    char repetitions[] = "--benchmark_repetitions=5";
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    char aggregates[] = "--benchmark_report_aggregates_only=true";
    args.push_back(repetitions);
    args.push_back(interleave);
    args.push_back(aggregates);
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const double engine = reporter.MedianUs("BM_EngineStatusTransaction");
    if (engine <= 0) return 0;
    std::printf("\nMedians of %zu runs: engine status transaction %.1f us (%.1fk/s), %.0f us CPU\n",
                reporter.Count("BM_EngineStatusTransaction"), engine, 1000.0 / engine,
                reporter.MedianCpuUs("BM_EngineStatusTransaction"));
    const double finger = reporter.MedianUs("BM_FingerStatusTransaction");
    if (finger > 0) {
        std::printf("  %-38s %.1f us (%.1fk/s), %.0f us CPU; finger / hand transaction time: %.2f\n",
                    "FingerStatusTransaction", finger, 1000.0 / finger,
                    reporter.MedianCpuUs("BM_FingerStatusTransaction"), finger / engine);
    }
    for (const char* other : {"BM_ModbusReadThreeRegisters", "BM_RawSocketRoundTrip"}) {
        const double us = reporter.MedianUs(other);
        if (us <= 0) continue;
        std::printf("  %-38s %.1f us (%.1fk/s), %.0f us CPU; engine transactions per second / "
                    "these: %.2f\n",
                    other + 3, us, 1000.0 / us, reporter.MedianCpuUs(other), us / engine);
    }
    return 0;
}
