// Every punch reaches an MQTT subscriber at least once, with the broker (a
// real mosquitto started here) stopped for 5 s while punches keep coming.
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <pwd.h>

#include <mutex>
#include <set>

#include "agent_process.h"
#include "rdraccess/sim.h"

namespace Tarnwick::RdrAccess::Agent::Test {
namespace {

// A subscriber with a lasting session: what the broker keeps for it while
// it is away is delivered when it is back.
class Subscriber {
public:
    explicit Subscriber(uint16_t port) {
        mosquitto_lib_init();
        m_mosq = mosquitto_new("agent-test-subscriber", false, this);
        mosquitto_connect_callback_set(m_mosq, [](mosquitto* m, void*, int rc) {
            if (rc == 0) mosquitto_subscribe(m, nullptr, "rdraccess/#", 1);
        });
        mosquitto_message_callback_set(m_mosq, [](mosquitto*, void* self, const mosquitto_message* msg) {
            auto* s = static_cast<Subscriber*>(self);
            const std::string body(static_cast<const char*>(msg->payload), static_cast<size_t>(msg->payloadlen));
            const auto at = body.find("\"key\":\"");
            if (at == std::string::npos) return;
            const auto end = body.find('"', at + 7);
            std::lock_guard<std::mutex> lock(s->m_mutex);
            s->m_keys.insert(body.substr(at + 7, end - at - 7));
            s->m_topics.insert(msg->topic);
        });
        mosquitto_reconnect_delay_set(m_mosq, 1, 1, false);
        mosquitto_connect_async(m_mosq, "127.0.0.1", port, 10);
        mosquitto_loop_start(m_mosq);
    }
    ~Subscriber() {
        // Not cancelled: a cancelled client thread may hold a mutex.
        mosquitto_disconnect(m_mosq);
        mosquitto_loop_stop(m_mosq, false);
        mosquitto_destroy(m_mosq);
        mosquitto_lib_cleanup();
    }
    std::set<std::string> Keys() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_keys;
    }
    std::set<std::string> Topics() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_topics;
    }

private:
    mosquitto* m_mosq = nullptr;
    std::mutex m_mutex;
    std::set<std::string> m_keys;
    std::set<std::string> m_topics;
};

// A mosquitto broker on a loopback port, with a persistent store so that
// the subscriber's session (and what is queued for it) outlives a restart.
class Broker {
public:
    explicit Broker(const ScratchDir& dir) : m_dir(dir), m_port(FreePort()) {
        // Run as root, mosquitto changes to its own user unless told to keep
        // this one, which owns the scratch folder.
        const passwd* me = getpwuid(geteuid());
        m_conf = dir.Write("mosquitto.conf", "listener " + std::to_string(m_port) +
                                                 " 127.0.0.1\nallow_anonymous true\npersistence true\n"
                                                 "persistence_location " + dir.File("") + "\n" +
                                                 (me ? "user " + std::string(me->pw_name) + "\n" : ""));
    }
    uint16_t Port() const { return m_port; }
    bool Start() {
        m_process = std::make_unique<Process>(std::vector<std::string>{MOSQUITTO_PATH, "-c", m_conf},
                                              m_dir.File("broker.log"));
        return WaitFor(10000, [this] { return Listening(); });
    }
    int Stop() {
        const int rc = m_process ? m_process->Kill(SIGTERM) : -1;
        m_process.reset();
        return rc;
    }
    std::string Log() const { return ReadFile(m_dir.File("broker.log")); }

private:
    bool Listening() const {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(m_port);
        const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        return ok;
    }

    const ScratchDir& m_dir;
    const uint16_t m_port;
    std::string m_conf;
    std::unique_ptr<Process> m_process;
};

