// rdragent: the API's view of the SQLite store.
#include "api_store.h"

#include <sqlite3.h>

#include <mutex>

namespace Tarnwick::RdrAccess::Agent {
namespace {

std::string Hex(const void* p, int n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    const auto* b = static_cast<const unsigned char*>(p);
    for (int i = 0; i < n; ++i) {
        out += digits[b[i] >> 4];
        out += digits[b[i] & 15];
    }
    return out;
}

// The row's columns by name: NULL as null, integers, reals, texts, blobs
// as hex.
nlohmann::json RowJson(sqlite3_stmt* st) {
    nlohmann::json row = nlohmann::json::object();
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const char* name = sqlite3_column_name(st, i);
        switch (sqlite3_column_type(st, i)) {
            case SQLITE_NULL: row[name] = nullptr; break;
            case SQLITE_INTEGER: row[name] = sqlite3_column_int64(st, i); break;
            case SQLITE_FLOAT: row[name] = sqlite3_column_double(st, i); break;
            case SQLITE_BLOB: row[name] = Hex(sqlite3_column_blob(st, i), sqlite3_column_bytes(st, i)); break;
            default:
                row[name] = std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i)),
                                        static_cast<size_t>(sqlite3_column_bytes(st, i)));
        }
    }
    return row;
}

class SqliteApiSource : public ApiSource {
public:
    explicit SqliteApiSource(sqlite3* db) : m_db(db) {}
    ~SqliteApiSource() override { sqlite3_close(m_db); }

    bool Readers(nlohmann::json& rows, std::string& error) override {
        return Query(
            "SELECT line, address, family, model, serial_number, last_seen, last_status, last_error, clock_drift, "
            "clock_set_at FROM readers ORDER BY line, address",
            nullptr, rows, error);
    }
    bool Punches(const PageQuery& q, nlohmann::json& rows, std::string& error) override {
        return Page(q, "id, site, line, address, time, format, event, user_id, record, received_at, key", "punches",
                    rows, error);
    }
    bool Events(const PageQuery& q, nlohmann::json& rows, std::string& error) override {
        return Page(q, "id, site, line, address, time, kind, detail, received_at, key", "events", rows, error);
    }

private:
    // A page walks the primary key from the cursor: its cost does not grow
    // with the cursor's position.
    bool Page(const PageQuery& q, const std::string& columns, const std::string& table, nlohmann::json& rows,
              std::string& error) {
        const std::string sql = "SELECT " + columns + " FROM " + table +
                                (q.newestFirst ? " WHERE id < ?1 ORDER BY id DESC LIMIT ?2"
                                               : " WHERE id > ?1 ORDER BY id LIMIT ?2");
        const PageQuery page = q;
        return Query(sql, &page, rows, error);
    }

    bool Query(const std::string& sql, const PageQuery* page, nlohmann::json& rows, std::string& error) {
        std::lock_guard<std::mutex> lock(m_mutex);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
            error = sqlite3_errmsg(m_db);
            sqlite3_finalize(st);
            return false;
        }
        if (page != nullptr) {
            sqlite3_bind_int64(st, 1, page->newestFirst ? page->before : page->since);
            sqlite3_bind_int64(st, 2, static_cast<sqlite3_int64>(page->limit));
        }
        rows = nlohmann::json::array();
        int rc = SQLITE_ROW;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) rows.push_back(RowJson(st));
        if (rc != SQLITE_DONE) error = sqlite3_errmsg(m_db);
        sqlite3_finalize(st);
        return rc == SQLITE_DONE;
    }

    std::mutex m_mutex;
    sqlite3* m_db;
};

}  // namespace

std::unique_ptr<ApiSource> OpenSqliteApiSource(const std::string& path, std::string& error) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        error = path + ": " + (db ? sqlite3_errmsg(db) : "cannot open");
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, 5000);
    return std::make_unique<SqliteApiSource>(db);
}

}  // namespace Tarnwick::RdrAccess::Agent
