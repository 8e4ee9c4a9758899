// rdraccess-sim --events FILE: a file that cannot be an events script (a
// directory, a device that never ends, a missing file) is refused at start
// with its name and the reason, instead of a line served with no events or
// a simulator that reads forever.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "subprocess.h"
#include "support/log_capture.h"

#ifdef RDRACCESS_SIM_PATH
namespace {

using ToolTest::Child;
using ToolTest::Result;

TEST(SimEventsFile, AFileThatIsNoScriptIsRefusedAtStart) {
    rdrtest::ScratchDir dir{"sim-events"};
    const std::string missing = (dir / "missing.txt").string();
    const struct {
        std::string path;
        const char* reason;
    } cases[] = {
        {dir.path().string(), "not a regular file"},
        {"/dev/zero", "not a regular file"},
        {missing, "no such file"},
    };
    for (const auto& c : cases) {
        Child sim(RDRACCESS_SIM_PATH, {"--tcp", "0", "--events", c.path});
        const Result r = sim.Wait(std::chrono::milliseconds(10000));
        EXPECT_EQ(r.exitCode, 2) << c.path << ": " << r.err;
        EXPECT_NE(r.err.find("cannot read '" + c.path + "': " + c.reason), std::string::npos) << r.err;
    }
    // A script of the file is still played: a bad line in it is named.
    const std::string script = (dir / "events.txt").string();
    std::ofstream(script) << "1 1 dance\n";
    Child sim(RDRACCESS_SIM_PATH, {"--tcp", "0", "--events", script});
    const Result r = sim.Wait(std::chrono::milliseconds(10000));
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("line 1: unknown event 'dance'"), std::string::npos) << r.err;
}

}  // namespace
#endif
