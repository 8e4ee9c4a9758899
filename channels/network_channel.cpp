// Network channel over POSIX sockets, with the connect thread and the ICMP ping.
#include "rdraccess/network_channel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <limits>
#include <vector>

#include "channels/clock.h"
#include "core/thread.h"

namespace Tarnwick::RdrAccess {

namespace {

constexpr const char* kModule = "CKyrComWinsock";
constexpr char kEchoPayload[] = "abcdefghijklmnopqrstuvwabcdefghi";
constexpr uint32_t kPingLockWaitMs = 10000;
constexpr int kPingReplyWindowMs = 170;
constexpr int kPingPauseMs = 50;
constexpr size_t kPingBufferSize = 1024;
// Datagrams looked at per attempt (a raw socket also sees other ICMP traffic,
// our own request included when the target is this host).
constexpr int kPingMaxDatagrams = 64;
// How much longer the caller waits than the attempt may take.
constexpr uint32_t kWaitMarginMs = 5000;

// Lets one ping run at a time in the process.
KyrTimedMutex& PingLock() {
    static KyrTimedMutex lock;
    return lock;
}

// An ICMP socket: raw where allowed, otherwise the unprivileged datagram kind
// bound so that the kernel uses `id` as the echo identifier (or, when that is
// taken, the identifier it assigned, returned in `id`).
int OpenPingSocket(bool& withIpHeader, uint16_t& id) {
    int s = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (s >= 0) {
        withIpHeader = true;
        return s;
    }
    s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (s < 0) {
        return -1;
    }
    withIpHeader = false;
    // The kernel writes the socket's port field, as stored, into the
    // identifier; the identifier is sent in host byte order, so the port
    // field holds `id` unconverted.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = id;
    if (::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        local.sin_port = 0;
        if (::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(s);
            return -1;
        }
    }
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
        id = bound.sin_port;
    }
    return s;
}

void SetSocketTimeout(int s, int option, int ms) {
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    ::setsockopt(s, SOL_SOCKET, option, &tv, sizeof tv);
}

}  // namespace

CKyrComWinsock::CKyrComWinsock() : CKyrComHandle(TCP) {
    SetDerivedClassname("CKyrComWinsock");
    CKyrComWinsock::SetRxTimeout(10000);
    txFailSafeTimeout.store(1500);
    // The socket library of other platforms needs a process-wide start-up;
    // POSIX sockets need none, so staticError stays as it is.
    mInstanceCount.fetch_add(1);
    pThread = std::thread([this] { ConnectThread(); });
}

CKyrComWinsock::~CKyrComWinsock() { CKyrComWinsock::Dispose(); }

void CKyrComWinsock::Dispose() {
    if (!m_disposed) {
        m_disposed = true;
        // The thread goes first: it uses the socket and the events.
        pEventDtor.Set();
        if (pThread.joinable()) {
            pThread.join();
        }
        Disconnect();
        mInstanceCount.fetch_sub(1);
    }
    CKyrComHandle::Dispose();
}

void CKyrComWinsock::SetPortA(uint16_t port) noexcept { wPort.store(port); }

uint16_t CKyrComWinsock::GetPort() noexcept { return wPort.load(); }

bool CKyrComWinsock::LibParseHost(const std::string& text, uint32_t& address) noexcept {
    // "255.255.255.255" is the longest address text.
    if (text.empty() || text.size() > 15) {
        return false;
    }
    uint32_t parts[4] = {};
    size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (pos >= text.size() || text[pos] != '.') {
                return false;
            }
            ++pos;
        }
        const size_t start = pos;
        uint32_t value = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
            value = value * 10 + static_cast<uint32_t>(text[pos] - '0');
            ++pos;
        }
        const size_t digits = pos - start;
        // A leading zero would read as octal elsewhere: refuse it rather than guess.
        if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) {
            return false;
        }
        parts[i] = value;
    }
    if (pos != text.size()) {
        return false;
    }
    const uint32_t host = (parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3];
    if (host == 0xFFFFFFFFu || host == 0) {
        return false;
    }
    address = htonl(host);
    return true;
}

int32_t CKyrComWinsock::SetHost(const std::string& host) { return SetHostPort(host, 0); }

int32_t CKyrComWinsock::SetHost(const std::string& host, uint16_t port) {
    if (port == 0) {
        return _SetError(kModule, __LINE__, KYR_ERROR_INVALID_PARAMETER);
    }
    return SetHostPort(host, port);
}

