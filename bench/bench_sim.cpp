// Whole command transactions against the reader simulator: status
// transactions per second over loopback TCP and a pseudo-terminal, and a
// datalog dump, a data-bank export and a full finger user put and read back
// (three fragments each way) on a line paced at 9600 and 115200 bit/s,
// compared with the wire time of the same bytes (10 bits a byte).
//
//   build/bench/bench_sim
//
// Counters: tx/s (transactions per second), wire_ms (the line's own time for
// the bytes of one iteration), ratio (measured time over wire time; 1.0 is
// the line's limit).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "rdraccess/finger_reader.h"
#include "rdraccess/finger_user.h"
#include "rdraccess/hand_reader.h"
#include "rdraccess/network.h"
#include "rdraccess/network_channel.h"
#include "rdraccess/serial.h"
#include "rdraccess/sim.h"

using namespace Tarnwick::RdrAccess;
using namespace Tarnwick::RdrAccess::Sim;

namespace {

enum class Kind { Tcp, Pty };

// A host network with one hand reader at address 1 on a simulated line.
struct Bench {
    explicit Bench(Kind kind, uint32_t rate = 0) {
        SimReaderConfig cfg;
        cfg.address = 1;
        sim = &line.AddReader(cfg);
        line.SetLineRate(rate);
        std::unique_ptr<CKyrComHandle> com;
        if (kind == Kind::Tcp) {
            server = SimServer::ListenTcp(line, 0);
            if (!server) return;
            CKyrComWinsock::SetPortA(server->Port());
            auto sock = std::make_unique<CKyrComWinsock>();
            if (sock->Connect("127.0.0.1") != 1) return;
            com = std::move(sock);
        } else {
            server = SimServer::OpenPty(line);
            if (!server) return;
            auto serial = std::make_unique<CKyrComSerial>();
            if (serial->Create(server->SlavePath()) != 1) return;
            com = std::move(serial);
        }
        com->SetRxTimeout(10000);
        net = std::make_unique<CKyrNetwork>(std::move(com));
        reader = std::make_unique<CKyrHandReader>(net.get(), 1);
    }
    ~Bench() {
        reader.reset();
        net.reset();
        if (server) server->Stop();
    }
    bool ok() const { return reader != nullptr; }
    uint64_t LineBytes() const {
        const SimLineStats st = line.GetStats();
        return st.bytesIn + st.bytesOut;
    }

