// rdrctl --serial PATH [--baud RATE]
#include <CLI/CLI.hpp>

#include "tools/rdrctl/line/transport.h"

namespace Tarnwick::RdrAccess::Tool {

// A path that is not empty chooses this row, which passes on the path alone; --baud is registered
// here but copied by Line::Open for whichever transport is chosen, since a --tcp line uses it too.
const LineTransport kSerialLine{
    "--serial", "--serial PATH", 0,
    [](CLI::App& app, LineOptions& o, const std::string& group) {
        app.add_option("--serial", o.serial, "Serial port: a device path or COMn")->group(group);
        app.add_option("--baud", o.baud,
                       "Data rate of the serial line, also of the line behind a --tcp adaptor (default 9600)")
            ->group(group);
    },
    [](const LineOptions& o) { return !o.serial.empty(); },
    [](const LineOptions& o, LineDescription& d) { d.serial = o.serial; },
};

}  // namespace Tarnwick::RdrAccess::Tool
