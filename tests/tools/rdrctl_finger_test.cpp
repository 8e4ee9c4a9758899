// rdrctl with finger readers (--family merlin) end to end: the built tool,
// run as a child process, against a hand reader and a finger reader on one
// simulated line served by this test over a real pty and loopback TCP.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "rdraccess/protocol_codes.h"
#include "rdraccess/sim.h"
#include "subprocess.h"
#include "tool_line.h"

using namespace Tarnwick::RdrAccess;
using namespace Tarnwick::RdrAccess::Sim;
using ToolTest::Result;
using Json = nlohmann::json;

namespace {

// Program that the tests start as a child process. Its path comes in through a macro, so the suite
// needs no argument of its own to find the tool.
const std::string kTool = RDRCTL_PATH;

using ToolTest::ServeLine;
using ToolTest::Transport;

// A hand reader at 1 and a finger reader at 3.
class RdrctlFingerTest : public ::testing::TestWithParam<Transport> {
protected:
    // Both readers are on the line before ServeLine starts to serve it. ServeLine fills m_server
    // and returns the arguments that lead the tool to this line. When the fatal check fails, gtest
    // skips the test body but still runs TearDown.
    void SetUp() override {
        SimReaderConfig hand;
        hand.address = 1;
        m_line.AddReader(hand);
        SimFingerReaderConfig finger;
        finger.address = 3;
        // The line owns the reader. The pointer lets a test in this process look at what the child
        // process made the reader do.
        m_finger = &m_line.AddFingerReader(finger);
        std::string error;
        m_lineArgs = ServeLine(m_line, GetParam(), m_server, error);
        ASSERT_TRUE(m_server) << error;
    }
    // The server is null when SetUp could not start one.
    void TearDown() override {
        if (m_server) m_server->Stop();
    }

    // The tool on the line as a finger-reader host, at address `addr`.
    Result Finger(std::vector<std::string> extra, const std::string& addr = "3") {
        std::vector<std::string> all = m_lineArgs;
        // The line and the address go in front and the command last: {"status"} runs as the line's
        // arguments, then --family merlin --addr 3 status.
        all.insert(all.end(), {"--family", "merlin", "--addr", addr});
        all.insert(all.end(), extra.begin(), extra.end());
        return ToolTest::Run(kTool, all);
    }
    // Passes neither --family nor --addr, so the tool falls back to its defaults, a hand reader at
    // address 1.
    Result Hand(std::vector<std::string> extra) {
        std::vector<std::string> all = m_lineArgs;
        all.insert(all.end(), extra.begin(), extra.end());
        return ToolTest::Run(kTool, all);
    }

    // Members are destroyed in reverse order, so m_server goes before the m_line it serves. Keep
    // that order.
    SimLine m_line;
    SimFingerReader* m_finger = nullptr;
    std::unique_ptr<SimServer> m_server;
    std::vector<std::string> m_lineArgs;
};

std::string Name(const ::testing::TestParamInfo<Transport>& info) { return ToolTest::TransportName(info.param); }

}  // namespace

