// rdragent: line ownership among the agents of one PostgreSQL store.
#include "ownership.h"

#include <algorithm>
#include <set>

#include "log.h"
#include "store.h"

namespace Tarnwick::RdrAccess::Agent {
namespace {

using Clock = std::chrono::steady_clock;

// The first key of the lines' advisory locks (the second is the hash of
// the line's name): apart from the locks of other programs on the server.
constexpr const char* kLockSql = "SELECT pg_try_advisory_lock(1919181409, hashtext($1))";
constexpr const char* kUnlockSql = "SELECT pg_advisory_unlock(1919181409, hashtext($1))";
constexpr const char* kServerMs = "(extract(epoch from clock_timestamp()) * 1000)::bigint";

int64_t NowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

}  // namespace

Ownership::Ownership(std::string url, std::string agentId, OwnershipTimes times,
                     std::function<void(const std::string&, int64_t)> acquire,
                     std::function<void(const std::string&)> release)
    : m_url(std::move(url)),
      m_agentId(std::move(agentId)),
      m_times(times),
      m_acquire(std::move(acquire)),
      m_release(std::move(release)) {}

Ownership::~Ownership() { Stop(); }

void Ownership::SetLines(std::vector<std::string> lines) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::sort(lines.begin(), lines.end());
    m_lines = std::move(lines);
    m_wake.notify_all();
}

void Ownership::Restart(const std::string& line) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_restart.push_back(line);
    m_wake.notify_all();
}

void Ownership::Start() { m_thread = std::thread([this] { Run(); }); }

void Ownership::Stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
        m_wake.notify_all();
    }
    if (m_thread.joinable()) m_thread.join();
}

bool Ownership::LeaseValid() const { return NowNs() < m_leaseUntilNs.load(); }

bool Ownership::MayRead(const std::string& line) const {
    const int64_t now = NowNs();
    if (now >= m_leaseUntilNs.load()) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_readFromNs.find(line);
    return it != m_readFromNs.end() && now >= it->second;
}

std::vector<OwnedLine> Ownership::Owned() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<OwnedLine> out;
    for (const auto& [line, epoch] : m_owned) out.push_back({line, epoch});
    return out;
}

bool Ownership::Wait(uint32_t ms) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_wake.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_stop || !m_restart.empty(); });
    return !m_stop;
}

void Ownership::Run() {
    bool failing = false;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stop) break;
        }
        std::string error;
        if (!Round(error)) {
            if (m_db && (m_db->Disconnected() || !LeaseValid())) {
                // The session is gone, or its hold can no longer be
                // confirmed: every line is stopped, and then the session
                // (and every lock with it) closed.
                m_leaseUntilNs.store(0);
                if (!Owned().empty()) {
                    Log(Level::Warn, "ownership: the hold on the lines is not confirmed; every line is given up");
                }
                ReleaseAll(false);
                m_db.reset();
            }
            if (!failing) Log(Level::Error, "ownership: " + error);
            failing = true;
        } else if (failing) {
            Log(Level::Info, "ownership: the store answers again");
            failing = false;
        }
        if (!Wait(m_times.heartbeatMs())) break;
    }
    ReleaseAll(true);
    if (m_db) {
        std::string error;
        (void)m_db->Exec("DELETE FROM agents WHERE id = $1", {m_agentId}, error);
    }
    m_db.reset();
}

bool Ownership::Heartbeat(std::string& error) {
    // The lease runs from before the heartbeat was sent.
    const int64_t sent = NowNs();
    if (!m_db->Exec(std::string("INSERT INTO agents(id, heartbeat_ms, started_at) VALUES($1, ") + kServerMs +
                        ", $2) ON CONFLICT(id) DO UPDATE SET heartbeat_ms = excluded.heartbeat_ms",
                    {m_agentId, UtcNow()}, error)) {
        return false;
    }
    m_leaseUntilNs.store(sent + static_cast<int64_t>(m_times.leaseMs()) * 1000000);
    return true;
}

