// rdragent: the counters of each line and reader, for /metrics and /health.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Tarnwick::RdrAccess::Agent {

struct ReaderCounters {
    uint64_t polls = 0;
    uint64_t records = 0;
    uint64_t errors = 0;
    bool up = false;
};

struct LineCounters {
    uint64_t polls = 0;
    uint64_t records = 0;
    uint64_t retransmissions = 0;
    std::map<std::string, uint64_t> errors;  // by error name
    double outageSeconds = 0;
    bool up = false;
    std::string failure;  // why the line is not served, while it is not
    std::map<uint32_t, ReaderCounters> readers;
    // With a shared store: gets not sent because this agent's hold on the
    // line was not confirmed, and gets whose reply came after it ended.
    uint64_t readsWithheld = 0;
    uint64_t lateReads = 0;
};

// One line's counters, written by its loop and read by the health server.
class LineMetrics {
public:
    explicit LineMetrics(std::string name) : m_name(std::move(name)) {}
    const std::string& Name() const { return m_name; }

    template <typename F>
    void Update(F&& f) {
        std::lock_guard<std::mutex> lock(m_mutex);
        f(m_counters);
    }
    // The counters now; outage seconds include the outage still running.
    LineCounters Snapshot() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        LineCounters c = m_counters;
        if (!c.up && m_down) {
            c.outageSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - m_downSince).count();
        }
        return c;
    }
    // The line is served (up) or not, with the reason.
    void SetUp(bool up, const std::string& failure) {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto now = std::chrono::steady_clock::now();
        if (up && m_down) {
            m_counters.outageSeconds += std::chrono::duration<double>(now - m_downSince).count();
            m_down = false;
        } else if (!up && !m_down) {
            m_down = true;
            m_downSince = now;
        }
        m_counters.up = up;
        m_counters.failure = up ? std::string() : failure;
    }

private:
    const std::string m_name;
    mutable std::mutex m_mutex;
    LineCounters m_counters;
    bool m_down = true;
    std::chrono::steady_clock::time_point m_downSince = std::chrono::steady_clock::now();
};

}  // namespace Tarnwick::RdrAccess::Agent
