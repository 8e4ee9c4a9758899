// rdragent: the log lines.
#include "log.h"

#include <cstdio>
#include <mutex>

namespace Tarnwick::RdrAccess::Agent {
namespace {

// Held only while a finished line is written and flushed, so lines logged by several threads never
// mix; the text is built before it is taken.
std::mutex g_logMutex;

// An empty value becomes `""`, so the field still shows; `a"b` becomes `"a\"b"`.
std::string Value(const std::string& v) {
    bool plain = !v.empty();
    // Where char is signed, bytes from 0x80 up are negative and fail the last test, so UTF-8 text
    // is quoted.
    for (char c : v) plain = plain && c != ' ' && c != '"' && c != '=' && c != '\\' && c > 0x20;
    if (plain) return v;
    std::string out = "\"";
    for (char c : v) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            // A line break inside a value would split one event over two lines.
            out += ' ';
        } else {
            out += c;
        }
    }
    return out + "\"";
}

const char* Name(Level l) {
    switch (l) {
        case Level::Debug: return "debug";
        case Level::Info: return "info";
        case Level::Warn: return "warn";
        case Level::Error: return "error";
    }
    return "info";
}

}  // namespace

void Log(Level level, const std::string& line, int address, const std::string& msg) {
    std::string text = std::string("level=") + Name(level);
    if (!line.empty()) text += " line=" + Value(line);
    if (address >= 0) text += " address=" + std::to_string(address);
    text += " msg=" + Value(msg) + "\n";
    std::lock_guard<std::mutex> lock(g_logMutex);
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

}  // namespace Tarnwick::RdrAccess::Agent
