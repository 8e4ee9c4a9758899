// The example host programs, run against simulated readers on loopback TCP.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "rdraccess/datalog.h"
#include "rdraccess/sim.h"
#include "rdraccess/user.h"
#include "subprocess.h"

using namespace Tarnwick::RdrAccess;
using namespace Tarnwick::RdrAccess::Sim;
using ToolTest::Result;

namespace {

// Serves a simulated line from the test process while the example runs as a separate process. A
// test can therefore log events or add users on a reader directly, run the program over TCP, and
// then look at the same reader objects to see what the program did.
class ExamplesTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (uint8_t a : {1, 2}) {
            SimReaderConfig cfg;
            cfg.address = a;
            m_line.AddReader(cfg);
        }
        std::string error;
        // Port 0 lets the system choose a free port, so the real number is known only after
        // listening starts and is read back from the server for m_tcp.
        m_server = SimServer::ListenTcp(m_line, 0, &error);
        ASSERT_TRUE(m_server) << error;
        m_tcp = "127.0.0.1:" + std::to_string(m_server->Port());
    }
    void TearDown() override {
        // gtest runs TearDown even after a fatal failure in SetUp, so the server can still be null
        // here.
        if (m_server) m_server->Stop();
    }

    Result Example(const std::string& program, std::vector<std::string> args) {
        // The line option goes in front, so {"1", "2"} reaches the program as --tcp HOST:PORT 1 2.
        args.insert(args.begin(), {"--tcp", m_tcp});
        return ToolTest::Run(program, args);
    }

    // Declared before the server that is given this line: members are destroyed in reverse order,
    // so the line outlives the server.
    SimLine m_line;
    std::unique_ptr<SimServer> m_server;
    std::string m_tcp;
};

}  // namespace

#ifdef EXAMPLE_POLL_STATUS
TEST_F(ExamplesTest, PollStatusReportsEveryReaderAndTheOneThatIsMissing) {
    // One unread record on reader 2 is what turns its second status byte into 10. Reader 3 does
    // not exist on this line, so asking for it must time out.
    m_line.FindReader(2)->LogEvent(KYR_DLF_DOOR_FORCED_OPEN, SimId{}, {});
    const Result r = Example(EXAMPLE_POLL_STATUS, {"1", "2", "3"});
    // One missing reader is enough for exit status 1, though the other two answered. Without
    // address 3 the same program exits with 0, and address 170 is refused with 2.
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find("reader 1: status 00 00 00\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("reader 2: status 00 10 00, datalog records waiting\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("reader 3: KYR_ERROR_RXTIMEOUT (2)\n"), std::string::npos) << r.out;
    EXPECT_EQ(Example(EXAMPLE_POLL_STATUS, {"1", "2"}).exitCode, 0);
    EXPECT_EQ(Example(EXAMPLE_POLL_STATUS, {"170"}).exitCode, 2);
}
#endif

#ifdef EXAMPLE_DATALOG_TO_CSV
TEST_F(ExamplesTest, DatalogToCsvCollectsOnlyNewEvents) {
    m_line.FindReader(1)->LogEvent(KYR_DLF_IDENTITY_VERIFIED, SimId{0, 0, 0, 0x12, 0x34}, {});
    const Result first = Example(EXAMPLE_DATALOG_TO_CSV, {"1"});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(first.out.rfind("address,time,format,event,operand,operator,raw1,raw2\n", 0), 0u);
    // The five identifier bytes 00 00 00 12 34 are printed as ten hex digits, 0000001234.
    EXPECT_NE(first.out.find(",7,identity verified,0000001234,,0000001234,0000000000\n"), std::string::npos)
        << first.out;

    // Logged after the first run, so the second run must show event 13 and no longer event 7,
    // which has been read.
    m_line.FindReader(1)->LogEvent(KYR_DLF_DOOR_FORCED_OPEN, SimId{}, {});
    const Result second = Example(EXAMPLE_DATALOG_TO_CSV, {"1"});
    EXPECT_EQ(second.out.find(",7,"), std::string::npos) << second.out;
    EXPECT_NE(second.out.find(",13,"), std::string::npos) << second.out;
}
#endif

#if defined(EXAMPLE_DATALOG_TO_CSV) && defined(RDRCTL_PATH)
// A host may switch between the example and the tool: both write the same
// columns, and the same line for the same record.
TEST_F(ExamplesTest, DatalogToCsvWritesTheToolsColumns) {
    SimHandReader& r = *m_line.FindReader(1);
    // --all steps back over the records read before: a reader that rewinds.
    r.SetPrevDatalogMode(SimPrevDatalog::Rewinds);
    r.LogEvent(KYR_DLF_USER_ENROLLED, SimId{0, 0, 0, 0x12, 0x34}, {0, 0, 0, 0x56, 0x78});
    r.LogEvent(KYR_DLF_ACCESS_REFUSED_TZ, SimId{0, 0, 0, 0, 0x99}, {});
    r.LogEvent(KYR_DLF_TAMPER_ACTIVATED, SimId{}, {1, 2, 3, 4, 5});
    // The example has to run before the tool: it collects new records only, and would find none
    // once the tool had read them.
    const Result example = Example(EXAMPLE_DATALOG_TO_CSV, {"1"});
    ASSERT_EQ(example.exitCode, 0) << example.err;
    const Result tool = ToolTest::Run(RDRCTL_PATH, {"--tcp", m_tcp, "datalog", "dump", "--all", "--format", "csv"});
    ASSERT_EQ(tool.exitCode, 0) << tool.err;
    EXPECT_EQ(example.out, tool.out);
    EXPECT_NE(example.out.find(",1,user enrolled,0000001234,0000005678,"), std::string::npos) << example.out;
}
#endif

#ifdef EXAMPLE_COPY_USERS
TEST_F(ExamplesTest, CopyUsersReproducesTheSourceDatabase) {
    for (uint32_t n = 0; n < 260; ++n) {
        KYR_USER_RECORD u;
        u.pID.SetID(std::to_string(7000 + n));
        // The byte wraps at n = 256 and starts again from 0, but the identifiers 7000 to 7259 stay
        // distinct.
        u.pTemplateVector.str[0] = static_cast<uint8_t>(n);
        SimUserImage image{};
        CKyrUserRecord(&u).ToBinary(image.data());
        ASSERT_TRUE(m_line.FindReader(1)->AddUser(image));
    }
    const Result r = Example(EXAMPLE_COPY_USERS, {"1", "2"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "260 users copied from reader 1 to reader 2\n");
    const auto a = m_line.FindReader(1)->GetUsers();
    const auto b = m_line.FindReader(2)->GetUsers();
    // Fatal, because the loop indexes both lists with the same i.
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) EXPECT_TRUE(std::equal(a[i].begin(), a[i].begin() + 16, b[i].begin()));
}
#endif
