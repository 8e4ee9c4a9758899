#include "rdraccess/traffic_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace Tarnwick::RdrAccess {

namespace {

struct LogState {
    std::mutex mutex;  // serialises writes and rotation, guards the fields
    std::string logPath = CKyrTrafficLog::kDefaultLogPath;
    std::string backupPath = CKyrTrafficLog::kDefaultBackupPath;
    std::string minbufPath = CKyrTrafficLog::kDefaultMinbufPath;
    std::mutex consoleMutex;  // guards the fields below
    CKyrTrafficLog::ConsoleSink console;
    // The last text given to the console and how often it came again
    // since it was last printed or summarised.
    std::string last;
    uint64_t repeats = 0;
    std::chrono::steady_clock::time_point lastShown{};
    bool exitHook = false;
};

// The state is never deleted, so code that still logs while static objects are being destroyed
// finds a valid mutex.
LogState& State() {
    static LogState* state = new LogState;  // lives until the process ends
    return *state;
}

std::atomic<bool> g_maskPersonal{false};
std::atomic<bool> g_writeFailed{false};

// Text as stored in the file: every "\n" becomes "\r\n".
std::string ToFileText(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 16);
    for (char c : text) {
        // The text should carry bare newlines: "a\nb" is stored as "a\r\nb", but a "\r\n" passed
        // in would become "\r\r\n".
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// One open-append-write-close; the caller holds the state mutex.
bool AppendLocked(const std::string& path, std::string_view text) {
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link. A file
    // created here is readable and writable by its owner only.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string data = ToFileText(text);
    size_t done = 0;
    bool ok = true;
    // write() may take only part of the data, so the loop goes on from where it stopped. After an
    // error, what was already written stays in the file.
    while (done < data.size()) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
    return ok;
}

// Takes a function rather than a path, so that the path is read under the same lock that the
// setters use.
bool Append(const std::string& (*pick)(LogState&), std::string_view text) {
    LogState& s = State();
    bool ok;
    {
        std::lock_guard lock(s.mutex);
        ok = AppendLocked(pick(s), text);
    }
    // Reported after the lock is released, so a sink that writes to the log does not deadlock.
    if (!ok) CKyrTrafficLog::Console("Cannot open file.\n");
    return ok;
}

const std::string& LogPathOf(LogState& s) { return s.logPath; }
const std::string& MinbufPathOf(LogState& s) { return s.minbufPath; }

bool Masked(const CKyrDumpMask* mask, size_t i) {
    if (mask == nullptr || !CKyrTrafficLog::MasksPayload(mask->sensitivity)) return false;
    // The first test keeps the subtraction from wrapping. Offset 3 with length 4 masks indexes 3
    // to 6.
    return i >= mask->payloadOffset && i - mask->payloadOffset < mask->payloadLength;
}

// 0x3F splits into 3 and 15 and gives "0x3F"; masked it gives "0x**", the same width, so the
// columns hold.
void AppendHex(std::string& out, uint8_t b, bool masked) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += "0x";
    if (masked) {
        out += "**";
    } else {
        out += kHex[b >> 4];
        out += kHex[b & 0x0F];
    }
}

void AppendIndex(std::string& out, size_t index) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%6zu: ", index);
    out += buf;
}

std::string Rows(std::span<const uint8_t> data, const CKyrDumpMask* mask, bool withChars) {
    std::string out;
    // Ten bytes to a row: 23 bytes give rows indexed 0, 10 and 20, the last with three bytes.
    // Empty data gives an empty string.
    for (size_t row = 0; row < data.size(); row += 10) {
        const size_t end = std::min(data.size(), row + 10);
        AppendIndex(out, row);
        for (size_t i = row; i < end; ++i) {
            AppendHex(out, data[i], Masked(mask, i));
            out += ' ';
        }
        if (withChars) {
            out += "| ";
            for (size_t i = row; i < end; ++i) {
                const uint8_t b = data[i];
                // Bytes outside 32 to 127 come out as character 127, so a newline in the data
                // cannot break the row.
                if (Masked(mask, i))
                    out += '*';
                else
                    out += static_cast<char>(b < 32 || b > 127 ? 127 : b);
            }
        }
        out += '\n';
    }
    return out;
}

}  // namespace

void CKyrTrafficLog::SetLogPath(const std::string& path) {
    std::lock_guard lock(State().mutex);
    State().logPath = path;
}
void CKyrTrafficLog::SetBackupPath(const std::string& path) {
    std::lock_guard lock(State().mutex);
    State().backupPath = path;
}
void CKyrTrafficLog::SetMinbufPath(const std::string& path) {
    std::lock_guard lock(State().mutex);
    State().minbufPath = path;
}
// Returns a copy, because a reference would be read after the lock is gone.
std::string CKyrTrafficLog::GetLogPath() {
    std::lock_guard lock(State().mutex);
    return State().logPath;
}
std::string CKyrTrafficLog::GetBackupPath() {
    std::lock_guard lock(State().mutex);
    return State().backupPath;
}
std::string CKyrTrafficLog::GetMinbufPath() {
    std::lock_guard lock(State().mutex);
    return State().minbufPath;
}

