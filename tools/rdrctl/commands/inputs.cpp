// rdrctl: input files.
#include "tools/rdrctl/commands/inputs.h"

#include "tools/rdrctl/app.h"
#include "tools/rdrctl/host.h"

namespace Tarnwick::RdrAccess::Tool {

FILE* OpenInputFile(const std::string& path, const std::string& what) {
    if (path == "-") return stdin;
    const std::string head = what.empty() ? path : what + ": " + path;
    bool notRegular = false;
    std::string error;
    FILE* f = Host::OpenRegularForReading(path, notRegular, error);
    if (f == nullptr && notRegular) throw UsageError(head + ": not a regular file");
    if (f == nullptr) throw UsageError((what.empty() ? path : what + ": cannot read " + path) + ": " + error);
    return f;
}

}  // namespace Tarnwick::RdrAccess::Tool
