// Test fixture: the reader's side of a line. A Responder sits on the far end
// of a pseudo-terminal or a loopback TCP connection, collects the hand- and
// finger-reader command frames the host sends and answers each with the next scripted
// action: given bytes, silence, or a stream of noise for a while.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "rdraccess/fcs.h"

namespace rdrtest {

using Bytes = std::vector<uint8_t>;

// A hand-reader reply frame: [FF] 0A FF code len [lenH] payload check [FF].
inline Bytes HandReply(uint8_t code, const Bytes& payload, bool leadFF = false,
                       bool trailFF = false,
                       Tarnwick::RdrAccess::KYR_FCS_TYPE check = Tarnwick::RdrAccess::KYR_CRC) {
    Bytes f;
    if (leadFF) f.push_back(0xFF);
    f.push_back(0x0A);
    Tarnwick::RdrAccess::CKyrFCS fcs;
    auto add = [&](uint8_t b) {
        f.push_back(b);
        fcs.Update(b);
    };
    add(0xFF);
    const bool longLen = payload.size() >= 256;
    add(static_cast<uint8_t>(code | (longLen ? 0x80 : 0)));
    add(static_cast<uint8_t>(payload.size() & 0xFF));
    if (longLen) add(static_cast<uint8_t>(payload.size() >> 8));
    for (uint8_t b : payload) add(b);
    if (check == Tarnwick::RdrAccess::KYR_CHECKSUM) {
        f.push_back(fcs.NegChecksum());
    } else {
        f.push_back(fcs.LoByte());
        f.push_back(fcs.HiByte());
    }
    if (trailFF) f.push_back(0xFF);
    return f;
}

// A finger-reader reply frame: 0D 0A 3E FF, the fragment digits, then as
// upper-case hex text the length (counting the code in fragment 1), the
// code (when 0 to 255), the payload and the check (CRC high byte first).
inline Bytes FingerReply(int code, const Bytes& payload, uint8_t total = 1, uint8_t num = 1,
                         Tarnwick::RdrAccess::KYR_FCS_TYPE check = Tarnwick::RdrAccess::KYR_CRC) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    Bytes f;
    Tarnwick::RdrAccess::CKyrFCS fcs;
    auto raw = [&](uint8_t b) {
        f.push_back(b);
        fcs.Update(b);
    };
    auto text = [&](uint8_t b) {
        f.push_back(static_cast<uint8_t>(kHex[b >> 4]));
        f.push_back(static_cast<uint8_t>(kHex[b & 0x0F]));
    };
    auto hex = [&](uint8_t b) {
        fcs.Update(b);
        text(b);
    };
    for (uint8_t b : {0x0D, 0x0A, 0x3E, 0xFF}) raw(b);
    raw(static_cast<uint8_t>(0x30 + total));
    raw(static_cast<uint8_t>(0x30 + num));
    const bool withCode = code >= 0 && code <= 0xFF;
    const size_t n = payload.size() + (withCode ? 1 : 0);
    hex(static_cast<uint8_t>(n >> 8));
    hex(static_cast<uint8_t>(n & 0xFF));
    if (withCode) hex(static_cast<uint8_t>(code));
    for (uint8_t b : payload) hex(b);
    if (check == Tarnwick::RdrAccess::KYR_CHECKSUM) {
        text(fcs.NegChecksum());
    } else {
        text(fcs.HiByte());
        text(fcs.LoByte());
    }
    return f;
}

// The finger status reply 0D 0A 3E FF 31 31 "0004" code s0 s1 s2 check.
inline Bytes FingerStatus(uint8_t code = 0x30, uint8_t s0 = 0, uint8_t s1 = 0, uint8_t s2 = 0) {
    return FingerReply(code, {s0, s1, s2});
}

