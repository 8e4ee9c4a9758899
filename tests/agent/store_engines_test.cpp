// The store over both SQL engines: the same migrations, the same rows, the
// records' bytes as received, values bound and never pasted into a
// statement, and no password in any message.
#include <gtest/gtest.h>

#include "agent_process.h"
#include "postgres_server.h"
#include "rdraccess/datalog.h"
#include "store.h"
#include "store_migrations.h"

namespace Tarnwick::RdrAccess::Agent::Test {
namespace {

// A record as a reader sends it; `n` goes into the user id and the last
// byte, so no two are alike.
RecordBytes RecordOf(uint32_t n, KYR_DATALOG& d) {
    // The raw bytes are decoded into `d` and encoded again, so the returned record and `d`
    // describe the same punch and can be stored together.
    RecordBytes b{};
    b[0] = 0x00;  // a leading NUL and high bytes: a blob, not a text
    b[1] = 0xff;
    b[2] = 0x24;
    // The number is split over two bytes: 300 is 0x012c, giving 0x01 here and 0x2c in the next
    // byte.
    b[3] = static_cast<uint8_t>(n >> 8);
    b[4] = static_cast<uint8_t>(n);
    b[7] = static_cast<uint8_t>(KYR_DLF_IDENTITY_VERIFIED);
    b[17] = static_cast<uint8_t>(n);
    CKyrDatalog codec(&d);
    (void)codec.FromBinary(b.data());
    RecordBytes out{};
    (void)codec.ToBinary(out.data());
    return out;
}

// `name` ends up as the suffix of the test's name, so it must stay unique and hold only letters,
// digits or underscores; `postgres` picks the branch in `SetUp` and `Db`.
struct Engine {
    const char* name;
    bool postgres;
};

class StoreEngines : public ::testing::TestWithParam<Engine> {
protected:
    void SetUp() override {
        if (GetParam().postgres) {
            std::string why;
            // Skipping in `SetUp` keeps the test body from running, so a machine without a usable
            // server still runs the SQLite case.
            if (!m_pg.Start(why)) GTEST_SKIP() << why;
        }
    }
    // Each call opens another connection to the same database, which is how a test sees rows left
    // by an earlier store. A failure is recorded but does not stop the test, so callers assert on
    // the pointer.
    std::unique_ptr<SqlDb> Db() {
        std::string error;
        auto db = GetParam().postgres ? OpenPostgres(m_pg.Url(), error) : OpenSqlite(m_dir.File("agent.db"), error);
        EXPECT_TRUE(db) << error;
        return db;
    }
    std::unique_ptr<Store> OpenStore() {
        std::string error;
        auto s = Store::Open(Db(), "hq", true, error);
        EXPECT_TRUE(s) << error;
        return s;
    }
    // Returns the first column of the first row, or -1 when there is no row, a value no COUNT can
    // give.
    static int64_t One(SqlDb& db, const std::string& sql, const SqlParams& p = {}) {
        SqlRows rows;
        std::string error;
        EXPECT_TRUE(db.Exec(sql, p, &rows, error)) << sql << ": " << error;
        return rows.empty() ? -1 : rows[0].Int(0);
    }

