// What the examples share: opening a line of hand readers from the command
// line ("--serial PATH" or "--tcp HOST[:PORT]") and naming a reader's error.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "rdraccess/rdraccess.h"

namespace Example {

using namespace Tarnwick::RdrAccess;

// Opens the line named by argv[1] and argv[2]; null (with a message) on failure.
inline std::unique_ptr<CKyrNetwork> OpenLine(int argc, char** argv) {
    if (argc < 3) return nullptr;
    const std::string kind = argv[1];
    const std::string where = argv[2];
    std::unique_ptr<CKyrComHandle> com;
    if (kind == "--serial") {
        auto serial = std::make_unique<CKyrComSerial>();
        if (serial->Create(where) != 1) {
            std::fprintf(stderr, "cannot open %s: %s\n", where.c_str(), serial->ErrorText().c_str());
            return nullptr;
        }
        com = std::move(serial);
    } else if (kind == "--tcp") {
        std::string host = where;
        long port = CKyrComWinsock::GetPort();
        const auto colon = where.rfind(':');
        if (colon != std::string::npos) {
            host = where.substr(0, colon);
            char* end = nullptr;
            port = std::strtol(where.c_str() + colon + 1, &end, 10);
            if (*end != '\0' || port < 1 || port > 65535) {
                std::fprintf(stderr, "bad port in %s\n", where.c_str());
                return nullptr;
            }
        }
        // The port is this channel's own: other channels of the process keep theirs.
        auto sock = std::make_unique<CKyrComWinsock>();
        sock->SetConnectTimeout(5000);
        if (sock->Connect(host, static_cast<uint16_t>(port)) != 1) {
            std::fprintf(stderr, "cannot connect to %s: %s\n", where.c_str(), sock->ErrorText().c_str());
            return nullptr;
        }
        com = std::move(sock);
    } else {
        return nullptr;
    }
    com->SetRxTimeout(1000);
    // The network owns the channel from here on.
    auto network = std::make_unique<CKyrNetwork>(std::move(com));
    // A line adaptor that restarts, or a device unplugged and plugged in
    // again, is opened again by the next command.
    network->SetAutoReconnect(true);
    return network;
}

// A reader address from the command line (0 to 254, not 170), or -1.
inline int Address(const char* text) {
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || v < 0 || v > 254 || v == KYR_BROADCAST_ADDRESS) return -1;
    return static_cast<int>(v);
}

// "KYR_ERROR_RXTIMEOUT (2)" for a reader's last error.
inline std::string ErrorOf(const CKyrReader& reader) {
    return std::string(KyrErrorName(reader.GetError())) + " (" + std::to_string(reader.GetError()) + ")";
}

}  // namespace Example
