// Windows: the C runtime's descriptors in binary mode (the log writes its
// own "\r\n"), and MoveFileExA for the rotation, since rename() there does
// not replace an existing file.
#include "core/file_io.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>

namespace Tarnwick::RdrAccess::file_io {

int OpenForWrite(const std::string& path, bool append) noexcept {
    // A link (a reparse point) is refused, as O_NOFOLLOW does elsewhere.
    const DWORD attrs = ::GetFileAttributesA(path.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        errno = ELOOP;
        return -1;
    }
    const int mode = _O_WRONLY | _O_CREAT | _O_BINARY | _O_NOINHERIT | (append ? _O_APPEND : _O_TRUNC);
    return ::_open(path.c_str(), mode, _S_IREAD | _S_IWRITE);
}

bool WriteAll(int fd, const void* data, size_t n) noexcept {
    const auto* p = static_cast<const char*>(data);
    while (n > 0) {
        const unsigned chunk = n > 0x40000000u ? 0x40000000u : static_cast<unsigned>(n);
        const int w = ::_write(fd, p, chunk);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

void Close(int fd) noexcept {
    if (fd >= 0) ::_close(fd);
}

int64_t RegularFileSize(const std::string& path) noexcept {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return -1;
    if ((data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
        return -1;
    return (static_cast<int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

bool Replace(const std::string& from, const std::string& to) noexcept {
    return ::MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}


}  // namespace Tarnwick::RdrAccess::file_io
