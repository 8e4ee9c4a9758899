// rdragent: the configuration file (TOML) and its checks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rdraccess/hand_commands.h"
#include "rdraccess/reader.h"
#include "rdraccess/serial.h"

namespace Tarnwick::RdrAccess::Agent {

struct ReaderConfig {
    uint32_t address = 1;
    KYR_FAMILY family = KYR_FAMILY_KESTREL;
    std::string familyName = "kestrel";
    // The user groups the reader holds: the agent keeps its users equal to
    // the users of these groups.
    std::vector<std::string> groups;
    bool operator==(const ReaderConfig&) const = default;
};

// An RS-485 adaptor on a serial line: how its transmitter is switched (see
// KYR_RS485), and the delays before the first and after the last bit.
struct Rs485Config {
    KyrRs485Mode mode = KyrRs485Mode::Off;
    bool rtsOnSend = true;
    uint32_t delayBeforeMs = 0;
    uint32_t delayAfterMs = 0;
    bool operator==(const Rs485Config&) const = default;
};

struct LineConfig {
    std::string name;
    // "tcp", "serial" or "modem".
    std::string transport;
    std::string tcpHost;
    uint16_t tcpPort = 3001;
    // The TCP adaptor is a serial device server speaking RFC 2217
    // (tcp = "rfc2217://HOST:PORT"): its serial side is set to `baud`.
    bool rfc2217 = false;
    Rs485Config rs485;
    std::string serial;
    std::string modem;
    std::string dial;
    // Bit rate of the serial port, the modem's port or the line behind a
    // TCP adaptor.
    uint32_t baud = 9600;
    // A modem line is dialled every `scheduleMs`.
    uint32_t scheduleMs = 15 * 60 * 1000;
    uint32_t pollMs = 2000;
    bool checksum = false;
    uint32_t timeoutMs = 2000;
    uint32_t retries = 3;
    KYR_PREV_DATALOG_MODE prevDatalog = KYR_PREV_DATALOG_KEEPS;
    uint32_t clockMaxDriftS = 2;
    std::vector<ReaderConfig> readers;
    bool operator==(const LineConfig&) const = default;
};

struct AgentConfig {
    std::string site;
    std::string sqlite = "/var/lib/rdragent/agent.db";
    // "postgresql://USER@HOST:PORT/DB"; when set, the store is this
    // database, shared with the other agents of the same lines.
    std::string postgres;
    // With a shared store: the lines of an agent that stopped answering are
    // taken over by the others within this time.
    uint32_t takeoverMs = 10000;
    uint32_t clockMaxDriftS = 2;
    // How often the clocks are compared with the host's.
    uint32_t clockCheckMs = 3600 * 1000;
    std::vector<LineConfig> lines;
    // "mqtt://HOST[:PORT]"; empty: nothing is published.
    std::string mqttUrl;
    std::string mqttHost;
    uint16_t mqttPort = 1883;
    // "HOST:PORT"; empty: no health endpoint.
    std::string httpHost;
    uint16_t httpPort = 0;
    // The file holding the bearer token of /api/*; empty: no token, and
    // every /api/* request is refused.
    std::string httpTokenFile;
};

// One fault of the file: the key at fault (its dotted path, "line[2].reader[1].address"),
// where it is, and what is wrong.
struct ConfigError {
    std::string key;
    uint32_t line = 0;
    uint32_t column = 0;
    std::string message;
};

// "FILE:LINE:COLUMN: KEY: MESSAGE".
std::string FormatConfigError(const std::string& file, const ConfigError& e);

// Reads and checks the file; true when it holds no error. Every error is
// collected, not only the first.
bool LoadConfig(const std::string& path, AgentConfig& config, std::vector<ConfigError>& errors);
bool ParseConfig(const std::string& text, const std::string& sourceName, AgentConfig& config,
                 std::vector<ConfigError>& errors);

// A name of a line, a site or a group: 1 to 64 letters, digits, '-', '_'
// or '.' (it goes into topics, metric labels and log lines).
bool IsGoodName(const std::string& name);

// The whole of the file `path`: false with `error` ("cannot read the file:
// ...") for a missing file or a directory. A FIFO without a writer reads
// as empty.
bool ReadTextFile(const std::string& path, std::string& text, std::string& error);

// "250ms", "2s", "15m", "1h" in milliseconds; false for anything else.
bool ParseDuration(const std::string& text, uint64_t& ms);

}  // namespace Tarnwick::RdrAccess::Agent