TEST_P(RdrctlFingerTest, EachFingerCommandPrintsTextAndJson) {
    struct Case {
        std::vector<std::string> args;
        const char* text;     // in the text output
        const char* jsonKey;  // a key of the JSON output
    };
    // The rows run in order on one reader and its state carries over. The status row comes first
    // because it expects the flags of a fresh reader with no users. The row for time get looks
    // just for 20, which any date from 2000 to 2099 contains.
    const Case cases[] = {
        {{"status"}, "finger reader 3: status 11 00 00\n  set: fpt_coldBoot dbase_empty", "flags"},
        {{"info"}, "promDate: 01.05 2024-01-01", "flashVersion"},
        {{"time", "get"}, "20", "time"},
        {{"time", "set", "2024-02-29 23:59:50"}, "clock set to 2024-02-29 23:59:50", "time"},
        {{"beep", "--length", "3", "--count", "2"}, "finger reader 3: beeped", "beeped"},
        {{"led", "red-flash", "--rate", "5", "--seconds", "10"}, "LED red-flash", "led"},
        {{"status", "clear", "tamper"}, "cleared; status", "set"},
    };
    for (const auto& c : cases) {
        const Json j = ToolTest::ExpectTextAndJson([&](std::vector<std::string> a) { return Finger(std::move(a)); },
                                                   c.args, c.text, c.jsonKey);
        // The lambda leaves the address at its default, hence 3 in every row. is_object comes
        // first because indexing a const JSON value that is not an object throws.
        EXPECT_TRUE(j.is_object() && j["address"] == 3) << c.args[0];
    }
    // What the reader was told.
    EXPECT_EQ(m_finger->GetLastBeep(), (std::array<uint8_t, 2>{3, 2}));
    // From the led row: 3 is how red-flash arrives, then --rate 5 and --seconds 10.
    EXPECT_EQ(m_finger->GetLastLed(), (std::array<uint8_t, 3>{3, 5, 10}));
    // Day, month and two-digit year sit at 3, 4 and 5, so 2024-02-29 reads back as 29, 2, 24. The
    // leap day also shows that the tool accepts 29 February in a leap year.
    const auto clock = m_finger->GetClock();
    EXPECT_EQ(clock[5], 24);
    EXPECT_EQ(clock[4], 2);
    EXPECT_EQ(clock[3], 29);
    // The hand reader on the same line still answers the hand commands.
    const Result hand = Hand({"status"});
    EXPECT_EQ(hand.exitCode, 0) << hand.err;
    EXPECT_NE(hand.out.find("reader 1: status"), std::string::npos) << hand.out;
}

