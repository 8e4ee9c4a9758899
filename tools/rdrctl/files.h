// rdrctl: input and output files (whole-file reads and writes, JSON input
// files and their refused fields, output paths, the traffic log).
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "json_records.h"

namespace Tarnwick::RdrAccess::Tool {

// The most an input file (or standard input) may hold.
constexpr size_t kMaxInputBytes = 64 * 1024 * 1024;
// Reads the open file `f` to its end into `text`; false when it holds more
// than kMaxInputBytes (standard input may never end) or a read failed
// (`failed` set).
bool ReadAtMost(FILE* f, std::string& text, bool& failed);
// Reads a whole file (or standard input for "-"); throws UsageError.
std::string ReadFileText(const std::string& path);
// Writes a whole file (or standard output for "-"), created with mode 0600
// since it may hold personal data; throws UsageError.
void WriteFileText(const std::string& path, const std::string& text);
// Writes all of `text` to the open file `f` and closes it; 0, or the errno
// of the write or the close that failed.
int WriteAndClose(FILE* f, const std::string& text);
// Parses a JSON input file and hands it to `convert`; a JsonFieldError
// becomes a UsageError naming the file, the field and the reason.
void ConvertFile(const std::string& path, const Json& j, const std::function<void(const Json&)>& convert);
Json LoadJsonFile(const std::string& path);
// The text of a refused field of `file`: the field and the reason, the value
// the file gave (a secret is named, not shown) and, for a field check, the
// values it allows ("field "timeZone": refused by the reader's field check
// KYR_DATA_ERROR_TIME_ZONE (19); given 99, allowed 0 to 61").
std::string FieldRefusal(const JsonFieldError& e, const Json& file);
// The values a field check allows ("0 to 61"), or "" when it names none.
std::string AllowedValues(int32_t dataError);
// Refuses (UsageError) an output that is not "-" and not a regular file or
// a new file in an existing directory: a FIFO, a device, a directory or a
// symbolic link would block or write elsewhere. Checked before the line is
// opened, so nothing is sent for an output that cannot be written.
void CheckOutputPath(const std::string& path, const std::string& what);
// Checks the traffic-log file as an output and opens it once for appending
// (made with mode 0600); an existing one readable by group or others is
// made 0600, which `err` is told. UsageError when it cannot be opened.
void PrepareTraceFile(const std::string& path, FILE* err);

}  // namespace Tarnwick::RdrAccess::Tool
