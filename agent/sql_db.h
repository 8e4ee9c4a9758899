// rdragent: the one seam between the store and an SQL engine (SQLite or
// PostgreSQL). Statements carry their values as bound parameters ($1, $2,
// ...), never pasted into the text; rows come out as text or bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Tarnwick::RdrAccess::Agent {

enum class SqlEngine { Sqlite, Postgres };

// A bound parameter: NULL, an integer, a real, a text or bytes.
class SqlParam {
public:
    enum class Kind { Null, Int, Real, Text, Blob };
    SqlParam() = default;
    SqlParam(std::nullptr_t) {}
    SqlParam(int64_t v) : m_kind(Kind::Int), m_int(v) {}
    SqlParam(int v) : m_kind(Kind::Int), m_int(v) {}
    SqlParam(uint32_t v) : m_kind(Kind::Int), m_int(v) {}
    SqlParam(double v) : m_kind(Kind::Real), m_real(v) {}
    SqlParam(std::string v) : m_kind(Kind::Text), m_text(std::move(v)) {}
    SqlParam(const char* v) : m_kind(Kind::Text), m_text(v) {}
    static SqlParam Blob(const void* p, size_t n) {
        SqlParam b;
        b.m_kind = Kind::Blob;
        b.m_text.assign(static_cast<const char*>(p), n);
        return b;
    }
    static SqlParam OrNull(const std::optional<std::string>& v) { return v ? SqlParam(*v) : SqlParam(); }

    Kind kind() const { return m_kind; }
    int64_t Int() const { return m_int; }
    double Real() const { return m_real; }
    // The text, or the bytes of a blob.
    const std::string& Bytes() const { return m_text; }

private:
    Kind m_kind = Kind::Null;
    int64_t m_int = 0;
    double m_real = 0;
    std::string m_text;
};

using SqlParams = std::vector<SqlParam>;

// One row of a result: each column NULL or its value as text (numbers in
// decimal) or bytes (a blob).
class SqlRow {
public:
    std::vector<std::optional<std::string>> columns;
    bool IsNull(size_t i) const { return i >= columns.size() || !columns[i]; }
    std::string Text(size_t i) const { return IsNull(i) ? std::string() : *columns[i]; }
    int64_t Int(size_t i) const;
    double Real(size_t i) const;
};

using SqlRows = std::vector<SqlRow>;

// One connection to one database. Not safe for use by two threads at
// once: the store serialises its calls.
class SqlDb {
public:
    virtual ~SqlDb() = default;
    virtual SqlEngine Engine() const = 0;
    // Where the data is, for logs: the file, or the URL without a password.
    virtual std::string Where() const = 0;
    // Runs one statement with its parameters; its rows into `rows` when
    // given. False with `error` on failure.
    virtual bool Exec(const std::string& sql, const SqlParams& params, SqlRows* rows, std::string& error) = 0;
    bool Exec(const std::string& sql, const SqlParams& params, std::string& error) {
        return Exec(sql, params, nullptr, error);
    }
    // Runs statements without parameters (a migration's DDL).
    virtual bool ExecScript(const std::string& sql, std::string& error) = 0;
    // A transaction that takes the write lock at once on SQLite and is a
    // plain transaction on PostgreSQL.
    virtual bool Begin(std::string& error) = 0;
    virtual bool Commit(std::string& error) = 0;
    virtual void Rollback() = 0;
    // The id the next row of `table` (a table of this program with an id
    // column made by the migrations) is to take, taken inside a
    // transaction.
    virtual bool NextId(const char* table, int64_t& id, std::string& error) = 0;
    // True when the last failure was a lost connection (the next call
    // connects again).
    virtual bool Disconnected() const { return false; }
};

// The file is made owner-only (0600) and put in WAL mode with
// synchronous=FULL.
std::unique_ptr<SqlDb> OpenSqlite(const std::string& path, std::string& error);
// "postgresql://USER[:PASSWORD]@HOST[:PORT]/DB[?options]". Null with
// `error` (which never holds the password) when it cannot connect.
// `settings` are server settings for this session, set again at each
// reconnect ({"idle_session_timeout", "2000"}).
std::unique_ptr<SqlDb> OpenPostgres(const std::string& url, std::string& error,
                                    const std::vector<std::pair<std::string, std::string>>& settings = {});
// True when this build has the PostgreSQL engine.
bool PostgresBuilt();
// The URL with its password, if any, taken out ("postgresql://u:***@h/db").
std::string RedactUrl(const std::string& url);

}  // namespace Tarnwick::RdrAccess::Agent
