// Network channel over POSIX sockets: the socket, the connection attempt and
// the ICMP ping (the rest is in network_common.cpp).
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
constexpr uint32_t kPingLockWaitMs = 10000;
constexpr int kPingReplyWindowMs = 170;
constexpr int kPingPauseMs = 50;
constexpr size_t kPingBufferSize = 1024;
// Datagrams looked at per attempt (a raw socket also sees other ICMP traffic,
// our own request included when the target is this host).
constexpr int kPingMaxDatagrams = 64;

// Lets one ping run at a time in the process.
KyrTimedMutex& PingLock() {
    static KyrTimedMutex lock;
    return lock;
}

// An ICMP socket: raw where allowed, otherwise the unprivileged datagram kind
// bound so that the kernel uses `id` as the echo identifier (or, when that is
// taken, the identifier it assigned, returned in `id`).
int OpenPingSocket(bool& withIpHeader, uint16_t& id) {
    // The two kinds deliver different data: a raw socket hands over the IP header before the ICMP
    // message, a datagram one does not, so withIpHeader has to travel on to LibIsEchoReply().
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
    LibAllowBlockingReads();
    CKyrComWinsock::SetRxTimeout(10000);
    txFailSafeTimeout.store(1500);
    // The socket library of other platforms needs a process-wide start-up;
    // POSIX sockets need none, so staticError stays as it is.
    mInstanceCount.fetch_add(1);
}

CKyrComWinsock::~CKyrComWinsock() { CKyrComWinsock::Dispose(); }

void CKyrComWinsock::Dispose() {
    if (!m_disposed) {
        m_disposed = true;
        // The thread goes first: it uses the socket and the events.
        pEventDtor.Set();
        std::thread connectThread;
        {
            std::lock_guard lock(m_threadMutex);
            connectThread = std::move(pThread);
        }
        if (connectThread.joinable()) connectThread.join();
        Disconnect();
        mInstanceCount.fetch_sub(1);
    }
    CKyrComHandle::Dispose();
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
            // The socket alone is polled, in slices that let a disposal in:
            // the disposal event then needs no descriptor of its own.
            constexpr int64_t kSliceMs = 50;
            pollfd fds[1] = {{s, POLLOUT, 0}};
            err = ETIMEDOUT;
            for (;;) {
                const int64_t left = deadline - clock::NowMs();
                if (left <= 0) {
                    break;
                }
                if (pEventDtor.IsSignalled()) {
                    err = ECANCELED;  // the channel is being disposed
                    break;
                }
                const int rc = ::poll(fds, 1, static_cast<int>(std::min(left, kSliceMs)));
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

// Expects m_sockMutex to be held, as do ShutdownLocked() and CloseSocketLocked(); LibSocket()
// takes it for callers that do not hold it. An open socket is kept and counts as success.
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

// Does nothing and succeeds unless the state is CONNECTED or SUCCESSFULLY_PINGED. ENOTCONN is
// accepted because a socket that is open but not connected has nothing to shut down.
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

int32_t CKyrComWinsock::CloseSocketLocked() {
    // The handle goes first, and a transfer on another thread has left it,
    // so no transfer reaches a descriptor number the system may hand out again.
    LibDetachHandle();
    // The exchange leaves -1 behind, so a repeated close finds no descriptor and returns 1 without
    // closing a number twice.
    const int s = refSocket.exchange(-1);
    int32_t rc = 1;
    if (s >= 0 && ::close(s) != 0) {
        rc = _SetError(kModule, __LINE__, KYR_ERROR_WINSOCK, errno);
    }
    mConnectState.store(NOT_ATTEMPTED);
    return rc;
}

// Returns the number of answered attempts. With pings switched off nothing is sent and each
// attempt counts as answered, so Ping(3) returns 3; a negative count is treated as 0.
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
                // Each attempt has its own sequence number, so a late reply to attempt 0 is not
                // counted for attempt 1.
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
                    // MSG_DONTWAIT keeps the read from blocking if the datagram that poll reported
                    // is gone by now, so the deadline still holds.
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
    // A ping on a connected channel leaves its state alone; otherwise an attempt count of 0 or an
    // unusable address also ends as NOT_REACHABLE.
    SetStateUnlessConnected(answered == 0 ? NOT_REACHABLE : SUCCESSFULLY_PINGED);
    return answered;
}

}  // namespace Tarnwick::RdrAccess
