/*
 * Wraps the POSIX calls for opening, writing, measuring and renaming files, and reports failure
 * through return values.
 */
#include "core/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace Tarnwick::RdrAccess::file_io {

int OpenForWrite(const std::string& path, bool append) noexcept {
    const int mode = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    return ::open(path.c_str(), mode, 0600);
}

bool WriteAll(int fd, const void* data, size_t n) noexcept {
    const auto* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        // An interrupted write is repeated and a partial one goes on from where it stopped, so on
        // failure part of the data may already be in the file.
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

void Close(int fd) noexcept {
    if (fd >= 0) ::close(fd);
}

int64_t RegularFileSize(const std::string& path) noexcept {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return static_cast<int64_t>(st.st_size);
}

bool Replace(const std::string& from, const std::string& to) noexcept {
    // The rename works within one file system only; across two it fails.
    return std::rename(from.c_str(), to.c_str()) == 0;
}


}  // namespace Tarnwick::RdrAccess::file_io
