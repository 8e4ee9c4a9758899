// rdragent: the configuration file (TOML) and its checks.
#include "config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <toml++/toml.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "rdraccess/line.h"

namespace Tarnwick::RdrAccess::Agent {
namespace {

// Turns the TOML text of the agent's configuration into an AgentConfig and a list of faults with
// their positions. The text is first scanned for over-deep keys, then parsed, then walked table by
// table down to the lines and their readers. A failed check records a fault and the walk goes on
// where it can, so one run reports many. The typed getters leave the target alone when a key is
// absent or wrong, which keeps the struct's defaults. The agent table must be checked before the
// lines, which inherit its clock drift limit. A configuration counts as valid only when the fault
// list is empty.
class Checker {
public:
    explicit Checker(std::vector<ConfigError>& errors) : m_errors(errors) {}

    // Records the fault and returns; stopping or going on is up to the caller.
    void Fail(const std::string& key, const toml::source_region& where, const std::string& message) {
        m_errors.push_back({key, where.begin.line, where.begin.column, message});
    }

    // Every key of `table` must be one of `known`.
    void OnlyKnown(const toml::table& table, const std::string& prefix, std::initializer_list<const char*> known) {
        for (const auto& [k, v] : table) {
            bool found = false;
            for (const char* name : known) found = found || k.str() == name;
            if (!found) Fail(Join(prefix, std::string(k.str())), k.source().begin.line != 0 ? k.source() : v.source(), "unknown key");
        }
    }

    // An empty prefix means the root table, which gives "agent" and not ".agent".
    static std::string Join(const std::string& prefix, const std::string& key) {
        return prefix.empty() ? key : prefix + "." + key;
    }

    // False means absent or of the wrong type, and only the wrong type is reported. A caller for
    // which absence is a fault too looks the key up again, as CheckLine does for "name".
    bool String(const toml::table& t, const std::string& prefix, const char* key, std::string& out) {
        const toml::node* n = t.get(key);
        if (n == nullptr) return false;
        if (!n->is_string()) {
            Fail(Join(prefix, key), n->source(), "must be a string");
            return false;
        }
        out = n->as_string()->get();
        return true;
    }

    // Both bounds are inclusive. `out` is written only after the range check, so a refused value
    // never replaces a default.
    bool Integer(const toml::table& t, const std::string& prefix, const char* key, int64_t lo, int64_t hi,
                 int64_t& out) {
        const toml::node* n = t.get(key);
        if (n == nullptr) return false;
        if (!n->is_integer()) {
            Fail(Join(prefix, key), n->source(), "must be an integer");
            return false;
        }
        const int64_t v = n->as_integer()->get();
        if (v < lo || v > hi) {
            Fail(Join(prefix, key), n->source(), "must be from " + std::to_string(lo) + " to " + std::to_string(hi));
            return false;
        }
        out = v;
        return true;
    }

    bool Bool(const toml::table& t, const std::string& prefix, const char* key, bool& out) {
        const toml::node* n = t.get(key);
        if (n == nullptr) return false;
        if (!n->is_boolean()) {
            Fail(Join(prefix, key), n->source(), "must be true or false");
            return false;
        }
        out = n->as_boolean()->get();
        return true;
    }

