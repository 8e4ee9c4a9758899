// A command that gets no reply says what to check, and, where one status
// with the other frame check or as a reader of the other kind is answered,
// which setting reaches the reader. The built tool against a line of a hand
// reader with the 8-bit checksum at 1, a hand reader with the CRC at 2 and
// a finger reader at 3, served over loopback TCP.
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

}  // namespace

TEST(RdrctlTimeoutCause, NoReplyNamesWhatToCheckAndWhatAnsweredInstead) {
    SimLine line;
    SimReaderConfig checksum;
    checksum.address = 1;
    checksum.fcs = KYR_CHECKSUM;
    line.AddReader(checksum);
    SimReaderConfig crc;
    crc.address = 2;
    line.AddReader(crc);
    SimFingerReaderConfig finger;
    finger.address = 3;
    line.AddFingerReader(finger);
    std::unique_ptr<SimServer> server;
    std::string error;
    const std::vector<std::string> lineArgs = ToolTest::ServeLine(line, ToolTest::Transport::Tcp, server, error);
    ASSERT_TRUE(server) << error;

    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> says;
        std::vector<std::string> hides = {};
    };
    const std::string timeout = ": KYR_ERROR_RXTIMEOUT (2); ";
    const Case cases[] = {
        {{"--addr", "1", "status"},
         {"status: reader 1" + timeout + "the reader at address 1 answers frames with the 8-bit checksum: give --checksum"}},
        {{"--addr", "2", "--checksum", "time", "get"},
         {"time get: reader 2" + timeout + "the reader at address 2 answers frames with the CRC: leave out --checksum"}},
        {{"--addr", "3", "info"}, {"a finger reader answers at address 3: give --family merlin"}, {"--checksum"}},
        {{"--addr", "2", "--family", "merlin", "status"},
         {"a hand reader answers at address 2: give --family kestrel or oriole"}, {"--checksum"}},
        {{"--addr", "1", "--family", "merlin", "status"},
         {"a hand reader answers at address 1: give --family kestrel or oriole and --checksum"}},
        // Nothing there: every setting to check, and what was tried.
        {{"--addr", "9", "status"},
         {"no reply: check the address (--addr 9), the family (--family kestrel), the frame check (the CRC), "
          "the rate (--baud 9600), and the reader's power and cable; nothing answered at address 9 with the "
          "8-bit checksum or as a finger reader"}},
        // No finger reader can sit above 32: that kind is not tried.
        {{"--addr", "40", "status"}, {"nothing answered at address 40 with the 8-bit checksum"}, {"finger"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> all = lineArgs;
        all.insert(all.end(), c.args.begin(), c.args.end());
        const Result r = ToolTest::Run(kTool, all);
        EXPECT_EQ(r.exitCode, 1) << c.args[1] << ": " << r.err;
        for (const auto& text : c.says) EXPECT_NE(r.err.find(text), std::string::npos) << c.args[1] << ": " << r.err;
        for (const auto& text : c.hides) EXPECT_EQ(r.err.find(text), std::string::npos) << c.args[1] << ": " << r.err;
    }
    // The machine-readable error still names the time-out.
    std::vector<std::string> json = lineArgs;
    json.insert(json.end(), {"--json", "--addr", "9", "status"});
    const Result j = ToolTest::Run(kTool, json);
    const nlohmann::json e = nlohmann::json::parse(j.err.substr(j.err.find('{')), nullptr, false);
    ASSERT_FALSE(e.is_discarded()) << j.err;
    EXPECT_EQ(e["error"]["error"], "KYR_ERROR_RXTIMEOUT");
    EXPECT_NE(e["error"]["message"].get<std::string>().find("check the address"), std::string::npos);
    // A reader's own answer is no time-out: no hint.
    std::vector<std::string> missing = lineArgs;
    missing.insert(missing.end(), {"--addr", "2", "users", "get", "4242"});
    const Result m = ToolTest::Run(kTool, missing);
    EXPECT_EQ(m.exitCode, 1);
    EXPECT_NE(m.err.find("no user 0000004242"), std::string::npos) << m.err;
    EXPECT_EQ(m.err.find("check the"), std::string::npos) << m.err;
    server->Stop();
}
