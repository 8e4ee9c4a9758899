// OpenLine: each transport opened on a real line (a pseudo-terminal, a
// loopback TCP port, a simulated modem dialled over a pseudo-terminal, an
// in-process pair) answers a reader's status; the failures come back named,
// with the part of the description at fault.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "rdraccess/line.h"
#include "rdraccess/modem.h"
#include "rdraccess/sim.h"
#include "rdraccess/sim_modem.h"

using namespace Tarnwick::RdrAccess;

namespace {

// A result of 1 means that the command went out over the opened transport and the reader's answer
// came back. The reader is held by reference so that the error printed on failure belongs to the
// one that ran the command.
void ExpectStatus(OpenedLine& line, uint8_t address) {
    KYR_STATUS status;
    CKyrHandReader& reader = line.ReaderAt(address);
    EXPECT_EQ(reader.CmdGetStatus(&status), 1) << KyrErrorName(reader.GetError());
}

// A loopback port that nothing listens on.
uint16_t ClosedPort() {
    // Binds without listening, learns the port and closes the socket, so a connection to that port
    // is refused.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in the address is still zero, which asks the system to choose a free one.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Overwrites the address with the one really bound; before this call the chosen port is not
    // known.
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// Adds a hand reader at address 1, the address the tests then ask for, and returns the same line,
// which stays the caller's.
Sim::SimLine& OneReaderLine(Sim::SimLine& line) {
    Sim::SimReaderConfig cfg;
    cfg.address = 1;
    line.AddReader(cfg);
    return line;
}

}  // namespace

TEST(OpenLine, SimulatedLineHasHandAndFingerReadersOfTheFamilyAsked) {
    // No line of the host's is given, so OpenLine provides a simulated one, with hand readers at 1
    // and 2 and a finger reader at 3.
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
    // The new line takes the place of the first, which is destroyed on assignment, and with it the
    // simulated readers used above.
    line = OpenLine(d, failure);
    ASSERT_TRUE(line) << failure.reason;
    EXPECT_EQ(line->FingerReaderAt(2).CmdGetStatus(&fs), 1);
    // Looking up a hand reader at 2 finds none, which shows that the finger reader replaced it and
    // was not added beside it.
    EXPECT_EQ(line->Simulated()->FindReader(2), nullptr);
}

TEST(OpenLine, SimulatedLineOfTheHostIsServedAsItIs) {
    Sim::SimLine sim;
    OneReaderLine(sim);
    LineDescription d;
    d.sim = true;
    // The description holds just a pointer, so the host's line has to outlive the opened one;
    // being declared first, it is destroyed last.
    d.simLine = &sim;
    LineFailure failure;
    auto line = OpenLine(d, failure);
    ASSERT_TRUE(line) << failure.reason;
    EXPECT_EQ(line->Simulated(), &sim);
    ExpectStatus(*line, 1);
    // The counter is read from the host's own object, which shows that the request reached it and
    // not a copy.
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
    // The line is closed while the server still runs, so the client lets go of the terminal before
    // its other end disappears.
    line.reset();
    server->Stop();
}

TEST(OpenLine, TcpAdaptorOnLoopbackWithACapture) {
    Sim::SimLine sim;
    OneReaderLine(sim);
    std::string error;
    // Port 0 lets the system choose a free port, so the description below must ask the server
    // which one it got.
    auto server = Sim::SimServer::ListenTcp(sim, 0, &error);
    ASSERT_TRUE(server) << error;
    const rdrtest::ScratchDir scratch("open_line");
    ASSERT_TRUE(scratch.ok());
    const std::string dir = scratch.path().string();
    LineDescription d;
    d.tcpHost = "localhost";  // a name, resolved
    d.tcpPort = server->Port();
    // The scratch directory is declared before the line, so it is still there when the capture
    // file is closed.
    d.capture = dir + "/line.pcap";
    LineFailure failure;
    auto line = OpenLine(d, failure);
    ASSERT_TRUE(line) << failure.reason;
    EXPECT_EQ(line->Transport(), "tcp");
    ExpectStatus(*line, 1);
    ASSERT_TRUE(line->Capture());
    // The status exchange above has to come first, as it is what puts a record into the capture.
    EXPECT_GE(line->Capture()->GetRecordCount(), 1u);
    line.reset();
    server->Stop();
}

// A simulated modem on a pseudo-terminal whose calls reach one reader.
class ModemLine : public ::testing::Test {
protected:
    void SetUp() override {
        OneReaderLine(m_sim);
        std::string error;
        m_modem = Sim::SimModem::Open(Sim::SimLineFarEnd(m_sim), &error);
        ASSERT_TRUE(m_modem) << error;
        // The same 200 ms as escapeGuardMs in Dialling. The escape to command mode is recognised
        // by the pause around it, so the two values should be changed together.
        m_modem->SetGuardTimeMs(200);
    }
    // gtest runs this even when an assertion in SetUp has failed, so the modem may be null here.
    void TearDown() override {
        if (m_modem) m_modem->Stop();
    }
    // Gives a complete description for one number; a test changes what it needs before opening the
    // line.
    LineDescription Dialling(const std::string& number) const {
        LineDescription d;
        d.modem = m_modem->DevicePath();
        d.dial = number;
        d.escapeGuardMs = 200;
        return d;
    }

