// Traffic-log and console output of the protocol engine.
#pragma once

#include <cstdarg>
#include <cstdio>

namespace Tarnwick::RdrAccess {

// Whether the process-wide traffic log is on.
bool EngineLogOn() noexcept;
// Appends a formatted line to the traffic log (when it is on).
void EngineLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The same, also printed on the console.
void EngineLogConsole(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Appends "System DateTime: <date> <time>" to the log and the console.
void EngineLogDateTime();
// Prints a line on the console whether or not the log is on.
void EngineConsole(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace Tarnwick::RdrAccess
