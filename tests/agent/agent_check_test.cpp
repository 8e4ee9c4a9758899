// `rdragent check`: a good file passes; each bad file exits 2 naming the key,
// line and column of every error.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "agent_process.h"

namespace Tarnwick::RdrAccess::Agent::Test {
namespace {

const char* kGood = R"(
[agent]
site = "hq"
clock_max_drift = "5s"
[store]
sqlite = "agent.db"
[mqtt]
url = "mqtt://127.0.0.1:1883"
[http]
listen = "127.0.0.1:9750"
[[line]]
name = "lobby"
tcp = "127.0.0.1:3001"
poll = "2s"
retries = 2
timeout = "500ms"
prev_datalog = "rewinds"
[[line.reader]]
address = 1
family = "kestrel"
[[line.reader]]
address = 3
family = "merlin"
[[line]]
name = "dock"
modem = "/dev/ttyACM0"
dial = "5551234"
schedule = "15m"
[[line.reader]]
address = 2
family = "oriole"
[[line]]
name = "gate"
serial = "/dev/ttyUSB0"
baud = 9600
checksum = true
rs485 = "rts-on-send"
rs485_delay_after = "2ms"
[[line.reader]]
address = 4
)";

// What one run gave: the exit status, 128 plus the signal number if a signal ended the program, or
// -1 if it was still running at the deadline.
struct CheckRun {
    int status;
    std::string output;
};

CheckRun Check(const ScratchDir& dir, const std::string& text) {
    const std::string path = dir.Write("agent.toml", text);
    const std::string log = dir.File("check.log");
    // Process opens its log for appending and callers reuse one folder for many texts, so without
    // this an earlier run's messages could satisfy a later search.
    std::remove(log.c_str());
    Process p({RDRAGENT_PATH, "check", "--config", path}, log);
    // The log is complete only once the program has ended, so the wait comes before the read.
    // After 20 s the status is -1, which no caller expects, and the destructor of `p` kills the
    // program.
    const int status = p.Wait(20000);
    return {status, ReadFile(log)};
}

// Declared ahead because the first test uses it above its definition.
std::string Replace(std::string s, const std::string& from, const std::string& to);

// The unchanged text is checked first: the bad cases built from it mean something only while it
// passes.
TEST(AgentCheck, GoodFilePasses) {
    ScratchDir dir;
    // The file as it stands, and with the other forms of the line keys.
    const std::vector<std::string> texts = {
        kGood,
        Replace(kGood, "tcp = \"127.0.0.1:3001\"", "tcp = \"rfc2217://127.0.0.1:2217\""),
        Replace(kGood, "rs485 = \"rts-on-send\"",
                "rs485 = \"rts-after-send\"\nrs485_mode = \"rts-toggle\"\nrs485_delay_before = \"0ms\""),
        Replace(kGood, "rs485 = \"rts-on-send\"", "rs485 = \"rts-on-send\"\nrs485_mode = \"kernel\""),
        Replace(kGood, "schedule = \"15m\"", "schedule = \"1s\""),
        // Dots in strings and comments are no parts of a key.
        Replace(kGood, "sqlite = \"agent.db\"",
                "sqlite = 'a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q.r.s.t.db' # a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q.r.s"),
    };
    for (const auto& text : texts) {
        const CheckRun r = Check(dir, text);
        EXPECT_EQ(r.status, 0) << text << "\n" << r.output;
        // The count is that of the [[line]] tables: lobby, dock and gate. The edits above change
        // keys inside these tables and add none, so it stays 3.
        EXPECT_NE(r.output.find("ok (3 line(s))"), std::string::npos) << r.output;
    }
}

// One refused file: `what` labels a failure in the test's output, `text` is the whole file and not
// just the edit.
struct BadCase {
    const char* what;
    std::string text;
    // Each text must be in the output: "LINE:COLUMN: KEY: ..." pieces.
    std::vector<std::string> expected;
};

// DottedKey(3) gives "a.a.a". The callers put it behind "store." or "retries.", so the key in the
// file has one part more than asked for.
std::string DottedKey(size_t parts) {
    std::string key = "a";
    for (size_t i = 1; i < parts; ++i) key += ".a";
    return key;
}

// Changes the first occurrence only. If `from` is absent the text comes back unchanged, and a bad
// case built that way fails because the good file exits 0. The line break in patterns such as
// "address = 1\n" ties the match to the whole number.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
    const auto at = s.find(from);
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

TEST(AgentCheck, BadFilesExit2NamingEveryError) {
    const std::vector<BadCase> cases = {
        {"unknown key", Replace(kGood, "poll = \"2s\"", "poll = \"2s\"\npolling = 3"),
         {":15:1: line[0].polling: unknown key"}},
        {"unknown table", std::string(kGood) + "[extra]\nx = 1\n", {"extra: unknown key"}},
        {"bad address", Replace(kGood, "address = 1\n", "address = 170\n"), {":19:11: line[0].reader[0].address:"}},
        {"finger address above 32", Replace(kGood, "address = 3\n", "address = 40\n"),
         {"line[0].reader[1].address:"}},
        {"two lines with one name", Replace(kGood, "name = \"dock\"", "name = \"lobby\""),
         {":25:8: line[1].name: the name 'lobby' is given to two lines"}},
        {"modem line without a number", Replace(kGood, "dial = \"5551234\"\n", ""),
         {"line[1].dial: a modem line needs a number to dial"}},
        {"bad family", Replace(kGood, "family = \"oriole\"", "family = \"eagle\""),
         {"line[1].reader[0].family: 'eagle' is not a family"}},
        {"bad duration", Replace(kGood, "poll = \"2s\"", "poll = \"soon\""), {"line[0].poll: 'soon' is not a duration"}},
        {"two transports", Replace(kGood, "baud = 9600", "baud = 9600\ntcp = \"127.0.0.1:1\""),
         {"line[2]: give only one of tcp, serial and modem"}},
        {"bad prev_datalog", Replace(kGood, "\"rewinds\"", "\"sometimes\""), {"line[0].prev_datalog:"}},
        {"bad mqtt url", Replace(kGood, "mqtt://127.0.0.1:1883", "http://x"), {"mqtt.url:"}},
        {"not TOML", "[agent\nsite=", {"agent.toml:1:"}},
        {"device server without a port", Replace(kGood, "\"127.0.0.1:3001\"", "\"rfc2217://127.0.0.1\""),
         {":13:7: line[0].tcp: a port is needed"}},
        {"unknown scheme", Replace(kGood, "\"127.0.0.1:3001\"", "\"telnet://127.0.0.1:23\""),
         {"line[0].tcp: 'telnet://127.0.0.1:23': HOST[:PORT], or rfc2217://HOST:PORT"}},
        {"bad rs485", Replace(kGood, "\"rts-on-send\"", "\"sometimes\""),
         {"line[2].rs485: 'sometimes': rts-on-send or rts-after-send"}},
        {"rs485 on a TCP line", Replace(kGood, "poll = \"2s\"", "poll = \"2s\"\nrs485 = \"rts-on-send\""),
         {":15:9: line[0].rs485: only a serial line has an RS-485 adaptor"}},
        {"rs485 delay too long", Replace(kGood, "\"2ms\"", "\"2s\""),
         {"line[2].rs485_delay_after: must be from 0 ms to 1 s"}},
        {"rs485 delay not a duration", Replace(kGood, "\"2ms\"", "\"2 ms\""),
         {"line[2].rs485_delay_after: '2 ms' is not a duration"}},
        {"bad rs485 mode", Replace(kGood, "rs485 = \"rts-on-send\"", "rs485 = \"rts-on-send\"\nrs485_mode = \"magic\""),
         {"line[2].rs485_mode: 'magic': automatic, kernel or rts-toggle"}},
        {"rs485 delay without rs485", Replace(kGood, "rs485 = \"rts-on-send\"\n", ""),
         {"line[2].rs485_delay_after: needs rs485 = \"rts-on-send\" or \"rts-after-send\""}},
        // The TOML library walks one table per part recursively: a key of
        // 100000 parts would overflow its stack.
        {"key of 100000 parts", Replace(kGood, "[store]", "[store." + DottedKey(100000) + "]"),
         {":5:", "a key of more than 17 parts"}},
        {"dotted key of 100000 parts", Replace(kGood, "retries = 2", "retries." + DottedKey(100000) + " = 2"),
         {"a key of more than 17 parts"}},
        {"schedule too short", Replace(kGood, "\"15m\"", "\"500ms\""), {"line[1].schedule: must be from 1000 ms"}},
        // Every error is named, not only the first.
        {"three errors at once",
         Replace(Replace(Replace(kGood, "address = 1\n", "address = 255\n"), "name = \"dock\"", "name = \"lobby\""),
                 "retries = 2", "retries = 2\nspeed = 1"),
         {"line[0].reader[0].address:", "line[1].name:", "line[0].speed: unknown key"}},
    };
    ScratchDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const CheckRun r = Check(dir, c.text);
        // Exactly 2 is asked for, so a crash does not pass as a refusal: a segmentation fault,
        // signal 11, would come back as 139, and a program that could not be started as 127.
        EXPECT_EQ(r.status, 2) << r.output;
        // Each piece is searched for on its own, so the order of the errors does not matter and
        // further messages are allowed.
        for (const auto& e : c.expected) EXPECT_NE(r.output.find(e), std::string::npos) << e << "\n" << r.output;
    }
}

