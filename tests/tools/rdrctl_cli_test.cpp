// rdrctl end to end: the built tool, run as a child process, against
// simulated readers served by this test over a real pty and loopback TCP.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "rdraccess/datalog.h"
#include "rdraccess/protocol_codes.h"
#include "rdraccess/serial.h"
#include "rdraccess/sim.h"
#include "rdraccess/user.h"
#include "subprocess.h"
#include "tool_line.h"

using namespace Tarnwick::RdrAccess;
using namespace Tarnwick::RdrAccess::Sim;
using ToolTest::Child;
using ToolTest::Result;
using Json = nlohmann::json;

namespace {

const std::string kTool = RDRCTL_PATH;

using ToolTest::ServeLine;
using ToolTest::Transport;

// A scratch directory, removed with its files.
class TempDir {
public:
    std::string File(const std::string& name) const { return (m_dir / name).string(); }

private:
    rdrtest::ScratchDir m_dir{"rdrctl-test"};
};

std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The temporary stream is closed when the statement ends, so a child process started next reads
// the complete text.
void WriteAll(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

// Builds a user record that depends on n alone, so a test can fill a reader with distinct users
// and repeat them exactly. For n = 299 the identifier is 100299, the time zone 299 % 60 = 59, the
// authority level 299 % 6 = 5, and the first template byte 2093 reduced to 8 bits, 45. The codec
// turns the record into the byte image the simulated reader stores.
SimUserImage UserImage(uint32_t n) {
    KYR_USER_RECORD u;
    u.pID.SetID(std::to_string(100000 + n));
    for (size_t i = 0; i < u.pTemplateVector.str.size(); ++i) {
        u.pTemplateVector.str[i] = static_cast<uint8_t>(n * 7 + i * 13);
    }
    u.timeZone = static_cast<uint8_t>(n % 60);
    u.authorityLevel = static_cast<KYR_AUTHORITY_LEVEL>(n % 6);
    SimUserImage image{};
    CKyrUserRecord codec(&u);
    codec.ToBinary(image.data());
    return image;
}

// Readers at addresses 1 and 2 on a simulated line served over a pty or TCP.
class RdrctlTest : public ::testing::TestWithParam<Transport> {
protected:
    void SetUp() override {
        for (uint8_t a : {1, 2}) {
            SimReaderConfig cfg;
            cfg.address = a;
            m_line.AddReader(cfg);
        }
        std::string error;
        // One call starts the server on the transport under test and returns the options that lead
        // the tool to it. The tests add only their own arguments and so stay the same for the pty
        // and for TCP.
        m_lineArgs = ServeLine(m_line, GetParam(), m_server, error);
        ASSERT_TRUE(m_server) << error;
    }

    void TearDown() override {
        // Also reached after SetUp failed to start a server, when the pointer is null.
        if (m_server) m_server->Stop();
    }

    // The line options come first and the test's arguments after them, so a test can add a global
    // option such as --addr or --json before its command.
    std::vector<std::string> Args(std::vector<std::string> extra) const {
        std::vector<std::string> all = m_lineArgs;
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    }

    Result Tool(std::vector<std::string> extra) { return ToolTest::Run(kTool, Args(std::move(extra))); }

    // Gives direct access to the simulated reader, past the tool and the line. The address must be
    // in use at that moment, since the result is dereferenced at once.
    SimHandReader& Sim(uint8_t address) { return *m_line.FindReader(address); }

    // The order of the members matters: the server is destroyed before the line it serves.
    SimLine m_line;
    std::unique_ptr<SimServer> m_server;
    std::vector<std::string> m_lineArgs;
    TempDir m_dir;
};

std::string Name(const ::testing::TestParamInfo<Transport>& info) { return ToolTest::TransportName(info.param); }

}  // namespace

TEST_P(RdrctlTest, EachCommandPrintsTextAndJson) {
    // Gives the datalog dump in the table a record to print.
    Sim(1).LogEvent(KYR_DLF_DOOR_FORCED_OPEN, SimId{}, {});
    struct Case {
        std::vector<std::string> args;
        const char* text;      // in the text output
        const char* jsonKey;   // a key of the JSON output
    };
    // Each row names a piece of the text output and a key of the JSON output. The datalog dump
    // prints a JSON array, which has no key of its own, so its key is empty. The code given to raw
    // is decimal: 68 is 0x44, the status command as the traffic log shows it.
    const Case cases[] = {
        {{"status"}, "reader 1: status", "flags"},
        {{"info"}, "promName: SIMULATED READER", "firmwareVersion"},
        {{"time", "get"}, "20", "time"},
        {{"setup", "get"}, "passwords: ********", "facilityCode"},
        {{"ext-setup", "get"}, "readyText:", "aux1"},
        {{"timezones", "get"}, "zones:", "holidays"},
        {{"users", "list"}, "0 user(s) on reader 1", "users"},
        {{"datalog", "dump", "--all"}, "door forced open", ""},
        {{"beep", "--length", "3", "--count", "2"}, "reader 1 beeped", "beeped"},
        {{"door", "unlock"}, "unlocked for the lock time", "door"},
        {{"door", "relock"}, "relocked", "door"},
        {{"message", "Hello"}, "message shown on reader 1", "message"},
        {{"raw", "68"}, "reply 48 (3 bytes)", "reply"},
        {{"--addr", "2", "status"}, "reader 2: status", "address"},
    };
    for (const auto& c : cases) {
        ToolTest::ExpectTextAndJson([&](std::vector<std::string> a) { return Tool(std::move(a)); }, c.args, c.text,
                                    c.jsonKey);
    }
    // Output alone would not prove that the reader was reached, so its own state is read back:
    // length 3 and count 2, in that order.
    EXPECT_EQ(Sim(1).GetLastBeep(), (std::array<uint8_t, 2>{3, 2}));
    const auto msg = Sim(1).GetDisplayMessage();
    // The text starts at byte 5 of the stored message, so the five letters occupy bytes 5 to 9.
    EXPECT_EQ(std::string(msg.begin() + 5, msg.begin() + 10), "Hello");
}

TEST_P(RdrctlTest, ClockAndDatalogFormatsReachTheReader) {
    // A leap day, which the tool must accept; the refused counterparts are 30 February 2024 and 29
    // February 2023, in the test of refused arguments.
    ASSERT_EQ(Tool({"time", "set", "2024-02-29 23:59:50"}).exitCode, 0);
    const auto clock = Sim(1).GetClock();
    // The reader keeps the year in two digits at index 5, the month at 4 and the day at 3. The
    // time of day is not compared.
    EXPECT_EQ(clock[5], 24);
    EXPECT_EQ(clock[4], 2);
    EXPECT_EQ(clock[3], 29);

    // --all steps back through records that were read before, which needs a reader whose
    // previous-record command moves its pointer.
    Sim(1).SetPrevDatalogMode(SimPrevDatalog::Rewinds);
    Sim(1).LogEvent(KYR_DLF_IDENTITY_VERIFIED, SimId{0, 0, 0, 0x12, 0x34}, {});
    const Result csv = Tool({"datalog", "dump", "--all", "--format", "csv"});
    ASSERT_EQ(csv.exitCode, 0) << csv.err;
    EXPECT_EQ(csv.out.rfind("address,time,format,event,operand,operator,raw1,raw2\n", 0), 0u) << csv.out;
    EXPECT_NE(csv.out.find(",7,identity verified,0000001234,"), std::string::npos) << csv.out;
    // Read once, the records are no longer new; --all still shows them.
    EXPECT_EQ(Tool({"datalog", "dump"}).out, "");
    const Result all = Tool({"--json", "datalog", "dump", "--all"});
    const Json j = Json::parse(all.out);
    ASSERT_GE(j.size(), 2u);
    // Records come oldest first, so the identity event logged last is at the back, whatever the
    // reader recorded before it.
    EXPECT_EQ(j.back()["operand"], "0000001234");
}

TEST_P(RdrctlTest, ErrorsExitWithTheirStatusAndName) {
    struct Case {
        std::vector<std::string> args;
        bool withLine;
        int exit;
        const char* err;
    };
    // Status 2 stands for a command line or file the tool refuses, status 1 for a request that
    // failed at the reader or on the line. Several rows sit just past a limit: 33 characters where
    // 32 are allowed, and an identifier of eleven digits where ten are printed.
    const Case cases[] = {
        {{"status"}, false, 2, "no line given"},
        {{"frobnicate"}, true, 2, "frobnicate"},
        {{"--addr", "170", "status"}, true, 2, "--addr"},
        {{"--addr", "9", "status"}, true, 1, "status: reader 9: KYR_ERROR_RXTIMEOUT (2)"},
        {{"users", "get", "4242"}, true, 1, "no user 0000004242"},
        {{"users", "get", "12345678901"}, true, 2, "not a user identifier"},
        {{"setup", "put", "/nonexistent/setup.json"}, true, 2, "/nonexistent/setup.json"},
        {{"time", "set"}, true, 2, "either --now or a TIME"},
        {{"time", "set", "yesterday"}, true, 2, "YYYY-MM-DD HH:MM:SS"},
        {{"raw", "300"}, true, 2, "CODE"},
        {{"message", std::string(33, 'x')}, true, 2, "at most 32 characters"},
    };
    for (const auto& c : cases) {
        // The first case needs a run without any line option, so it bypasses the fixture's helper.
        const Result r = c.withLine ? Tool(c.args) : ToolTest::Run(kTool, c.args);
        EXPECT_EQ(r.exitCode, c.exit) << c.args.back() << ": " << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args.back() << ": " << r.err;
    }
    // --json adds a machine-readable error on standard error.
    const Result j = Tool({"--json", "--addr", "9", "status"});
    EXPECT_EQ(j.exitCode, 1);
    // The readable message comes first on standard error, so parsing starts at the first brace.
    const auto line = j.err.substr(j.err.find('{'));
    const Json e = Json::parse(line);
    EXPECT_EQ(e["error"]["error"], "KYR_ERROR_RXTIMEOUT");
    EXPECT_EQ(e["error"]["errorNumber"], 2);
}

TEST_P(RdrctlTest, RefusedJsonFileNamesTheFieldAndSendsNothing) {
    const std::string file = m_dir.File("setup.json");
    const struct {
        const char* json;
        const char* err;
    } cases[] = {
        {R"({"readerAddress": 170})", "field \"readerAddress\": refused by the reader's field check KYR_DATA_ERROR_ADDRESS (3)"},
        {R"({"facilityCode": "fifty"})", "field \"facilityCode\": must be a whole number"},
        {R"({"threshold": 100,})", "is not valid JSON"},
        // A number beyond a double is refused as the file's fault, named.
        {R"({"threshold": 1e400})", "is not valid JSON: number overflow parsing '1e400'"},
    };
    for (const auto& c : cases) {
        WriteAll(file, c.json);
        // The counter covers the reader's whole life, so each case compares it with its own
        // starting value. An equal count afterwards means that the file was refused before any
        // command went out, even a reading one.
        const uint64_t before = Sim(1).GetTotalCommandCount();
        const Result r = Tool({"setup", "put", file});
        EXPECT_EQ(r.exitCode, 2) << c.json;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_EQ(Sim(1).GetTotalCommandCount(), before) << c.json;
    }
    // A second check over all the cases together: no setup was ever written.
    EXPECT_EQ(Sim(1).GetCommandCount(KYR_CMD_HERE_IS_SETUP), 0u);
}

// Passwords are first set from a clear file, then the setup is saved, edited and put back. The
// saved file holds no password, so the second put must leave the reader's own passwords in place
// instead of writing the mask over them.
TEST_P(RdrctlTest, SetupRoundTripKeepsThePasswordsWithoutWritingThem) {
    const std::string clear = m_dir.File("clear.json");
    WriteAll(clear, R"({"passwords": ["north1", "south2", "east3", "west4", "up5"]})");
    ASSERT_EQ(Tool({"setup", "put", clear}).exitCode, 0);

    const std::string saved = m_dir.File("saved.json");
    const Result get = Tool({"setup", "get", "-o", saved});
    ASSERT_EQ(get.exitCode, 0) << get.err;
    const std::string text = ReadAll(saved);
    // Each password is looked for by itself, so a single one left in clear would be named.
    for (const char* pw : {"north1", "south2", "east3", "west4", "up5"}) {
        EXPECT_EQ(text.find(pw), std::string::npos) << pw;
    }
    struct stat st {};
    ASSERT_EQ(stat(saved.c_str(), &st), 0);
    // The mask 077 keeps the permission bits of group and others. Mode 0600 gives 0, while 0644
    // would give 044 and fail.
    EXPECT_EQ(st.st_mode & 077, 0u);

    Json j = Json::parse(text);
    // A changed field makes the second put a real edit; finding 999 afterwards shows that the file
    // was applied and not skipped.
    j["facilityCode"] = 999;
    WriteAll(saved, j.dump());
    ASSERT_EQ(Tool({"setup", "put", saved}).exitCode, 0);

    // --show-secrets is needed here because the passwords are otherwise printed as asterisks, and
    // equal masks would prove nothing.
    const Json back = Json::parse(Tool({"--json", "--show-secrets", "setup", "get"}).out);
    EXPECT_EQ(back["facilityCode"], 999);
    EXPECT_EQ(back["passwords"], Json::parse(R"(["north1", "south2", "east3", "west4", "up5"])"));
}

TEST_P(RdrctlTest, SetupPutThatMovesTheReaderSaysWhereItAnswersNow) {
    const std::string file = m_dir.File("move.json");
    WriteAll(file, R"({"readerAddress": 5})");
    const Result r = Tool({"setup", "put", file});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("the reader now answers at address 5"), std::string::npos) << r.out;
    // The new address must answer and the old one must fall silent. From here on the simulated
    // reader is found under 5 as well, no longer under 1.
    EXPECT_EQ(Tool({"--addr", "5", "status"}).exitCode, 0);
    EXPECT_EQ(Tool({"--addr", "1", "status"}).exitCode, 1);
}

