// The agent's operations over a real process: /health and /metrics over
// loopback HTTP, and SIGHUP adding, changing and removing lines while the
// others run on.
#include <gtest/gtest.h>
#include <httplib.h>

#include <regex>
#include <sstream>

#include "agent_process.h"
#include "rdraccess/sim.h"

namespace Tarnwick::RdrAccess::Agent::Test {
namespace {

// A simulated line of one hand reader on loopback TCP.
struct SimTcpLine {
    SimTcpLine() {
        Sim::SimReaderConfig rc;
        rc.address = 1;
        reader = &line.AddReader(rc);
        reader->EnrollUsers(5);
        std::string error;
        server = Sim::SimServer::ListenTcp(line, 0, &error);
        EXPECT_TRUE(server) << error;
    }
    std::string Where() const { return "127.0.0.1:" + std::to_string(server ? server->Port() : 0); }

    Sim::SimLine line;
    Sim::SimHandReader* reader = nullptr;
    std::unique_ptr<Sim::SimServer> server;
};

struct Reply {
    int status = -1;
    std::string body;
};

class AgentOperations : public ::testing::Test {
protected:
    // A [[line]] table with one reader at address 1.
    static std::string LineTable(const std::string& name, const std::string& where) {
        return "[[line]]\nname = \"" + name + "\"\ntcp = \"" + where +
               "\"\npoll = \"100ms\"\ntimeout = \"300ms\"\nretries = 1\n[[line.reader]]\naddress = 1\n";
    }
    void WriteConfig(const std::string& lines) {
        m_config = m_dir.Write("agent.toml", "[agent]\nsite = \"hq\"\n[store]\nsqlite = \"" + m_dir.File("agent.db") +
                                                 "\"\n[http]\nlisten = \"127.0.0.1:" + std::to_string(m_httpPort) +
                                                 "\"\n" + lines);
    }
    void StartAgent() {
        m_agent = std::make_unique<Process>(std::vector<std::string>{RDRAGENT_PATH, "--config", m_config},
                                            m_dir.File("agent.log"));
    }
    Reply Get(const std::string& path) {
        httplib::Client client("127.0.0.1", m_httpPort);
        client.set_connection_timeout(2, 0);
        client.set_read_timeout(2, 0);
        Reply r;
        if (auto res = client.Get(path)) {
            r.status = res->status;
            r.body = res->body;
        }
        return r;
    }
    // Waits for /health to answer `status`.
    bool HealthIs(int status, int ms = 10000) {
        return WaitFor(ms, [&] { return Get("/health").status == status; });
    }
    // A counter of /metrics (the first sample whose name and labels are
    // `series`), or -1.
    double Sample(const std::string& series) {
        const std::string text = Get("/metrics").body;
        const auto at = text.find("\n" + series + " ");
        if (at == std::string::npos) return -1;
        return std::stod(text.substr(at + series.size() + 2));
    }
    std::string Log() { return ReadFile(m_dir.File("agent.log")); }
    size_t Occurrences(const std::string& text) {
        const std::string log = Log();
        size_t n = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }

