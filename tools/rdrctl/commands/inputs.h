// rdrctl: input files.
#pragma once

#include <cstdio>
#include <string>

namespace Tarnwick::RdrAccess::Tool {

// Opens an input file for reading: standard input for "-", else a regular
// file only. A FIFO, a device or a directory is refused (UsageError naming
// `what` and the path) without blocking on it, before the line is opened.
// The caller closes a returned file other than stdin.
FILE* OpenInputFile(const std::string& path, const std::string& what);

}  // namespace Tarnwick::RdrAccess::Tool
