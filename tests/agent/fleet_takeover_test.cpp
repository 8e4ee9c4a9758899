// Three agents share twelve lines through one PostgreSQL store: one is
// killed with SIGKILL in the middle of the drain, later a second one is
// stopped with SIGSTOP for longer than the take-over time and continued.
// Every record of every reader is stored exactly once, the paused agent's
// writes after it lost its lines are refused by the fencing check, and
// every line is served again within the take-over bound.
#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <regex>
#include <set>

#include "agent_process.h"
#include "postgres_server.h"
#include "rdraccess/sim.h"
#include "sim_ids.h"

namespace Tarnwick::RdrAccess::Agent::Test {
namespace {

constexpr size_t kLines = 12;
constexpr uint32_t kRecords = 500;
constexpr int kTakeoverMs = 2000;
// On top of the take-over time: the first record of the new owner (its
// recovery, a poll, a paced reply) and a scheduler's hiccup.
constexpr int kSlackMs = 1000;

std::string LineName(size_t i) { return "door" + std::to_string(10 + i); }

class FleetTakeover : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!m_pg.Start(why)) GTEST_SKIP() << why;
        std::vector<Sim::SimLine*> ptrs;
        for (size_t i = 0; i < kLines; ++i) {
            m_lines.push_back(std::make_unique<Sim::SimLine>());
            Sim::SimReaderConfig rc;
            rc.address = 1;
            Sim::SimHandReader& r = m_lines.back()->AddReader(rc);
            for (uint32_t k = 0; k < kRecords; ++k) {
                r.LogEvent(KYR_DLF_IDENTITY_VERIFIED, IdOf(static_cast<uint32_t>(i) * 1000 + k),
                           {0, 0, 0, 0, static_cast<uint8_t>(k & 0xff)});
            }
            // Paced, so the drain lasts some seconds: the faults land in it.
            m_lines.back()->SetLineRate(57600);
            m_readers.push_back(&r);
            ptrs.push_back(m_lines.back().get());
        }
        std::string error;
        m_server = Sim::SimServer::ListenTcpPorts(ptrs, 0, &error);
        ASSERT_TRUE(m_server) << error;
    }

    std::string Config(uint16_t httpPort, int takeoverMs = kTakeoverMs) {
        std::string t = "[agent]\nsite = \"hq\"\n[store]\npostgres = \"" + m_pg.Url() + "\"\ntakeover = \"" +
                        std::to_string(takeoverMs / 1000) + "s\"\n[http]\nlisten = \"127.0.0.1:" +
                        std::to_string(httpPort) + "\"\n";
        for (size_t i = 0; i < kLines; ++i) {
            t += "[[line]]\nname = \"" + LineName(i) + "\"\ntcp = \"127.0.0.1:" + std::to_string(m_server->Ports()[i]) +
                 "\"\npoll = \"100ms\"\ntimeout = \"300ms\"\n[[line.reader]]\naddress = 1\n";
        }
        return m_dir.Write("agent-" + std::to_string(httpPort) + ".toml", t);
    }

    std::vector<size_t> UnreadEach() const {
        std::vector<size_t> out;
        for (const auto* r : m_readers) out.push_back(r->GetUnreadDatalogCount());
        return out;
    }

    size_t Unread() const {
        size_t n = 0;
        for (const auto* r : m_readers) n += r->GetUnreadDatalogCount();
        return n;
    }

    // line -> (owning agent, epoch), as the store has it.
    std::map<std::string, std::pair<std::string, int64_t>> Owners() {
        std::map<std::string, std::pair<std::string, int64_t>> out;
        if (!m_db) m_db = m_pg.Connect();
        if (!m_db) return out;
        SqlRows rows;
        std::string error;
        if (!m_db->Exec("SELECT line, agent, epoch FROM line_owners", {}, &rows, error)) {
            m_db.reset();
            return out;
        }
        for (const auto& r : rows) out[r.Text(0)] = {r.Text(1), r.Int(2)};
        return out;
    }

    static bool OfPid(const std::string& agent, pid_t pid) {
        return agent.find("-" + std::to_string(pid) + "-") != std::string::npos;
    }

    // Waits until every line `pid` owned has another owner that reads its
    // reader again; the time that took, or -1. `unread` is each reader's
    // count when the agent went away.
    int64_t TakenOverMs(pid_t pid, const std::map<std::string, std::pair<std::string, int64_t>>& before,
                        const std::vector<size_t>& unread, std::chrono::steady_clock::time_point since) {
        std::set<size_t> lost;
        for (size_t i = 0; i < kLines; ++i) {
            const auto it = before.find(LineName(i));
            if (it != before.end() && OfPid(it->second.first, pid) && unread[i] > 0) lost.insert(i);
        }
        EXPECT_FALSE(lost.empty()) << "the agent owned no line with records waiting: " << [&] {
            std::string s;
            for (size_t i = 0; i < kLines; ++i) {
                const auto it = before.find(LineName(i));
                s += LineName(i) + "=" + (it == before.end() ? std::string("nobody") : it->second.first) + "/" +
                     std::to_string(unread[i]) + " ";
            }
            return s;
        }();
        const bool done = WaitFor(kTakeoverMs + kSlackMs + 5000, [&] {
            const auto now = Owners();
            for (const size_t i : lost) {
                const auto it = now.find(LineName(i));
                if (it == now.end() || OfPid(it->second.first, pid) ||
                    it->second.second <= before.at(LineName(i)).second ||
                    m_readers[i]->GetUnreadDatalogCount() >= unread[i]) {
                    return false;
                }
            }
            return true;
        });
        if (!done) return -1;
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
    }

    static std::string Metrics(uint16_t port) {
        httplib::Client c("127.0.0.1", port);
        c.set_connection_timeout(2, 0);
        c.set_read_timeout(5, 0);
        auto res = c.Get("/metrics");
        return res ? res->body : std::string();
    }

    static uint64_t Sum(const std::string& metrics, const std::string& name) {
        uint64_t total = 0;
        const std::regex re("^" + name + "\\{[^}]*\\} ([0-9]+)$");
        std::istringstream in(metrics);
        for (std::string l; std::getline(in, l);) {
            std::smatch m;
            if (std::regex_match(l, m, re)) total += std::stoull(m[1]);
        }
        return total;
    }

    // Every record of every reader stored once, in the reader's order.
    void ExpectEachRecordOnce() {
        auto db = m_pg.Connect();
        ASSERT_TRUE(db);
        const int64_t clockSet = KYR_DLF_TIME_AND_DATE_SET;
        for (size_t i = 0; i < kLines; ++i) {
            SCOPED_TRACE(LineName(i));
            SqlRows rows;
            std::string error;
            ASSERT_TRUE(db->Exec("SELECT record FROM punches WHERE line = $1 AND format <> $2 ORDER BY id",
                                 {LineName(i), clockSet}, &rows, error))
                << error;
            std::vector<std::string> want;
            for (const auto& r : m_readers[i]->GetDatalog()) {
                if (r[7] != KYR_DLF_TIME_AND_DATE_SET) {
                    want.emplace_back(reinterpret_cast<const char*>(r.data()), r.size());
                }
            }
            std::vector<std::string> got;
            for (const auto& r : rows) got.push_back(r.Text(0));
            ASSERT_EQ(want.size(), kRecords);
            EXPECT_EQ(got.size(), want.size());
            std::multiset<std::string> gotSet(got.begin(), got.end());
            for (const auto& w : want) EXPECT_EQ(gotSet.count(w), 1u) << "a record stored other than once";
            EXPECT_TRUE(got == want) << "not in the reader's order";
        }
    }

    // Waits for the end of the drain and the last commits.
    void WaitDrained() {
        ASSERT_TRUE(WaitFor(120000, [&] { return Unread() == 0; })) << Unread() << "\n" << Logs();
        auto db = m_pg.Connect();
        ASSERT_TRUE(db);
        const int64_t clockSet = KYR_DLF_TIME_AND_DATE_SET;
        ASSERT_TRUE(WaitFor(10000, [&] {
            SqlRows rows;
            std::string error;
            return db->Exec("SELECT COUNT(*) FROM punches WHERE format <> $1", {clockSet}, &rows, error) &&
                   !rows.empty() && rows[0].Int(0) >= static_cast<int64_t>(kLines * kRecords);
        })) << Logs();
    }

    std::string Logs() const {
        std::string out;
        for (const auto& f : m_logs) out += "---- " + f + "\n" + ReadFile(f);
        return out;
    }

    PostgresServer m_pg;
    ScratchDir m_dir;
    std::vector<std::unique_ptr<Sim::SimLine>> m_lines;
    std::vector<Sim::SimHandReader*> m_readers;
    std::unique_ptr<Sim::SimServer> m_server;
    std::unique_ptr<SqlDb> m_db;
    std::vector<std::string> m_logs;
};

