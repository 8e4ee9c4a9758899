// Many lines from one thread: a TCP listener per line and every connection
// accepted on them served by one poll loop. A connection never blocks the
// loop: a reply is a schedule of bytes (paced, slow, late, followed by
// garbage) that the loop writes as each byte falls due, and what the host
// sends while a reply is due waits in a backlog, as on the line served by a
// thread of its own (sim/sim_server.cpp).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <list>
#include <memory>

#include "sim/sim_socket.h"

namespace Tarnwick::RdrAccess::Sim {

namespace {

using Clock = std::chrono::steady_clock;

// One accepted host connection of a port.
class PortConnection {
public:
    PortConnection(SimPort& port, int fd) : m_port(port), m_fd(fd), m_session(*port.line) {
        m_stamped = StampReceives(fd);
        m_lastInput = Clock::now();
    }
    ~PortConnection() { close(m_fd); }
    PortConnection(const PortConnection&) = delete;
    PortConnection& operator=(const PortConnection&) = delete;

    int Fd() const noexcept { return m_fd; }
    SimPort& Port() noexcept { return m_port; }
    bool WantsWrite() const noexcept { return !m_out.empty(); }
    // The connection is over: the host went away, or a fault dropped the line
    // and its last bytes are out. AwayMs: how long the port's device is gone.
    bool Over() const noexcept { return m_gone || (m_dropped && m_out.empty()); }
    uint32_t AwayMs() const noexcept { return m_dropped ? m_awayMs : 0; }

    // Reads what the host sent.
    void OnReadable(std::vector<uint8_t>& buf) {
        Clock::time_point arrived{};
        const ssize_t n = ReceiveStamped(m_fd, m_stamped, buf, arrived);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            m_gone = true;
            return;
        }
        if (n < 0 || m_dropped) return;
        m_lastInput = Clock::now();
        if (m_garbageEnd != Clock::time_point{}) return;  // lost in the noise
        if (ReplyDue()) {
            // Bytes that arrive while a reply is due, in arrival order.
            m_backlog.insert(m_backlog.end(), buf.begin(), buf.begin() + n);
            return;
        }
        Feed(buf.data(), static_cast<size_t>(n), false, arrived);
    }

    void OnWritable() {
        while (!m_out.empty()) {
            const ssize_t w = send(m_fd, m_out.data(), m_out.size(), MSG_NOSIGNAL);
            if (w > 0) {
                m_out.erase(m_out.begin(), m_out.begin() + w);
                continue;
            }
            if (w < 0 && (errno == EAGAIN || errno == EINTR)) return;
            m_gone = true;  // a host that went away ends the write (never a SIGPIPE)
            return;
        }
    }

    // Moves the reply schedule on to `now`; returns when it next needs the
    // loop (max() for never).
    Clock::time_point Advance(Clock::time_point now) {
        for (int guard = 0; guard < 10000; ++guard) {
            if (m_dropped) return Clock::time_point::max();
            if (!m_sending && m_garbageEnd == Clock::time_point{}) {
                if (m_plans.empty()) {
                    if (m_backlog.empty()) break;
                    std::vector<uint8_t> bytes;
                    bytes.swap(m_backlog);
                    Feed(bytes.data(), bytes.size(), true, {});
                    if (m_plans.empty()) break;
                }
                Begin(now);
            }
            if (m_sending) {
                const Clock::time_point due = SendDue(now);
                if (m_sending) return due;
                continue;
            }
            // Garbage: a chunk of noise every millisecond until its end.
            while (m_garbageNext <= now && now < m_garbageEnd) {
                std::vector<uint8_t> noise(m_garbageChunk);
                m_port.line->NoiseBytes(noise);
                m_out.insert(m_out.end(), noise.begin(), noise.end());
                m_garbageNext += std::chrono::milliseconds(1);
            }
            if (now < m_garbageEnd) return std::min(m_garbageNext, m_garbageEnd);
            m_garbageEnd = {};
            Finish();
        }
        // Nothing due: a partial frame is dropped after the frame gap.
        if (!m_session.InFrame()) return Clock::time_point::max();
        const auto gapEnd = m_lastInput + std::chrono::microseconds(m_port.line->GetFrameGapUs());
        if (now < gapEnd) return gapEnd;
        m_session.Idle();
        return Clock::time_point::max();
    }

private:
    bool ReplyDue() const noexcept { return m_sending || !m_plans.empty(); }