    // A duration text from `lo` to `hi` milliseconds.
    bool Duration(const toml::table& t, const std::string& prefix, const char* key, uint64_t lo, uint64_t hi,
                  uint64_t& out) {
        // Goes through String, so a bare number such as poll = 2 is refused as not being a string;
        // the unit has to be written.
        std::string text;
        if (!String(t, prefix, key, text)) return false;
        uint64_t ms = 0;
        if (!ParseDuration(text, ms)) {
            Fail(Join(prefix, key), t.get(key)->source(), "'" + text + "' is not a duration (like \"500ms\", \"2s\", \"15m\", \"1h\")");
            return false;
        }
        // Both bounds are inclusive. The message gives the upper one in whole seconds, so limits
        // of 100 and 3600000 read "from 100 ms to 3600 s".
        if (ms < lo || ms > hi) {
            Fail(Join(prefix, key), t.get(key)->source(),
                 "must be from " + std::to_string(lo) + " ms to " + std::to_string(hi / 1000) + " s");
            return false;
        }
        out = ms;
        return true;
    }

private:
    // The list belongs to the caller and must outlive the checker.
    std::vector<ConfigError>& m_errors;
};

// A line name goes into topics, metric labels and log lines.
bool GoodName(const std::string& name) {
    // The length counts bytes, and the comparisons cover ASCII alone, so an accented letter is
    // refused whatever the locale. The characters '/', '+' and '#', which have a meaning of their
    // own in MQTT topics, are outside the set.
    if (name.empty() || name.size() > 64) return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_' || c == '.';
        if (!ok) return false;
    }
    return true;
}

// Splits at the last colon: "gate:4001" gives host "gate" and port 4001, and "gate" alone gives
// `defaultPort` unless a port is needed. `host` and `port` may already be written when this
// returns false, so a caller must go by the result.
bool HostPort(const std::string& text, std::string& host, uint16_t& port, uint16_t defaultPort, bool portNeeded,
              std::string& reason) {
    const auto colon = text.rfind(':');
    host = colon == std::string::npos ? text : text.substr(0, colon);
    port = defaultPort;
    if (colon == std::string::npos) {
        if (portNeeded) {
            reason = "a port is needed (HOST:PORT)";
            return false;
        }
    } else {
        const std::string p = text.substr(colon + 1);
        // Digits only and at most five of them, so std::stoul cannot throw. A value such as 99999
        // gets past this test and is stopped by the range check below.
        if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) {
            reason = "bad port '" + p + "'";
            return false;
        }
        const unsigned long v = std::stoul(p);
        if (v == 0 || v > 65535) {
            reason = "bad port '" + p + "'";
            return false;
        }
        port = static_cast<uint16_t>(v);
    }
    // Reached with text such as ":9750", where the port is good but nothing stands before the
    // colon.
    if (host.empty()) {
        reason = "a host is needed (HOST:PORT)";
        return false;
    }
    return true;
}

// Fills `r` from one reader table. The family is settled before the address, because the address
// check depends on it. `where` is the position of the whole table, used when there is no address
// to point at.
void CheckReader(Checker& c, const toml::table& t, const std::string& prefix, const toml::source_region& where,
                 ReaderConfig& r) {
    c.OnlyKnown(t, prefix, {"address", "family", "groups"});
    std::string family = "kestrel";
    if (c.String(t, prefix, "family", family)) {
        if (family == "kestrel") {
            r.family = KYR_FAMILY_KESTREL;
        } else if (family == "oriole") {
            r.family = KYR_FAMILY_ORIOLE;
        } else if (family == "merlin") {
            r.family = KYR_FAMILY_MERLIN;
        } else {
            c.Fail(prefix + ".family", t.get("family")->source(),
                   "'" + family + "' is not a family: oriole, kestrel or merlin");
        }
    }
    // With no family key this is "kestrel", in step with the default of `r.family`.
    r.familyName = family;
    if (const toml::node* g = t.get("groups")) {
        if (!g->is_array()) {
            c.Fail(prefix + ".groups", g->source(), "must be a list of group names (groups = [\"staff\"])");
        } else {
            std::set<std::string> seen;
            size_t i = 0;
            for (const auto& item : *g->as_array()) {
                // The index counts from zero and moves on for refused items too, so groups[2] is
                // the third item as written in the file.
                const std::string gp = prefix + ".groups[" + std::to_string(i++) + "]";
                if (!item.is_string()) {
                    c.Fail(gp, item.source(), "must be a group name");
                    continue;
                }
                const std::string name = item.as_string()->get();
                if (!GoodName(name)) {
                    c.Fail(gp, item.source(), "'" + name + "': a group name is 1 to 64 letters, digits, '-', '_' or '.'");
                } else if (!seen.insert(name).second) {
                    // The set holds names that passed GoodName, so a malformed name given twice is
                    // reported as malformed both times and not as a duplicate.
                    c.Fail(gp, item.source(), "the group '" + name + "' is given twice");
                } else {
                    r.groups.push_back(name);
                }
            }
        }
    }
    int64_t address = 0;
    // Absence is tested apart from the type, since Integer returns false for both and reports only
    // a wrong type. Integer gets the full int64 range so that the range message can be the
    // reader's own.
    if (t.get("address") == nullptr) {
        c.Fail(prefix + ".address", where, "a reader needs an address");
    } else if (c.Integer(t, prefix, "address", INT64_MIN, INT64_MAX, address)) {
        // The range is tested before the cast: -1 as uint32_t would be 4294967295. Values from 0
        // to 255 go on to LineAddressProblem, which judges them for the family; an empty text from
        // it means the address is accepted.
        const std::string problem =
            address < 0 || address > 255 ? std::string("must be a reader address from 0 to 254, not 170")
                                         : LineAddressProblem(r.family, static_cast<uint32_t>(address));
        if (!problem.empty()) {
            c.Fail(prefix + ".address", t.get("address")->source(), problem);
        } else {
            r.address = static_cast<uint32_t>(address);
        }
    }
}