// A path that is no file is refused by name; a FIFO nobody writes to is
// read as empty, never waited on.
TEST(AgentCheck, PathThatIsNoFile) {
    ScratchDir dir;
    const std::string fifo = dir.File("fifo.toml");
    // Without the FIFO the third case would test a missing file instead, so a failure here ends
    // the test.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // File("") gives the scratch folder's own path with a slash at its end, which is the directory
    // case. The FIFO's message is the one for an empty configuration, which shows that it was
    // opened and read to its end.
    const struct {
        std::string path;
        std::string expected;
    } cases[] = {
        {dir.File(""), "cannot read the file: it is a directory"},
        {dir.File("missing.toml"), "cannot read the file: No such file or directory"},
        {fifo, "an [agent] table with the site's name is needed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string log = dir.File("check.log");
        std::remove(log.c_str());
        Process p({RDRAGENT_PATH, "check", "--config", c.path}, log);
        // The limit turns a program stuck on the FIFO into a -1 and a failed check instead of a
        // test that hangs.
        EXPECT_EQ(p.Wait(10000), 2);
        EXPECT_NE(ReadFile(log).find(c.expected), std::string::npos) << ReadFile(log);
    }
}

TEST(AgentCheck, VersionAndUsage) {
    ScratchDir dir;
    const std::string log = dir.File("v.log");
    Process v({RDRAGENT_PATH, "--version"}, log);
    EXPECT_EQ(v.Wait(10000), 0);
    // rfind with start position 0 can match only at the very beginning, so this asks for a prefix
    // and leaves the version text open.
    EXPECT_EQ(ReadFile(log).rfind("rdragent ", 0), 0u) << ReadFile(log);
    // A log of its own keeps this run's output apart from the version text; only the exit status
    // is checked here.
    Process u({RDRAGENT_PATH, "--bogus"}, dir.File("u.log"));
    EXPECT_EQ(u.Wait(10000), 2);
}

}  // namespace
}  // namespace Tarnwick::RdrAccess::Agent::Test
