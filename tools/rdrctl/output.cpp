// rdrctl: failures, output, input and output files, progress.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "tools/rdrctl/app.h"
#include "tools/rdrctl/commands/inputs.h"
#include "tools/rdrctl/host.h"
#include "rdraccess/handle_channel.h"
#include "rdraccess/network_channel.h"
#include "rdraccess/serial.h"
#include "rdraccess/traffic_log.h"

namespace Tarnwick::RdrAccess::Tool {

// ---------------------------------------------------------------- failures

ReaderFailure MakeFailure(const std::string& what, const CKyrReader& reader) {
    // The text is built in layers: the address, then the error's name and number, then the
    // system's text or the data error where they apply.
    const KYR_ERROR err = reader.GetError();
    std::string text = what + ": reader " + std::to_string(reader.GetAddress()) + ": ";
    if (err == KYR_ERROR_NONE) {
        text += "the command failed without an error code (the reader is busy, or it answered for "
                "another record)";
    } else {
        text += std::string(KyrErrorName(err)) + " (" + std::to_string(static_cast<int32_t>(err)) + ")";
        // The system's code is added for these two errors alone, and a zero code is left out
        // because it would name no cause.
        if ((err == KYR_ERROR_WINDOWS || err == KYR_ERROR_NOT_CONNECTED) && reader.GetErrorCode() != 0) {
            text += ", " + Host::ErrorText(static_cast<int32_t>(reader.GetErrorCode()));
        }
    }
    const int32_t dataError = reader.GetDataError();
    // A data error counts only beside KYR_ERROR_VERIFY. With any other error it stays out of the
    // text and is passed on as 0.
    if (err == KYR_ERROR_VERIFY && dataError != 0) {
        text += ", data error " + std::string(KyrDataErrorName(dataError)) + " (" + std::to_string(dataError) + ")";
        const std::string allowed = AllowedValues(dataError);
        if (!allowed.empty()) text += ": the field allows " + allowed;
    }
    return ReaderFailure(text, err, static_cast<int32_t>(reader.GetErrorCode()),
                         err == KYR_ERROR_VERIFY ? dataError : 0);
}

// A result of 1 is not enough: the reader may have answered that it could not complete the
// command, so the reply type is looked at as well. That second failure carries zeros for its
// codes, and RunAndReport then leaves the error fields out of the JSON.
void Expect(const std::string& what, CKyrReader& reader, int32_t result) {
    if (result != 1) throw MakeFailure(what, reader);
    if (reader.GetCurrentResponseType() == KYR_RESP_UNABLE_TO_COMPLETE) {
        throw ReaderFailure(what + ": reader " + std::to_string(reader.GetAddress()) +
                                ": the reader could not complete the command (reply 88)",
                            0, 0, 0);
    }
}

// ---------------------------------------------------------------- output and files

void Print(const Context& ctx, const Json& j, const std::string& text) {
    // The replace handler puts a substitute for bytes that are not UTF-8, where dump would
    // otherwise throw. An empty `text` selects the text form made from the JSON, so a caller
    // cannot ask for empty output this way.
    const std::string s = ctx.json ? j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n"
                                   : (text.empty() ? JsonToText(j) : text);
    std::fwrite(s.data(), 1, s.size(), ctx.out);
    std::fflush(ctx.out);
}

// False has two meanings, told apart by `failed`: true for a read error, false for input over the
// limit. In both cases `text` may hold the part read so far.
bool ReadAtMost(FILE* f, std::string& text, bool& failed) {
    text.clear();
    failed = false;
    char buf[65536];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        // Tested before the append, so `text` never grows past the limit; input of exactly
        // kMaxInputBytes is accepted.
        if (text.size() + n > kMaxInputBytes) return false;
        text.append(buf, n);
    }
    // fread returns 0 at the end of the input and on an error alike; only ferror tells which it
    // was.
    failed = std::ferror(f) != 0;
    return !failed;
}

std::string ReadFileText(const std::string& path) {
    FILE* f = OpenInputFile(path, "");
    // This refuses a large file before reading it. FileSize gives -1 for a pipe, which passes
    // here, so ReadAtMost applies the limit again while reading; that also covers a file that
    // grows in between.
    if (f != stdin && Host::FileSize(f) > static_cast<int64_t>(kMaxInputBytes)) {
        std::fclose(f);
        throw UsageError(path + ": file too large");
    }
    std::string text;
    bool failed = false;
    const bool read = ReadAtMost(f, text, failed);
    if (f != stdin) std::fclose(f);
    // Tested before `read`, which is false for a read error too; in the other order such an error
    // would be reported as a file too large.
    if (failed) throw UsageError(path + ": cannot be read");
    if (!read) throw UsageError((f == stdin ? std::string("standard input") : path) + ": file too large");
    return text;
}

void WriteFileText(const std::string& path, const std::string& text) {
    if (path == "-") {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
        return;
    }
    bool exists = false;
    bool notRegular = false;
    std::string error;
    // Opening with Truncate empties an existing file at once, before the new text is written.
    FILE* f = Host::OpenPrivateFile(path, Host::Create::Truncate, exists, notRegular, error);
    if (f == nullptr) throw UsageError(path + ": " + error);
    // WriteAndClose closes the file whether or not the write succeeds, so it must not be closed
    // again here.
    const int e = WriteAndClose(f, text);
    if (e != 0) throw UsageError(path + ": " + std::strerror(e));
}

