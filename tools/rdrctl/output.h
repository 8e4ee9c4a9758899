// rdrctl: the settings of one run and what it prints: results, file
// confirmations, progress.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include "json_records.h"
#include "tools/rdrctl/line/tool_line.h"

namespace Tarnwick::RdrAccess::Tool {

// Global settings of one run.
struct Context {
    LineOptions line;
    bool json = false;
    bool showSecrets = false;
    // Where results go (standard output unless a command writes a file).
    FILE* out = stdout;
    FILE* err = stderr;
};

// Output of a result: the JSON with --json, else its text form (or `text`
// when given).
void Print(const Context& ctx, const Json& j, const std::string& text = {});
// A status line about a file written: on standard error when the document
// itself went to standard output (`path` "-"), which then carries it alone.
void Confirm(const Context& ctx, const std::string& path, const Json& j, const std::string& text);

// A progress line on a terminal for a long operation; nothing when `on` is
// false or `err` is not a terminal. With a total it draws a bar
// ("importing users: bank 3/9 [###   ]  33%"), without one (total 0) a count
// ("reading the datalog: 120 records").
class Progress {
public:
    Progress(bool on, FILE* err, std::string what, std::string unit, size_t total);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    void Step(size_t done);

private:
    bool m_on;
    FILE* m_err;
    std::string m_what;
    std::string m_unit;
    size_t m_total;
    bool m_drawn = false;
};

}  // namespace Tarnwick::RdrAccess::Tool
