// rdragent: the texts of /health and /metrics.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "metrics.h"
#include "ownership.h"

namespace Tarnwick::RdrAccess::Agent {

struct HealthSources {
    // The lines now served, and the outbox depth (negative: no outbox).
    std::function<std::vector<std::shared_ptr<LineMetrics>>()> lines;
    std::function<int64_t()> outboxDepth;
    // With a shared store: the lines this agent owns, with their epochs,
    // and the writes the fencing check refused, by line. Unset otherwise.
    std::function<std::vector<OwnedLine>()> owned;
    std::function<std::map<std::string, uint64_t>()> fencedWrites;
    // Gets withheld and late replies of lines this agent no longer serves.
    std::function<std::map<std::string, std::pair<uint64_t, uint64_t>>()> retiredReads;
};

struct OwnershipView {
    bool shared = false;
    std::vector<OwnedLine> owned;
    std::map<std::string, uint64_t> fencedWrites;
    std::map<std::string, std::pair<uint64_t, uint64_t>> retiredReads;
};

// The Prometheus text of the counters.
std::string MetricsText(const std::vector<std::shared_ptr<LineMetrics>>& lines, int64_t outboxDepth,
                        const OwnershipView& ownership = {});
// 200 with "ok", or 503 naming the failing lines; with a shared store
// followed by the lines this agent owns.
int HealthText(const std::vector<std::shared_ptr<LineMetrics>>& lines, std::string& body,
               const OwnershipView& ownership = {});

// The ownership part of `sources` now (not shared when it has none).
OwnershipView OwnershipOf(const HealthSources& sources);

}  // namespace Tarnwick::RdrAccess::Agent
