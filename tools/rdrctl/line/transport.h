// rdrctl: the transports of a line, one row each in one table (line.cpp):
// its name, the options that name it, whether they choose it, and how they
// describe the line that the line library then opens. A new transport is
// one file with its row and one line in the table.
#pragma once

#include "tools/rdrctl/failures.h"
#include "tools/rdrctl/files.h"
#include "tools/rdrctl/line/tool_line.h"

namespace CLI {
class App;
}

namespace Tarnwick::RdrAccess::Tool {

struct LineTransport {
    const char* option;  // "--serial"
    const char* usage;   // "--serial PATH", as the refusal of a missing line says
    // The place of the transport in the refusals' lists.
    int listed;
    void (*addOptions)(CLI::App& app, LineOptions& options, const std::string& group);
    bool (*chosen)(const LineOptions& options);
    // Puts the options into the description; throws UsageError for a value
    // that cannot describe a line.
    void (*describe)(const LineOptions& options, LineDescription& description);
};

extern const LineTransport kSerialLine;
extern const LineTransport kTcpLine;
extern const LineTransport kSimLine;
extern const LineTransport kModemLine;

}  // namespace Tarnwick::RdrAccess::Tool
