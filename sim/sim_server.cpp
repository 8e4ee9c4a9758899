// Transports of the simulator: a pseudo-terminal and a TCP listener on
// 127.0.0.1, each served by threads of its own, with optional pacing at a
// serial line's rate.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <list>
#include <thread>

#include "sim/sim_internal.h"
#include "sim/sim_reply_writer.h"
#include "sim/sim_socket.h"

namespace Tarnwick::RdrAccess::Sim {

using Clock = std::chrono::steady_clock;

std::string ErrnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

void SetNonBlocking(int fd) {
    const int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// A receive stamp older than this is not believed (the wall clock was set).
constexpr int64_t kMaxStampAgeNs = 10'000'000;

bool StampReceives(int fd) {
    const int one = 1;
    return setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one) == 0;
}

ssize_t ReceiveStamped(int fd, bool stamped, std::vector<uint8_t>& buf, Clock::time_point& arrived) {
    if (!stamped) return read(fd, buf.data(), buf.size());
    iovec iov{buf.data(), buf.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd, &msg, 0);
    if (n <= 0) return n;
    const auto steadyNow = Clock::now();
    timespec realNow{};
    clock_gettime(CLOCK_REALTIME, &realNow);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SO_TIMESTAMPNS) continue;
        timespec stamp{};
        std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
        const int64_t ageNs = (static_cast<int64_t>(realNow.tv_sec) - stamp.tv_sec) * 1'000'000'000LL +
                              (realNow.tv_nsec - stamp.tv_nsec);
        // The stamp is on the wall clock: one that is in the future or
        // far back (the clock was set meanwhile) is not used.
        if (ageNs >= 0 && ageNs < kMaxStampAgeNs) arrived = steadyNow - std::chrono::nanoseconds(ageNs);
    }
    return n;
}

int Listen(uint16_t port, std::string* error) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        if (error) *error = ErrnoText("socket");
        return -1;
    }
    const int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s, 8) != 0) {
        if (error) *error = ErrnoText("bind/listen on 127.0.0.1");
        close(s);
        return -1;
    }
    return s;
}


namespace {
// Serves one host connection (a pty master or an accepted socket) until the
// peer goes away for good or the server stops.
class Connection : public SimReplyWriter<Connection> {
public:
    Connection(SimLine& line, int fd, int stopFd, bool isPty)
        : SimReplyWriter(line), m_fd(fd), m_stopFd(stopFd), m_isPty(isPty) {}

    void Run() {
        // Pacing waits for instants a few microseconds apart.
        prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
        if (!m_isPty) m_stamped = StampReceives(m_fd);
        std::vector<uint8_t> buf(4096);
        auto emit = [this](SimReplyPlan&& plan) { Send(plan); };
        while (!Stopping()) {
            const int timeoutMs =
                m_session.InFrame() ? static_cast<int>((m_line.GetFrameGapUs() + 999) / 1000) : -1;
            pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_stopFd, POLLIN, 0}};
            const int r = poll(fds, 2, timeoutMs);
            if (r < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            if (r == 0) {
                m_session.Idle();
                continue;
            }
            if (fds[0].revents & POLLIN) {
                Clock::time_point arrived{};
                const ssize_t n = Receive(buf, arrived);
                if (n > 0) {
                    m_session.Feed(buf.data(), static_cast<size_t>(n), emit, false, arrived);
                    if (m_dropped) return;
                    DrainBacklog(emit);
                    if (m_dropped) return;
                    continue;
                }
                if (n == 0 && !m_isPty) return;  // the host closed the connection
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                if (!m_isPty) return;
            }
            if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
                if (!m_isPty) return;
                // No host has the terminal open: look again shortly.
                m_session.Idle();
                pollfd stop{m_stopFd, POLLIN, 0};
                poll(&stop, 1, 10);
            }
        }
    }

