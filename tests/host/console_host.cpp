// A host program for the console test: it asks a simulated hand reader over
// loopback TCP for its status, loses the line (the simulator stops), tries
// again a number of times while the line is broken, and prints on standard
// output only its own lines:
//   status 1
//   failed <n> <ErrorText of the last failure>
// Usage: console_host <attempts while broken>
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
    const int attempts = argc > 1 ? std::atoi(argv[1]) : 20;
    SimLine line;
    SimReaderConfig cfg;
    cfg.address = 1;
    line.AddReader(cfg);
    std::string error;
    auto server = SimServer::ListenTcp(line, 0, &error);
    if (!server) {
        std::fprintf(stderr, "console_host: %s\n", error.c_str());
        return 2;
    }
    auto sock = std::make_unique<CKyrComWinsock>();
    sock->LibSetConnectTimeout(2000);
    if (sock->Connect("127.0.0.1", server->Port()) != 1) {
        std::fprintf(stderr, "console_host: %s\n", sock->ErrorText().c_str());
        return 2;
    }
    sock->SetRxTimeout(300);
    CKyrNetwork net(std::move(sock));
    net.SetAutoReconnect(true);
    CKyrHandReader reader(&net, 1);
    reader.SetRetries(1);
    KYR_STATUS status;
    std::printf("status %d\n", reader.CmdGetStatus(&status));
    std::fflush(stdout);

    server->Stop();  // the line breaks; the port is closed, so reopening is refused
    int failed = 0;
    std::string last;
    for (int i = 0; i < attempts; ++i) {
        if (reader.CmdGetStatus(&status) != 1) {
            ++failed;
            last = reader.ErrorText();
        }
    }
    std::printf("failed %d %s\n", failed, last.c_str());
    return 0;
}