void CKyrTrafficLog::SetMaskPersonalData(bool on) noexcept {
    g_maskPersonal.store(on, std::memory_order_release);
}
bool CKyrTrafficLog::GetMaskPersonalData() noexcept {
    return g_maskPersonal.load(std::memory_order_acquire);
}
bool CKyrTrafficLog::MasksPayload(KYR_PAYLOAD_SENSITIVITY sensitivity) noexcept {
    if (sensitivity == KYR_PAYLOAD_PUBLIC) return false;
    if (sensitivity == KYR_PAYLOAD_PERSONAL) return GetMaskPersonalData();
    return true;  // secret, and any value not known to be harmless
}

bool CKyrTrafficLog::Write(std::string_view text) {
    if (!IsOn()) return false;
    const bool ok = Append(&LogPathOf, text);
    if (!ok) g_writeFailed.store(true, std::memory_order_release);
    return ok;
}

bool CKyrTrafficLog::HasFailed() noexcept { return g_writeFailed.load(std::memory_order_acquire); }
void CKyrTrafficLog::ClearFailed() noexcept { g_writeFailed.store(false, std::memory_order_release); }

// Unlike Write, this does not ask IsOn, so it also writes while the log is off.
bool CKyrTrafficLog::WriteMinbuf(std::string_view text) { return Append(&MinbufPathOf, text); }

bool CKyrTrafficLog::RotateIfNeeded() {
    if (!IsOn()) return false;
    LogState& s = State();
    std::lock_guard lock(s.mutex);
    struct stat st {};
    // lstat looks at the path itself, so a symbolic link fails the regular-file test below and is
    // never moved. A log not yet created ends here.
    if (lstat(s.logPath.c_str(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) return false;
    if (static_cast<uint64_t>(st.st_size) <= kSizeLimit) return false;
    // rename() replaces the backup in one step; writers hold the same lock,
    // so no line falls between the move and the next write.
    return std::rename(s.logPath.c_str(), s.backupPath.c_str()) == 0;
}

std::string CKyrTrafficLog::DateTimeLine() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char date[16] = {};
    char time[16] = {};
    std::strftime(date, sizeof date, "%m/%d/%y", &local);
    std::strftime(time, sizeof time, "%H:%M:%S", &local);
    return std::string("System DateTime: ") + date + " " + time + "\n";
}

namespace {

// To the sink, or to standard error when there is none. The caller holds
// the console mutex.
void EmitLocked(LogState& s, std::string_view text) {
    if (s.console) {
        s.console(text);
        return;
    }
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// The summary of the repeats not printed, if any. The caller holds the
// console mutex.
void SummariseLocked(LogState& s) {
    if (s.repeats == 0) return;
    EmitLocked(s, CKyrTrafficLog::RepeatSummary(s.repeats));
    s.repeats = 0;
}

void FlushAtExit() {
    LogState& s = State();
    std::lock_guard lock(s.consoleMutex);
    // A host's sink may be gone by now; only standard error is written.
    if (!s.console) SummariseLocked(s);
}

}  // namespace

std::string CKyrTrafficLog::RepeatSummary(uint64_t count) {
    return "    (the message above came " + std::to_string(count) + " more time" + (count == 1 ? "" : "s") +
           ")\n";
}

void CKyrTrafficLog::SetConsoleSink(ConsoleSink sink) {
    LogState& s = State();
    std::lock_guard lock(s.consoleMutex);
    SummariseLocked(s);  // what the old output still owes goes there
    s.console = std::move(sink);
    s.last.clear();
}

void CKyrTrafficLog::FlushConsole() {
    LogState& s = State();
    std::lock_guard lock(s.consoleMutex);
    SummariseLocked(s);
}

void CKyrTrafficLog::Console(std::string_view text) {
    LogState& s = State();
    std::lock_guard lock(s.consoleMutex);
    const auto now = std::chrono::steady_clock::now();
    if (!s.last.empty() && text == s.last) {
        // A repeat is counted; a steady stream of them is summarised now and
        // then so that the console still shows it goes on.
        ++s.repeats;
        if (now - s.lastShown >= kRepeatSummaryInterval) {
            SummariseLocked(s);
            s.lastShown = now;
        }
        return;
    }
    if (!s.exitHook) {
        s.exitHook = true;
        std::atexit(&FlushAtExit);
    }
    SummariseLocked(s);
    s.last.assign(text);
    s.lastShown = now;
    EmitLocked(s, text);
}

std::string CKyrTrafficLog::DumpRows(std::span<const uint8_t> data, const CKyrDumpMask* mask) {
    return Rows(data, mask, false);
}

std::string CKyrTrafficLog::DumpToString(std::span<const uint8_t> data, const CKyrDumpMask* mask) {
    return Rows(data, mask, true);
}

std::string CKyrTrafficLog::DumpLogLines(std::span<const uint8_t> data, const CKyrDumpMask* mask) {
    std::string out;
    for (size_t i = 0; i < data.size(); ++i) {
        // Two or more bytes are each indented by 61 spaces; a single byte gets no indent.
        if (data.size() != 1) out.append(61, ' ');
        AppendHex(out, data[i], Masked(mask, i));
        out += '\n';
    }
    return out;
}

void CKyrTrafficLog::Dump(std::span<const uint8_t> data, const CKyrDumpMask* mask) {
    Console(DumpRows(data, mask));
    // The rows reach the console even when the log is off. Testing IsOn here saves building lines
    // that Write would drop.
    if (IsOn() && !data.empty()) Write(DumpLogLines(data, mask));
}

}  // namespace Tarnwick::RdrAccess
