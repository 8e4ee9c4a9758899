// The traffic log: an optional diagnostic text file of every transaction, the
// console lines that go with it, and the hexadecimal dump formats.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "rdraccess/payload.h"

namespace Tarnwick::RdrAccess {

// Which bytes of a dumped frame are payload, and how sensitive that payload
// is. Payload bytes are masked when the sensitivity asks for it
// (CKyrTrafficLog::MasksPayload); the frame's header, byte count and check
// stay visible.
struct CKyrDumpMask {
    size_t payloadOffset = 0;
    size_t payloadLength = 0;
    KYR_PAYLOAD_SENSITIVITY sensitivity = KYR_PAYLOAD_PUBLIC;
};

// Static operations of the traffic log. Off by default; on exactly while
// Switch (also reachable as CKyrWaitObject::TrafficLog) is 1.
//
// Every text goes to the file with one open-append-write-close, so lines of
// different threads may interleave but each text is written whole; line ends
// are written as "\r\n" and the size limit counts the bytes of the file.
// Files are created with mode 0600 and never through a symbolic link.
class CKyrTrafficLog {
public:
    CKyrTrafficLog() = delete;

    static inline std::atomic<int32_t> Switch{0};
    // Above this many bytes the log is moved to the backup at the next wait.
    static constexpr uint64_t kSizeLimit = 512000;

    static constexpr const char* kDefaultLogPath = "Varnoke_v2.4.0.2_Traffic_log.txt";
    static constexpr const char* kDefaultBackupPath = "Varnoke_v2.4.0.2_Traffic_log.bak.txt";
    static constexpr const char* kDefaultMinbufPath = "Varnoke_v2.4.0.1_minbuf_log.txt";

    static bool IsOn() noexcept { return Switch.load(std::memory_order_acquire) == 1; }

    // Paths of the log, its backup and the scanner's second diagnostic file.
    // Relative paths are taken in the working directory at the time of writing.
    static void SetLogPath(const std::string& path);
    static void SetBackupPath(const std::string& path);
    static void SetMinbufPath(const std::string& path);
    static std::string GetLogPath();
    static std::string GetBackupPath();
    static std::string GetMinbufPath();

    // Hide payloads marked KYR_PAYLOAD_PERSONAL as well (SECRET payloads are
    // always hidden). Default off.
    static void SetMaskPersonalData(bool on) noexcept;
    static bool GetMaskPersonalData() noexcept;
    static bool MasksPayload(KYR_PAYLOAD_SENSITIVITY sensitivity) noexcept;

    // Appends `text` to the log when the log is on. When the file cannot be
    // opened, prints "Cannot open file.\n" and the text is lost. Returns
    // whether the text was written.
    static bool Write(std::string_view text);
    // Whether a Write to the log file failed (it could not be opened, or a
    // full disk took only part of a line) since the start or ClearFailed():
    // the file then lacks lines.
    static bool HasFailed() noexcept;
    static void ClearFailed() noexcept;
    // Appends `text` to the scanner's diagnostic file (regardless of the switch).
    static bool WriteMinbuf(std::string_view text);
    // When the log is on: moves the log to the backup (replacing it) if the
    // log is larger than kSizeLimit. Returns whether it moved the log.
    static bool RotateIfNeeded();

    // "System DateTime: 03/14/11 09:26:53\n" for the current local time.
    static std::string DateTimeLine();

    // The console: the library's status lines. They go to standard error
    // by default and never to standard output, which belongs to the host.
    // A sink receives them instead (a host's own log, or nothing: a sink
    // that drops the text silences the console); an empty function restores
    // standard error. The sink is called with the console lock held, from
    // whichever thread prints; it must not print on the console itself.
    //
    // A text that repeats the previous one exactly is counted instead of
    // printed: the count goes out as one RepeatSummary line when a different
    // text comes, when FlushConsole is called, when the sink is changed, at
    // the latest kRepeatSummaryInterval after the last line shown while the
    // repeats go on, and (to standard error only) when the process exits.
    using ConsoleSink = std::function<void(std::string_view)>;
    static void SetConsoleSink(ConsoleSink sink);
    static void Console(std::string_view text);
    static void FlushConsole();
    // "    (the message above came 41 more times)\n"
    static std::string RepeatSummary(uint64_t count);
    static constexpr std::chrono::seconds kRepeatSummaryInterval{10};

    // Dump formats. Rows of at most 10 bytes, each row the index of its
    // first byte right-aligned in six characters, ": ", and every byte as
    // "0x" and two upper-case hexadecimal digits followed by a blank.
    // A masked byte is shown as "0x**" (and "*" in the character column).
    //
    // Console form, each row ending in "\n".
    static std::string DumpRows(std::span<const uint8_t> data, const CKyrDumpMask* mask = nullptr);
    // Text form: each row followed by "| ", the bytes as characters (a byte
    // below 32 or above 127 shown as the character 127) and "\n".
    static std::string DumpToString(std::span<const uint8_t> data,
                                    const CKyrDumpMask* mask = nullptr);
    // Log form: one line per byte, 61 blanks and the byte as "0x" with two
    // digits; a single byte is written without the blanks.
    static std::string DumpLogLines(std::span<const uint8_t> data,
                                    const CKyrDumpMask* mask = nullptr);
    // Prints DumpRows on the console and, when the log is on, writes
    // DumpLogLines to the log.
    static void Dump(std::span<const uint8_t> data, const CKyrDumpMask* mask = nullptr);
};

}  // namespace Tarnwick::RdrAccess
