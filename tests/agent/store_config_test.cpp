// The [store] keys of a shared store: a table of good and bad files, each
// error naming its key, and a password in the URL never repeated in one.
#include <gtest/gtest.h>

#include "config.h"

namespace Tarnwick::RdrAccess::Agent::Test {
namespace {

// Hands small TOML texts to ParseConfig in memory and checks its return value, the config it fills
// and the errors it collects. The table test wraps each row's store text in the same agent and
// line sections, so that rows differ only in their [store] keys. The password test looks at errors
// as FormatConfigError prints them, the form in which a URL could leak.
struct StoreCase {
    const char* name;
    const char* store;
    const char* key;  // the key the error names; empty: the file is good
};

TEST(StoreConfig, SharedStoreKeys) {
    // 2s is accepted and 200ms refused, so these rows put the shortest allowed takeover above 200
    // ms and at most 2 s.
    const StoreCase cases[] = {
        {"postgres", "postgres = \"postgresql://rdragent@127.0.0.1:5432/site\"\ntakeover = \"2s\"", ""},
        {"short scheme", "postgres = \"postgres://rdragent@db/site\"", ""},
        {"both engines", "sqlite = \"/var/lib/rdragent/agent.db\"\npostgres = \"postgresql://u@h/d\"", "store.postgres"},
        {"not a url", "postgres = \"host=db user=rdragent\"", "store.postgres"},
        {"no host", "postgres = \"postgresql://\"", "store.postgres"},
        {"takeover without postgres", "takeover = \"5s\"", "store.takeover"},
        {"takeover too short", "postgres = \"postgresql://u@h/d\"\ntakeover = \"200ms\"", "store.takeover"},
        {"takeover not a duration", "postgres = \"postgresql://u@h/d\"\ntakeover = \"soon\"", "store.takeover"},
        {"unknown key", "postgres = \"postgresql://u@h/d\"\npassword = \"x\"", "store.password"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = std::string("[agent]\nsite = \"hq\"\n[store]\n") + c.store +
                                 "\n[[line]]\nname = \"lobby\"\ntcp = \"127.0.0.1:3001\"\n[[line.reader]]\naddress = 1\n";
        // New for each row, so no value or error carries over from the row before.
        AgentConfig config;
        std::vector<ConfigError> errors;
        const bool ok = ParseConfig(text, "agent.toml", config, errors);
        if (std::string(c.key).empty()) {
            EXPECT_TRUE(ok) << (errors.empty() ? "" : FormatConfigError("agent.toml", errors[0]));
            EXPECT_FALSE(config.postgres.empty());
            continue;
        }
        ASSERT_FALSE(ok);
        bool named = false;
        // One matching error is enough; a row may raise others beside it, in any order.
        for (const auto& e : errors) named = named || e.key == c.key;
        EXPECT_TRUE(named) << FormatConfigError("agent.toml", errors[0]);
    }
    // No takeover key here, so the value checked is the one ParseConfig leaves by itself: 10000
    // ms.
    AgentConfig config;
    std::vector<ConfigError> errors;
    ASSERT_TRUE(ParseConfig("[agent]\nsite = \"hq\"\n[store]\npostgres = \"postgresql://u@h/d\"\n", "a.toml", config,
                            errors));
    EXPECT_EQ(config.takeoverMs, 10000u) << "the default take-over time";
}

TEST(StoreConfig, APasswordIsNeverRepeatedInAnError) {
    const std::string secret = "s3cret-Pw-71";
    // The URL has an accepted scheme; the conflict with sqlite makes the parse fail.
    const std::string text = "[agent]\nsite = \"hq\"\n[store]\nsqlite = \"a.db\"\npostgres = \"postgresql://u:" + secret +
                             "@h/d\"\n";
    AgentConfig config;
    std::vector<ConfigError> errors;
    ASSERT_FALSE(ParseConfig(text, "agent.toml", config, errors));
    for (const auto& e : errors) EXPECT_EQ(FormatConfigError("agent.toml", e).find(secret), std::string::npos);
    // Here the URL itself is at fault through its scheme, where a message is most tempted to quote
    // it.
    const std::string bad = "[agent]\nsite = \"hq\"\n[store]\npostgres = \"pgsql://u:" + secret + "@h/d\"\n";
    // Emptied so that the last loop checks the second parse alone.
    errors.clear();
    ASSERT_FALSE(ParseConfig(bad, "agent.toml", config, errors));
    for (const auto& e : errors) EXPECT_EQ(FormatConfigError("agent.toml", e).find(secret), std::string::npos);
}

}  // namespace
}  // namespace Tarnwick::RdrAccess::Agent::Test
