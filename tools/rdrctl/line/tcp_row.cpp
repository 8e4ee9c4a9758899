// rdrctl --tcp [rfc2217://]HOST[:PORT]
#include <CLI/CLI.hpp>

#include <string_view>

#include "tools/rdrctl/line/transport.h"

namespace Tarnwick::RdrAccess::Tool {

// A text that is not empty chooses this row, which takes an optional scheme off the front, notes
// it as a flag and splits what is left into host and port.
const LineTransport kTcpLine{
    "--tcp", "--tcp [rfc2217://]HOST[:PORT]", 1,
    [](CLI::App& app, LineOptions& o, const std::string& group) {
        app.add_option("--tcp", o.tcp, "Line adaptor on the network: HOST[:PORT] (default port 3001); "
                       "rfc2217://HOST:PORT for a serial device server speaking RFC 2217, set to --baud")->group(group);
    },
    [](const LineOptions& o) { return !o.tcp.empty(); },
    [](const LineOptions& o, LineDescription& d) {
        std::string reason;
        static constexpr std::string_view kRfc2217 = "rfc2217://";
        std::string text = o.tcp;
        if (text.starts_with(kRfc2217)) {
            d.rfc2217 = true;
            text.erase(0, kRfc2217.size());
        } else if (text.find("://") != std::string::npos) {
            throw UsageError("--tcp: the only scheme is rfc2217:// ('" + o.tcp + "')");
        }
        if (!SplitHostPort(text, d.tcpHost, d.tcpPort, reason)) throw UsageError("--tcp: " + reason);
    },
};

}  // namespace Tarnwick::RdrAccess::Tool