TEST_P(RdrctlTest, UsersPutGetRemove) {
    // The second user leaves out authority level and time zone, so a file may omit both.
    const std::string file = m_dir.File("user.json");
    WriteAll(file, R"([{"id": "555", "template": "0102030405060708ff", "authorityLevel": "setup", "timeZone": 3},
                      {"id": "556", "template": "111111111111111111"}])");
    const Result put = Tool({"users", "put", file});
    ASSERT_EQ(put.exitCode, 0) << put.err;
    EXPECT_EQ(Sim(1).GetUserCount(), 2u);

    const Json u = Json::parse(Tool({"--json", "users", "get", "555"}).out);
    // The file says 555, and the tool prints identifiers padded to ten digits. The template is
    // nine bytes written as 18 hex digits and must come back unchanged.
    EXPECT_EQ(u["id"], "0000000555");
    EXPECT_EQ(u["template"], "0102030405060708ff");
    EXPECT_EQ(u["authorityLevel"], "setup");
    EXPECT_EQ(u["timeZone"], 3);

    EXPECT_NE(Tool({"users", "list"}).out.find("2 user(s) on reader 1"), std::string::npos);
    ASSERT_EQ(Tool({"users", "remove", "555"}).exitCode, 0);
    EXPECT_EQ(Sim(1).GetUserCount(), 1u);
}

