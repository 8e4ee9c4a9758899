// rdragent: the store, an SQLite file in WAL mode with synchronous=FULL or
// a PostgreSQL database shared by several agents, over one SQL seam.
//
// A record read from a reader is committed, with the row that names it the
// last record stored for that reader and its outbox rows, in one
// transaction: after a crash either all of them are there or none.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rdraccess/datalog.h"
#include "sql_db.h"


namespace Tarnwick::RdrAccess::Agent {

using RecordBytes = std::array<uint8_t, 18>;

// "2024-05-01T08:30:00" (the reader's clock, no zone).
std::string IsoTime(const KYR_TIME_DATE& t);
// The host's time now in UTC, "2024-05-01T06:30:00.123Z".
std::string UtcNow();

class Store {
public:
    // Opens (or makes, mode 0600) the file; null with `error` when it cannot.
    // With `outbox` every punch and event also gets an outbox row.
    static std::unique_ptr<Store> Open(const std::string& path, const std::string& site, bool outbox,
                                       std::string& error);
    // Over an open database; its migrations are applied first.
    static std::unique_ptr<Store> Open(std::unique_ptr<SqlDb> db, const std::string& site, bool outbox,
                                       std::string& error);
    ~Store();
    SqlEngine Engine() const;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // The record stored last for a reader (none when nothing was stored);
    // false with `error` when the store cannot be read.
    bool LastRecord(const std::string& line, uint32_t address, std::optional<RecordBytes>& last, std::string& error);
    // The last `n` records stored for a reader, the newest first.
    bool RecentRecords(const std::string& line, uint32_t address, size_t n, std::vector<RecordBytes>& out,
                       std::string& error);
    // Stores a datalog record (a status event among them also as an event
    // row) and makes it the reader's last record, in one transaction.
    bool StorePunch(const std::string& line, uint32_t address, const RecordBytes& bytes, const KYR_DATALOG& d,
                    std::string& error);
    // Stores an event that no record carries ("reader-back", "datalog-full").
    bool StoreEvent(const std::string& line, uint32_t address, const std::string& kind, const std::string& detail,
                    std::string& error);

    // The readers table.
    void ReaderIdentified(const std::string& line, uint32_t address, const std::string& family,
                          const std::string& model, const std::string& serialNumber);
    void ReaderSeen(const std::string& line, uint32_t address, const std::string& family, const std::string& status);
    void ReaderFailed(const std::string& line, uint32_t address, const std::string& family, const std::string& error);
    void ReaderClock(const std::string& line, uint32_t address, double driftSeconds, bool set);

    struct OutboxRow {
        int64_t id = 0;
        std::string topic;
        std::string payload;
    };
    // Up to `limit` outbox rows with an id above `afterId`, oldest first.
    std::vector<OutboxRow> Outbox(int64_t afterId, size_t limit);
    // Called (outside the store's lock) after every commit that wrote
    // outbox rows; set before the lines start.
    void OnOutboxWritten(std::function<void()> f) { m_onOutbox = std::move(f); }
    void OutboxDone(int64_t id);
    int64_t OutboxDepth();
    int64_t PunchCount();

private:
    Store() = default;
    // Runs `body` in a transaction: committed when it returns true,
    // rolled back when it or the commit fails.
    bool InTransaction(std::string& error, const std::function<bool()>& body);
    int64_t Count(const char* sql);
    bool StorePunchTx(const std::string& line, uint32_t address, const RecordBytes& bytes, const KYR_DATALOG& d,
                      std::string& error);
    void OutboxWritten();
    bool InsertEvent(const std::string& line, uint32_t address, const std::string& time, const std::string& kind,
                     const std::string& detail, const std::string& receivedAt, std::string& error);

    std::mutex m_mutex;
    std::unique_ptr<SqlDb> m_db;
    std::string m_site;
    std::string m_instance;
    bool m_outbox = false;
    std::function<void()> m_onOutbox;
};

}  // namespace Tarnwick::RdrAccess::Agent