// tcp = "HOST[:PORT]", or "rfc2217://HOST:PORT" for a serial device server
// speaking RFC 2217 (the form rdrctl's --tcp takes).
void CheckTcp(Checker& c, const toml::table& t, const std::string& prefix, const std::string& text, LineConfig& l) {
    static const std::string kRfc2217 = "rfc2217://";
    std::string where = text;
    if (where.rfind(kRfc2217, 0) == 0) {
        l.rfc2217 = true;
        where.erase(0, kRfc2217.size());
    } else if (where.find("://") != std::string::npos) {
        c.Fail(prefix + ".tcp", t.get("tcp")->source(),
               "'" + text + "': HOST[:PORT], or rfc2217://HOST:PORT for a serial device server");
        return;
    }
    std::string reason;
    // A device server has no usual port: the port is part of its address.
    if (!HostPort(where, l.tcpHost, l.tcpPort, 3001, l.rfc2217, reason)) {
        c.Fail(prefix + ".tcp", t.get("tcp")->source(), reason);
    }
}

// rs485 = "rts-on-send" (RTS high while sending) or "rts-after-send" (RTS
// low while sending); rs485_mode = "automatic" (the kernel's RS-485 mode
// where the driver has it, else RTS switched around each write), "kernel" or
// "rts-toggle"; rs485_delay_before and rs485_delay_after from "0ms" to
// "1000ms". Serial lines only.
void CheckRs485(Checker& c, const toml::table& t, const std::string& prefix, LineConfig& l) {
    std::string how;
    // `given` is true for a misspelt text as well. The mode then stays Off, and the dependent keys
    // are not reported a second time for lacking rs485.
    const bool given = c.String(t, prefix, "rs485", how);
    if (given) {
        if (how == "rts-on-send" || how == "rts-after-send") {
            l.rs485.mode = KyrRs485Mode::Automatic;
            l.rs485.rtsOnSend = how == "rts-on-send";
        } else {
            c.Fail(prefix + ".rs485", t.get("rs485")->source(), "'" + how + "': rts-on-send or rts-after-send");
        }
        if (t.get("serial") == nullptr) {
            c.Fail(prefix + ".rs485", t.get("rs485")->source(), "only a serial line has an RS-485 adaptor");
        }
    }
    std::string mode;
    if (c.String(t, prefix, "rs485_mode", mode)) {
        KyrRs485Mode m = KyrRs485Mode::Automatic;
        if (mode == "kernel") {
            m = KyrRs485Mode::Kernel;
        } else if (mode == "rts-toggle") {
            m = KyrRs485Mode::RtsToggle;
        } else if (mode != "automatic") {
            c.Fail(prefix + ".rs485_mode", t.get("rs485_mode")->source(),
                   "'" + mode + "': automatic, kernel or rts-toggle");
        }
        // Off here means that no valid rs485 was read. Leaving it Off keeps rs485_mode from
        // switching the adaptor on by itself; it only refines a mode that rs485 has set.
        if (l.rs485.mode != KyrRs485Mode::Off) l.rs485.mode = m;
    }
    uint64_t ms = 0;
    // `ms` can be shared by both calls because it is read only when Duration has just written it.
    // The limit of 1000 fits the 32-bit field.
    if (c.Duration(t, prefix, "rs485_delay_before", 0, 1000, ms)) l.rs485.delayBeforeMs = static_cast<uint32_t>(ms);
    if (c.Duration(t, prefix, "rs485_delay_after", 0, 1000, ms)) l.rs485.delayAfterMs = static_cast<uint32_t>(ms);
    // The dependent keys are refused without rs485, so a setting that would have no effect does
    // not go unnoticed.
    if (!given) {
        for (const char* key : {"rs485_mode", "rs485_delay_before", "rs485_delay_after"}) {
            if (t.get(key) != nullptr) {
                c.Fail(prefix + "." + key, t.get(key)->source(), "needs rs485 = \"rts-on-send\" or \"rts-after-send\"");
            }
        }
    }
}

