// rdragent: the store, written once over the SQL seam.
#include "store.h"

#include <chrono>
#include <cstring>
#include <ctime>
#include <random>

#include "rdraccess/json/json_hand.h"
#include "store_migrations.h"

namespace Tarnwick::RdrAccess::Agent {
namespace {

// The event kind of a datalog format that reports a status event.
const char* EventKindOf(int32_t format) {
    // Only these four formats get an events row besides their punches row. For the rest the null
    // makes StorePunchTx skip InsertEvent.
    switch (format) {
        case KYR_DLF_DOOR_FORCED_OPEN: return "door-forced";
        case KYR_DLF_TAMPER_ACTIVATED: return "tamper";
        case KYR_DLF_DURESS_ALARM: return "duress";
        case KYR_DLF_DOOR_OPEN_TOO_LONG: return "door-open-too-long";
        default: return nullptr;
    }
}

// Site "hq", line "l1", address 3 and kind "punch" give "rdraccess/hq/l1/3/punch". The last part
// separates punches from events for a subscriber.
std::string Topic(const std::string& site, const std::string& line, uint32_t address, const char* kind) {
    return "rdraccess/" + site + "/" + line + "/" + std::to_string(address) + "/" + kind;
}

// `n` counts hex digits, not bytes: 16 of them carry 64 bits.
std::string RandomHex(size_t n) {
    std::random_device rd;
    std::string out;
    const char* digits = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) out += digits[rd() % 16];
    return out;
}

}  // namespace

std::string IsoTime(const KYR_TIME_DATE& t) {
    char buf[32];
    // The moduli bound the width of every field, so the text is 19 characters and its terminator
    // fits the buffer. They don't validate: a minute of 130 would print as 30.
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02u", t.FullYear() % 10000, t.month % 100u,
                  t.day % 100u, t.hour % 100u, t.minute % 100u, t.second % 100u);
    return buf;
}

std::string UtcNow() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t secs = std::chrono::system_clock::to_time_t(now);
    // Seconds and milliseconds come from the one reading in `now`, so they belong to the same
    // instant. A count of 1714545000123 leaves 123.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
    return buf;
}

std::unique_ptr<Store> Store::Open(const std::string& path, const std::string& site, bool outbox,
                                   std::string& error) {
    auto db = OpenSqlite(path, error);
    if (!db) return nullptr;
    return Open(std::move(db), site, outbox, error);
}

// Takes ownership of `db`. The store is filled in step by step and handed out only when every step
// has worked; on an early return it is destroyed together with the connection.
std::unique_ptr<Store> Store::Open(std::unique_ptr<SqlDb> db, const std::string& site, bool outbox,
                                   std::string& error) {
    std::unique_ptr<Store> s(new Store());
    s->m_db = std::move(db);
    s->m_site = site;
    s->m_outbox = outbox;
    const std::string where = s->m_db->Where();
    // Must run before the instance is read, since the meta table is made by the first migration.
    if (!Migrate(*s->m_db, error)) {
        error = where + ": " + error;
        return nullptr;
    }
    // The instance names this store in the keys of its punches and events;
    // agents sharing one database share it (their ids never meet).
    const std::string mine = RandomHex(16);
    SqlRows rows;
    // Each start offers a fresh random value, but DO NOTHING keeps the one already there. Reading
    // it back, rather than using `mine`, is what makes a restarted agent, or a second one on the
    // same database, go on with the first value.
    if (!s->m_db->Exec("INSERT INTO meta(name, value) VALUES('instance', $1) ON CONFLICT(name) DO NOTHING",
                       {SqlParam(mine)}, error) ||
        !s->m_db->Exec("SELECT value FROM meta WHERE name = 'instance'", {}, &rows, error) || rows.empty()) {
        // A query that works but finds no row leaves no error text, so one is supplied here.
        error = where + ": " + (error.empty() ? "no instance" : error);
        return nullptr;
    }
    s->m_instance = rows[0].Text(0);
    return s;
}

Store::~Store() = default;

