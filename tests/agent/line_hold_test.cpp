// A line's loop sends a get (which moves the reader's pointer) only while
// its agent's hold on the line is confirmed: with the hold withheld the
// reader is polled but not one record leaves it, and when the hold comes
// back the drain goes on with every record stored once.
#include <gtest/gtest.h>

#include <atomic>

#include "agent_process.h"
#include "line_worker.h"
#include "rdraccess/sim.h"

namespace Tarnwick::RdrAccess::Agent::Test {
namespace {

TEST(LineHold, NoGetWhileTheHoldIsNotConfirmed) {
    constexpr uint32_t kRecords = 200;
    Sim::SimLine line;
    Sim::SimReaderConfig rc;
    rc.address = 1;
    Sim::SimHandReader& reader = line.AddReader(rc);
    for (uint32_t i = 0; i < kRecords; ++i) {
        Sim::SimId id{};
        id[3] = static_cast<uint8_t>(i >> 8);
        id[4] = static_cast<uint8_t>(i);
        reader.LogEvent(KYR_DLF_IDENTITY_VERIFIED, id, {0, 0, 0, 0, static_cast<uint8_t>(i)});
    }
    line.SetLineRate(115200);
    std::string error;
    auto server = Sim::SimServer::ListenTcp(line, 0, &error);
    ASSERT_TRUE(server) << error;
    ScratchDir dir;
    auto store = Store::Open(dir.File("agent.db"), "hq", false, error);
    ASSERT_TRUE(store) << error;

    LineConfig config;
    config.name = "lobby";
    config.transport = "tcp";
    config.tcpHost = "127.0.0.1";
    config.tcpPort = server->Port();
    config.pollMs = 50;
    config.timeoutMs = 300;
    ReaderConfig r;
    config.readers.push_back(r);
    auto metrics = std::make_shared<LineMetrics>("lobby");
    std::atomic<bool> hold{false};
    LineWorker worker(config, 3600 * 1000, *store, metrics);
    worker.SetMayRead([&] { return hold.load(); });
    worker.Start();

    // Polled, and nothing read.
    ASSERT_TRUE(WaitFor(10000, [&] { return metrics->Snapshot().polls >= 10; }));
    EXPECT_GE(reader.GetUnreadDatalogCount(), kRecords);
    EXPECT_EQ(store->PunchCount(), 0);
    EXPECT_GT(metrics->Snapshot().readsWithheld, 0u);

    // Held: the drain starts; withheld again half-way: it stops at once.
    hold = true;
    ASSERT_TRUE(WaitFor(20000, [&] { return reader.GetUnreadDatalogCount() <= kRecords / 2; }));
    hold = false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the get in flight ends
    const size_t stopped = reader.GetUnreadDatalogCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(reader.GetUnreadDatalogCount(), stopped) << "a get went out without the hold";

    hold = true;
    ASSERT_TRUE(WaitFor(20000, [&] { return reader.GetUnreadDatalogCount() == 0; }));
    ASSERT_TRUE(WaitFor(5000, [&] { return store->PunchCount() >= static_cast<int64_t>(reader.GetDatalog().size()); }));
    worker.RequestStop();
    worker.Join();
    std::vector<RecordBytes> stored;
    ASSERT_TRUE(store->RecentRecords("lobby", 1, 1000, stored, error)) << error;
    std::reverse(stored.begin(), stored.end());
    const auto logged = reader.GetDatalog();
    ASSERT_EQ(stored.size(), logged.size());
    for (size_t i = 0; i < logged.size(); ++i) {
        EXPECT_TRUE(std::equal(logged[i].begin(), logged[i].end(), stored[i].begin())) << i;
    }
}

}  // namespace
}  // namespace Tarnwick::RdrAccess::Agent::Test
