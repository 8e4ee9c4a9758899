// A hand user got by its identifier allocates nothing on the host's thread,
// whether the identifier comes as text or packed. The simulator's own thread
// allocates as it likes: the count is the host's alone.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "allocations/counting_new.h"

#include "rdraccess/hand_reader.h"
#include "rdraccess/network.h"
#include "rdraccess/network_channel.h"
#include "rdraccess/sim.h"

using namespace Tarnwick::RdrAccess;
using namespace Tarnwick::RdrAccess::Sim;

namespace {

// A simulated hand reader served over loopback TCP, holding user 1.
class HandUserLine : public ::testing::Test {
protected:
    void SetUp() override {
        SimReaderConfig cfg;
        cfg.address = 1;
        SimHandReader& r = line.AddReader(cfg);
        SimUserImage u{};
        u[4] = 1;
        r.AddUser(u);
        std::string error;
        server = SimServer::ListenTcp(line, 0, &error);
        ASSERT_TRUE(server) << error;
        auto sock = std::make_unique<CKyrComWinsock>();
        sock->LibSetConnectTimeout(5000);
        ASSERT_EQ(sock->Connect("127.0.0.1", server->Port()), 1) << sock->ErrorText();
        sock->SetRxTimeout(2000);
        net = std::make_unique<CKyrNetwork>(std::move(sock));
        reader = std::make_unique<CKyrHandReader>(net.get(), uint8_t{1});
    }
    void TearDown() override {
        reader.reset();
        net.reset();
        if (server) server->Stop();
    }

    SimLine line;
    std::unique_ptr<SimServer> server;
    std::unique_ptr<CKyrNetwork> net;
    std::unique_ptr<CKyrHandReader> reader;
};

struct Way {
    const char* name;
    int32_t (*get)(CKyrHandReader& reader);
};

int32_t ByText(CKyrHandReader& r) {
    KYR_USER_RECORD user;
    return r.CmdGetUser("0000000001", user);
}
int32_t ByShortText(CKyrHandReader& r) {
    KYR_USER_RECORD user;
    return r.CmdGetUser("1", user);
}
int32_t ByPackedId(CKyrHandReader& r) {
    KYR_ID id;
    if (!id.SetID("1")) return 0;
    KYR_USER_RECORD user;
    return r.CmdGetUser(id, user);
}
int32_t ExtByText(CKyrHandReader& r) {
    KYR_EXT_USER_RECORD user;
    return r.CmdGetExtUser("0000000001", user);
}

}  // namespace

TEST_F(HandUserLine, UserGetByIdentifierAllocatesNothingOnTheHostThread) {
    const Way ways[] = {
        {"text", ByText}, {"short text", ByShortText}, {"packed", ByPackedId}, {"extended by text", ExtByText}};
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        // The first get may set up what the line keeps for good.
        ASSERT_EQ(way.get(*reader), 1) << reader->ErrorText();
        const uint64_t before = AllocationsOfThisThread();
        for (int i = 0; i < 20; ++i) ASSERT_EQ(way.get(*reader), 1) << reader->ErrorText();
        EXPECT_EQ(AllocationsOfThisThread() - before, 0u);
    }
}

// The count sees an allocation: a test that would pass with the counter
// broken proves nothing.
TEST(AllocationCounter, CountsTheAllocationsOfThisThread) {
    const uint64_t before = AllocationsOfThisThread();
    auto p = std::make_unique<std::string>(64, 'x');
    EXPECT_GE(AllocationsOfThisThread() - before, 1u);
}