SqlEngine Store::Engine() const { return m_db->Engine(); }

bool Store::LastRecord(const std::string& line, uint32_t address, std::optional<RecordBytes>& last,
                       std::string& error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    SqlRows rows;
    // Cleared before the query, so a failed read never leaves an older record with the caller.
    // True with `last` empty means nothing was stored; false means it isn't known.
    last.reset();
    if (!m_db->Exec("SELECT record FROM last_record WHERE line = $1 AND address = $2", {line, address}, &rows, error)) {
        return false;
    }
    if (rows.empty()) return true;
    // Starts as zeros because a stored blob that isn't exactly 18 bytes long is not copied. The
    // caller then gets a record of zeros, which still differs from having none.
    RecordBytes out{};
    const std::string bytes = rows[0].Text(0);
    if (bytes.size() == out.size()) std::memcpy(out.data(), bytes.data(), out.size());
    last = out;
    return true;
}

// Takes no lock and opens no transaction: StorePunchTx and StoreEvent call it with m_mutex held
// and inside InTransaction. Locking here would deadlock, since std::mutex is not recursive.
bool Store::InsertEvent(const std::string& line, uint32_t address, const std::string& time, const std::string& kind,
                        const std::string& detail, const std::string& receivedAt, std::string& error) {
    int64_t id = 0;
    if (!m_db->NextId("events", id, error)) return false;
    // Id 42 gives the instance followed by "-e42". Punches use "-p", so an event and a punch with
    // the same id still have different keys.
    const std::string key = m_instance + "-e" + std::to_string(id);
    // An empty `time` is stored as NULL, while an empty `detail` stays an empty string. In the
    // JSON below both are left out.
    if (!m_db->Exec("INSERT INTO events(id, site, line, address, time, kind, detail, received_at, key) "
                    "VALUES($1, $2, $3, $4, $5, $6, $7, $8, $9)",
                    {id, m_site, line, address, time.empty() ? SqlParam() : SqlParam(time), kind, detail, receivedAt,
                     key},
                    error)) {
        return false;
    }
    if (!m_outbox) return true;
    nlohmann::json j;
    j["key"] = key;
    j["site"] = m_site;
    j["line"] = line;
    j["address"] = address;
    if (!time.empty()) j["time"] = time;
    j["kind"] = kind;
    if (!detail.empty()) j["detail"] = detail;
    j["received_at"] = receivedAt;
    // Runs in the caller's transaction, so a failure here also undoes the events row.
    return m_db->Exec("INSERT INTO outbox(topic, payload, created_at) VALUES($1, $2, $3)",
                      {Topic(m_site, line, address, "event"), j.dump(), receivedAt}, error);
}

bool Store::RecentRecords(const std::string& line, uint32_t address, size_t n, std::vector<RecordBytes>& out,
                          std::string& error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    SqlRows rows;
    out.clear();
    // Sorted by id and not by time, because the time comes from the reader's clock, which can be
    // set back. The index punches_reader on (line, address, id) matches this filter and order.
    if (!m_db->Exec("SELECT record FROM punches WHERE line = $1 AND address = $2 ORDER BY id DESC LIMIT $3",
                    {line, address, static_cast<int64_t>(n)}, &rows, error)) {
        return false;
    }
    for (const auto& row : rows) {
        RecordBytes r{};
        const std::string bytes = row.Text(0);
        if (bytes.size() == r.size()) std::memcpy(r.data(), bytes.data(), r.size());
        out.push_back(r);
    }
    return true;
}

bool Store::StorePunch(const std::string& line, uint32_t address, const RecordBytes& bytes, const KYR_DATALOG& d,
                       std::string& error) {
    // Declared outside the block so that the lock is released before OutboxWritten runs. A
    // callback that calls Outbox or OutboxDone takes m_mutex itself and would deadlock under it.
    bool stored = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        stored = InTransaction(error, [&] { return StorePunchTx(line, address, bytes, d, error); });
    }
    if (stored) OutboxWritten();
    return stored;
}