TEST_P(RdrctlTest, ExportThenImportReproducesTheDatabase) {
    // More users than one bank holds.
    for (uint32_t n = 0; n < 300; ++n) ASSERT_TRUE(Sim(1).AddUser(UserImage(n)));
    // This identifier, 109999, lies outside the imported range of 100000 to 100299. An import that
    // merged instead of replacing would therefore leave 301 users, and the size check below would
    // fail.
    Sim(2).AddUser(UserImage(9999));  // replaced by the import

    const std::string file = m_dir.File("users.json");
    const Result exp = Tool({"users", "export", file});
    ASSERT_EQ(exp.exitCode, 0) << exp.err;
    EXPECT_NE(exp.out.find("300 user(s) of reader 1 exported"), std::string::npos) << exp.out;
    EXPECT_EQ(Json::parse(ReadAll(file))["count"], 300);

    const Result imp = Tool({"--addr", "2", "users", "import", file});
    ASSERT_EQ(imp.exitCode, 0) << imp.err;
    // What reader 2 held before is saved, for the owner alone, and named.
    const std::string backup = ToolTest::SavedBackup(imp.err);
    // The backup is placed beside the imported file under a name that starts with that file's
    // name. It is the only copy of what the import replaced, so its name has to appear in both
    // output streams.
    EXPECT_EQ(backup.rfind(file + ".before-import-", 0), 0u) << imp.err;
    EXPECT_NE(imp.err.find("1 user(s) of reader 2 were saved to " + backup), std::string::npos) << imp.err;
    EXPECT_NE(imp.out.find("(backup: " + backup + ")"), std::string::npos) << imp.out;
    // One user: the backup holds what reader 2 had before the import, not the 300 that followed.
    EXPECT_EQ(Json::parse(ReadAll(backup))["count"], 1);
    struct stat st {};
    ASSERT_EQ(stat(backup.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);

    const auto a = Sim(1).GetUsers();
    const auto b = Sim(2).GetUsers();
    // Fatal, because the loop reads b at every index of a.
    ASSERT_EQ(b.size(), a.size());
    for (size_t i = 0; i < a.size(); ++i) {
        // The comparison covers the first 16 bytes of each record and the order of the users.
        EXPECT_TRUE(std::equal(a[i].begin(), a[i].begin() + 16, b[i].begin())) << "user " << i;
    }
}

TEST_P(RdrctlTest, LongOperationsDrawProgressOnlyOnATerminal) {
    for (uint32_t n = 0; n < 10; ++n) ASSERT_TRUE(Sim(1).AddUser(UserImage(n)));
    for (int i = 0; i < 3; ++i) Sim(1).LogEvent(KYR_DLF_TAMPER_ACTIVATED, SimId{}, {});
    const std::string file = m_dir.File("bar.json");
    const std::string three = m_dir.File("three.json");
    // Users given by identifier alone, which is enough for the put to write them.
    WriteAll(three, R"([{"id": "71"}, {"id": "72"}, {"id": "73"}])");
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> shown;  // on the terminal
        std::string word;                // absent on a pipe
    };
    // The order counts: the import reads the file that the export before it has written. Each
    // command also runs twice, once on the terminal and once on a pipe, so it must succeed when
    // repeated.
    const Case cases[] = {
        {{"users", "export", file}, {"exporting users: bank 2/2 [", "100%"}, "exporting users"},
        {{"users", "import", file}, {"importing users: bank 1/1 [", "100%"}, "importing users"},
        {{"users", "put", three}, {"writing users: user 3/3 [", "100%"}, "writing users"},
        {{"datalog", "dump", "--all"}, {"reading the datalog: 3 record reads"}, "reading the datalog"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        int master = -1, slave = -1;
        // A pseudo-terminal stands in for the user's screen: the child gets the slave end, and the
        // test reads from the master what was drawn.
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        Child child(kTool, Args(c.args), slave);
        // The test needs only the master end. With its own copy of the slave closed, no descriptor
        // held here keeps the terminal open after the child has gone.
        close(slave);
        // The child is waited for before its output is read, so everything it drew is already in
        // the terminal's buffer. This relies on the progress output being short enough to fit
        // there, since a full buffer would hold the child up.
        const Result r = child.Wait(std::chrono::milliseconds(30000));
        EXPECT_EQ(r.exitCode, 0) << r.out;
        std::string tty;
        char buf[4096];
        for (int i = 0; i < 100; ++i) {  // what the child wrote, without waiting for more
            pollfd p{master, POLLIN, 0};
            // A time-out of 0 only asks whether bytes are ready. With the child gone no more can
            // come, so an empty answer ends the loop; the limit of 100 reads bounds it in any
            // case.
            if (poll(&p, 1, 0) <= 0) break;
            const ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;
            tty.append(buf, static_cast<size_t>(n));
        }
        close(master);
        for (const auto& text : c.shown) EXPECT_NE(tty.find(text), std::string::npos) << tty;
        // On a pipe there is no progress line.
        const Result piped = Tool(c.args);
        // The same command through the fixture's helper has a pipe instead of a terminal, and must
        // not write the progress words into it.
        EXPECT_EQ(piped.err.find(c.word), std::string::npos) << piped.err;
    }
}

TEST_P(RdrctlTest, DatalogFollowPrintsAnEventGeneratedWhileItRuns) {
    // Taken before the child starts, so its very first poll already counts as a change.
    const uint64_t before = Sim(1).GetCommandCount(KYR_CMD_SEND_STATUS_CRC);
    Child follow(kTool, Args({"--json", "datalog", "follow", "--count", "1", "--interval", "20"}));
    ASSERT_TRUE(follow.Started());
    // Wait (bounded) until it polls the reader, then log an event.
    for (int i = 0; i < 500 && Sim(1).GetCommandCount(KYR_CMD_SEND_STATUS_CRC) == before; ++i) {
        // At most 500 waits of 10 ms, about five seconds, so a tool that never polls fails the
        // assertion below instead of hanging the test.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(Sim(1).GetCommandCount(KYR_CMD_SEND_STATUS_CRC), before) << follow.Err();
    // Nothing is printed while no record is waiting. This is checked before the event is logged,
    // so the later output can only come from that event.
    EXPECT_EQ(follow.Out(), "");
    Sim(1).LogEvent(KYR_DLF_IDENTITY_VERIFIED, SimId{0, 0, 0, 0x77, 0x01}, {});

    const Result r = follow.Wait(std::chrono::milliseconds(20000));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // With --json, follow writes one object per line, so only the text up to the first line end is
    // parsed.
    const Json e = Json::parse(r.out.substr(0, r.out.find('\n')));
    EXPECT_EQ(e["event"], "identity verified");
    EXPECT_EQ(e["operand"], "0000007701");
}

TEST_P(RdrctlTest, DatalogFollowEndsOnInterrupt) {
    Child follow(kTool, Args({"datalog", "follow", "--interval", "20"}));
    ASSERT_TRUE(follow.Started());
    // Taken after the start, so the loop waits for a further poll. The interrupt then meets a tool
    // that is already following, not one still starting up.
    const uint64_t before = Sim(1).GetCommandCount(KYR_CMD_SEND_STATUS_CRC);
    for (int i = 0; i < 500 && Sim(1).GetCommandCount(KYR_CMD_SEND_STATUS_CRC) == before; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    follow.Signal(SIGINT);
    // 130 is the shell's convention for a program ended by an interrupt: 128 plus signal number 2.
    EXPECT_EQ(follow.Wait(std::chrono::milliseconds(20000)).exitCode, 130) << follow.Err();
}

TEST_P(RdrctlTest, TraceWritesTheTrafficLogAndKeepsItOffTheOutput) {
    const std::string users = m_dir.File("users.json");
    WriteAll(users, R"({"id": "8642", "template": "a1a2a3a4a5a6a7a8a9"})");
    const std::string trace = m_dir.File("trace.txt");
    const Result put = Tool({"--json", "--trace", trace, "users", "put", users});
    ASSERT_EQ(put.exitCode, 0) << put.err;
    // With these arguments a parse failure yields a discarded value instead of an exception, so a
    // trace line that strayed into the output is reported as a test failure together with the
    // text.
    EXPECT_FALSE(Json::parse(put.out, nullptr, false).is_discarded()) << put.out;
    const Result status = Tool({"--json", "--trace", trace, "status"});
    EXPECT_FALSE(Json::parse(status.out, nullptr, false).is_discarded()) << status.out;
    // The setup carries passwords: its frames are logged with the payload masked.
    const std::string setup = m_dir.File("setup.json");
    WriteAll(setup, R"({"passwords": ["zebra9"]})");
    ASSERT_EQ(Tool({"--trace", trace, "setup", "put", setup}).exitCode, 0);
    // --show-secrets applies to what the tool prints. The reply to this command carries the
    // password too, so the checks below also prove that the option does not reach the log.
    ASSERT_EQ(Tool({"--trace", trace, "--show-secrets", "setup", "get"}).exitCode, 0);
    const std::string log = ReadAll(trace);
    // The log writes bytes in hex, so a password would not show up as text. The code of its first
    // letter is searched for as well.
    EXPECT_EQ(log.find("0x7A"), std::string::npos);  // 'z'
    EXPECT_EQ(log.find("zebra9"), std::string::npos);
    EXPECT_NE(log.find("KYR_COMMAND_TYPE = 0x3d"), std::string::npos);
    EXPECT_NE(log.find("0x**"), std::string::npos);
    EXPECT_NE(log.find("KYR_COMMAND_TYPE = 0x37"), std::string::npos);
    // 0x44 is 68, the status command: masking the setup must not keep other traffic out of the
    // log.
    EXPECT_NE(log.find("KYR_COMMAND_TYPE = 0x44"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat(trace.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST_P(RdrctlTest, RefusedArgumentsAndOutputsSendNothing) {
    // Opening a pipe for writing normally blocks until someone reads it, so a tool that did not
    // check the file type first would hang here.
    const std::string fifo = m_dir.File("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // An empty name yields the scratch directory itself, used below as an output that is not a
    // file.
    const std::string dir = m_dir.File("");
    const std::string dangling = m_dir.File("dangling");
    // The link points into a directory that does not exist, so its target is missing. The link
    // itself must still be noticed and named.
    ASSERT_EQ(symlink(m_dir.File("nowhere/x").c_str(), dangling.c_str()), 0);
    struct Case {
        std::vector<std::string> args;
        const char* err;
    };
    // Every row must be refused with status 2 before the reader sees a command. The dates check
    // the calendar as well as the format: February has 29 days in 2024 and 28 in 2023.
    const Case cases[] = {
        {{"time", "set", "2024-02-30 12:00:00"}, "2024-02 has 29 days"},
        {{"time", "set", "2023-02-29 12:00:00"}, "2023-02 has 28 days"},
        {{"setup", "frob"}, "unknown command 'frob' for 'setup'"},
        {{"setup", "get", "-o", fifo}, "not a regular file"},
        {{"datalog", "dump", "-o", dir}, "not a regular file"},
        {{"datalog", "dump", "-o", m_dir.File("missing/out.txt")}, "does not exist"},
        {{"users", "export", fifo}, "not a regular file"},
        {{"--trace", fifo, "status"}, "not a regular file"},
        {{"--trace", dir, "status"}, "not a regular file"},
        {{"--trace", dangling, "status"}, "symbolic link"},
        {{"--capture", fifo, "status"}, "not a regular file"},
        {{"--capture", dangling, "status"}, "symbolic link"},
        {{"--trace", "", "status"}, "--trace: no file name"},
        {{"--capture", "", "status"}, "--capture: no file name"},
    };
    for (const auto& c : cases) {
        // Compared case by case, so a command that slipped out is charged to the arguments that
        // caused it.
        const uint64_t before = Sim(1).GetTotalCommandCount();
        const Result r = Tool(c.args);
        EXPECT_EQ(r.exitCode, 2) << c.args.back() << ": " << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args.back() << ": " << r.err;
        EXPECT_EQ(Sim(1).GetTotalCommandCount(), before) << c.args.back();
    }
}

TEST_P(RdrctlTest, ExistingTraceFileOpenToOthersIsMadePrivate) {
    const std::string trace = m_dir.File("trace.txt");
    WriteAll(trace, "earlier run\n");
    // Set explicitly, because the mode of a newly created file depends on the umask of whoever
    // runs the tests.
    ASSERT_EQ(chmod(trace.c_str(), 0644), 0);
    const Result r = Tool({"--trace", trace, "status"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The tool changes the mode of a file it did not create, so it has to say so.
    EXPECT_NE(r.err.find("now mode 0600"), std::string::npos) << r.err;
    struct stat st {};
    ASSERT_EQ(stat(trace.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST_P(RdrctlTest, UsersGetUnderAFailingReplyNamesTheError) {
    // A reply of the wrong kind is not a missing user.
    m_line.InjectFault({SimFaultKind::WrongCode, 1, KYR_RESP_HERE_IS_READER_INFO, 1});
    const Result wrong = Tool({"users", "get", "1234"});
    // Each injected fault is spent on one reply, and the tool is run once for each. The three
    // failures share exit status 1, so only the message tells a broken reply, a silent reader and
    // a missing user apart.
    EXPECT_EQ(wrong.exitCode, 1);
    EXPECT_NE(wrong.err.find("users get: reader 1: KYR_ERROR_"), std::string::npos) << wrong.err;
    EXPECT_EQ(wrong.err.find("no user"), std::string::npos) << wrong.err;
    m_line.InjectFault({SimFaultKind::Silence, 1, 0, 1});
    const Result silent = Tool({"users", "get", "1234"});
    EXPECT_EQ(silent.exitCode, 1);
    EXPECT_NE(silent.err.find("KYR_ERROR_RXTIMEOUT (2)"), std::string::npos) << silent.err;
    // The reader's own answer for a user it does not have.
    const Result missing = Tool({"users", "get", "1234"});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_NE(missing.err.find("no user 0000001234"), std::string::npos) << missing.err;
    // The user's record under another reply code is refused by its name.
    ASSERT_EQ(Sim(1).EnrollUsers(1, 1234), 1u);
    // The user now exists, so the reply carries a real record under a wrong code. The tool must
    // report the wrong type and not accept the record.
    m_line.InjectFault({SimFaultKind::WrongCode, 1, KYR_RESP_HERE_IS_STATUS, 1});
    const Result retyped = Tool({"users", "get", "1234"});
    EXPECT_EQ(retyped.exitCode, 1);
    EXPECT_NE(retyped.err.find("users get: reader 1: KYR_ERROR_WRONGTYPE (16)"), std::string::npos) << retyped.err;
    EXPECT_EQ(retyped.err.find("without an error code"), std::string::npos) << retyped.err;
    // With the fault used up, the same command succeeds. The failure before it was therefore due
    // to the reply code and not to the enrolled user.
    EXPECT_EQ(Tool({"users", "get", "1234"}).exitCode, 0);
}

TEST_P(RdrctlTest, DocumentsOnStandardOutputCarryNothingElse) {
    // Both commands write a whole document to standard output when the file name is a dash.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"users", "export", "-"}, {"setup", "get", "-o", "-"}}) {
        const Result r = Tool(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_FALSE(Json::parse(r.out, nullptr, false).is_discarded()) << r.out;
        // The closing message, which names the file, moves to standard error; on standard output
        // it would spoil the document.
        EXPECT_NE(r.err.find("to -"), std::string::npos) << r.err;
    }
}

TEST_P(RdrctlTest, RawMasksPayloadsThatCarrySecrets) {
    const std::string trace = m_dir.File("trace.txt");
    // The first run shows the payload in clear, to have something to search for in the masked run.
    // 78 is decimal for 0x4e, the code looked for in the log further down.
    const Result shown = Tool({"--show-secrets", "--trace", trace, "raw", "78"});
    ASSERT_EQ(shown.exitCode, 0) << shown.err;
    const auto colon = shown.out.find("bytes): ");
    ASSERT_NE(colon, std::string::npos) << shown.out;
    // The marker "bytes): " is 8 characters long, so the hex text starts at colon + 8. Forty
    // characters of it are enough to recognize the payload.
    const std::string setupHex = shown.out.substr(colon + 8, 40);
    const Result masked = Tool({"--trace", trace, "raw", "78"});
    ASSERT_EQ(masked.exitCode, 0) << masked.err;
    EXPECT_NE(masked.out.find("masked"), std::string::npos) << masked.out;
    EXPECT_EQ(masked.out.find(setupHex), std::string::npos) << masked.out;
    // A status carries nothing secret and stays shown.
    EXPECT_EQ(Tool({"raw", "68"}).out.find("masked"), std::string::npos);
    // The traffic log masks the setup's payload even with --show-secrets.
    const std::string log = ReadAll(trace);
    EXPECT_NE(log.find("KYR_COMMAND_TYPE = 0x4e"), std::string::npos);
    EXPECT_NE(log.find("0x**"), std::string::npos);
}

TEST_P(RdrctlTest, DatalogDumpThatCannotWriteStepsTheReaderBack) {
    // A reader whose previous-record command moves the pointer back.
    Sim(1).SetPrevDatalogMode(SimPrevDatalog::Rewinds);
    // Records told apart by their second area: --all walks back until the
    // reader answers the same record twice.
    uint8_t serial = 0;
    // The counter rises before it is stored, so the records carry 1, 2, 3 and so on in the first
    // byte of their second area and no two are alike.
    const auto logDoor = [&] { Sim(1).LogEvent(KYR_DLF_DOOR_FORCED_OPEN, SimId{}, {++serial, 0, 0, 0, 0}); };
    logDoor();
    // Reads the first record, so that the log holds an old record besides the new ones. Only the
    // three logged next count as unread.
    ASSERT_EQ(Tool({"--prev-datalog", "rewinds", "datalog", "dump"}).exitCode, 0);
    for (int i = 0; i < 3; ++i) logDoor();
    ASSERT_EQ(Sim(1).GetUnreadDatalogCount(), 3u);
    // Standard output that takes no byte: the first record read is stepped back.
    const auto toFull = [&](std::vector<std::string> extra) {
        // The shell redirects standard output to /dev/full, where every write fails for lack of
        // space, and then replaces itself with the tool. $0 is the tool's path and $@ its
        // arguments, so the exit status seen here is the tool's own.
        std::vector<std::string> a = {"-c", "exec \"$0\" \"$@\" >/dev/full", kTool};
        for (const auto& x : Args(std::move(extra))) a.push_back(x);
        return ToolTest::Run("/bin/sh", a);
    };
    const Result r = toFull({"--prev-datalog", "rewinds", "datalog", "dump"});
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(r.err.find("stepped back"), std::string::npos) << r.err;
    // Reading a record moves the reader's pointer past it. Still finding three unread shows that
    // the record which could not be written was given back.
    EXPECT_EQ(Sim(1).GetUnreadDatalogCount(), 3u);
    // A header that cannot be written stops the dump before any read.
    const Result csv = toFull({"--prev-datalog", "rewinds", "datalog", "dump", "--format", "csv"});
    EXPECT_EQ(csv.exitCode, 2) << csv.err;
    EXPECT_NE(csv.err.find("no record was read"), std::string::npos) << csv.err;
    // The header is written before the first record is asked for, so this failure leaves nothing
    // to step back.
    EXPECT_EQ(Sim(1).GetUnreadDatalogCount(), 3u);
    // Written as read: all three, then none left.
    const Result ok = Tool({"--prev-datalog", "rewinds", "datalog", "dump", "-o", m_dir.File("out.txt")});
    EXPECT_EQ(ok.exitCode, 0) << ok.err;
    EXPECT_EQ(Sim(1).GetUnreadDatalogCount(), 0u);
    const std::string text = ReadAll(m_dir.File("out.txt"));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;

    // The line fails at the third record: the two read before are written.
    for (int i = 0; i < 4; ++i) logDoor();
    // The last number lets two replies through before the silence. Of the four new records two are
    // written, the third request fails, and 4 - 2 = 2 stay unread for the next dump.
    m_line.InjectFault({SimFaultKind::Silence, 1, 0, 1, 2});
    const Result cut = Tool({"--prev-datalog", "rewinds", "datalog", "dump", "-o", m_dir.File("cut.txt")});
    EXPECT_EQ(cut.exitCode, 1) << cut.err;
    EXPECT_NE(cut.err.find("2 record(s) written before"), std::string::npos) << cut.err;
    const std::string kept = ReadAll(m_dir.File("cut.txt"));
    EXPECT_EQ(std::count(kept.begin(), kept.end(), '\n'), 2) << kept;
    EXPECT_EQ(Sim(1).GetUnreadDatalogCount(), 2u);
    // --all repeats the records read before once each, oldest first.
    const Result all = Tool({"--prev-datalog", "rewinds", "--json", "datalog", "dump", "--all"});
    ASSERT_EQ(all.exitCode, 0) << all.err;
    // Equal sizes mean that the walk back neither lost a record nor took one twice, though the log
    // mixes records read before with two unread ones. This test alone has logged 1 + 3 + 4 = 8.
    EXPECT_EQ(Json::parse(all.out).size(), Sim(1).GetDatalog().size());
    EXPECT_EQ(Sim(1).GetUnreadDatalogCount(), 0u);

    // A reader that keeps its pointer cannot be stepped back: the record read
    // and not written is shown on standard error instead of being dropped.
    Sim(1).SetPrevDatalogMode(SimPrevDatalog::Keeps);
    logDoor();
    const Result keeps = toFull({"datalog", "dump"});
    EXPECT_EQ(keeps.exitCode, 2) << keeps.err;
    EXPECT_NE(keeps.err.find("cannot be stepped back; the record read and not written: "), std::string::npos)
        << keeps.err;
    EXPECT_NE(keeps.err.find("door forced open"), std::string::npos) << keeps.err;
    // The pointer has moved on and cannot return, so this record is no longer offered as new. Its
    // text on standard error is what the user has left of it.
    EXPECT_EQ(Sim(1).GetUnreadDatalogCount(), 0u);
}

TEST_P(RdrctlTest, DataBanksGoThroughAPacedLineWithAShortTimeout) {
    // A 4105-byte bank frame takes about 356 ms at 115200 bit/s, more than
    // the 300 ms receive time-out of these runs: the reply's wait starts
    // after the frame's wire time.
    for (uint32_t n = 0; n < 300; ++n) ASSERT_TRUE(Sim(1).AddUser(UserImage(n)));
    // With a start and a stop bit each byte takes 10 bit times: 4105 × 10 / 115200 is about 0.356
    // s. A time-out counted from the start of sending would end before the frame had left.
    m_line.SetLineRate(115200);
    const std::string file = m_dir.File("users.json");
    ASSERT_EQ(Tool({"--baud", "115200", "users", "export", file}).exitCode, 0);
    // The export receives the large frames and the import sends them, so both directions are tried
    // at the same rate.
    const Result imp = Tool({"--baud", "115200", "--addr", "2", "users", "import", file});
    EXPECT_EQ(imp.exitCode, 0) << imp.err;
    EXPECT_EQ(Sim(2).GetUserCount(), 300u);
}

TEST_P(RdrctlTest, SlowLineAndBusyPort) {
    // 300 bit/s: the status frame takes longer on the wire than the time-out;
    // --baud tells the tool the line's rate, behind a TCP adaptor too.
    m_line.SetLineRate(300);
    // At 300 bit/s and 10 bit times per byte the line carries 30 bytes a second, so ten bytes
    // already need a third of a second.
    const Result slow = Tool({"--baud", "300", "status"});
    EXPECT_EQ(slow.exitCode, 0) << slow.err;
    // Back to an unpaced line, so the rest of the test is not slowed down.
    m_line.SetLineRate(0);
    // Only the pty has a port that another program can hold, so the TCP run ends here.
    if (GetParam() != Transport::Pty) return;
    // Another program holds the port.
    CKyrComSerial holder;
    // Opens the same device the tool will be told to use. The object stays in scope until the end
    // of the test, so the port is still taken while the tool tries it.
    ASSERT_EQ(holder.Create(m_server->SlavePath()), 1) << holder.ErrorText();
    const Result busy = Tool({"status"});
    EXPECT_EQ(busy.exitCode, 1);
    EXPECT_NE(busy.err.find("the port is in use by another program"), std::string::npos) << busy.err;
}

// Runs every test of the fixture twice, and the name function puts the transport into the test's
// name, so a failure shows which line it happened on.
INSTANTIATE_TEST_SUITE_P(Lines, RdrctlTest, ::testing::Values(Transport::Pty, Transport::Tcp), Name);

// Takes 60 extended records through put, export and import between two oriole readers, then turns
// to mismatches: no family given, a file for the wrong kind of reader, and a family the reader
// contradicts. The later steps use the exported file and the users left by the earlier ones.
TEST(RdrctlOriole, ExtendedUsersRoundTripThroughTheDataBanks) {
    SimLine line;
    for (uint8_t a : {1, 2}) {
        SimReaderConfig cfg;
        cfg.address = a;
        cfg.family = KYR_FAMILY_ORIOLE;
        line.AddReader(cfg);
    }
    std::string error;
    auto server = SimServer::ListenTcp(line, 0, &error);
    ASSERT_TRUE(server) << error;
    // base[1] is the address alone. The steps below that leave out --family or give another one
    // build their arguments from it instead of calling the lambda.
    const std::vector<std::string> base = {"--tcp", "127.0.0.1:" + std::to_string(server->Port()), "--family",
                                           "oriole"};
    auto tool = [&](std::vector<std::string> extra) {
        std::vector<std::string> all = base;
        all.insert(all.end(), extra.begin(), extra.end());
        return ToolTest::Run(kTool, all);
    };
    TempDir dir;
    const std::string users = dir.File("users.json");
    Json list = Json::array();
    for (int i = 0; i < 60; ++i) {  // more than one bank of extended records
        // Identifiers run from 3000 to 3059. The template is eight fixed bytes and i as the ninth,
        // in two hex digits: 7 becomes 07 and 59 becomes 3b, so every user has its own.
        list.push_back(Json{{"id", std::to_string(3000 + i)},
                            {"template", "0102030405060708" + std::string(i < 16 ? "0" : "") + [&] {
                                 // Two digits and the terminator fit, since i stays below 60; a
                                 // value above 255 would be cut off.
                                 char b[3];
                                 std::snprintf(b, sizeof b, "%x", i);
                                 return std::string(b);
                             }()},
                            {"name", "User " + std::to_string(i)},
                            {"timeIntervals", Json::parse(R"([{"begin": "07:30", "end": "18:00", "days": ["mon"]}])")},
                            {"fkmask", i}});
    }
    WriteAll(users, list.dump());
    const Result put = tool({"users", "put", users});
    ASSERT_EQ(put.exitCode, 0) << put.err;

    // User 3007 is i = 7, so its name and fkmask must carry that 7.
    const Json one = Json::parse(tool({"--json", "users", "get", "3007"}).out);
    EXPECT_EQ(one["name"], "User 7");
    EXPECT_EQ(one["timeIntervals"][0]["begin"], "07:30");
    EXPECT_EQ(one["fkmask"], 7);

    const std::string exported = dir.File("export.json");
    ASSERT_EQ(tool({"users", "export", exported}).exitCode, 0);
    // The file itself records that its users are extended, which lets a later import refuse a
    // reader of the other kind.
    EXPECT_TRUE(Json::parse(ReadAll(exported))["extended"].get<bool>());
    const Result imp = tool({"--addr", "2", "users", "import", exported});
    ASSERT_EQ(imp.exitCode, 0) << imp.err;
    // Whole images are compared here, so names, intervals and masks must survive the banks as
    // well.
    EXPECT_EQ(line.FindReader(2)->GetUsers(), line.FindReader(1)->GetUsers());
    EXPECT_EQ(line.FindReader(2)->GetUserCount(), 60u);

    // Without --family the reader's data bank tells its family.
    const Result told = ToolTest::Run(kTool, {"--tcp", base[1], "--addr", "2", "users", "import", exported});
    EXPECT_EQ(told.exitCode, 0) << told.err;
    EXPECT_NE(told.err.find("reader 2 keeps oriole user records"), std::string::npos) << told.err;

    // A file of extended records does not go to a reader of basic ones.
    SimReaderConfig basic;
    // Added while the server is running; the tool reaches it on the same address and port. Its
    // family is left at the default, and its users are basic records.
    basic.address = 3;
    line.AddReader(basic);
    for (uint32_t n = 0; n < 3; ++n) ASSERT_TRUE(line.FindReader(3)->AddUser(UserImage(n)));
    const Result wrong = ToolTest::Run(kTool, {"--tcp", base[1], "--addr", "3", "users", "import", exported});
    EXPECT_EQ(wrong.exitCode, 2);
    EXPECT_NE(wrong.err.find("nothing was written"), std::string::npos) << wrong.err;
    // An import replaces what the reader holds, so the check must come before the first write. All
    // three users are still there.
    EXPECT_EQ(line.FindReader(3)->GetUserCount(), 3u);

    // A family given that the data bank contradicts is refused, naming
    // --family, and no made-up user is written.
    struct Case {
        const char* addr;
        const char* family;
    };
    // The contradiction is tried both ways: reader 3 holds basic records and is called oriole,
    // reader 1 holds extended ones and is called kestrel.
    for (const Case c : {Case{"3", "oriole"}, Case{"1", "kestrel"}}) {
        // The name differs for each case, so the check for a missing file below cannot be confused
        // by another case.
        const std::string out = dir.File(std::string("wrong-") + c.addr + ".json");
        for (const std::vector<std::string>& cmd :
             {std::vector<std::string>{"users", "export", out}, {"users", "list"}}) {
            std::vector<std::string> args = {"--tcp", base[1], "--addr", c.addr, "--family", c.family};
            args.insert(args.end(), cmd.begin(), cmd.end());
            const Result r = ToolTest::Run(kTool, args);
            EXPECT_EQ(r.exitCode, 1) << c.addr << " " << cmd[1] << ": " << r.err;
            EXPECT_NE(r.err.find("--family"), std::string::npos) << r.err;
            // Records decoded in the wrong layout would look like users, so no user count may be
            // printed, even beside the error.
            EXPECT_EQ(r.out.find("user(s)"), std::string::npos) << r.out;
        }
        struct stat st {};
        // stat must fail: the refused export leaves no file behind, not even an empty one.
        EXPECT_NE(stat(out.c_str(), &st), 0) << out;
    }
    server->Stop();
}

// A reader set to the 8-bit checksum ignores CRC frames; --checksum reaches it.
TEST(RdrctlChecksum, ChecksumReaderIsReachedOnlyWithTheOption) {
    SimLine line;
    SimReaderConfig cfg;
    cfg.address = 1;
    cfg.fcs = KYR_CHECKSUM;
    line.AddReader(cfg);
    std::string error;
    auto server = SimServer::ListenTcp(line, 0, &error);
    ASSERT_TRUE(server) << error;
    const std::string where = "127.0.0.1:" + std::to_string(server->Port());
    // The reader will not answer, so a short time-out and a low retry count keep this expected
    // failure brief.
    const Result crc = ToolTest::Run(kTool, {"--tcp", where, "--timeout", "200", "--retries", "1", "status"});
    EXPECT_EQ(crc.exitCode, 1);
    EXPECT_NE(crc.err.find("KYR_ERROR_RXTIMEOUT"), std::string::npos) << crc.err;
    const Result sum = ToolTest::Run(kTool, {"--tcp", where, "--checksum", "--json", "time", "get"});
    ASSERT_EQ(sum.exitCode, 0) << sum.err;
    EXPECT_TRUE(Json::parse(sum.out).contains("time"));
    server->Stop();
}

TEST(RdrctlProgram, DemoRunsTheTourOnItsOwnLine) {
    const Result r = ToolTest::Run(kTool, {"demo"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Only the presence of these texts is checked, not their order. They cover the basic readers 1
    // and 2 as well as the finger readers 3 and 4.
    for (const char* step : {"Status of both readers", "reader 2:", "Reader information",
                             "finger reader 3: fpt_coldBoot", "cold boot cleared: done", "Set the clock",
                             "Write a setup", "Add three users", "identity verified",
                             "reader 2 now holds 3 users, the same as reader 1",
                             "finger reader 4 now holds 3 users, the same as finger reader 3", "Summary"}) {
        EXPECT_NE(r.out.find(step), std::string::npos) << step;
    }
}

TEST(RdrctlProgram, InProcessSimulatedLineAnswersEveryAddressAskedFor) {
    const Result r = ToolTest::Run(kTool, {"--sim", "--addr", "7", "--json", "status"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // No reader was configured for address 7; the simulated line inside the tool provides one for
    // the address that was asked for.
    EXPECT_EQ(Json::parse(r.out)["address"], 7);
}

TEST(RdrctlProgram, SimCommandServesUntilInterrupted) {
    Child sim(kTool, {"sim", "--port", "0", "--reader", "3"});
    // Waits up to ten seconds for the line with the reader count. Once it has been seen, the port
    // is looked up in the output collected so far.
    sim.Pump(std::chrono::milliseconds(10000), "readers: 3\n");
    const std::string out = sim.Out();
    const auto pos = out.find("tcp 127.0.0.1:");
    ASSERT_NE(pos, std::string::npos) << out << sim.Err();
    const std::string port = out.substr(pos + 14, out.find('\n', pos) - pos - 14);
    const Result r = ToolTest::Run(kTool, {"--tcp", "127.0.0.1:" + port, "--addr", "3", "status"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // For a server a termination signal is the normal end: it exits with 0 and still prints its
    // totals.
    sim.Signal(SIGTERM);
    const Result end = sim.Wait(std::chrono::milliseconds(10000));
    EXPECT_EQ(end.exitCode, 0);
    EXPECT_NE(end.out.find("frames "), std::string::npos);
}

// The port a simulator program prints in its "tcp 127.0.0.1:PORT" line.
std::string PrintedPort(Child& sim) {
    // Waits for the reader line without a number, so it serves programs with any number of
    // readers.
    sim.Pump(std::chrono::milliseconds(10000), "readers:");
    const std::string out = sim.Out();
    const auto pos = out.find("tcp 127.0.0.1:");
    // An empty result stands for no port found. Callers check it with a fatal assertion before
    // they build an address from it.
    if (pos == std::string::npos) return {};
    return out.substr(pos + 14, out.find('\n', pos) - pos - 14);
}

// Both simulator programs make readers produce events for a host: an events
// file at its times, punches of enrolled users every interval.
TEST(RdrctlProgram, SimulatorsProduceScriptedEventsAndPunches) {
    TempDir dir;
    const std::string events = dir.File("events.txt");
    // Each line gives a time in seconds, a reader address, an event and its arguments. All three
    // events are due within 0.2 s, so some may already be waiting when the follow connects, and it
    // must print those too.
    WriteAll(events, "0 1 door-forced\n0.1 1 verified 2 in\n0.2 1 denied 1\n");
    Child scripted(kTool, {"sim", "--port", "0", "--enroll", "2", "--events", events});
    const std::string port = PrintedPort(scripted);
    ASSERT_FALSE(port.empty()) << scripted.Out() << scripted.Err();
    const Result follow = ToolTest::Run(kTool, {"--tcp", "127.0.0.1:" + port, "--json", "datalog", "follow",
                                                "--count", "3", "--interval", "20"});
    ASSERT_EQ(follow.exitCode, 0) << follow.err;
    std::vector<Json> got;
    std::istringstream lines(follow.out);
    for (std::string l; std::getline(lines, l);) got.push_back(Json::parse(l));
    // Fatal, because the checks below index all three entries.
    ASSERT_EQ(got.size(), 3u) << follow.out;
    EXPECT_EQ(got[0]["event"], "door forced open");
    EXPECT_EQ(got[1]["event"], "identity verified");
    // The script names user 2, which --enroll 2 has created; the record carries that number as its
    // operand.
    EXPECT_EQ(got[1]["operand"], "0000000002");
    EXPECT_EQ(got[2]["event"], "access denied");
    EXPECT_EQ(got[2]["operand"], "0000000001");
    const Result status = ToolTest::Run(kTool, {"--tcp", "127.0.0.1:" + port, "--json", "status"});
    // Reading the records does not clear the door's state: the status still reports it after the
    // follow has taken the event away.
    EXPECT_TRUE(Json::parse(status.out)["flags"]["door_st"].get<bool>()) << status.out;
    scripted.Signal(SIGTERM);
    const Result end = scripted.Wait(std::chrono::milliseconds(10000));
    EXPECT_EQ(end.exitCode, 0);
    EXPECT_NE(end.out.find("events 3 refused 0"), std::string::npos) << end.out;

#ifdef RDRACCESS_SIM_PATH
    // Three users and a punch every 0.05 s, so a follow that stops after two records does not wait
    // long.
    Child punching(RDRACCESS_SIM_PATH, {"--tcp", "0", "--addr", "4", "--enroll", "3", "--punch", "0.05"});
    const std::string port2 = PrintedPort(punching);
    ASSERT_FALSE(port2.empty()) << punching.Out() << punching.Err();
    const Result punches = ToolTest::Run(kTool, {"--tcp", "127.0.0.1:" + port2, "--addr", "4", "datalog", "follow",
                                                 "--format", "csv", "--count", "2", "--interval", "20"});
    ASSERT_EQ(punches.exitCode, 0) << punches.err;
    EXPECT_EQ(std::count(punches.out.begin(), punches.out.end(), '\n'), 3) << punches.out;  // header and two
    // Nine zeros leave one digit open: any of the few enrolled users may have punched.
    EXPECT_NE(punches.out.find("identity verified,000000000"), std::string::npos) << punches.out;
    punching.Signal(SIGTERM);
    EXPECT_EQ(punching.Wait(std::chrono::milliseconds(10000)).exitCode, 0);
#endif
    const Result bad = ToolTest::Run(kTool, {"sim", "--events", dir.File("missing.txt")});
    // The events file is checked at the start, so the program exits by itself and needs no signal.
    EXPECT_EQ(bad.exitCode, 2);
    WriteAll(events, "1 1 dance\n");
    // The same file now holds an event that does not exist. The whole script is refused with its
    // line number, instead of the server starting and failing later.
    const Result refused = ToolTest::Run(kTool, {"sim", "--port", "0", "--events", events});
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_NE(refused.err.find("line 1: unknown event 'dance'"), std::string::npos) << refused.err;
}

TEST(RdrctlProgram, HelpAndUsage) {
    const Result help = ToolTest::Run(kTool, {"--help"});
    EXPECT_EQ(help.exitCode, 0);
    for (const char* word : {"--serial", "--tcp", "--sim", "--json", "datalog", "users", "demo"}) {
        EXPECT_NE(help.out.find(word), std::string::npos) << word;
    }
    // Calling the tool without a command is a usage error, while asking for help is a success.
    EXPECT_EQ(ToolTest::Run(kTool, {}).exitCode, 2);
    EXPECT_EQ(ToolTest::Run(kTool, {"--sim", "--retries", "0", "status"}).exitCode, 2);

    // Every nested option, with values and choices in words.
    const Result all = ToolTest::Run(kTool, {"--help-all"});
    EXPECT_EQ(all.exitCode, 0);
    for (const char* word : {"--now", "--all", "-o,--output", "--checksum", "--family kestrel|oriole", "--hold",
                             "--events", "--punch", "--interval"}) {
        EXPECT_NE(all.out.find(word), std::string::npos) << word;
    }
    // Fragments of the option parser's own notation. None may show in the help, where values and
    // choices are to be given in words.
    for (const char* internal : {"ENUM:", ":INT in", "->"}) {
        EXPECT_EQ(all.out.find(internal), std::string::npos) << internal;
    }
}

// Standard input that never ends (a device, a runaway pipe) is read only up to
// the size of the largest input file, then refused; nothing is sent.
TEST(RdrctlProgram, EndlessStandardInputIsRefused) {
    const std::vector<std::vector<std::string>> cases = {
        {"--sim", "users", "put", "-"},
        {"--sim", "setup", "put", "-"},
        {"--sim", "batch", "-"},
    };
    for (const auto& args : cases) {
        // /dev/zero delivers bytes without end, so the run finishes only if the tool stops reading
        // at its limit. An end-of-file check alone would never be met.
        const Result r = ToolTest::RunWithInput(kTool, args, "/dev/zero");
        EXPECT_EQ(r.exitCode, 2) << args[1] << ": " << r.err;
        EXPECT_NE(r.err.find("standard input: file too large"), std::string::npos) << args[1] << ": " << r.err;
    }
}

// Parser errors, like every other error, come as JSON on request.
TEST(RdrctlProgram, UsageErrorsHonourJson) {
    // The option stands before the mistake in some cases and after it in another. It must count
    // even when the parser fails before reaching it, as with the unknown command followed by
    // --json.
    const std::vector<std::vector<std::string>> cases = {
        {"--json", "--sim", "status", "--bogus"},
        {"--sim", "frob", "--json"},
        {"--json", "--sim", "--addr", "300", "status"},
        {"--json", "--sim", "time"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args[1] + " " + args[2]);
        const Result r = ToolTest::Run(kTool, args);
        EXPECT_EQ(r.exitCode, 2);
        // The first line is the readable message and everything after it the JSON object, so the
        // text is split at the first line end.
        const auto nl = r.err.find('\n');
        ASSERT_NE(nl, std::string::npos) << r.err;
        EXPECT_EQ(r.err.rfind("rdrctl: ", 0), 0u) << r.err;
        const Json j = Json::parse(r.err.substr(nl + 1));
        // The kind lets a script tell a mistake in its own call from a failure of the reader.
        EXPECT_EQ(j["error"]["kind"], "usage");
        EXPECT_FALSE(j["error"]["message"].get<std::string>().empty());
    }
}

// What the tool says names what happened.
TEST(RdrctlProgram, MessagesSayWhatHappened) {
    // Each run with --sim has a simulated line of its own, and no user 99 is enrolled there. The
    // message must explain the reader's short refusal, not merely repeat it.
    const Result removed = ToolTest::Run(kTool, {"--sim", "users", "remove", "99"});
    EXPECT_EQ(removed.exitCode, 1);
    EXPECT_NE(removed.err.find("\"unable to complete\" (reply 88): no user 0000000099 is enrolled there"),
              std::string::npos)
        << removed.err;
    const Result later = ToolTest::Run(kTool, {"--sim", "message", "--user", "12", "Hello"});
    EXPECT_EQ(later.exitCode, 0) << later.err;
    EXPECT_NE(later.out.find("message for user 0000000012 left on reader 1: it is shown at that user's next "
                             "verification"),
              std::string::npos)
        << later.out;
    // No line option is given: the template does not come from a reader, so the command works
    // without one. The notice goes to standard error and leaves the JSON on standard output
    // intact.
    const Result bells = ToolTest::Run(kTool, {"--json", "bells", "get"});
    EXPECT_EQ(bells.exitCode, 0);
    EXPECT_NE(bells.err.find("readers cannot report their bell schedule; this is a template"), std::string::npos)
        << bells.err;
    EXPECT_EQ(Json::parse(bells.out)["bells"][0]["time"], "08:00");
}
