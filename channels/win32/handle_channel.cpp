// Handle channel on Windows: overlapped ReadFile/WriteFile on a COM port
// (WSARecv/WSASend on a socket) with an event of the channel's own, and a
// WaitForMultipleObjects on that event, the cancel event and the detach
// event. An abandoned transfer is cancelled with CancelIoEx and its end is
// awaited before the call returns, so no transfer is outstanding afterwards
// and nothing lands in a caller's buffer later; bytes that arrived before the
// cancel stay in the receive buffer for the next read.
#include "rdraccess/handle_channel.h"

#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "channels/channel_log.h"
#include "channels/clock.h"

namespace Tarnwick::RdrAccess {

namespace {

constexpr const char* kModule = "CKyrComHandle";
constexpr size_t kRxBufSize = 4096;
constexpr size_t kRxWaitMax = 65536;
constexpr size_t kPurgeChunk = 8192;
constexpr int kPurgeMaxReads = 256;
constexpr uint32_t kPurgeWaitMs = 10;
constexpr int kDetachWaitMs = 10000;

HANDLE H(KyrNativeHandle h) noexcept { return reinterpret_cast<HANDLE>(h); }
SOCKET S(KyrNativeHandle h) noexcept { return static_cast<SOCKET>(h); }

KyrNativeHandle NewEvent(bool manual) noexcept {
    HANDLE e = ::CreateEventA(nullptr, manual ? TRUE : FALSE, FALSE, nullptr);
    return e == nullptr ? kKyrNoHandle : reinterpret_cast<KyrNativeHandle>(e);
}

void CloseEvent(KyrNativeHandle& e) noexcept {
    if (e != kKyrNoHandle) ::CloseHandle(H(e));
    e = kKyrNoHandle;
}

bool IsSocketHandle(KyrNativeHandle h) noexcept {
    int type = 0;
    int len = sizeof type;
    return ::getsockopt(S(h), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len) == 0;
}

// Bytes waiting in a COM port's input queue; false when the port is gone.
bool QueuedInput(KyrNativeHandle h, DWORD& queued) noexcept {
    DWORD errors = 0;
    COMSTAT stat{};
    if (!::ClearCommError(H(h), &errors, &stat)) return false;
    queued = stat.cbInQue;
    return true;
}

DWORD WaitMs(int64_t deadlineMs) noexcept {
    if (deadlineMs == std::numeric_limits<int64_t>::max()) return INFINITE;
    const int64_t left = deadlineMs - clock::NowMs();
    if (left <= 0) return 0;
    return left >= static_cast<int64_t>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(left);
}

}  // namespace

class CKyrComHandle::TransferGuard {
public:
    explicit TransferGuard(CKyrComHandle& ch) noexcept : m_ch(ch) {
        m_ch.m_transfers.fetch_add(1, std::memory_order_seq_cst);
    }
    ~TransferGuard() { m_ch.m_transfers.fetch_sub(1, std::memory_order_seq_cst); }
    TransferGuard(const TransferGuard&) = delete;
    TransferGuard& operator=(const TransferGuard&) = delete;

private:
    CKyrComHandle& m_ch;
};

CKyrComHandle::CKyrComHandle(ConnectionType type) : CKyrComHandle(type, kInvalidHandle) {}

CKyrComHandle::CKyrComHandle(ConnectionType type, KyrNativeHandle handle, KYR_HANDLE_OWNERSHIP ownership)
    : mConnType(type), m_ownsHandle(ownership == KYR_HANDLE_OWNED) {
    m_cancelFd = NewEvent(false);
    m_detachFd = NewEvent(true);
    m_ioEvent = NewEvent(true);
    if (m_cancelFd == kKyrNoHandle || m_detachFd == kKyrNoHandle || m_ioEvent == kKyrNoHandle) {
        _SetError(kModule, __LINE__, KYR_ERROR_WINDOWS, static_cast<int32_t>(::GetLastError()));
    }
    m_rxBuf.resize(kRxBufSize);
    rxFailSafeTimeout.store(30000);
    txFailSafeTimeout.store(30000);
    SetHandle(handle);
}

CKyrComHandle::~CKyrComHandle() {
    CKyrComHandle::Dispose();
    CloseEvent(m_cancelFd);
    CloseEvent(m_detachFd);
    CloseEvent(m_ioEvent);
}

void CKyrComHandle::Dispose() {
    if (m_ownsHandle) {
        m_ownsHandle = false;
        // Transfers leave the handle before it is closed.
        const bool socket = m_isSocket.load(std::memory_order_relaxed);
        if (const KyrNativeHandle h = LibDetachHandle(); h != kInvalidHandle) {
            if (socket) {
                ::closesocket(static_cast<SOCKET>(h));
            } else {
                ::CloseHandle(H(h));
            }
        }
    }
    ClearRxBuffer();
    CKyrComBase::Dispose();
}

void CKyrComHandle::SetHandle(KyrNativeHandle handle) {
    if (handle == 0) handle = kInvalidHandle;
    const bool isSocket = handle != kInvalidHandle && IsSocketHandle(handle);
    m_isSocket.store(isSocket, std::memory_order_relaxed);
    m_broken.store(false, std::memory_order_relaxed);
    m_hComm.store(handle, std::memory_order_seq_cst);
    m_handleGen.fetch_add(1, std::memory_order_acq_rel);
}

void CKyrComHandle::SyncHandle() noexcept {
    const uint32_t gen = m_handleGen.load(std::memory_order_acquire);
    if (gen != m_seenGen) {
        ClearRxBuffer();
        m_seenGen = gen;
    }
}

KyrNativeHandle CKyrComHandle::LibDetachHandle() {
    const KyrNativeHandle h = m_hComm.exchange(kInvalidHandle, std::memory_order_seq_cst);
    m_handleGen.fetch_add(1, std::memory_order_acq_rel);
    if (h == kInvalidHandle || m_transfers.load(std::memory_order_seq_cst) == 0) return h;
    const bool woke = m_detachFd != kKyrNoHandle && ::SetEvent(H(m_detachFd)) != 0;
    const int64_t deadline = clock::NowMs() + kDetachWaitMs;
    while (m_transfers.load(std::memory_order_seq_cst) != 0 && clock::NowMs() < deadline) {
        ::Sleep(woke ? 0 : 1);
    }
    if (woke) ::ResetEvent(H(m_detachFd));
    return h;
}

int32_t CKyrComHandle::CancelIo() {
    if (m_cancelFd != kKyrNoHandle) {
        ::SetEvent(H(m_cancelFd));
        m_cancelPending.store(true, std::memory_order_release);
    }
    return 1;
}

// Overlapped reads wait for the reply and a cancel together already.
void CKyrComHandle::SetReadMode(KyrNativeHandle, bool) noexcept {}

void CKyrComHandle::LibAllowBlockingReads() noexcept {
    m_blockingAllowed.store(true, std::memory_order_relaxed);
}

bool CKyrComHandle::ConsumeCancel() noexcept {
    m_cancelPending.store(false, std::memory_order_release);
    return m_cancelFd != kKyrNoHandle && ::WaitForSingleObject(H(m_cancelFd), 0) == WAIT_OBJECT_0;
}

void CKyrComHandle::LibClearCancel() noexcept {
    if (m_cancelPending.load(std::memory_order_acquire)) ConsumeCancel();
}

int32_t CKyrComHandle::SetRxTimeout(uint32_t ms) {
    rxFailSafeTimeout.store(ms);
    return 1;
}

int32_t CKyrComHandle::FailSafeTimeout(FAIL_SAFE_TYPE /*type*/) { return 1; }

uint32_t CKyrComHandle::DeviceRxTimeout() { return std::numeric_limits<uint32_t>::max(); }

uint32_t CKyrComHandle::DeviceTxTimeout(uint32_t /*len*/) { return std::numeric_limits<uint32_t>::max(); }

bool CKyrComHandle::ReadWaitsForAll() { return false; }

int CKyrComHandle::TimeoutUntil(int64_t deadlineMs) noexcept {
    const int64_t left = deadlineMs - clock::NowMs();
    if (left <= 0) return 0;
    return left > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(left);
}

void CKyrComHandle::LibSetTransferDeadline(uint32_t ms) noexcept {
    m_transferDeadline = ms == 0 ? 0 : clock::NowMs() + ms;
}

void CKyrComHandle::LibStartReadsAfter(uint32_t ms) noexcept {
    m_readsFrom.store(ms == 0 ? 0 : clock::NowMs() + ms, std::memory_order_relaxed);
}

bool CKyrComHandle::LibTransferDeadlinePassed() const noexcept {
    return m_transferDeadline != 0 && clock::NowMs() >= m_transferDeadline;
}

// Not used on Windows: a transfer is one overlapped operation (Overlapped).
CKyrComHandle::WaitOutcome CKyrComHandle::WaitReady(KyrNativeHandle, short, int64_t, int&) {
    return WaitOutcome::Failed;
}

int64_t CKyrComHandle::FillRxBuffer(KyrNativeHandle, uint32_t, int&) { return -2; }

CKyrComHandle::WaitOutcome CKyrComHandle::Overlapped(bool write, KyrNativeHandle h, uint8_t* data,
                                                     uint32_t len, int64_t deadlineMs, uint32_t& done,
                                                     int& err) {
    done = 0;
    const bool socket = m_isSocket.load(std::memory_order_relaxed);
    OVERLAPPED ov{};
    ov.hEvent = H(m_ioEvent);
    ::ResetEvent(ov.hEvent);
    DWORD n = 0;
    DWORD flags = 0;
    DWORD started = 0;
    if (socket) {
        WSABUF buf{len, reinterpret_cast<char*>(data)};
        const int rc = write ? ::WSASend(S(h), &buf, 1, &n, 0, &ov, nullptr)
                             : ::WSARecv(S(h), &buf, 1, &n, &flags, &ov, nullptr);
        started = rc == 0 ? 0 : static_cast<DWORD>(::WSAGetLastError());
        if (started == WSA_IO_PENDING) started = 0;
    } else {
        const BOOL ok = write ? ::WriteFile(H(h), data, len, &n, &ov) : ::ReadFile(H(h), data, len, &n, &ov);
        started = ok ? 0 : ::GetLastError();
        if (started == ERROR_IO_PENDING) started = 0;
    }
    if (started != 0) {
        err = static_cast<int>(started);
        return WaitOutcome::Failed;
    }

    // The transfer bound ends the wait as a cancel would; the wait's own
    // deadline, when it comes first, is an ordinary time-out.
    const bool bounded = m_transferDeadline != 0 && m_transferDeadline < deadlineMs;
    const int64_t until = bounded ? m_transferDeadline : deadlineMs;
    HANDLE waits[3] = {ov.hEvent, H(m_cancelFd), H(m_detachFd)};
    WaitOutcome outcome = WaitOutcome::Ready;
    // The completion comes first in the list: data wins over a cancel.
    const DWORD w = ::WaitForMultipleObjects(3, waits, FALSE, WaitMs(until));
    if (w == WAIT_OBJECT_0) {
        outcome = WaitOutcome::Ready;
    } else if (w == WAIT_OBJECT_0 + 1) {
        m_cancelPending.store(false, std::memory_order_release);
        outcome = WaitOutcome::Cancelled;
    } else if (w == WAIT_OBJECT_0 + 2) {
        outcome = WaitOutcome::Detached;
    } else if (w == WAIT_TIMEOUT) {
        outcome = bounded ? WaitOutcome::Cancelled : WaitOutcome::TimedOut;
    } else {
        err = static_cast<int>(::GetLastError());
        outcome = WaitOutcome::Failed;
    }
    if (outcome != WaitOutcome::Ready) ::CancelIoEx(H(h), &ov);

    DWORD got = 0;
    const BOOL ok = socket ? ::WSAGetOverlappedResult(S(h), &ov, &got, TRUE, &flags)
                           : ::GetOverlappedResult(H(h), &ov, &got, TRUE);
    done = got;
    if (!ok) {
        const DWORD e = socket ? static_cast<DWORD>(::WSAGetLastError()) : ::GetLastError();
        const bool aborted = e == ERROR_OPERATION_ABORTED || e == WSA_OPERATION_ABORTED;
        if (outcome == WaitOutcome::Ready || !aborted) {
            err = static_cast<int>(e);
            return WaitOutcome::Failed;
        }
    }
    return outcome;
}

int32_t CKyrComHandle::TxBuf(const uint8_t* data, uint32_t len) {
    const TransferGuard transfer(*this);
    const KyrNativeHandle h = GetHandle();
    if (h == kInvalidHandle) return _SetError(kModule, __LINE__, KYR_ERROR_NOT_CONFIGURED);
    m_txActual.store(0, std::memory_order_relaxed);
    const CKyrDumpMask mask = TakeTxMask(data);
    if (data == nullptr && len > 0) return _SetError(kModule, __LINE__, KYR_ERROR_NULLBUFFER);
    const int64_t start = clock::NowMs();
    const uint32_t device = DeviceTxTimeout(len);
    const int64_t deadline = start + std::min<int64_t>(txFailSafeTimeout.load(), static_cast<int64_t>(device));
    uint32_t done = 0;
    while (done < len) {
        if (GetHandle() != h) {
            m_txActual.store(done, std::memory_order_relaxed);
            return _SetError(kModule, __LINE__, KYR_ERROR_NOT_CONFIGURED);
        }
        uint32_t n = 0;
        int err = 0;
        // WriteFile does not change the bytes; the cast only fits its signature.
        const WaitOutcome outcome =
            Overlapped(true, h, const_cast<uint8_t*>(data) + done, len - done, deadline, n, err);
        done += n;
        switch (outcome) {
            case WaitOutcome::Ready:
                if (n == 0) {
                    // The port's write time-out ended it: reported as done.
                    m_txActual.store(done, std::memory_order_relaxed);
                    return FailSafeTimeout(FSTX);
                }
                continue;
            case WaitOutcome::Cancelled:
                m_txActual.store(done, std::memory_order_relaxed);
                return _SetError(kModule, __LINE__, KYR_ERROR_WINDOWS, ERROR_OPERATION_ABORTED);
            case WaitOutcome::TimedOut:
                m_txActual.store(done, std::memory_order_relaxed);
                return FailSafeTimeout(FSTX);
            case WaitOutcome::Failed:
                m_txActual.store(done, std::memory_order_relaxed);
                return TransferFailed(__LINE__, err);
            case WaitOutcome::Detached:
                m_txActual.store(done, std::memory_order_relaxed);
                return _SetError(kModule, __LINE__, KYR_ERROR_NOT_CONFIGURED);
        }
    }
    m_txActual.store(len, std::memory_order_relaxed);
    CaptureTx(data, len, mask);
    if (channel_log::On() && len > 0) {
        const std::string count = std::to_string(len);
        channel_log::Console("CKyrComHandle::TxBuf(2): Sent " + count + " bytes...");
        channel_log::Log("         CKyrComHandle::TxBuf(2): Sent " + count + " byte...\n");
        DumpTx(data, len, mask);
    }
    return 1;
}

void CKyrComHandle::LogReceived(const uint8_t* data, uint32_t n) {
    CaptureRx(data, n);
    if (!channel_log::On()) return;
    if (n > 0) {
        const std::string count = std::to_string(n);
        channel_log::ConsoleText("CKyrComHandle::RxBuf(2): Received " + count + " byte(s)...");
        channel_log::Log("         CKyrComHandle::RxBuf(2): Received " + count + " byte(s)...");
        DumpRx(data, n);
    } else {
        channel_log::Console("CKyrComHandle::RxBuf(2): Receive Timeout!");
        channel_log::Log("         CKyrComHandle::RxBuf(2): Receive Timeout!\n");
    }
}

int32_t CKyrComHandle::Deliver(uint8_t* data, uint32_t maxlen) {
    const size_t avail = m_rxTail - m_rxHead;
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(avail, maxlen));
    if (n > 0) {
        std::memcpy(data, m_rxBuf.data() + m_rxHead, n);
        m_rxHead += n;
        if (m_rxHead == m_rxTail) m_rxHead = m_rxTail = 0;
    }
    m_rxActual.store(n, std::memory_order_relaxed);
    return 1;
}