    void Feed(const uint8_t* data, size_t n, bool busy, Clock::time_point arrived) {
        m_session.Feed(data, n, [this](SimReplyPlan&& plan) { m_plans.push_back(std::move(plan)); }, busy, arrived);
    }

    // Starts the reply at the head of the queue.
    void Begin(Clock::time_point now) {
        const SimReplyPlan& plan = m_plans.front();
        const uint32_t rate = m_port.line->GetLineRate();
        // On a paced line the host frame takes its wire time to arrive.
        m_start = rate != 0 ? std::max(now, plan.notBefore) : now;
        m_start += std::chrono::milliseconds(plan.delayMs);
        const int64_t byteNs = rate == 0 ? 0 : static_cast<int64_t>(10'000'000'000LL / rate);
        m_periodNs = byteNs + static_cast<int64_t>(plan.perByteDelayUs) * 1000;
        m_garbageChunk = rate == 0 ? 16 : std::max<size_t>(1, rate / 10 / 1000);
        m_next = 0;
        m_sending = true;
    }

    // Writes the bytes of the current reply that are due by `now`; returns
    // when the next one is due.
    Clock::time_point SendDue(Clock::time_point now) {
        const SimReplyPlan& plan = m_plans.front();
        const size_t total = plan.bytes.size();
        if (now < m_start) return m_start;
        // Byte i is complete at the far end (i + 1) periods after the start.
        size_t due = total;
        if (m_periodNs != 0) {
            const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - m_start).count();
            due = std::min(total, static_cast<size_t>(elapsed / m_periodNs));
        }
        if (due > m_next) {
            m_out.insert(m_out.end(), plan.bytes.begin() + static_cast<std::ptrdiff_t>(m_next),
                         plan.bytes.begin() + static_cast<std::ptrdiff_t>(due));
            m_next = due;
        }
        if (m_next < total) return m_start + std::chrono::nanoseconds(m_periodNs * static_cast<int64_t>(m_next + 1));
        m_sending = false;
        if (plan.garbageMs != 0) {
            m_garbageEnd = now + std::chrono::milliseconds(plan.garbageMs);
            m_garbageNext = now;
        } else {
            Finish();
        }
        return now;
    }

    void Finish() {
        const SimReplyPlan& plan = m_plans.front();
        if (plan.dropLine) {
            // The line closes once these bytes are out; later replies are lost with it.
            m_dropped = true;
            m_awayMs = plan.awayMs;
            m_plans.clear();
            m_backlog.clear();
            return;
        }
        m_plans.pop_front();
    }

