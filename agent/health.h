// rdragent: the texts of /health and /metrics.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "metrics.h"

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

}  // namespace Tarnwick::RdrAccess::Agent
