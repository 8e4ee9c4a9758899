// The agent's JSON API over a real process: what it refuses (no token, a
// wrong one, bad parameters, a body too large, a route it does not have),
// the token file it will not start with, and cursor paging that returns
// every stored punch once and in order.
#include <gtest/gtest.h>

#include <set>

#include "http_api_agent.h"
#include "rdraccess/sim.h"
#include "store.h"

namespace Tarnwick::RdrAccess::Agent::Test {
namespace {

// Runs the agent as a real process and checks its HTTP answers, exit codes and log text. Requests
// go through ApiAgent, with Authorization turning an Auth value into the header to send. FillStore
// seeds the database before the agent starts, so ids and row contents are known in advance, and
// Walk then follows the paging cursors over those rows. The last test takes its rows from a
// simulated reader instead. In each test the token file, the configuration and any seeded rows
// must be in place before Start.
enum class Auth { None, Right, WrongSameLength, WrongShorter, Empty, Basic, RightLowercaseScheme };

// None gives an empty string, which Send takes as no header at all; Empty still sends the scheme,
// with no token after it.
std::string Authorization(Auth a) {
    const std::string right = ApiAgent::kToken;
    switch (a) {
        case Auth::None: return "";
        case Auth::Right: return "Bearer " + right;
        // The token does not end in X, so this differs in the last character alone: a comparison
        // by length or by prefix would let it through.
        case Auth::WrongSameLength: return "Bearer " + right.substr(0, right.size() - 1) + "X";
        case Auth::WrongShorter: return "Bearer " + right.substr(0, 8);
        case Auth::Empty: return "Bearer ";
        case Auth::Basic: return "Basic " + right;
        case Auth::RightLowercaseScheme: return "bearer " + right;
    }
    // Each enumerator returns inside the switch; this only gives the function a value on the path
    // after it.
    return "";
}

// One request and the answer expected. Send passes no body on a GET, so bodyBytes counts only for
// the other methods.
struct Case {
    const char* what;
    const char* method;
    std::string path;
    Auth auth;
    size_t bodyBytes;
    int status;
    const char* field;  // the field a 400 names; "" for none
};

// Stored rows written straight into the store the agent is given, in one
// transaction: `n` punches of two readers and `n / 10` events.
void FillStore(const std::string& db, int n) {
    // The ASSERT macros return without a value, hence a void function; a failure here ends
    // FillStore, not the test that called it.
    std::string error;
    // Must come before the raw inserts: they name the tables punches and events, which nothing in
    // this function creates. The site "hq" is the one in the inserted rows and in the
    // configuration ApiAgent writes.
    ASSERT_TRUE(Store::Open(db, "hq", false, error)) << error;
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    // Without an explicit transaction each INSERT would commit by itself, which is slow for
    // thousands of rows.
    ASSERT_EQ(sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_stmt* p = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(h,
                                 "INSERT INTO punches(site, line, address, time, format, event, user_id, record, "
                                 "received_at, key) VALUES('hq', ?1, ?2, '2026-03-01T08:00:00', 7, "
                                 "'identity verified', ?3, zeroblob(18), '2026-03-01T07:00:00.000Z', ?4)",
                                 -1, &p, nullptr),
              SQLITE_OK);
    // Counting from 1 makes i equal to the id in a fresh table. Odd rows go to lobby and even ones
    // to dock, and addresses cycle through 1 to 3: i = 2 gives dock, address 3, user "2", key
    // "k2", the row the paging test looks at.
    for (int i = 1; i <= n; ++i) {
        const std::string line = i % 2 ? "lobby" : "dock", user = std::to_string(i % 50), key = "k" + std::to_string(i);
        // SQLITE_TRANSIENT has SQLite copy the text. The strings die at the end of each pass while
        // the statement keeps its bindings.
        sqlite3_bind_text(p, 1, line.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(p, 2, 1 + i % 3);
        sqlite3_bind_text(p, 3, user.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(p, 4, key.c_str(), -1, SQLITE_TRANSIENT);
        ASSERT_EQ(sqlite3_step(p), SQLITE_DONE);
        // A statement must be reset before it can be bound and stepped again; the old bindings
        // stay until the next pass overwrites them.
        sqlite3_reset(p);
    }
    // sqlite3_close refuses to close a connection that still has an open statement, so this goes
    // first.
    sqlite3_finalize(p);
    // The recursive query counts from 1 to n / 10: 30 punches give the events e1 to e3, 3001 give
    // 300. The starting SELECT 1 yields a row in any case, so n below 10 still makes one event.
    const std::string events = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                               std::to_string(n / 10) +
                               ") INSERT INTO events(site, line, address, kind, received_at, key) "
                               "SELECT 'hq', 'lobby', 1, 'tamper', '2026-03-01T07:00:00.000Z', 'e' || i FROM n";
    ASSERT_EQ(sqlite3_exec(h, events.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
    ASSERT_EQ(sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(h);
}

TEST(HttpApi, RefusesWhatItShouldAndNamesTheField) {
    ApiAgent a;
    FillStore(a.Db(), 30);
    a.WriteConfig();
    ASSERT_TRUE(a.Start()) << a.Log();

    // The rows also fix which check wins: under /api/ a missing token gives 401 even for an
    // unknown route, while /nothing outside it gives 404. A limit of 1001 is one above the 1000
    // that the paging test uses with success, and 99999999999999999999 is above
    // 9223372036854775807, the largest signed 64-bit value.
    const std::vector<Case> cases = {
        {"no token", "GET", "/api/readers", Auth::None, 0, 401, ""},
        {"no token, punches", "GET", "/api/punches?limit=5", Auth::None, 0, 401, ""},
        {"wrong token of the same length", "GET", "/api/readers", Auth::WrongSameLength, 0, 401, ""},
        {"a prefix of the token", "GET", "/api/events", Auth::WrongShorter, 0, 401, ""},
        {"an empty token", "GET", "/api/readers", Auth::Empty, 0, 401, ""},
        {"the token under another scheme", "GET", "/api/readers", Auth::Basic, 0, 401, ""},
        {"no token on a route that is not there", "GET", "/api/nothing", Auth::None, 0, 401, ""},
        {"the token", "GET", "/api/readers", Auth::Right, 0, 200, ""},
        {"the scheme in lower case", "GET", "/api/readers", Auth::RightLowercaseScheme, 0, 200, ""},
        {"limit 0", "GET", "/api/punches?limit=0", Auth::Right, 0, 400, "limit"},
        {"limit too large", "GET", "/api/punches?limit=1001", Auth::Right, 0, 400, "limit"},
        {"limit negative", "GET", "/api/events?limit=-3", Auth::Right, 0, 400, "limit"},
        {"limit not a number", "GET", "/api/punches?limit=ten", Auth::Right, 0, 400, "limit"},
        {"limit empty", "GET", "/api/punches?limit=", Auth::Right, 0, 400, "limit"},
        {"limit twice", "GET", "/api/punches?limit=5&limit=6", Auth::Right, 0, 400, "limit"},
        {"since not a number", "GET", "/api/punches?since=yesterday", Auth::Right, 0, 400, "since"},
        {"since beyond 64 bits", "GET", "/api/punches?since=99999999999999999999", Auth::Right, 0, 400, "since"},
        {"since with a sign", "GET", "/api/events?since=+5", Auth::Right, 0, 400, "since"},
        {"before not a number", "GET", "/api/punches?before=1e9", Auth::Right, 0, 400, "before"},
        {"since and before", "GET", "/api/punches?since=1&before=9", Auth::Right, 0, 400, "before"},
        {"an unknown parameter", "GET", "/api/punches?offset=100", Auth::Right, 0, 400, "offset"},
        {"a parameter of readers", "GET", "/api/readers?limit=5", Auth::Right, 0, 400, "limit"},
        {"a parameter name that is not UTF-8", "GET", "/api/punches?x%FF=1", Auth::Right, 0, 400, ""},
        {"a route that is not UTF-8", "GET", "/api/%FF%FE", Auth::Right, 0, 404, ""},
        {"a body of 10 MB", "POST", "/api/users", Auth::Right, 10 << 20, 413, ""},
        {"a body of 10 MB to a page", "POST", "/api/punches", Auth::Right, 10 << 20, 413, ""},
        {"a route that is not there", "GET", "/api/nothing", Auth::Right, 0, 404, ""},
        {"a method the route has not", "DELETE", "/api/punches", Auth::Right, 0, 404, ""},
        {"outside the API", "GET", "/nothing", Auth::None, 0, 404, ""},
        {"health needs no token", "GET", "/health", Auth::None, 0, 200, ""},
        {"metrics need no token", "GET", "/metrics", Auth::None, 0, 200, ""},
        {"the page needs no token", "GET", "/", Auth::None, 0, 200, ""},
    };
    // All rows run against the same agent, so each one also shows that the refusals before it left
    // the server answering.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string body(c.bodyBytes, 'x');
        const ApiReply r = a.Send(c.method, c.path, Authorization(c.auth), body);
        EXPECT_EQ(r.status, c.status) << r.body;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        const bool api = c.path.rfind("/api/", 0) == 0;
        if (!api) continue;
        // Every answer of the API is JSON; a refusal says why.
        const nlohmann::json j = r.Json();
        // Json() parses without exceptions and marks bad text as discarded. ASSERT ends the whole
        // test here, because the checks below read j.
        ASSERT_FALSE(j.is_discarded()) << r.body;
        if (c.status >= 400) {
            EXPECT_TRUE(j.contains("error") && j["error"].is_string() && !j["error"].get<std::string>().empty())
                << r.body;
        }
        if (c.status == 401) {
            EXPECT_EQ(r.headers.count("WWW-Authenticate"), 1u);
        }
        // The row whose parameter name is not UTF-8 expects a 400 but leaves the field empty, so
        // only its status and error text are checked.
        if (*c.field != '\0') {
            // A missing "field" reads as "", which differs from the expected name and so fails.
            EXPECT_EQ(j.value("field", ""), c.field) << r.body;
        }
    }
    // A body that is not UTF-8 is a bad body, not a fault of the server.
    const ApiReply bad = a.Send("POST", "/api/users", Authorization(Auth::Right), "{\"id\": \"12\xFF\"}");
    EXPECT_EQ(bad.status, 400) << bad.body;
    // The name in parentheses stands for the body as a whole, as no single member can be blamed
    // when the text does not parse.
    EXPECT_EQ(bad.Json().value("field", ""), "(body)") << bad.body;
    // A request without the token is refused before its body is read: the
    // answer comes while the 10 MB it announces are still unsent, and the
    // connection is closed.
    const std::string refused =
        a.RawHead("POST /api/users HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                  "Content-Length: 10485760\r\n\r\n");
    // Were the server to wait for the body, RawHead would give up after its 5 seconds with an
    // empty string, and this would fail.
    EXPECT_EQ(refused.rfind("HTTP/1.1 401 ", 0), 0u) << refused;
    EXPECT_NE(refused.find("Connection: close"), std::string::npos) << refused;
    // A body of no length given (neither Content-Length nor chunks) is
    // answered at once, not after the read time-out; on the API and off it.
    for (const char* path : {"/api/users", "/health"}) {
        SCOPED_TRACE(path);
        // The right token is sent, so the missing length is the only ground for refusal.
        const std::string unknownLength =
            a.RawHead(std::string("POST ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                      ApiAgent::kToken + "\r\n\r\n");
        EXPECT_EQ(unknownLength.rfind("HTTP/1.1 411 ", 0), 0u) << unknownLength;
        EXPECT_NE(unknownLength.find("Content-Length or Transfer-Encoding"), std::string::npos) << unknownLength;
    }
    // The agent runs on, and nothing of the token was written out.
    EXPECT_TRUE(a.Agent().Running());
    EXPECT_EQ(a.Get("/api/punches?limit=1").status, 200);
    EXPECT_EQ(a.Stop(), 0);
    // Read after Stop, so that lines written during shutdown are searched too.
    const std::string log = a.Log();
    // Twelve characters are enough to catch a shortened token, yet more than the eight that the
    // WrongShorter row sends.
    EXPECT_EQ(log.find(std::string(ApiAgent::kToken).substr(0, 12)), std::string::npos) << log;
}

TEST(HttpApi, RefusesToStartWithATokenFileOthersCanReach) {
    // `says` is the part of the message that must appear both in the agent's log and in the output
    // of `check`.
    struct Bad {
        const char* what;
        std::string token;
        mode_t mode;
        const char* says;
    };
    // Each of the three modes adds one permission bit to 0600. WriteToken appends a newline, so
    // the "empty" file holds just that.
    const std::vector<Bad> bad = {
        {"readable by the group", ApiAgent::kToken, 0640, "group or others"},
        {"readable by others", ApiAgent::kToken, 0604, "group or others"},
        {"writable by the group", ApiAgent::kToken, 0620, "group or others"},
        {"empty", "", 0600, "no token"},
        {"two words", "first-half-of-it second-half-of-it", 0600, "without spaces"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what);
        // A new agent for each row means a new scratch directory, so a store left by an earlier
        // row cannot upset the check that none exists.
        ApiAgent a;
        a.WriteToken(b.token, b.mode);
        a.WriteConfig();
        // Start stops waiting as soon as the process has ended, so a refusal does not cost the
        // full 10 seconds.
        EXPECT_FALSE(a.Start());
        EXPECT_EQ(a.Agent().Wait(10000), 1);
        const std::string log = a.Log();
        EXPECT_NE(log.find("http.token_file: " + a.Dir().File("token")), std::string::npos) << log;
        EXPECT_NE(log.find(b.says), std::string::npos) << log;
        // Nothing was started: no store was made.
        EXPECT_FALSE(std::filesystem::exists(a.Db()));
        // `rdragent check` refuses the file the same way.
        const std::string checkLog = a.Dir().File("check.log");
        Process check({RDRAGENT_PATH, "check", "--config", a.Dir().File("agent.toml")}, checkLog);
        // The exit codes differ: 2 from `check`, 1 from the agent itself.
        EXPECT_EQ(check.Wait(10000), 2);
        const std::string said = ReadFile(checkLog);
        EXPECT_NE(said.find("http.token_file: " + a.Dir().File("token")), std::string::npos) << said;
        EXPECT_NE(said.find(b.says), std::string::npos) << said;
    }
    ApiAgent missing;
    // The ApiAgent constructor writes a valid token file, so it has to be removed to test a
    // missing one.
    std::filesystem::remove(missing.Dir().File("token"));
    missing.WriteConfig();
    EXPECT_FALSE(missing.Start());
    EXPECT_NE(missing.Log().find("http.token_file: " + missing.Dir().File("token") + ": No such file"),
              std::string::npos)
        << missing.Log();
}

// Walks a whole table by `next`; the ids in the order they came.
std::vector<int64_t> Walk(ApiAgent& a, const std::string& route, const std::string& key, const std::string& first,
                          size_t limit, bool newestFirst, size_t maxPages) {
    std::vector<int64_t> ids;
    std::string cursor = first;
    // maxPages ends the walk if a faulty cursor never reaches the end.
    for (size_t page = 0; page < maxPages; ++page) {
        const ApiReply r = a.Get(route + "?" + (newestFirst ? "before=" : "since=") + cursor +
                                 "&limit=" + std::to_string(limit));
        // EXPECT, since ASSERT cannot be used in a function that returns a value. The break below
        // leaves the list short, and the caller's size check then fails.
        EXPECT_EQ(r.status, 200) << r.body;
        const nlohmann::json j = r.Json();
        if (r.status != 200 || j.is_discarded() || !j.contains(key)) break;
        EXPECT_LE(j[key].size(), limit);
        for (const auto& row : j[key]) ids.push_back(row["id"].get<int64_t>());
        // A null `next` ends the walk; going newest first, this is the only regular end.
        if (j["next"].is_null()) break;
        const std::string next = std::to_string(j["next"].get<int64_t>());
        // Oldest first, `next` stays put at the end: the page after the
        // last is empty.
        if (!newestFirst && j[key].empty()) {
            EXPECT_EQ(next, cursor);
            break;
        }
        // `next` is the id of the last row on the page and the cursor itself is excluded: since=0
        // with limit 7 returns 1 to 7, and the next page starts at 8.
        cursor = next;
    }
    return ids;
}

TEST(HttpApi, PagingReturnsEveryStoredPunchOnceInOrder) {
    ApiAgent a;
    // One more than three full pages of 1000, so the last page holds a single row; with limit 7
    // the walk takes 428 full pages and one of 5 rows.
    constexpr int kPunches = 3001;
    FillStore(a.Db(), kPunches);
    a.WriteConfig();
    ASSERT_TRUE(a.Start()) << a.Log();

    for (const size_t limit : {size_t{1000}, size_t{7}}) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        const std::vector<int64_t> up = Walk(a, "/api/punches", "punches", "0", limit, false, kPunches + 2);
        ASSERT_EQ(up.size(), static_cast<size_t>(kPunches));
        // Comparing each id with its position rules out gaps, repeats and wrong order at once.
        for (size_t i = 0; i < up.size(); ++i) ASSERT_EQ(up[i], static_cast<int64_t>(i + 1)) << "at " << i;

        // The starting cursor lies far above every stored id, so the first page begins with 3001.
        const std::vector<int64_t> down =
            Walk(a, "/api/punches", "punches", "9007199254740991", limit, true, kPunches + 2);
        ASSERT_EQ(down.size(), static_cast<size_t>(kPunches));
        for (size_t i = 0; i < down.size(); ++i) ASSERT_EQ(down[i], kPunches - static_cast<int64_t>(i)) << "at " << i;
    }
    // From the middle on: the rows above the cursor, none at or below it.
    const std::vector<int64_t> tail = Walk(a, "/api/punches", "punches", "2990", 4, false, 10);
    // Pages of 4 bring 2991 to 2994, 2995 to 2998 and 2999 to 3001, then an empty page ends the
    // walk, well within the 10 allowed.
    EXPECT_EQ(tail, (std::vector<int64_t>{2991, 2992, 2993, 2994, 2995, 2996, 2997, 2998, 2999, 3000, 3001}));
    const std::vector<int64_t> events = Walk(a, "/api/events", "events", "0", 64, false, 20);
    EXPECT_EQ(events.size(), static_cast<size_t>(kPunches / 10));
    // A set drops repeats, so equal sizes mean each event came once; their order is not checked
    // here.
    EXPECT_EQ(std::set<int64_t>(events.begin(), events.end()).size(), events.size());

    // A punch row carries the store's columns.
    const nlohmann::json p = a.Get("/api/punches?since=1&limit=1").Json();
    // since=1 excludes row 1, so the single row is the one FillStore made with i = 2.
    ASSERT_EQ(p["punches"].size(), 1u);
    const nlohmann::json& row = p["punches"][0];
    EXPECT_EQ(row["id"], 2);
    EXPECT_EQ(row["line"], "dock");
    EXPECT_EQ(row["address"], 3);
    EXPECT_EQ(row["time"], "2026-03-01T08:00:00");
    EXPECT_EQ(row["event"], "identity verified");
    EXPECT_EQ(row["user_id"], "2");
    EXPECT_EQ(row["key"], "k2");
    // The store holds zeroblob(18), and each byte is written as two hex digits, which gives 36
    // zeros.
    EXPECT_EQ(row["record"], std::string(36, '0'));
    EXPECT_EQ(p["next"], 2);
    EXPECT_EQ(a.Stop(), 0);
}

// A simulated reader whose punches the agent collects: /api/readers lists
// it with its state, /api/punches the punches, newest first with `before`.
TEST(HttpApi, ReadersAndPunchesOfARunningLine) {
    // Declaration order matters: locals are destroyed in reverse, so the agent stops before the
    // server, and the server goes before the line it serves.
    Sim::SimLine line;
    Sim::SimReaderConfig rc;
    rc.address = 1;
    Sim::SimHandReader& reader = line.AddReader(rc);
    reader.EnrollUsers(5);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(reader.PunchRandomUser());
    std::string error;
    auto server = Sim::SimServer::ListenTcp(line, 0, &error);
    ASSERT_TRUE(server) << error;
    // A second line where nothing answers.
    const uint16_t nowhere = FreePort();
    ApiAgent a;
    // The short timeout and single retry let the dock reach "failing" quickly. The lobby sets no
    // family, though "kestrel" is expected for it below.
    a.WriteConfig("[[line]]\nname = \"lobby\"\ntcp = \"127.0.0.1:" + std::to_string(server->Port()) +
                  "\"\npoll = \"100ms\"\n[[line.reader]]\naddress = 1\n"
                  "[[line]]\nname = \"dock\"\ntcp = \"127.0.0.1:" + std::to_string(nowhere) +
                  "\"\npoll = \"100ms\"\ntimeout = \"200ms\"\nretries = 1\n[[line.reader]]\naddress = 4\nfamily = \"oriole\"\n");
    ASSERT_TRUE(a.Start()) << a.Log();
    ASSERT_TRUE(WaitFor(15000, [&] {
        const nlohmann::json j = a.Get("/api/punches?since=0&limit=100").Json();
        // A request that got no answer has an empty body, which parses as discarded; testing for
        // that first keeps the lookup off such a value.
        return !j.is_discarded() && j["punches"].size() >= 5;
    })) << a.Log();
    nlohmann::json readers;
    // `readers` is filled by reference, so the checks below use the very answer that met the
    // condition. The dock is at index 0 although it is configured second.
    ASSERT_TRUE(WaitFor(15000, [&] {
        readers = a.Get("/api/readers").Json();
        return !readers.is_discarded() && readers["readers"].size() == 2 &&
               readers["readers"][0]["state"] == "failing" && readers["readers"][1]["state"] == "ok";
    })) << readers.dump() << a.Log();
    const nlohmann::json& dock = readers["readers"][0];
    EXPECT_EQ(dock["line"], "dock");
    EXPECT_EQ(dock["address"], 4);
    EXPECT_EQ(dock["family"], "oriole");
    // Nothing ever answered at this address, so there is no time to give.
    EXPECT_TRUE(dock["last_seen"].is_null());
    const nlohmann::json& lobby = readers["readers"][1];
    EXPECT_EQ(lobby["line"], "lobby");
    EXPECT_EQ(lobby["family"], "kestrel");
    EXPECT_TRUE(lobby["last_seen"].is_string());
    EXPECT_TRUE(lobby["clock_drift"].is_number()) << lobby.dump();

    const nlohmann::json all = a.Get("/api/punches?since=0&limit=100").Json();
    const nlohmann::json newest = a.Get("/api/punches?before=9007199254740991&limit=2").Json();
    ASSERT_EQ(newest["punches"].size(), 2u);
    const auto& rows = all["punches"];
    // The first list runs oldest first and fits on one page, so its last two rows must be the
    // first two of the `before` page, in reverse. No punches are added between the two requests.
    EXPECT_EQ(newest["punches"][0]["id"], rows[rows.size() - 1]["id"]);
    EXPECT_EQ(newest["punches"][1]["id"], rows[rows.size() - 2]["id"]);
    EXPECT_EQ(newest["next"], rows[rows.size() - 2]["id"]);
    EXPECT_EQ(a.Stop(), 0);
}

}  // namespace
}  // namespace Tarnwick::RdrAccess::Agent::Test