int32_t CKyrComHandle::RxByte(uint8_t& b) {
    if (m_rxHead < m_rxTail && !channel_log::On() && !Capturing() &&
        m_handleGen.load(std::memory_order_acquire) == m_seenGen) {
        b = m_rxBuf[m_rxHead++];
        if (m_rxHead == m_rxTail) m_rxHead = m_rxTail = 0;
        m_rxActual.store(1, std::memory_order_relaxed);
        return 1;
    }
    return RxBuf(&b, 1);
}

int32_t CKyrComHandle::RxBuf(uint8_t* data, uint32_t maxlen) {
    const TransferGuard transfer(*this);
    SyncHandle();
    const KyrNativeHandle h = GetHandle();
    if (h == kInvalidHandle) {
        m_rxActual.store(0, std::memory_order_relaxed);
        return _SetError(kModule, __LINE__, KYR_ERROR_NOT_CONFIGURED);
    }
    if (maxlen == 0) {
        m_rxActual.store(0, std::memory_order_relaxed);
        return 1;
    }
    if (data == nullptr) {
        m_rxActual.store(0, std::memory_order_relaxed);
        return _SetError(kModule, __LINE__, KYR_ERROR_NULLBUFFER);
    }
    const bool socket = m_isSocket.load(std::memory_order_relaxed);
    const size_t need = ReadWaitsForAll() ? std::min<size_t>(maxlen, kRxWaitMax) : 1;
    if (m_rxTail - m_rxHead >= need) {
        const int32_t rc = Deliver(data, maxlen);
        LogReceived(data, LibGetRxCount());
        return rc;
    }

    const int64_t start = std::max(clock::NowMs(), m_readsFrom.load(std::memory_order_relaxed));
    const uint32_t device = DeviceRxTimeout();
    const int64_t failSafeDeadline = start + rxFailSafeTimeout.load();
    const int64_t deviceDeadline =
        device == std::numeric_limits<uint32_t>::max() ? std::numeric_limits<int64_t>::max() : start + device;
    bool deviceFirst = deviceDeadline <= failSafeDeadline;
    int64_t deadline = deviceFirst ? deviceDeadline : failSafeDeadline;
    if (const uint32_t limit = m_nextReadLimit.exchange(0); limit != 0 && start + limit < deadline) {
        deadline = start + limit;
        deviceFirst = true;
    }

    while (m_rxTail - m_rxHead < need) {
        // Room at the end of the buffer for what this read may bring.
        if (m_rxHead == m_rxTail) m_rxHead = m_rxTail = 0;
        const size_t needRoom = std::clamp<size_t>(need, kRxBufSize, kRxWaitMax);
        if (m_rxBuf.size() < needRoom) m_rxBuf.resize(needRoom);
        if (m_rxHead > 0 && m_rxBuf.size() - m_rxTail < need) {
            std::memmove(m_rxBuf.data(), m_rxBuf.data() + m_rxHead, m_rxTail - m_rxHead);
            m_rxTail -= m_rxHead;
            m_rxHead = 0;
        }
        const size_t room = m_rxBuf.size() - m_rxTail;
        if (room == 0) break;
        // A socket read ends with whatever has arrived; a COM port read waits
        // for every byte asked for (or the port's time-out), so it asks for
        // what is missing plus what already waits in the port's queue.
        size_t want = room;
        if (!socket) {
            DWORD queued = 0;
            QueuedInput(h, queued);
            want = std::min(room, std::max<size_t>(need - (m_rxTail - m_rxHead), queued));
        }
        uint32_t n = 0;
        int err = 0;
        const WaitOutcome outcome =
            Overlapped(false, h, m_rxBuf.data() + m_rxTail, static_cast<uint32_t>(want), deadline, n, err);
        m_rxTail += n;
        if (outcome == WaitOutcome::Cancelled) {
            m_rxActual.store(0, std::memory_order_relaxed);
            if (channel_log::On()) channel_log::Console("CKyrComHandle::RxBuf(3): Cancel Event!");
            return 1;
        }
        const bool portTimedOut = outcome == WaitOutcome::Ready && n == 0 && !socket;
        if (outcome == WaitOutcome::TimedOut || (portTimedOut && clock::NowMs() + 1 >= deadline)) {
            Deliver(data, maxlen);
            if (deviceFirst || portTimedOut) {
                LogReceived(data, LibGetRxCount());
                return 1;
            }
            return FailSafeTimeout(FSRX);
        }
        if (portTimedOut) continue;  // the wait began later than the port's read
        if (outcome == WaitOutcome::Failed) {
            m_rxActual.store(0, std::memory_order_relaxed);
            if (channel_log::On())
                channel_log::Console("CKyrComHandle::RxBuf(2): Windows Error <" + std::to_string(err) + ">!");
            return TransferFailed(__LINE__, err);
        }
        if (outcome == WaitOutcome::Detached) {
            ClearRxBuffer();
            m_rxActual.store(0, std::memory_order_relaxed);
            return _SetError(kModule, __LINE__, KYR_ERROR_NOT_CONFIGURED);
        }
        if (n == 0) {
            // End of stream: the peer closed the connection.
            if (m_rxTail > m_rxHead) break;
            m_rxActual.store(0, std::memory_order_relaxed);
            m_broken.store(true, std::memory_order_relaxed);
            return _SetError(kModule, __LINE__, KYR_ERROR_NOT_CONNECTED);
        }
    }
    const int32_t rc = Deliver(data, maxlen);
    LogReceived(data, LibGetRxCount());
    return rc;
}

