// A host program of its own: asks the hand reader at address 1 for its
// status three times, over TCP or a COM port, and prints what it got.
//   package_host tcp HOST PORT
//   package_host com COMn
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "rdraccess/hand_reader.h"
#include "rdraccess/network.h"
#include "rdraccess/network_channel.h"
#include "rdraccess/serial.h"
#include "rdraccess/status.h"
#include "rdraccess/version.h"

using namespace Tarnwick::RdrAccess;

int main(int argc, char** argv) {
    const std::string how = argc > 1 ? argv[1] : "";
    std::unique_ptr<CKyrComHandle> channel;
    if (how == "tcp" && argc == 4) {
        auto sock = std::make_unique<CKyrComWinsock>();
        sock->LibSetConnectTimeout(5000);
        if (sock->Connect(argv[2], static_cast<uint16_t>(std::atoi(argv[3]))) != 1) {
            std::fprintf(stderr, "package_host: %s\n", sock->ErrorText().c_str());
            return 2;
        }
        channel = std::move(sock);
    } else if (how == "com" && argc == 3) {
        auto serial = std::make_unique<CKyrComSerial>();
        if (serial->Create(argv[2]) != 1) {
            std::fprintf(stderr, "package_host: %s\n", serial->ErrorText().c_str());
            return 2;
        }
        channel = std::move(serial);
    } else {
        std::fprintf(stderr, "usage: package_host tcp HOST PORT | package_host com COMn\n");
        return 2;
    }
    channel->SetRxTimeout(2000);
    CKyrNetwork net(std::move(channel));
    CKyrHandReader reader(&net, 1);
    for (int i = 0; i < 3; ++i) {
        KYR_STATUS status{};
        if (reader.CmdGetStatus(&status) != 1) {
            std::fprintf(stderr, "package_host: %s\n", reader.ErrorText().c_str());
            return 1;
        }
    }
    std::printf("status ok over %s, library %s\n", how.c_str(), KyrLibraryVersion());
    return 0;
}
