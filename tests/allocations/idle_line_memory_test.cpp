// What an open line holds before its first command: its channel, network and
// reader objects, but none of the frame and receive buffers that a
// transaction needs. Thousands of idle lines then cost little memory.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "allocations/counting_new.h"
#include "rdraccess/hand_reader.h"
#include "rdraccess/network.h"
#include "rdraccess/network_channel.h"
#include "rdraccess/sim.h"
#include "rdraccess/status.h"

using namespace Tarnwick::RdrAccess;
using namespace Tarnwick::RdrAccess::Sim;

TEST(IdleLineMemory, AnOpenLineMakesItsBuffersWithItsFirstCommand) {
    SimLine line;
    SimReaderConfig cfg;
    cfg.address = 1;
    line.AddReader(cfg);
    std::string error;
    std::unique_ptr<SimServer> server = SimServer::ListenTcp(line, 0, &error);
    ASSERT_TRUE(server) << error;
    struct Stop {
        SimServer& s;
        ~Stop() { s.Stop(); }
    } stop{*server};

    const uint64_t before = AllocatedBytesOfThisThread();
    auto sock = std::make_unique<CKyrComWinsock>();
    sock->LibSetConnectTimeout(5000);
    ASSERT_EQ(sock->Connect("127.0.0.1", server->Port()), 1) << sock->ErrorText();
    sock->SetRxTimeout(2000);
    auto net = std::make_unique<CKyrNetwork>(std::move(sock));
    auto reader = std::make_unique<CKyrHandReader>(net.get(), uint8_t{1});
    const uint64_t opened = AllocatedBytesOfThisThread() - before;

    // Less than the frame buffers and a receive buffer alone.
    constexpr uint64_t kBuffers = CKyrNetwork::kOutBufSize + CKyrNetwork::kBuildBufSize + 4096;
    EXPECT_LT(opened, kBuffers);
    EXPECT_EQ(net->GetOutBuf(), nullptr);

    KYR_STATUS st;
    ASSERT_EQ(reader->CmdGetStatus(&st), 1) << reader->ErrorText();
    ASSERT_NE(net->GetOutBuf(), nullptr);
    EXPECT_GT(AllocatedBytesOfThisThread() - before, opened + CKyrNetwork::kOutBufSize);
    reader.reset();
    net.reset();
}
