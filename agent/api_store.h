// rdragent: the API's view of the store.
#pragma once

#include <memory>
#include <string>

#include "api_source.h"

namespace Tarnwick::RdrAccess::Agent {

// Reads the SQLite store at `path` over a read-only connection of its own
// (WAL lets it read while the lines write); null with `error` when the
// file cannot be opened.
std::unique_ptr<ApiSource> OpenSqliteApiSource(const std::string& path, std::string& error);

}  // namespace Tarnwick::RdrAccess::Agent
