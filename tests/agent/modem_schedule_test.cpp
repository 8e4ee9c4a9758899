// A dial-up line on its schedule: the agent dials the simulated modem (on a
// pseudo-terminal of this test, every call put through to a line of two
// simulated hand readers), collects both readers in the call and hangs up,
// every `schedule`; a busy number is dialled again later.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "agent_process.h"
#include "rdraccess/sim.h"
#include "sim_ids.h"
#include "rdraccess/sim_modem.h"

namespace Tarnwick::RdrAccess::Agent::Test {
namespace {

constexpr const char* kNumber = "5550100";

class ModemSchedule : public ::testing::Test {
protected:
    void SetUp() override {
        for (uint8_t address : {1, 2}) {
            Sim::SimReaderConfig rc;
            rc.address = address;
            m_readers.push_back(&m_line.AddReader(rc));
        }
        std::string error;
        m_modem = Sim::SimModem::Open(Sim::SimLineFarEnd(m_line), &error);
        ASSERT_TRUE(m_modem) << error;
        // A short guard time keeps each hang-up ("+++", then ATH) short.
        m_modem->SetGuardTimeMs(200);
        m_config = m_dir.Write(
            "agent.toml", "[agent]\nsite = \"hq\"\n[store]\nsqlite = \"" + m_dir.File("agent.db") +
                              "\"\n[[line]]\nname = \"dialup\"\nmodem = \"" + m_modem->DevicePath() + "\"\ndial = \"" +
                              kNumber +
                              "\"\nschedule = \"3s\"\ntimeout = \"500ms\"\nretries = 2\n[[line.reader]]\naddress = 1\n"
                              "[[line.reader]]\naddress = 2\n");
    }
    void TearDown() override {
        m_agent.reset();
        if (m_modem) m_modem->Stop();
    }

    // `n` new records on each reader, each with its own user.
    void Log(uint32_t n) {
        for (auto* r : m_readers) {
            for (uint32_t i = 0; i < n; ++i) {
                r->LogEvent(KYR_DLF_IDENTITY_VERIFIED, IdOf(m_nextUser++), {0, 0, 0, 0, static_cast<uint8_t>(i)});
            }
        }
    }
    size_t Unread() const {
        size_t n = 0;
        for (auto* r : m_readers) n += r->GetUnreadDatalogCount();
        return n;
    }
    size_t Dials() const {
        size_t n = 0;
        for (const auto& l : m_modem->GetCommandLines()) n += l.rfind("ATD", 0) == 0 ? 1 : 0;
        return n;
    }
    size_t StoredRecords() const {
        const auto n = Column(m_dir.File("agent.db"), "SELECT COUNT(*) FROM punches WHERE format != " +
                                                          std::to_string(static_cast<int>(KYR_DLF_TIME_AND_DATE_SET)));
        return n.empty() ? 0 : std::stoul(n[0]);
    }
    std::string AgentLog() const { return ReadFile(m_dir.File("agent.log")); }
    void StartAgent() {
        m_agent = std::make_unique<Process>(std::vector<std::string>{RDRAGENT_PATH, "--config", m_config},
                                            m_dir.File("agent.log"));
    }
    // Every record the readers logged (the agent's clock settings apart) is
    // stored once, under its reader's address.
    void ExpectEachStoredOnce() {
        std::map<std::string, int> logged;
        for (auto* r : m_readers) {
            for (const auto& rec : r->GetDatalog()) {
                if (rec[7] == KYR_DLF_TIME_AND_DATE_SET) continue;
                ++logged[std::to_string(r->GetAddress()) + ":" +
                         std::string(reinterpret_cast<const char*>(rec.data()), rec.size())];
            }
        }
        std::map<std::string, int> stored;
        for (auto* r : m_readers) {
            const std::string address = std::to_string(r->GetAddress());
            for (const auto& row : Column(m_dir.File("agent.db"),
                                          "SELECT record FROM punches WHERE address = " + address + " AND format != " +
                                              std::to_string(static_cast<int>(KYR_DLF_TIME_AND_DATE_SET)))) {
                ++stored[address + ":" + row];
            }
        }
        EXPECT_EQ(stored.size(), logged.size());
        for (const auto& [key, n] : logged) {
            const auto it = stored.find(key);
            EXPECT_TRUE(it != stored.end() && it->second == n) << "a record is missing or stored twice";
        }
    }

    ScratchDir m_dir;
    Sim::SimLine m_line;
    std::vector<Sim::SimHandReader*> m_readers;
    std::unique_ptr<Sim::SimModem> m_modem;
    std::string m_config;
    std::unique_ptr<Process> m_agent;
    uint32_t m_nextUser = 300000;
};

TEST_F(ModemSchedule, EachCallCollectsEveryReaderOnceAndHangsUpBusyIsDialledAgain) {
    Log(15);
    Sim::SimModemOutcome busy;
    busy.result = Sim::SimCallResult::Busy;
    m_modem->SetOutcome(kNumber, busy);
    StartAgent();
    // Busy: dialled again, later, and nothing connects.
    ASSERT_TRUE(WaitFor(30000, [&] { return Dials() >= 2; })) << AgentLog();
    EXPECT_EQ(m_modem->GetCallCount(), 0u);
    EXPECT_EQ(StoredRecords(), 0u);
    EXPECT_NE(AgentLog().find("busy"), std::string::npos) << AgentLog();

    // The number answers: one call collects both readers (the records of
    // the clock set in the call too), then hangs up.
    m_modem->SetOutcome(kNumber, Sim::SimModemOutcome{});
    ASSERT_TRUE(WaitFor(30000, [&] { return m_modem->GetHangupCount() >= 1; }))
        << "the call is not hung up after the collection\n" << AgentLog();
    EXPECT_EQ(m_modem->GetCallCount(), 1u);
    EXPECT_EQ(Unread(), 0u) << "a record is left on a reader after the call\n" << AgentLog();
    EXPECT_EQ(StoredRecords(), 30u) << AgentLog();

    // Records logged between calls come with the next call, the earlier
    // ones not again; a third call finds nothing new.
    Log(10);
    for (uint64_t call = 2; call <= 3; ++call) {
        SCOPED_TRACE("call " + std::to_string(call));
        ASSERT_TRUE(WaitFor(30000, [&] { return m_modem->GetHangupCount() >= call; })) << AgentLog();
        EXPECT_EQ(m_modem->GetCallCount(), call) << "every call is hung up";
        EXPECT_EQ(Unread(), 0u) << AgentLog();
        EXPECT_EQ(StoredRecords(), 50u) << AgentLog();
    }
    EXPECT_EQ(m_agent->Kill(SIGTERM), 0) << AgentLog();
    EXPECT_EQ(StoredRecords(), 50u) << AgentLog();
    ExpectEachStoredOnce();
}

}  // namespace
}  // namespace Tarnwick::RdrAccess::Agent::Test