// Fills `l` from one [[line]] table. `agent` must already hold its clock drift limit, which the
// line copies. Faults in the line's own keys do not end the check, so its readers are looked at as
// well.
void CheckLine(Checker& c, const toml::table& t, const std::string& prefix, const AgentConfig& agent,
               LineConfig& l) {
    c.OnlyKnown(t, prefix,
                {"name", "tcp", "serial", "modem", "baud", "rate", "dial", "schedule", "poll", "checksum", "timeout",
                 "retries", "prev_datalog", "clock_max_drift", "reader",
                 "rs485", "rs485_mode", "rs485_delay_before", "rs485_delay_after"});
    const auto& where = t.source();
    if (!c.String(t, prefix, "name", l.name)) {
        // String has already reported a name of the wrong type, so only a missing one is left to
        // report.
        if (t.get("name") == nullptr) c.Fail(prefix + ".name", where, "a line needs a name");
    } else if (!GoodName(l.name)) {
        c.Fail(prefix + ".name", t.get("name")->source(),
               "'" + l.name + "': a name is 1 to 64 letters, digits, '-', '_' or '.'");
    }
    std::string tcp;
    const bool hasTcp = c.String(t, prefix, "tcp", tcp);
    const bool hasSerial = c.String(t, prefix, "serial", l.serial);
    const bool hasModem = c.String(t, prefix, "modem", l.modem);
    // Counts keys that are present, not values that could be read. A tcp key of the wrong type is
    // therefore not also reported as a line without a transport.
    const int transports = (t.get("tcp") ? 1 : 0) + (t.get("serial") ? 1 : 0) + (t.get("modem") ? 1 : 0);
    if (transports == 0) {
        c.Fail(prefix, where, "a line needs one of tcp, serial and modem");
    } else if (transports > 1) {
        c.Fail(prefix, where, "give only one of tcp, serial and modem");
    }
    if (hasTcp) {
        l.transport = "tcp";
        CheckTcp(c, t, prefix, tcp, l);
    }
    if (hasSerial) {
        l.transport = "serial";
        if (l.serial.empty()) c.Fail(prefix + ".serial", t.get("serial")->source(), "a device path is needed");
    }
    if (hasModem) {
        l.transport = "modem";
        if (l.modem.empty()) c.Fail(prefix + ".modem", t.get("modem")->source(), "a device path is needed");
    }
    if (t.get("dial") != nullptr) {
        if (c.String(t, prefix, "dial", l.dial)) {
            if (!hasModem) c.Fail(prefix + ".dial", t.get("dial")->source(), "only a modem line dials a number");
            // An empty text needs its own test, since find_first_not_of finds nothing wrong in it.
            if (l.dial.empty() || l.dial.find_first_not_of("0123456789*#,+ -()WwPpTt") != std::string::npos) {
                c.Fail(prefix + ".dial", t.get("dial")->source(), "'" + l.dial + "' is not a number to dial");
            }
        }
    } else if (t.get("modem") != nullptr) {
        c.Fail(prefix + ".dial", where, "a modem line needs a number to dial (dial = \"...\")");
    }
    CheckRs485(c, t, prefix, l);
    uint64_t ms = 0;
    if (t.get("schedule") != nullptr) {
        if (t.get("modem") == nullptr) {
            c.Fail(prefix + ".schedule", t.get("schedule")->source(), "only a modem line has a schedule");
        } else if (c.Duration(t, prefix, "schedule", 1000, 7ull * 24 * 3600 * 1000, ms)) {
            l.scheduleMs = static_cast<uint32_t>(ms);
        }
    }
    int64_t v = 0;
    // Both keys name the same setting and are stored in `baud`. Giving both is a fault even when
    // the values agree.
    if (t.get("baud") != nullptr && t.get("rate") != nullptr) {
        c.Fail(prefix + ".rate", t.get("rate")->source(), "give only one of baud and rate");
    }
    for (const char* key : {"baud", "rate"}) {
        if (c.Integer(t, prefix, key, 300, 921600, v)) l.baud = static_cast<uint32_t>(v);
    }
    if (c.Duration(t, prefix, "poll", 100, 3600 * 1000, ms)) l.pollMs = static_cast<uint32_t>(ms);
    (void)c.Bool(t, prefix, "checksum", l.checksum);
    if (c.Duration(t, prefix, "timeout", 50, 60000, ms)) l.timeoutMs = static_cast<uint32_t>(ms);
    if (c.Integer(t, prefix, "retries", 1, 10, v)) l.retries = static_cast<uint32_t>(v);
    std::string prev;
    if (c.String(t, prefix, "prev_datalog", prev)) {
        if (prev == "keeps") {
            l.prevDatalog = KYR_PREV_DATALOG_KEEPS;
        } else if (prev == "rewinds") {
            l.prevDatalog = KYR_PREV_DATALOG_REWINDS;
        } else {
            c.Fail(prefix + ".prev_datalog", t.get("prev_datalog")->source(), "'" + prev + "': keeps or rewinds");
        }
    }
    // The agent's limit is the default and the line's own key replaces it. The assignment has to
    // come before that key is read, or it would overwrite the line's value.
    l.clockMaxDriftS = agent.clockMaxDriftS;
    if (c.Duration(t, prefix, "clock_max_drift", 1000, 24 * 3600 * 1000, ms)) {
        // Whole seconds are kept and the rest is dropped: "1500ms" becomes 1. The lower bound of
        // 1000 ms keeps the result from becoming 0.
        l.clockMaxDriftS = static_cast<uint32_t>(ms / 1000);
    }

    const toml::node* readers = t.get("reader");
    if (readers == nullptr) {
        c.Fail(prefix + ".reader", where, "a line needs at least one [[line.reader]]");
        return;
    }
    // This also guarantees that each element is a table, which the loop below relies on when it
    // dereferences as_table().
    if (!readers->is_array_of_tables()) {
        c.Fail(prefix + ".reader", readers->source(), "must be tables: [[line.reader]]");
        return;
    }
    // One set per line: the same address may be used again on another line.
    std::set<uint32_t> seen;
    size_t i = 0;
    for (const auto& node : *readers->as_array()) {
        const std::string rp = prefix + ".reader[" + std::to_string(i++) + "]";
        ReaderConfig r;
        CheckReader(c, *node.as_table(), rp, node.source(), r);
        const toml::node* a = node.as_table()->get("address");
        if (a != nullptr && a->is_integer() && !seen.insert(r.address).second) {
            c.Fail(rp + ".address", a->source(), "address " + std::to_string(r.address) + " is given twice on this line");
        }
        l.readers.push_back(r);
    }
}

