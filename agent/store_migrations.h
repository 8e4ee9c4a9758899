// rdragent: the store's numbered migrations, applied in order at start on
// both engines. A new one is one more entry at the end of the list in
// store_migrations.cpp, with the next number; a migration once released is
// never changed.
#pragma once

#include <string>
#include <vector>

#include "sql_db.h"

namespace Tarnwick::RdrAccess::Agent {

struct Migration {
    int version;
    const char* what;
    // DDL for both engines. "{id}" is a 64-bit row id the engine assigns
    // (SQLite: INTEGER PRIMARY KEY; PostgreSQL: BIGSERIAL PRIMARY KEY),
    // "{serial}" one never taken again once its row is gone, "{blob}"
    // bytes (BLOB; BYTEA) and "{real}" a double (REAL; DOUBLE PRECISION).
    const char* sql;
};

const std::vector<Migration>& Migrations();

// The migration's text for `engine`.
std::string MigrationSql(const Migration& m, SqlEngine engine);

// Brings the database to the last version, each migration in a
// transaction of its own with its row in `schema_version`; agents starting
// at once against one PostgreSQL take turns.
bool Migrate(SqlDb& db, std::string& error);

}  // namespace Tarnwick::RdrAccess::Agent
