// rdrctl: input files.
#include "tools/rdrctl/commands/inputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/rdrctl/app.h"

namespace Tarnwick::RdrAccess::Tool {

FILE* OpenInputFile(const std::string& path, const std::string& what) {
    if (path == "-") return stdin;
    const std::string head = what.empty() ? path : what + ": " + path;
    // O_NONBLOCK: opening a FIFO with no writer would wait for one.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        throw UsageError((what.empty() ? path : what + ": cannot read " + path) + ": " + std::strerror(errno));
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        throw UsageError(head + ": not a regular file");
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    FILE* f = fdopen(fd, "rb");
    if (f == nullptr) {
        const int e = errno;
        close(fd);
        throw UsageError(head + ": " + std::strerror(e));
    }
    return f;
}

}  // namespace Tarnwick::RdrAccess::Tool
