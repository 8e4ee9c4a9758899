// rdrctl: checks of a users file made before anything is sent.
#include "tools/rdrctl/commands/user_files.h"

#include <map>

#include "tools/rdrctl/app.h"

namespace Tarnwick::RdrAccess::Tool {

void RefuseRepeatedIds(const std::string& file, const std::vector<std::string>& ids) {
    std::map<std::string, size_t> first;
    for (size_t i = 0; i < ids.size(); ++i) {
        const auto [at, added] = first.emplace(ids[i], i);
        if (!added) {
            throw UsageError(file + ": user " + ids[i] + " appears twice, at positions " + std::to_string(at->second + 1) +
                             " and " + std::to_string(i + 1) + " of the file's users; nothing was sent");
        }
    }
}

std::string PutReport(size_t next, size_t total, const std::string& nextId) {
    return std::to_string(next) + " of " + std::to_string(total) + " user(s) written; the other " +
           std::to_string(total - next) + " (from user " + nextId + " at position " + std::to_string(next + 1) +
           ") were not written";
}

}  // namespace Tarnwick::RdrAccess::Tool
