// OpenLine: each transport opened on a real line (a pseudo-terminal, a
// loopback TCP port, a simulated modem dialled over a pseudo-terminal, an
// in-process pair) answers a reader's status; the failures come back named,
// with the part of the description at fault.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "rdraccess/line.h"
#include "rdraccess/modem.h"
#include "rdraccess/sim.h"
#include "rdraccess/sim_modem.h"

using namespace Tarnwick::RdrAccess;

namespace {

void ExpectStatus(OpenedLine& line, uint8_t address) {
    KYR_STATUS status;
    CKyrHandReader& reader = line.ReaderAt(address);
    EXPECT_EQ(reader.CmdGetStatus(&status), 1) << KyrErrorName(reader.GetError());
}

// A loopback port that nothing listens on.
uint16_t ClosedPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

Sim::SimLine& OneReaderLine(Sim::SimLine& line) {
    Sim::SimReaderConfig cfg;
    cfg.address = 1;
    line.AddReader(cfg);
    return line;
}

}  // namespace

TEST(OpenLine, SimulatedLineHasHandAndFingerReadersOfTheFamilyAsked) {
    LineDescription d;
    d.sim = true;
    LineFailure failure;
    auto line = OpenLine(d, failure);
    ASSERT_TRUE(line) << failure.reason;
    EXPECT_EQ(line->Transport(), "sim");
    ASSERT_NE(line->Simulated(), nullptr);
    ExpectStatus(*line, 1);
    ExpectStatus(*line, 2);
    KYR_ML_STATUS fs;
    EXPECT_EQ(line->FingerReaderAt(3).CmdGetStatus(&fs), 1);

    // With the finger family, the reader at the address is a finger reader.
    d.family = KYR_FAMILY_MERLIN;
    d.address = 2;
    line = OpenLine(d, failure);
    ASSERT_TRUE(line) << failure.reason;
    EXPECT_EQ(line->FingerReaderAt(2).CmdGetStatus(&fs), 1);
    EXPECT_EQ(line->Simulated()->FindReader(2), nullptr);
}

TEST(OpenLine, SimulatedLineOfTheHostIsServedAsItIs) {
    Sim::SimLine sim;
    OneReaderLine(sim);
    LineDescription d;
    d.sim = true;
    d.simLine = &sim;
    LineFailure failure;
    auto line = OpenLine(d, failure);
    ASSERT_TRUE(line) << failure.reason;
    EXPECT_EQ(line->Simulated(), &sim);
    ExpectStatus(*line, 1);
    EXPECT_GE(sim.GetStats().answered, 1u);
}

TEST(OpenLine, SerialPortOnAPseudoTerminal) {
    Sim::SimLine sim;
    OneReaderLine(sim);
    std::string error;
    auto server = Sim::SimServer::OpenPty(sim, &error);
    ASSERT_TRUE(server) << error;
    LineDescription d;
    d.serial = server->SlavePath();
    d.baud = 19200;
    LineFailure failure;
    auto line = OpenLine(d, failure);
    ASSERT_TRUE(line) << failure.reason;
    EXPECT_EQ(line->Transport(), "serial");
    ExpectStatus(*line, 1);
    line.reset();
    server->Stop();
}

TEST(OpenLine, TcpAdaptorOnLoopbackWithACapture) {
    Sim::SimLine sim;
    OneReaderLine(sim);
    std::string error;
    auto server = Sim::SimServer::ListenTcp(sim, 0, &error);
    ASSERT_TRUE(server) << error;
    char dir[] = "/tmp/open_line_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    LineDescription d;
    d.tcpHost = "localhost";  // a name, resolved
    d.tcpPort = server->Port();
    d.capture = std::string(dir) + "/line.pcap";
    LineFailure failure;
    auto line = OpenLine(d, failure);
    ASSERT_TRUE(line) << failure.reason;
    EXPECT_EQ(line->Transport(), "tcp");
    ExpectStatus(*line, 1);
    ASSERT_TRUE(line->Capture());
    EXPECT_GE(line->Capture()->GetRecordCount(), 1u);
    line.reset();
    server->Stop();
    unlink(d.capture.c_str());
    rmdir(dir);
}

