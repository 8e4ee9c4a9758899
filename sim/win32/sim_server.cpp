// The simulator's server on Windows: loopback TCP (Winsock 2.2). Windows has
// no pseudo-terminals, so OpenPty and OpenPtyLink report that; OpenPair is
// a connected pair of loopback sockets. Waits are WSAPoll calls in short
// slices between which the stop flag is looked at.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <list>
#include <thread>

#include "sim/sim_internal.h"
#include "sim/sim_reply_writer.h"

namespace Tarnwick::RdrAccess::Sim {

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSliceMs = 10;

std::string WsaText(const char* what) { return std::string(what) + ": Winsock error " + std::to_string(::WSAGetLastError()); }

bool StartWinsock() {
    static const bool ok = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ok;
}

class Connection : public SimReplyWriter<Connection> {
public:
    Connection(SimLine& line, SOCKET s, const std::atomic<bool>& stop)
        : SimReplyWriter(line), m_s(s), m_stop(stop) {}

    void Run() {
        std::vector<uint8_t> buf(4096);
        auto emit = [this](SimReplyPlan&& plan) { Send(plan); };
        while (!m_stop.load()) {
            const int timeoutMs =
                m_session.InFrame() ? static_cast<int>((m_line.GetFrameGapUs() + 999) / 1000) : kSliceMs;
            WSAPOLLFD p{m_s, POLLRDNORM, 0};
            const int r = ::WSAPoll(&p, 1, std::min(timeoutMs, kSliceMs));
            if (r < 0) return;
            if (r == 0) {
                if (m_session.InFrame()) m_session.Idle();
                continue;
            }
            if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (p.revents & POLLRDNORM) == 0) return;
            const int n = ::recv(m_s, reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()), 0);
            if (n <= 0) return;  // the host closed the connection
            m_session.Feed(buf.data(), static_cast<size_t>(n), emit, false, Clock::now());
            if (m_dropped) return;
            DrainBacklog(emit);
            if (m_dropped) return;
        }
    }

private:
    friend class SimReplyWriter<Connection>;

    // Waits until `until`, keeping what arrives meanwhile when `keepInput`.
    bool WaitUntil(Clock::time_point until, bool keepInput) {
        for (;;) {
            if (m_stop.load()) return false;
            const auto now = Clock::now();
            if (now >= until) return true;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
            if (left < 2) {
                for (int guard = 0; guard < 10'000'000 && Clock::now() < until; ++guard) {
                }
                return true;
            }
            WSAPOLLFD p{m_s, POLLRDNORM, 0};
            const int r = ::WSAPoll(&p, 1, static_cast<int>(std::min<int64_t>(left - 1, kSliceMs)));
            if (r < 0) return false;
            if (r > 0 && (p.revents & POLLRDNORM) != 0) ReadInput(keepInput);
            if (r > 0 && (p.revents & POLLRDNORM) == 0) {
                std::this_thread::sleep_until(until);
                return true;
            }
        }
    }

    void ReadInput(bool keep) {
        char tmp[1024];
        const int n = ::recv(m_s, tmp, sizeof tmp, 0);
        if (n > 0 && keep) m_backlog.insert(m_backlog.end(), tmp, tmp + n);
    }

    bool WriteAll(const uint8_t* data, size_t n) {
        size_t done = 0;
        for (int guard = 0; done < n && guard < 100000 && !m_stop.load(); ++guard) {
            const int w = ::send(m_s, reinterpret_cast<const char*>(data + done), static_cast<int>(n - done), 0);
            if (w <= 0) return false;
            done += static_cast<size_t>(w);
        }
        return done == n;
    }

    // A reply waits for nothing already sent: the host's input is read by
    // the waits around it.
    void TakeWaitingInput() {}

    SOCKET m_s;
    const std::atomic<bool>& m_stop;
};

bool AwayFor(uint32_t ms, const std::atomic<bool>& stop) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < until) {
        if (stop.load()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(
            kSliceMs, std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count() + 1)));
    }
    return true;
}