int WriteAndClose(FILE* f, const std::string& text) {
    // Cleared so that a value left by an earlier call is not taken for the cause of a failure
    // here. EIO stands in when a call fails without setting errno.
    errno = 0;
    // fwrite may only fill the buffer; the flush brings out errors such as a full disk.
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size() && std::fflush(f) == 0;
    const int e = written ? 0 : (errno != 0 ? errno : EIO);
    // fclose comes first in the condition so that it runs even after a failed write. The earlier
    // error is the one returned.
    if (std::fclose(f) != 0 && e == 0) return errno != 0 ? errno : EIO;
    return e;
}

// Checks the path without creating or opening anything: it returns when the path can be used as an
// output and throws UsageError otherwise.
void CheckOutputPath(const std::string& path, const std::string& what) {
    if (path == "-") return;
    if (path.empty()) throw UsageError(what + ": no file name");
    Host::PathKind kind = Host::PathKind::Missing;
    std::string error;
    // False means that the path could not be examined. A missing file is a valid answer and comes
    // back as true with Missing.
    if (!Host::InspectPath(path, kind, error)) throw UsageError(what + " " + path + ": " + error);
    if (kind == Host::PathKind::Link) throw UsageError(what + " " + path + ": is a symbolic link; give the file itself");
    if (kind != Host::PathKind::Missing && kind != Host::PathKind::Regular) {
        throw UsageError(what + " " + path + ": not a regular file");
    }
    if (kind == Host::PathKind::Regular) return;
    // A new file: its directory must be there.
    const auto slash = path.find_last_of(Host::kPathSeparators);
    // "out/a.json" gives "out", "/a.json" gives "/", and "a.json" gives ".".
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? path.substr(0, 1) : path.substr(0, slash));
    // A directory reached through a link is a directory still.
    Host::PathKind dirKind = Host::PathKind::Missing;
    // InspectPath reports a link as a link, so "out" is asked about as "out/.", which makes the
    // system follow it to the directory.
    if (!Host::InspectPath(dir + Host::kPathSeparators[0] + ".", dirKind, error) || dirKind != Host::PathKind::Directory) {
        throw UsageError(what + " " + path + ": directory " + dir + " does not exist");
    }
}

void PrepareTraceFile(const std::string& path, FILE* err) {
    if (path == "-") throw UsageError("--trace: give a file (standard output carries the results)");
    CheckOutputPath(path, "--trace");
    // Append creates a missing file and keeps the content of an existing one. The file is opened
    // here only to settle its kind and mode, and is closed again.
    bool exists = false;
    bool notRegular = false;
    std::string error;
    FILE* f = Host::OpenPrivateFile(path, Host::Create::Append, exists, notRegular, error);
    if (f == nullptr) throw UsageError("--trace " + path + ": " + error);
    // The log holds what the readers were sent: for the owner alone.
    if (Host::ReadableByOthers(f)) {
        if (!Host::MakePrivate(f, error)) {
            std::fclose(f);
            throw UsageError("--trace " + path + ": readable by others and cannot be made private: " + error);
        }
        std::fprintf(err, "rdrctl: note: %s was readable by group or others; it is now mode 0600\n",
                     path.c_str());
    }
    std::fclose(f);
}

void Confirm(const Context& ctx, const std::string& path, const Json& j, const std::string& text) {
    // A copy, so that the change of stream lasts for this one call and the caller's results still
    // go to their own place.
    Context status = ctx;
    if (path == "-") status.out = ctx.err;
    Print(status, j, text);
}

Json LoadJsonFile(const std::string& path) {
    try {
        return ParseJsonText(ReadFileText(path));
    } catch (const JsonFieldError& e) {
        throw UsageError(path + ": " + e.Reason());
    }
}

// The message says that nothing was sent, so `convert` must only convert and must not talk to a
// reader.
void ConvertFile(const std::string& path, const Json& j, const std::function<void(const Json&)>& convert) {
    try {
        convert(j);
    } catch (const JsonFieldError& e) {
        throw UsageError(path + ": " + FieldRefusal(e, j) + "; nothing was sent");
    }
}

// ---------------------------------------------------------------- progress

Progress::Progress(bool on, FILE* err, std::string what, std::string unit, size_t total)
    : m_on(on && Host::IsTerminal(err)),
      m_err(err),
      m_what(std::move(what)),
      m_unit(std::move(unit)),
      m_total(total) {}

// Ends the line that Step keeps redrawing, so that later output starts on a new one; if nothing
// was drawn, no blank line appears.
Progress::~Progress() {
    if (m_on && m_drawn) std::fputc('\n', m_err);
}

// `done` is the count so far, not an increment. The carriage return makes each call draw over the
// last.
void Progress::Step(size_t done) {
    if (!m_on) return;
    if (m_total == 0) {
        std::fprintf(m_err, "\r%s: %zu %s%s", m_what.c_str(), done, m_unit.c_str(), done == 1 ? "" : "s");
    } else {
        constexpr size_t kWidth = 30;
        // Without the limit a `done` above the total would make `kWidth - fill` wrap round to a
        // huge length.
        const size_t shown = std::min(done, m_total);
        // Multiplied before dividing, to keep the fraction: 3 of 9 gives 90 / 9 = 10 marks, 20
        // blanks and 300 / 9 = 33%.
        const size_t fill = shown * kWidth / m_total;
        std::fprintf(m_err, "\r%s: %s %zu/%zu [%s%s] %3zu%%", m_what.c_str(), m_unit.c_str(), shown, m_total,
                     std::string(fill, '#').c_str(), std::string(kWidth - fill, ' ').c_str(), shown * 100 / m_total);
    }
    std::fflush(m_err);
    m_drawn = true;
}

}  // namespace Tarnwick::RdrAccess::Tool
