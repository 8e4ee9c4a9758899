// `rdrctl scan` and `status --all` find every reader that answers on a line:
// hand and finger readers at scattered addresses, the edges of both ranges,
// and one set to the 8-bit checksum, which only `--checksum both` finds. The
// built tool against a simulated line served over loopback TCP, with the
// shortest time-out, so a whole line is polled in seconds.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "rdraccess/sim.h"
#include "subprocess.h"
#include "tool_line.h"

using namespace Tarnwick::RdrAccess;
using namespace Tarnwick::RdrAccess::Sim;
using ToolTest::Result;

namespace {

const std::string kTool = RDRCTL_PATH;

class RdrctlScan : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto& [address, sn, fcs] : {std::tuple<uint8_t, uint32_t, KYR_FCS_TYPE>{0, 111, KYR_CRC},
                                               {77, 222, KYR_CRC},
                                               {254, 333, KYR_CHECKSUM}}) {
            SimReaderConfig c;
            c.address = address;
            c.serialNumber = sn;
            c.fcs = fcs;
            if (address == 77) c.family = KYR_FAMILY_ORIOLE;
            m_line.AddReader(c);
        }
        for (const auto& [address, sn] : {std::pair<uint8_t, uint32_t>{5, 444}, {32, 555}}) {
            SimFingerReaderConfig c;
            c.address = address;
            c.serialNumber = sn;
            m_line.AddFingerReader(c);
        }
        std::string error;
        m_args = ToolTest::ServeLine(m_line, ToolTest::Transport::Tcp, m_server, error);
        ASSERT_TRUE(m_server) << error;
        // The shortest receive time-out: nothing answers at most addresses.
        m_args = {m_args[0], m_args[1], "--timeout", "10"};
    }

    Result Tool(std::vector<std::string> args) {
        args.insert(args.begin(), m_args.begin(), m_args.end());
        return ToolTest::Run(kTool, args, std::chrono::milliseconds(120000));
    }

    SimLine m_line;
    std::unique_ptr<SimServer> m_server;
    std::vector<std::string> m_args;
};

struct Found {
    int address;
    const char* family;
    uint32_t serial;
    const char* check;
};

const Found kEveryReader[] = {
    {0, "hand", 111, "crc"},      {77, "hand", 222, "crc"},     {254, "hand", 333, "checksum"},
    {5, "finger", 444, "crc"},    {32, "finger", 555, "crc"},
};

}  // namespace

TEST_F(RdrctlScan, BothChecksFindEveryReaderWithWhatItIs) {
    const Result r = Tool({"--json", "scan", "--checksum", "both"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // No progress line without a terminal.
    EXPECT_EQ(r.err, "");
    const nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(j.is_object() && j.contains("readers")) << r.out;
    ASSERT_EQ(j["readers"].size(), std::size(kEveryReader)) << r.out;
    size_t i = 0;
    for (const Found& f : kEveryReader) {
        const nlohmann::json& got = j["readers"][i++];
        EXPECT_EQ(got["address"], f.address) << got;
        EXPECT_EQ(got["family"], f.family) << got;
        EXPECT_EQ(got["serialNumber"], f.serial) << got;
        EXPECT_EQ(got["check"], f.check) << got;
        EXPECT_FALSE(got["model"].is_null()) << got;
        EXPECT_FALSE(got["firmware"].is_null()) << got;
    }
}

TEST_F(RdrctlScan, TheLinesCheckAloneMissesTheReaderSetOtherwise) {
    const Result r = Tool({"scan"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("address  family  model"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("4 reader(s) answered"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("333"), std::string::npos) << r.out;
    // With --checksum, only that reader.
    const Result c = Tool({"scan", "--checksum"});
    ASSERT_EQ(c.exitCode, 0) << c.err;
    EXPECT_NE(c.out.find("1 reader(s) answered"), std::string::npos) << c.out;
    EXPECT_NE(c.out.find("254      hand"), std::string::npos) << c.out;
}

TEST_F(RdrctlScan, StatusAllAsksEveryReaderFound) {
    const Result r = Tool({"status", "--all", "--checksum", "both"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (const char* head : {"reader 0: status", "reader 77: status", "reader 254: status", "finger reader 5: status",
                             "finger reader 32: status"}) {
        EXPECT_NE(r.out.find(head), std::string::npos) << head << "\n" << r.out;
    }
    // --checksum both asks nothing of a single reader.
    const Result one = Tool({"status", "--checksum", "both"});
    EXPECT_EQ(one.exitCode, 2);
    EXPECT_NE(one.err.find("--checksum both: only with --all"), std::string::npos) << one.err;
}
