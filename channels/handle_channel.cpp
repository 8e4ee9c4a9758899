// Handle channel: buffered, time-bounded, cancellable transfers on a descriptor.
#include "rdraccess/handle_channel.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "channels/channel_log.h"
#include "channels/clock.h"

namespace Tarnwick::RdrAccess {

namespace {

constexpr const char* kModule = "CKyrComHandle";
// Room for everything one read system call fetches.
constexpr size_t kRxBufSize = 4096;
// A read that waits for all requested bytes waits for at most this many; the
// receive buffer never grows beyond it.
constexpr size_t kRxWaitMax = 65536;
// Scratch size and bound of one purge.
constexpr size_t kPurgeChunk = 8192;
constexpr int kPurgeMaxReads = 256;
constexpr uint32_t kPurgeWaitMs = 10;
// Most bytes a socket's read waits for at once (AwaitExpected).
constexpr uint64_t kSocketExpectMax = 9;
// The receive time-out of a socket read blocking (LibAllowBlockingReads),
// and how much time a read must have left to block.
constexpr long kBlockingReadSliceUs = 1000;
constexpr int64_t kBlockingReadMarginMs = 2;
// How long LibDetachHandle waits for woken transfers to leave (they do so at
// once, or when a blocking read's slice ends; the bound only guards against
// a transfer that never returns).
constexpr int kDetachWaitMs = 10000;

}  // namespace

// Counts the operations in progress, so that LibDetachHandle knows when its descriptor is out of
// use. It must be created before GetHandle is called: detaching removes the handle first and reads
// the count afterwards, so an operation counted too late to be seen finds the handle already gone.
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
    m_cancelFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_cancelFd < 0) {
        _SetError(kModule, __LINE__, KYR_ERROR_WINDOWS, errno);
    }
    // The receive buffer is made by the first read: an open line that
    // carries nothing holds none.
    rxFailSafeTimeout.store(30000);
    txFailSafeTimeout.store(30000);
    SetHandle(handle);
}

CKyrComHandle::~CKyrComHandle() {
    CKyrComHandle::Dispose();
    if (m_cancelFd >= 0) {
        ::close(m_cancelFd);
        m_cancelFd = -1;
    }
}

void CKyrComHandle::Dispose() {
    if (m_ownsHandle) {
        m_ownsHandle = false;
        // Transfers leave the descriptor before it is closed.
        if (const int fd = LibDetachHandle(); fd >= 0) ::close(fd);
    }
    ClearRxBuffer();
    CKyrComBase::Dispose();
}

void CKyrComHandle::SetHandle(int handle) {
    bool isSocket = false;
    if (handle >= 0) {
        struct stat st {};
        isSocket = ::fstat(handle, &st) == 0 && S_ISSOCK(st.st_mode);
        SetReadMode(handle, isSocket);
    } else {
        handle = kInvalidHandle;
        m_blockingReads.store(false, std::memory_order_relaxed);
    }
    m_isSocket.store(isSocket, std::memory_order_relaxed);
    m_lowat.store(1, std::memory_order_relaxed);
    m_broken.store(false, std::memory_order_relaxed);
    m_hComm.store(handle, std::memory_order_seq_cst);
    m_handleGen.fetch_add(1, std::memory_order_acq_rel);
}

void CKyrComHandle::SetReadMode(int handle, bool isSocket) noexcept {
    bool blocking = false;
    if (isSocket && m_blockingAllowed.load(std::memory_order_relaxed)) {
        const timeval slice{0, kBlockingReadSliceUs};
        blocking = ::setsockopt(handle, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice) == 0;
    }
    const int flags = ::fcntl(handle, F_GETFL);
    if (flags >= 0) {
        const int want = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
        if (want != flags && ::fcntl(handle, F_SETFL, want) != 0) blocking = false;
    }
    m_blockingReads.store(blocking, std::memory_order_relaxed);
}

void CKyrComHandle::LibAllowBlockingReads() noexcept {
    m_blockingAllowed.store(true, std::memory_order_relaxed);
    const int fd = GetHandle();
    if (fd >= 0 && m_isSocket.load(std::memory_order_relaxed)) SetReadMode(fd, true);
}

