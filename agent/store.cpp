// rdragent: the store.
#include "store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <random>

#include "rdraccess/json/json_hand.h"

namespace Tarnwick::RdrAccess::Agent {
namespace {

const char* kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS meta(name TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS punches(
  id INTEGER PRIMARY KEY, site TEXT NOT NULL, line TEXT NOT NULL, address INTEGER NOT NULL,
  time TEXT NOT NULL, format INTEGER NOT NULL, event TEXT NOT NULL, user_id TEXT,
  record BLOB NOT NULL, received_at TEXT NOT NULL, key TEXT NOT NULL UNIQUE);
CREATE INDEX IF NOT EXISTS punches_reader ON punches(line, address, id);
CREATE TABLE IF NOT EXISTS last_record(
  line TEXT NOT NULL, address INTEGER NOT NULL, record BLOB NOT NULL, punch_id INTEGER NOT NULL,
  PRIMARY KEY(line, address));
CREATE TABLE IF NOT EXISTS readers(
  line TEXT NOT NULL, address INTEGER NOT NULL, family TEXT, model TEXT, serial_number TEXT,
  last_seen TEXT, last_status TEXT, last_error TEXT, clock_drift REAL, clock_set_at TEXT,
  PRIMARY KEY(line, address));
CREATE TABLE IF NOT EXISTS events(
  id INTEGER PRIMARY KEY, site TEXT NOT NULL, line TEXT NOT NULL, address INTEGER NOT NULL,
  time TEXT, kind TEXT NOT NULL, detail TEXT, received_at TEXT NOT NULL, key TEXT NOT NULL UNIQUE);
CREATE TABLE IF NOT EXISTS outbox(
  id INTEGER PRIMARY KEY, topic TEXT NOT NULL, payload TEXT NOT NULL, created_at TEXT NOT NULL);
)SQL";

class Stmt {
public:
    Stmt(sqlite3* db, const char* sql) { m_ok = sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr) == SQLITE_OK; }
    ~Stmt() { sqlite3_finalize(m_stmt); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    bool Ok() const { return m_ok; }
    Stmt& Text(int i, const std::string& v) {
        sqlite3_bind_text(m_stmt, i, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Stmt& Int(int i, int64_t v) {
        sqlite3_bind_int64(m_stmt, i, v);
        return *this;
    }
    Stmt& Real(int i, double v) {
        sqlite3_bind_double(m_stmt, i, v);
        return *this;
    }
    Stmt& Null(int i) {
        sqlite3_bind_null(m_stmt, i);
        return *this;
    }
    Stmt& Blob(int i, const void* p, int n) {
        sqlite3_bind_blob(m_stmt, i, p, n, SQLITE_TRANSIENT);
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error.
    int Step() { return m_ok ? sqlite3_step(m_stmt) : SQLITE_ERROR; }
    sqlite3_stmt* Raw() { return m_stmt; }

private:
    sqlite3_stmt* m_stmt = nullptr;
    bool m_ok = false;
};

// The event kind of a datalog format that reports a status event.
const char* EventKindOf(int32_t format) {
    switch (format) {
        case KYR_DLF_DOOR_FORCED_OPEN: return "door-forced";
        case KYR_DLF_TAMPER_ACTIVATED: return "tamper";
        case KYR_DLF_DURESS_ALARM: return "duress";
        case KYR_DLF_DOOR_OPEN_TOO_LONG: return "door-open-too-long";
        default: return nullptr;
    }
}

std::string Topic(const std::string& site, const std::string& line, uint32_t address, const char* kind) {
    return "rdraccess/" + site + "/" + line + "/" + std::to_string(address) + "/" + kind;
}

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
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02u", t.FullYear() % 10000, t.month % 100u,
                  t.day % 100u, t.hour % 100u, t.minute % 100u, t.second % 100u);
    return buf;
}

std::string UtcNow() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t secs = std::chrono::system_clock::to_time_t(now);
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
    // The file is made owner-only before SQLite opens it; its journal files
    // take the same mode.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return nullptr;
    }
    ::close(fd);
    std::unique_ptr<Store> s(new Store());
    s->m_site = site;
    s->m_outbox = outbox;
    if (sqlite3_open_v2(path.c_str(), &s->m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) !=
        SQLITE_OK) {
        error = path + ": " + (s->m_db ? sqlite3_errmsg(s->m_db) : "cannot open");
        return nullptr;
    }
    sqlite3_busy_timeout(s->m_db, 5000);
    {
        Stmt wal(s->m_db, "PRAGMA journal_mode=WAL");
        if (wal.Step() != SQLITE_ROW ||
            std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(wal.Raw(), 0)), "wal") != 0) {
            error = path + ": the file cannot be put in WAL mode";
            return nullptr;
        }
    }
    if (!s->Exec("PRAGMA synchronous=FULL", error) || !s->Exec(kSchema, error)) {
        error = path + ": " + error;
        return nullptr;
    }
    {
        Stmt get(s->m_db, "SELECT value FROM meta WHERE name='instance'");
        if (get.Step() == SQLITE_ROW) {
            s->m_instance = reinterpret_cast<const char*>(sqlite3_column_text(get.Raw(), 0));
        }
    }
    if (s->m_instance.empty()) {
        s->m_instance = RandomHex(16);
        Stmt put(s->m_db, "INSERT INTO meta(name, value) VALUES('instance', ?1)");
        put.Text(1, s->m_instance);
        if (put.Step() != SQLITE_DONE) {
            error = path + ": " + sqlite3_errmsg(s->m_db);
            return nullptr;
        }
    }
    return s;
}