TEST(OpenLine, ModemDialsAndHangsUpWhenTheLineCloses) {
    Sim::SimLine sim;
    OneReaderLine(sim);
    std::string error;
    auto modem = Sim::SimModem::Open(Sim::SimLineFarEnd(sim), &error);
    ASSERT_TRUE(modem) << error;
    modem->SetGuardTimeMs(200);
    CKyrComModem::SetDropSettleTime(0);
    LineDescription d;
    d.modem = modem->DevicePath();
    d.dial = "555 0100";
    d.escapeGuardMs = 200;
    d.reconnect = false;
    LineFailure failure;
    auto line = OpenLine(d, failure);
    ASSERT_TRUE(line) << failure.reason;
    EXPECT_EQ(line->Transport(), "modem");
    ExpectStatus(*line, 1);
    line.reset();
    EXPECT_EQ(modem->GetHangupCount(), 1u);
    modem->Stop();
}

// Each failure named, with the part of the description at fault.
TEST(OpenLine, FailuresAreNamedWithThePartAtFault) {
    char dir[] = "/tmp/open_line_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string missing = std::string(dir) + "/no-such-port";
    const uint16_t closed = ClosedPort();
    struct Case {
        const char* name;
        std::function<void(LineDescription&)> describe;
        LineError error;
        const char* field;
    };
    const std::vector<Case> cases = {
        {"nothing", [](LineDescription&) {}, LineError::NoTransport, ""},
        {"two transports", [](LineDescription& d) { d.sim = true; d.serial = "/dev/null"; },
         LineError::TooManyTransports, ""},
        {"broadcast address", [](LineDescription& d) { d.sim = true; d.address = 170; }, LineError::BadAddress,
         "address"},
        {"finger reader above 32", [](LineDescription& d) { d.sim = true; d.family = KYR_FAMILY_MERLIN; d.address = 33; },
         LineError::BadAddress, "address"},
        {"modem without a number", [&](LineDescription& d) { d.modem = missing; }, LineError::NoNumber, "modem"},
        {"number not dialable", [&](LineDescription& d) { d.modem = missing; d.dial = "555;ATH"; },
         LineError::BadNumber, "dial"},
        {"no modem there", [&](LineDescription& d) { d.modem = missing; d.dial = "5550100"; }, LineError::NoModem,
         "modem"},
        {"serial port missing", [&](LineDescription& d) { d.serial = missing; }, LineError::Channel, "serial"},
        {"connection refused", [&](LineDescription& d) { d.tcpHost = "127.0.0.1"; d.tcpPort = closed; },
         LineError::Channel, "tcp"},
        {"capture in a missing directory", [&](LineDescription& d) { d.sim = true; d.capture = missing + "/c.pcap"; },
         LineError::Capture, "capture"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LineDescription d;
        c.describe(d);
        LineFailure failure;
        EXPECT_FALSE(OpenLine(d, failure));
        EXPECT_EQ(LineErrorName(failure.error), std::string(LineErrorName(c.error)));
        EXPECT_EQ(failure.field, c.field);
        EXPECT_FALSE(failure.reason.empty());
    }
    rmdir(dir);
}

TEST(OpenLine, ChannelFailureCarriesTheChannelsErrorAndCode) {
    LineDescription d;
    d.tcpHost = "127.0.0.1";
    d.tcpPort = ClosedPort();
    LineFailure failure;
    ASSERT_FALSE(OpenLine(d, failure));
    EXPECT_NE(failure.readerError, 0);
    EXPECT_EQ(failure.code, ECONNREFUSED);
    EXPECT_EQ(failure.value, "127.0.0.1:" + std::to_string(d.tcpPort));
    EXPECT_NE(failure.reason.find(KyrErrorName(failure.readerError)), std::string::npos) << failure.reason;
}

TEST(SplitHostPort, PortDefaultsAndBadPortsAreRefused) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        uint16_t port;
    };
    for (const Case& c : std::vector<Case>{{"10.0.0.5", true, "10.0.0.5", 3001},
                                           {"adaptor:4001", true, "adaptor", 4001},
                                           {"h:0", false, "", 0},
                                           {"h:65536", false, "", 0},
                                           {"h:-1", false, "", 0},
                                           {"h:", false, "", 0},
                                           {":4001", false, "", 0}}) {
        SCOPED_TRACE(c.text);
        std::string host, reason;
        uint16_t port = 0;
        EXPECT_EQ(SplitHostPort(c.text, host, port, reason), c.ok) << reason;
        if (c.ok) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
        } else {
            EXPECT_FALSE(reason.empty());
        }
    }
}