// Walks the root table in a fixed order, with [agent] before the lines. Sections other than
// [agent] may be left out, and their fields then keep the defaults of AgentConfig.
void Check(const toml::table& root, Checker& c, AgentConfig& config) {
    c.OnlyKnown(root, "", {"agent", "store", "line", "mqtt", "http"});
    // Null means absent or not a table, and only the latter is reported here. The [agent] section,
    // which is required, tests for absence separately.
    const auto table = [&](const char* key) -> const toml::table* {
        const toml::node* n = root.get(key);
        if (n == nullptr) return nullptr;
        if (!n->is_table()) {
            c.Fail(key, n->source(), "must be a table: [" + std::string(key) + "]");
            return nullptr;
        }
        return n->as_table();
    };
    if (const toml::table* a = table("agent")) {
        c.OnlyKnown(*a, "agent", {"site", "clock_max_drift", "clock_check"});
        // A site of the wrong type makes String return false while the key is present, so neither
        // branch adds a second fault for it.
        if (c.String(*a, "agent", "site", config.site) && !GoodName(config.site)) {
            c.Fail("agent.site", a->get("site")->source(),
                   "'" + config.site + "': a site is 1 to 64 letters, digits, '-', '_' or '.'");
        } else if (a->get("site") == nullptr) {
            c.Fail("agent.site", a->source(), "the site needs a name (site = \"...\")");
        }
        uint64_t ms = 0;
        if (c.Duration(*a, "agent", "clock_max_drift", 1000, 24 * 3600 * 1000, ms)) {
            // Cut to whole seconds, as for the line's own key.
            config.clockMaxDriftS = static_cast<uint32_t>(ms / 1000);
        }
        if (c.Duration(*a, "agent", "clock_check", 1000, 24 * 3600 * 1000, ms)) {
            config.clockCheckMs = static_cast<uint32_t>(ms);
        }
    } else if (root.get("agent") == nullptr) {
        c.Fail("agent", root.source(), "an [agent] table with the site's name is needed");
    }
    if (const toml::table* s = table("store")) {
        c.OnlyKnown(*s, "store", {"sqlite", "postgres", "takeover"});
        if (c.String(*s, "store", "sqlite", config.sqlite) && config.sqlite.empty()) {
            c.Fail("store.sqlite", s->get("sqlite")->source(), "a file path is needed");
        }
        if (c.String(*s, "store", "postgres", config.postgres)) {
            const auto& where = s->get("postgres")->source();
            // Tested by the key and not by `config.sqlite`, which has a default path and so is not
            // empty even when the file does not give one.
            if (s->get("sqlite") != nullptr) {
                c.Fail("store.postgres", where, "give only one of sqlite and postgres");
            }
            const std::string& u = config.postgres;
            const bool scheme = u.rfind("postgresql://", 0) == 0 || u.rfind("postgres://", 0) == 0;
            const auto rest = u.find("://");
            if (!scheme || rest == std::string::npos || u.size() == rest + 3) {
                // The text itself is not repeated: it may hold a password.
                c.Fail("store.postgres", where, "a postgresql://USER@HOST:PORT/DB address is needed");
            }
        }
        uint64_t ms = 0;
        if (c.Duration(*s, "store", "takeover", 1000, 3600 * 1000, ms)) {
            config.takeoverMs = static_cast<uint32_t>(ms);
            // A takeover time without the postgres key is refused, since a local store has no
            // other agent to take lines over.
            if (s->get("postgres") == nullptr) {
                c.Fail("store.takeover", s->get("takeover")->source(),
                       "only a shared store (postgres) has lines taken over");
            }
        }
    }
    if (const toml::table* m = table("mqtt")) {
        c.OnlyKnown(*m, "mqtt", {"url"});
        if (c.String(*m, "mqtt", "url", config.mqttUrl)) {
            const std::string scheme = "mqtt://";
            std::string reason;
            if (config.mqttUrl.rfind(scheme, 0) != 0) {
                c.Fail("mqtt.url", m->get("url")->source(), "'" + config.mqttUrl + "': an mqtt://HOST[:PORT] address is needed");
            } else if (!HostPort(config.mqttUrl.substr(scheme.size()), config.mqttHost, config.mqttPort, 1883, false,
                                 reason)) {
                c.Fail("mqtt.url", m->get("url")->source(), reason);
            }
        } else if (m->get("url") == nullptr) {
            c.Fail("mqtt.url", m->source(), "[mqtt] needs a url");
        }
    }
    if (const toml::table* h = table("http")) {
        c.OnlyKnown(*h, "http", {"listen", "token_file"});
        // Only the path is checked; the token file is not opened at this point.
        if (c.String(*h, "http", "token_file", config.httpTokenFile) && config.httpTokenFile.empty()) {
            c.Fail("http.token_file", h->get("token_file")->source(), "a file path is needed");
        }
        std::string listen;
        if (c.String(*h, "http", "listen", listen)) {
            std::string reason;
            // The port is required, so the default of 0 passed here is never accepted as a result.
            if (!HostPort(listen, config.httpHost, config.httpPort, 0, true, reason)) {
                c.Fail("http.listen", h->get("listen")->source(), reason);
            }
        } else if (h->get("listen") == nullptr) {
            // An [http] table without `listen` gives an endpoint on the loopback address alone.
            // Without the table `httpHost` stays empty, which means no endpoint.
            config.httpHost = "127.0.0.1";
            config.httpPort = 9750;
        }
    }
    const toml::node* lines = root.get("line");
    // A configuration without lines is accepted.
    if (lines == nullptr) return;
    if (!lines->is_array_of_tables()) {
        c.Fail("line", lines->source(), "must be tables: [[line]]");
        return;
    }
    std::set<std::string> names;
    size_t i = 0;
    for (const auto& node : *lines->as_array()) {
        const std::string prefix = "line[" + std::to_string(i++) + "]";
        LineConfig l;
        CheckLine(c, *node.as_table(), prefix, config, l);
        // Empty names are left out, as CheckLine has already reported them; two unnamed lines
        // would otherwise count as duplicates too. A name that is not empty was read from the key,
        // so the lookup below cannot return null.
        if (!l.name.empty() && !names.insert(l.name).second) {
            c.Fail(prefix + ".name", node.as_table()->get("name")->source(),
                   "the name '" + l.name + "' is given to two lines");
        }
        // The line is kept even when it has faults. ParseConfig returns false in that case, and
        // its caller must not use the result.
        config.lines.push_back(std::move(l));
    }
}

}  // namespace

