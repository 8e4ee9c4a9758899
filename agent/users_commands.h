// rdragent users: the users table from the command line, in the file form
// of `rdrctl users export`.
//
//   rdragent users import FILE.json --group NAME --config FILE
//   rdragent users export [FILE.json] --group NAME --config FILE
#pragma once

#include <string>
#include <vector>

namespace Tarnwick::RdrAccess::Agent {

// `args` are the words after "users". Exit 0, 2 for a bad command line or
// a refused file (the table is then as it was), 1 when the store fails.
int UsersCommand(const std::vector<std::string>& args);

}  // namespace Tarnwick::RdrAccess::Agent
