// rdragent: one line per event on standard error,
// `level=... line=... address=... msg=...`. Values with spaces or quotes are
// quoted. Nothing secret is ever passed here.
#pragma once

#include <string>

namespace Tarnwick::RdrAccess::Agent {

enum class Level { Debug, Info, Warn, Error };

// `line` empty and `address` negative leave those fields out.
void Log(Level level, const std::string& line, int address, const std::string& msg);
inline void Log(Level level, const std::string& msg) { Log(level, "", -1, msg); }

}  // namespace Tarnwick::RdrAccess::Agent