// Drops bytes of an earlier line before they can be taken for a reply of the new one. The buffer
// positions are plain fields, so the clearing is done here, on the reading side, and not by the
// thread that changes the handle.
void CKyrComHandle::SyncHandle() noexcept {
    const uint32_t gen = m_handleGen.load(std::memory_order_acquire);
    if (gen != m_seenGen) {
        ClearRxBuffer();
        m_seenGen = gen;
    }
}

int CKyrComHandle::LibDetachHandle() {
    const int fd = m_hComm.exchange(kInvalidHandle, std::memory_order_seq_cst);
    m_handleGen.fetch_add(1, std::memory_order_acq_rel);
    if (fd < 0 || m_transfers.load(std::memory_order_seq_cst) == 0) {
        return fd;
    }
    // Wake the transfer that waits on the descriptor, and let it leave.
    const uint64_t one = 1;
    const bool woke = m_cancelFd >= 0 && ::write(m_cancelFd, &one, sizeof one) == sizeof one;
    const int64_t deadline = clock::NowMs() + kDetachWaitMs;
    while (m_transfers.load(std::memory_order_seq_cst) != 0 && clock::NowMs() < deadline) {
        ::usleep(woke ? 200 : 1000);
    }
    uint64_t value = 0;
    if (woke) {
        [[maybe_unused]] const ssize_t n = ::read(m_cancelFd, &value, sizeof value);
        // The read took a cancel's count too: a cancel still marked keeps one.
        if (m_cancelPending.load(std::memory_order_acquire)) {
            [[maybe_unused]] const ssize_t w = ::write(m_cancelFd, &one, sizeof one);
        }
    }
    return fd;
}

int32_t CKyrComHandle::CancelIo() {
    if (m_cancelFd >= 0) {
        const uint64_t one = 1;
        // Marked before the write: whoever finds the descriptor readable
        // for a cancel also finds the mark. The descriptor also wakes a
        // transfer for a detach (LibDetachHandle); the mark tells the two
        // apart.
        m_cancelPending.store(true, std::memory_order_release);
        // A full counter means a wake-up is already pending, which is all we need.
        [[maybe_unused]] const ssize_t n = ::write(m_cancelFd, &one, sizeof one);
    }
    return 1;
}

bool CKyrComHandle::ConsumeCancel() noexcept {
    // Cleared before the read; a cancel marked meanwhile writes its count
    // after its mark, so it stays pending.
    const bool marked = m_cancelPending.exchange(false, std::memory_order_acq_rel);
    uint64_t value = 0;
    if (m_cancelFd >= 0) {
        [[maybe_unused]] const ssize_t n = ::read(m_cancelFd, &value, sizeof value);
    }
    return marked;
}

// Removes a cancel left from earlier, which would otherwise end a wait it was not meant for.
void CKyrComHandle::LibClearCancel() noexcept {
    // Most transactions start with no cancel pending: no system call then.
    if (m_cancelPending.load(std::memory_order_acquire)) ConsumeCancel();
}

int32_t CKyrComHandle::SetRxTimeout(uint32_t ms) {
    rxFailSafeTimeout.store(ms);
    return 1;
}

// Returning 1 makes an expired fail-safe limit a success with a short count, so callers have to
// compare the number of bytes.
int32_t CKyrComHandle::FailSafeTimeout(FAIL_SAFE_TYPE /*type*/) { return 1; }

// The largest value stands for no device time-out; RxBuf turns it into a deadline that is never
// reached.
uint32_t CKyrComHandle::DeviceRxTimeout() { return std::numeric_limits<uint32_t>::max(); }

uint32_t CKyrComHandle::DeviceTxTimeout(uint32_t /*len*/) {
    return std::numeric_limits<uint32_t>::max();
}

// With false, a read returns as soon as one byte is there; with true it waits for the full length,
// up to kRxWaitMax.
bool CKyrComHandle::ReadWaitsForAll() { return false; }

