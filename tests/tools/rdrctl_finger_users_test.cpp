// rdrctl's finger setup and user commands end to end: the built tool, run
// as a child process, against simulated finger readers served by this test
// over a real pty and loopback TCP.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "json_finger_users.h"
#include "rdraccess/finger_codes.h"
#include "rdraccess/sim.h"
#include "subprocess.h"
#include "support/log_capture.h"
#include "tool_line.h"

using namespace Tarnwick::RdrAccess;
using namespace Tarnwick::RdrAccess::Sim;
using ToolTest::Result;
using ToolTest::Transport;

namespace {

// Each test compares two views of the same command: what the tool reports (exit code, standard
// output, standard error) and what the simulated reader really holds or counted, read directly
// through the simulator object. FingerLine sets up the line, the reader and the server, and keeps
// the arguments that lead to them, so a test adds only the command. UsersFile makes database
// documents with predictable contents, which the fixture writes to a scratch directory for the
// tool to read. Command counts are taken just before a command that must send nothing and compared
// after it.
const std::string kTool = RDRCTL_PATH;

// One finger reader at address 4 on a line of its own.
struct FingerLine {
    // Overwrites cfg.address with 4, so it always matches the --addr 4 given to the tool; the
    // other settings of cfg pass through. A failed start does not throw: server stays null and
    // error is there for the message, so a test asserts on server before its first Run.
    explicit FingerLine(Transport t, SimFingerReaderConfig cfg = {}) {
        cfg.address = 4;
        sim = &line.AddFingerReader(cfg);
        args = ToolTest::ServeLine(line, t, server, error);
        args.insert(args.end(), {"--family", "merlin", "--addr", "4"});
    }
    // Stops serving while line and sim still exist, since members are destroyed only after this
    // body. The null check covers a line whose server never started.
    ~FingerLine() {
        if (server) server->Stop();
    }
    // Puts extra behind the connection arguments, so global options such as --json have to come
    // first in extra, ahead of the command words. args itself is left unchanged and serves any
    // number of runs.
    Result Run(std::vector<std::string> extra) const {
        std::vector<std::string> all = args;
        all.insert(all.end(), extra.begin(), extra.end());
        return ToolTest::Run(kTool, all);
    }

