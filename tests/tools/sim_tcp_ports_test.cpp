// rdraccess-sim --tcp-ports FIRST-LAST: the simulator program serves a line
// on every port of the range, each with the readers its options describe,
// as hosts on several ports at once see it over loopback TCP.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "rdraccess/hand_reader.h"
#include "rdraccess/network_channel.h"
#include "subprocess.h"

#ifdef RDRACCESS_SIM_PATH
namespace {

using namespace Tarnwick::RdrAccess;
using ToolTest::Child;
using ToolTest::Result;

TEST(SimTcpPorts, ALinePerPortFromOneProcess) {
    constexpr int kPorts = 3;
    // A free range is not known beforehand: a few ranges are tried.
    for (int attempt = 0; attempt < 10; ++attempt) {
        const int first = 20000 + (static_cast<int>(std::chrono::steady_clock::now().time_since_epoch().count() / 1000) % 20000);
        const std::string range = std::to_string(first) + "-" + std::to_string(first + kPorts - 1);
        Child sim(RDRACCESS_SIM_PATH, {"--tcp-ports", range, "--addr", "3", "--enroll", "2"});
        sim.Pump(std::chrono::milliseconds(10000), "readers:");
        const std::string out = sim.Out();
        if (out.find("tcp 127.0.0.1:" + range) == std::string::npos) {
            const Result gone = sim.Wait(std::chrono::milliseconds(10000));
            ASSERT_EQ(gone.exitCode, 1) << out << gone.err;  // a port of the range is taken
            continue;
        }
        // Hosts on every port at once, each talking to the reader at 3.
        std::vector<std::unique_ptr<CKyrHandReader>> readers;
        for (int i = 0; i < kPorts; ++i) {
            auto sock = std::make_unique<CKyrComWinsock>();
            sock->SetRxTimeout(2000);
            ASSERT_EQ(sock->Connect("127.0.0.1", static_cast<uint16_t>(first + i)), 1) << sock->ErrorText();
            readers.push_back(std::make_unique<CKyrHandReader>(std::move(sock), 3));
        }
        for (int round = 0; round < 2; ++round) {
            for (int i = 0; i < kPorts; ++i) {
                KYR_STATUS st;
                EXPECT_EQ(readers[static_cast<size_t>(i)]->CmdGetStatus(&st), 1)
                    << readers[static_cast<size_t>(i)]->ErrorText();
            }
        }
        readers.clear();
        sim.Signal(SIGTERM);
        const Result done = sim.Wait(std::chrono::milliseconds(10000));
        EXPECT_EQ(done.exitCode, 0);
        // The counters of every line together.
        EXPECT_NE(done.out.find("frames 6 answered 6"), std::string::npos) << done.out;
        return;
    }
    GTEST_SKIP() << "no free range of ports found";
}

TEST(SimTcpPorts, ABadRangeIsRefused) {
    for (const char* bad : {"3005", "3005-3001", "0-3", "3001-70000", "a-b"}) {
        Child sim(RDRACCESS_SIM_PATH, {"--tcp-ports", bad});
        const Result r = sim.Wait(std::chrono::milliseconds(10000));
        EXPECT_EQ(r.exitCode, 2) << bad;
        EXPECT_NE(r.err.find("bad port range"), std::string::npos) << r.err;
    }
}

}  // namespace
#endif
