// Network channel on Windows: Winsock 2.2, started once per process by the
// first channel; an overlapped socket (WSASocketA with WSA_FLAG_OVERLAPPED)
// whose connection attempt runs on the connect thread, bounded and ended
// early by disposal through WSAEventSelect; the ICMP echo through
// IcmpSendEcho2 of iphlpapi, which needs no raw socket and so no
// administrator rights. The rest is in network_common.cpp.
#include "rdraccess/network_channel.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <icmpapi.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "channels/clock.h"
#include "core/thread.h"

namespace Tarnwick::RdrAccess {

namespace {

constexpr const char* kModule = "CKyrComWinsock";
constexpr char kEchoPayload[] = "abcdefghijklmnopqrstuvwabcdefghi";
constexpr uint32_t kPingLockWaitMs = 10000;
constexpr DWORD kPingReplyWindowMs = 170;
constexpr int kPingPauseMs = 50;
constexpr size_t kPingBufferSize = 1024;

SOCKET S(KyrNativeHandle h) noexcept { return static_cast<SOCKET>(h); }

KyrTimedMutex& PingLock() {
    static KyrTimedMutex lock;
    return lock;
}

// Winsock for the whole process: started by the first channel, stopped when
// the process ends (so that sockets of the host's own, or of a simulator in
// the same process, are never pulled away by a channel's disposal).
class Winsock {
public:
    static KYR_ERROR Start() {
        static Winsock instance;
        return instance.m_error;
    }

private:
    Winsock() {
        WSADATA data{};
        const int rc = ::WSAStartup(MAKEWORD(2, 2), &data);
        if (rc != 0) {
            m_error = KYR_ERROR_WINSOCK;
            return;
        }
        if (LOBYTE(data.wVersion) != 2 || HIBYTE(data.wVersion) != 2) {
            ::WSACleanup();
            m_error = KYR_ERROR_WINSOCK;
            return;
        }
        m_started = true;
    }
    ~Winsock() {
        if (m_started) ::WSACleanup();
    }
    KYR_ERROR m_error = KYR_ERROR_NONE;
    bool m_started = false;
};

}  // namespace

CKyrComWinsock::CKyrComWinsock() : CKyrComHandle(TCP) {
    SetDerivedClassname("CKyrComWinsock");
    CKyrComWinsock::SetRxTimeout(10000);
    txFailSafeTimeout.store(1500);
    if (const KYR_ERROR err = Winsock::Start(); err != KYR_ERROR_NONE) staticError.store(err);
    mInstanceCount.fetch_add(1);
}

CKyrComWinsock::~CKyrComWinsock() { CKyrComWinsock::Dispose(); }

void CKyrComWinsock::Dispose() {
    if (!m_disposed) {
        m_disposed = true;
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
    const SOCKET s = S(refSocket.load());
    int err = 0;
    // The attempt does not block: its end (or the channel's disposal) is
    // awaited on an event, bounded by the connect time-out.
    WSAEVENT ready = ::WSACreateEvent();
    if (ready == WSA_INVALID_EVENT || ::WSAEventSelect(s, ready, FD_CONNECT) != 0) {
        err = ::WSAGetLastError();
    } else if (::WSAConnect(s, reinterpret_cast<sockaddr*>(&to), sizeof to, nullptr, nullptr, nullptr,
                            nullptr) != 0) {
        err = ::WSAGetLastError();
        if (err == WSAEWOULDBLOCK) {
            const uint32_t bound = std::min(connectTimeout.load(), kDefaultAttemptMs);
            HANDLE waits[2] = {ready, reinterpret_cast<HANDLE>(pEventDtor.GetHandle())};
            const DWORD w = ::WaitForMultipleObjects(2, waits, FALSE, bound);
            if (w == WAIT_OBJECT_0) {
                WSANETWORKEVENTS events{};
                err = ::WSAEnumNetworkEvents(s, ready, &events) != 0 ? ::WSAGetLastError()
                      : (events.lNetworkEvents & FD_CONNECT) != 0   ? events.iErrorCode[FD_CONNECT_BIT]
                                                                    : WSAETIMEDOUT;
            } else if (w == WAIT_OBJECT_0 + 1) {
                // The wait took the disposal's signal: give it back to the thread.
                pEventDtor.Set();
                err = WSAEINTR;
            } else {
                err = WSAETIMEDOUT;
            }
        }
    }
    if (ready != WSA_INVALID_EVENT) {
        // Back to a plain blocking socket for the overlapped transfers.
        ::WSAEventSelect(s, nullptr, 0);
        u_long blocking = 0;
        ::ioctlsocket(s, FIONBIO, &blocking);
        ::WSACloseEvent(ready);
    }
    if (err != 0) {
        _SetError(kModule, __LINE__, KYR_ERROR_WINSOCK, err);
        CloseSocketLocked();
        mConnectState.store(NOT_REACHABLE);
        return;
    }
    const BOOL one = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    SetHandle(static_cast<KyrNativeHandle>(s));
    mConnectState.store(CONNECTED);
}

int32_t CKyrComWinsock::SocketLocked() {
    if (refSocket.load() != kKyrNoHandle) return 1;
    if (staticError.load() != KYR_ERROR_NONE) return _SetError(kModule, __LINE__, KYR_ERROR_WINSOCK);
    const SOCKET s = ::WSASocketA(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return _SetError(kModule, __LINE__, KYR_ERROR_WINSOCK, ::WSAGetLastError());
    refSocket.store(static_cast<KyrNativeHandle>(s));
    return 1;
}

int32_t CKyrComWinsock::ShutdownLocked() {
    const ConnectionState state = GetConnectionState();
    if (state != SUCCESSFULLY_PINGED && state != CONNECTED) return 1;
    const KyrNativeHandle s = refSocket.load();
    if (s != kKyrNoHandle && ::shutdown(S(s), SD_BOTH) != 0) {
        const int err = ::WSAGetLastError();
        if (err != WSAENOTCONN) return _SetError(kModule, __LINE__, KYR_ERROR_WINSOCK, err);
    }
    mConnectState.store(NOT_REACHABLE);
    return 1;
}

int32_t CKyrComWinsock::CloseSocketLocked() {
    LibDetachHandle();
    const KyrNativeHandle s = refSocket.exchange(kKyrNoHandle);
    int32_t rc = 1;
    if (s != kKyrNoHandle && ::closesocket(S(s)) != 0) {
        rc = _SetError(kModule, __LINE__, KYR_ERROR_WINSOCK, ::WSAGetLastError());
    }
    mConnectState.store(NOT_ATTEMPTED);
    return rc;
}

// The echo goes through the system's ICMP helper: it builds the request
// itself (its own identifier and sequence number, the 32 payload characters
// given here) and matches the reply to it, so an answer counts when its
// status is success and it came from the adaptor's address.
int32_t CKyrComWinsock::Ping(int32_t nMaxAttempts) {
    if (nMaxAttempts < 0) nMaxAttempts = 0;
    if (bPingEnabled.load() == 0) {
        SetStateUnlessConnected(SUCCESSFULLY_PINGED);
        return nMaxAttempts;
    }
    int32_t answered = 0;
    const uint32_t target = inaddr.load();
    if (nMaxAttempts > 0 && target != 0xFFFFFFFFu && target != 0) {
        std::unique_lock<KyrTimedMutex> lock(PingLock(), std::defer_lock);
        (void)lock.try_lock_for(std::chrono::milliseconds(kPingLockWaitMs));
        HANDLE icmp = ::IcmpCreateFile();
        if (icmp != INVALID_HANDLE_VALUE) {
            std::vector<uint8_t> reply(kPingBufferSize + sizeof(ICMP_ECHO_REPLY));
            char payload[32];
            std::memcpy(payload, kEchoPayload, sizeof payload);
            for (int32_t attempt = 0; attempt < nMaxAttempts; ++attempt) {
                if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(kPingPauseMs));
                const DWORD n = ::IcmpSendEcho2(icmp, nullptr, nullptr, nullptr, target, payload,
                                                sizeof payload, nullptr, reply.data(),
                                                static_cast<DWORD>(reply.size()), kPingReplyWindowMs);
                if (n == 0) continue;
                ICMP_ECHO_REPLY first{};
                std::memcpy(&first, reply.data(), sizeof first);
                if (first.Status == IP_SUCCESS && first.Address == target) ++answered;
            }
            ::IcmpCloseHandle(icmp);
        }
    }
    SetStateUnlessConnected(answered == 0 ? NOT_REACHABLE : SUCCESSFULLY_PINGED);
    return answered;
}

}  // namespace Tarnwick::RdrAccess
