// rdragent: the API's view of the store.
#pragma once

#include <memory>

#include "api_source.h"
#include "sql_db.h"

namespace Tarnwick::RdrAccess::Agent {

// Reads the store over a connection of its own (`db`, SQLite or
// PostgreSQL), so that a page read never waits on the lines' writes
// behind the store's lock.
std::unique_ptr<ApiSource> MakeApiSource(std::unique_ptr<SqlDb> db);

}  // namespace Tarnwick::RdrAccess::Agent
