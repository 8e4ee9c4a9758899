// rdrctl over a dial-up line: the built tool dials the simulated modem that
// this test runs on a real pty, and the commands go through the call.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "rdraccess/sim.h"
#include "rdraccess/sim_modem.h"
#include "subprocess.h"

using namespace Tarnwick::RdrAccess::Sim;
using ToolTest::Result;
using Json = nlohmann::json;

namespace {

const std::string kTool = RDRCTL_PATH;

// Gives the tests a simulated line with one reader at address 1 and a modem in front of it. A
// dialled number behaves normally unless SetUp gave it an outcome of its own.
class RdrctlModem : public ::testing::Test {
protected:
    void SetUp() override {
        SimReaderConfig cfg;
        cfg.address = 1;
        line.AddReader(cfg);
        std::string error;
        modem = SimModem::Open(SimLineFarEnd(line), &error);
        // A fatal failure here makes gtest skip the test body, so the tests can use `modem`
        // without checking it for null.
        ASSERT_TRUE(modem) << error;
        // 999 is the number that RefusedOrFailedDialsExitWithTheirStatus dials to get a busy line.
        SimModemOutcome busy;
        busy.result = SimCallResult::Busy;
        modem->SetOutcome("999", busy);
    }
    // Declared before `modem` and so destroyed after it, since the modem is opened on this line's
    // far end.
    SimLine line;
    std::unique_ptr<SimModem> modem;
};

TEST_F(RdrctlModem, CommandsRunThroughTheCallWhichIsHungUpAtTheEnd) {
    const Result r = ToolTest::Run(kTool, {"--modem", modem->DevicePath(), "--dial", "555 0100", "--json", "status"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("door_st"), std::string::npos) << r.out;
    // One call and one hang-up together show that the tool neither redialled nor left the line
    // held when it exited.
    EXPECT_EQ(modem->GetCallCount(), 1u);
    EXPECT_FALSE(modem->IsOnline());
    EXPECT_EQ(modem->GetHangupCount(), 1u);
}

TEST_F(RdrctlModem, RefusedOrFailedDialsExitWithTheirStatus) {
    struct Case {
        std::vector<std::string> args;
        int exit;
        const char* text;
    };
    // Status 2 is for arguments that the tool refuses, 1 for a modem or a call that fails. Reading
    // /dev/null gives end of file at once, so no modem can answer there.
    const Case cases[] = {
        {{"--modem", modem->DevicePath(), "--dial", "12;ATH", "status"}, 2, "not a number to dial"},
        {{"--modem", modem->DevicePath(), "status"}, 2, "--dial"},
        {{"--modem", modem->DevicePath(), "--dial", "999", "status"}, 1, "busy"},
        {{"--modem", "/dev/null", "--dial", "1", "status"}, 1, "no modem answers"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Result r = ToolTest::Run(kTool, c.args);
        EXPECT_EQ(r.exitCode, c.exit) << r.err;
        EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
    }
    // The refused number never reached the modem.
    for (const std::string& l : modem->GetCommandLines()) EXPECT_NE(l.rfind("ATD12", 0), 0u) << l;
}

TEST_F(RdrctlModem, ModemsListsTheNamedDevicesThatAnswer) {
    // Two devices are named but just one can answer, so "asked" is 2 while the list holds a single
    // modem.
    const Result r = ToolTest::Run(kTool, {"--json", "modems", "/dev/null", modem->DevicePath(), "--wait", "300"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const Json j = Json::parse(r.out);
    ASSERT_EQ(j["modems"].size(), 1u) << r.out;
    EXPECT_EQ(j["modems"][0]["device"], modem->DevicePath());
    EXPECT_EQ(j["modems"][0]["name"], SimModem::kDefaultIdentification);
    EXPECT_EQ(j["asked"], 2);
}

}  // namespace