private:
    friend class SimReplyWriter<Connection>;

    ssize_t Receive(std::vector<uint8_t>& buf, Clock::time_point& arrived) {
        return ReceiveStamped(m_fd, m_stamped, buf, arrived);
    }

    bool Stopping() const {
        pollfd p{m_stopFd, POLLIN, 0};
        return poll(&p, 1, 0) > 0;
    }

    // Waits until `until`, reading what the host sends meanwhile into the
    // backlog (or dropping it). Returns false when the server stops.
    bool WaitUntil(Clock::time_point until, bool keepInput) {
        // A sleeping thread wakes some tens of microseconds late; the last
        // stretch before the instant is waited out awake, so a paced line
        // keeps its rate instead of adding a wake-up per byte.
        constexpr auto kAwake = std::chrono::microseconds(80);
        for (;;) {
            const auto now = Clock::now();
            if (now >= until) return true;
            if (until - now <= kAwake) {
                for (int guard = 0; guard < 10'000'000 && Clock::now() < until; ++guard) {
                }
                return true;
            }
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(until - kAwake - now).count();
            timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
            pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_stopFd, POLLIN, 0}};
            const int r = ppoll(fds, 2, &ts, nullptr);
            if (r < 0 && errno != EINTR) return false;
            if (r > 0 && fds[1].revents) return false;
            if (r > 0 && (fds[0].revents & POLLIN)) ReadInput(keepInput);
            if (r > 0 && !(fds[0].revents & POLLIN) && (fds[0].revents & (POLLHUP | POLLERR))) {
                // A vanished peer: finish the wait without spinning.
                std::this_thread::sleep_until(until);
                return true;
            }
        }
    }

    void ReadInput(bool keep) {
        uint8_t tmp[1024];
        const ssize_t n = read(m_fd, tmp, sizeof tmp);
        if (n > 0 && keep) m_backlog.insert(m_backlog.end(), tmp, tmp + n);
    }

    // Writes all of `data`, waiting for room when the peer is slow. A host
    // that went away ends the write (never a SIGPIPE).
    bool WriteAll(const uint8_t* data, size_t n) {
        size_t done = 0;
        for (int guard = 0; done < n && guard < 100000; ++guard) {
            const ssize_t w = m_isPty ? write(m_fd, data + done, n - done)
                                      : send(m_fd, data + done, n - done, MSG_NOSIGNAL);
            if (w > 0) {
                done += static_cast<size_t>(w);
                continue;
            }
            if (w < 0 && errno != EAGAIN && errno != EINTR) return false;
            pollfd fds[2] = {{m_fd, POLLOUT, 0}, {m_stopFd, POLLIN, 0}};
            if (poll(fds, 2, 1000) <= 0 || fds[1].revents) return false;
        }
        return done == n;
    }

    void TakeWaitingInput() {
        if (ReadablePending()) ReadInput(true);
    }

    bool ReadablePending() const {
        pollfd p{m_fd, POLLIN, 0};
        return poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
    }

    int m_fd;
    int m_stopFd;
    bool m_isPty;
    bool m_stamped = false;
};

// Waits `ms` or until `stopFd` is set; false when it was set.
bool AwayFor(uint32_t ms, int stopFd) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    for (int guard = 0; guard < 100000; ++guard) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return true;
        pollfd p{stopFd, POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(left));
        if (r > 0) return false;
        if (r < 0 && errno != EINTR) return false;
    }
    return true;
}

// A new pseudo-terminal in raw mode: the master (non-blocking) and the
// slave's path, or -1.
int NewPty(std::string& path, std::string* error) {
    int master = -1;
    int slave = -1;
    char name[256] = {0};
    termios raw{};
    cfmakeraw(&raw);
    if (openpty(&master, &slave, name, &raw, nullptr) != 0) {
        if (error) *error = ErrnoText("openpty");
        return -1;
    }
    fcntl(master, F_SETFD, FD_CLOEXEC);
    // The terminal keeps its raw settings after the last host closes it.
    close(slave);
    SetNonBlocking(master);
    path = name;
    return master;
}

