/*
 * Formats printf-style messages and passes them to the process-wide traffic log, the console or
 * both. The three log functions test the switch before formatting, so a closed log costs no
 * formatting, while the console-only one skips that test.
 */
#include "protocol/engine_log.h"

#include <string>

#include "rdraccess/traffic_log.h"

namespace Tarnwick::RdrAccess {

namespace {
std::string Format(const char* fmt, va_list ap) {
    va_list copy;
    // The first pass consumes its argument list, so it works on a copy and leaves the caller's
    // list intact for a second pass.
    va_copy(copy, ap);
    char small[256];
    const int n = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0) return {};
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
    // The count excludes the terminator: 300 characters need 301 bytes here, and the resize drops
    // the extra one.
    std::string out(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), fmt, ap);
    out.resize(static_cast<size_t>(n));
    return out;
}
}  // namespace

bool EngineLogOn() noexcept { return CKyrTrafficLog::IsOn(); }

void EngineLog(const char* fmt, ...) {
    if (!EngineLogOn()) return;
    va_list ap;
    va_start(ap, fmt);
    const std::string text = Format(fmt, ap);
    va_end(ap);
    CKyrTrafficLog::Write(text);
}

void EngineLogConsole(const char* fmt, ...) {
    if (!EngineLogOn()) return;
    va_list ap;
    va_start(ap, fmt);
    const std::string text = Format(fmt, ap);
    va_end(ap);
    CKyrTrafficLog::Console(text);
    CKyrTrafficLog::Write(text);
}

void EngineLogDateTime() {
    if (!EngineLogOn()) return;
    const std::string line = CKyrTrafficLog::DateTimeLine();
    CKyrTrafficLog::Console(line);
    CKyrTrafficLog::Write(line);
}

void EngineConsole(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const std::string text = Format(fmt, ap);
    va_end(ap);
    CKyrTrafficLog::Console(text);
}

}  // namespace Tarnwick::RdrAccess
