// The users table over both SQL engines: a group replaced by an import,
// users in two groups, a user put into its groups and deleted, and the
// change counter the line loops poll raised by every change and by nothing
// else.
#include <gtest/gtest.h>

#include "agent_process.h"
#include "postgres_server.h"
#include "store.h"
#include "users_table.h"

namespace Tarnwick::RdrAccess::Agent::Test {
namespace {

KYR_EXT_USER_RECORD User(const std::string& id, uint8_t salt = 0) {
    KYR_EXT_USER_RECORD u;
    EXPECT_TRUE(u.pID.SetID(id));
    std::vector<uint8_t> t(9);
    for (size_t i = 0; i < t.size(); ++i) t[i] = static_cast<uint8_t>(0xa0 + i + salt);
    EXPECT_TRUE(u.pTemplateVector.Set(t));
    u.rejectThreshold = 50;
    return u;
}

Tool::UserDatabase Db(const std::vector<KYR_EXT_USER_RECORD>& users) {
    Tool::UserDatabase db;
    db.users = users;
    return db;
}

struct Engine {
    const char* name;
    bool postgres;
};

class UsersTableEngines : public ::testing::TestWithParam<Engine> {
protected:
    void SetUp() override {
        if (GetParam().postgres) {
            std::string why;
            if (!m_pg.Start(why)) GTEST_SKIP() << why;
        }
        std::string error;
        m_store = Store::Open(Open(), "hq", false, error);
        ASSERT_TRUE(m_store) << error;
        m_table = std::make_unique<UsersTable>(Open());
    }
    std::unique_ptr<SqlDb> Open() {
        std::string error;
        auto db = GetParam().postgres ? OpenPostgres(m_pg.Url(), error) : OpenSqlite(m_dir.File("agent.db"), error);
        EXPECT_TRUE(db) << error;
        return db;
    }
    int64_t Version() {
        int64_t v = -1;
        std::string error;
        EXPECT_TRUE(m_table->Version(v, error)) << error;
        return v;
    }
    // The identifiers of the groups' users, and their templates' first
    // byte (which tells a changed record).
    std::map<std::string, int> Members(const std::vector<std::string>& groups) {
        std::map<std::string, TableUser> users;
        int64_t v = 0;
        std::string error;
        EXPECT_TRUE(m_table->GroupUsers(groups, users, v, error)) << error;
        EXPECT_EQ(v, Version());
        std::map<std::string, int> out;
        for (const auto& [id, u] : users) out[id] = u.record.pTemplateVector.str[0];
        return out;
    }

    ScratchDir m_dir;
    PostgresServer m_pg;
    std::unique_ptr<Store> m_store;
    std::unique_ptr<UsersTable> m_table;
};

TEST_P(UsersTableEngines, GroupsChangeAndTheCounterTellsEveryChange) {
    std::string error;
    const int64_t v0 = Version();
    ASSERT_TRUE(m_table->ReplaceGroup("staff", Db({User("1"), User("2"), User("3")}), error)) << error;
    ASSERT_TRUE(m_table->ReplaceGroup("night", Db({User("3"), User("4")}), error)) << error;
    EXPECT_EQ(Version(), v0 + 2);
    EXPECT_EQ(Members({"staff"}), (std::map<std::string, int>{{"0000000001", 0xa0}, {"0000000002", 0xa0}, {"0000000003", 0xa0}}));
    EXPECT_EQ(Members({"staff", "night"}).size(), 4u);

    // A new import of the group: user 2 changed, user 3 left out (it stays
    // in the other group), user 1 as it was.
    ASSERT_TRUE(m_table->ReplaceGroup("staff", Db({User("1"), User("2", 5)}), error)) << error;
    EXPECT_EQ(Members({"staff"}), (std::map<std::string, int>{{"0000000001", 0xa0}, {"0000000002", 0xa5}}));
    EXPECT_EQ(Members({"night"}), (std::map<std::string, int>{{"0000000003", 0xa0}, {"0000000004", 0xa0}}));

    // A user put into one group only leaves the others.
    ASSERT_TRUE(m_table->PutUser(TableUser{User("3", 9), false}, {"staff"}, error)) << error;
    EXPECT_EQ(Members({"staff"}).at("0000000003"), 0xa9);
    EXPECT_EQ(Members({"night"}).count("0000000003"), 0u);

    // Deleting: a user that is there, then one that is not (no change).
    bool found = false;
    ASSERT_TRUE(m_table->DeleteUser("hand", "0000000001", found, error)) << error;
    EXPECT_TRUE(found);
    const int64_t before = Version();
    ASSERT_TRUE(m_table->DeleteUser("hand", "0000000001", found, error)) << error;
    EXPECT_FALSE(found);
    EXPECT_EQ(Version(), before);
    EXPECT_EQ(Members({"staff"}).count("0000000001"), 0u);

    // Emptying a group removes the users no other group holds.
    ASSERT_TRUE(m_table->ReplaceGroup("staff", Db({}), error)) << error;
    EXPECT_TRUE(Members({"staff"}).empty());
    EXPECT_EQ(Members({"night"}).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Both, UsersTableEngines,
                         ::testing::Values(Engine{"sqlite", false}, Engine{"postgres", true}),
                         [](const ::testing::TestParamInfo<Engine>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace Tarnwick::RdrAccess::Agent::Test