bool IsGoodName(const std::string& name) { return GoodName(name); }

// Digits followed by exactly one unit: "15m" gives 15 * 60 * 1000 = 900000. What follows the
// digits is compared whole, so "1h30m", "1.5s" and "2 s" are refused. `ms` is left alone on
// failure.
bool ParseDuration(const std::string& text, uint64_t& ms) {
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    // Nine digits keep std::stoull from throwing and the products from overflowing: 999999999
    // hours is about 3.6e15 ms, far below the 64-bit limit.
    if (digits == 0 || digits > 9) return false;
    const uint64_t n = std::stoull(text.substr(0, digits));
    const std::string unit = text.substr(digits);
    if (unit == "ms") {
        ms = n;
    } else if (unit == "s") {
        ms = n * 1000;
    } else if (unit == "m") {
        ms = n * 60 * 1000;
    } else if (unit == "h") {
        ms = n * 3600 * 1000;
    } else {
        return false;
    }
    return true;
}

// Faults of the file as a whole, such as a syntax error, carry no key, and the key part is then
// left out.
std::string FormatConfigError(const std::string& file, const ConfigError& e) {
    return file + ":" + std::to_string(e.line) + ":" + std::to_string(e.column) + ": " +
           (e.key.empty() ? std::string() : e.key + ": ") + e.message;
}

