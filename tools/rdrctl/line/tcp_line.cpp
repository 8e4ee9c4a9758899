// rdrctl --tcp HOST[:PORT]
#include <CLI/CLI.hpp>

#include "tools/rdrctl/line/transport.h"

namespace Tarnwick::RdrAccess::Tool {

// A text that is not empty chooses this row, and SplitHostPort writes its host and port straight
// into the description, a text it refuses ending as a UsageError before any connection is tried.
const LineTransport kTcpLine{
    "--tcp", "--tcp HOST[:PORT]", 1,
    [](CLI::App& app, LineOptions& o, const std::string& group) {
        app.add_option("--tcp", o.tcp, "Line adaptor on the network: HOST[:PORT] (default port 3001)")->group(group);
    },
    [](const LineOptions& o) { return !o.tcp.empty(); },
    [](const LineOptions& o, LineDescription& d) {
        std::string reason;
        if (!SplitHostPort(o.tcp, d.tcpHost, d.tcpPort, reason)) throw UsageError("--tcp: " + reason);
    },
};

}  // namespace Tarnwick::RdrAccess::Tool