int32_t CKyrComWinsock::SetHostPort(const std::string& host, uint16_t port) {
    uint32_t address = 0;
    const bool ok = LibParseHost(host, address);
    {
        std::lock_guard lock(m_addrMutex);
        mpHost = host;
        if (ok) {
            // A port given with the host stays this channel's own; without
            // one the channel keeps its own port if it has one, else takes
            // the class-wide default as it is now.
            if (port != 0) m_ownPort = port;
            m_sockAddr = address;
            m_sockPort = m_ownPort != 0 ? m_ownPort : wPort.load();
            m_addrValid = true;
        }
    }
    if (!ok) {
        inaddr.store(0xFFFFFFFFu);
        return _SetError(kModule, __LINE__, KYR_ERROR_BAD_IP_ADDR);
    }
    inaddr.store(address);
    return 1;
}

std::string CKyrComWinsock::GetHost() const {
    std::lock_guard lock(m_addrMutex);
    return mpHost;
}

std::string CKyrComWinsock::ErrorSubject() const {
    std::lock_guard lock(m_addrMutex);
    if (mpHost.empty()) return {};
    return mpHost + ":" + std::to_string(m_sockPort != 0 ? m_sockPort : (m_ownPort != 0 ? m_ownPort : wPort.load()));
}

uint32_t CKyrComWinsock::LibGetSocketAddress() const {
    std::lock_guard lock(m_addrMutex);
    return m_sockAddr;
}

uint16_t CKyrComWinsock::LibGetSocketPort() const {
    std::lock_guard lock(m_addrMutex);
    return m_sockPort;
}

int32_t CKyrComWinsock::IsConnected() { return GetConnectionState() == CONNECTED ? 1 : 0; }

int32_t CKyrComWinsock::LibReopen() {
    Disconnect();
    if (Connect() != 1) {
        return _SetError(kModule, __LINE__, KYR_ERROR_NOT_CONNECTED, static_cast<int32_t>(GetErrorCode()));
    }
    return 1;
}

int32_t CKyrComWinsock::LibSetConnectTimeout(uint32_t ms) {
    connectTimeout.store(ms);
    return 1;
}

int32_t CKyrComWinsock::SetRxTimeout(uint32_t ms) {
    m_rxTimeout.store(ms);
    rxFailSafeTimeout.store(ms);
    return 1;
}

void CKyrComWinsock::SetStateUnlessConnected(ConnectionState state) noexcept {
    ConnectionState current = mConnectState.load();
    while (current != CONNECTED && !mConnectState.compare_exchange_weak(current, state)) {
    }
}

int32_t CKyrComWinsock::Connect(const std::string& host) {
    // A refused host text ends here: the address in use belongs to another host.
    if (SetHost(host) == 0) {
        return 0;
    }
    return Connect();
}

int32_t CKyrComWinsock::Connect(const std::string& host, uint16_t port) {
    if (SetHost(host, port) == 0) {
        return 0;
    }
    return Connect();
}

int32_t CKyrComWinsock::Connect() {
    {
        std::lock_guard lock(m_addrMutex);
        if (mpHost.empty() || !m_addrValid) {
            return _SetError(kModule, __LINE__, KYR_ERROR_NOT_CONFIGURED);
        }
    }
    if (GetConnectionState() == CONNECTED) {
        return 1;
    }
    ClearError();
    pEventDone.Reset();
    pEventStart.Set();
    const uint32_t timeout = connectTimeout.load();
    const uint32_t attempt = std::min(timeout, kDefaultAttemptMs);
    const KYR_WAIT_RESULT result = StartPayload(&pEventDone, attempt + kWaitMarginMs);
    if (result != KYR_WAIT_COMPLETE) {
        return _SetError(kModule, __LINE__, KYR_ERROR_WAITING, 4);
    }
    return GetConnectionState() == CONNECTED && GetError() == KYR_ERROR_NONE ? 1 : 0;
}

void CKyrComWinsock::ConnectThread() {
    ::pthread_setname_np(::pthread_self(), "CKyrComWinsock");
    CKyrEvent* events[2] = {&pEventStart, &pEventDtor};
    for (;;) {
        const int32_t which = CKyrEvent::WaitAny(events, 2, -1);
        if (which != 0) {
            return;  // disposal, or the events cannot be waited on
        }
        Attempt();
        pEventDone.Set();
    }
}

