// `users import` takes a plain list of users, as `users put` does, as well
// as a file of `users export`: the reader's database is replaced by the
// list's users (after the backup), in the kind of record the reader keeps.
// The built tool against hand readers of both families and a finger reader
// served over loopback TCP.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "rdraccess/sim.h"
#include "subprocess.h"
#include "support/log_capture.h"
#include "tool_line.h"

using namespace Tarnwick::RdrAccess;
using namespace Tarnwick::RdrAccess::Sim;
using ToolTest::Result;
using Json = nlohmann::json;

namespace {

const std::string kTool = RDRCTL_PATH;

// The identifiers `users list --json` gives.
std::vector<std::string> Ids(const Result& r) {
    std::vector<std::string> ids;
    const Json j = Json::parse(r.out, nullptr, false);
    if (j.is_discarded() || !j.contains("users")) return ids;
    for (const auto& u : j["users"]) ids.push_back(u["id"].get<std::string>());
    return ids;
}

}  // namespace

TEST(RdrctlUsersImportList, APlainListReplacesTheDatabaseOfEveryKindOfReader) {
    SimLine line;
    SimReaderConfig kestrel;
    kestrel.address = 1;
    line.AddReader(kestrel).EnrollUsers(3, 100);
    SimReaderConfig oriole;
    oriole.address = 2;
    oriole.family = KYR_FAMILY_ORIOLE;
    line.AddReader(oriole).EnrollUsers(3, 100);
    SimFingerReaderConfig finger;
    finger.address = 3;
    line.AddFingerReader(finger);
    std::unique_ptr<SimServer> server;
    std::string error;
    const std::vector<std::string> lineArgs = ToolTest::ServeLine(line, ToolTest::Transport::Tcp, server, error);
    ASSERT_TRUE(server) << error;
    rdrtest::ScratchDir dir{"rdrctl-import-list"};
    const auto run = [&](std::vector<std::string> args) {
        std::vector<std::string> all = lineArgs;
        all.insert(all.end(), args.begin(), args.end());
        return ToolTest::Run(kTool, all);
    };

    struct Case {
        std::vector<std::string> reader;  // --addr (and --family)
        std::string list;
        std::vector<std::string> ids;     // as `users list` gives them after the import
    };
    const Case cases[] = {
        // One user, and a list; the oriole reader's records are found from its bank.
        {{"--addr", "1"}, R"({"id": "7", "timeZone": 2})", {"0000000007"}},
        {{"--addr", "2"}, R"([{"id": "7"}, {"id": "8", "authorityLevel": "management"}])", {"0000000007", "0000000008"}},
        {{"--addr", "3", "--family", "merlin"}, R"([{"id": "A7"}, {"id": "B8"}])", {"A7", "B8"}},
    };
    for (const Case& c : cases) {
        const std::string file = (dir / ("list-" + c.reader[1] + ".json")).string();
        std::ofstream(file) << c.list;
        std::vector<std::string> import = c.reader;
        import.insert(import.end(), {"users", "import", file});
        const Result r = run(import);
        ASSERT_EQ(r.exitCode, 0) << c.reader[1] << ": " << r.err;
        EXPECT_NE(r.out.find(std::to_string(c.ids.size()) + " user(s) imported"), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(" were saved to "), std::string::npos) << r.err;
        std::vector<std::string> list = c.reader;
        list.insert(list.end(), {"--json", "users", "list"});
        EXPECT_EQ(Ids(run(list)), c.ids) << c.reader[1];
    }
    server->Stop();
}
