// rdragent: /health and /metrics over HTTP.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "metrics.h"

namespace httplib {
class Server;
}

namespace Tarnwick::RdrAccess::Agent {

struct HealthSources {
    // The lines now served, and the outbox depth (negative: no outbox).
    std::function<std::vector<std::shared_ptr<LineMetrics>>()> lines;
    std::function<int64_t()> outboxDepth;
};

// The Prometheus text of the counters.
std::string MetricsText(const std::vector<std::shared_ptr<LineMetrics>>& lines, int64_t outboxDepth);
// 200 with "ok", or 503 naming the failing lines.
int HealthText(const std::vector<std::shared_ptr<LineMetrics>>& lines, std::string& body);

class HealthServer {
public:
    explicit HealthServer(HealthSources sources);
    ~HealthServer();
    HealthServer(const HealthServer&) = delete;
    HealthServer& operator=(const HealthServer&) = delete;
    bool Start(const std::string& host, uint16_t port, std::string& error);
    void Stop();

private:
    HealthSources m_sources;
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
};

}  // namespace Tarnwick::RdrAccess::Agent
