// rdrctl --modem DEVICE --dial NUMBER: a line behind a dial-up modem.
#include <CLI/CLI.hpp>

#include "tools/rdrctl/line/transport.h"

namespace Tarnwick::RdrAccess::Tool {

// A device path alone chooses this row, and the dial number is passed on even when empty, which
// ThrowLineFailure words as "--modem needs --dial NUMBER" when the line library reports
// LineError::NoNumber.
const LineTransport kModemLine{
    "--modem", "--modem DEVICE --dial NUMBER", 2,
    [](CLI::App& app, LineOptions& o, const std::string& group) {
        app.add_option("--modem", o.modem, "Dial-up modem: its serial device (with --dial)")->group(group);
        app.add_option("--dial", o.dial, "Number the modem dials; the call is hung up at the end")->group(group);
    },
    [](const LineOptions& o) { return !o.modem.empty(); },
    [](const LineOptions& o, LineDescription& d) {
        d.modem = o.modem;
        d.dial = o.dial;
        d.callTimeoutMs = o.callTimeoutMs;
    },
};

}  // namespace Tarnwick::RdrAccess::Tool