TEST_F(FleetTakeover, KilledAndPausedAgentsLoseNoRecordAndStoreNoneTwice) {
    std::vector<uint16_t> http;
    std::vector<std::unique_ptr<Process>> agents;
    for (int i = 0; i < 3; ++i) {
        http.push_back(FreePort());
        m_logs.push_back(m_dir.File("agent" + std::to_string(i) + ".log"));
        agents.push_back(std::make_unique<Process>(
            std::vector<std::string>{RDRAGENT_PATH, "--config", Config(http.back())}, m_logs.back()));
    }
    const size_t total = kLines * kRecords;
    // The lines spread over the three agents: four each.
    ASSERT_TRUE(WaitFor(20000, [&] {
        std::map<std::string, int> per;
        for (const auto& [line, owner] : Owners()) ++per[owner.first];
        if (per.size() != 3) return false;
        for (const auto& [a, n] : per) {
            if (n != 4) return false;
        }
        return true;
    })) << Logs();

    // SIGKILL of the first agent a fifth into the drain.
    ASSERT_TRUE(WaitFor(60000, [&] { return Unread() <= total * 4 / 5; })) << Unread() << "\n" << Logs();
    const auto ownersAtKill = Owners();
    const pid_t killed = agents[0]->Pid();
    const auto killedAt = std::chrono::steady_clock::now();
    EXPECT_EQ(agents[0]->Kill(SIGKILL), 128 + SIGKILL);
    const int64_t afterKill = TakenOverMs(killed, ownersAtKill, UnreadEach(), killedAt);
    ASSERT_GE(afterKill, 0) << "the killed agent's lines were not taken over\n" << Logs();
    EXPECT_LE(afterKill, kTakeoverMs + kSlackMs);

    // SIGSTOP of the second, past the take-over time, half-way.
    ASSERT_TRUE(WaitFor(60000, [&] { return Unread() <= total / 2; })) << Unread() << "\n" << Logs();
    ASSERT_GT(Unread(), 0u) << "the drain ended before the pause";
    const auto ownersAtStop = Owners();
    const pid_t paused = agents[1]->Pid();
    const auto stoppedAt = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(paused, SIGSTOP), 0);
    const int64_t afterStop = TakenOverMs(paused, ownersAtStop, UnreadEach(), stoppedAt);
    // Paused for longer than the take-over time in every case.
    std::this_thread::sleep_for(std::chrono::milliseconds(kTakeoverMs + 500));
    ASSERT_EQ(::kill(paused, SIGCONT), 0);
    ASSERT_GE(afterStop, 0) << "the paused agent's lines were not taken over\n" << Logs();
    EXPECT_LE(afterStop, kTakeoverMs + kSlackMs);

    // The drain ends; the continued agent serves lines again.
    WaitDrained();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(WaitFor(20000, [&] {
        std::set<std::string> owners;
        for (const auto& [line, owner] : Owners()) owners.insert(owner.first);
        for (const auto& o : owners) {
            if (OfPid(o, paused)) return true;
        }
        return false;
    })) << "the continued agent took no line again\n" << Logs();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    // What the paused agent tried after losing its lines.
    const std::string metrics = Metrics(http[1]);
    const uint64_t refused = Sum(metrics, "rdragent_fenced_writes_total");
    const uint64_t late = Sum(metrics, "rdragent_late_reads_total");
    const uint64_t withheld = Sum(metrics, "rdragent_reads_withheld_total");
    const std::string pausedLog = ReadFile(m_logs[1]);
    size_t refusedLogged = 0;
    for (auto at = pausedLog.find("write refused"); at != std::string::npos; at = pausedLog.find("write refused", at + 1)) {
        ++refusedLogged;
    }
    std::printf("taken over after the kill in %lld ms, after the pause in %lld ms; the paused agent: %llu writes "
                "refused (%zu logged), %llu replies after its hold ended, %llu gets withheld\n",
                static_cast<long long>(afterKill), static_cast<long long>(afterStop),
                static_cast<unsigned long long>(refused), refusedLogged, static_cast<unsigned long long>(late),
                static_cast<unsigned long long>(withheld));
    // A write is refused when the pause caught a get or a write of the
    // paused agent in flight (most runs); each refused one is logged.
    EXPECT_EQ(refused, refusedLogged) << metrics;

    for (auto& a : agents) {
        if (a->Running()) {
            EXPECT_EQ(a->Kill(SIGTERM), 0) << Logs();
        }
    }

    ExpectEachRecordOnce();
}