// The value of a hex digit as a finger command frame carries it, or -1.
inline int HexDigit(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The status reply of the examples: 0A FF 30 03 00 00 00 8D C3.
inline Bytes StatusReply(uint8_t s0 = 0, uint8_t s1 = 0, uint8_t s2 = 0) {
    return HandReply(0x30, {s0, s1, s2});
}

struct Action {
    enum Kind { Reply, Silent, Noise, Delayed };
    Kind kind = Silent;
    Bytes bytes;      // Reply: written at once; Noise: the pattern repeated; Delayed: written later
    int noiseMs = 0;  // Noise: how long the line keeps sending; Delayed: the delay

    static Action Send(Bytes b) { return {Reply, std::move(b), 0}; }
    static Action Quiet() { return {Silent, {}, 0}; }
    static Action Stream(Bytes pattern, int ms) { return {Noise, std::move(pattern), ms}; }
    static Action After(int ms, Bytes b) { return {Delayed, std::move(b), ms}; }
};

// Both ends of a line: `host` for the channel under test, `device` for the
// responder. Closes what it holds.
struct LinePair {
    int host = -1;
    int device = -1;
    LinePair() = default;
    LinePair(const LinePair&) = delete;
    LinePair& operator=(const LinePair&) = delete;
    LinePair(LinePair&& o) noexcept : host(o.host), device(o.device) { o.host = o.device = -1; }
    LinePair& operator=(LinePair&& o) noexcept {
        std::swap(host, o.host);
        std::swap(device, o.device);
        return *this;
    }
    ~LinePair() {
        if (host >= 0) ::close(host);
        if (device >= 0) ::close(device);
    }
    bool ok() const { return host >= 0 && device >= 0; }
};

// A pseudo-terminal in raw mode: host = slave side, device = master side.
inline LinePair MakePty() {
    LinePair p;
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return p;
    termios t{};
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave, TCSANOW, &t);
    p.host = slave;
    p.device = master;
    return p;
}

// A connected TCP pair on 127.0.0.1: host = client side, device = accepted side.
inline LinePair MakeTcp() {
    LinePair p;
    const int lst = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (lst < 0) return p;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(lst, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lst, 1) != 0 ||
        ::getsockname(lst, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(lst);
        return p;
    }
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c >= 0 && ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const int s = ::accept4(lst, nullptr, nullptr, SOCK_CLOEXEC);
        if (s >= 0) {
            int one = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            p.host = c;
            p.device = s;
        } else {
            ::close(c);
        }
    } else if (c >= 0) {
        ::close(c);
    }
    ::close(lst);
    return p;
}

// Answers hand- and finger-reader command frames on `fd` (not owned) from its own thread.
class Responder {
public:
    explicit Responder(int fd, bool checksumFrames = false)
        : m_fd(fd), m_checksum(checksumFrames), m_thread([this] {
              ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
              Run();
          }) {}
    ~Responder() { Stop(); }
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;

    void Stop() {
        m_stop.store(true);
        if (m_thread.joinable()) m_thread.join();
    }
    // The action for the next frame that has no scripted action yet.
    void Push(Action a) {
        std::lock_guard<std::mutex> l(m_mutex);
        m_script.push_back(std::move(a));
    }
    // The action once the script is used up (silence by default).
    void SetDefault(Action a) {
        std::lock_guard<std::mutex> l(m_mutex);
        m_default = std::move(a);
    }
    // Writes bytes now, unasked (a late reply, noise).
    void WriteNow(const Bytes& b) { WriteAll(b.data(), b.size()); }

    std::vector<Bytes> Frames() {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_frames;
    }
    size_t FrameCount() {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_frames.size();
    }
    // Waits (bounded) until `n` frames have arrived.
    bool WaitFrames(size_t n, int ms) {
        std::unique_lock<std::mutex> l(m_mutex);
        return m_cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return m_frames.size() >= n; });
    }
    // Times at which the frames arrived.
    std::vector<std::chrono::steady_clock::time_point> FrameTimes() {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_times;
    }