bool Ownership::Round(std::string& error) {
    if (!m_db) {
        const std::string idle = std::to_string(m_times.idleMs());
        m_db = OpenPostgres(m_url, error,
                            {{"idle_session_timeout", idle},
                             {"idle_in_transaction_session_timeout", idle},
                             // A heartbeat that cannot go through fails
                             // in time, and the lease runs out.
                             {"statement_timeout", std::to_string(m_times.heartbeatMs() * 2)},
                             {"application_name", ("rdragent " + m_agentId).substr(0, 63)}});
        if (!m_db) return false;
    }
    if (!Heartbeat(error)) return false;

    SqlRows rows;
    if (!m_db->Exec(std::string("SELECT id FROM agents WHERE heartbeat_ms > ") + kServerMs + " - $1 ORDER BY id",
                    {static_cast<int64_t>(m_times.idleMs())}, &rows, error)) {
        return false;
    }
    std::vector<std::string> live;
    for (const auto& r : rows) live.push_back(r.Text(0));
    if (std::find(live.begin(), live.end(), m_agentId) == live.end()) live.push_back(m_agentId);
    std::sort(live.begin(), live.end());
    const size_t me = static_cast<size_t>(std::find(live.begin(), live.end(), m_agentId) - live.begin());

    std::vector<std::string> lines;
    std::vector<std::string> restart;
    std::set<std::string> owned;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        lines = m_lines;
        restart.swap(m_restart);
        for (const auto& [l, e] : m_owned) owned.insert(l);
    }
    std::set<std::string> mine;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i % live.size() == me) mine.insert(lines[i]);
    }
    // Stopping a line waits for its command in flight: the heartbeat goes
    // on between lines, so the session never idles out meanwhile.
    for (const auto& l : restart) {
        if (owned.erase(l) != 0) Release(l, true);
        if (!Heartbeat(error)) return false;
    }
    // Lines that fall to another agent now are handed over first.
    for (const auto& l : owned) {
        if (mine.count(l) != 0) continue;
        Release(l, true);
        if (!Heartbeat(error)) return false;
    }
    for (const auto& l : mine) {
        if (owned.count(l) != 0) continue;
        if (!LeaseValid()) break;
        if (!Acquire(l, error)) return false;
    }
    return true;
}

bool Ownership::Acquire(const std::string& line, std::string& error) {
    SqlRows rows;
    if (!m_db->Exec(kLockSql, {line}, &rows, error)) return false;
    if (rows.empty() || rows[0].Text(0) != "t") return true;  // still held by its last owner
    if (!m_db->Exec("SELECT agent FROM line_owners WHERE line = $1", {line}, &rows, error)) {
        std::string ignored;
        (void)m_db->Exec(kUnlockSql, {line}, ignored);
        return false;
    }
    // An empty owner: handed over by an agent whose loop of the line had
    // ended.
    const bool fromAnother = !rows.empty() && !rows[0].Text(0).empty() && rows[0].Text(0) != m_agentId;
    // The epoch goes up in the same statement that names the owner; a write
    // of the last owner that checks its epoch now holds this row's lock
    // until it ends, so it either commits before or is refused after.
    if (!m_db->Exec("INSERT INTO line_owners(line, epoch, agent, since) VALUES($1, 1, $2, $3) "
                    "ON CONFLICT(line) DO UPDATE SET epoch = line_owners.epoch + 1, agent = excluded.agent, "
                    "since = excluded.since RETURNING epoch",
                    {line, m_agentId, UtcNow()}, &rows, error) ||
        rows.empty()) {
        std::string ignored;
        (void)m_db->Exec(kUnlockSql, {line}, ignored);
        return false;
    }
    const int64_t epoch = rows[0].Int(0);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_owned[line] = epoch;
        m_readFromNs[line] = fromAnother ? NowNs() + static_cast<int64_t>(m_times.leaseMs()) * 1000000 : 0;
    }
    Log(Level::Info, line, -1, "line taken (epoch " + std::to_string(epoch) + ")");
    m_acquire(line, epoch);
    return true;
}

void Ownership::Release(const std::string& line, bool unlock) {
    m_release(line);
    int64_t epoch = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        epoch = m_owned[line];
        m_owned.erase(line);
        m_readFromNs.erase(line);
    }
    if (unlock && m_db) {
        // The line's loop has ended: the owner row says so (no owner), and
        // the next owner need not wait for this agent's lease to run out.
        std::string error;
        (void)m_db->Exec("UPDATE line_owners SET agent = '' WHERE line = $1 AND epoch = $2", {line, epoch}, error);
        (void)m_db->Exec(kUnlockSql, {line}, error);
    }
    Log(Level::Info, line, -1, unlock ? "line handed over" : "line given up");
}

void Ownership::ReleaseAll(bool unlock) {
    for (const auto& o : Owned()) Release(o.line, unlock);
}

}  // namespace Tarnwick::RdrAccess::Agent