Store::~Store() { sqlite3_close(m_db); }

bool Store::Exec(const char* sql, std::string& error) {
    char* msg = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
        error = msg ? msg : sqlite3_errmsg(m_db);
        sqlite3_free(msg);
        return false;
    }
    return true;
}

bool Store::LastRecord(const std::string& line, uint32_t address, std::optional<RecordBytes>& last,
                       std::string& error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Stmt q(m_db, "SELECT record FROM last_record WHERE line=?1 AND address=?2");
    q.Text(1, line).Int(2, address);
    const int rc = q.Step();
    last.reset();
    if (rc == SQLITE_DONE) return true;
    if (rc != SQLITE_ROW) {
        error = sqlite3_errmsg(m_db);
        return false;
    }
    RecordBytes out{};
    if (sqlite3_column_bytes(q.Raw(), 0) == static_cast<int>(out.size())) {
        std::memcpy(out.data(), sqlite3_column_blob(q.Raw(), 0), out.size());
    }
    last = out;
    return true;
}

bool Store::InsertEvent(const std::string& line, uint32_t address, const std::string& time, const std::string& kind,
                        const std::string& detail, const std::string& receivedAt, std::string& error) {
    Stmt ins(m_db,
             "INSERT INTO events(site, line, address, time, kind, detail, received_at, key) "
             "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, '')");
    ins.Text(1, m_site).Text(2, line).Int(3, address).Text(5, kind).Text(6, detail).Text(7, receivedAt);
    if (time.empty()) {
        ins.Null(4);
    } else {
        ins.Text(4, time);
    }
    if (ins.Step() != SQLITE_DONE) {
        error = sqlite3_errmsg(m_db);
        return false;
    }
    const int64_t id = sqlite3_last_insert_rowid(m_db);
    const std::string key = m_instance + "-e" + std::to_string(id);
    Stmt upd(m_db, "UPDATE events SET key=?1 WHERE id=?2");
    upd.Text(1, key).Int(2, id);
    if (upd.Step() != SQLITE_DONE) {
        error = sqlite3_errmsg(m_db);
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
    Stmt out(m_db, "INSERT INTO outbox(topic, payload, created_at) VALUES(?1, ?2, ?3)");
    out.Text(1, Topic(m_site, line, address, "event")).Text(2, j.dump()).Text(3, receivedAt);
    if (out.Step() != SQLITE_DONE) {
        error = sqlite3_errmsg(m_db);
        return false;
    }
    return true;
}

bool Store::RecentRecords(const std::string& line, uint32_t address, size_t n, std::vector<RecordBytes>& out,
                          std::string& error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Stmt q(m_db, "SELECT record FROM punches WHERE line=?1 AND address=?2 ORDER BY id DESC LIMIT ?3");
    q.Text(1, line).Int(2, address).Int(3, static_cast<int64_t>(n));
    out.clear();
    for (;;) {
        const int rc = q.Step();
        if (rc == SQLITE_DONE) return true;
        if (rc != SQLITE_ROW) {
            error = sqlite3_errmsg(m_db);
            return false;
        }
        RecordBytes r{};
        if (sqlite3_column_bytes(q.Raw(), 0) == static_cast<int>(r.size())) {
            std::memcpy(r.data(), sqlite3_column_blob(q.Raw(), 0), r.size());
        }
        out.push_back(r);
    }
}

bool Store::StorePunch(const std::string& line, uint32_t address, const RecordBytes& bytes, const KYR_DATALOG& d,
                       std::string& error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!Exec("BEGIN IMMEDIATE", error)) return false;
    const auto fail = [&] {
        if (error.empty()) error = sqlite3_errmsg(m_db);
        std::string ignored;
        Exec("ROLLBACK", ignored);
        return false;
    };
    const std::string receivedAt = UtcNow();
    const std::string time = IsoTime(d.pTimestamp);
    const std::string event = KyrDatalogFormatName(d.format);
    Stmt ins(m_db,
             "INSERT INTO punches(site, line, address, time, format, event, user_id, record, received_at, key) "
             "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    int64_t id = 0;
    {
        Stmt next(m_db, "SELECT COALESCE(MAX(id), 0) + 1 FROM punches");
        if (next.Step() != SQLITE_ROW) return fail();
        id = sqlite3_column_int64(next.Raw(), 0);
    }
    const std::string key = m_instance + "-p" + std::to_string(id);
    ins.Text(1, m_site).Text(2, line).Int(3, address).Text(4, time).Int(5, d.format).Text(6, event);
    if (d.pOperand.IsValid()) {
        ins.Text(7, d.pOperand.GetID());
    } else {
        ins.Null(7);
    }
    ins.Blob(8, bytes.data(), static_cast<int>(bytes.size())).Text(9, receivedAt).Text(10, key);
    if (ins.Step() != SQLITE_DONE) return fail();
    Stmt last(m_db,
              "INSERT INTO last_record(line, address, record, punch_id) VALUES(?1, ?2, ?3, ?4) "
              "ON CONFLICT(line, address) DO UPDATE SET record=excluded.record, punch_id=excluded.punch_id");
    last.Text(1, line).Int(2, address).Blob(3, bytes.data(), static_cast<int>(bytes.size())).Int(4, id);
    if (last.Step() != SQLITE_DONE) return fail();
    if (m_outbox) {
        nlohmann::json j = Tool::DatalogToJson(d);
        j["key"] = key;
        j["site"] = m_site;
        j["line"] = line;
        j["received_at"] = receivedAt;
        Stmt out(m_db, "INSERT INTO outbox(topic, payload, created_at) VALUES(?1, ?2, ?3)");
        out.Text(1, Topic(m_site, line, address, "punch")).Text(2, j.dump()).Text(3, receivedAt);
        if (out.Step() != SQLITE_DONE) return fail();
    }
    if (const char* kind = EventKindOf(d.format)) {
        if (!InsertEvent(line, address, time, kind, d.pOperand.IsValid() ? "user " + d.pOperand.GetID() : "",
                         receivedAt, error)) {
            return fail();
        }
    }
    if (!Exec("COMMIT", error)) return fail();
    return true;
}

bool Store::StoreEvent(const std::string& line, uint32_t address, const std::string& kind, const std::string& detail,
                       std::string& error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!Exec("BEGIN IMMEDIATE", error)) return false;
    if (!InsertEvent(line, address, "", kind, detail, UtcNow(), error) || !Exec("COMMIT", error)) {
        std::string ignored;
        Exec("ROLLBACK", ignored);
        return false;
    }
    return true;
}