    SimLine line;
    SimHandReader* sim = nullptr;
    std::unique_ptr<SimServer> server;
    std::unique_ptr<CKyrNetwork> net;
    std::unique_ptr<CKyrHandReader> reader;
};

void StatusTransactions(benchmark::State& state, Kind kind) {
    Bench b(kind);
    if (!b.ok()) {
        state.SkipWithError("no line");
        return;
    }
    KYR_STATUS st;
    for (auto _ : state) {
        if (b.reader->CmdGetStatus(&st) != 1) {
            state.SkipWithError(b.reader->ErrorText().c_str());
            break;
        }
    }
    state.counters["tx/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                benchmark::Counter::kIsRate);
}

void BM_StatusTcp(benchmark::State& state) { StatusTransactions(state, Kind::Tcp); }
void BM_StatusPty(benchmark::State& state) { StatusTransactions(state, Kind::Pty); }
BENCHMARK(BM_StatusTcp)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_StatusPty)->UseRealTime()->MinTime(1.0);

// Runs `body` once per iteration on a paced line and reports the measured
// time against the wire time of the bytes the line carried.
template <class Line = Bench, class Prepare, class Body>
void Paced(benchmark::State& state, Prepare prepare, Body body, int transactionsPerIteration) {
    const uint32_t rate = static_cast<uint32_t>(state.range(0));
    Line b(Kind::Tcp, rate);
    if (!b.ok()) {
        state.SkipWithError("no line");
        return;
    }
    double measured = 0;
    double wire = 0;
    for (auto _ : state) {
        state.PauseTiming();
        prepare(b);
        const uint64_t bytes0 = b.LineBytes();
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        if (!body(b)) {
            state.SkipWithError(b.reader->ErrorText().c_str());
            break;
        }
        measured += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        wire += static_cast<double>(b.LineBytes() - bytes0) * 10.0 / rate;
    }
    const double n = static_cast<double>(state.iterations());
    if (n > 0 && wire > 0) {
        state.counters["wire_ms"] = wire / n * 1000.0;
        state.counters["ratio"] = measured / wire;
        state.counters["tx/s"] = benchmark::Counter(n * transactionsPerIteration, benchmark::Counter::kIsRate);
    }
}

constexpr int kDatalogEntries = 20;

void BM_DatalogDumpPaced(benchmark::State& state) {
    Paced(
        state,
        [](Bench& b) {
            for (int i = 0; i < kDatalogEntries; ++i) b.sim->LogEvent(KYR_DLF_IDENTITY_VERIFIED, SimId{0, 0, 0, 0, 1}, {});
        },
        [](Bench& b) {
            KYR_DATALOG log;
            for (int i = 0; i < kDatalogEntries; ++i) {
                if (b.reader->CmdGetDatalog(log) != 1) return false;
            }
            return true;
        },
        kDatalogEntries);
}
BENCHMARK(BM_DatalogDumpPaced)->Arg(9600)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DatalogDumpPaced)->Arg(115200)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DataBankExportPaced(benchmark::State& state) {
    Paced(
        state,
        [](Bench& b) {
            if (b.sim->GetUserCount() != 0) return;
            for (uint32_t i = 1; i <= 256; ++i) {
                SimUserImage u{};
                u[3] = static_cast<uint8_t>(i >> 8);
                u[4] = static_cast<uint8_t>(i);
                b.sim->AddUser(u);
            }
        },
        [](Bench& b) {
            CKyrDataBank bank;
            return b.reader->CmdGetDataBank(0, bank) == 1;
        },
        1);
}
BENCHMARK(BM_DataBankExportPaced)->Arg(9600)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DataBankExportPaced)->Arg(115200)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// A host network with one finger reader at address 1 on a simulated line
// over loopback TCP; the reader's firmware text selects 722-byte fragments.
struct FingerBench {
    FingerBench(Kind, uint32_t rate) {
        SimFingerReaderConfig cfg;
        cfg.address = 1;
        cfg.promDate = "00.20 2024-01-01";
        sim = &line.AddFingerReader(cfg);
        line.SetLineRate(rate);
        server = SimServer::ListenTcp(line, 0);
        if (!server) return;
        CKyrComWinsock::SetPortA(server->Port());
        auto sock = std::make_unique<CKyrComWinsock>();
        if (sock->Connect("127.0.0.1") != 1) return;
        sock->SetRxTimeout(10000);
        net = std::make_unique<CKyrNetwork>(std::move(sock));
        reader = std::make_unique<CKyrFingerReader>(net.get(), 1);
        // The reader information is fetched once here, not inside the timing.
        reader->GetFlashVersion();
    }
    ~FingerBench() {
        reader.reset();
        net.reset();
        if (server) server->Stop();
    }
    bool ok() const { return reader != nullptr; }
    uint64_t LineBytes() const {
        const SimLineStats st = line.GetStats();
        return st.bytesIn + st.bytesOut;
    }

    SimLine line;
    SimFingerReader* sim = nullptr;
    std::unique_ptr<SimServer> server;
    std::unique_ptr<CKyrNetwork> net;
    std::unique_ptr<CKyrFingerReader> reader;
};

// A full finger user (header and both templates) put and read back: three
// fragments each way, six transactions.
void BM_FingerUserPutGetPaced(benchmark::State& state) {
    KYR_ML_USER user;
    user.pUserHeader.pID.SetID("Bench1");
    for (size_t k = 0; k < 800; ++k) {
        user.pUserTemplate[0].str[k] = static_cast<uint8_t>(k);
        user.pUserTemplate[1].str[k] = static_cast<uint8_t>(~k);
    }
    Paced<FingerBench>(
        state, [](FingerBench&) {},
        [&user](FingerBench& b) {
            KYR_ML_USER back;
            return b.reader->CmdPutUser(user) == 1 && b.reader->CmdGetUserByID(user.pUserHeader.pID, back) == 1;
        },
        6);
}
BENCHMARK(BM_FingerUserPutGetPaced)->Arg(9600)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FingerUserPutGetPaced)->Arg(115200)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
