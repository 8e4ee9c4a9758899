// rdrctl --sim: an in-process simulated line.
#include <CLI/CLI.hpp>

#include "tools/rdrctl/line/transport.h"

namespace Tarnwick::RdrAccess::Tool {

// The flag alone chooses this row and is all it describes, since the addresses of the simulated
// readers come from the arguments of Line::Open and not from an option of its own.
const LineTransport kSimLine{
    "--sim", "--sim", 3,
    [](CLI::App& app, LineOptions& o, const std::string& group) {
        app.add_flag("--sim", o.sim,
                     "An in-process simulated line: hand readers at addresses 1 and 2, a finger reader at 3 "
                     "(with --family merlin the reader at --addr is a finger reader)")
            ->group(group);
    },
    [](const LineOptions& o) { return o.sim; },
    [](const LineOptions&, LineDescription& d) { d.sim = true; },
};

}  // namespace Tarnwick::RdrAccess::Tool
