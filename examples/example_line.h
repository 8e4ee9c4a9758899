// What the examples share: opening a line of hand readers from the command
// line ("--serial PATH" or "--tcp HOST[:PORT]") through the line library,
// and naming a reader's error.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "rdraccess/line.h"
#include "rdraccess/rdraccess.h"

namespace Example {

using namespace Tarnwick::RdrAccess;

// Opens the line named by argv[1] and argv[2]; null (with a message) on
// failure. Its readers (ReaderAt) are Kestrel readers that try each command
// `retries` times.
inline std::unique_ptr<OpenedLine> OpenLine(int argc, char** argv, uint32_t retries = 1) {
    if (argc < 3) return nullptr;
    const std::string kind = argv[1];
    const std::string where = argv[2];
    LineDescription d;
    if (kind == "--serial") {
        d.serial = where;
    } else if (kind == "--tcp") {
        std::string reason;
        if (!SplitHostPort(where, d.tcpHost, d.tcpPort, reason)) {
            std::fprintf(stderr, "%s: %s\n", where.c_str(), reason.c_str());
            return nullptr;
        }
    } else {
        return nullptr;
    }
    d.rxTimeoutMs = 1000;
    d.retries = retries;
    // The readers are made when the example knows their addresses.
    d.openReader = false;
    // A line adaptor that restarts, or a device unplugged and plugged in
    // again, is opened again by the next command.
    d.reconnect = true;
    LineFailure failure;
    auto line = Tarnwick::RdrAccess::OpenLine(d, failure);
    if (!line) {
        const std::string why = failure.channelText.empty() ? failure.reason : failure.channelText;
        std::fprintf(stderr, "cannot %s %s: %s\n", kind == "--tcp" ? "connect to" : "open", where.c_str(),
                     why.c_str());
    }
    return line;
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
