// Network channel: what every platform shares (the address, the connect
// thread's hand-over, the echo request and reply); the sockets themselves
// are in network_channel.cpp (POSIX) and win32/network_channel.cpp.
#include "rdraccess/network_channel.h"

#include <algorithm>
#include <cstring>

#include "core/thread.h"

namespace Tarnwick::RdrAccess {

namespace {

constexpr const char* kModule = "CKyrComWinsock";
constexpr char kEchoPayload[] = "abcdefghijklmnopqrstuvwabcdefghi";
// How much longer the caller waits than the attempt may take.
constexpr uint32_t kWaitMarginMs = 5000;

}  // namespace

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
    // Network order: the most significant part first in memory.
    const uint8_t bytes[4] = {static_cast<uint8_t>(parts[0]), static_cast<uint8_t>(parts[1]),
                              static_cast<uint8_t>(parts[2]), static_cast<uint8_t>(parts[3])};
    std::memcpy(&address, bytes, 4);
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
    {
        // The attempt's thread starts here unless it runs; one that left
        // after its idle time is joined first.
        std::lock_guard lock(m_threadMutex);
        if (!m_threadRunning && !m_disposed) {
            if (pThread.joinable()) pThread.join();
            m_threadRunning = true;
            pThread = std::thread([this] { ConnectThread(); });
        }
        pEventStart.Set();
    }
    const uint32_t timeout = connectTimeout.load();
    const uint32_t attempt = std::min(timeout, kDefaultAttemptMs);
    const KYR_WAIT_RESULT result = StartPayload(&pEventDone, attempt + kWaitMarginMs);
    if (result != KYR_WAIT_COMPLETE) {
        return _SetError(kModule, __LINE__, KYR_ERROR_WAITING, 4);
    }
    if (GetConnectionState() != CONNECTED || GetError() != KYR_ERROR_NONE) return 0;
    return m_rfc2217.load() ? StartRfc2217() : 1;
}

void CKyrComWinsock::ConnectThread() {
    KyrSetCurrentThreadName("CKyrComWinsock");
    CKyrEvent* events[2] = {&pEventStart, &pEventDtor};
    for (;;) {
        const int32_t which =
            CKyrEvent::WaitAny(events, 2, static_cast<int32_t>(CKyrWaitObject::kThreadIdleTimeout));
        if (which == CKyrEvent::kWaitTimeout) {
            std::lock_guard lock(m_threadMutex);
            if (pEventStart.IsSignalled()) continue;
            m_threadRunning = false;
            return;  // idle; the next attempt starts a new thread
        }
        if (which != 0) {
            std::lock_guard lock(m_threadMutex);
            m_threadRunning = false;
            return;  // disposal, or the events cannot be waited on
        }
        Attempt();
        pEventDone.Set();
    }
}

int32_t CKyrComWinsock::LibSocket() {
    std::lock_guard lock(m_sockMutex);
    return SocketLocked();
}

int32_t CKyrComWinsock::LibShutdown() {
    std::lock_guard lock(m_sockMutex);
    return ShutdownLocked();
}

int32_t CKyrComWinsock::LibCloseSocket() {
    std::lock_guard lock(m_sockMutex);
    return CloseSocketLocked();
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

}  // namespace Tarnwick::RdrAccess
