// rdrctl: checks of a users file made before anything is sent, and the
// report of a users put cut short.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace Tarnwick::RdrAccess::Tool {

// Refuses (UsageError, exit 2) a file whose users name one identifier twice:
// the reader would keep one of them while the tool counted both. The text
// names the identifier and both positions (counted from 1).
void RefuseRepeatedIds(const std::string& file, const std::vector<std::string>& ids);

// What a users put stopped before user `next` (from 0) of `total` did and did
// not do.
std::string PutReport(size_t next, size_t total, const std::string& nextId);

}  // namespace Tarnwick::RdrAccess::Tool