    ScratchDir m_dir;
    const uint16_t m_httpPort = FreePort();
    std::string m_config;
    std::unique_ptr<Process> m_agent;
};

TEST_F(AgentOperations, HealthNamesTheFailingLineAndMetricsCountPerLineAndReader) {
    SimTcpLine lobby;
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(lobby.reader->PunchRandomUser());
    // Nothing listens on the dock's port.
    const std::string nowhere = "127.0.0.1:" + std::to_string(FreePort());
    WriteConfig(LineTable("lobby", lobby.Where()) + LineTable("dock", nowhere));
    StartAgent();
    ASSERT_TRUE(HealthIs(503)) << Log();
    ASSERT_TRUE(WaitFor(10000, [&] { return Sample("rdragent_line_up{line=\"lobby\"}") == 1; })) << Log();
    const Reply health = Get("/health");
    EXPECT_EQ(health.status, 503);
    EXPECT_NE(health.body.find("dock"), std::string::npos) << health.body;
    EXPECT_EQ(health.body.find("lobby"), std::string::npos) << health.body;
    EXPECT_NE(health.body.find("KYR_ERROR"), std::string::npos) << "the failure is named: " << health.body;

    ASSERT_TRUE(WaitFor(10000, [&] { return Sample("rdragent_records_total{line=\"lobby\"}") >= 7; })) << Log();
    const Reply metrics = Get("/metrics");
    EXPECT_EQ(metrics.status, 200);
    for (const char* name :
         {"rdragent_line_up", "rdragent_polls_total", "rdragent_records_total", "rdragent_retransmissions_total",
          "rdragent_errors_total", "rdragent_outage_seconds_total", "rdragent_reader_up",
          "rdragent_reader_polls_total", "rdragent_reader_records_total", "rdragent_reader_errors_total"}) {
        EXPECT_NE(metrics.body.find(std::string("# TYPE ") + name + " "), std::string::npos) << name;
    }
    EXPECT_EQ(Sample("rdragent_line_up{line=\"dock\"}"), 0);
    EXPECT_GE(Sample("rdragent_reader_records_total{line=\"lobby\",address=\"1\"}"), 7);
    EXPECT_GT(Sample("rdragent_reader_polls_total{line=\"lobby\",address=\"1\"}"), 0);
    // The dock's failures counted by error name; its outage runs on.
    EXPECT_TRUE(std::regex_search(metrics.body, std::regex("\nrdragent_errors_total\\{line=\"dock\",error=\"KYR_[A-Z_]+\"\\} [1-9]")))
        << metrics.body;
    EXPECT_GT(Sample("rdragent_outage_seconds_total{line=\"dock\"}"), 0);
    // Without [mqtt] there is no outbox to report.
    EXPECT_EQ(metrics.body.find("rdragent_outbox_depth"), std::string::npos);
    // Every sample line is NAME{LABELS} VALUE or NAME VALUE.
    const std::regex sample("[a-z_]+(\\{[a-z]+=\"[^\"]*\"(,[a-z]+=\"[^\"]*\")*\\})? [0-9.e+-]+");
    std::istringstream lines(metrics.body);
    for (std::string l; std::getline(lines, l);) {
        if (l.empty() || l[0] == '#') continue;
        EXPECT_TRUE(std::regex_match(l, sample)) << l;
    }
    EXPECT_EQ(Get("/nothing").status, 404);

    // The dock comes up: every line is served.
    SimTcpLine dock;
    WriteConfig(LineTable("lobby", lobby.Where()) + LineTable("dock", dock.Where()));
    ASSERT_EQ(::kill(m_agent->Pid(), SIGHUP), 0);
    ASSERT_TRUE(WaitFor(10000, [&] { return Occurrences("configuration reloaded") == 1; })) << Log();
    ASSERT_TRUE(HealthIs(200)) << Get("/health").body << Log();
    EXPECT_EQ(Get("/health").body, "ok\n");
    EXPECT_EQ(m_agent->Kill(SIGTERM), 0);
}

TEST_F(AgentOperations, SighupStartsAndStopsLinesWhileTheOthersRunOn) {
    SimTcpLine lobby, dock, gate;
    WriteConfig(LineTable("lobby", lobby.Where()) + LineTable("dock", dock.Where()));
    StartAgent();
    ASSERT_TRUE(HealthIs(200)) << Log();
    ASSERT_TRUE(WaitFor(10000, [&] { return Sample("rdragent_polls_total{line=\"dock\"}") > 0; })) << Log();
    const double lobbyPolls = Sample("rdragent_polls_total{line=\"lobby\"}");
    ASSERT_GT(lobbyPolls, 0);

    // The dock removed, the gate added; the lobby unchanged.
    WriteConfig(LineTable("lobby", lobby.Where()) + LineTable("gate", gate.Where()));
    ASSERT_EQ(::kill(m_agent->Pid(), SIGHUP), 0);
    ASSERT_TRUE(WaitFor(10000, [&] { return Sample("rdragent_line_up{line=\"gate\"}") == 1; })) << Log();
    EXPECT_EQ(Sample("rdragent_polls_total{line=\"dock\"}"), -1) << "the removed line is still reported";
    EXPECT_NE(Log().find("line=dock msg=\"line stopped\""), std::string::npos) << Log();
    ASSERT_TRUE(HealthIs(200)) << Get("/health").body;
    // The lobby ran on: started once, its counters never reset.
    EXPECT_EQ(Occurrences("line=lobby msg=\"line started"), 1u) << Log();
    EXPECT_EQ(Occurrences("line=lobby msg=\"line stopped"), 0u) << Log();
    EXPECT_GE(Sample("rdragent_polls_total{line=\"lobby\"}"), lobbyPolls);
    // And it still collects: a punch now is stored.
    ASSERT_TRUE(lobby.reader->PunchRandomUser());
    EXPECT_TRUE(WaitFor(10000, [&] { return Sample("rdragent_records_total{line=\"lobby\"}") >= 1; })) << Log();

    // The gate changed (another port): it alone is started again.
    SimTcpLine gate2;
    WriteConfig(LineTable("lobby", lobby.Where()) + LineTable("gate", gate2.Where()));
    ASSERT_EQ(::kill(m_agent->Pid(), SIGHUP), 0);
    ASSERT_TRUE(WaitFor(10000, [&] { return Occurrences("configuration reloaded") == 2; })) << Log();
    EXPECT_EQ(Occurrences("line=gate msg=\"line started"), 2u) << Log();
    EXPECT_TRUE(HealthIs(200)) << Get("/health").body;
    EXPECT_EQ(Occurrences("line=lobby msg=\"line started"), 1u) << Log();

    // A file with an error is refused and the running lines are kept.
    m_dir.Write("agent.toml", "[agent]\nsite = \"hq\"\nbogus = 1\n");
    ASSERT_EQ(::kill(m_agent->Pid(), SIGHUP), 0);
    EXPECT_TRUE(WaitFor(10000, [&] { return Log().find("the running one is kept") != std::string::npos; })) << Log();
    EXPECT_TRUE(HealthIs(200));
    EXPECT_EQ(Sample("rdragent_line_up{line=\"lobby\"}"), 1);
    EXPECT_TRUE(m_agent->Running());
    EXPECT_EQ(m_agent->Kill(SIGTERM), 0);
}

}  // namespace
}  // namespace Tarnwick::RdrAccess::Agent::Test
