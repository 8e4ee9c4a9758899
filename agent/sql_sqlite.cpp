// rdragent: the SQL seam over SQLite.
#include <fcntl.h>
#include <sys/stat.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sql_db.h"

namespace Tarnwick::RdrAccess::Agent {
namespace {

// "$3" becomes "?3": SQLite numbers "?N" parameters by N, as PostgreSQL
// numbers "$N". No statement of the store holds a "$" in a literal.
std::string Numbered(const std::string& sql) {
    std::string out = sql;
    for (size_t i = 0; i + 1 < out.size(); ++i) {
        if (out[i] == '$' && out[i + 1] >= '0' && out[i + 1] <= '9') out[i] = '?';
    }
    return out;
}

class SqliteDb final : public SqlDb {
public:
    ~SqliteDb() override { sqlite3_close(m_db); }

    bool Open(const std::string& path, std::string& error) {
        m_path = path;
        // A new file is made owner-only before SQLite opens it; its journal
        // files take the same mode. An existing one is not opened here: a
        // descriptor of this process closed on a file SQLite has open drops
        // every POSIX lock the process holds on it, and another process
        // would then take this one's connections for gone.
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0 && errno != EEXIST) {
                error = path + ": " + std::strerror(errno);
                return false;
            }
            if (fd >= 0) ::close(fd);
        }
        if (sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) !=
            SQLITE_OK) {
            error = path + ": " + (m_db ? sqlite3_errmsg(m_db) : "cannot open");
            return false;
        }
        sqlite3_busy_timeout(m_db, 5000);
        SqlRows rows;
        if (!Exec("PRAGMA journal_mode=WAL", {}, &rows, error) || rows.empty() || rows[0].Text(0) != "wal") {
            error = path + ": the file cannot be put in WAL mode";
            return false;
        }
        if (!ExecScript("PRAGMA synchronous=FULL", error)) {
            error = path + ": " + error;
            return false;
        }
        return true;
    }

    SqlEngine Engine() const override { return SqlEngine::Sqlite; }
    std::string Where() const override { return m_path; }

    bool Exec(const std::string& sql, const SqlParams& params, SqlRows* rows, std::string& error) override {
        sqlite3_stmt* st = nullptr;
        const std::string text = Numbered(sql);
        if (sqlite3_prepare_v2(m_db, text.c_str(), static_cast<int>(text.size()), &st, nullptr) != SQLITE_OK) {
            error = sqlite3_errmsg(m_db);
            sqlite3_finalize(st);
            return false;
        }
        for (size_t i = 0; i < params.size(); ++i) {
            const int n = static_cast<int>(i + 1);
            const SqlParam& p = params[i];
            switch (p.kind()) {
                case SqlParam::Kind::Null: sqlite3_bind_null(st, n); break;
                case SqlParam::Kind::Int: sqlite3_bind_int64(st, n, p.Int()); break;
                case SqlParam::Kind::Real: sqlite3_bind_double(st, n, p.Real()); break;
                case SqlParam::Kind::Text:
                    sqlite3_bind_text(st, n, p.Bytes().data(), static_cast<int>(p.Bytes().size()), SQLITE_TRANSIENT);
                    break;
                case SqlParam::Kind::Blob:
                    sqlite3_bind_blob(st, n, p.Bytes().data(), static_cast<int>(p.Bytes().size()), SQLITE_TRANSIENT);
                    break;
            }
        }
        if (rows) rows->clear();
        for (;;) {
            const int rc = sqlite3_step(st);
            if (rc == SQLITE_DONE) break;
            if (rc != SQLITE_ROW) {
                error = sqlite3_errmsg(m_db);
                sqlite3_finalize(st);
                return false;
            }
            if (!rows) continue;
            SqlRow row;
            const int n = sqlite3_column_count(st);
            for (int c = 0; c < n; ++c) {
                if (sqlite3_column_type(st, c) == SQLITE_NULL) {
                    row.columns.emplace_back();
                    continue;
                }
                const auto* p = static_cast<const char*>(sqlite3_column_blob(st, c));
                const int len = sqlite3_column_bytes(st, c);
                row.columns.emplace_back(p ? std::string(p, static_cast<size_t>(len)) : std::string());
            }
            rows->push_back(std::move(row));
        }
        sqlite3_finalize(st);
        return true;
    }

    bool ExecScript(const std::string& sql, std::string& error) override {
        char* msg = nullptr;
        if (sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
            error = msg ? msg : sqlite3_errmsg(m_db);
            sqlite3_free(msg);
            return false;
        }
        return true;
    }

    bool Begin(std::string& error) override { return ExecScript("BEGIN IMMEDIATE", error); }
    bool Commit(std::string& error) override {
        if (ExecScript("COMMIT", error)) return true;
        Rollback();
        return false;
    }
    void Rollback() override {
        std::string ignored;
        if (!sqlite3_get_autocommit(m_db)) (void)ExecScript("ROLLBACK", ignored);
    }

    bool NextId(const char* table, int64_t& id, std::string& error) override {
        // Inside BEGIN IMMEDIATE no other writer runs until the commit.
        SqlRows rows;
        if (!Exec(std::string("SELECT COALESCE(MAX(id), 0) + 1 FROM ") + table, {}, &rows, error)) return false;
        id = rows.empty() ? 1 : rows[0].Int(0);
        return true;
    }

private:
    sqlite3* m_db = nullptr;
    std::string m_path;
};

}  // namespace

std::unique_ptr<SqlDb> OpenSqlite(const std::string& path, std::string& error) {
    auto db = std::make_unique<SqliteDb>();
    if (!db->Open(path, error)) return nullptr;
    return db;
}

}  // namespace Tarnwick::RdrAccess::Agent