int32_t CKyrComHandle::PurgeRx() {
    const TransferGuard transfer(*this);
    SyncHandle();
    ClearRxBuffer();
    const KyrNativeHandle h = GetHandle();
    if (h == kInvalidHandle) return 1;
    uint32_t discarded = 0;
    uint8_t scratch[kPurgeChunk];
    int64_t deadline = clock::NowMs() + kPurgeWaitMs;
    for (int i = 0; i < kPurgeMaxReads; ++i) {
        uint32_t n = 0;
        int err = 0;
        const WaitOutcome outcome = Overlapped(false, h, scratch, sizeof scratch, deadline, n, err);
        discarded += n;
        if (outcome != WaitOutcome::Ready || n == 0) break;
        deadline = clock::NowMs();  // more only when it is there already
    }
    m_rxActual.store(discarded, std::memory_order_relaxed);
    return 1;
}

bool CKyrComHandle::LibInputWaiting() {
    const TransferGuard transfer(*this);
    SyncHandle();
    if (m_rxTail > m_rxHead) return true;
    const KyrNativeHandle h = GetHandle();
    if (h == kInvalidHandle) return true;
    if (m_isSocket.load(std::memory_order_relaxed)) {
        WSAPOLLFD p{S(h), POLLRDNORM, 0};
        return ::WSAPoll(&p, 1, 0) != 0;
    }
    DWORD queued = 0;
    return !QueuedInput(h, queued) || queued > 0;
}