// The TOML library builds one table per part of a dotted key and walks
// them recursively, so a key of tens of thousands of parts overflows the
// stack. The configuration's deepest key has three parts; a key (or a
// stretch of a value between separators) with more than kMaxKeyDots dots
// outside strings and comments is refused before it is parsed. A value
// has at most one dot between separators (a float, a time).
constexpr size_t kMaxKeyDots = 16;

// True when the text must be refused, with `error` set to the place of the dot that went over the
// limit. It follows just enough of TOML's strings and comments to know which dots count; malformed
// text is left for the parser to report.
bool KeyTooDeep(const std::string& text, ConfigError& error) {
    uint32_t line = 1;
    uint32_t column = 1;
    size_t dots = 0;
    size_t i = 0;
    // The scan moves forward only through this step, so `line` and `column` stay in line with `i`.
    // UTF-8 continuation bytes (10xxxxxx) do not advance the column: a two-byte letter counts as
    // one.
    const auto step = [&] {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            ++column;
        }
        ++i;
    };
    // Near the end of the text the compared piece is shorter than `s` and so unequal; no length
    // test is needed as long as `i` is not past the end.
    const auto starts = [&](const char* s) { return text.compare(i, std::strlen(s), s) == 0; };
    while (i < text.size()) {
        const char ch = text[i];
        // Triple quotes are tested before single ones, or the opening """ would be taken for an
        // empty string followed by the start of another.
        if (starts("\"\"\"") || starts("'''")) {
            const std::string close = text.substr(i, 3);
            for (int k = 0; k < 3; ++k) step();
            while (i < text.size() && !starts(close.c_str())) {
                // A backslash escapes in double-quoted text but is an ordinary character between
                // single quotes. Stepping over the pair keeps an escaped quote from ending the
                // string early.
                if (close[0] == '"' && text[i] == '\\' && i + 1 < text.size()) step();
                step();
            }
            for (int k = 0; k < 3 && i < text.size(); ++k) step();
        } else if (ch == '"' || ch == '\'') {
            step();
            // A string of this kind cannot span lines, so an unclosed one ends at the newline and
            // the dots on the following lines are still counted.
            while (i < text.size() && text[i] != ch && text[i] != '\n') {
                if (ch == '"' && text[i] == '\\' && i + 1 < text.size() && text[i + 1] != '\n') step();
                step();
            }
            if (i < text.size() && text[i] == ch) step();
        } else if (ch == '#') {
            while (i < text.size() && text[i] != '\n') step();
        } else {
            if (ch == '.') {
                // Sixteen dots, a key of 17 parts, still pass; the seventeenth dot is refused.
                if (++dots > kMaxKeyDots) {
                    error = {"", line, column, "a key of more than " + std::to_string(kMaxKeyDots + 1) + " parts"};
                    return true;
                }
            } else if (std::strchr("=,[]{}\n", ch) != nullptr) {
                // A separator starts a new stretch: in "a.b = 1.5" the count reaches 1, returns to
                // 0 at the equals sign and reaches 1 again.
                dots = 0;
            }
            step();
        }
    }
    return false;
}