void Store::OutboxWritten() {
    // Reached only after a successful commit. Without the outbox no rows were written, so there is
    // nothing to announce even when a callback is set.
    if (m_outbox && m_onOutbox) m_onOutbox();
}

// The caller must hold m_mutex: all methods share the one connection, and another thread's
// statement would otherwise land inside this transaction.
bool Store::InTransaction(std::string& error, const std::function<bool()>& body) {
    if (!m_db->Begin(error)) return false;
    // A body that returns false skips the commit. Rollback takes no error argument, so the text
    // set by the body or the commit reaches the caller.
    if (!body() || !m_db->Commit(error)) {
        m_db->Rollback();
        return false;
    }
    return true;
}

bool Store::StorePunchTx(const std::string& line, uint32_t address, const RecordBytes& bytes, const KYR_DATALOG& d,
                         std::string& error) {
    // Taken once, so the punches row, the events row and the outbox rows of one record all carry
    // the same receipt time.
    const std::string receivedAt = UtcNow();
    const std::string time = IsoTime(d.pTimestamp);
    const std::string event = KyrDatalogFormatName(d.format);
    int64_t id = 0;
    // The id is drawn before the insert because the key, which goes into the same row, is built
    // from it.
    if (!m_db->NextId("punches", id, error)) return false;
    const std::string key = m_instance + "-p" + std::to_string(id);
    const SqlParam record = SqlParam::Blob(bytes.data(), bytes.size());
    // A record whose operand is not a valid user identifier gets a NULL user_id.
    if (!m_db->Exec("INSERT INTO punches(id, site, line, address, time, format, event, user_id, record, received_at, key) "
                    "VALUES($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11)",
                    {id, m_site, line, address, time, static_cast<int64_t>(d.format), event,
                     d.pOperand.IsValid() ? SqlParam(d.pOperand.GetID()) : SqlParam(), record, receivedAt, key},
                    error)) {
        return false;
    }
    // One row per reader: the first punch makes it and later ones overwrite it. After punches 41
    // and 42 it holds the bytes of 42 and punch_id 42, which is what LastRecord returns.
    if (!m_db->Exec("INSERT INTO last_record(line, address, record, punch_id) VALUES($1, $2, $3, $4) "
                    "ON CONFLICT(line, address) DO UPDATE SET record = excluded.record, punch_id = excluded.punch_id",
                    {line, address, record, id}, error)) {
        return false;
    }
    // The store's own fields are set after the conversion, so they win over fields of the same
    // name from the record.
    if (m_outbox) {
        nlohmann::json j = Tool::DatalogToJson(d);
        j["key"] = key;
        j["site"] = m_site;
        j["line"] = line;
        j["received_at"] = receivedAt;
        if (!m_db->Exec("INSERT INTO outbox(topic, payload, created_at) VALUES($1, $2, $3)",
                        {Topic(m_site, line, address, "punch"), j.dump(), receivedAt}, error)) {
            return false;
        }
    }
    // With the outbox on, a door-forced record leaves one punches row, one events row and two
    // outbox rows, the punch before the event. A failed event takes the punch back with it.
    if (const char* kind = EventKindOf(d.format)) {
        if (!InsertEvent(line, address, time, kind, d.pOperand.IsValid() ? "user " + d.pOperand.GetID() : "",
                         receivedAt, error)) {
            return false;
        }
    }
    return true;
}

bool Store::StoreEvent(const std::string& line, uint32_t address, const std::string& kind, const std::string& detail,
                       std::string& error) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // No reader record stands behind this event, so the reader time is passed empty and stored
        // as NULL; only the host's receipt time is kept.
        if (!InTransaction(error, [&] { return InsertEvent(line, address, "", kind, detail, UtcNow(), error); })) {
            return false;
        }
    }
    OutboxWritten();
    return true;
}