uint32_t CKyrComHandle::LibPendingInput() {
    const KyrNativeHandle h = GetHandle();
    if (h == kInvalidHandle) return 0;
    if (m_isSocket.load(std::memory_order_relaxed)) {
        u_long pending = 0;
        return ::ioctlsocket(S(h), FIONREAD, &pending) == 0 ? static_cast<uint32_t>(pending) : 0;
    }
    DWORD queued = 0;
    return QueuedInput(h, queued) ? queued : 0;
}

bool CKyrComHandle::LibWaitInput(uint32_t ms) {
    const KyrNativeHandle h = GetHandle();
    if (h == kInvalidHandle) return false;
    if (m_isSocket.load(std::memory_order_relaxed)) {
        WSAPOLLFD p{S(h), POLLRDNORM, 0};
        return ::WSAPoll(&p, 1, static_cast<INT>(std::min<uint32_t>(ms, 0x7FFFFFFF))) > 0;
    }
    // A COM port's queue is looked at each millisecond: the waits this
    // serves are short (the rest of a result code on the line).
    const int64_t deadline = clock::NowMs() + ms;
    for (;;) {
        DWORD queued = 0;
        if (!QueuedInput(h, queued) || queued > 0) return true;
        if (clock::NowMs() >= deadline) return false;
        ::Sleep(1);
    }
}

