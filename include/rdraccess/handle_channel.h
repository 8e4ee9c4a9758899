// Channel over an operating-system descriptor: a serial port, a pseudo-terminal
// or a connected TCP socket.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "rdraccess/channel.h"
#include "rdraccess/native_handle.h"

namespace Tarnwick::RdrAccess {

enum ConnectionType : int32_t {
    TCP = 1,
    SERIAL = 2,
    MODEM = 3,
};

// Who closes a descriptor handed to CKyrComHandle.
enum KYR_HANDLE_OWNERSHIP : uint8_t {
    KYR_HANDLE_BORROWED = 0,  // the caller closes it, after the channel is disposed
    KYR_HANDLE_OWNED = 1,     // the channel closes it when it is disposed
};

// Byte transfer over a file descriptor (on Windows: a COM port's handle or a
// socket, with overlapped transfers; see docs/windows.md).
//
// A write sends every byte; it waits (poll) while the descriptor cannot take
// more, bounded by txFailSafeTimeout, and ends at once when CancelIo() is
// called. A read waits for input the same way, bounded by rxFailSafeTimeout
// (and, for a serial port, by the port's receive time-out). Transfers are
// synchronous system calls, so no operation is outstanding when a call
// returns and nothing lands in a caller's buffer afterwards.
//
// Input is read into a receive buffer: one read system call fetches what has
// arrived and later reads (a reply scanned one RxByte at a time) are served
// from it. PurgeRx empties the buffer as well as the line.
//
// The descriptor handed to the channel is put into non-blocking mode. Who
// closes it is said when it is handed over: with KYR_HANDLE_OWNED the channel
// closes it when it is disposed (so a network that owns the channel closes it
// with the channel); with KYR_HANDLE_BORROWED (the default) the caller closes
// it, and only after the channel (or the network owning it) is disposed.
// Derived classes (serial port, socket) own the descriptors they open.
// A derived class closes its descriptor only after LibDetachHandle, so that a
// transfer running on another thread has left the descriptor (and the
// buffered input of the old line is forgotten) before the number can be
// handed out again.
class CKyrComHandle : public CKyrComBase {
public:
    enum FAIL_SAFE_TYPE : int32_t { FSTX = 0, FSRX = 1 };

    static constexpr KyrNativeHandle kInvalidHandle = kKyrNoHandle;

    explicit CKyrComHandle(ConnectionType type);
    CKyrComHandle(ConnectionType type, KyrNativeHandle handle,
                  KYR_HANDLE_OWNERSHIP ownership = KYR_HANDLE_BORROWED);
    ~CKyrComHandle() override;

    using CKyrComBase::RxBuf;
    using CKyrComBase::RxByte;
    using CKyrComBase::TxBuf;

    int32_t TxBuf(const uint8_t* data, uint32_t len) override;
    int32_t RxBuf(uint8_t* data, uint32_t maxlen) override;
    int32_t RxByte(uint8_t& b) override;

    // Ends the pending (or the next) read or write; safe from any thread.
    int32_t CancelIo() override;
    // Sets rxFailSafeTimeout only.
    int32_t SetRxTimeout(uint32_t ms) override;
    // Empties the receive buffer and discards input that arrives within 10 ms.
    int32_t PurgeRx() override;
    // Discards the input already waiting (buffered or pending on the
    // descriptor) without waiting for more; returns 1.
    virtual int32_t LibDiscardInput();
    // Forgets a cancel that no transfer has taken yet.
    void LibClearCancel() noexcept;
    // Whether the line is known to be broken: a transfer found the far end
    // gone (end of stream, a reset or hung-up line, a device that went
    // away), there is no descriptor, or the descriptor reports its end or an
    // error now. Neither waits nor takes anything; for the thread that
    // transfers.
    virtual bool LibIsBroken();
    // Opens the line again after it broke (a connection made anew, a device
    // reopened), bounded by the channel's connect time-out; 1 on success.
    // The base cannot: KYR_ERROR_NOT_CONNECTED.
    virtual int32_t LibReopen();
    // Until cleared (0), reads count their time-outs from no earlier than
    // `ms` from now: the wire time of a frame just written that the line
    // still carries when the write returns. Stray bytes that come meanwhile
    // (the trailer of an earlier reply) do not use the allowance up.
    void LibStartReadsAfter(uint32_t ms) noexcept;
    // Ends the next read that has to wait after at most `ms` (once; 0: no
    // limit), as its receive time-out would: a drain of the line bounded as
    // a whole.
    void LibLimitNextRead(uint32_t ms) noexcept { m_nextReadLimit.store(ms); }
    // `bytes` more of the reply being scanned are on their way (its declared
    // length says so); 0 clears it. A read that finds the receive buffer empty
    // while some are still to come first sleeps for their wire time at the
    // line's rate (a socket: until they have come, or that long at most) and
    // takes what came with one wake-up, instead of waking for every byte. The
    // read's own time-out still counts from its start. For the thread that
    // transfers.
    void LibExpectInput(uint32_t bytes) noexcept { m_expectUntil = m_rxDelivered + bytes; }
    // Whether a read would find something at once: input in the receive
    // buffer or waiting on the line, or a line that reports an error or its
    // end (which the next read then reports). Neither waits nor takes
    // anything; for the thread that transfers. A thread that expects a reply
    // within microseconds checks it for a moment before it blocks in a read.
    bool LibInputWaiting();
    // Bytes that have arrived on the line and wait to be read, beyond the
    // receive buffer (0 when the line cannot tell). For the thread that
    // transfers.
    uint32_t LibPendingInput();
    // Waits up to `ms` for input on the line; true when some waits (or the
    // line reports an error or its end). For the thread that transfers.
    bool LibWaitInput(uint32_t ms);

