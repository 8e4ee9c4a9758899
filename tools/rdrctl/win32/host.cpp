// rdrctl: the Windows form of tools/rdrctl/host.h.
#include "tools/rdrctl/host.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstring>

namespace Tarnwick::RdrAccess::Tool::Host {

// Answers the same questions as the POSIX form, with Win32 calls. Files are opened as handles,
// checked with IsDiskFile and then wrapped by HandleFile in a FILE that the caller closes. Links
// are opened as themselves and not followed, so that the check can refuse them. The questions
// about file modes and ICMP sockets have fixed answers here. CheckOutputPath joins paths with the
// first separator and splits them at either.
const char kPathSeparators[] = "\\/";
namespace {

// A FILE over a Win32 handle; the handle is closed with it.
FILE* HandleFile(HANDLE h, int flags, const char* mode, std::string& error) {
    // On success the descriptor owns the handle, and later the FILE owns the descriptor. So each
    // failure closes only the outermost owner: the handle here, the descriptor after a failed
    // _fdopen.
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), flags);
    if (fd < 0) {
        error = std::strerror(errno);
        ::CloseHandle(h);
        return nullptr;
    }
    FILE* f = ::_fdopen(fd, mode);
    if (f == nullptr) {
        error = std::strerror(errno);
        ::_close(fd);
    }
    return f;
}

// Only a file on a disk counts as a regular file: a pipe, the console and a
// device (NUL, COMn) do not.
bool IsDiskFile(HANDLE h) {
    if (::GetFileType(h) != FILE_TYPE_DISK) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    // The handle may stand for a link itself, because the openers do not follow links; the reparse
    // point attribute shows that.
    return ::GetFileInformationByHandle(h, &info) != 0 &&
           (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

}  // namespace

void IgnoreWriteSignals() {
    // A write to a closed pipe fails with ERROR_NO_DATA (EPIPE in the C
    // runtime); no signal ends the process.
}

bool IsTerminal(FILE* f) { return f != nullptr && ::_isatty(::_fileno(f)) != 0; }

std::string ErrorText(int32_t code) {
    char* buf = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address in `buf`, hence
    // the cast and the LocalFree below. IGNORE_INSERTS leaves placeholders such as %1 alone, since
    // no arguments are passed for them.
    const DWORD n = ::FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                         FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<LPSTR>(&buf), 0, nullptr);
    std::string text = n > 0 && buf != nullptr ? std::string(buf, n) : "Windows error " + std::to_string(code);
    if (buf != nullptr) ::LocalFree(buf);
    // System messages end with a full stop and a line break, which would split the tool's own
    // line: "Access is denied.\r\n" becomes "Access is denied".
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
        text.pop_back();
    }
    return text;
}

bool InspectPath(const std::string& path, PathKind& kind, std::string& error) {
    const DWORD a = ::GetFileAttributesA(path.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) {
        const DWORD e = ::GetLastError();
        // A missing directory on the way counts as Missing too; CheckOutputPath finds that out
        // when it asks about the directory.
        if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) {
            kind = PathKind::Missing;
            return true;
        }
        error = ErrorText(static_cast<int32_t>(e));
        return false;
    }
    // The link test comes first because a link to a directory carries both attributes and would
    // otherwise pass as a directory.
    kind = (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? PathKind::Link
           : (a & FILE_ATTRIBUTE_DIRECTORY) != 0   ? PathKind::Directory
           : (a & FILE_ATTRIBUTE_DEVICE) != 0      ? PathKind::Other
                                                   : PathKind::Regular;
    return true;
}

FILE* OpenRegularForReading(const std::string& path, bool& notRegular, std::string& error) {
    notRegular = false;
    // Other processes may read the file meanwhile but not open it for writing.
    const HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        // Kept at once, because the GetFileAttributesA call below can replace the last error.
        const DWORD e = ::GetLastError();
        // A directory is refused by CreateFileA itself (access denied).
        const DWORD a = ::GetFileAttributesA(path.c_str());
        // Access denied alone may also be a matter of permissions, so the attributes must confirm
        // that it is a directory.
        if (e == ERROR_ACCESS_DENIED && a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            notRegular = true;
            error = "not a regular file";
            return nullptr;
        }
        error = ErrorText(static_cast<int32_t>(e));
        return nullptr;
    }
    if (!IsDiskFile(h)) {
        ::CloseHandle(h);
        notRegular = true;
        error = "not a regular file";
        return nullptr;
    }
    // Binary mode keeps the bytes as they are: no line end translation, and Ctrl-Z does not end
    // the input.
    return HandleFile(h, _O_RDONLY | _O_BINARY, "rb", error);
}

std::tm LocalTime(std::time_t t) {
    std::tm local{};
    ::localtime_s(&local, &t);
    return local;
}

int64_t FileSize(FILE* f) {
    const HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(f)));
    LARGE_INTEGER size{};
    // A pipe or the console has no size to give; -1 lets ReadFileText go on and count while it
    // reads.
    if (h == INVALID_HANDLE_VALUE || ::GetFileType(h) != FILE_TYPE_DISK || ::GetFileSizeEx(h, &size) == 0) return -1;
    return static_cast<int64_t>(size.QuadPart);
}

FILE* OpenPrivateFile(const std::string& path, Create how, bool& exists, bool& notRegular, std::string& error) {
    exists = false;
    notRegular = false;
    PathKind kind = PathKind::Missing;
    std::string ignored;
    // If the path cannot be examined, the open below goes ahead and reports its own error.
    if (InspectPath(path, kind, ignored) && kind == PathKind::Link) {
        error = "is a symbolic link";
        return nullptr;
    }
    // New fails if the file exists, Append opens or creates it, and Truncate creates it or empties
    // what is there.
    const DWORD disposition = how == Create::New ? CREATE_NEW : how == Create::Append ? OPEN_ALWAYS : CREATE_ALWAYS;
    // FILE_APPEND_DATA without the right to write data lets the handle add at the end but not
    // overwrite what is there.
    const DWORD access = how == Create::Append ? FILE_APPEND_DATA : GENERIC_WRITE;
    // No sharing: while the tool writes the file no other process opens it.
    const HANDLE h = ::CreateFileA(path.c_str(), access, 0, nullptr, disposition,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = ::GetLastError();
        exists = e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS;
        error = ErrorText(static_cast<int32_t>(e));
        return nullptr;
    }
    if (!IsDiskFile(h)) {
        ::CloseHandle(h);
        notRegular = true;
        error = "not a regular file";
        return nullptr;
    }
    return HandleFile(h, how == Create::Append ? _O_APPEND | _O_BINARY : _O_BINARY, how == Create::Append ? "ab" : "wb",
                      error);
}

// With this fixed answer PrepareTraceFile never reaches MakePrivate or its note about the mode.
bool ReadableByOthers(FILE*) { return false; }

bool MakePrivate(FILE*, std::string&) { return true; }

// No socket is tried; 0 is also what the POSIX form returns when one could be opened.
int IcmpRefused() { return 0; }

}  // namespace Tarnwick::RdrAccess::Tool::Host