// Like the other reader updates, this returns nothing and drops a database error. The upsert
// touches only the identity columns, so last_seen, last_error and the clock columns survive a new
// identification.
void Store::ReaderIdentified(const std::string& line, uint32_t address, const std::string& family,
                             const std::string& model, const std::string& serialNumber) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string error;
    (void)m_db->Exec("INSERT INTO readers(line, address, family, model, serial_number) VALUES($1, $2, $3, $4, $5) "
                     "ON CONFLICT(line, address) DO UPDATE SET family = excluded.family, model = excluded.model, "
                     "serial_number = excluded.serial_number",
                     {line, address, family, model, serialNumber}, error);
}

// `family` is used only when the row is first made; on a conflict the stored family stays. An
// earlier last_error also stays, so it must be read by the time at its front.
void Store::ReaderSeen(const std::string& line, uint32_t address, const std::string& family,
                       const std::string& status) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string error;
    (void)m_db->Exec("INSERT INTO readers(line, address, family, last_seen, last_status) VALUES($1, $2, $3, $4, $5) "
                     "ON CONFLICT(line, address) DO UPDATE SET last_seen = excluded.last_seen, "
                     "last_status = excluded.last_status",
                     {line, address, family, UtcNow(), status}, error);
}

// The error text is stored behind the UTC time of the failure; last_seen and last_status keep
// telling of the last contact.
void Store::ReaderFailed(const std::string& line, uint32_t address, const std::string& family,
                         const std::string& error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string ignored;
    (void)m_db->Exec("INSERT INTO readers(line, address, family, last_error) VALUES($1, $2, $3, $4) "
                     "ON CONFLICT(line, address) DO UPDATE SET last_error = excluded.last_error",
                     {line, address, family, UtcNow() + " " + error}, ignored);
}

// Only updates: a reader without a row, neither identified, seen nor failed yet, gets none from
// here. `set` decides whether clock_set_at is stamped; a mere measurement leaves the old stamp.
void Store::ReaderClock(const std::string& line, uint32_t address, double driftSeconds, bool set) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string error;
    if (set) {
        (void)m_db->Exec("UPDATE readers SET clock_drift = $3, clock_set_at = $4 WHERE line = $1 AND address = $2",
                         {line, address, driftSeconds, UtcNow()}, error);
    } else {
        (void)m_db->Exec("UPDATE readers SET clock_drift = $3 WHERE line = $1 AND address = $2",
                         {line, address, driftSeconds}, error);
    }
}

// Pages by id: with rows 5, 6 and 9, afterId 4 and limit 2 give 5 and 6, and afterId 6 then gives
// 9. A failed query returns an empty list, just as an empty outbox does.
std::vector<Store::OutboxRow> Store::Outbox(int64_t afterId, size_t limit) {
    std::lock_guard<std::mutex> lock(m_mutex);
    SqlRows rows;
    std::string error;
    std::vector<OutboxRow> out;
    if (!m_db->Exec("SELECT id, topic, payload FROM outbox WHERE id > $1 ORDER BY id LIMIT $2",
                    {afterId, static_cast<int64_t>(limit)}, &rows, error)) {
        return out;
    }
    for (const auto& r : rows) out.push_back({r.Int(0), r.Text(1), r.Text(2)});
    return out;
}

// Rows leave the outbox only here. If the delete fails the row stays, and a later Outbox call with
// a lower `afterId` returns it again.
void Store::OutboxDone(int64_t id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string error;
    (void)m_db->Exec("DELETE FROM outbox WHERE id = $1", {id}, error);
}

// Returns -1 when the count can't be read, to keep that apart from an empty table's 0. Takes the
// lock itself, so it must not be called with m_mutex held.
int64_t Store::Count(const char* sql) {
    std::lock_guard<std::mutex> lock(m_mutex);
    SqlRows rows;
    std::string error;
    if (!m_db->Exec(sql, {}, &rows, error) || rows.empty()) return -1;
    return rows[0].Int(0);
}

int64_t Store::OutboxDepth() { return Count("SELECT COUNT(*) FROM outbox"); }

int64_t Store::PunchCount() { return Count("SELECT COUNT(*) FROM punches"); }

}  // namespace Tarnwick::RdrAccess::Agent