    ConnectionType GetConnectionType() const noexcept { return mConnType.load(); }

    // A bound on every transfer from now on, for the thread that transfers:
    // once `ms` milliseconds have passed, a read or write that is still
    // waiting ends as a cancelled one does. 0 removes the bound.
    void LibSetTransferDeadline(uint32_t ms) noexcept;
    // Whether the bound set by LibSetTransferDeadline has passed.
    bool LibTransferDeadlinePassed() const noexcept;
    void SetConnectionType(ConnectionType type) noexcept { mConnType.store(type); }

    // The descriptor, or kInvalidHandle. SetHandle makes the descriptor
    // non-blocking and has the receive buffer emptied before the next
    // transfer; it does not close the old one. Safe from any thread.
    void SetHandle(KyrNativeHandle handle);
    // For a socket of the channel's own (POSIX; nothing on Windows): the
    // socket held and every one given to SetHandle from then on is left
    // blocking with a short receive time-out, so that the first read of a
    // reply waits in the read itself (one system call instead of a poll and
    // a read). A cancel or a detach that comes during that read is taken
    // when it ends, after at most a few milliseconds; a reply slower than
    // that is waited for as on any line. Call it before traffic starts.
    void LibAllowBlockingReads() noexcept;
    KyrNativeHandle GetHandle() const noexcept { return m_hComm.load(std::memory_order_acquire); }
    int32_t HandleIsInvalid() const noexcept { return GetHandle() < 0 ? 1 : 0; }

    uint32_t LibGetRxFailSafeTimeout() const noexcept { return rxFailSafeTimeout.load(); }
    uint32_t LibGetTxFailSafeTimeout() const noexcept { return txFailSafeTimeout.load(); }
    void LibSetTxFailSafeTimeout(uint32_t ms) noexcept { txFailSafeTimeout.store(ms); }

    // Bytes waiting in the receive buffer (for the thread that transfers).
    uint32_t LibGetRxBuffered() const noexcept {
        if (m_handleGen.load(std::memory_order_acquire) != m_seenGen) return 0;
        return static_cast<uint32_t>(m_rxTail - m_rxHead);
    }

    void Dispose() override;

protected:
    // Called when a transfer ran out of its fail-safe time; the result is the
    // transfer's result.
    virtual int32_t FailSafeTimeout(FAIL_SAFE_TYPE type);

    // What the device itself bounds a transfer with (the serial port's
    // time-outs). A read that hits it ends normally with what arrived; a read
    // that hits the fail-safe time-out goes through FailSafeTimeout. The
    // default is no device time-out (UINT32_MAX).
    virtual uint32_t DeviceRxTimeout();
    virtual uint32_t DeviceTxTimeout(uint32_t len);
    // Whether a read waits until all requested bytes have arrived (a serial
    // port) rather than returning as soon as any byte is there (a socket).
    virtual bool ReadWaitsForAll();

    // Empties the receive buffer (on the thread that transfers).
    void ClearRxBuffer() noexcept { m_rxHead = m_rxTail = 0; }

    // Takes the descriptor away from the channel and returns it (or
    // kInvalidHandle): later transfers fail with KYR_ERROR_NOT_CONFIGURED, a
    // transfer waiting on another thread is woken and ends the same way, and
    // when this returns no transfer uses the descriptor any more, so the
    // caller may close it. Not to be called from within a transfer.
    KyrNativeHandle LibDetachHandle();