// Points the symbolic link `link` at `target`, replacing it in one step.
bool PointLink(const std::string& link, const std::string& target, std::string* error) {
    const std::string tmp = link + ".new";
    unlink(tmp.c_str());
    if (symlink(target.c_str(), tmp.c_str()) != 0 || rename(tmp.c_str(), link.c_str()) != 0) {
        if (error) *error = ErrnoText("symlink");
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace

struct SimServer::Impl {
    explicit Impl(SimLine& l) : line(l) {}
    ~Impl() { Stop(); }

    void Stop() {
        if (stopFd >= 0) {
            const uint64_t one = 1;
            [[maybe_unused]] ssize_t w = write(stopFd, &one, sizeof one);
        }
        if (thread.joinable()) thread.join();
        for (auto& c : conns) {
            if (c.thread.joinable()) c.thread.join();
        }
        conns.clear();
        if (fd >= 0) close(fd);
        fd = -1;
        if (stopFd >= 0) close(stopFd);
        stopFd = -1;
        if (wakeFd >= 0) close(wakeFd);
        wakeFd = -1;
        if (!linkPath.empty()) unlink(linkPath.c_str());
        linkPath.clear();
        for (SimPort& p : ports) {
            if (p.fd >= 0) close(p.fd);
            p.fd = -1;
        }
    }

    // Serves the pty; a line dropped by a fault comes back on a new terminal
    // under the link (without a link the same terminal goes on serving).
    void ServePty() {
        for (int round = 0; round < 100000; ++round) {
            Connection c(line, fd, stopFd, true);
            c.Run();
            if (!c.Dropped()) return;
            if (linkPath.empty()) continue;
            if (c.AwayMs() != 0) {
                close(fd);
                fd = -1;
                unlink(linkPath.c_str());
                if (!AwayFor(c.AwayMs(), stopFd)) return;
            }
            // The new terminal is under the link before the old one hangs
            // up, so a host that reopens at once finds it.
            std::string path;
            const int next = NewPty(path, nullptr);
            if (next < 0 || !PointLink(linkPath, path, nullptr)) {
                if (next >= 0) close(next);
                return;
            }
            if (fd >= 0) close(fd);
            fd = next;
        }
    }

    SimLine& line;
    int fd = -1;  // pty master or listening socket
    int stopFd = -1;
    int wakeFd = -1;  // a connection asks the listener to go away for a while
    std::atomic<uint32_t> awayMs{0};
    std::string linkPath;  // a pty served under a link
    std::thread thread;
    struct Conn {
        std::thread thread;
        std::atomic<bool> done{false};
    };
    std::list<Conn> conns;  // touched by the accepting thread, then by Stop after joining it
    std::vector<SimPort> ports;  // a server of many lines
};

SimServer::SimServer() = default;

uint64_t SimServer::GetConnectionCount() const noexcept { return m_connections.load(); }

SimServer::~SimServer() { Stop(); }

void SimServer::Stop() {
    if (m_impl) m_impl->Stop();
}

std::unique_ptr<SimServer> SimServer::OpenPty(SimLine& line, std::string* error) {
    return OpenPtyLink(line, "", error);
}

std::unique_ptr<SimServer> SimServer::OpenPtyLink(SimLine& line, const std::string& linkPath,
                                                  std::string* error) {
    std::unique_ptr<SimServer> server(new SimServer());
    server->m_impl = std::make_unique<Impl>(line);
    Impl& impl = *server->m_impl;
    std::string name;
    impl.fd = NewPty(name, error);
    if (impl.fd < 0) return nullptr;
    impl.stopFd = eventfd(0, EFD_CLOEXEC);
    if (impl.stopFd < 0) {
        if (error) *error = ErrnoText("eventfd");
        return nullptr;
    }
    server->m_path = name;
    if (!linkPath.empty()) {
        if (!PointLink(linkPath, name, error)) return nullptr;
        impl.linkPath = linkPath;
        server->m_path = linkPath;
    }
    impl.thread = std::thread([&impl] { impl.ServePty(); });
    return server;
}

std::unique_ptr<SimServer> SimServer::OpenPair(SimLine& line, KyrNativeHandle* hostFd, std::string* error) {
    if (hostFd == nullptr) {
        if (error) *error = "no place for the host's end";
        return nullptr;
    }
    std::unique_ptr<SimServer> server(new SimServer());
    server->m_impl = std::make_unique<Impl>(line);
    Impl& impl = *server->m_impl;
    int fds[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        if (error) *error = ErrnoText("socketpair");
        return nullptr;
    }
    SetNonBlocking(fds[0]);
    impl.fd = fds[0];
    impl.stopFd = eventfd(0, EFD_CLOEXEC);
    if (impl.stopFd < 0) {
        close(fds[1]);
        if (error) *error = ErrnoText("eventfd");
        return nullptr;
    }
    *hostFd = fds[1];
    impl.thread = std::thread([&impl] {
        Connection c(impl.line, impl.fd, impl.stopFd, false);
        c.Run();
        // A fault that drops the line ends this end of the pair: the host
        // end sees the far end hang up.
        if (c.Dropped()) shutdown(impl.fd, SHUT_RDWR);
    });
    return server;
}

std::unique_ptr<SimServer> SimServer::ListenTcp(SimLine& line, uint16_t port, std::string* error) {
    std::unique_ptr<SimServer> server(new SimServer());
    server->m_impl = std::make_unique<Impl>(line);
    Impl& impl = *server->m_impl;
    impl.fd = Listen(port, error);
    if (impl.fd < 0) return nullptr;
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    getsockname(impl.fd, reinterpret_cast<sockaddr*>(&addr), &len);
    server->m_port = ntohs(addr.sin_port);
    impl.stopFd = eventfd(0, EFD_CLOEXEC);
    impl.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl.stopFd < 0 || impl.wakeFd < 0) {
        if (error) *error = ErrnoText("eventfd");
        return nullptr;
    }
    SimServer* self = server.get();
    impl.thread = std::thread([&impl, self] {
        for (;;) {
            pollfd fds[3] = {{impl.fd, POLLIN, 0}, {impl.stopFd, POLLIN, 0}, {impl.wakeFd, POLLIN, 0}};
            const int r = poll(fds, 3, -1);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 || fds[1].revents) return;
            if (fds[2].revents) {
                // The device went away: nothing listens until it is back.
                uint64_t v = 0;
                [[maybe_unused]] const ssize_t n = read(impl.wakeFd, &v, sizeof v);
                close(impl.fd);
                impl.fd = -1;
                if (!AwayFor(impl.awayMs.load(), impl.stopFd)) return;
                // The port may be held for a moment by the old listener.
                for (int attempt = 0; attempt < 200 && impl.fd < 0; ++attempt) {
                    impl.fd = Listen(self->m_port, nullptr);
                    if (impl.fd < 0 && !AwayFor(5, impl.stopFd)) return;
                }
                if (impl.fd < 0) return;
                continue;
            }
            const int c = accept4(impl.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (c < 0) continue;
            const int nodelay = 1;
            setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
            self->m_connections.fetch_add(1);
            // Threads of connections that ended are joined as new ones come.
            impl.conns.remove_if([](Impl::Conn& old) {
                if (!old.done.load()) return false;
                old.thread.join();
                return true;
            });
            Impl::Conn& conn = impl.conns.emplace_back();
            conn.thread = std::thread([&impl, &conn, c] {
                Connection served(impl.line, c, impl.stopFd, false);
                served.Run();
                close(c);
                if (served.Dropped() && served.AwayMs() != 0) {
                    impl.awayMs.store(served.AwayMs());
                    const uint64_t one = 1;
                    [[maybe_unused]] const ssize_t n = write(impl.wakeFd, &one, sizeof one);
                }
                conn.done.store(true);
            });
        }
    });
    return server;
}

std::unique_ptr<SimServer> SimServer::ListenTcpPorts(std::span<SimLine* const> lines, uint16_t firstPort,
                                                     std::string* error) {
    if (!PortsFit(lines.size(), firstPort, error)) return nullptr;
    std::unique_ptr<SimServer> server(new SimServer());
    server->m_impl = std::make_unique<Impl>(*lines[0]);
    Impl& impl = *server->m_impl;
    for (size_t i = 0; i < lines.size(); ++i) {
        const auto want = static_cast<uint16_t>(firstPort == 0 ? 0 : firstPort + i);
        std::string why;
        const int fd = Listen(want, &why);
        if (fd < 0) {
            if (error) *error = "port " + std::to_string(want) + ": " + why;
            return nullptr;
        }
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        impl.ports.push_back(SimPort{lines[i], ntohs(addr.sin_port), fd});
        server->m_ports.push_back(ntohs(addr.sin_port));
    }
    server->m_port = server->m_ports.front();
    impl.stopFd = eventfd(0, EFD_CLOEXEC);
    if (impl.stopFd < 0) {
        if (error) *error = ErrnoText("eventfd");
        return nullptr;
    }
    SimServer* self = server.get();
    impl.thread = std::thread([&impl, self] {
        prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
        ServePorts(impl.ports, impl.stopFd, self->m_connections);
    });
    return server;
}

}  // namespace Tarnwick::RdrAccess::Sim