int32_t CKyrComHandle::TransferFailed(int32_t line, int err) {
    switch (err) {
        case ERROR_BROKEN_PIPE:
        case ERROR_NETNAME_DELETED:   // a socket reset under ReadFile
        case ERROR_CONNECTION_ABORTED:
        case ERROR_DEVICE_NOT_CONNECTED:
        case ERROR_GEN_FAILURE:       // a USB port that went away
        case ERROR_INVALID_HANDLE:
        case ERROR_ACCESS_DENIED:     // a port removed while open
        case WSAECONNRESET:
        case WSAECONNABORTED:
        case WSAENOTCONN:
        case WSAESHUTDOWN:
        case WSAENOTSOCK:
            m_broken.store(true, std::memory_order_relaxed);
            return _SetError(kModule, line, KYR_ERROR_NOT_CONNECTED, err);
        default:
            return _SetError(kModule, line, KYR_ERROR_WINDOWS, err);
    }
}

bool CKyrComHandle::LibIsBroken() {
    if (m_broken.load(std::memory_order_relaxed)) return true;
    const TransferGuard transfer(*this);
    const KyrNativeHandle h = GetHandle();
    if (h == kInvalidHandle) return true;
    if (!m_isSocket.load(std::memory_order_relaxed)) {
        DWORD queued = 0;
        return !QueuedInput(h, queued);
    }
    WSAPOLLFD p{S(h), POLLRDNORM, 0};
    if (::WSAPoll(&p, 1, 0) <= 0) return false;
    if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return true;
    if ((p.revents & POLLRDNORM) != 0) {
        // Readable: data, or the peer's end of stream.
        char b = 0;
        const int n = ::recv(S(h), &b, 1, MSG_PEEK);
        return n == 0 || (n < 0 && ::WSAGetLastError() != WSAEWOULDBLOCK);
    }
    return false;
}

int32_t CKyrComHandle::LibReopen() { return _SetError(kModule, __LINE__, KYR_ERROR_NOT_CONNECTED); }

int32_t CKyrComHandle::LibDiscardInput() {
    const TransferGuard transfer(*this);
    SyncHandle();
    ClearRxBuffer();
    const KyrNativeHandle h = GetHandle();
    if (h == kInvalidHandle) return 1;
    if (!m_isSocket.load(std::memory_order_relaxed)) {
        ::PurgeComm(H(h), PURGE_RXCLEAR);
        return 1;
    }
    char scratch[kPurgeChunk];
    for (int i = 0; i < kPurgeMaxReads; ++i) {
        u_long pending = 0;
        if (::ioctlsocket(S(h), FIONREAD, &pending) != 0 || pending == 0) break;
        if (::recv(S(h), scratch, static_cast<int>(std::min<u_long>(pending, sizeof scratch)), 0) <= 0) break;
    }
    return 1;
}

}  // namespace Tarnwick::RdrAccess
