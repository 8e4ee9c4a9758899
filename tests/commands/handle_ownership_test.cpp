// Who closes a descriptor handed to a handle channel: the channel (and the
// network that owns it) when it was handed over as owned, the caller when
// borrowed. Readers of both families on the line, asked for their status
// without a record.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <gtest/gtest.h>
#include <memory>
#include <string>

#include "rdraccess/finger_reader.h"
#include "rdraccess/hand_reader.h"
#include "rdraccess/handle_channel.h"
#include "rdraccess/network.h"
#include "rdraccess/sim.h"

namespace {

using namespace Tarnwick::RdrAccess;
using namespace Tarnwick::RdrAccess::Sim;

// Whether `fd` is still the descriptor with inode `ino` (a number reused by
// another descriptor in the meantime is not).
bool StillOpen(int fd, ino_t ino) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_ino == ino;
}

class HandleOwnership : public ::testing::TestWithParam<KYR_HANDLE_OWNERSHIP> {};

TEST_P(HandleOwnership, NetworkClosesTheDescriptorOnlyWhenItOwnsIt) {
    SimLine line;
    SimReaderConfig hand;
    hand.address = 1;
    line.AddReader(hand);
    SimFingerReaderConfig finger;
    finger.address = 2;
    line.AddFingerReader(finger);
    int fd = -1;
    std::string error;
    auto server = SimServer::OpenPair(line, &fd, &error);
    ASSERT_NE(server, nullptr) << error;
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    {
        auto channel = std::make_unique<CKyrComHandle>(TCP, fd, GetParam());
        channel->SetRxTimeout(1000);
        CKyrNetwork net(std::move(channel));
        CKyrHandReader handReader(&net, 1);
        CKyrFingerReader fingerReader(&net, 2);
        EXPECT_EQ(handReader.CmdGetStatus(), 1) << handReader.ErrorText();
        EXPECT_EQ(fingerReader.CmdGetStatus(), 1) << fingerReader.ErrorText();
        EXPECT_TRUE(StillOpen(fd, st.st_ino));
    }
    if (GetParam() == KYR_HANDLE_OWNED) {
        EXPECT_FALSE(StillOpen(fd, st.st_ino)) << "an owned descriptor is closed with the network";
    } else {
        EXPECT_TRUE(StillOpen(fd, st.st_ino)) << "a borrowed descriptor is the caller's to close";
        EXPECT_EQ(::close(fd), 0);
    }
    server->Stop();
}

INSTANTIATE_TEST_SUITE_P(Kinds, HandleOwnership, ::testing::Values(KYR_HANDLE_OWNED, KYR_HANDLE_BORROWED),
                         [](const auto& p) { return p.param == KYR_HANDLE_OWNED ? "Owned" : "Borrowed"; });

}  // namespace