void Store::ReaderIdentified(const std::string& line, uint32_t address, const std::string& family,
                             const std::string& model, const std::string& serialNumber) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Stmt q(m_db,
           "INSERT INTO readers(line, address, family, model, serial_number) VALUES(?1, ?2, ?3, ?4, ?5) "
           "ON CONFLICT(line, address) DO UPDATE SET family=excluded.family, model=excluded.model, "
           "serial_number=excluded.serial_number");
    q.Text(1, line).Int(2, address).Text(3, family).Text(4, model).Text(5, serialNumber);
    (void)q.Step();
}

void Store::ReaderSeen(const std::string& line, uint32_t address, const std::string& family,
                       const std::string& status) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Stmt q(m_db,
           "INSERT INTO readers(line, address, family, last_seen, last_status) VALUES(?1, ?2, ?3, ?4, ?5) "
           "ON CONFLICT(line, address) DO UPDATE SET last_seen=excluded.last_seen, last_status=excluded.last_status");
    q.Text(1, line).Int(2, address).Text(3, family).Text(4, UtcNow()).Text(5, status);
    (void)q.Step();
}

void Store::ReaderFailed(const std::string& line, uint32_t address, const std::string& family,
                         const std::string& error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Stmt q(m_db,
           "INSERT INTO readers(line, address, family, last_error) VALUES(?1, ?2, ?3, ?4) "
           "ON CONFLICT(line, address) DO UPDATE SET last_error=excluded.last_error");
    q.Text(1, line).Int(2, address).Text(3, family).Text(4, UtcNow() + " " + error);
    (void)q.Step();
}