void CKyrComWinsock::Attempt() {
    std::lock_guard lock(m_sockMutex);
    if (SocketLocked() == 0) {
        mConnectState.store(NOT_REACHABLE);
        return;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    {
        std::lock_guard addrLock(m_addrMutex);
        to.sin_addr.s_addr = m_sockAddr;
        to.sin_port = htons(m_sockPort);
    }
    const int s = refSocket.load();
    int err = 0;
    if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        err = errno;
        if (err == EINPROGRESS || err == EINTR) {
            const uint32_t bound = std::min(connectTimeout.load(), kDefaultAttemptMs);
            const int64_t deadline = clock::NowMs() + bound;
            pollfd fds[2] = {{s, POLLOUT, 0}, {pEventDtor.GetHandle(), POLLIN, 0}};
            err = ETIMEDOUT;
            for (;;) {
                const int64_t left = deadline - clock::NowMs();
                if (left <= 0) {
                    break;
                }
                const int rc = ::poll(fds, 2, static_cast<int>(left));
                if (rc < 0 && errno == EINTR) {
                    continue;
                }
                if (rc < 0) {
                    err = errno;
                    break;
                }
                if ((fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
                    int soerr = 0;
                    socklen_t len = sizeof soerr;
                    err = ::getsockopt(s, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 ? soerr : errno;
                    break;
                }
                if ((fds[1].revents & POLLIN) != 0) {
                    err = ECANCELED;  // the channel is being disposed
                    break;
                }
            }
        }
    }
    if (err != 0) {
        _SetError(kModule, __LINE__, KYR_ERROR_WINSOCK, err);
        CloseSocketLocked();
        mConnectState.store(NOT_REACHABLE);
        return;
    }
    const int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SetHandle(s);
    mConnectState.store(CONNECTED);
}

int32_t CKyrComWinsock::LibSocket() {
    std::lock_guard lock(m_sockMutex);
    return SocketLocked();
}

int32_t CKyrComWinsock::SocketLocked() {
    if (refSocket.load() >= 0) {
        return 1;
    }
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) {
        return _SetError(kModule, __LINE__, KYR_ERROR_WINSOCK, errno);
    }
    refSocket.store(s);
    return 1;
}

int32_t CKyrComWinsock::LibShutdown() {
    std::lock_guard lock(m_sockMutex);
    return ShutdownLocked();
}

int32_t CKyrComWinsock::ShutdownLocked() {
    const ConnectionState state = GetConnectionState();
    if (state != SUCCESSFULLY_PINGED && state != CONNECTED) {
        return 1;
    }
    const int s = refSocket.load();
    if (s >= 0 && ::shutdown(s, SHUT_RDWR) != 0 && errno != ENOTCONN) {
        return _SetError(kModule, __LINE__, KYR_ERROR_WINSOCK, errno);
    }
    mConnectState.store(NOT_REACHABLE);
    return 1;
}

int32_t CKyrComWinsock::LibCloseSocket() {
    std::lock_guard lock(m_sockMutex);
    return CloseSocketLocked();
}

int32_t CKyrComWinsock::CloseSocketLocked() {
    // The handle goes first, and a transfer on another thread has left it,
    // so no transfer reaches a descriptor number the system may hand out again.
    LibDetachHandle();
    const int s = refSocket.exchange(-1);
    int32_t rc = 1;
    if (s >= 0 && ::close(s) != 0) {
        rc = _SetError(kModule, __LINE__, KYR_ERROR_WINSOCK, errno);
    }
    mConnectState.store(NOT_ATTEMPTED);
    return rc;
}

int32_t CKyrComWinsock::Disconnect() {
    std::lock_guard lock(m_sockMutex);
    ShutdownLocked();
    return CloseSocketLocked();
}

int32_t CKyrComWinsock::ResetSocket() {
    if (GetConnectionState() != CONNECTED) {
        return 0;
    }
    return Disconnect();
}

uint16_t CKyrComWinsock::LibInternetChecksum(std::span<const uint8_t> data) noexcept {
    uint32_t sum = 0;
    size_t i = 0;
    for (; i + 1 < data.size(); i += 2) {
        uint16_t word = 0;
        std::memcpy(&word, data.data() + i, 2);
        sum += word;
    }
    if (i < data.size()) {
        sum += data[i];
    }
    sum = (sum >> 16) + (sum & 0xFFFF);
    sum += sum >> 16;
    return static_cast<uint16_t>(~sum);
}

void CKyrComWinsock::LibBuildEchoRequest(std::span<uint8_t, kEchoRequestSize> out, uint16_t id,
                                         uint16_t seq) noexcept {
    std::fill(out.begin(), out.end(), 0);
    out[0] = 8;  // echo request
    out[1] = 0;
    std::memcpy(out.data() + 4, &id, 2);
    std::memcpy(out.data() + 6, &seq, 2);
    std::memcpy(out.data() + 8, kEchoPayload, 32);
    const uint16_t sum = LibInternetChecksum(out);
    std::memcpy(out.data() + 2, &sum, 2);
}

bool CKyrComWinsock::LibIsEchoReply(std::span<const uint8_t> datagram, bool withIpHeader,
                                    uint16_t id, uint16_t seq) noexcept {
    size_t offset = 0;
    if (withIpHeader) {
        if (datagram.empty() || (datagram[0] >> 4) != 4) {
            return false;
        }
        offset = static_cast<size_t>(datagram[0] & 0x0F) * 4;
        if (offset < 20) {
            return false;
        }
    }
    if (datagram.size() < offset + 8) {
        return false;
    }
    const uint8_t* icmp = datagram.data() + offset;
    if (icmp[0] != 0) {  // echo reply
        return false;
    }
    uint16_t replyId = 0;
    uint16_t replySeq = 0;
    std::memcpy(&replyId, icmp + 4, 2);
    std::memcpy(&replySeq, icmp + 6, 2);
    return replyId == id && replySeq == seq;
}

int32_t CKyrComWinsock::Ping() { return Ping(1) > 0 ? 1 : 0; }

int32_t CKyrComWinsock::Ping(int32_t nMaxAttempts) {
    if (nMaxAttempts < 0) {
        nMaxAttempts = 0;
    }
    if (bPingEnabled.load() == 0) {
        SetStateUnlessConnected(SUCCESSFULLY_PINGED);
        return nMaxAttempts;
    }
    int32_t answered = 0;
    const uint32_t target = inaddr.load();
    // No usable address: nothing is sent (never to the broadcast address).
    if (nMaxAttempts > 0 && target != 0xFFFFFFFFu && target != 0) {
        std::unique_lock<KyrTimedMutex> lock(PingLock(), std::defer_lock);
        // The ping goes on without the lock when it is not obtained in time;
        // only a ping that obtained it releases it.
        (void)lock.try_lock_for(std::chrono::milliseconds(kPingLockWaitMs));

        bool withIpHeader = false;
        uint16_t id = static_cast<uint16_t>(::getpid() & 0xFFFF);
        const int s = OpenPingSocket(withIpHeader, id);
        if (s >= 0) {
            SetSocketTimeout(s, SO_SNDTIMEO, kPingReplyWindowMs);
            SetSocketTimeout(s, SO_RCVTIMEO, kPingReplyWindowMs);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = target;
            std::vector<uint8_t> buffer(kPingBufferSize);
            for (int32_t attempt = 0; attempt < nMaxAttempts; ++attempt) {
                if (attempt > 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(kPingPauseMs));
                }
                const auto seq = static_cast<uint16_t>(attempt);
                uint8_t request[kEchoRequestSize];
                LibBuildEchoRequest(std::span<uint8_t, kEchoRequestSize>(request), id, seq);
                if (::sendto(s, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to),
                             sizeof to) != static_cast<ssize_t>(sizeof request)) {
                    continue;
                }
                const int64_t deadline = clock::NowMs() + kPingReplyWindowMs;
                for (int n = 0; n < kPingMaxDatagrams; ++n) {
                    const int64_t left = deadline - clock::NowMs();
                    if (left <= 0) {
                        break;
                    }
                    pollfd p{s, POLLIN, 0};
                    if (::poll(&p, 1, static_cast<int>(left)) <= 0) {
                        continue;
                    }
                    sockaddr_in from{};
                    socklen_t fromLen = sizeof from;
                    const ssize_t got =
                        ::recvfrom(s, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &fromLen);
                    if (got <= 0) {
                        continue;
                    }
                    if (fromLen >= sizeof from && from.sin_addr.s_addr == target &&
                        LibIsEchoReply(std::span<const uint8_t>(buffer.data(),
                                                                static_cast<size_t>(got)),
                                       withIpHeader, id, seq)) {
                        ++answered;
                        break;
                    }
                }
            }
            ::close(s);
        }
    }
    SetStateUnlessConnected(answered == 0 ? NOT_REACHABLE : SUCCESSFULLY_PINGED);
    return answered;
}

}  // namespace Tarnwick::RdrAccess