    std::atomic<KyrNativeHandle> m_hComm{kInvalidHandle};
    std::atomic<uint32_t> rxFailSafeTimeout{30000};
    std::atomic<uint32_t> txFailSafeTimeout{30000};

private:
    enum class WaitOutcome { Ready, Cancelled, TimedOut, Failed, Detached };
    // Counts a transfer that uses the descriptor, for LibDetachHandle.
    class TransferGuard;
    // At the start of a transfer: forgets the input buffered from a
    // descriptor that has since been replaced.
    void SyncHandle() noexcept;
    // Waits until `fd` is ready for `events` or the cancel descriptor is set,
    // at most `ms` (UINT32_MAX: the fail-safe bound applies at the caller).
    WaitOutcome WaitReady(KyrNativeHandle fd, short events, int64_t deadlineMs, int& err);
    static int TimeoutUntil(int64_t deadlineMs) noexcept;
    // Reads what the descriptor holds into the buffer. >0 bytes, 0 end of
    // stream, -1 nothing there yet, -2 failure (errno in err).
    int64_t FillRxBuffer(KyrNativeHandle fd, uint32_t want, int& err);
    // Windows: one overlapped read or write of `len` bytes on `h`, waited for
    // together with the cancel and detach events until `deadlineMs`; an
    // abandoned transfer is cancelled (CancelIoEx) and its end awaited, so
    // `done` counts every byte moved.
    WaitOutcome Overlapped(bool write, KyrNativeHandle h, uint8_t* data, uint32_t len,
                           int64_t deadlineMs, uint32_t& done, int& err);
    int32_t Deliver(uint8_t* data, uint32_t maxlen);
    // Before a read waits: sleeps until the bytes LibExpectInput announced
    // have come (a socket) or for their wire time (other lines), no later than
    // `untilMs`, a cancel or the line's end. True when a socket reports them
    // there (the read need not wait).
    bool AwaitExpected(KyrNativeHandle fd, int64_t untilMs);
    void LogReceived(const uint8_t* data, uint32_t n);
    bool ConsumeCancel() noexcept;
    // Makes `handle` non-blocking, or a socket blocking with a short receive
    // time-out where LibAllowBlockingReads asked for it (POSIX).
    void SetReadMode(KyrNativeHandle handle, bool isSocket) noexcept;
    // Sets the socket's receive low-water mark (SO_RCVLOWAT) to `bytes`
    // unless it has it already; false when it cannot (not a socket).
    bool SetLowat(KyrNativeHandle fd, int bytes) noexcept;

    std::atomic<ConnectionType> mConnType;
    KyrNativeHandle m_cancelFd{kKyrNoHandle};
    // A cancel is pending. On POSIX m_cancelFd also wakes a transfer for a
    // detach; Windows keeps a second event for that in m_detachFd.
    std::atomic<bool> m_cancelPending{false};
    KyrNativeHandle m_detachFd{kKyrNoHandle};
    KyrNativeHandle m_ioEvent{kKyrNoHandle};   // Windows: completion event of the overlapped transfer
    bool m_ownsHandle{false};                   // Dispose closes the handle held then
    std::atomic<bool> m_isSocket{false};
    std::atomic<bool> m_blockingAllowed{false};  // LibAllowBlockingReads
    std::atomic<bool> m_blockingReads{false};    // the descriptor held blocks, with a receive time-out
    std::atomic<int> m_lowat{1};                 // the socket's receive low-water mark
    std::atomic<uint32_t> m_handleGen{0};  // bumped by every SetHandle
    uint32_t m_seenGen{0};                 // what the buffer belongs to (transfer thread)
    std::atomic<int32_t> m_transfers{0};   // transfers using the descriptor
    std::atomic<bool> m_broken{false};     // a transfer found the far end gone
    std::atomic<int64_t> m_readsFrom{0};  // clock ms; 0: none
    std::atomic<uint32_t> m_nextReadLimit{0};
    // Records a transfer failure with errno `err`: one that means the far end
    // is gone becomes KYR_ERROR_NOT_CONNECTED (errno kept) and marks the line
    // broken; others stay KYR_ERROR_WINDOWS.
    int32_t TransferFailed(int32_t line, int err);
    int64_t m_transferDeadline{0};         // clock ms; 0: none (transfer thread)
    std::vector<uint8_t> m_rxBuf;
    size_t m_rxHead{0};
    size_t m_rxTail{0};
    uint64_t m_rxDelivered{0};  // bytes handed to readers (transfer thread)
    uint64_t m_expectUntil{0};  // LibExpectInput: until m_rxDelivered reaches it
};

}  // namespace Tarnwick::RdrAccess
