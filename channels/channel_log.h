// Console and traffic-log output of the channels.
#pragma once

#include <string>

#include "rdraccess/traffic_log.h"

namespace Tarnwick::RdrAccess::channel_log {

// Whether the traffic log is on (the channels print their console lines only then).
inline bool On() noexcept { return CKyrTrafficLog::IsOn(); }

// A console line (a line end is added).
inline void Console(const std::string& line) { CKyrTrafficLog::Console(line + "\n"); }

// Console text without a line end.
inline void ConsoleText(const std::string& text) { CKyrTrafficLog::Console(text); }

// Text for the log file (written only while the log is on).
inline void Log(const std::string& text) { CKyrTrafficLog::Write(text); }

}  // namespace Tarnwick::RdrAccess::channel_log