// A simulated hand reader on loopback TCP, a broker and the agent's
// configuration naming both.
class AgentMqtt : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string(MOSQUITTO_PATH).empty()) GTEST_SKIP() << "mosquitto is not installed";
        Sim::SimReaderConfig rc;
        rc.address = 1;
        m_reader = &m_line.AddReader(rc);
        m_reader->EnrollUsers(20);
        std::string error;
        m_server = Sim::SimServer::ListenTcp(m_line, 0, &error);
        ASSERT_TRUE(m_server) << error;
        m_config = m_dir.Write("agent.toml", "[agent]\nsite = \"hq\"\n[store]\nsqlite = \"" + Db() +
                                                 "\"\n[mqtt]\nurl = \"mqtt://127.0.0.1:" +
                                                 std::to_string(m_broker.Port()) +
                                                 "\"\n[[line]]\nname = \"lobby\"\ntcp = \"127.0.0.1:" +
                                                 std::to_string(m_server->Port()) +
                                                 "\"\npoll = \"100ms\"\n[[line.reader]]\naddress = 1\n");
    }
    std::string Db() const { return m_dir.File("agent.db"); }
    std::unique_ptr<Process> StartAgent() {
        return std::make_unique<Process>(std::vector<std::string>{RDRAGENT_PATH, "--config", m_config},
                                         m_dir.File("agent.log"));
    }
    void Punches(int n) {
        for (int i = 0; i < n; ++i) {
            (void)m_reader->PunchRandomUser();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    std::string Logs() { return ReadFile(m_dir.File("agent.log")) + m_broker.Log(); }
    // Every punch of the store has reached the subscriber, and the outbox
    // is empty.
    void ExpectAllReceived(Subscriber& sub, size_t atLeast) {
        ASSERT_TRUE(WaitFor(20000, [&] { return m_reader->GetUnreadDatalogCount() == 0; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto keys = Column(Db(), "SELECT key FROM punches");
        ASSERT_GE(keys.size(), atLeast);
        size_t missing = 0;
        const bool all = WaitFor(30000, [&] {
            const auto got = sub.Keys();
            missing = 0;
            for (const auto& k : keys) missing += got.count(k) == 0 ? 1 : 0;
            return missing == 0;
        });
        ASSERT_TRUE(all) << missing << " of " << keys.size() << " punches never reached the subscriber\n" << Logs();
        EXPECT_TRUE(WaitFor(5000, [&] { return Count(Db(), "outbox") == 0; })) << Count(Db(), "outbox");
        EXPECT_EQ(sub.Topics().count("rdraccess/hq/lobby/1/punch"), 1u);
    }

    ScratchDir m_dir;
    Broker m_broker{m_dir};
    Sim::SimLine m_line;
    Sim::SimHandReader* m_reader = nullptr;
    std::unique_ptr<Sim::SimServer> m_server;
    std::string m_config;
};

TEST_F(AgentMqtt, EveryPunchReachesTheSubscriberAcrossABrokerOutage) {
    ASSERT_TRUE(m_broker.Start()) << m_broker.Log();
    Subscriber sub(m_broker.Port());
    auto agent = StartAgent();
    // More than one window of messages, acknowledged and gone from the
    // outbox, before the outage.
    Punches(150);
    ASSERT_TRUE(WaitFor(15000, [&] { return sub.Keys().size() >= 150; }))
        << "received " << sub.Keys().size() << ", stored " << Count(Db(), "punches") << ", outbox "
        << Count(Db(), "outbox") << "\n" << Logs();
    EXPECT_EQ(m_broker.Stop(), 0);
    // Five seconds without a broker; the punches go on.
    Punches(250);
    ASSERT_TRUE(m_broker.Start()) << m_broker.Log();
    Punches(50);
    ExpectAllReceived(sub, 450);
    EXPECT_EQ(agent->Kill(SIGTERM), 0);
    EXPECT_EQ(m_broker.Log().find("Error"), std::string::npos) << m_broker.Log();
}

TEST_F(AgentMqtt, AnAgentStartedWithoutItsBrokerPublishesWhenTheBrokerComes) {
    // The subscriber's lasting session is made first, so that the broker
    // keeps what is published before the subscriber is back.
    ASSERT_TRUE(m_broker.Start()) << m_broker.Log();
    auto sub = std::make_unique<Subscriber>(m_broker.Port());
    ASSERT_TRUE(WaitFor(10000, [&] { return m_broker.Log().find("agent-test-subscriber") != std::string::npos; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(m_broker.Stop(), 0);
    auto agent = StartAgent();
    Punches(40);
    ASSERT_TRUE(WaitFor(10000, [&] { return Count(Db(), "punches") >= 40; })) << Logs();
    EXPECT_TRUE(agent->Running()) << Logs();
    EXPECT_GE(Count(Db(), "outbox"), 40u);
    ASSERT_TRUE(m_broker.Start()) << m_broker.Log();
    Punches(10);
    ExpectAllReceived(*sub, 50);
    EXPECT_EQ(agent->Kill(SIGTERM), 0);
    EXPECT_EQ(m_broker.Log().find("Error"), std::string::npos) << m_broker.Log();
}

}  // namespace
}  // namespace Tarnwick::RdrAccess::Agent::Test
