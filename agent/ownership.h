// rdragent: which agent serves which line, when several agents share the
// same lines and one PostgreSQL store.
//
// A line is served by the agent that holds its advisory lock, taken on a
// connection of this class's own. Each take-over of a line increments its
// epoch in `line_owners`; the store checks that epoch in the transaction of
// every write of the line, so an agent that lost the line (paused, cut off)
// has its writes refused. The lock connection's session ends on the server
// when it stays idle for longer than the idle time (a paused or cut-off
// agent stops its heartbeats): its locks go with it. Lines are spread over
// the agents whose heartbeat in `agents` is fresh, by their order: each
// agent takes the lines that fall to it and hands over the others.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sql_db.h"

namespace Tarnwick::RdrAccess::Agent {

struct OwnershipTimes {
    // A dead agent's lines are served again within this time.
    uint32_t takeoverMs = 10000;
    // Between two heartbeats (and two looks at the other agents).
    uint32_t heartbeatMs() const { return takeoverMs * 3 / 20; }
    // The server ends the lock session after this much silence, and an
    // agent whose heartbeat is older is taken as gone.
    uint32_t idleMs() const { return takeoverMs * 9 / 20; }
    // Gets are sent while the last heartbeat answered started less than
    // this long ago: the session, and the locks, surely live until then.
    // A new owner whose line was another agent's (and not handed over by
    // it) sends its first get no sooner than this after taking the lock,
    // so a session that ended early (a server restart, a killed backend)
    // leaves no get of the old owner after the new one's. The worst take-over: idle + heartbeat +
    // lease = 0.9 of the take-over time.
    uint32_t leaseMs() const { return takeoverMs * 3 / 10; }
};

struct OwnedLine {
    std::string line;
    int64_t epoch = 0;
};

class Ownership {
public:
    // `acquire` starts serving a line at an epoch; `release` stops it (and
    // returns once no command of the line runs any more). Both are called
    // from this class's thread.
    Ownership(std::string url, std::string agentId, OwnershipTimes times,
              std::function<void(const std::string&, int64_t)> acquire, std::function<void(const std::string&)> release);
    ~Ownership();
    Ownership(const Ownership&) = delete;
    Ownership& operator=(const Ownership&) = delete;

    // The lines of the configuration (all agents are given the same).
    void SetLines(std::vector<std::string> lines);
    void Start();
    // Releases every line, then ends the thread.
    void Stop();
    // Asks for the lines of `line` to be handed over now (its
    // configuration changed): released, and taken again on the next round.
    void Restart(const std::string& line);

    // True while this agent surely still holds its locks.
    bool LeaseValid() const;
    // True while a get may be sent to the readers of `line`: the lease
    // holds and a former owner's lease has surely run out.
    bool MayRead(const std::string& line) const;
    std::vector<OwnedLine> Owned() const;
    const std::string& AgentId() const { return m_agentId; }

private:
    void Run();
    bool Round(std::string& error);
    bool Heartbeat(std::string& error);
    bool Acquire(const std::string& line, std::string& error);
    void Release(const std::string& line, bool unlock);
    void ReleaseAll(bool unlock);
    bool Wait(uint32_t ms);

    const std::string m_url;
    const std::string m_agentId;
    const OwnershipTimes m_times;
    std::function<void(const std::string&, int64_t)> m_acquire;
    std::function<void(const std::string&)> m_release;
    std::unique_ptr<SqlDb> m_db;  // the lock connection, used by the thread only

    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
    std::vector<std::string> m_restart;
    std::map<std::string, int64_t> m_owned;
    std::map<std::string, int64_t> m_readFromNs;  // no get before this, by line
    std::condition_variable m_wake;
    bool m_stop = false;
    std::atomic<int64_t> m_leaseUntilNs{0};
    std::thread m_thread;
};

}  // namespace Tarnwick::RdrAccess::Agent
