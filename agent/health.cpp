// rdragent: /health and /metrics.
#include "health.h"

#include <sstream>

namespace Tarnwick::RdrAccess::Agent {
namespace {

// Turns line counters and ownership data into the texts of /metrics and /health. OwnershipOf first
// collects the ownership part from the callbacks in HealthSources, and its result is handed to
// MetricsText or HealthText with the current lines. Both work on snapshots of each line's counters
// and keep no state between calls. Names from outside go through Label before they stand between
// quotes in a metric, where a bare quote or newline would break the sample line: a"b becomes a\"b,
// and a newline becomes a space.
std::string Label(const std::string& v) {
    std::string out;
    for (char c : v) {
        if (c == '\\' || c == '"') out += '\\';
        out += c == '\n' ? ' ' : c;
    }
    return out;
}

}  // namespace

std::string MetricsText(const std::vector<std::shared_ptr<LineMetrics>>& lines, int64_t outboxDepth,
                        const OwnershipView& ownership) {
    // Each line is snapshotted once, up front, so the families below agree with each other even if
    // the counters move while the text is being built.
    std::ostringstream o;
    std::vector<std::pair<std::string, LineCounters>> snaps;
    for (const auto& l : lines) snaps.emplace_back(l->Name(), l->Snapshot());
    // Writes the header of one metric family. The Prometheus format wants the samples of a family
    // together under their header, which is why each family below loops over all the lines instead
    // of each line writing all its metrics.
    const auto family = [&](const char* name, const char* type, const char* help) {
        o << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << "\n";
    };
    family("rdragent_line_up", "gauge", "1 while the line is served");
    for (const auto& [n, c] : snaps) o << "rdragent_line_up{line=\"" << Label(n) << "\"} " << (c.up ? 1 : 0) << "\n";
    family("rdragent_polls_total", "counter", "Status polls sent");
    for (const auto& [n, c] : snaps) o << "rdragent_polls_total{line=\"" << Label(n) << "\"} " << c.polls << "\n";
    family("rdragent_records_total", "counter", "Datalog records stored");
    for (const auto& [n, c] : snaps) o << "rdragent_records_total{line=\"" << Label(n) << "\"} " << c.records << "\n";
    family("rdragent_retransmissions_total", "counter", "Frames sent again on the line");
    for (const auto& [n, c] : snaps) {
        o << "rdragent_retransmissions_total{line=\"" << Label(n) << "\"} " << c.retransmissions << "\n";
    }
    family("rdragent_errors_total", "counter", "Failed commands and line openings, by error name");
    // One sample is written for each error name a line has in its map. A line with no errors adds
    // no sample, and the family header then stands alone.
    for (const auto& [n, c] : snaps) {
        for (const auto& [e, count] : c.errors) {
            o << "rdragent_errors_total{line=\"" << Label(n) << "\",error=\"" << Label(e) << "\"} " << count << "\n";
        }
    }
    family("rdragent_outage_seconds_total", "counter", "Seconds the line was not served");
    for (const auto& [n, c] : snaps) {
        o << "rdragent_outage_seconds_total{line=\"" << Label(n) << "\"} " << c.outageSeconds << "\n";
    }
    family("rdragent_reader_up", "gauge", "1 while the reader answers");
    for (const auto& [n, c] : snaps) {
        for (const auto& [a, r] : c.readers) {
            o << "rdragent_reader_up{line=\"" << Label(n) << "\",address=\"" << a << "\"} " << (r.up ? 1 : 0) << "\n";
        }
    }
    family("rdragent_reader_polls_total", "counter", "Status polls sent to the reader");
    for (const auto& [n, c] : snaps) {
        for (const auto& [a, r] : c.readers) {
            o << "rdragent_reader_polls_total{line=\"" << Label(n) << "\",address=\"" << a << "\"} " << r.polls << "\n";
        }
    }
    family("rdragent_reader_records_total", "counter", "Datalog records stored from the reader");
    for (const auto& [n, c] : snaps) {
        for (const auto& [a, r] : c.readers) {
            o << "rdragent_reader_records_total{line=\"" << Label(n) << "\",address=\"" << a << "\"} " << r.records
              << "\n";
        }
    }
    family("rdragent_reader_errors_total", "counter", "Failed commands to the reader");
    for (const auto& [n, c] : snaps) {
        for (const auto& [a, r] : c.readers) {
            o << "rdragent_reader_errors_total{line=\"" << Label(n) << "\",address=\"" << a << "\"} " << r.errors
              << "\n";
        }
    }
    // Without a shared store there is no ownership to report, so these families are left out
    // altogether rather than written as zero.
    if (ownership.shared) {
        family("rdragent_line_owned", "gauge", "1 for each line this agent owns in the shared store");
        for (const auto& ol : ownership.owned) o << "rdragent_line_owned{line=\"" << Label(ol.line) << "\"} 1\n";
        family("rdragent_line_epoch", "gauge", "The epoch this agent owns the line at");
        for (const auto& ol : ownership.owned) {
            o << "rdragent_line_epoch{line=\"" << Label(ol.line) << "\"} " << ol.epoch << "\n";
        }
        family("rdragent_owned_lines", "gauge", "Lines this agent owns");
        o << "rdragent_owned_lines " << ownership.owned.size() << "\n";
        family("rdragent_fenced_writes_total", "counter", "Writes refused because another agent owns the line now");
        for (const auto& [n, count] : ownership.fencedWrites) {
            o << "rdragent_fenced_writes_total{line=\"" << Label(n) << "\"} " << count << "\n";
        }
        // Lines served now and lines served earlier, together.
        std::map<std::string, std::pair<uint64_t, uint64_t>> reads = ownership.retiredReads;
        // Adds the running lines to the totals of those served earlier, so that a line which was
        // given up and taken back does not see its counter fall. With (3, 1) retired for a line
        // and 2 withheld and 0 late in its snapshot, the sum is (5, 1). A name not yet in the map
        // starts from (0, 0).
        for (const auto& [n, c] : snaps) {
            reads[n].first += c.readsWithheld;
            reads[n].second += c.lateReads;
        }
        family("rdragent_reads_withheld_total", "counter", "Gets not sent while the hold on the line was unconfirmed");
        for (const auto& [n, r] : reads) {
            o << "rdragent_reads_withheld_total{line=\"" << Label(n) << "\"} " << r.first << "\n";
        }
        family("rdragent_late_reads_total", "counter", "Gets whose reply came after the hold on the line ended");
        for (const auto& [n, r] : reads) {
            o << "rdragent_late_reads_total{line=\"" << Label(n) << "\"} " << r.second << "\n";
        }
    }
    // A negative depth means there is no outbox, and the metric is left out; 0 is a real value, an
    // empty outbox, and is written.
    if (outboxDepth >= 0) {
        family("rdragent_outbox_depth", "gauge", "Punches and events not yet acknowledged by the broker");
        o << "rdragent_outbox_depth " << outboxDepth << "\n";
    }
    return o.str();
}

// One line that is not up is enough for a 503, and every such line is named with its reason. With
// no lines at all nothing is failing, so the answer is 200. Owned lines are added to either body
// but do not affect the status.
int HealthText(const std::vector<std::shared_ptr<LineMetrics>>& lines, std::string& body,
               const OwnershipView& ownership) {
    std::string failing;
    for (const auto& l : lines) {
        // A single snapshot supplies both the up flag and the failure text, so the reason belongs
        // to the same moment as the state.
        const LineCounters c = l->Snapshot();
        if (!c.up) failing += l->Name() + ": " + (c.failure.empty() ? "not yet served" : c.failure) + "\n";
    }
    std::string owned;
    if (ownership.shared) {
        owned = "owned lines:";
        // Each owned line is written as name@epoch, so owning "north" at epoch 4 gives "owned
        // lines: north@4".
        for (const auto& o : ownership.owned) owned += " " + o.line + "@" + std::to_string(o.epoch);
        owned += "\n";
    }
    if (failing.empty()) {
        body = "ok\n" + owned;
        return 200;
    }
    body = "failing lines:\n" + failing + owned;
    return 503;
}

OwnershipView OwnershipOf(const HealthSources& sources) {
    OwnershipView v;
    // Whether the store is shared is read from the presence of the owned callback alone. The other
    // two callbacks are optional, and their maps stay empty when unset.
    if (!sources.owned) return v;
    v.shared = true;
    v.owned = sources.owned();
    if (sources.fencedWrites) v.fencedWrites = sources.fencedWrites();
    if (sources.retiredReads) v.retiredReads = sources.retiredReads();
    return v;
}

}  // namespace Tarnwick::RdrAccess::Agent
