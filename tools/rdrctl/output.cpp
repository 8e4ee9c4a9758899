// rdrctl: failures, output, input and output files, progress.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "tools/rdrctl/app.h"
#include "tools/rdrctl/commands/inputs.h"
#include "rdraccess/handle_channel.h"
#include "rdraccess/network_channel.h"
#include "rdraccess/serial.h"
#include "rdraccess/traffic_log.h"

namespace Tarnwick::RdrAccess::Tool {

// ---------------------------------------------------------------- failures

ReaderFailure MakeFailure(const std::string& what, const CKyrReader& reader) {
    const KYR_ERROR err = reader.GetError();
    std::string text = what + ": reader " + std::to_string(reader.GetAddress()) + ": ";
    if (err == KYR_ERROR_NONE) {
        text += "the command failed without an error code (the reader is busy, or it answered for "
                "another record)";
    } else {
        text += std::string(KyrErrorName(err)) + " (" + std::to_string(static_cast<int32_t>(err)) + ")";
        if ((err == KYR_ERROR_WINDOWS || err == KYR_ERROR_NOT_CONNECTED) && reader.GetErrorCode() != 0) {
            text += ", " + std::string(std::strerror(static_cast<int>(reader.GetErrorCode())));
        }
    }
    const int32_t dataError = reader.GetDataError();
    if (err == KYR_ERROR_VERIFY && dataError != 0) {
        text += ", data error " + std::string(KyrDataErrorName(dataError)) + " (" + std::to_string(dataError) + ")";
        const std::string allowed = AllowedValues(dataError);
        if (!allowed.empty()) text += ": the field allows " + allowed;
    }
    return ReaderFailure(text, err, static_cast<int32_t>(reader.GetErrorCode()),
                         err == KYR_ERROR_VERIFY ? dataError : 0);
}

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
    const std::string s = ctx.json ? j.dump(2) + "\n" : (text.empty() ? JsonToText(j) : text);
    std::fwrite(s.data(), 1, s.size(), ctx.out);
    std::fflush(ctx.out);
}

std::string ReadFileText(const std::string& path) {
    if (path == "-") {
        std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
        return text;
    }
    FILE* f = OpenInputFile(path, "");
    struct stat st {};
    if (fstat(fileno(f), &st) == 0 && st.st_size > 64 * 1024 * 1024) {
        std::fclose(f);
        throw UsageError(path + ": file too large");
    }
    std::string text;
    char buf[65536];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) throw UsageError(path + ": cannot be read");
    return text;
}

void WriteFileText(const std::string& path, const std::string& text) {
    if (path == "-") {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
        return;
    }
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw UsageError(path + ": " + std::strerror(errno));
    const int e = WriteAndClose(fd, text);
    if (e != 0) throw UsageError(path + ": " + std::strerror(e));
}

int WriteAndClose(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int e = n < 0 ? errno : EIO;
            close(fd);
            return e;
        }
        done += static_cast<size_t>(n);
    }
    return close(fd) != 0 ? errno : 0;
}

void CheckOutputPath(const std::string& path, const std::string& what) {
    if (path == "-") return;
    if (path.empty()) throw UsageError(what + ": no file name");
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) throw UsageError(what + " " + path + ": is a symbolic link; give the file itself");
        if (!S_ISREG(st.st_mode)) throw UsageError(what + " " + path + ": not a regular file");
        return;
    }
    if (errno != ENOENT) throw UsageError(what + " " + path + ": " + std::strerror(errno));
    // A new file: its directory must be there.
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        throw UsageError(what + " " + path + ": directory " + dir + " does not exist");
    }
}

void PrepareTraceFile(const std::string& path, FILE* err) {
    if (path == "-") throw UsageError("--trace: give a file (standard output carries the results)");
    CheckOutputPath(path, "--trace");
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) throw UsageError("--trace " + path + ": " + std::strerror(errno));
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        throw UsageError("--trace " + path + ": not a regular file");
    }
    // The log holds what the readers were sent: for the owner alone.
    if ((st.st_mode & 077) != 0) {
        if (fchmod(fd, 0600) != 0) {
            const int e = errno;
            close(fd);
            throw UsageError("--trace " + path + ": readable by others and cannot be made private: " +
                             std::strerror(e));
        }
        std::fprintf(err, "rdrctl: note: %s was readable by group or others; it is now mode 0600\n",
                     path.c_str());
    }
    close(fd);
}

void Confirm(const Context& ctx, const std::string& path, const Json& j, const std::string& text) {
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

void ConvertFile(const std::string& path, const Json& j, const std::function<void(const Json&)>& convert) {
    try {
        convert(j);
    } catch (const JsonFieldError& e) {
        throw UsageError(path + ": " + FieldRefusal(e, j) + "; nothing was sent");
    }
}

// ---------------------------------------------------------------- progress

Progress::Progress(bool on, FILE* err, std::string what, std::string unit, size_t total)
    : m_on(on && err != nullptr && isatty(fileno(err)) == 1),
      m_err(err),
      m_what(std::move(what)),
      m_unit(std::move(unit)),
      m_total(total) {}

Progress::~Progress() {
    if (m_on && m_drawn) std::fputc('\n', m_err);
}

void Progress::Step(size_t done) {
    if (!m_on) return;
    if (m_total == 0) {
        std::fprintf(m_err, "\r%s: %zu %s%s", m_what.c_str(), done, m_unit.c_str(), done == 1 ? "" : "s");
    } else {
        constexpr size_t kWidth = 30;
        const size_t shown = std::min(done, m_total);
        const size_t fill = shown * kWidth / m_total;
        std::fprintf(m_err, "\r%s: %s %zu/%zu [%s%s] %3zu%%", m_what.c_str(), m_unit.c_str(), shown, m_total,
                     std::string(fill, '#').c_str(), std::string(kWidth - fill, ' ').c_str(), shown * 100 / m_total);
    }
    std::fflush(m_err);
    m_drawn = true;
}

}  // namespace Tarnwick::RdrAccess::Tool
