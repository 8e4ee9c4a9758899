// rdragent: the API's view of the store, over the SQL seam.
#include "api_store.h"

#include <mutex>
#include <utility>
#include <vector>

namespace Tarnwick::RdrAccess::Agent {
namespace {

// Runs fixed SELECT statements over one SQL connection and turns the rows into JSON arrays. A
// column list serves twice: its names, in order, become the SELECT list, and its kinds decide how
// the value at the same index is converted. Punches and events share one paged query with a cursor
// on the id, while readers are read whole. Both routes end in the function that locks the
// connection, runs the statement and builds the array.
enum class Kind { Int, Real, Text, Hex };

struct Column {
    const char* name;
    Kind kind;
};

using Columns = std::vector<Column>;

// The SELECT list and the JSON keys are both built from this list, so a column added or moved here
// stays in step in both.
const Columns kReaderColumns = {
    {"line", Kind::Text},        {"address", Kind::Int},    {"family", Kind::Text},
    {"model", Kind::Text},       {"serial_number", Kind::Text}, {"last_seen", Kind::Text},
    {"last_status", Kind::Text}, {"last_error", Kind::Text}, {"clock_drift", Kind::Real},
    {"clock_set_at", Kind::Text}};
const Columns kPunchColumns = {
    {"id", Kind::Int},      {"site", Kind::Text},   {"line", Kind::Text},    {"address", Kind::Int},
    {"time", Kind::Text},   {"format", Kind::Int},  {"event", Kind::Text},   {"user_id", Kind::Text},
    {"record", Kind::Hex},  {"received_at", Kind::Text}, {"key", Kind::Text}};
const Columns kEventColumns = {
    {"id", Kind::Int},     {"site", Kind::Text},   {"line", Kind::Text},        {"address", Kind::Int},
    {"time", Kind::Text},  {"kind", Kind::Text},   {"detail", Kind::Text},      {"received_at", Kind::Text},
    {"key", Kind::Text}};

std::string List(const Columns& columns) {
    std::string out;
    for (const auto& c : columns) out += (out.empty() ? "" : ", ") + std::string(c.name);
    return out;
}

// Two lower-case digits per byte, high half first: byte 0x4B gives "4b". The loop reads the bytes
// as unsigned, since a negative char would index outside the digit table. Raw bytes cannot go out
// as Text, because JSON strings must be UTF-8.
std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// `row` must come from a SELECT over the same `columns`, because values are matched by index
// alone. A null value becomes a JSON null, so each row carries the full set of keys.
nlohmann::json RowJson(const Columns& columns, const SqlRow& row) {
    nlohmann::json out = nlohmann::json::object();
    for (size_t i = 0; i < columns.size(); ++i) {
        const Column& c = columns[i];
        if (row.IsNull(i)) {
            out[c.name] = nullptr;
            continue;
        }
        switch (c.kind) {
            case Kind::Int: out[c.name] = row.Int(i); break;
            case Kind::Real: out[c.name] = row.Real(i); break;
            case Kind::Hex: out[c.name] = Hex(row.Text(i)); break;
            case Kind::Text: out[c.name] = row.Text(i); break;
        }
    }
    return out;
}

class SqlApiSource : public ApiSource {
public:
    explicit SqlApiSource(std::unique_ptr<SqlDb> db) : m_db(std::move(db)) {}

    bool Readers(nlohmann::json& rows, std::string& error) override {
        return Query(kReaderColumns, "SELECT " + List(kReaderColumns) + " FROM readers ORDER BY line, address", {},
                     rows, error);
    }
    bool Punches(const PageQuery& q, nlohmann::json& rows, std::string& error) override {
        return Page(q, kPunchColumns, "punches", rows, error);
    }
    bool Events(const PageQuery& q, nlohmann::json& rows, std::string& error) override {
        return Page(q, kEventColumns, "events", rows, error);
    }

private:
    // A page walks the primary key from the cursor: its cost does not grow
    // with the cursor's position.
    bool Page(const PageQuery& q, const Columns& columns, const char* table, nlohmann::json& rows,
              std::string& error) {
        // Table and column names come from constants in this file; cursor and limit are bound as
        // parameters. With since = 500 and limit = 100 the page holds the 100 lowest ids above
        // 500, and its last id is the next cursor. Newest first with before = 0 matches only
        // negative ids, so that direction needs a real upper bound.
        const std::string sql = "SELECT " + List(columns) + " FROM " + table +
                                (q.newestFirst ? " WHERE id < $1 ORDER BY id DESC LIMIT $2"
                                               : " WHERE id > $1 ORDER BY id LIMIT $2");
        return Query(columns, sql, {q.newestFirst ? q.before : q.since, static_cast<int64_t>(q.limit)}, rows,
                     error);
    }

    bool Query(const Columns& columns, const std::string& sql, const SqlParams& params, nlohmann::json& rows,
               std::string& error) {
        SqlRows result;
        {
            // The lock covers the statement alone. The JSON is built from the local result
            // afterwards, so a large page does not hold up other threads during conversion.
            std::lock_guard<std::mutex> lock(m_mutex);
            // On failure `rows` keeps what the caller had in it.
            if (!m_db->Exec(sql, params, &result, error)) return false;
        }
        // Set to an array first, so an empty result is [] and not null.
        rows = nlohmann::json::array();
        for (const auto& r : result) rows.push_back(RowJson(columns, r));
        return true;
    }

    std::mutex m_mutex;  // the connection is one thread's at a time
    std::unique_ptr<SqlDb> m_db;
};

}  // namespace

std::unique_ptr<ApiSource> MakeApiSource(std::unique_ptr<SqlDb> db) {
    return std::make_unique<SqlApiSource>(std::move(db));
}

}  // namespace Tarnwick::RdrAccess::Agent
