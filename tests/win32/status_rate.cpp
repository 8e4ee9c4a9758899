// Status transactions per second over loopback TCP against an in-process
// simulated hand reader, for the sanity ratio of the Windows build under
// wine beside the Linux build (tests/win32/status_rate.sh). Not a test.
//   status_rate [SECONDS]     prints "<count> <seconds> <per second>"
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "rdraccess/hand_reader.h"
#include "rdraccess/network.h"
#include "rdraccess/network_channel.h"
#include "rdraccess/sim.h"
#include "rdraccess/status.h"

using namespace Tarnwick::RdrAccess;
using namespace Tarnwick::RdrAccess::Sim;

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    SimLine line;
    SimReaderConfig cfg;
    cfg.address = 1;
    line.AddReader(cfg);
    std::string error;
    auto server = SimServer::ListenTcp(line, 0, &error);
    if (!server) {
        std::fprintf(stderr, "status_rate: %s\n", error.c_str());
        return 2;
    }
    auto sock = std::make_unique<CKyrComWinsock>();
    sock->LibSetConnectTimeout(5000);
    if (sock->Connect("127.0.0.1", server->Port()) != 1) {
        std::fprintf(stderr, "status_rate: %s\n", sock->ErrorText().c_str());
        return 2;
    }
    sock->SetRxTimeout(2000);
    CKyrNetwork net(std::move(sock));
    CKyrHandReader reader(&net, 1);
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    long count = 0;
    // Bounded in count as well as in time.
    while (Clock::now() < end && count < 10000000) {
        KYR_STATUS status{};
        if (reader.CmdGetStatus(&status) != 1) {
            std::fprintf(stderr, "status_rate: %s\n", reader.ErrorText().c_str());
            return 1;
        }
        ++count;
    }
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%ld %.3f %.1f\n", count, took, count / took);
    server->Stop();
    return 0;
}
