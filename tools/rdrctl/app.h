// rdrctl: what the parts of the tool share: the failures that decide the
// exit status (failures.h), the line (line/tool_line.h), files (files.h),
// output (output.h), and the running of a command's action.
#pragma once

#include <functional>
#include <string>

#include "tools/rdrctl/failures.h"
#include "tools/rdrctl/files.h"
#include "tools/rdrctl/line/tool_line.h"
#include "tools/rdrctl/output.h"

namespace Tarnwick::RdrAccess::Tool {

// The action of the command chosen, called once the arguments are parsed
// (registry.h).
using Action = std::function<int(Context&)>;

// Runs a command's action and reports its failure on ctx.err ("rdrctl:
// " + `prefix` + the failure, and the JSON form with --json); returns the
// exit status it gives.
int RunAndReport(Context& ctx, const Action& action, const std::string& prefix = {});
// Writes a failure to standard error: "rdrctl: TEXT", and with --json the
// object {"error": DETAIL} on the next line.
void ReportError(const Context& ctx, const std::string& text, const Json& detail);

// The demo's dial-up step on a simulated modem; returns what it did.
std::string DialUpTour();

// The tour of `rdrctl demo`, on an in-process line with readers at two
// addresses. Returns the exit status.
int RunDemo(Context& ctx);

}  // namespace Tarnwick::RdrAccess::Tool