    // Declared before server, so it is destroyed after it: the server never outlives the line it
    // serves.
    SimLine line;
    SimFingerReader* sim = nullptr;
    std::unique_ptr<SimServer> server;
    std::vector<std::string> args;
    std::string error;
};

// n users with templates, as a database file.
std::string UsersFile(int n) {
    std::vector<KYR_ML_USER> users;
    for (int i = 0; i < n; ++i) {
        KYR_ML_USER u;
        u.pUserHeader.pID.SetID("P" + std::to_string(1000 + i));
        u.pUserHeader.authority = static_cast<uint8_t>(i % 5);
        // The remainders keep every date valid: the day stays within 1 to 28, which every month
        // has. For i = 30 this gives 2025-07-03 06:30:00.
        u.pUserHeader.pEffective.SetDateTime(2025, 1 + i % 12, 1 + i % 28, i % 24, i % 60, 0);
        for (size_t k = 0; k < 800; ++k) {
            // Both patterns are cut to a byte and depend on i and on the template number, so
            // swapped templates or mixed-up users show in a comparison. For i = 3 and k = 2 the
            // bytes are 1 and 13.
            u.pUserTemplate[0].str[k] = static_cast<uint8_t>(k ^ i);
            u.pUserTemplate[1].str[k] = static_cast<uint8_t>(k * 5 + i);
        }
        users.push_back(u);
    }
    return Tool::MLUsersToJson(users, true).dump(1);
}

// Each TEST_P runs once per transport, with a fixture object of its own, so files written by one
// run are not shared through dir with another.
class RdrctlFingerUsers : public ::testing::TestWithParam<Transport> {
protected:
    rdrtest::ScratchDir dir{"rdrfusers"};
    std::string Path(const std::string& name) const { return (dir / name).string(); }
    // Replaces a file of the same name, which lets loops reuse one name. The ASSERT ends only this
    // function: the test is marked as failed but carries on after the call.
    void Write(const std::string& name, const std::string& text) const {
        std::FILE* f = std::fopen(Path(name).c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
};

}  // namespace

TEST_P(RdrctlFingerUsers, ExportedUsersImportedIntoASecondReaderGiveTheSameDatabase) {
    FingerLine a(GetParam());
    // A second line with its own server; both readers have address 4 without meeting, because each
    // tool run gets the arguments of one line only.
    FingerLine b(GetParam());
    ASSERT_TRUE(a.server && b.server) << a.error << b.error;
    Write("seed.json", UsersFile(200));
    const Result put = a.Run({"users", "put", Path("seed.json")});
    ASSERT_EQ(put.exitCode, 0) << put.err;
    ASSERT_EQ(a.sim->GetUserCount(), 200u);

    const Result exp = a.Run({"users", "export", Path("export.json")});
    ASSERT_EQ(exp.exitCode, 0) << exp.err;
    EXPECT_NE(exp.out.find("200 user(s)"), std::string::npos) << exp.out;
    // Gives the second reader one user before the import, so there is something to back up. It is
    // P1000, which the export also contains, and the count of 200 further down shows the import
    // left no extra record.
    Write("one.json", UsersFile(1));
    ASSERT_EQ(b.Run({"users", "put", Path("one.json")}).exitCode, 0);
    const Result imp = b.Run({"users", "import", Path("export.json")});
    ASSERT_EQ(imp.exitCode, 0) << imp.err;
    // What the second reader held before is saved, for the owner alone, and named.
    const std::string backup = ToolTest::SavedBackup(imp.err);
    // rfind with start position 0 can match only at the beginning, so this is a prefix test: the
    // backup lies beside the imported file and carries its name.
    EXPECT_EQ(backup.rfind(Path("export.json") + ".before-import-", 0), 0u) << imp.err;
    EXPECT_NE(imp.err.find("the 1 user(s) of finger reader 4 were saved to " + backup), std::string::npos) << imp.err;
    EXPECT_NE(imp.out.find("(backup: " + backup + ")"), std::string::npos) << imp.out;
    struct stat st {};
    ASSERT_EQ(stat(backup.c_str(), &st), 0);
    // The mask 077 covers the group and other permission bits; none may be set.
    EXPECT_EQ(st.st_mode & 077, 0u);
    // Exported to standard output, the document stands alone there.
    const Result out = b.Run({"users", "export", "-"});
    ASSERT_EQ(out.exitCode, 0) << out.err;
    // With exceptions turned off, parse returns a discarded value for text that is not one JSON
    // document, so a stray summary line on standard output would fail here.
    EXPECT_FALSE(nlohmann::json::parse(out.out, nullptr, false).is_discarded()) << out.out.substr(0, 200);

    const auto one = a.sim->GetUsers();
    const auto two = b.sim->GetUsers();
    ASSERT_EQ(two.size(), 200u);
    // Compares by position, so the order of the records has to survive as well. Both sizes are
    // already asserted to be 200, which keeps the index in range.
    for (size_t i = 0; i < one.size(); ++i) {
        EXPECT_EQ(two[i].header, one[i].header) << i;
        EXPECT_EQ(two[i].templates, one[i].templates) << i;
    }
    // The list walks to the end of the records and ends cleanly.
    const Result list = b.Run({"--json", "users", "list"});
    ASSERT_EQ(list.exitCode, 0) << list.err;
    const auto j = nlohmann::json::parse(list.out);
    EXPECT_EQ(j["count"], 200);
    EXPECT_EQ(j["users"][0]["id"], "P1000");
}

TEST_P(RdrctlFingerUsers, ImportChecksTheWholeFileBeforeSendingAnything) {
    FingerLine a(GetParam());
    ASSERT_TRUE(a.server) << a.error;
    // A user to lose: if a refused import cleared the reader first, the count at the end would be
    // 0 instead of 1.
    ASSERT_EQ(a.Run({"users", "enroll", "Keep1"}).exitCode, 0);
    auto j = nlohmann::json::parse(UsersFile(3));
    const uint64_t before = a.sim->GetTotalCommandCount();
    // spoil damages one field of a good document, and field is the path the error has to name,
    // with indexes counted from 0. A repeated identifier is reported at its second place: users[2]
    // repeats the P1000 of users[0].
    struct Case {
        const char* name;
        std::function<void(nlohmann::json&)> spoil;
        const char* field;
    };
    const Case cases[] = {
        {"template not base64", [](auto& f) { f["users"][2]["templates"][1] = "not*base64=="; }, "users[2].templates[1]"},
        {"template too short", [](auto& f) { f["users"][1]["templates"][0] = "AAAA"; }, "users[1].templates[0]"},
        {"identifier refused", [](auto& f) { f["users"][2]["id"] = "no space"; }, "users[2].id"},
        {"identifier twice", [](auto& f) { f["users"][2]["id"] = "P1000"; }, "users[2].id"},
        {"date", [](auto& f) { f["users"][0]["expires"] = "2025-02-30 00:00:00"; }, "users[0].expires"},
        {"unknown field", [](auto& f) { f["users"][0]["name"] = "x"; }, "users[0].name"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // A fresh copy for each case, so exactly one fault is present and the named field can only
        // come from it.
        nlohmann::json f = j;
        k.spoil(f);
        Write("bad.json", f.dump());
        const Result r = a.Run({"users", "import", Path("bad.json")});
        // Exit code 2 stands for input refused up front; the tests below expect 1 where the
        // exchange with the reader fails or the user is not found.
        EXPECT_EQ(r.exitCode, 2) << r.out;
        EXPECT_NE(r.err.find(k.field), std::string::npos) << r.err;
    }
    // Nothing reached the reader: its one user is still there.
    EXPECT_EQ(a.sim->GetTotalCommandCount(), before);
    EXPECT_EQ(a.sim->GetUserCount(), 1u);
}

TEST_P(RdrctlFingerUsers, SetupRoundTripKeepsThePasswords) {
    FingerLine a(GetParam());
    ASSERT_TRUE(a.server) << a.error;
    const std::vector<uint8_t> before = a.sim->GetSetupBytes();
    const Result get = a.Run({"--json", "setup", "get", "-o", Path("setup.json")});
    ASSERT_EQ(get.exitCode, 0) << get.err;
    const std::string saved = rdrtest::ReadFile(Path("setup.json"));
    // The quotes are part of the search, so only a whole string value of 1 matches, not a digit
    // inside another value.
    EXPECT_EQ(saved.find("\"1\""), std::string::npos) << saved;  // passwords masked
    auto j = nlohmann::json::parse(saved);
    EXPECT_EQ(j["passwords"][0], "********");
    // The passwords in j stay masked, so the put below sends back a file full of asterisks; the
    // byte comparison then shows that a mask keeps the stored password and is not written as one.
    j["readyString"] = "HELLO";
    j["numberOfTries"] = 5;
    Write("setup.json", j.dump());
    const Result put = a.Run({"setup", "put", Path("setup.json")});
    ASSERT_EQ(put.exitCode, 0) << put.err;
    const std::vector<uint8_t> after = a.sim->GetSetupBytes();
    // The passwords (bytes 2 to 56) are the reader's own still; the edits landed.
    EXPECT_TRUE(std::equal(before.begin() + 2, before.begin() + 57, after.begin() + 2));
    EXPECT_EQ(std::string(after.begin() + 64, after.begin() + 69), "HELLO");
    EXPECT_EQ(after[61], 5);
    // In clear only when asked for.
    const Result shown = a.Run({"--json", "--show-secrets", "setup", "get"});
    ASSERT_EQ(shown.exitCode, 0);
    EXPECT_EQ(nlohmann::json::parse(shown.out)["passwords"][0], "1");
    // A refused field names itself and sends nothing.
    j["readerAddress"] = 40;
    Write("bad.json", j.dump());
    const uint64_t count = a.sim->GetTotalCommandCount();
    const Result bad = a.Run({"setup", "put", Path("bad.json")});
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_NE(bad.err.find("readerAddress"), std::string::npos) << bad.err;
    EXPECT_EQ(a.sim->GetTotalCommandCount(), count);
}

TEST_P(RdrctlFingerUsers, EnrolGetRemoveAndClear) {
    FingerLine a(GetParam());
    ASSERT_TRUE(a.server) << a.error;
    const Result enrol = a.Run({"users", "enroll", "Ann5"});
    ASSERT_EQ(enrol.exitCode, 0) << enrol.err;
    EXPECT_NE(enrol.out.find("2 template(s)"), std::string::npos) << enrol.out;
    const Result get = a.Run({"--json", "users", "get", "Ann5"});
    ASSERT_EQ(get.exitCode, 0) << get.err;
    const auto j = nlohmann::json::parse(get.out);
    const auto t0 = Tool::Base64Decode(j["templates"][0].get<std::string>(), "t");
    const auto want = SimFingerReader::EnrolTemplate("Ann5", 0);
    // Compares as many bytes as EnrolTemplate returns; anything the tool prints after them is not
    // looked at.
    EXPECT_TRUE(std::equal(want.begin(), want.end(), t0.begin()));
    // Asked before Bob1 is enrolled. The enrolment that follows leaves two users, so the count of
    // 1 after the removal shows that only Ann5 went.
    const Result missing = a.Run({"users", "get", "Bob1"});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_NE(missing.err.find("no user Bob1"), std::string::npos) << missing.err;
    ASSERT_EQ(a.Run({"users", "enroll", "Bob1"}).exitCode, 0);
    ASSERT_EQ(a.Run({"users", "remove", "Ann5"}).exitCode, 0);
    EXPECT_EQ(a.sim->GetUserCount(), 1u);
    ASSERT_EQ(a.Run({"users", "clear"}).exitCode, 0);
    EXPECT_EQ(a.sim->GetUserCount(), 0u);
    const Result empty = a.Run({"users", "list"});
    // An empty database is a normal result for the list, not an error.
    EXPECT_EQ(empty.exitCode, 0) << empty.err;
    EXPECT_NE(empty.out.find("0 user(s)"), std::string::npos);
}

// A reader that breaks off every user reply at fragment 2 with "end of user
// records": the walk is no walk to the end. Export fails and writes no file;
// import fails before it clears or saves anything.
TEST_P(RdrctlFingerUsers, AWalkBrokenOffIsNoEndAndImportClearsNothing) {
    SimFingerReaderConfig cfg;
    cfg.breakOffFragment = 2;
    cfg.breakOffReason = ML_NAK_EndOfUserRecords;
    FingerLine a(GetParam(), cfg);
    ASSERT_TRUE(a.server) << a.error;
    Write("seed.json", UsersFile(3));
    ASSERT_EQ(a.Run({"users", "put", Path("seed.json")}).exitCode, 0);
    ASSERT_EQ(a.sim->GetUserCount(), 3u);
    // Taken before the failing commands, as the reference for showing that the import changed no
    // record.
    const auto held = a.sim->GetUsers();

    const Result exp = a.Run({"users", "export", Path("export.json")});
    EXPECT_EQ(exp.exitCode, 1) << exp.out;
    EXPECT_EQ(exp.out.find("user(s)"), std::string::npos) << exp.out;
    EXPECT_NE(exp.err.find("KYR_ERROR_INCOMPLETE"), std::string::npos) << exp.err;
    EXPECT_NE(exp.err.find("ML_NAK_EndOfUserRecords"), std::string::npos) << exp.err;
    struct stat st {};
    EXPECT_NE(stat(Path("export.json").c_str(), &st), 0);

    Write("new.json", UsersFile(1));
    // The import has to read the present users for its backup first, and that walk breaks off just
    // like the export's.
    const Result imp = a.Run({"users", "import", Path("new.json")});
    EXPECT_EQ(imp.exitCode, 1) << imp.out;
    EXPECT_NE(imp.err.find("KYR_ERROR_INCOMPLETE"), std::string::npos) << imp.err;
    // The reader was neither cleared nor written; no backup of a part of it.
    EXPECT_EQ(a.sim->GetCommandCount(KYR_ML_CMD_CLEAR_USER_DB), 0u);
    const auto after = a.sim->GetUsers();
    ASSERT_EQ(after.size(), held.size());
    for (size_t i = 0; i < held.size(); ++i) EXPECT_EQ(after[i].header, held[i].header) << i;
    // Counting every entry also catches a partial backup or a leftover export under a name the
    // test could not predict.
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        (void)e;
        ++files;
    }
    EXPECT_EQ(files, 2u);  // seed.json and new.json

    // The header-only list asks for one fragment per user: it walks to the end.
    const Result list = a.Run({"users", "list"});
    EXPECT_EQ(list.exitCode, 0) << list.err;
    EXPECT_NE(list.out.find("3 user(s)"), std::string::npos) << list.out;
}

// "No user" is said only when the reader refuses the first request so; a
// reply of the wrong kind or for another user is an error with its name.
TEST_P(RdrctlFingerUsers, UsersGetSaysNoUserOnlyForTheReadersAnswer) {
    struct Case {
        const char* name;
        SimFingerReaderConfig cfg;
        const char* error;
    };
    SimFingerReaderConfig notFoundLater;
    notFoundLater.breakOffFragment = 2;
    notFoundLater.breakOffReason = ML_NAK_UserIDNotFound;
    SimFingerReaderConfig otherUser;
    otherUser.answersForAnotherUser = true;
    const Case cases[] = {
        {"not found to fragment 2", notFoundLater, "KYR_ERROR_INCOMPLETE (19)"},
        {"another user's record", otherUser, "KYR_ERROR_RESPONSE (5)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new line and reader for each case, stopped at the end of the pass, so neither settings
        // nor users carry over.
        FingerLine a(GetParam(), c.cfg);
        ASSERT_TRUE(a.server) << a.error;
        Write("seed.json", UsersFile(3));
        ASSERT_EQ(a.Run({"users", "put", Path("seed.json")}).exitCode, 0);
        const Result got = a.Run({"--json", "users", "get", "P1001"});
        EXPECT_EQ(got.exitCode, 1);
        // Even with --json nothing reaches standard output, so a script cannot take part of a
        // record for an answer.
        EXPECT_EQ(got.out, "");
        EXPECT_EQ(got.err.find("no user"), std::string::npos) << got.err;
        EXPECT_NE(got.err.find(c.error), std::string::npos) << got.err;
    }
    // A first fragment of the wrong kind names its error too.
    FingerLine a(GetParam());
    ASSERT_TRUE(a.server) << a.error;
    Write("seed.json", UsersFile(1));
    ASSERT_EQ(a.Run({"users", "put", Path("seed.json")}).exitCode, 0);
    // (After the reader information the get asks for first.)
    a.line.InjectFault({SimFaultKind::WrongCode, 1, KYR_ML_CMD_PUT_USER, 4, 1});
    const Result wrong = a.Run({"users", "get", "P1000"});
    EXPECT_EQ(wrong.exitCode, 1);
    EXPECT_NE(wrong.err.find("KYR_ERROR_WRONGTYPE (16)"), std::string::npos) << wrong.err;
    // The same reader, now answering properly, shows that a true refusal still gives the plain
    // message.
    const Result missing = a.Run({"users", "get", "P2000"});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_NE(missing.err.find("no user P2000"), std::string::npos) << missing.err;
}

// The transport name becomes the last part of the test name; gtest needs these names to be unique
// and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Lines, RdrctlFingerUsers, ::testing::Values(Transport::Pty, Transport::Tcp),
                         [](const auto& p) { return std::string(ToolTest::TransportName(p.param)); });
