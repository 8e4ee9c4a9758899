// The agent keeps the readers of a group equal to the group: three
// simulators (real processes on loopback TCP) joined to one group of 200
// hand users; a user changed, a user deleted over the HTTP API, a reader
// replaced by one with another serial number on the same port. Each reader
// is read back with a real `rdrctl users export`. Also the import and export
// commands' refusals, and the API's.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <memory>
#include <thread>
#include <nlohmann/json.hpp>

#include "agent_process.h"
#include "rdraccess/json/json_finger_users.h"

namespace Tarnwick::RdrAccess::Agent::Test {
namespace {

using Json = nlohmann::ordered_json;

// A hand user's fields as a basic record carries them (template, authority,
// threshold, time zone) in one text, by identifier.
using Users = std::map<std::string, std::string>;

std::string Hex2(unsigned v) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", v & 0xFFu);
    return b;
}

std::string Id(unsigned n) {
    char b[16];
    std::snprintf(b, sizeof b, "%010u", n);
    return b;
}

// A template of 9 bytes of its own for each user, unlike the simulator's
// made-up users'.
std::string Template(unsigned n, unsigned salt = 0) {
    std::string t = "ab";
    for (unsigned i = 0; i < 8; ++i) t += Hex2(n * 7 + i * 13 + salt);
    return t;
}

// `text` with the first `from` replaced by `to`: a body no JSON value can
// make (a number beyond a double).
std::string Replace(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

Json UserJson(unsigned n, unsigned salt = 0) {
    return Json{{"id", Id(n)},
                {"template", Template(n, salt)},
                {"authorityLevel", n % 10 == 0 ? "management" : "none"},
                {"rejectThreshold", n % 50},
                {"timeZone", n % 3}};
}

Json UsersFile(const std::vector<Json>& users) {
    Json list = Json::array();
    for (const auto& u : users) list.push_back(u);
    return Json{{"format", "rdrctl users"}, {"version", 1}, {"extended", false}, {"count", users.size()},
                {"users", list}};
}

// The users of a file as id -> fields, to compare.
Users FormsOf(const Json& file) {
    Users out;
    for (const auto& u : file.at("users")) {
        out[u.at("id").get<std::string>()] = u.at("template").get<std::string>() + " " +
                                             u.at("authorityLevel").get<std::string>() + " " +
                                             std::to_string(u.at("rejectThreshold").get<int>()) + " " +
                                             std::to_string(u.at("timeZone").get<int>());
    }
    return out;
}

// What differs between two sets of users, for the failure message.
std::string Difference(const Users& want, const Users& got) {
    size_t missing = 0, extra = 0, changed = 0;
    std::string first;
    for (const auto& [id, f] : want) {
        const auto it = got.find(id);
        if (it == got.end()) {
            ++missing;
            if (first.empty()) first = "missing " + id;
        } else if (it->second != f) {
            ++changed;
            if (first.empty()) first = "differs " + id;
        }
    }
    for (const auto& [id, f] : got) {
        if (want.count(id) == 0) {
            ++extra;
            if (first.empty()) first = "extra " + id;
        }
    }
    return std::to_string(missing) + " missing, " + std::to_string(extra) + " extra, " + std::to_string(changed) +
           " changed (" + first + ")";
}

Json ReadJson(const std::string& path) {
    try {
        return Json::parse(ReadFile(path));
    } catch (const std::exception&) {
        return Json();
    }
}

// A finger user with templates of its own; `salt` changes them.
Json FingerUser(unsigned n, unsigned salt = 0) {
    KYR_ML_USER u;
    EXPECT_TRUE(u.pUserHeader.pID.SetID("f" + std::to_string(n)));
    u.pUserHeader.threshold = static_cast<uint8_t>(n % 5);
    for (auto& t : u.pUserTemplate) {
        for (size_t i = 0; i < t.str.size(); ++i) t.str[i] = static_cast<uint8_t>(n * 31 + i * 7 + salt);
    }
    return Tool::MLUserToJson(u, true);
}

// A finger user's fields but those the reader assigns, by identifier.
Users FingerFormsOf(const Json& file) {
    Users out;
    for (Json u : file.at("users")) {
        u.erase("seqNum");
        u.erase("dirty");
        out[u.at("id").get<std::string>()] = u.dump();
    }
    return out;
}

// One simulated reader at address 1 on a loopback port, a process of its own.
class SimReader {
public:
    SimReader(const ScratchDir& dir, const std::string& name, uint16_t port, uint32_t serial, uint32_t enroll = 0,
              bool finger = false, const std::vector<std::string>& faults = {})
        : m_log(dir.File(name + ".log")), m_port(port) {
        std::vector<std::string> argv{RDRSIM_PATH, "--tcp", std::to_string(port), "--serial", std::to_string(serial)};
        argv.insert(argv.end(), faults.begin(), faults.end());
        if (finger) {
            argv.push_back("--finger");
            argv.push_back("1");
        }
        if (enroll != 0) {
            argv.push_back("--enroll");
            argv.push_back(std::to_string(enroll));
        }
        m_process = std::make_unique<Process>(argv, m_log);
    }
    bool Listening() {
        return WaitFor(10000, [&] { return ReadFile(m_log).find("tcp 127.0.0.1:") != std::string::npos; });
    }
    void Stop() { m_process->Kill(SIGTERM); }
    uint16_t Port() const { return m_port; }

private:
    std::string m_log;
    uint16_t m_port;
    std::unique_ptr<Process> m_process;
};

class UserSync : public ::testing::Test {
protected:
    void SetUp() override {
        m_httpPort = FreePort();
        m_token = "t0ken-for-the-users-test";
        m_tokenFile = m_dir.Write("token", m_token + "\n");
        ::chmod(m_tokenFile.c_str(), 0600);
    }

    void WriteConfig(const std::vector<uint16_t>& ports, const std::string& family = "kestrel") {
        std::string text = "[agent]\nsite = \"hq\"\n[store]\nsqlite = \"" + m_dir.File("agent.db") +
                           "\"\n[http]\nlisten = \"127.0.0.1:" + std::to_string(m_httpPort) + "\"\ntoken_file = \"" +
                           m_tokenFile + "\"\n";
        for (size_t i = 0; i < ports.size(); ++i) {
            text += "[[line]]\nname = \"door" + std::to_string(i + 1) + "\"\ntcp = \"127.0.0.1:" +
                    std::to_string(ports[i]) +
                    "\"\npoll = \"100ms\"\ntimeout = \"500ms\"\n[[line.reader]]\naddress = 1\nfamily = \"" + family +
                    "\"\ngroups = [\"staff\"]\n";
        }
        m_config = m_dir.Write("agent.toml", text);
    }

    // Runs rdragent (or rdrctl) to its end; its exit status and output.
    int Run(const std::vector<std::string>& argv, std::string* output = nullptr, int waitMs = 60000) {
        const std::string log = m_dir.File("run" + std::to_string(++m_runs) + ".log");
        Process p(argv, log);
        const int status = p.Wait(waitMs);
        if (output != nullptr) *output = ReadFile(log);
        return status;
    }

    int Import(const Json& file, std::string* output = nullptr) {
        const std::string path = m_dir.Write("import" + std::to_string(++m_files) + ".json", file.dump(1));
        return Run({RDRAGENT_PATH, "users", "import", path, "--group", "staff", "--config", m_config}, output);
    }

    // The users of the group, as `rdragent users export` writes them.
    Users GroupUsers() {
        const std::string path = m_dir.File("group" + std::to_string(++m_files) + ".json");
        if (Run({RDRAGENT_PATH, "users", "export", path, "--group", "staff", "--config", m_config}) != 0) return {};
        const Json j = ReadJson(path);
        return j.is_object() ? FormsOf(j) : Users{};
    }

    // The group as it should be after an import of `users`: the same
    // users, each as a reader keeps it (thresholds in tens, 30 to 250).
    static Users AsKept(const std::vector<Json>& users) {
        std::vector<Json> kept = users;
        for (auto& u : kept) {
            const int t = u["rejectThreshold"].get<int>();
            u["rejectThreshold"] = t == 0 ? 0 : t < 30 ? 30 : t / 10 * 10;
        }
        return FormsOf(UsersFile(kept));
    }

    // The users a reader holds, read with rdrctl.
    bool ReaderUsers(uint16_t port, Users& users) {
        const std::string path = m_dir.File("export" + std::to_string(++m_files) + ".json");
        if (Run({RDRCTL_PATH, "--tcp", "127.0.0.1:" + std::to_string(port), "--timeout", "1000", "users", "export",
                 path}) != 0) {
            return false;
        }
        const Json j = ReadJson(path);
        if (!j.is_object()) return false;
        users = FormsOf(j);
        return true;
    }

    // Waits (bounded) until every reader holds exactly `want`; the last
    // difference seen otherwise.
    ::testing::AssertionResult AllEqual(const std::vector<uint16_t>& ports, const Users& want) {
        std::string last;
        const bool ok = WaitFor(60000, [&] {
            for (uint16_t port : ports) {
                Users got;
                if (!ReaderUsers(port, got)) {
                    last = "port " + std::to_string(port) + ": rdrctl users export failed";
                    return false;
                }
                if (got != want) {
                    last = "port " + std::to_string(port) + ": " + Difference(want, got);
                    return false;
                }
            }
            return true;
        });
        if (ok) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << last << "\nagent log:\n" << ReadFile(m_dir.File("agent.log"));
    }

    // Waits (bounded) until the finger reader on `port` holds exactly the
    // users of `file`, read with rdrctl; the last difference seen otherwise.
    ::testing::AssertionResult FingerReaderHolds(uint16_t port, const Json& file) {
        std::string last;
        const bool ok = WaitFor(60000, [&] {
            const std::string path = m_dir.File("fexport" + std::to_string(++m_files) + ".json");
            if (Run({RDRCTL_PATH, "--tcp", "127.0.0.1:" + std::to_string(port), "--family", "merlin", "--timeout",
                     "1000", "users", "export", path}) != 0) {
                last = "rdrctl users export failed";
                return false;
            }
            const Json got = ReadJson(path);
            if (!got.is_object()) return false;
            last = Difference(FingerFormsOf(file), FingerFormsOf(got));
            return FingerFormsOf(got) == FingerFormsOf(file);
        });
        return ok ? ::testing::AssertionSuccess()
                  : ::testing::AssertionFailure() << last << "\n" << ReadFile(m_dir.File("agent.log"));
    }

    int Api(const std::string& method, const std::string& path, const std::string& body = "") {
        httplib::Client client("127.0.0.1", m_httpPort);
        client.set_connection_timeout(2, 0);
        client.set_read_timeout(5, 0);
        httplib::Headers h{{"Authorization", "Bearer " + m_token}};
        httplib::Result r = method == "POST" ? client.Post(path, h, body, "application/json") : client.Delete(path, h);
        m_lastBody = r ? r->body : std::string();
        return r ? r->status : -1;
    }

    ScratchDir m_dir;
    uint16_t m_httpPort = 0;
    std::string m_token;
    std::string m_tokenFile;
    std::string m_config;
    std::string m_lastBody;
    int m_runs = 0;
    int m_files = 0;
};

TEST_F(UserSync, EveryReaderOfTheGroupEndsEqualToTheGroup) {
    std::vector<std::unique_ptr<SimReader>> sims;
    std::vector<uint16_t> ports;
    for (uint32_t i = 0; i < 3; ++i) {
        ports.push_back(FreePort());
        sims.push_back(std::make_unique<SimReader>(m_dir, "sim" + std::to_string(i), ports.back(), 100001 + i));
        ASSERT_TRUE(sims.back()->Listening());
    }
    WriteConfig(ports);

    std::vector<Json> users;
    for (unsigned n = 1; n <= 200; ++n) users.push_back(UserJson(n));
    std::string out;
    ASSERT_EQ(Import(UsersFile(users), &out), 0) << out;
    ASSERT_EQ(Difference(AsKept(users), GroupUsers()), Difference({}, {}));
    Process agent({RDRAGENT_PATH, "--config", m_config}, m_dir.File("agent.log"));
    ASSERT_TRUE(AllEqual(ports, GroupUsers()));

    // One user changed (a new template) by an import of the whole group.
    users[16] = UserJson(17, 99);
    ASSERT_EQ(Import(UsersFile(users), &out), 0) << out;
    // One deleted over the API.
    ASSERT_EQ(Api("DELETE", "/api/users/42"), 200) << m_lastBody;
    users.erase(users.begin() + 41);
    ASSERT_EQ(Difference(AsKept(users), GroupUsers()), Difference({}, {}));
    ASSERT_TRUE(AllEqual(ports, GroupUsers()));

    // The second reader replaced: a reader with another serial number on
    // the same port, holding as many users as the group (made-up ones), so
    // that only its serial number tells it is another reader.
    sims[1]->Stop();
    sims[1] = std::make_unique<SimReader>(m_dir, "sim1-new", ports[1], 900001, static_cast<uint32_t>(users.size()));
    ASSERT_TRUE(sims[1]->Listening());
    ASSERT_TRUE(AllEqual(ports, GroupUsers()));
    EXPECT_NE(ReadFile(m_dir.File("agent.log")).find("serial number 100002 is now 900001"), std::string::npos);

    // The templates are secrets: none reaches the log.
    const std::string log = ReadFile(m_dir.File("agent.log"));
    for (unsigned n : {1u, 17u, 200u}) EXPECT_EQ(log.find(Template(n)), std::string::npos) << n;
    EXPECT_EQ(agent.Kill(SIGTERM), 0);
}

TEST_F(UserSync, FingerReadersOfTheGroupEndEqualToItToo) {
    const uint16_t port = FreePort();
    auto sim = std::make_unique<SimReader>(m_dir, "finger", port, 300001, 0, true);
    ASSERT_TRUE(sim->Listening());
    WriteConfig({port}, "merlin");
    std::vector<Json> users;
    for (unsigned n = 1; n <= 12; ++n) users.push_back(FingerUser(n));
    const auto file = [&] { return Json{{"family", "merlin"}, {"users", users}}; };
    std::string out;
    ASSERT_EQ(Import(file(), &out), 0) << out;
    Process agent({RDRAGENT_PATH, "--config", m_config}, m_dir.File("agent.log"));
    const auto equal = [&] { return FingerReaderHolds(port, file()); };
    ASSERT_TRUE(equal());

    users[3] = FingerUser(4, 77);
    ASSERT_EQ(Import(file(), &out), 0) << out;
    ASSERT_EQ(Api("DELETE", "/api/users/f7"), 200) << m_lastBody;
    users.erase(users.begin() + 6);
    ASSERT_TRUE(equal());

    sim->Stop();
    sim = std::make_unique<SimReader>(m_dir, "finger-new", port, 300002, 0, true);
    ASSERT_TRUE(sim->Listening());
    ASSERT_TRUE(equal());
    EXPECT_EQ(agent.Kill(SIGTERM), 0);
}

// A put the reader refuses for the exchange (another host's command came
// between the fragments) is put again; one it refuses for the record stays
// out, logged once, until the table changes.
TEST_F(UserSync, FingerPutsInterruptedAreRepeatedRefusedOnesWaitForTheTable) {
    struct Case {
        const char* name;
        // The simulator's put refusal FRAGMENT:REASON:TIMES; more times than the
        // line's attempts per command, so that the agent sees the refusal.
        const char* fault;
        bool leftOut;       // the user stays off the reader until the table changes
        const char* logged;
    };
    const Case cases[] = {
        {"unexpected code at fragment 2", "2:17:6", false, "was interrupted (ML_NAK_UnexpectedResposeCode)"},
        {"sensor busy at fragment 1", "1:12:6", false, "was interrupted (ML_NAK_FPTIsBusy)"},
        {"another command's refusal at fragment 2", "2:2:6:51", false,
         "was interrupted (a refusal of KYR_ML_CMD_GET_NEXT_USER, ML_NAK_WhatFieldInvalid)"},
        {"database full", "1:10:1", true, "the reader refused user f1 (NAK 10)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint16_t port = FreePort();
        SimReader sim(m_dir, std::string("put-nak-") + c.fault, port, 300001, 0, true, {"--finger-put-nak", c.fault});
        ASSERT_TRUE(sim.Listening());
        WriteConfig({port}, "merlin");
        // A store of its own for each case.
        for (const char* ext : {"", "-wal", "-shm"}) ::unlink(m_dir.File(std::string("agent.db") + ext).c_str());
        std::vector<Json> users;
        for (unsigned n = 1; n <= 4; ++n) users.push_back(FingerUser(n));
        std::string out;
        ASSERT_EQ(Import(Json{{"family", "merlin"}, {"users", users}}, &out), 0) << out;
        const std::string log = m_dir.File("agent.log");
        ::unlink(log.c_str());
        Process agent({RDRAGENT_PATH, "--config", m_config}, log);
        std::vector<Json> expected = users;
        if (c.leftOut) expected.erase(expected.begin());
        ASSERT_TRUE(FingerReaderHolds(port, Json{{"users", expected}}));
        EXPECT_NE(ReadFile(log).find(c.logged), std::string::npos) << ReadFile(log);
        if (c.leftOut) {
            // Refused once, not asked again at every step (the line is polled
            // every 100 ms).
            std::this_thread::sleep_for(std::chrono::seconds(1));
            const std::string text = ReadFile(log);
            size_t times = 0;
            for (size_t at = text.find(c.logged); at != std::string::npos; at = text.find(c.logged, at + 1)) ++times;
            EXPECT_EQ(times, 1u) << text;
            // A change of the table tries it again, and now the reader takes it.
            users.push_back(FingerUser(5));
            ASSERT_EQ(Import(Json{{"family", "merlin"}, {"users", users}}, &out), 0) << out;
            ASSERT_TRUE(FingerReaderHolds(port, Json{{"users", users}}));
        }
        EXPECT_EQ(agent.Kill(SIGTERM), 0);
    }
}

// A reader the group does not fit, or whose data banks do not read as
// the family configured for it, keeps the users it holds: the agent warns
// and changes nothing.
TEST_F(UserSync, ReaderThatCannotTakeTheGroupKeepsItsUsers) {
    struct Case {
        const char* name;
        std::vector<std::string> sim;  // the simulator's options
        const char* family;            // as configured for the agent
        const char* warned;
    };
    const Case cases[] = {
        {"group larger than the reader", {"--users", "10", "--enroll", "3"}, "kestrel",
         "the groups staff hold 12 users, but the reader holds at most 10; its users are left as they are"},
        {"basic records read as extended", {"--enroll", "5"}, "oriole", "is its family right?"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint16_t port = FreePort();
        SimReader sim(m_dir, std::string("keeps-") + c.family, port, 100001, 0, false, c.sim);
        ASSERT_TRUE(sim.Listening());
        Users before;
        ASSERT_TRUE(ReaderUsers(port, before));
        ASSERT_FALSE(before.empty());
        WriteConfig({port}, c.family);
        for (const char* ext : {"", "-wal", "-shm"}) ::unlink(m_dir.File(std::string("agent.db") + ext).c_str());
        std::vector<Json> users;
        for (unsigned n = 1; n <= 12; ++n) users.push_back(UserJson(n));
        std::string out;
        ASSERT_EQ(Import(UsersFile(users), &out), 0) << out;
        const std::string log = m_dir.File("agent.log");
        ::unlink(log.c_str());
        Process agent({RDRAGENT_PATH, "--config", m_config}, log);
        EXPECT_TRUE(WaitFor(20000, [&] { return ReadFile(log).find(c.warned) != std::string::npos; })) << ReadFile(log);
        // Some polls later the reader still holds what it held.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        Users after;
        ASSERT_TRUE(ReaderUsers(port, after));
        EXPECT_EQ(Difference(before, after), Difference({}, {}));
        EXPECT_EQ(agent.Kill(SIGTERM), 0);
    }
}

TEST_F(UserSync, ApiRefusesBadUsersNamingTheField) {
    const uint16_t port = FreePort();
    SimReader sim(m_dir, "sim", port, 100001);
    ASSERT_TRUE(sim.Listening());
    WriteConfig({port});
    Process agent({RDRAGENT_PATH, "--config", m_config}, m_dir.File("agent.log"));
    ASSERT_TRUE(WaitFor(10000, [&] { return Api("DELETE", "/api/users/1") == 404; })) << m_lastBody;
    EXPECT_NE(m_lastBody.find("\"id\""), std::string::npos) << m_lastBody;

    const Json good = UserJson(7);
    struct Case {
        const char* name;
        std::string body;
        const char* field;
    };
    const auto with = [&](const char* key, const Json& value) {
        Json j = good;
        j["groups"] = Json::array({"staff"});
        if (value.is_null()) {
            j.erase(key);
        } else {
            j[key] = value;
        }
        return j.dump();
    };
    const std::vector<Case> cases = {
        {"not json", "{\"id\": ", "(body)"},
        {"no groups", good.dump(), "groups"},
        {"bad group", with("groups", Json::array({"st aff"})), "groups[0]"},
        {"no template", with("template", Json()), "template"},
        {"short template", with("template", "abcd"), "template"},
        {"bad id", with("id", "12x"), "id"},
        {"bad threshold", with("rejectThreshold", 999), "rejectThreshold"},
        {"unknown field", with("colour", "red"), "colour"},
        {"null template", Replace(with("template", "ab"), "\"ab\"", "null"), "template"},
        {"number beyond a double", Replace(with("rejectThreshold", 7), ":7", ":1e400"), "(body)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Api("POST", "/api/users", c.body), 400) << c.name << ": " << m_lastBody;
        const Json reply = Json::parse(m_lastBody, nullptr, false);
        EXPECT_EQ(reply.is_object() && reply.contains("field") ? reply["field"].get<std::string>() : std::string(),
                  c.field)
            << c.name << ": " << m_lastBody;
    }
    EXPECT_EQ(Api("DELETE", "/api/users/a-b"), 400) << m_lastBody;
    // None of them reached the table; a good one does, and can be deleted.
    EXPECT_EQ(Api("POST", "/api/users", with("template", good["template"])), 201) << m_lastBody;
    EXPECT_EQ(Api("DELETE", "/api/users/7"), 200) << m_lastBody;
    EXPECT_EQ(Api("DELETE", "/api/users/7"), 404) << m_lastBody;
    EXPECT_EQ(agent.Kill(SIGTERM), 0);
}

TEST_F(UserSync, ImportRefusesABadFileAndLeavesTheTableAsItWas) {
    WriteConfig({FreePort()});
    std::vector<Json> users;
    for (unsigned n = 1; n <= 5; ++n) users.push_back(UserJson(n));
    const Json good = UsersFile(users);
    ASSERT_EQ(Import(good), 0);

    struct Case {
        const char* name;
        std::string text;
        const char* names;  // what the refusal must name
    };
    Json shortTemplate = good;
    shortTemplate["users"][2]["template"] = "abcd";
    Json twice = good;
    twice["users"][3]["id"] = good["users"][1]["id"];
    Json wrongCount = good;
    wrongCount["count"] = 9;
    Json otherFormat = good;
    otherFormat["format"] = "something else";
    Json noTemplates = FingerUser(3);
    noTemplates.erase("templates");
    const Json fingerFile{{"family", "merlin"}, {"users", Json::array({FingerUser(1), noTemplates})}};
    const std::vector<Case> cases = {
        {"not json", "{\"users\": [", "(file)"},
        {"short template", shortTemplate.dump(), "users[2].template"},
        {"an id twice", twice.dump(), "users[3].id"},
        {"wrong count", wrongCount.dump(), "count"},
        {"another format", otherFormat.dump(), "format"},
        {"a finger user without templates", fingerFile.dump(), "users[1].templates"},
        {"a number beyond a double", Replace(good.dump(), "\"rejectThreshold\":1,", "\"rejectThreshold\":1e400,"),
         "(file)"},
    };
    for (const auto& c : cases) {
        const std::string path = m_dir.Write(std::string("bad-") + std::to_string(++m_files) + ".json", c.text);
        std::string out;
        EXPECT_EQ(Run({RDRAGENT_PATH, "users", "import", path, "--group", "staff", "--config", m_config}, &out), 2)
            << c.name << ": " << out;
        EXPECT_NE(out.find(std::string("\"") + c.names + "\""), std::string::npos) << c.name << ": " << out;
        EXPECT_NE(out.find("as it was"), std::string::npos) << c.name << ": " << out;
    }
    // A path that is no file is refused; a FIFO nobody writes to is read
    // as empty, never waited on.
    const std::string fifo = m_dir.File("users.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::pair<std::string, const char*> paths[] = {
        {m_dir.File(""), "it is a directory"},
        {fifo, "\"(file)\": is not valid JSON"},
    };
    for (const auto& [path, names] : paths) {
        std::string out;
        EXPECT_EQ(Run({RDRAGENT_PATH, "users", "import", path, "--group", "staff", "--config", m_config}, &out, 10000),
                  2)
            << path << ": " << out;
        EXPECT_NE(out.find(names), std::string::npos) << path << ": " << out;
    }

    // The export holds the five users of the good file, in a file of mode 0600.
    const std::string exported = m_dir.File("group.json");
    std::string out;
    ASSERT_EQ(Run({RDRAGENT_PATH, "users", "export", exported, "--group", "staff", "--config", m_config}, &out), 0)
        << out;
    struct stat st {};
    ASSERT_EQ(::stat(exported.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(FormsOf(ReadJson(exported)), AsKept(users));
    // Nor does the export name a template on the terminal.
    EXPECT_EQ(out.find(Template(1)), std::string::npos);
}

TEST_F(UserSync, CheckRefusesBadGroups) {
    struct Case {
        const char* family;
        const char* groups;
        const char* key;
    };
    const std::vector<Case> cases = {
        {"kestrel", "\"staff\"", "line[0].reader[0].groups"},
        {"kestrel", "[\"staff\", 3]", "line[0].reader[0].groups[1]"},
        {"oriole", "[\"st aff\"]", "line[0].reader[0].groups[0]"},
        {"merlin", "[\"staff\", \"staff\"]", "line[0].reader[0].groups[1]"},
    };
    for (const auto& c : cases) {
        const std::string config = m_dir.Write(
            "check.toml", std::string("[agent]\nsite = \"hq\"\n[[line]]\nname = \"a\"\ntcp = "
                                      "\"127.0.0.1:3001\"\n[[line.reader]]\naddress = 1\nfamily = \"") +
                              c.family + "\"\ngroups = " + c.groups + "\n");
        std::string out;
        EXPECT_EQ(Run({RDRAGENT_PATH, "check", "--config", config}, &out), 2) << c.groups << ": " << out;
        EXPECT_NE(out.find(std::string(c.key) + ":"), std::string::npos) << c.groups << ": " << out;
    }
}

}  // namespace
}  // namespace Tarnwick::RdrAccess::Agent::Test