private:
    void WriteAll(const uint8_t* p, size_t n) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (n > 0 && std::chrono::steady_clock::now() < deadline && !m_stop.load()) {
            const ssize_t w = ::write(m_fd, p, n);
            if (w > 0) {
                p += w;
                n -= static_cast<size_t>(w);
                continue;
            }
            pollfd pf{m_fd, POLLOUT, 0};
            ::poll(&pf, 1, 20);
        }
    }

    void Act(const Action& a) {
        if (a.kind == Action::Delayed) {
            const auto at = std::chrono::steady_clock::now() + std::chrono::milliseconds(a.noiseMs);
            while (std::chrono::steady_clock::now() < at && !m_stop.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            WriteAll(a.bytes.data(), a.bytes.size());
        } else if (a.kind == Action::Reply) {
            WriteAll(a.bytes.data(), a.bytes.size());
        } else if (a.kind == Action::Noise && !a.bytes.empty()) {
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(a.noiseMs);
            while (std::chrono::steady_clock::now() < end && !m_stop.load())
                WriteAll(a.bytes.data(), a.bytes.size());
        }
    }

    // The length of the finger command frame at the front of m_in: 0 when
    // more bytes are needed, SIZE_MAX when its length text is not hex.
    size_t FingerFrameLength() const {
        if (m_in.size() < 11) return 0;
        size_t len = 0;
        for (size_t i = 7; i < 11; ++i) {
            const int d = HexDigit(m_in[i]);
            if (d < 0) return SIZE_MAX;
            len = len * 16 + static_cast<size_t>(d);
        }
        return 11 + 2 * len + (m_checksum ? 2 : 4) + 1;
    }

    // Takes whole command frames (hand or finger) off the front of m_in.
    void Parse() {
        for (;;) {
            while (m_in.size() >= 2 && !(m_in[0] == 0xFF && (m_in[1] == 0x0A || m_in[1] == 0x0C)))
                m_in.pop_front();
            if (m_in.size() < 5) return;
            size_t total = 0;
            if (m_in[1] == 0x0C) {
                total = FingerFrameLength();
                if (total == 0) return;
                if (total == SIZE_MAX) {
                    m_in.pop_front();
                    continue;
                }
            } else {
                const bool longLen = (m_in[3] & 0x80) != 0;
                const size_t head = longLen ? 6 : 5;
                if (m_in.size() < head) return;
                const size_t len = m_in[4] + (longLen ? 256u * m_in[5] : 0u);
                total = head + len + (m_checksum ? 1 : 2) + 1;
            }
            if (m_in.size() < total) return;
            Bytes frame(m_in.begin(), m_in.begin() + static_cast<std::ptrdiff_t>(total));
            m_in.erase(m_in.begin(), m_in.begin() + static_cast<std::ptrdiff_t>(total));
            Action a;
            {
                std::lock_guard<std::mutex> l(m_mutex);
                m_frames.push_back(frame);
                m_times.push_back(std::chrono::steady_clock::now());
                if (!m_script.empty()) {
                    a = std::move(m_script.front());
                    m_script.pop_front();
                } else {
                    a = m_default;
                }
            }
            m_cv.notify_all();
            Act(a);
        }
    }

    void Run() {
        uint8_t buf[4096];
        while (!m_stop.load()) {
            pollfd pf{m_fd, POLLIN, 0};
            if (::poll(&pf, 1, 20) <= 0) continue;
            const ssize_t n = ::read(m_fd, buf, sizeof buf);
            if (n <= 0) {
                if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    // Peer gone (or a pty without a slave): back off briefly.
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                continue;
            }
            m_in.insert(m_in.end(), buf, buf + n);
            Parse();
        }
    }

    int m_fd;
    bool m_checksum;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<Action> m_script;
    Action m_default;
    std::vector<Bytes> m_frames;
    std::vector<std::chrono::steady_clock::time_point> m_times;
    std::deque<uint8_t> m_in;
    std::thread m_thread;  // last: starts after the other members exist
};

}  // namespace rdrtest
