// `rdrctl batch` runs a list of commands over one connection: the built tool
// against a simulated line served over loopback TCP, which counts the
// connections it accepted. A failure stops the list unless --keep-going, the
// exit status is the first failure's, and a bad line refuses the whole list
// before anything is sent.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "rdraccess/sim.h"
#include "subprocess.h"
#include "support/log_capture.h"
#include "tool_line.h"

using namespace Tarnwick::RdrAccess;
using namespace Tarnwick::RdrAccess::Sim;
using ToolTest::Result;

namespace {

const std::string kTool = RDRCTL_PATH;

// Serves one reader at address 1 over TCP and keeps the command file in a scratch directory. The
// server's connection count runs for the whole test, so it adds up over several batches.
class RdrctlBatch : public ::testing::Test {
protected:
    void SetUp() override {
        SimReaderConfig c;
        c.address = 1;
        m_line.AddReader(c);
        std::string error;
        m_args = ToolTest::ServeLine(m_line, ToolTest::Transport::Tcp, m_server, error);
        ASSERT_TRUE(m_server) << error;
        ASSERT_TRUE(m_scratch.ok());
        m_dir = m_scratch.path().string();
    }

    std::string File() const { return m_dir + "/commands"; }

    // Writes the text to the command file, replacing the list of an earlier call, and runs the
    // tool on it. The temporary stream is closed at the end of its statement, so the whole list is
    // on disk before the tool starts.
    Result Batch(const std::string& text, std::vector<std::string> extra = {}) {
        std::ofstream(File()) << text;
        std::vector<std::string> args = m_args;
        args.push_back("batch");
        // Options such as --keep-going belong to the batch command, so they stand after its name
        // and before the file.
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(File());
        return ToolTest::Run(kTool, args);
    }

    SimLine m_line;
    std::unique_ptr<SimServer> m_server;
    std::vector<std::string> m_args;
    rdrtest::ScratchDir m_scratch{"rdrctl_batch"};
    std::string m_dir;
};

}  // namespace

TEST_F(RdrctlBatch, EveryCommandRunsOverOneConnection) {
    // Four commands among a comment line, a blank line, a trailing comment and a quoted argument
    // with two spaces; none of these may break the list.
    const Result r = Batch(
        "# the morning round\n"
        "status\n"
        "\n"
        "time get   # the reader's clock\n"
        "message 'hello  there' --time 3\n"
        "info\n");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("reader 1: status"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("serialNumber"), std::string::npos) << r.out;
    EXPECT_EQ(m_server->GetConnectionCount(), 1u);
}

TEST_F(RdrctlBatch, AFailureStopsTheListUnlessKeepGoing) {
    // The first failure is the reader's (1), the second a refusal (2).
    const std::string list = "status\nusers get 4242\nstatus clear cold-boot\ninfo\n";
    const Result stop = Batch(list);
    EXPECT_EQ(stop.exitCode, 1) << stop.err;
    EXPECT_NE(stop.err.find("batch line 2: users get: reader 1: no user"), std::string::npos) << stop.err;
    EXPECT_EQ(stop.err.find("line 3"), std::string::npos) << stop.err;
    EXPECT_EQ(stop.out.find("serialNumber"), std::string::npos) << stop.out;

    const Result going = Batch(list, {"--keep-going"});
    EXPECT_EQ(going.exitCode, 1) << going.err;
    EXPECT_NE(going.err.find("batch line 3: status clear: finger readers only"), std::string::npos) << going.err;
    EXPECT_NE(going.err.find("2 of 4 command(s) failed, the first at line 2"), std::string::npos) << going.err;
    EXPECT_NE(going.out.find("serialNumber"), std::string::npos) << going.out;
    // One connection for each of the two batches, however many commands ran.
    EXPECT_EQ(m_server->GetConnectionCount(), 2u);
}

TEST_F(RdrctlBatch, ABadLineRefusesTheListBeforeAnythingIsSent) {
    struct Case {
        std::string list;
        std::string says;
    };
    const Case cases[] = {
        {"status\n\n--timeout 50 status\n", "batch: line 3: line options belong to the batch, not to its lines (--timeout)"},
        {"status\ntime get --addr 2\n", "batch: line 2: line options belong to the batch"},
        {"status\nfrobnicate\n", "batch: line 2: unknown command 'frobnicate'"},
        {"message 'unterminated\n", "batch: line 1: unterminated single quote"},
        {"status\nbatch other\n", "batch: line 2: batch does not run in a batch"},
    };
    for (const Case& c : cases) {
        const Result r = Batch(c.list);
        EXPECT_EQ(r.exitCode, 2) << c.list;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.list << r.err;
        EXPECT_EQ(r.out, "") << c.list;
    }
    // Not even a connection was opened, so the whole list is checked before the tool turns to the
    // line.
    EXPECT_EQ(m_server->GetConnectionCount(), 0u);
    // The list goes through the input-file check: a directory is refused.
    std::vector<std::string> args = m_args;
    // Built by hand because Batch would write a command file and pass that.
    args.insert(args.end(), {"batch", m_dir});
    const Result dir = ToolTest::Run(kTool, args);
    EXPECT_EQ(dir.exitCode, 2);
    EXPECT_NE(dir.err.find("not a regular file"), std::string::npos) << dir.err;
}
