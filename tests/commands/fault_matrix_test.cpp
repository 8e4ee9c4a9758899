// Every fault the simulator can commit, for hand and finger readers, on a
// real pseudo-terminal and on loopback TCP: the command under the fault ends
// within its bound with a named error (or, for the faults a reader survives,
// with the right value), never with a wrong value, and the next command
// succeeds (through the automatic reconnect where the fault took the line
// away).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rdraccess/globals.h"
#include "rdraccess/finger_reader.h"
#include "rdraccess/finger_status.h"
#include "rdraccess/hand_reader.h"
#include "rdraccess/modem.h"
#include "rdraccess/network.h"
#include "rdraccess/network_channel.h"
#include "rdraccess/serial.h"
#include "rdraccess/sim.h"
#include "rdraccess/sim_modem.h"
#include "commands/sim_host.h"
#include "support/log_capture.h"

namespace {

using namespace Tarnwick::RdrAccess;
using namespace Tarnwick::RdrAccess::Sim;
using Clock = std::chrono::steady_clock;

enum class Line { Pty, Tcp, Modem };
enum class Kind { Hand, Finger };

constexpr uint32_t kRxTimeoutMs = 200;
constexpr uint8_t kYearBefore = 11;  // the clock under the fault
constexpr uint8_t kYearAfter = 22;   // the clock the next command must read

struct FaultCase {
    const char* name;
    SimFaultKind kind;
    uint32_t value;
    // KYR_ERROR_NONE: the reader survives the fault and the value is read.
    KYR_ERROR error;
    uint32_t boundMs;  // the command ends within this
};

// The bounds are the receive time-out and what the fault adds to it, with
// room for a loaded machine; none is a speed claim.
const FaultCase kCases[] = {
    {"Noise", SimFaultKind::Noise, 40, KYR_ERROR_NONE, 2000},
    {"BadCheck", SimFaultKind::BadCheck, 0, KYR_ERROR_RESPONSE, 2000},
    {"Silence", SimFaultKind::Silence, 0, KYR_ERROR_RXTIMEOUT, 2000},
    {"CutOff", SimFaultKind::CutReply, 2, KYR_ERROR_RXTIMEOUT, 2000},
    {"Garbage", SimFaultKind::Garbage, 400, KYR_ERROR_RXTIMEOUT, 3000},
    {"Slow", SimFaultKind::SlowReply, 3000, KYR_ERROR_NONE, 2000},
    // 100 ms between bytes: each byte within the receive time-out, the
    // whole reply (1.4 s for a hand reader's clock, 2.8 s for a finger
    // reader's) far past its bound.
    {"Trickle", SimFaultKind::Trickle, 100, KYR_ERROR_RXTIMEOUT, 1500},
    {"WrongCode", SimFaultKind::WrongCode, KYR_RESP_HERE_IS_STATUS, KYR_ERROR_WRONGTYPE, 2000},
    // Later than the receive time-out, within twice it: the next command's
    // drain (quiet for a receive time-out) takes it off the line.
    {"LateReply", SimFaultKind::LateReply, 350, KYR_ERROR_RXTIMEOUT, 2000},
    {"CloseMidReply", SimFaultKind::CloseMidReply, 6, KYR_ERROR_NOT_CONNECTED, 2000},
    {"AdaptorRestart", SimFaultKind::AdaptorRestart, 0, KYR_ERROR_NOT_CONNECTED, 2000},
    {"DeviceGone", SimFaultKind::DeviceGone, 300, KYR_ERROR_NOT_CONNECTED, 2000},
};

// A simulated reader of either kind at address 1 and a host network to it
// over a real pty (reached through a link, as a device name that survives a
// replug), loopback TCP, or a dial-up call through the simulated modem on a
// pty; the automatic reconnect as asked.
struct HostLine {
    HostLine(Line line, Kind kind, uint32_t rxTimeoutMs, bool reconnect) : finger(kind == Kind::Finger) {
        if (finger) {
            SimFingerReaderConfig cfg;
            cfg.address = 1;
            sim.AddFingerReader(cfg);
        } else {
            SimReaderConfig cfg;
            cfg.address = 1;
            sim.AddReader(cfg);
        }
        std::unique_ptr<CKyrComHandle> com;
        if (line == Line::Modem) {
            modem = SimModem::Open(SimLineFarEnd(sim), &error);
            if (!modem) return;
            auto channel = CmdTest::OpenSimModemLine(*modem, error);
            if (error.empty() && channel->MakeCall("5550100") != 1) error = channel->ErrorText();
            com = std::move(channel);
        } else if (line == Line::Pty) {
            server = SimServer::OpenPtyLink(sim, (dir / "ttyReader").string(), &error);
            if (!server) return;
            auto serial = std::make_unique<CKyrComSerial>();
            if (serial->Create(server->SlavePath()) != 1) error = serial->ErrorText();
            com = std::move(serial);
        } else {
            server = SimServer::ListenTcp(sim, 0, &error);
            if (!server) return;
            CKyrComWinsock::SetPortA(server->Port());
            auto sock = std::make_unique<CKyrComWinsock>();
            sock->LibSetConnectTimeout(1000);
            if (sock->Connect("127.0.0.1") != 1) error = sock->ErrorText();
            com = std::move(sock);
        }
        com->SetRxTimeout(rxTimeoutMs);
        net = std::make_unique<CKyrNetwork>(std::move(com));
        net->SetAutoReconnect(reconnect);
        if (finger) {
            fingerReader = std::make_unique<CKyrFingerReader>(net.get(), 1);
        } else {
            handReader = std::make_unique<CKyrHandReader>(net.get(), 1);
        }
        reader().LibSetRetries(1);
    }
    ~HostLine() {
        handReader.reset();
        fingerReader.reset();
        net.reset();  // a call is hung up, its line closed
        if (server) server->Stop();
        if (modem) {
            modem->Stop();
            CKyrComModem::SetModemDevices({});
        }
    }
    HostLine(const HostLine&) = delete;
    HostLine& operator=(const HostLine&) = delete;