// The result is never negative, because poll takes a negative time-out as a wait without end. A
// distance too large for int is cut to its maximum.
int CKyrComHandle::TimeoutUntil(int64_t deadlineMs) noexcept {
    const int64_t left = deadlineMs - clock::NowMs();
    if (left <= 0) {
        return 0;
    }
    return left > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                  : static_cast<int>(left);
}

// Kept as a point in time, so it covers the waits of several transfers together until it is set
// again; 0 removes it.
void CKyrComHandle::LibSetTransferDeadline(uint32_t ms) noexcept {
    m_transferDeadline = ms == 0 ? 0 : clock::NowMs() + ms;
}

// Moves the start of the read time-outs into the future. RxBuf uses the later of this point and
// now, so an old value has no effect.
void CKyrComHandle::LibStartReadsAfter(uint32_t ms) noexcept {
    m_readsFrom.store(ms == 0 ? 0 : clock::NowMs() + ms, std::memory_order_relaxed);
}

bool CKyrComHandle::LibTransferDeadlinePassed() const noexcept {
    return m_transferDeadline != 0 && clock::NowMs() >= m_transferDeadline;
}

CKyrComHandle::WaitOutcome CKyrComHandle::WaitReady(int fd, short events, int64_t deadlineMs,
                                                    int& err) {
    pollfd fds[2] = {{fd, events, 0}, {m_cancelFd, POLLIN, 0}};
    const nfds_t count = 2;
    // The transfer bound ends the wait as a cancel would; the wait's own
    // deadline, when it comes first, is an ordinary time-out.
    const bool bounded = m_transferDeadline != 0 && m_transferDeadline < deadlineMs;
    const int64_t until = bounded ? m_transferDeadline : deadlineMs;
    for (;;) {
        // The descriptor was taken away (the line is being closed).
        if (GetHandle() != fd) {
            return WaitOutcome::Detached;
        }
        const int timeout = TimeoutUntil(until);
        const int rc = ::poll(fds, count, timeout);
        if (rc < 0) {
            if (errno == EINTR) {
                continue;
            }
            err = errno;
            return WaitOutcome::Failed;
        }
        // Data (or a hang-up the next transfer reports) wins over a cancel,
        // as the completion of a transfer does.
        if ((fds[0].revents & (events | POLLHUP | POLLERR | POLLNVAL)) != 0) {
            if ((fds[0].revents & POLLNVAL) != 0) {
                err = EBADF;
                return WaitOutcome::Failed;
            }
            return WaitOutcome::Ready;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            // The detach drains the descriptor once the transfers have left.
            if (GetHandle() != fd) return WaitOutcome::Detached;
            if (ConsumeCancel()) return WaitOutcome::Cancelled;
            // A detach's wake-up for an earlier descriptor: taken; wait on.
        }
        if (rc == 0 || timeout == 0) {
            return bounded ? WaitOutcome::Cancelled : WaitOutcome::TimedOut;
        }
    }
}

