// Files of the traffic log and of the frame capture: the few operations
// they need, for each platform. Private to the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

namespace Tarnwick::RdrAccess::file_io {

// Opens `path` for writing, creating it with rights for its owner alone and
// never through a symbolic link; `append` adds at the end, otherwise the file
// is emptied. Returns a descriptor, or -1 with errno set.
int OpenForWrite(const std::string& path, bool append) noexcept;
// Writes all `n` bytes; false (errno set) when the file refuses them.
bool WriteAll(int fd, const void* data, size_t n) noexcept;
void Close(int fd) noexcept;
// The size of the regular file `path`, or -1 when there is none (missing,
// a folder, a link).
int64_t RegularFileSize(const std::string& path) noexcept;
// Moves `from` to `to`, replacing `to`, in one step.
bool Replace(const std::string& from, const std::string& to) noexcept;

}  // namespace Tarnwick::RdrAccess::file_io
