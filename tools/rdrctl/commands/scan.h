// rdrctl: finding the readers that answer on a line, for `scan` and
// `status --all`.
#pragma once

#include <cstdint>
#include <vector>

#include "rdraccess/line_scan.h"
#include "tools/rdrctl/output.h"

namespace CLI {
class App;
}

namespace Tarnwick::RdrAccess::Tool {

// Which frame checks a scan tries: the line's (--checksum or not), or both
// (`--checksum both`).
struct ScanOptions {
    std::string checks;  // "" for the line's, "both"
    bool checksGiven = false;
};

// Adds the command's own "--checksum [both]" to `command`.
void AddScanOptions(CLI::App* command, ScanOptions& options);

// A "--checksum" given without a value after the command is the line's
// option as ever (ctx.line.checksum); "--checksum both" without `scanning`
// is refused.
void ApplyScanChecksum(Context& ctx, const ScanOptions& options, bool scanning);

// Polls every address of the line (the line library's ScanLine) with a
// short time-out (`timeoutMs`) and with each frame check asked for.
// Progress on a terminal; stops with InterruptedStop on a signal.
std::vector<FoundReader> ScanLine(Context& ctx, Line& line, const ScanOptions& options, uint32_t timeoutMs);

// The receive time-out a scan waits at each address: --timeout when given,
// else a short one of its own.
uint32_t ScanTimeout(const Context& ctx, const CLI::App& root);

// "crc" or "checksum", as the JSON names a frame check.
const char* FcsWord(KYR_FCS_TYPE fcs);

}  // namespace Tarnwick::RdrAccess::Tool