// Writes until all len bytes are accepted or a wait ends badly. On the way out m_txActual holds
// the bytes that did leave, so a caller can tell a partial frame from an unsent one.
int32_t CKyrComHandle::TxBuf(const uint8_t* data, uint32_t len) {
    const TransferGuard transfer(*this);
    const int fd = GetHandle();
    if (fd < 0) {
        return _SetError(kModule, __LINE__, KYR_ERROR_NOT_CONFIGURED);
    }
    m_txActual.store(0, std::memory_order_relaxed);
    const CKyrDumpMask mask = TakeTxMask(data);
    if (data == nullptr && len > 0) {
        return _SetError(kModule, __LINE__, KYR_ERROR_NULLBUFFER);
    }
    const int64_t start = clock::NowMs();
    const uint32_t device = DeviceTxTimeout(len);
    // One deadline covers the whole write and is not renewed after a partial one. With no device
    // limit and a fail-safe of 30000 it is start + 30000.
    const int64_t deadline =
        start + std::min<int64_t>(txFailSafeTimeout.load(), static_cast<int64_t>(device));
    uint32_t done = 0;
    while (done < len) {
        if (GetHandle() != fd) {
            // The line is being closed under this write.
            m_txActual.store(done, std::memory_order_relaxed);
            return _SetError(kModule, __LINE__, KYR_ERROR_NOT_CONFIGURED);
        }
        const size_t left = len - done;
        // MSG_NOSIGNAL turns a closed peer into EPIPE; otherwise SIGPIPE would by default end the
        // process.
        const ssize_t n = m_isSocket.load(std::memory_order_relaxed) ? ::send(fd, data + done, left, MSG_NOSIGNAL | MSG_DONTWAIT)
                                     : ::write(fd, data + done, left);
        if (n > 0) {
            done += static_cast<uint32_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            int err = 0;
            switch (WaitReady(fd, POLLOUT, deadline, err)) {
                // The continue belongs to the while loop, not to the switch: the write is tried
                // again with what is left.
                case WaitOutcome::Ready:
                    continue;
                case WaitOutcome::Cancelled:
                    m_txActual.store(done, std::memory_order_relaxed);
                    return _SetError(kModule, __LINE__, KYR_ERROR_WINDOWS, ECANCELED);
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
        // A write that accepts nothing without an error is treated as EIO, since trying again
        // could loop without end.
        const int err = n < 0 ? errno : EIO;
        m_txActual.store(done, std::memory_order_relaxed);
        return TransferFailed(__LINE__, err);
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

// Does one successful read at most. A positive result is the number of bytes added, 0 is the end
// of the stream, -1 means nothing to read now or no room, and -2 is a failure with its errno in
// err.
int64_t CKyrComHandle::FillRxBuffer(int fd, uint32_t want, int& err) {
    if (m_rxHead == m_rxTail) {
        m_rxHead = m_rxTail = 0;
    }
    // A want of 1 gives 4096, 10000 stays, and 100000 becomes 65536. The buffer grows to this size
    // when needed and is not shrunk here.
    const size_t needRoom = std::clamp<size_t>(want, kRxBufSize, kRxWaitMax);
    if (m_rxBuf.size() < needRoom) {
        m_rxBuf.resize(needRoom);
    }
    // Unread bytes move to the front only when the end is reached. With 4096 bytes of buffer, head
    // 4000 and tail 4096, 96 bytes are moved and 4000 become free.
    if (m_rxTail == m_rxBuf.size() && m_rxHead > 0) {
        std::memmove(m_rxBuf.data(), m_rxBuf.data() + m_rxHead, m_rxTail - m_rxHead);
        m_rxTail -= m_rxHead;
        m_rxHead = 0;
    }
    if (m_rxTail == m_rxBuf.size()) {
        return -1;  // full: the caller takes what is there
    }
    for (;;) {
        const ssize_t n = ::read(fd, m_rxBuf.data() + m_rxTail, m_rxBuf.size() - m_rxTail);
        if (n > 0) {
            m_rxTail += static_cast<size_t>(n);
            return n;
        }
        if (n == 0) {
            return 0;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return -1;
        }
        err = errno;
        return -2;
    }
}

void CKyrComHandle::LogReceived(const uint8_t* data, uint32_t n) {
    // Done before the log check, because a capture can run while the log is off; a count of 0
    // tells it that the reply has ended.
    CaptureRx(data, n);
    if (!channel_log::On()) {
        return;
    }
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
        if (m_rxHead == m_rxTail) {
            m_rxHead = m_rxTail = 0;
        }
        m_rxDelivered += n;
    }
    m_rxActual.store(n, std::memory_order_relaxed);
    return 1;
}

bool CKyrComHandle::AwaitExpected(int fd, int64_t untilMs) {
    const size_t buffered = m_rxTail - m_rxHead;
    if (m_expectUntil <= m_rxDelivered + buffered) {
        return false;
    }
    // The read that follows makes the buffer at least kRxBufSize long.
    const uint64_t room = std::max(m_rxBuf.size(), kRxBufSize) - buffered;
    // A paced sender's bytes come a segment each, and unread segments are
    // acknowledged late: a socket waits for no more than a sender may have
    // unacknowledged (its initial window), or the sender stalls until the
    // delayed acknowledgement.
    const uint64_t cap = m_isSocket.load(std::memory_order_relaxed) ? kSocketExpectMax : room;
    const uint64_t want = std::min<uint64_t>({m_expectUntil - m_rxDelivered - buffered, room, cap});
    const uint32_t rate = GetDataRate();
    int pending = 0;
    if (want == 0 || rate == 0 || ::ioctl(fd, FIONREAD, &pending) != 0 || pending < 0 ||
        static_cast<uint64_t>(pending) >= want) {
        return pending > 0;
    }
    const bool socket = m_isSocket.load(std::memory_order_relaxed);
    const int64_t now = clock::NowMs();
    // The wire time of what is missing; a socket wakes when it has come, so
    // a little slack there saves a wake-up just before the last byte.
    const uint64_t missing = want - static_cast<uint64_t>(pending);
    int64_t wake = now + static_cast<int64_t>((missing * 10000u + rate - 1) / rate) + (socket ? 2 : 0);
    wake = std::min(wake, untilMs);
    if (m_transferDeadline != 0) {
        wake = std::min(wake, m_transferDeadline);
    }
    if (wake <= now) {
        return false;
    }
    // A socket wakes once `want` bytes wait; another line only for its end
    // or an error. Either wakes for a cancel or a detach, which the wait that
    // follows then takes.
    // The mark stays for the next part of the reply, which mostly waits for
    // as many bytes; every other wait sets it back to one byte first.
    const bool lowatSet = socket && SetLowat(fd, static_cast<int>(want));
    pollfd fds[2] = {{fd, static_cast<short>(lowatSet ? POLLIN : 0), 0}, {m_cancelFd, POLLIN, 0}};
    const int rc = ::poll(fds, m_cancelFd >= 0 ? 2 : 1, TimeoutUntil(wake));
    // Input there and no cancel: the read may take it without a wait.
    return rc > 0 && lowatSet && fds[0].revents == POLLIN && fds[1].revents == 0;
}

bool CKyrComHandle::SetLowat(int fd, int bytes) noexcept {
    if (m_lowat.load(std::memory_order_relaxed) == bytes) return true;
    if (!m_isSocket.load(std::memory_order_relaxed) ||
        ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) != 0)
        return false;
    m_lowat.store(bytes, std::memory_order_relaxed);
    return true;
}

int32_t CKyrComHandle::RxByte(uint8_t& b) {
    // The common case of a reply scanned byte by byte: the byte is already here.
    if (m_rxHead < m_rxTail && !channel_log::On() && !Capturing() &&
        m_handleGen.load(std::memory_order_acquire) == m_seenGen) {
        b = m_rxBuf[m_rxHead++];
        if (m_rxHead == m_rxTail) {
            m_rxHead = m_rxTail = 0;
        }
        ++m_rxDelivered;
        m_rxActual.store(1, std::memory_order_relaxed);
        return 1;
    }
    return RxBuf(&b, 1);
}

int32_t CKyrComHandle::RxBuf(uint8_t* data, uint32_t maxlen) {
    const TransferGuard transfer(*this);
    SyncHandle();
    const int fd = GetHandle();
    if (fd < 0) {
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
    const size_t need = ReadWaitsForAll() ? std::min<size_t>(maxlen, kRxWaitMax) : 1;
    if (m_rxTail - m_rxHead >= need) {
        const int32_t rc = Deliver(data, maxlen);
        LogReceived(data, LibGetRxCount());
        return rc;
    }

    // A frame just written may still be on its way out: the wait for the
    // first byte of its reply starts when it has left.
    const int64_t start = std::max(clock::NowMs(), m_readsFrom.load(std::memory_order_relaxed));
    const uint32_t device = DeviceRxTimeout();
    const int64_t failSafeDeadline = start + rxFailSafeTimeout.load();
    const int64_t deviceDeadline = device == std::numeric_limits<uint32_t>::max()
                                       ? std::numeric_limits<int64_t>::max()
                                       : start + device;
    bool deviceFirst = deviceDeadline <= failSafeDeadline;
    int64_t deadline = deviceFirst ? deviceDeadline : failSafeDeadline;
    if (const uint32_t limit = m_nextReadLimit.exchange(0); limit != 0 && start + limit < deadline) {
        deadline = start + limit;
        deviceFirst = true;
    }
    // The rest of a reply that trickles in is taken with one wake-up; the
    // time-out still counts from the start of this read.
    bool ready = AwaitExpected(fd, deadline);
    // A wait for what comes, however little.
    if (!ready) SetLowat(fd, 1);
    // A blocking socket is read at once: the read waits for the reply itself
    // for one slice; a cancel is looked at before and after it, and a reply
    // slower than the slice is waited for with the cancel descriptor.
    if (!ready && m_blockingReads.load(std::memory_order_relaxed) && m_rxTail == m_rxHead &&
        !m_cancelPending.load(std::memory_order_acquire)) {
        const int64_t until = m_transferDeadline != 0 ? std::min(deadline, m_transferDeadline) : deadline;
        ready = until - clock::NowMs() > kBlockingReadMarginMs;
    }

    while (m_rxTail - m_rxHead < need) {
        int err = 0;
        const WaitOutcome outcome = ready ? WaitOutcome::Ready : WaitReady(fd, POLLIN, deadline, err);
        ready = false;
        if (outcome == WaitOutcome::Cancelled) {
            // What arrived so far stays in the buffer for the next read.
            m_rxActual.store(0, std::memory_order_relaxed);
            if (channel_log::On()) {
                channel_log::Console("CKyrComHandle::RxBuf(3): Cancel Event!");
            }
            return 1;
        }
        if (outcome == WaitOutcome::TimedOut) {
            Deliver(data, maxlen);
            if (deviceFirst) {
                LogReceived(data, LibGetRxCount());
                return 1;
            }
            return FailSafeTimeout(FSRX);
        }
        if (outcome == WaitOutcome::Failed) {
            m_rxActual.store(0, std::memory_order_relaxed);
            return TransferFailed(__LINE__, err);
        }
        if (outcome == WaitOutcome::Detached) {
            ClearRxBuffer();
            m_rxActual.store(0, std::memory_order_relaxed);
            return _SetError(kModule, __LINE__, KYR_ERROR_NOT_CONFIGURED);
        }
        const int64_t got = FillRxBuffer(fd, static_cast<uint32_t>(need), err);
        if (got == 0) {
            // End of stream: the peer closed the connection or the line hung up.
            if (m_rxTail > m_rxHead) {
                break;
            }
            m_rxActual.store(0, std::memory_order_relaxed);
            m_broken.store(true, std::memory_order_relaxed);
            return _SetError(kModule, __LINE__, KYR_ERROR_NOT_CONNECTED);
        }
        if (got == -2) {
            m_rxActual.store(0, std::memory_order_relaxed);
            if (channel_log::On()) {
                channel_log::Console("CKyrComHandle::RxBuf(2): Windows Error <" +
                                     std::to_string(err) + ">!");
            }
            return TransferFailed(__LINE__, err);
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
    const int fd = GetHandle();
    if (fd < 0) {
        return 1;
    }
    int err = 0;
    uint32_t discarded = 0;
    SetLowat(fd, 1);
    if (WaitReady(fd, POLLIN, clock::NowMs() + kPurgeWaitMs, err) == WaitOutcome::Ready) {
        uint8_t scratch[kPurgeChunk];
        for (int i = 0; i < kPurgeMaxReads; ++i) {
            // A socket may block (LibAllowBlockingReads): asked not to.
            const ssize_t n = m_isSocket.load(std::memory_order_relaxed)
                                  ? ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT)
                                  : ::read(fd, scratch, sizeof scratch);
            if (n > 0) {
                discarded += static_cast<uint32_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            break;
        }
    }
    m_rxActual.store(discarded, std::memory_order_relaxed);
    return 1;
}

bool CKyrComHandle::LibInputWaiting() {
    const TransferGuard transfer(*this);
    SyncHandle();
    if (m_rxTail > m_rxHead) {
        return true;
    }
    const int fd = GetHandle();
    if (fd < 0) {
        return true;  // the next read reports it
    }
    SetLowat(fd, 1);
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) != 0;  // readable, hung up, failed, or poll itself failed
}

uint32_t CKyrComHandle::LibPendingInput() {
    int pending = 0;
    const int fd = GetHandle();
    return fd >= 0 && ::ioctl(fd, FIONREAD, &pending) == 0 && pending > 0 ? static_cast<uint32_t>(pending) : 0;
}

bool CKyrComHandle::LibWaitInput(uint32_t ms) {
    const int fd = GetHandle();
    if (fd < 0) return false;
    SetLowat(fd, 1);
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(std::min<uint32_t>(ms, 0x7FFFFFFF))) > 0;
}

// Sorts errors into a lost line, which also sets m_broken, and others that leave the line usable.
// The caller passes its own line number, so the recorded error points to the transfer that failed.
// SetHandle clears the flag for the next line.
int32_t CKyrComHandle::TransferFailed(int32_t line, int err) {
    switch (err) {
        case EPIPE:
        case ECONNRESET:
        case ECONNABORTED:
        case ENOTCONN:
        case ESHUTDOWN:
        case EIO:     // a terminal that hung up
        case ENXIO:   // a device that went away
        case ENODEV:
        case EBADF:
            m_broken.store(true, std::memory_order_relaxed);
            return _SetError(kModule, line, KYR_ERROR_NOT_CONNECTED, err);
        default:
            return _SetError(kModule, line, KYR_ERROR_WINDOWS, err);
    }
}

// Looks at the line without waiting and without taking input from it. A missing handle counts as
// broken.
bool CKyrComHandle::LibIsBroken() {
    if (m_broken.load(std::memory_order_relaxed)) {
        return true;
    }
    const TransferGuard transfer(*this);
    const int fd = GetHandle();
    if (fd < 0) {
        return true;
    }
    const bool socket = m_isSocket.load(std::memory_order_relaxed);
    // POLLRDHUP shows that a socket's peer has stopped sending, even while unread data is still
    // queued.
    pollfd p{fd, static_cast<short>(POLLIN | (socket ? POLLRDHUP : 0)), 0};
    if (::poll(&p, 1, 0) <= 0) {
        return false;
    }
    if ((p.revents & (POLLHUP | POLLERR | POLLNVAL | POLLRDHUP)) != 0) {
        return true;
    }
    if (socket && (p.revents & POLLIN) != 0) {
        // Readable: data, or the peer's end of stream.
        uint8_t b = 0;
        // MSG_PEEK leaves the byte for the next read. A result of 0 is the end of the stream,
        // while EAGAIN or EINTR says nothing against the line.
        const ssize_t n = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }
    return false;
}

// There is no path or address here from which the line could be opened again, so the answer is an
// error.
int32_t CKyrComHandle::LibReopen() { return _SetError(kModule, __LINE__, KYR_ERROR_NOT_CONNECTED); }

// Unlike PurgeRx it does not wait for late bytes and leaves m_rxActual alone, so it costs little
// when nothing is there.
int32_t CKyrComHandle::LibDiscardInput() {
    const TransferGuard transfer(*this);
    SyncHandle();
    ClearRxBuffer();
    const int fd = GetHandle();
    if (fd < 0) {
        return 1;
    }
    uint8_t scratch[kPurgeChunk];
    const bool socket = m_isSocket.load(std::memory_order_relaxed);
    for (int i = 0; i < kPurgeMaxReads; ++i) {
        if (!socket) {
            pollfd p{fd, POLLIN, 0};
            // Without POLLIN there is nothing to discard; a hang-up alone ends the loop here.
            if (::poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0) {
                break;
            }
        }
        // A socket is asked directly: one call when nothing waits.
        const ssize_t n = socket ? ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT)
                                 : ::read(fd, scratch, sizeof scratch);
        if (n > 0 || (n < 0 && errno == EINTR)) {
            continue;
        }
        // End of stream, an empty line and an error all end the loop in the same way.
        break;
    }
    return 1;
}

}  // namespace Tarnwick::RdrAccess