    // Declared before the modem, whose far end refers to it, so that the modem is destroyed first.
    Sim::SimLine m_sim;
    std::unique_ptr<Sim::SimModem> m_modem;
};

TEST_F(ModemLine, DialsAndHangsUpWhenTheLineCloses) {
    CKyrComModem::SetDropSettleTime(0);
    LineDescription d = Dialling("555 0100");
    d.reconnect = false;
    LineFailure failure;
    auto line = OpenLine(d, failure);
    ASSERT_TRUE(line) << failure.reason;
    EXPECT_EQ(line->Transport(), "modem");
    ExpectStatus(*line, 1);
    // Destroying the line is what hangs up, so the count can be checked only after it.
    line.reset();
    EXPECT_EQ(m_modem->GetHangupCount(), 1u);
}

TEST_F(ModemLine, RefusedCallCarriesTheModemsResultAndText) {
    Sim::SimModemOutcome busy;
    busy.result = Sim::SimCallResult::Busy;
    // The outcome belongs to this number, so it must be the very text that is dialled below.
    m_modem->SetOutcome("555 0199", busy);
    LineFailure failure;
    EXPECT_FALSE(OpenLine(Dialling("555 0199"), failure));
    EXPECT_EQ(LineErrorName(failure.error), std::string("Modem"));
    EXPECT_EQ(failure.field, "dial");
    EXPECT_NE(failure.readerError, 0);
    // The code holds the modem's own result here; for a channel failure the same field carries the
    // system's errno.
    EXPECT_EQ(failure.code, KYR_MODEM_BUSY);
    EXPECT_NE(failure.channelText.find(KyrErrorName(failure.readerError)), std::string::npos) << failure.channelText;
    EXPECT_EQ(failure.systemText, "");  // a telephony result, no errno
}

// Each failure named, with the part of the description at fault.
TEST(OpenLine, FailuresAreNamedWithThePartAtFault) {
    const rdrtest::ScratchDir scratch("open_line");
    ASSERT_TRUE(scratch.ok());
    const std::string dir = scratch.path().string();
    const std::string missing = dir + "/no-such-port";
    const uint16_t closed = ClosedPort();
    struct Case {
        const char* name;
        std::function<void(LineDescription&)> describe;
        LineError error;
        const char* field;
    };
    // Each case changes a fresh description, and some fix the order of the checks. The modem path
    // is missing in all three modem cases, yet the absent number and the number with a semicolon
    // are reported first, so the number is checked before the device is opened. No transport and
    // two transports concern the description as a whole and name no field. Finger readers go up to
    // address 32, so 33 is refused for that family.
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
        // Compared by name, so a mismatch prints readable words; the string makes it compare text
        // and not pointers.
        EXPECT_EQ(LineErrorName(failure.error), std::string(LineErrorName(c.error)));
        EXPECT_EQ(failure.field, c.field);
        EXPECT_FALSE(failure.reason.empty());
    }
}

TEST(OpenLine, ChannelFailureCarriesTheChannelsErrorAndCode) {
    LineDescription d;
    d.tcpHost = "127.0.0.1";
    d.tcpPort = ClosedPort();
    LineFailure failure;
    ASSERT_FALSE(OpenLine(d, failure));
    EXPECT_NE(failure.readerError, 0);
    // The system's errno is passed on unchanged.
    EXPECT_EQ(failure.code, ECONNREFUSED);
    // The value joins host and port as they were given, so a message can show what was tried.
    EXPECT_EQ(failure.value, "127.0.0.1:" + std::to_string(d.tcpPort));
    EXPECT_NE(failure.reason.find(KyrErrorName(failure.readerError)), std::string::npos) << failure.reason;
    // The channel's own words: what it concerned and the system's text.
    EXPECT_NE(failure.channelText.find("127.0.0.1:" + std::to_string(d.tcpPort)), std::string::npos)
        << failure.channelText;
    // The number is taken from the constant, as errno values differ between platforms.
    EXPECT_EQ(failure.systemText, "Connection refused (errno " + std::to_string(ECONNREFUSED) + ")");
}

// Every hand reader made on the line moves its record pointer on the
// previous-record command as the description says.
TEST(OpenLine, HandReadersTakeThePreviousRecordModeOfTheDescription) {
    // Both modes are tried, so one of them differs from whatever the default is and a setting that
    // is ignored would fail.
    for (const KYR_PREV_DATALOG_MODE mode : {KYR_PREV_DATALOG_KEEPS, KYR_PREV_DATALOG_REWINDS}) {
        SCOPED_TRACE(static_cast<int>(mode));
        LineDescription d;
        d.sim = true;
        d.prevDatalog = mode;
        LineFailure failure;
        auto line = OpenLine(d, failure);
        ASSERT_TRUE(line) << failure.reason;
        EXPECT_EQ(line->ReaderAt(1).GetPrevDatalogMode(), mode);
        // A second address shows that the mode goes to each hand reader asked for and not just to
        // the first.
        EXPECT_EQ(line->ReaderAt(2).GetPrevDatalogMode(), mode);
    }
}

TEST(SplitHostPort, PortDefaultsAndBadPortsAreRefused) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        uint16_t port;
    };
    // Without a port, 3001 is used. 65536 is one more than 16 bits hold and would become 0 if cut
    // down before the check. A colon with nothing after it does not fall back to the default, and
    // an empty host is refused even with a good port.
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
        // Host and port are checked only on success; after a refusal, what counts is that a reason
        // was given.
        if (c.ok) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
        } else {
            EXPECT_FALSE(reason.empty());
        }
    }
}