// `errors` is added to and not cleared, and the result is whether it is empty at the end, so it
// has to be empty on entry. `config` is reset first and holds nothing from an earlier load.
bool ParseConfig(const std::string& text, const std::string& sourceName, AgentConfig& config,
                 std::vector<ConfigError>& errors) {
    config = AgentConfig{};
    ConfigError deep;
    // Must run before toml::parse, which is where a very deep key would exhaust the stack.
    if (KeyTooDeep(text, deep)) {
        errors.push_back(deep);
        return false;
    }
    toml::table root;
    try {
        root = toml::parse(text, sourceName);
    } catch (const toml::parse_error& e) {
        // A syntax error leaves no table to check, so it is the only fault added.
        errors.push_back({"", e.source().begin.line, e.source().begin.column, std::string(e.description())});
        return false;
    }
    Checker c(errors);
    Check(root, c, config);
    return errors.empty();
}

bool ReadTextFile(const std::string& path, std::string& text, std::string& error) {
    text.clear();
    // Opened without waiting, so a FIFO nobody writes to reads as empty
    // instead of holding the reader up for good.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = std::string("cannot read the file: ") + std::strerror(errno);
        return false;
    }
    struct stat st {};
    // Opening a directory for reading succeeds, so it has to be recognised here. `st` starts
    // zeroed: when fstat itself fails, S_ISDIR is false and the message comes from errno.
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        error = S_ISDIR(st.st_mode) ? "cannot read the file: it is a directory"
                                    : std::string("cannot read the file: ") + std::strerror(errno);
        ::close(fd);
        return false;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    // Non-blocking mode was wanted for the open alone. With it still set, a FIFO that has a writer
    // but no data yet would fail with EAGAIN; once cleared, the read waits for the data.
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal that interrupts the read is no fault, and the read is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = std::string("cannot read the file: ") + std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        // A read may return less than the buffer holds, so only the bytes received are appended,
        // and the loop goes on until a read returns 0.
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

bool LoadConfig(const std::string& path, AgentConfig& config, std::vector<ConfigError>& errors) {
    std::string text;
    std::string error;
    if (!ReadTextFile(path, text, error)) {
        config = AgentConfig{};
        errors.push_back({"", 0, 0, error});
        return false;
    }
    return ParseConfig(text, path, config, errors);
}

}  // namespace Tarnwick::RdrAccess::Agent