    SimPort& m_port;
    int m_fd;
    bool m_stamped = false;
    SimLine::Session m_session;
    Clock::time_point m_lastInput;
    std::deque<SimReplyPlan> m_plans;  // replies due, the head going out
    bool m_sending = false;
    Clock::time_point m_start{};
    int64_t m_periodNs = 0;
    size_t m_next = 0;  // next byte of the head reply
    Clock::time_point m_garbageEnd{};
    Clock::time_point m_garbageNext{};
    size_t m_garbageChunk = 16;
    std::vector<uint8_t> m_out;      // due, not yet taken by the socket
    std::vector<uint8_t> m_backlog;  // host bytes waiting for the reply to end
    bool m_gone = false;
    bool m_dropped = false;
    uint32_t m_awayMs = 0;
};

int TimeoutMs(Clock::time_point now, Clock::time_point wake) {
    if (wake == Clock::time_point::max()) return -1;
    if (wake <= now) return 0;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(wake - now).count();
    return static_cast<int>(std::min<int64_t>((us + 999) / 1000, 60'000));
}

}  // namespace

void ServePorts(std::vector<SimPort>& ports, int stopFd, std::atomic<uint64_t>& connections) {
    std::list<std::unique_ptr<PortConnection>> conns;
    // A port whose device went away listens again at this time (max: listening).
    std::vector<Clock::time_point> backAt(ports.size(), Clock::time_point::max());
    std::vector<int> relistenTries(ports.size(), 0);
    std::vector<uint8_t> buf(4096);
    std::vector<pollfd> fds;
    std::vector<size_t> portOf;               // listener entries of fds: the port index
    std::vector<PortConnection*> connOf;      // connection entries of fds
    for (;;) {
        auto now = Clock::now();
        Clock::time_point wake = Clock::time_point::max();
        for (auto& c : conns) wake = std::min(wake, c->Advance(now));
        for (size_t i = 0; i < ports.size(); ++i) {
            if (ports[i].fd >= 0 || now < backAt[i]) {
                wake = std::min(wake, backAt[i]);
                continue;
            }
            // The port may be held for a moment by the old listener.
            ports[i].fd = Listen(ports[i].port, nullptr);
            if (ports[i].fd >= 0 || ++relistenTries[i] >= 200) {
                backAt[i] = Clock::time_point::max();
                relistenTries[i] = 0;
            } else {
                backAt[i] = now + std::chrono::milliseconds(5);
                wake = std::min(wake, backAt[i]);
            }
        }
        fds.clear();
        portOf.clear();
        connOf.clear();
        fds.push_back({stopFd, POLLIN, 0});
        for (size_t i = 0; i < ports.size(); ++i) {
            if (ports[i].fd < 0) continue;
            fds.push_back({ports[i].fd, POLLIN, 0});
            portOf.push_back(i);
        }
        for (auto& c : conns) {
            fds.push_back({c->Fd(), static_cast<short>(POLLIN | (c->WantsWrite() ? POLLOUT : 0)), 0});
            connOf.push_back(c.get());
        }
        const int r = poll(fds.data(), fds.size(), TimeoutMs(now, wake));
        if (r < 0 && errno != EINTR) return;
        if (r < 0) continue;
        if (fds[0].revents) return;
        for (size_t k = 0; k < portOf.size(); ++k) {
            if (!(fds[1 + k].revents & POLLIN)) continue;
            SimPort& port = ports[portOf[k]];
            const int c = accept4(port.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (c < 0) continue;
            const int nodelay = 1;
            setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
            connections.fetch_add(1);
            conns.push_back(std::make_unique<PortConnection>(port, c));
        }
        const size_t firstConn = 1 + portOf.size();
        for (size_t k = 0; k < connOf.size(); ++k) {
            const short ev = fds[firstConn + k].revents;
            PortConnection& c = *connOf[k];
            if (ev & POLLOUT) c.OnWritable();
            if (ev & (POLLIN | POLLHUP | POLLERR)) c.OnReadable(buf);
        }
        now = Clock::now();
        for (auto& c : conns) {
            c->Advance(now);
            if (c->WantsWrite()) c->OnWritable();
        }
        for (auto it = conns.begin(); it != conns.end();) {
            if (!(*it)->Over()) {
                ++it;
                continue;
            }
            const uint32_t away = (*it)->AwayMs();
            SimPort& port = (*it)->Port();
            if (away != 0 && port.fd >= 0) {
                // The device went away: nothing listens until it is back. The
                // listener closes first, so a host that sees its connection
                // end finds nothing listening.
                close(port.fd);
                port.fd = -1;
                backAt[static_cast<size_t>(&port - ports.data())] = Clock::now() + std::chrono::milliseconds(away);
            }
            it = conns.erase(it);
        }
    }
}

}  // namespace Tarnwick::RdrAccess::Sim
