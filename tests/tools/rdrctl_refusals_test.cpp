// What rdrctl refuses before anything is sent, and how it says so: a
// command the line's family has no action for (one place, one wording for
// each family), and a field or option value out of range (the field, the
// value given, and what is allowed; a secret only by its name). The built
// tool runs against a hand reader at 1 and a finger reader at 3 on a
// simulated line served over loopback TCP; the line must see no byte.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "rdraccess/sim.h"
#include "subprocess.h"
#include "support/log_capture.h"
#include "tool_line.h"

using namespace Tarnwick::RdrAccess::Sim;
using ToolTest::Result;

namespace {

// Runs the built tool with command lines it must turn down and checks the exit code, the wording
// on standard error and the silence of the line. The fixture owns a simulated line and its server,
// and keeps the arguments that reach them. Each test fills a table of cases and hands it to
// ExpectRefused, which starts the tool once per case through Tool and compares the line's byte
// counter before and after. The second test also starts the tool directly, for commands that use
// no line.
const std::string kTool = RDRCTL_PATH;

// GoogleTest builds a new fixture object for each test, so the line, the server and the scratch
// directory are not shared between tests.
class RdrctlRefusals : public ::testing::Test {
protected:
    void SetUp() override {
        SimReaderConfig hand;
        hand.address = 1;
        m_line.AddReader(hand);
        SimFingerReaderConfig finger;
        finger.address = 3;
        m_line.AddFingerReader(finger);
        std::string error;
        m_lineArgs = ToolTest::ServeLine(m_line, ToolTest::Transport::Tcp, m_server, error);
        // A fatal failure here keeps the test body from running, so the tests can rely on
        // m_lineArgs leading to a served line.
        ASSERT_TRUE(m_server) << error;
    }
    // Also called after SetUp has failed, when m_server may still be null.
    void TearDown() override {
        if (m_server) m_server->Stop();
    }

    // The connection arguments come first, then the family and address, then the command. Run
    // kills a tool that hangs past its default 60 seconds and reports -1, which fails the check
    // for exit code 2.
    Result Tool(const std::vector<std::string>& lineArgs, const std::vector<std::string>& args) {
        std::vector<std::string> all = m_lineArgs;
        all.insert(all.end(), lineArgs.begin(), lineArgs.end());
        all.insert(all.end(), args.begin(), args.end());
        return ToolTest::Run(kTool, all);
    }
    std::string File(const std::string& name, const std::string& text) const {
        // Using a name twice within one test replaces the earlier file's text.
        const std::string path = (m_dir / name).string();
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before a child process opens it.
        std::ofstream(path) << text;
        return path;
    }

    // Every case: exit 2, each expected text on standard error, none of the
    // texts that must not appear, and nothing sent on the line.
    struct Case {
        std::vector<std::string> line;  // --family and --addr
        std::vector<std::string> args;
        std::vector<std::string> says;
        // The default lets a case with nothing to hide leave this list out.
        std::vector<std::string> hides = {};
    };
    void ExpectRefused(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            // Taken anew for each case, so bytes sent by one case do not also fail those after it.
            const uint64_t before = m_line.GetStats().bytesIn;
            const Result r = Tool(c.line, c.args);
            // Labels failures with the first two words, such as "users put". It reads args[0]
            // unchecked, so a case needs at least one argument.
            const std::string what = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
            // EXPECT rather than ASSERT, so one failing case does not hide the results of the
            // rest.
            EXPECT_EQ(r.exitCode, 2) << what << ": " << r.err;
            for (const auto& text : c.says) EXPECT_NE(r.err.find(text), std::string::npos) << what << ": " << r.err;
            for (const auto& text : c.hides) EXPECT_EQ(r.err.find(text), std::string::npos) << what << ": " << r.err;
            EXPECT_EQ(m_line.GetStats().bytesIn, before) << what << ": bytes were sent";
        }
    }

    // Declared before m_server, and so destroyed after it: the server must not outlive the line it
    // serves.
    SimLine m_line;
    std::unique_ptr<SimServer> m_server;
    std::vector<std::string> m_lineArgs;
    rdrtest::ScratchDir m_dir{"rdrctl-refusals"};
};

// Without --family the tool treats the line as a hand reader's.
const std::vector<std::string> kHandLine = {"--addr", "1"};
const std::vector<std::string> kFingerLine = {"--family", "merlin", "--addr", "3"};

}  // namespace

