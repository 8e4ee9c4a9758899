// Every record of a reader's datalog stored exactly once: the agent killed
// with SIGKILL at random moments of a long drain and started again, directly
// on loopback TCP and through a proxy that cuts the connection at random,
// and on a pseudo-terminal at 9600 bit/s, for readers whose previous-record
// command keeps and rewinds the pointer.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <map>
#include <random>

#include "agent_process.h"
#include "rdraccess/sim.h"
#include "sim_ids.h"

namespace Tarnwick::RdrAccess::Agent::Test {
namespace {

using Sim::SimPrevDatalog;

// A loopback proxy to the simulator that cuts each connection after a
// random number of bytes either way.
class CuttingProxy {
public:
    CuttingProxy(uint16_t target, uint32_t seed) : m_target(target), m_rng(seed) {
        m_listen = socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(m_listen, 4);
        socklen_t len = sizeof a;
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { Run(); });
    }
    ~CuttingProxy() {
        m_stop = true;
        m_thread.join();
        ::close(m_listen);
    }
    uint16_t Port() const { return m_port; }
    int Cuts() const { return m_cuts.load(); }

private:
    void Run() {
        while (!m_stop) {
            pollfd p{m_listen, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            const int client = accept(m_listen, nullptr, nullptr);
            if (client < 0) continue;
            const int server = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(m_target);
            if (connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                ::close(client);
                ::close(server);
                continue;
            }
            // Cut somewhere in the middle of a few dozen frames.
            std::uniform_int_distribution<int> budget(50, 2500);
            int left = budget(m_rng);
            pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            bool open = true;
            while (open && !m_stop) {
                if (poll(fds, 2, 50) <= 0) continue;
                for (int i = 0; i < 2 && open; ++i) {
                    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                    char buf[512];
                    const ssize_t n = read(fds[i].fd, buf, std::min<int>(sizeof buf, std::max(left, 1)));
                    if (n <= 0) {
                        open = false;
                        break;
                    }
                    (void)!write(fds[1 - i].fd, buf, static_cast<size_t>(n));
                    left -= static_cast<int>(n);
                    if (left <= 0) {
                        open = false;
                        ++m_cuts;
                    }
                }
            }
            ::close(client);
            ::close(server);
        }
    }

    uint16_t m_target;
    std::mt19937 m_rng;
    int m_listen = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_cuts{0};
    std::thread m_thread;
};

// `where` is the line's key and value: tcp = "127.0.0.1:PORT" or serial.
std::string Config(const ScratchDir& dir, const std::string& where, const char* prev) {
    return dir.Write("agent.toml", std::string("[agent]\nsite = \"hq\"\n[store]\nsqlite = \"") + dir.File("agent.db") +
                                       "\"\n[[line]]\nname = \"lobby\"\n" + where +
                                       "\npoll = \"100ms\"\ntimeout = \"300ms\"\nprev_datalog = \"" + prev +
                                       "\"\n[[line.reader]]\naddress = 1\nfamily = \"kestrel\"\n");
}

std::string Config(const ScratchDir& dir, uint16_t port, const char* prev) {
    return Config(dir, "tcp = \"127.0.0.1:" + std::to_string(port) + "\"", prev);
}

// How the agent reaches the simulated line: loopback TCP, TCP through the
// cutting proxy, or a pseudo-terminal paced at 9600 bit/s.
enum class Via { Tcp, Proxy, Pty };

struct Drain {
    SimPrevDatalog mode;
    Via via;
    size_t records;
    int kills;
};

std::string Name(const Drain& d) {
    return std::string(d.mode == SimPrevDatalog::Keeps ? "keeps" : "rewinds") +
           (d.via == Via::Proxy ? "_proxy" : d.via == Via::Pty ? "_pty_9600" : "_direct");
}

// Drains `records` waiting records with the agent killed `kills` times;
// then every record the reader logged is in the store exactly once, in
// the reader's order.
void RunDrain(const Drain& d, uint32_t seed) {
    Sim::SimLine line;
    Sim::SimReaderConfig rc;
    rc.address = 1;
    rc.prevDatalog = d.mode;
    Sim::SimHandReader& reader = line.AddReader(rc);
    for (uint32_t i = 0; i < d.records; ++i) {
        reader.LogEvent(KYR_DLF_IDENTITY_VERIFIED, IdOf(100000 + i), {0, 0, 0, 0, static_cast<uint8_t>(i & 0xff)});
    }
    std::string error;
    if (d.via == Via::Pty) line.SetLineRate(9600);
    auto server = d.via == Via::Pty ? Sim::SimServer::OpenPty(line, &error) : Sim::SimServer::ListenTcp(line, 0, &error);
    ASSERT_TRUE(server) << error;
    std::unique_ptr<CuttingProxy> proxy;
    if (d.via == Via::Proxy) proxy = std::make_unique<CuttingProxy>(server->Port(), seed);
    ScratchDir dir;
    const char* prev = d.mode == SimPrevDatalog::Keeps ? "keeps" : "rewinds";
    const std::string config =
        d.via == Via::Pty ? Config(dir, "serial = \"" + server->SlavePath() + "\"\nbaud = 9600", prev)
                          : Config(dir, proxy ? proxy->Port() : server->Port(), prev);
    const std::string db = dir.File("agent.db");
    const std::string log = dir.File("agent.log");
    std::mt19937 rng(seed);
    // Kill moments spread over the drain: after a random share of the
    // records has left the reader.
    std::uniform_int_distribution<size_t> step(d.records / (4 * static_cast<size_t>(d.kills) + 1),
                                               d.records / (static_cast<size_t>(d.kills) + 1));
    std::uniform_int_distribution<int> jitter(0, 30);
    for (int k = 0; k < d.kills; ++k) {
        Process agent({RDRAGENT_PATH, "--config", config}, log);
        const size_t unread = reader.GetUnreadDatalogCount();
        const size_t target = unread > step(rng) ? unread - step(rng) : 0;
        ASSERT_TRUE(WaitFor(60000, [&] { return reader.GetUnreadDatalogCount() <= target; }))
            << "kill " << k << ": the drain stalled at " << reader.GetUnreadDatalogCount() << "\n" << ReadFile(log);
        std::this_thread::sleep_for(std::chrono::milliseconds(jitter(rng)));
        EXPECT_EQ(agent.Kill(SIGKILL), 128 + SIGKILL);
    }
    {
        Process agent({RDRAGENT_PATH, "--config", config}, log);
        ASSERT_TRUE(WaitFor(120000, [&] { return reader.GetUnreadDatalogCount() == 0; }))
            << "unread " << reader.GetUnreadDatalogCount() << "\n" << ReadFile(log);
        // The records put in the log are all stored (the agent's own clock
        // records are counted apart below: two of them alike in one second,
        // one with its reply lost, are taken as one).
        const std::string records = "SELECT record FROM punches WHERE format != " +
                                    std::to_string(static_cast<int>(KYR_DLF_TIME_AND_DATE_SET));
        ASSERT_TRUE(WaitFor(5000, [&] { return Column(db, records).size() >= d.records; }))
            << "unread " << reader.GetUnreadDatalogCount() << ", stored " << Count(db, "punches") << "\n"
            << ReadFile(log);
        // Another poll or two: nothing more may come.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(agent.Kill(SIGTERM), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    }
    // The records put in the log are all different: each is stored once,
    // in the reader's order. The agent's own "time and date set" records
    // (one per start) may repeat in one second; those are each stored, as
    // often as the reader logged them.
    const auto logged = reader.GetDatalog();
    const auto stored = Column(db, "SELECT record FROM punches ORDER BY id");
    std::vector<std::string> want;
    std::map<std::string, int> loggedCount;
    for (const auto& r : logged) {
        const std::string bytes(reinterpret_cast<const char*>(r.data()), r.size());
        ++loggedCount[bytes];
        if (r[7] != KYR_DLF_TIME_AND_DATE_SET) want.push_back(bytes);
    }
    std::vector<std::string> got;
    std::map<std::string, int> storedCount;
    for (const auto& s : stored) {
        ++storedCount[s];
        if (s.size() == 18 && static_cast<uint8_t>(s[7]) != KYR_DLF_TIME_AND_DATE_SET) got.push_back(s);
    }
    ASSERT_EQ(got.size(), d.records) << ReadFile(log);
    EXPECT_TRUE(got == want) << "the records are not stored in the reader's order";
    for (const auto& [bytes, n] : storedCount) {
        EXPECT_LE(n, loggedCount[bytes]) << "a record stored more often than the reader logged it";
    }
    for (const auto& [bytes, n] : loggedCount) EXPECT_GE(storedCount[bytes], 1) << "a record is missing";
    if (proxy) {
        EXPECT_GT(proxy->Cuts(), 0);
    }
}

class ExactlyOnce : public ::testing::TestWithParam<Drain> {};

TEST_P(ExactlyOnce, KilledAndCutDuringTheDrainStoresEveryRecordOnce) {
    const uint32_t seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    RunDrain(GetParam(), seed);
}

INSTANTIATE_TEST_SUITE_P(Modes, ExactlyOnce,
                         ::testing::Values(Drain{SimPrevDatalog::Keeps, Via::Tcp, 3000, 10},
                                           Drain{SimPrevDatalog::Rewinds, Via::Tcp, 3000, 10},
                                           Drain{SimPrevDatalog::Keeps, Via::Proxy, 3000, 10},
                                           Drain{SimPrevDatalog::Rewinds, Via::Proxy, 3000, 10},
                                           // A few hundred records: about 40 a second at 9600 bit/s.
                                           Drain{SimPrevDatalog::Keeps, Via::Pty, 300, 3},
                                           Drain{SimPrevDatalog::Rewinds, Via::Pty, 300, 3}),
                         [](const auto& p) { return Name(p.param); });

// Two records with the same bytes in a row (the same user, event and
// second) read without a fault are both stored.
TEST(ExactlyOnceIdentical, TwoEqualRecordsInARowAreBothStored) {
    for (const auto mode : {SimPrevDatalog::Keeps, SimPrevDatalog::Rewinds}) {
        SCOPED_TRACE(mode == SimPrevDatalog::Keeps ? "keeps" : "rewinds");
        Sim::SimLine line;
        Sim::SimReaderConfig rc;
        rc.address = 1;
        rc.prevDatalog = mode;
        Sim::SimHandReader& reader = line.AddReader(rc);
        reader.LogEvent(KYR_DLF_IDENTITY_VERIFIED, IdOf(7), {});
        // The same second on the reader's clock for both.
        for (int attempt = 0; attempt < 5; ++attempt) {
            reader.LogEvent(KYR_DLF_IDENTITY_VERIFIED, IdOf(42), {});
            reader.LogEvent(KYR_DLF_IDENTITY_VERIFIED, IdOf(42), {});
            const auto log = reader.GetDatalog();
            if (log[log.size() - 1] == log[log.size() - 2]) break;
        }
        const auto logged = reader.GetDatalog();
        ASSERT_EQ(logged[logged.size() - 1], logged[logged.size() - 2]);
        const std::string twin(reinterpret_cast<const char*>(logged.back().data()), logged.back().size());
        std::string error;
        auto server = Sim::SimServer::ListenTcp(line, 0, &error);
        ASSERT_TRUE(server) << error;
        ScratchDir dir;
        const std::string db = dir.File("agent.db");
        Process agent({RDRAGENT_PATH, "--config",
                       Config(dir, server->Port(), mode == SimPrevDatalog::Keeps ? "keeps" : "rewinds")},
                      dir.File("agent.log"));
        ASSERT_TRUE(WaitFor(20000, [&] {
            return reader.GetUnreadDatalogCount() == 0 && Count(db, "punches") >= reader.GetDatalog().size();
        })) << ReadFile(dir.File("agent.log"));
        EXPECT_EQ(agent.Kill(SIGTERM), 0);
        size_t twins = 0;
        for (const auto& s : Column(db, "SELECT record FROM punches")) twins += s == twin ? 1 : 0;
        EXPECT_EQ(twins, std::count(logged.begin(), logged.end(), logged.back()));
        EXPECT_GE(twins, 2u);
        // Every record the reader sent is stored once (the clock record the
        // agent's setting of the clock adds may come after the wait, unread).
        EXPECT_EQ(Count(db, "punches"), reader.GetDatalog().size() - reader.GetUnreadDatalogCount());
    }
}

}  // namespace
}  // namespace Tarnwick::RdrAccess::Agent::Test
