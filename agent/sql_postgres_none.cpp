// rdragent: a build without libpqxx has no PostgreSQL engine.
#include "sql_db.h"

namespace Tarnwick::RdrAccess::Agent {

bool PostgresBuilt() { return false; }

std::unique_ptr<SqlDb> OpenPostgres(const std::string& url, std::string& error,
                                    const std::vector<std::pair<std::string, std::string>>&) {
    error = RedactUrl(url) + ": this rdragent is built without PostgreSQL (libpqxx)";
    return nullptr;
}

}  // namespace Tarnwick::RdrAccess::Agent