    ScratchDir m_dir;
    PostgresServer m_pg;
};

TEST_P(StoreEngines, MigratesOnceAndKeepsRecordsAsReceived) {
    // Pasted into a statement, the quote would end the literal and the rest would run as SQL;
    // bound, it is just a line name that later queries must match exactly.
    const std::string hostile = "lobby'); DROP TABLE punches; --";
    std::vector<RecordBytes> sent;
    {
        // The inner scope destroys this store before the next one opens, so the later checks read
        // what was persisted.
        auto store = OpenStore();
        ASSERT_TRUE(store);
        for (uint32_t i = 0; i < 20; ++i) {
            KYR_DATALOG d;
            sent.push_back(RecordOf(300 + i, d));
            std::string error;
            ASSERT_TRUE(store->StorePunch(hostile, 1, sent.back(), d, error)) << error;
        }
        std::string error;
        ASSERT_TRUE(store->StoreEvent(hostile, 1, "reader-back", "after 1.0 s", error)) << error;
        store->ReaderIdentified(hostile, 1, "kestrel", "model's \"name\"", "12345");
        store->ReaderClock(hostile, 1, -1.5, true);
        EXPECT_EQ(store->PunchCount(), 20);
        // 20 punches and one event make 21; the reader's identity and clock add nothing to the
        // outbox.
        EXPECT_EQ(store->OutboxDepth(), 21);
    }
    // Opened again: nothing migrated twice, the rows all there.
    auto store = OpenStore();
    ASSERT_TRUE(store);
    auto db = Db();
    ASSERT_TRUE(db);
    // One row per migration: running them again on the second open would show up here as extra
    // rows, or as a failed open.
    EXPECT_EQ(One(*db, "SELECT COUNT(*) FROM schema_version"), static_cast<int64_t>(Migrations().size()));
    EXPECT_EQ(One(*db, "SELECT MAX(version) FROM schema_version"), Migrations().back().version);
    EXPECT_EQ(One(*db, "SELECT COUNT(*) FROM punches WHERE line = $1", {hostile}), 20);
    EXPECT_EQ(One(*db, "SELECT COUNT(DISTINCT key) FROM punches"), 20);
    EXPECT_EQ(One(*db, "SELECT COUNT(*) FROM events WHERE line = $1 AND key <> ''", {hostile}), 1);
    SqlRows rows;
    std::string error;
    ASSERT_TRUE(db->Exec("SELECT model, clock_drift FROM readers WHERE line = $1", {hostile}, &rows, error)) << error;
    // Identity and clock share a single row for the reader, neither call adding a second one.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Text(0), "model's \"name\"");
    EXPECT_DOUBLE_EQ(rows[0].Real(1), -1.5);

    std::optional<RecordBytes> last;
    // The call's success and the presence of a record are separate results, so both are asserted
    // before `last` is dereferenced.
    ASSERT_TRUE(store->LastRecord(hostile, 1, last, error)) << error;
    ASSERT_TRUE(last);
    EXPECT_EQ(*last, sent.back());
    std::vector<RecordBytes> recent;
    ASSERT_TRUE(store->RecentRecords(hostile, 1, 5, recent, error)) << error;
    ASSERT_EQ(recent.size(), 5u);
    // Newest first: `recent[0]` is `sent[19]` and `recent[4]` is `sent[15]`.
    for (size_t i = 0; i < recent.size(); ++i) EXPECT_EQ(recent[i], sent[sent.size() - 1 - i]) << i;
    const auto outbox = store->Outbox(0, 100);
    ASSERT_EQ(outbox.size(), 21u);
    EXPECT_NE(outbox[0].topic.find("/punch"), std::string::npos);
    for (size_t i = 1; i < outbox.size(); ++i) EXPECT_GT(outbox[i].id, outbox[i - 1].id);
}

INSTANTIATE_TEST_SUITE_P(Both, StoreEngines, ::testing::Values(Engine{"sqlite", false}, Engine{"postgres", true}),
                         [](const auto& p) { return std::string(p.param.name); });

// A password given in the URL is never part of a message, also when the
// server refuses it or is not there.
TEST(StorePostgres, PasswordNeverInAMessage) {
    PostgresServer pg;
    std::string why;
    if (!pg.Start(why)) GTEST_SKIP() << why;
    const std::string secret = "s3cret-Pw-71";
    for (const uint16_t port : {pg.Port(), FreePort()}) {
        const std::string url =
            "postgresql://rdragent:" + secret + "@127.0.0.1:" + std::to_string(port) + "/no_such_db";
        std::string error;
        EXPECT_FALSE(OpenPostgres(url, error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(error.find(secret), std::string::npos) << error;
        // The redacted form must appear too, since a message that left out the URL altogether
        // would pass the check above.
        EXPECT_NE(error.find(":***@"), std::string::npos) << error;
    }
    EXPECT_EQ(RedactUrl("postgresql://u:" + secret + "@h:1/d"), "postgresql://u:***@h:1/d");
    // Without a password the URL comes back unchanged, with no mask added.
    EXPECT_EQ(RedactUrl("postgresql://u@h:1/d"), "postgresql://u@h:1/d");
}

}  // namespace
}  // namespace Tarnwick::RdrAccess::Agent::Test
