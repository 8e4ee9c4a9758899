// rdragent: the loop of one line, on a thread of its own.
#pragma once

#include <atomic>
#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "config.h"
#include "metrics.h"
#include "rdraccess/line.h"
#include "store.h"
#include "users_sync.h"
#include "users_table.h"

namespace Tarnwick::RdrAccess::Agent {

class LineWorker {
public:
    // With `users`, the readers that join groups are kept equal to them.
    LineWorker(LineConfig config, uint32_t clockCheckMs, Store& store, std::shared_ptr<LineMetrics> metrics,
               UsersTable* users = nullptr);
    ~LineWorker();
    LineWorker(const LineWorker&) = delete;
    LineWorker& operator=(const LineWorker&) = delete;

    const LineConfig& Config() const { return m_config; }
    // With a store shared by several agents: a get (which moves the
    // reader's pointer) is sent only while `mayRead` says this agent still
    // holds the line. Set before Start.
    void SetMayRead(std::function<bool()> mayRead) { m_mayRead = std::move(mayRead); }
    void Start();
    // Asks the loop to stop after the command running now (a record read
    // is committed first).
    void RequestStop();
    // Abandons the command running now (its record, if any, is recovered at
    // the next start).
    void CancelCommand();
    // Waits up to `ms` for the loop to end; true when it has.
    bool WaitStopped(uint32_t ms);
    void Join();

private:
    struct Reader {
        ReaderConfig config;
        // The fate of the last get is unknown: ask the reader again before
        // the next get. True at every start of the agent.
        bool recoverPending = true;
        bool identified = false;
        bool up = false;
        bool everUp = false;
        bool misconfigured = false;
        std::chrono::steady_clock::time_point downSince{};
        std::chrono::steady_clock::time_point nextClockCheck{};
        bool clockSetOnce = false;
        // Records already stored that the reader will send again, oldest
        // first: a rewinding reader whose recovery was itself cut off may
        // stand a few records back.
        std::deque<std::array<uint8_t, 18>> stored;
        // The user sync of a reader that joins groups.
        std::unique_ptr<HandUserSync> users;
        std::unique_ptr<FingerUserSync> fingerUsers;
        bool finger() const { return config.family == KYR_FAMILY_MERLIN; }
    };

    void Run();
    // False with the failure and the name of its error when the line cannot
    // be opened.
    bool Open(std::string& failure, std::string& errorName);
    void Close();
    // One pass over the readers of the line; false when no reader answered.
    bool Pass(bool drainAll);
    // `drainAll`: a dial-up call, in which every record is read whatever
    // the status says.
    bool ServeHand(Reader& rs, CKyrHandReader& r, bool drainAll);
    bool ServeFinger(Reader& rs, CKyrFingerReader& r);
    bool Recover(Reader& rs, CKyrHandReader& r);
    bool Drain(Reader& rs, CKyrHandReader& r);
    void Identify(Reader& rs, CKyrHandReader& r);
    void KeepClock(Reader& rs, CKyrReader& r, bool finger);
    void SyncUsers(Reader& rs, CKyrHandReader& r);
    void ReaderDown(Reader& rs, const CKyrReader& r, const std::string& what);
    void ReaderUp(Reader& rs);
    void CountError(Reader& rs, const CKyrReader& r);
    // Sleeps up to `ms`; false when the loop is to stop.
    bool Sleep(uint64_t ms);
    bool Stopping() const { return m_stop.load(); }
    bool MayRead();

    const LineConfig m_config;
    const uint32_t m_clockCheckMs;
    Store& m_store;
    std::shared_ptr<LineMetrics> m_metrics;
    std::vector<Reader> m_readers;
    std::function<bool()> m_mayRead;

    std::mutex m_lineMutex;  // guards m_line against CancelCommand
    std::unique_ptr<OpenedLine> m_line;

    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_done{false};
    std::mutex m_waitMutex;
    std::condition_variable m_wake;
    std::thread m_thread;
};

}  // namespace Tarnwick::RdrAccess::Agent
