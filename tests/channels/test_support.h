// Helpers of the channel tests: pseudo-terminal pairs, descriptor counting,
// bounded waits.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace chantest {

// A pseudo-terminal pair in raw mode. The destructor closes what is still open.
struct PtyPair {
    int master = -1;
    int slave = -1;
    std::string slavePath;

    PtyPair() {
        char name[256] = {};
        termios tio{};
        ::cfmakeraw(&tio);
        if (::openpty(&master, &slave, name, &tio, nullptr) == 0) {
            slavePath = name;
            ::fcntl(master, F_SETFD, FD_CLOEXEC);
            ::fcntl(slave, F_SETFD, FD_CLOEXEC);
        }
    }
    ~PtyPair() {
        CloseMaster();
        CloseSlave();
    }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool ok() const { return master >= 0 && slave >= 0; }
    void CloseMaster() {
        if (master >= 0) ::close(master);
        master = -1;
    }
    void CloseSlave() {
        if (slave >= 0) ::close(slave);
        slave = -1;
    }
};

// Number of open descriptors of this process.
inline int OpenFdCount() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d) != nullptr) ++n;
        ::closedir(d);
    }
    return n;
}

// What each open descriptor of the process refers to ("3=/dev/pts/4 ..."),
// for failure messages.
inline std::string OpenFdNames() {
    std::string out;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (const dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            char target[256] = {0};
            const std::string link = std::string("/proc/self/fd/") + e->d_name;
            const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            out += std::string(e->d_name) + "=" + (n > 0 ? std::string(target, static_cast<size_t>(n)) : "?") + " ";
        }
        ::closedir(d);
    }
    return out;
}

// The descriptors of the kinds the channels open (terminals, sockets, event
// descriptors), sorted: what a channel may leak. Files and pipes the test
// runner or the sanitizer runtime hold are left out.
inline std::vector<std::string> ChannelKindFds() {
    std::vector<std::string> out;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (const dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            char target[256] = {0};
            const std::string link = std::string("/proc/self/fd/") + e->d_name;
            const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            const std::string t(target, static_cast<size_t>(n));
            if (t.rfind("/dev/pts/", 0) == 0 || t == "/dev/ptmx" || t.rfind("socket:", 0) == 0 ||
                t.rfind("anon_inode:", 0) == 0) {
                out.push_back(std::string(e->d_name) + "=" + t);
            }
        }
        ::closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Writes all of `data` to `fd` (blocking descriptor), within 5 s.
inline bool WriteAll(int fd, const std::vector<uint8_t>& data) {
    size_t done = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (done < data.size() && std::chrono::steady_clock::now() < end) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n > 0) done += static_cast<size_t>(n);
        else if (n < 0 && errno != EINTR && errno != EAGAIN) return false;
    }
    return done == data.size();
}

// Reads exactly `n` bytes from `fd` within `ms` milliseconds (fewer on time-out).
inline std::vector<uint8_t> ReadN(int fd, size_t n, int ms = 5000) {
    std::vector<uint8_t> out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (out.size() < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              end - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        uint8_t buf[4096];
        const ssize_t got = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
        if (got <= 0) break;
        out.insert(out.end(), buf, buf + got);
    }
    return out;
}

// Waits up to `ms` for `fd` to become readable.
inline bool WaitReadable(int fd, int ms = 5000) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
}

inline int64_t ElapsedMs(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now() - since)
        .count();
}

}  // namespace chantest