TEST_F(RdrctlRefusals, ACommandWithoutAnActionForTheLinesFamilyIsRefusedInOneStyle) {
    // Real files are passed, so a missing file cannot be what causes the refusal.
    const std::string key = File("ic.key", "0011223344556677\n");
    const std::string bells = File("bells.json", R"({"bells": []})");
    // Only the shared start of the message; what each command names as the finger reader's
    // alternative is not checked.
    const std::string forHand = "this command is for hand readers; finger readers (--family merlin) take";
    std::vector<Case> cases;
    // The finger readers' own commands on a hand line: the command's words name it.
    for (const auto& args : std::vector<std::vector<std::string>>{{"led", "red"},
                                                                   {"status", "clear", "tamper"},
                                                                   {"users", "clear"},
                                                                   {"users", "enroll", "7"},
                                                                   {"cards", "delete", "1"},
                                                                   {"cards", "clear"},
                                                                   {"keys", "put", "iclass", "--key-file", key},
                                                                   {"smartcard", "auto-updates"},
                                                                   {"mad", "get"}}) {
        // Rebuilds the command name the message should start with. {"users", "enroll", "7"} gives
        // "users enroll", while {"led", "red"} gives just "led", because "red" is an argument and
        // not a subcommand.
        const std::string words = args.size() > 1 && args[1] != "red" ? args[0] + " " + args[1] : args[0];
        cases.push_back({kHandLine, args, {words + ": finger readers only (--family merlin)"}});
    }
    // The hand readers' own commands on a finger line.
    for (const auto& args : std::vector<std::vector<std::string>>{{"ext-setup", "get"},
                                                                   {"timezones", "get"},
                                                                   {"bells", "put", bells},
                                                                   {"datalog", "dump"},
                                                                   {"datalog", "follow"},
                                                                   {"message", "hello"},
                                                                   {"door", "unlock"},
                                                                   {"door", "relock"},
                                                                   {"raw", "68"}}) {
        cases.push_back({kFingerLine, args, {forHand}});
    }
    ExpectRefused(cases);
}

TEST_F(RdrctlRefusals, ARefusedFieldNamesTheValueGivenAndTheValuesAllowed) {
    // Every File call runs while this table is built, before the tool first starts, so each file
    // needs a name of its own or a later case would overwrite an earlier one's input. In the list
    // case the index counts from zero: "[1].timeZone" is the second user's field.
    const std::vector<Case> cases = {
        {kHandLine, {"users", "put", File("zone.json", R"({"id": "42", "timeZone": 99})")},
         {"field \"timeZone\"", "KYR_DATA_ERROR_TIME_ZONE (19)", "given 99", "allowed 0 to 61"}},
        {kHandLine, {"users", "put", File("list.json", R"([{"id": "1"}, {"id": "2", "timeZone": 70}])")},
         {"field \"[1].timeZone\"", "given 70", "allowed 0 to 61"}},
        {kHandLine, {"users", "put", File("level.json", R"({"id": "42", "authorityLevel": "boss"})")},
         {"field \"authorityLevel\"", "must be one of none, service", "given \"boss\""}},
        {kHandLine, {"setup", "put", File("addr.json", R"({"readerAddress": 170})")},
         {"field \"readerAddress\"", "given 170", "allowed 0 to 254 except 170"}},
        // A password is named, never shown.
        {kHandLine, {"setup", "put", File("pw.json", R"({"passwords": ["secretsecretsecret"]})")},
         {"field \"passwords[0]\"", "at most 10 characters", "(a secret, not shown)"},
         {"secretsecretsecret"}},
        {kHandLine, {"beep", "--length", "300"}, {"--length must be from 0 to 255, not 300"}},
        {kHandLine, {"beep", "--count", "256"}, {"--count must be from 0 to 255, not 256"}},
        {kFingerLine, {"beep", "--length", "9"}, {"--length must be from 0 to 7 on a finger reader, not 9"}},
        {kHandLine, {"message", "--time", "200", "hello"}, {"--time must be at most 127 seconds, not 200"}},
        {kHandLine, {"message", std::string(40, 'x')}, {"at most 32 characters, not 40"}},
        {kHandLine, {"datalog", "dump", "--format", "xml"}, {"--format must be text, json or csv, not 'xml'"}},
        {kHandLine, {"datalog", "follow", "--interval", "5"}, {"--interval must be 10 to 60000 ms, not 5"}},
        {kHandLine, {"datalog", "follow", "--retry-max", "0"}, {"--retry-max must be 1 to 3600 seconds, not 0"}},
        {kHandLine, {"raw", "300"}, {"CODE must be 0 to 255, not 300"}},
        {kFingerLine, {"smartcard", "auto-updates", "--cards", "900"},
         {"--cards 900 (0 to 500)", "KYR_DATA_ERROR_ML_SMARTCARD_CARD_COUNT"}},
        {kFingerLine, {"keys", "put", "iclass", "--designator", "3", "--key-file", File("k.key", "0011223344556677")},
         {"--designator 3 (1 or 2)"}},
    };
    ExpectRefused(cases);
    // Options of commands that open no line.
    for (const auto& [args, says] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"sim", "--finger", "40"}, "--finger must be an address from 0 to 32, not 40"},
             {{"sim", "--reader", "170"}, "--reader must be an address from 0 to 254 except 170, not 170"},
             {{"sim", "--punch", "soon"}, "not 'soon'"},
             {{"ping", "--count", "0", "127.0.0.1"}, "--count must be 1 to 100, not 0"}}) {
        // Called without m_lineArgs, so there is no byte count to compare. A command that accepted
        // its value and kept running would be killed at the deadline and give -1, not 2.
        const Result r = ToolTest::Run(kTool, args);
        EXPECT_EQ(r.exitCode, 2) << args[0] << ": " << r.err;
        EXPECT_NE(r.err.find(says), std::string::npos) << args[0] << ": " << r.err;
    }
}
