// rdrctl: what the tool asks of the operating system itself (files,
// terminals, signals of a failed write, ICMP rights). One form per system:
// posix/host.cpp and win32/host.cpp, chosen by the build; the commands and
// the line see only these calls.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

namespace Tarnwick::RdrAccess::Tool::Host {

// The characters that end a folder's name in a path ("/"; on Windows "\\/").
extern const char kPathSeparators[];

// A write to a closed pipe or past a size limit fails the write instead of
// ending the process (POSIX: SIGPIPE and SIGXFSZ ignored; Windows has
// neither signal).
void IgnoreWriteSignals();

// Whether `f` is a terminal (the progress bar is drawn on one only).
bool IsTerminal(FILE* f);

// The system's text for an error code: errno on POSIX, a Windows error
// (GetLastError, WSAGetLastError) on Windows.
std::string ErrorText(int32_t code);

// What is at a path, a final symbolic link not followed.
enum class PathKind { Missing, Regular, Link, Directory, Other };
// false with `error` set when the path cannot be examined.
bool InspectPath(const std::string& path, PathKind& kind, std::string& error);

// Opens `path` for reading when it is a regular file, never waiting on a
// FIFO or a device. nullptr when it is not (`notRegular` true) or cannot be
// opened (`error` the system's text).
FILE* OpenRegularForReading(const std::string& path, bool& notRegular, std::string& error);

// The local time of `t` (localtime_r; localtime_s on Windows).
std::tm LocalTime(std::time_t t);

// The size of an open file in bytes, -1 when it has none.
int64_t FileSize(FILE* f);

// How a private output file is opened.
enum class Create {
    Truncate,  // made or emptied
    Append,    // made or appended to; anything but a regular file is refused
    New,       // made only when nothing is at the path (`exists` true else)
};

// Opens a file for writing that is its owner's alone: on POSIX mode 0600
// for a new file and a symbolic link at the path refused; on Windows the
// file is opened without sharing, so no other process reads it while the
// tool writes it, and a link (reparse point) is refused. nullptr with
// `error` set on failure (`notRegular` for Append on something else than a
// regular file).
FILE* OpenPrivateFile(const std::string& path, Create how, bool& exists, bool& notRegular, std::string& error);

// Whether users other than the owner may read the open file. On POSIX:
// group or other permission bits; `MakePrivate` clears them. On Windows the
// folder's access list decides, which the tool does not rewrite: false, and
// MakePrivate does nothing.
bool ReadableByOthers(FILE* f);
bool MakePrivate(FILE* f, std::string& error);

// 0 when this process may send ICMP echo requests, else the error of the
// refusal (POSIX: neither a raw nor an unprivileged ICMP socket; Windows:
// IcmpSendEcho2 needs no rights, always 0).
int IcmpRefused();

}  // namespace Tarnwick::RdrAccess::Tool::Host