void Store::ReaderClock(const std::string& line, uint32_t address, double driftSeconds, bool set) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Stmt q(m_db,
           set ? "UPDATE readers SET clock_drift=?3, clock_set_at=?4 WHERE line=?1 AND address=?2"
               : "UPDATE readers SET clock_drift=?3 WHERE line=?1 AND address=?2");
    q.Text(1, line).Int(2, address).Real(3, driftSeconds);
    if (set) q.Text(4, UtcNow());
    (void)q.Step();
}

std::vector<Store::OutboxRow> Store::Outbox(int64_t afterId, size_t limit) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Stmt q(m_db, "SELECT id, topic, payload FROM outbox WHERE id > ?1 ORDER BY id LIMIT ?2");
    q.Int(1, afterId).Int(2, static_cast<int64_t>(limit));
    std::vector<OutboxRow> rows;
    while (q.Step() == SQLITE_ROW) {
        rows.push_back({sqlite3_column_int64(q.Raw(), 0), reinterpret_cast<const char*>(sqlite3_column_text(q.Raw(), 1)),
                        reinterpret_cast<const char*>(sqlite3_column_text(q.Raw(), 2))});
    }
    return rows;
}

void Store::OutboxDone(int64_t id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Stmt q(m_db, "DELETE FROM outbox WHERE id=?1");
    q.Int(1, id);
    (void)q.Step();
}

int64_t Store::OutboxDepth() {
    std::lock_guard<std::mutex> lock(m_mutex);
    Stmt q(m_db, "SELECT COUNT(*) FROM outbox");
    return q.Step() == SQLITE_ROW ? sqlite3_column_int64(q.Raw(), 0) : -1;
}

int64_t Store::PunchCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    Stmt q(m_db, "SELECT COUNT(*) FROM punches");
    return q.Step() == SQLITE_ROW ? sqlite3_column_int64(q.Raw(), 0) : -1;
}

}  // namespace Tarnwick::RdrAccess::Agent