// An agent stopped with SIGTERM ends its lines' loops, marks the lines
// handed over and lets their locks go: the other agent serves them at its
// next look, long before the take-over time, and waits for no lease.
TEST_F(FleetTakeover, StoppedAgentHandsItsLinesOverAtOnce) {
    constexpr int kLongTakeoverMs = 20000;
    // Slow enough lines that the lines of the agent stopped still have
    // records waiting once both agents hold their share.
    for (auto& line : m_lines) line->SetLineRate(9600);
    std::vector<std::unique_ptr<Process>> agents;
    for (int i = 0; i < 2; ++i) {
        m_logs.push_back(m_dir.File("agent" + std::to_string(i) + ".log"));
        agents.push_back(std::make_unique<Process>(
            std::vector<std::string>{RDRAGENT_PATH, "--config", Config(FreePort(), kLongTakeoverMs)}, m_logs.back()));
    }
    ASSERT_TRUE(WaitFor(30000, [&] {
        std::map<std::string, int> per;
        for (const auto& [line, owner] : Owners()) ++per[owner.first];
        return per.size() == 2 && per.begin()->second == 6;
    })) << Logs();
    ASSERT_TRUE(WaitFor(60000, [&] { return Unread() <= kLines * kRecords * 4 / 5; })) << Logs();
    const auto before = Owners();
    // What waits on each reader as the agent is told to stop: the agent left
    // may have drained a line it took over by the time the stopped one has
    // exited.
    const auto unread = UnreadEach();
    // The agent stopped is one that owns a line with records waiting (on a
    // loaded machine one agent may have drained its share already).
    const auto waiting = [&](pid_t pid) {
        for (size_t i = 0; i < kLines; ++i) {
            const auto it = before.find(LineName(i));
            if (it != before.end() && OfPid(it->second.first, pid) && unread[i] > 0) return true;
        }
        return false;
    };
    const size_t stop = waiting(agents[0]->Pid()) || !waiting(agents[1]->Pid()) ? 0 : 1;
    const pid_t stopped = agents[stop]->Pid();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(agents[stop]->Kill(SIGTERM), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    const int64_t ms = TakenOverMs(stopped, before, unread, t0);
    ASSERT_GE(ms, 0) << Logs();
    std::printf("handed over and served again after %lld ms (take-over time %d ms)\n", static_cast<long long>(ms),
                kLongTakeoverMs);
    // Neither the death path (at least 0.45 of the take-over time) nor a
    // wait for the old owner's lease to run out (0.3 of it).
    EXPECT_LT(ms, kLongTakeoverMs * 3 / 10);
    WaitDrained();
    if (HasFatalFailure()) return;
    EXPECT_EQ(agents[1 - stop]->Kill(SIGTERM), 0);
    ExpectEachRecordOnce();
}

}  // namespace
}  // namespace Tarnwick::RdrAccess::Agent::Test