    bool ok() const { return (handReader || fingerReader) && error.empty(); }
    CKyrReader& reader() { return finger ? static_cast<CKyrReader&>(*fingerReader) : *handReader; }
    int32_t GetTime(KYR_TIME_DATE& t) { return finger ? fingerReader->CmdGetTime(t) : handReader->CmdGetTime(t); }
    int32_t GetStatus() {
        if (finger) {
            KYR_ML_STATUS st;
            return fingerReader->CmdGetStatus(&st);
        }
        KYR_STATUS st;
        return handReader->CmdGetStatus(&st);
    }
    void SetClockYear(uint8_t year) {
        const std::array<uint8_t, 6> clock{0, 30, 12, 15, 6, year};
        if (finger) {
            sim.FindFingerReader(1)->SetClock(clock);
        } else {
            sim.FindReader(1)->SetClock(clock);
        }
    }

    const bool finger;
    SimLine sim;
    rdrtest::ScratchDir dir{"fault-matrix"};
    std::unique_ptr<SimServer> server;
    std::unique_ptr<SimModem> modem;
    std::unique_ptr<CKyrNetwork> net;
    std::unique_ptr<CKyrHandReader> handReader;
    std::unique_ptr<CKyrFingerReader> fingerReader;
    std::string error;
};

class FaultMatrix : public ::testing::TestWithParam<std::tuple<Kind, Line, FaultCase>> {};

TEST_P(FaultMatrix, NamedErrorWithinBoundNeverAWrongValueAndTheNextCommandSucceeds) {
    const FaultCase& c = std::get<2>(GetParam());
    HostLine host(std::get<1>(GetParam()), std::get<0>(GetParam()), kRxTimeoutMs, true);
    ASSERT_TRUE(host.ok()) << host.error;
    CKyrReader& r = host.reader();
    KYR_TIME_DATE t;
    host.SetClockYear(kYearBefore);
    ASSERT_EQ(host.GetTime(t), 1) << r.ErrorText();
    ASSERT_EQ(t.year, kYearBefore);

    host.sim.InjectFault({c.kind, 1, c.value, 1});
    KYR_TIME_DATE under;
    const auto start = Clock::now();
    const int32_t result = host.GetTime(under);
    const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    if (c.error == KYR_ERROR_NONE) {
        EXPECT_EQ(result, 1) << r.ErrorText();
    } else {
        EXPECT_EQ(result, 0);
        EXPECT_EQ(r.GetError(), c.error) << r.ErrorText();
    }
    // Whatever the outcome, a value reported is the reader's.
    if (result == 1) {
        EXPECT_EQ(under.year, kYearBefore);
    }
    EXPECT_LE(tookMs, c.boundMs);

    // The next command reads the clock as it is now, not a reply left over
    // from the fault.
    host.SetClockYear(kYearAfter);
    if (c.kind == SimFaultKind::DeviceGone) {
        std::this_thread::sleep_for(std::chrono::milliseconds(c.value + 200));
    }
    KYR_TIME_DATE next;
    ASSERT_EQ(host.GetTime(next), 1) << r.ErrorText();
    EXPECT_EQ(next.year, kYearAfter);
    ASSERT_EQ(host.GetStatus(), 1) << r.ErrorText();
    EXPECT_EQ(host.sim.GetPendingFaultCount(), 0u);
}

std::string CaseName(const ::testing::TestParamInfo<FaultMatrix::ParamType>& info) {
    static const char* const kLines[] = {"Pty", "Tcp", "Modem"};
    return std::string(std::get<0>(info.param) == Kind::Hand ? "Hand" : "Finger") + "_" +
           kLines[static_cast<int>(std::get<1>(info.param))] + "_" + std::get<2>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultMatrix,
                         ::testing::Combine(::testing::Values(Kind::Hand, Kind::Finger),
                                            ::testing::Values(Line::Pty, Line::Tcp, Line::Modem),
                                            ::testing::ValuesIn(kCases)),
                         CaseName);

// A cancelled command's reply that comes after the cancel is not taken by
// the next command.
TEST(FaultMatrixCancel, TheReplyOfACancelledCommandIsNotTheNextCommands) {
    // The late reply comes within the receive time-out, after the cancel.
    HostLine host(Line::Tcp, Kind::Hand, 1000, false);
    ASSERT_TRUE(host.ok()) << host.error;
    CKyrReader& r = host.reader();
    host.SetClockYear(kYearBefore);
    host.sim.InjectFault({SimFaultKind::LateReply, 1, 300, 1});
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(host.net->LibCancelCommand(1000), 1);
    });
    KYR_TIME_DATE t;
    EXPECT_EQ(host.GetTime(t), 0);
    canceller.join();
    EXPECT_EQ(r.GetError(), KYR_ERROR_ABORTED) << r.ErrorText();
    host.SetClockYear(kYearAfter);
    ASSERT_EQ(host.GetTime(t), 1) << r.ErrorText();
    EXPECT_EQ(t.year, kYearAfter);
}

// Without the automatic reconnect (the library's default) a broken line
// stays broken, with a named error, until the host opens it again.
TEST(FaultMatrixReconnect, OffByDefaultTheBrokenLineFailsEachCommandAsNotConnected) {
    EXPECT_FALSE(CKyrNetwork().GetAutoReconnect());
    HostLine host(Line::Tcp, Kind::Hand, kRxTimeoutMs, false);
    ASSERT_TRUE(host.ok()) << host.error;
    CKyrReader& r = host.reader();
    host.sim.InjectFault({SimFaultKind::AdaptorRestart, 1, 0, 1});
    EXPECT_EQ(host.GetStatus(), 0);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(host.GetStatus(), 0);
        EXPECT_EQ(r.GetError(), KYR_ERROR_NOT_CONNECTED) << r.ErrorText();
    }
    host.net->SetAutoReconnect(true);
    EXPECT_EQ(host.GetStatus(), 1) << r.ErrorText();
}

}  // namespace