SOCKET Listen(uint16_t port, std::string* error) {
    const SOCKET s = ::WSASocketA(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        if (error) *error = WsaText("socket");
        return INVALID_SOCKET;
    }
    // The port stays this server's: no other program may bind it meanwhile.
    const BOOL one = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 8) != 0) {
        if (error) *error = WsaText("bind/listen on 127.0.0.1");
        ::closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

void NoDelay(SOCKET s) {
    const BOOL one = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

}  // namespace

struct SimServer::Impl {
    explicit Impl(SimLine& l) : line(l) {}
    ~Impl() { Stop(); }

    void Stop() {
        stop.store(true);
        if (thread.joinable()) thread.join();
        for (auto& c : conns) {
            if (c.thread.joinable()) c.thread.join();
        }
        conns.clear();
        if (listener != INVALID_SOCKET) ::closesocket(listener);
        listener = INVALID_SOCKET;
        if (served != INVALID_SOCKET) ::closesocket(served);
        served = INVALID_SOCKET;
        for (auto& part : parts) part->Stop();
    }

    SimLine& line;
    std::atomic<bool> stop{false};
    SOCKET listener = INVALID_SOCKET;
    SOCKET served = INVALID_SOCKET;  // the server's end of a pair
    std::atomic<uint32_t> awayMs{0};
    std::atomic<bool> away{false};
    std::thread thread;
    struct Conn {
        std::thread thread;
        std::atomic<bool> done{false};
    };
    std::list<Conn> conns;
    // A server of many lines: here a listener with its threads per line.
    std::vector<std::unique_ptr<SimServer>> parts;
};

SimServer::SimServer() = default;

uint64_t SimServer::GetConnectionCount() const noexcept {
    uint64_t n = m_connections.load();
    if (m_impl) {
        for (const auto& part : m_impl->parts) n += part->GetConnectionCount();
    }
    return n;
}

SimServer::~SimServer() { Stop(); }

void SimServer::Stop() {
    if (m_impl) m_impl->Stop();
}

std::unique_ptr<SimServer> SimServer::OpenPty(SimLine& line, std::string* error) {
    return OpenPtyLink(line, "", error);
}

std::unique_ptr<SimServer> SimServer::OpenPtyLink(SimLine& /*line*/, const std::string& /*linkPath*/,
                                                  std::string* error) {
    if (error) *error = "pseudo-terminals are not available on Windows: serve the line with --tcp";
    return nullptr;
}

std::unique_ptr<SimServer> SimServer::OpenPair(SimLine& line, KyrNativeHandle* hostFd, std::string* error) {
    if (hostFd == nullptr) {
        if (error) *error = "no place for the host's end";
        return nullptr;
    }
    if (!StartWinsock()) {
        if (error) *error = WsaText("WSAStartup");
        return nullptr;
    }
    const SOCKET l = Listen(0, error);
    if (l == INVALID_SOCKET) return nullptr;
    sockaddr_in addr{};
    int len = sizeof addr;
    ::getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len);
    // The host's end is overlapped, as the network channel's sockets are.
    const SOCKET host = ::WSASocketA(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (host == INVALID_SOCKET || ::connect(host, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (error) *error = WsaText("connect");
        if (host != INVALID_SOCKET) ::closesocket(host);
        ::closesocket(l);
        return nullptr;
    }
    const SOCKET s = ::accept(l, nullptr, nullptr);
    ::closesocket(l);
    if (s == INVALID_SOCKET) {
        if (error) *error = WsaText("accept");
        ::closesocket(host);
        return nullptr;
    }
    NoDelay(s);
    NoDelay(host);
    std::unique_ptr<SimServer> server(new SimServer());
    server->m_impl = std::make_unique<Impl>(line);
    Impl& impl = *server->m_impl;
    impl.served = s;
    *hostFd = static_cast<KyrNativeHandle>(host);
    impl.thread = std::thread([&impl] {
        Connection c(impl.line, impl.served, impl.stop);
        c.Run();
        if (c.Dropped()) ::shutdown(impl.served, SD_BOTH);
    });
    return server;
}

std::unique_ptr<SimServer> SimServer::ListenTcp(SimLine& line, uint16_t port, std::string* error) {
    if (!StartWinsock()) {
        if (error) *error = WsaText("WSAStartup");
        return nullptr;
    }
    std::unique_ptr<SimServer> server(new SimServer());
    server->m_impl = std::make_unique<Impl>(line);
    Impl& impl = *server->m_impl;
    impl.listener = Listen(port, error);
    if (impl.listener == INVALID_SOCKET) return nullptr;
    sockaddr_in addr{};
    int len = sizeof addr;
    ::getsockname(impl.listener, reinterpret_cast<sockaddr*>(&addr), &len);
    server->m_port = ntohs(addr.sin_port);
    SimServer* self = server.get();
    impl.thread = std::thread([&impl, self] {
        while (!impl.stop.load()) {
            if (impl.away.exchange(false)) {
                // A dropped line takes the adaptor away for a while.
                ::closesocket(impl.listener);
                impl.listener = INVALID_SOCKET;
                if (!AwayFor(impl.awayMs.load(), impl.stop)) return;
                for (int attempt = 0; attempt < 200 && impl.listener == INVALID_SOCKET; ++attempt) {
                    impl.listener = Listen(self->m_port, nullptr);
                    if (impl.listener == INVALID_SOCKET && !AwayFor(5, impl.stop)) return;
                }
                if (impl.listener == INVALID_SOCKET) return;
                continue;
            }
            WSAPOLLFD p{impl.listener, POLLRDNORM, 0};
            const int r = ::WSAPoll(&p, 1, kSliceMs);
            if (r < 0) return;
            if (r == 0) continue;
            const SOCKET c = ::accept(impl.listener, nullptr, nullptr);
            if (c == INVALID_SOCKET) continue;
            NoDelay(c);
            self->m_connections.fetch_add(1);
            impl.conns.remove_if([](Impl::Conn& old) {
                if (!old.done.load()) return false;
                old.thread.join();
                return true;
            });
            Impl::Conn& conn = impl.conns.emplace_back();
            conn.thread = std::thread([&impl, &conn, c] {
                Connection servedConn(impl.line, c, impl.stop);
                servedConn.Run();
                ::closesocket(c);
                if (servedConn.Dropped() && servedConn.AwayMs() != 0) {
                    impl.awayMs.store(servedConn.AwayMs());
                    impl.away.store(true);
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
    for (size_t i = 0; i < lines.size(); ++i) {
        const auto want = static_cast<uint16_t>(firstPort == 0 ? 0 : firstPort + i);
        std::string why;
        auto part = ListenTcp(*lines[i], want, &why);
        if (!part) {
            if (error) *error = "port " + std::to_string(want) + ": " + why;
            return nullptr;
        }
        server->m_ports.push_back(part->Port());
        server->m_impl->parts.push_back(std::move(part));
    }
    server->m_port = server->m_ports.front();
    return server;
}

}  // namespace Tarnwick::RdrAccess::Sim