TEST_P(RdrctlFingerTest, StatusClearTakesDownTheNamedCondition) {
    // Two conditions are raised so that clearing one can be seen to leave the other standing.
    m_finger->RaiseStatus(SimFingerReader::kTamper | SimFingerReader::kDuress);
    const Result r = Finger({"--json", "status", "clear", "duress"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const Json j = Json::parse(r.out);
    EXPECT_TRUE(j["flags"]["tamper"].get<bool>());
    EXPECT_FALSE(j["flags"]["duress_detected"].get<bool>());
    // The JSON is the tool's account; this looks at the reader itself.
    EXPECT_EQ(m_finger->GetStatusBytes()[0] & SimFingerReader::kDuress, 0);
}

TEST_P(RdrctlFingerTest, FailuresAndRefusalsExitWithTheirStatusAndName) {
    struct Case {
        std::vector<std::string> args;
        const char* addr;  // with --family merlin at this address; null: a hand-reader host
        // 2 when the tool refuses the arguments, 1 when the exchange with a reader fails.
        int exit;
        const char* err;
    };
    // The numeric rows sit one past the limit: length 8 against 0 to 7, count 16 against 0 to 15,
    // address 33 against 0 to 32. The last two rows turn the family check round, giving finger
    // commands to a hand-reader host.
    const Case cases[] = {
        {{"ext-setup", "get"}, "3", 2, "this command is for hand readers"},
        {{"datalog", "dump"}, "3", 2, "this command is for hand readers"},
        {{"beep", "--length", "8"}, "3", 2, "--length must be from 0 to 7"},
        {{"beep", "--count", "16"}, "3", 2, "--count must be from 0 to 15"},
        {{"led", "blue"}, "3", 2, "blue"},
        {{"status", "clear", "9"}, "3", 2, "9"},
        {{"status"}, "33", 2, "from 0 to 32"},
        {{"status"}, "1", 1, "KYR_ERROR_RXTIMEOUT"},  // a hand reader sits there
        {{"led", "red"}, nullptr, 2, "finger readers only"},
        {{"status", "clear", "tamper"}, nullptr, 2, "finger readers only"},
    };
    // The row that times out does send, but to address 1, so the count of the finger reader at 3
    // must not move even then.
    const uint64_t before = m_finger->GetTotalCommandCount();
    for (const auto& c : cases) {
        const Result r = c.addr != nullptr ? Finger(c.args, c.addr) : Hand(c.args);
        EXPECT_EQ(r.exitCode, c.exit) << c.args.back() << ": " << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args.back() << ": " << r.err;
    }
    EXPECT_EQ(m_finger->GetTotalCommandCount(), before);  // nothing reached the finger reader

    // A refusal of the reader names its reason, in text and in JSON.
    m_line.InjectFault({SimFaultKind::Nak, 1, 12, 3});
    // The injected fault carries reason 12, which has to come back as a number and as a name.
    const Result nak = Finger({"--json", "beep"});
    EXPECT_EQ(nak.exitCode, 1);
    EXPECT_NE(nak.err.find("refused (NAK) with reason ML_NAK_FPTIsBusy (12)"), std::string::npos) << nak.err;
    // With --json the error stream still opens with a line of plain text, so parsing starts at the
    // first brace.
    const Json e = Json::parse(nak.err.substr(nak.err.find('{')));
    EXPECT_EQ(e["error"]["error"], "KYR_ERROR_ML_NAK");
    EXPECT_EQ(e["error"]["nakReason"], "ML_NAK_FPTIsBusy");
    EXPECT_EQ(e["error"]["nakReasonNumber"], 12);
}

// Runs each TEST_P above twice, once over a pty and once over TCP.
INSTANTIATE_TEST_SUITE_P(Lines, RdrctlFingerTest, ::testing::Values(Transport::Pty, Transport::Tcp), Name);

// With --sim the tool carries its own simulated line, so no fixture or server is needed. The flag
// names tell which family answered: fpt_coldBoot for a finger reader, lock_st for a hand reader.
TEST(RdrctlFingerProgram, InProcessLineCarriesAFingerReader) {
    // Hand readers at 1 and 2, a finger reader at 3.
    const Result finger = ToolTest::Run(kTool, {"--sim", "--family", "merlin", "--addr", "3", "--json", "status"});
    ASSERT_EQ(finger.exitCode, 0) << finger.err;
    EXPECT_TRUE(Json::parse(finger.out)["flags"].contains("fpt_coldBoot"));
    // With --family merlin the addressed reader is a finger reader.
    const Result at1 = ToolTest::Run(kTool, {"--sim", "--family", "merlin", "--json", "info"});
    ASSERT_EQ(at1.exitCode, 0) << at1.err;
    EXPECT_EQ(Json::parse(at1.out)["address"], 1);
    const Result hand = ToolTest::Run(kTool, {"--sim", "--addr", "2", "--json", "status"});
    ASSERT_EQ(hand.exitCode, 0) << hand.err;
    EXPECT_TRUE(Json::parse(hand.out)["flags"].contains("lock_st"));
}

TEST(RdrctlFingerProgram, SimCommandServesFingerReaders) {
    // Port 0 asks the system for a free port, so parallel runs do not collide. The real number has
    // to be read from the output.
    ToolTest::Child sim(kTool, {"sim", "--port", "0", "--reader", "1", "--finger", "4"});
    sim.Pump(std::chrono::milliseconds(10000), "finger readers: 4\n");
    const std::string out = sim.Out();
    const auto pos = out.find("tcp 127.0.0.1:");
    ASSERT_NE(pos, std::string::npos) << out << sim.Err();
    const std::string port = out.substr(pos + 14, out.find('\n', pos) - pos - 14);
    const Result r = ToolTest::Run(kTool, {"--tcp", "127.0.0.1:" + port, "--family", "merlin", "--addr", "4", "status"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("finger reader 4: status"), std::string::npos) << r.out;
    // SIGTERM left to its default would kill the process; exit code 0 shows that the tool catches
    // it and ends in order.
    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.Wait(std::chrono::milliseconds(10000)).exitCode, 0);
}
