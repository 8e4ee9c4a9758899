// rdrctl: the POSIX form of tools/rdrctl/host.h.
#include "tools/rdrctl/host.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace Tarnwick::RdrAccess::Tool::Host {

// Answers the tool's questions about terminals, paths, files and ICMP sockets with POSIX calls.
// The openers and InspectPath report a failure through their return value and leave its text in
// `error`. Where an opener insists on a regular file, it opens first and then examines the
// descriptor, so the answer holds for the file really open even if the path changes meanwhile. A
// FILE returned belongs to the caller, who closes it.
const char kPathSeparators[] = "/";

void IgnoreWriteSignals() {
    // By default these signals end the process on a write to a closed pipe or past the file size
    // limit. Ignored, they let the write fail with EPIPE or EFBIG, which can be reported.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

bool IsTerminal(FILE* f) { return f != nullptr && isatty(fileno(f)) == 1; }

std::string ErrorText(int32_t code) { return std::strerror(static_cast<int>(code)); }

bool InspectPath(const std::string& path, PathKind& kind, std::string& error) {
    struct stat st {};
    // lstat does not follow a link at the end of the path, so even a link whose target is gone is
    // reported as Link.
    if (lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            kind = PathKind::Missing;
            return true;
        }
        error = std::strerror(errno);
        return false;
    }
    kind = S_ISLNK(st.st_mode)   ? PathKind::Link
           : S_ISREG(st.st_mode) ? PathKind::Regular
           : S_ISDIR(st.st_mode) ? PathKind::Directory
                                 : PathKind::Other;
    return true;
}

FILE* OpenRegularForReading(const std::string& path, bool& notRegular, std::string& error) {
    notRegular = false;
    // O_NONBLOCK: opening a FIFO with no writer would wait for one.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        notRegular = true;
        error = "not a regular file";
        return nullptr;
    }
    const int flags = fcntl(fd, F_GETFL);
    // Non-blocking mode was wanted for the open alone.
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    FILE* f = fdopen(fd, "rb");
    // Until fdopen succeeds the descriptor is still ours to close; afterwards fclose does it.
    if (f == nullptr) {
        error = std::strerror(errno);
        close(fd);
    }
    return f;
}

std::tm LocalTime(std::time_t t) {
    std::tm local{};
    localtime_r(&t, &local);
    return local;
}

int64_t FileSize(FILE* f) {
    struct stat st {};
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return static_cast<int64_t>(st.st_size);
}

FILE* OpenPrivateFile(const std::string& path, Create how, bool& exists, bool& notRegular, std::string& error) {
    exists = false;
    notRegular = false;
    // O_NOFOLLOW makes the open fail when the last part of the path is a link.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
    switch (how) {
        case Create::Truncate: flags |= O_TRUNC; break;
        // O_NONBLOCK: a FIFO put at the path is refused below, not waited on.
        case Create::Append: flags |= O_APPEND | O_NONBLOCK; break;
        case Create::New: flags |= O_EXCL; break;
    }
    // The mode applies only to a file created here. An existing file keeps its own, which is why
    // PrepareTraceFile checks it afterwards.
    const int fd = open(path.c_str(), flags, 0600);
    if (fd < 0) {
        exists = errno == EEXIST;
        error = std::strerror(errno);
        return nullptr;
    }
    if (how == Create::Append) {
        struct stat st {};
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            close(fd);
            notRegular = true;
            error = "not a regular file";
            return nullptr;
        }
        // Drops O_NONBLOCK and keeps O_APPEND; F_SETFL leaves the access mode as it is.
        fcntl(fd, F_SETFL, O_APPEND);
    }
    FILE* f = fdopen(fd, how == Create::Append ? "ab" : "wb");
    if (f == nullptr) {
        error = std::strerror(errno);
        close(fd);
    }
    return f;
}

bool ReadableByOthers(FILE* f) {
    struct stat st {};
    // Any permission for group or others counts, not reading alone: 0620 & 077 is 020, so the
    // answer is true.
    return f != nullptr && fstat(fileno(f), &st) == 0 && (st.st_mode & 077) != 0;
}

bool MakePrivate(FILE* f, std::string& error) {
    if (fchmod(fileno(f), 0600) == 0) return true;
    error = std::strerror(errno);
    return false;
}

int IcmpRefused() {
    int err = 0;
    // One kind of socket that opens is enough for 0. If both are refused, the error of the second,
    // SOCK_DGRAM, is returned.
    for (int type : {SOCK_RAW, SOCK_DGRAM}) {
        const int s = ::socket(AF_INET, type | SOCK_CLOEXEC, IPPROTO_ICMP);
        if (s >= 0) {
            ::close(s);
            return 0;
        }
        err = errno;
    }
    return err;
}

}  // namespace Tarnwick::RdrAccess::Tool::Host
