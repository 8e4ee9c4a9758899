// The bus master of one line: the readers attached to it, the lock that lets
// one reader at a time use the line, and the transaction engine.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rdraccess/event.h"
#include "rdraccess/finger_codes.h"
#include "rdraccess/payload.h"
#include "rdraccess/protocol_codes.h"
#include "rdraccess/reader.h"
#include "rdraccess/wait_object.h"

namespace Tarnwick::RdrAccess {

class CKyrComHandle;

// Runs each transaction (send one command frame, read one reply frame, retry
// on failure) on the commanding thread itself, as one wait of the wait object:
// with its traffic-log lines, its result, the host's notification event and
// the fixed action time-out that bounds the whole transaction. A reply thus
// costs the one wake-up of the read that receives it, and an idle network
// runs nothing. Another thread stops a running transaction through
// LibCancelCommand (or the channel's CancelIo).
//
// Order of use: LibAcquire(reader), LibStartCommand(...), LibRelease(); the
// Hold guard does the first and the last. Transactions on one network never
// overlap. The frame builder and reply scanner are those of the owner's
// reader kind, so hand and finger readers share this engine.
//
// Ownership: the network owns its channel and disposes it; it refers to its
// readers without owning them. Disposal stops a running transaction, waits for
// it to end, disposes the channel and detaches every reader.
//
// For hosts: construction on a channel, Dispose, IsConnected, the name and
// enabled flag, the counters, SetOpenTimeout and LibCancelCommand (to end a
// running command from another thread). The rest (LibAcquire,
// LibStartCommand, LibRunTransaction, LibRelease, Hold, the buffers and the
// transaction being run) is internal: the readers' command methods use it.
class CKyrNetwork : public CKyrWaitObject {
public:
    static constexpr uint32_t kOutBufSize = 8400;
    static constexpr uint32_t kBuildBufSize = 4200;
    static constexpr int32_t kUnitsGrowth = 32;
    static constexpr uint32_t kDefaultCompletionTimeout = 6500;
    static constexpr uint32_t kDefaultOpenTimeout = 10000;
    static constexpr const char* kModule = "KyrNetwork";

    CKyrNetwork();
    explicit CKyrNetwork(std::unique_ptr<CKyrComHandle> com);
    ~CKyrNetwork() override;

    // Idempotent; the destructor calls it.
    void Dispose() override;

    // --- Readers
    // Appends the reader (once) and links it to this network. A reader that
    // belongs to another network is detached from it first.
    void Attach(CKyrReader* reader);
    // Removes the reader, keeping the order of the others, and clears its
    // link. Waits for a transaction of that reader to end.
    void Detach(CKyrReader* reader);
    int32_t GetNumUnits() const;
    // Capacity of the reader list (grows by 32 entries).
    int32_t GetNumAlloc() const;
    // The reader at `index` in attachment order, or null.
    CKyrReader* GetUnit(int32_t index) const;

    // --- Channel
    CKyrComHandle* GetCom() const noexcept { return com.load(std::memory_order_acquire); }
    // Replaces the channel; the old one is handed back, not disposed.
    std::unique_ptr<CKyrComHandle> SetCom(std::unique_ptr<CKyrComHandle> channel);
    // Gives up the channel without disposing it.
    std::unique_ptr<CKyrComHandle> ReleaseCom();
    int32_t IsConnected();

    // --- Naming and flags
    void SetNetworkName(const std::string& name);
    std::string GetNetworkName() const;
    // The channel's device or address, for ErrorText.
    std::string ErrorSubject() const override;
    bool CompareNetworkName(const std::string& name) const { return GetNetworkName() == name; }
    // Writes "CKyrNetwork::SetEnabled(): Network <name> is ENABLED|DISABLED"
    // on the console when the value changes.
    void SetEnabled(bool on);
    bool IsEnabled() const noexcept { return mIsEnabled.load(std::memory_order_relaxed); }
    int32_t GetLastCommandTicks() const noexcept { return mLastCommandTicks.load(std::memory_order_relaxed); }
    void SetLastCommandTicks(int32_t ms) noexcept { mLastCommandTicks.store(ms, std::memory_order_relaxed); }

    // --- Counters (over the network's life)
    int32_t GetRetransCount() const noexcept { return retransCount.load(std::memory_order_relaxed); }
    int32_t GetTxMsgCount() const noexcept { return txMsgCount.load(std::memory_order_relaxed); }
    int32_t GetRxMsgCount() const noexcept { return rxMsgCount.load(std::memory_order_relaxed); }
    int32_t GetTxByteCount() const noexcept { return txBytes.load(std::memory_order_relaxed); }

    // --- Transactions
    // Fails with KYR_ERROR_NOT_CONFIGURED without a channel and with
    // KYR_ERROR_NETWORK_BUSY when the network lock is not obtained within
    // the open time-out (10000 ms); else makes `reader` the owner, returns 1.
    int32_t LibAcquire(CKyrReader* reader);
    // Runs one hand-reader transaction for the owner; the outcome is in the
    // network's error and the owner's. Either codec may be null.
    void LibStartCommand(KYR_COMMAND_TYPE type, CKyrCmdData* cmd, CKyrRspData* rsp);
    // The same for a finger-reader command; the wait for its completion
    // allows the channel's receive time-out plus 500 ms. Writes no
    // traffic-log lines of its own.
    void LibStartCommand(KYR_ML_COMMAND_TYPE type, CKyrCmdData* cmd, CKyrRspData* rsp);
    // Runs one transaction with the owner's frame format. `handLog` selects
    // the traffic-log lines of the hand-reader form.
    void LibRunTransaction(int32_t code, CKyrCmdData* cmd, CKyrRspData* rsp, bool handLog);
    // Clears the owner and releases the network lock; 1. A thread that does
    // not hold the lock releases nothing and gets 0.
    int32_t LibRelease();
    // A reply the line's scanner took proved, at the command's level, not to
    // be the answer (another user's record): the answer may still come, so
    // the next frame is sent after the input waiting has been discarded.
    void LibMarkOutOfStep() noexcept { LeaveStep(); }
    // Abandons the running transaction: the channel's pending transfer is
    // cancelled, no further attempt is made and the thread waiting in
    // LibStartCommand is released. Returns 1 when a running transaction
    // took the cancel, 0 when none was running (nothing is changed then).
    int32_t LibCancelCommand(uint32_t timeout);
    CKyrReader* LibGetCurrentOwner() const noexcept { return m_owner.load(std::memory_order_acquire); }

    // Takes the network for a reader and gives it back when it goes out of
    // scope.
    class Hold {
    public:
        Hold(CKyrNetwork& network, CKyrReader* reader)
            : m_net(network), m_owned(network.LibAcquire(reader) == 1) {}
        ~Hold() {
            if (m_owned) m_net.LibRelease();
        }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        explicit operator bool() const noexcept { return m_owned; }

    private:
        CKyrNetwork& m_net;
        bool m_owned;
    };

    // --- Settings for hosts and tests
    void SetOpenTimeout(uint32_t ms) noexcept { m_dwOpenTimeout.store(ms, std::memory_order_relaxed); }
    uint32_t GetOpenTimeout() const noexcept { return m_dwOpenTimeout.load(std::memory_order_relaxed); }
    uint32_t GetCompletionTimeout() const noexcept {
        return m_dwCompletionTimeout.load(std::memory_order_relaxed);
    }
    // Automatic reconnect (off unless set): a command that finds the line
    // broken (the far end closed the connection, a device went away) has
    // the channel reconnect or reopen once, bounded by its connect
    // time-out, before its first attempt; when that fails the command fails
    // with KYR_ERROR_NOT_CONNECTED. Off, a broken line fails every command
    // with KYR_ERROR_NOT_CONNECTED until the host opens it again itself.
    void SetAutoReconnect(bool on) noexcept { m_autoReconnect.store(on, std::memory_order_relaxed); }
    bool GetAutoReconnect() const noexcept { return m_autoReconnect.load(std::memory_order_relaxed); }
    // Milliseconds `bytes` take on a line at `rate` bit/s (10 bits a byte,
    // rounded up; a rate of 0 counts as 9600).
    static uint32_t WireTimeMs(uint32_t bytes, uint32_t rate) noexcept;
    // How long a reply frame of `bytes` bytes may take as a whole from its
    // first byte on: the receive time-out, plus twice its wire time at the
    // line's rate, plus kReplyBoundMarginMs. A reply that trickles in past
    // it fails with KYR_ERROR_RXTIMEOUT.
    static constexpr uint32_t kReplyBoundMarginMs = 100;
    static uint32_t ReplyBoundMs(uint32_t bytes, uint32_t rxTimeoutMs, uint32_t rate) noexcept;
    // Ends the next transaction after transmission (the flag clears itself).
    void SetSendOnly(bool on) noexcept { sendOnly.store(on ? 1 : 0, std::memory_order_relaxed); }
    // The frame last built (null before the first transaction), and the
    // transaction being run.
    const uint8_t* GetOutBuf() const noexcept { return m_outBuf.get(); }
    uint16_t GetOutLen() const noexcept { return static_cast<uint16_t>(m_outLen); }
    CKyrCmdData* GetCurrentCommandData() const noexcept { return currentCommandData; }
    CKyrRspData* GetCurrentResponseData() const noexcept { return currentResponseData; }
    uint8_t GetCurrentCommandType() const noexcept { return currentCommandType; }
    void SetTxWaitThreshold(uint16_t n) noexcept { txWaitThreshold.store(n, std::memory_order_relaxed); }

private:
    void Construct(std::unique_ptr<CKyrComHandle> channel);
    // The attempts of one transaction; returns the wait result it ends with:
    // complete, or cancelled or timed out when it was stopped.
    KYR_WAIT_RESULT RunTransaction(CKyrReader* owner, CKyrComHandle* channel);
    // Whether the running transaction was cancelled or ran out of its time.
    KYR_WAIT_RESULT Stopped(CKyrComHandle* channel) const noexcept;
    void Drain(CKyrComHandle* channel);
    // Before a transaction's first frame: reopens a broken line (with the
    // automatic reconnect) and brings a line that may still carry the reply
    // of an earlier transaction back in step. False (the error on the
    // owner) when the line cannot be used.
    bool PrepareLine(CKyrReader* owner, CKyrComHandle* channel);

    // Wakes the next thread waiting for the network lock ahead of the
    // hand-over on a fast line.
    void AlertNextOwner();
    // Replies slower than this (microseconds from the end of the frame to
    // the reply taken) leave the next owner asleep until the hand-over.
    static constexpr uint32_t kAlertMaxReplyMicros = 500;

    void DetachLocked(CKyrReader* reader);
    void SetErr(int32_t line, KYR_ERROR err) noexcept { _SetError(kModule, line, err); }

    std::atomic<CKyrComHandle*> com{nullptr};
    CKyrRspData* rsp = nullptr;
    std::atomic<uint32_t> m_dwCompletionTimeout{kDefaultCompletionTimeout};
    std::atomic<CKyrReader*> m_owner{nullptr};
    std::unique_ptr<uint8_t[]> m_outBuf;
    uint32_t m_outLen = 0;
    std::atomic<bool> mIsEnabled{true};
    std::atomic<int32_t> mLastCommandTicks{0};
    std::atomic<uint32_t> m_dwOpenTimeout{kDefaultOpenTimeout};
    std::atomic<int32_t> sendOnly{0};
    std::unique_ptr<KyrRecursiveTimedMutex> m_pOpenMutex;
    std::atomic<int32_t> shutdown{0};

    mutable std::mutex m_unitsMutex;
    std::vector<CKyrReader*> units;
    int32_t numAlloc = kUnitsGrowth;

    std::unique_ptr<uint8_t[]> m_buildBuf;
    uint32_t m_buildLen = 0;
    CKyrCmdData* currentCommandData = nullptr;
    CKyrRspData* currentResponseData = nullptr;
    uint8_t currentCommandType = 0;
    std::atomic<uint16_t> txWaitThreshold{65535};
    std::atomic<int32_t> retransCount{0};
    std::atomic<int32_t> txMsgCount{0};
    std::atomic<int32_t> rxMsgCount{0};
    std::atomic<int32_t> txBytes{0};
    mutable std::mutex m_nameMutex;
    std::string mpNetworkName{"Noname"};

    // One transaction at a time; detaching the owner, replacing the channel
    // and disposal wait for the running one.
    std::mutex m_txnMutex;
    std::atomic<bool> m_abort{false};
    std::mutex m_cancelMutex;
    bool m_inTransaction = false;  // guarded by m_cancelMutex
    bool m_disposed = false;  // guarded by m_cancelMutex
    std::atomic<bool> m_autoReconnect{false};
    // What the line may carry before the next frame is sent.
    enum class LineStep : uint8_t {
        // Nothing is known (a line not yet used, a new channel, a reply taken
        // that proved not to be the answer): input waiting is discarded
        // before the next frame.
        Unsure,
        // The last frame sent was answered by a reply taken as its answer (or
        // refused by the reader): nothing can be waiting on the line but
        // noise, so the next frame is sent without discarding input first.
        InStep,
        // A frame was sent and its reply not taken (time-out, cancel, a reply
        // given up): a late reply may still come, so the line is drained
        // until it falls silent before the next transaction.
        OutOfStep,
    };
    // An in-step line becomes unsure; one out of step stays out of step.
    void LeaveStep() noexcept {
        LineStep expected = LineStep::InStep;
        m_step.compare_exchange_strong(expected, LineStep::Unsure, std::memory_order_relaxed);
    }
    // Changed by the transaction (under m_txnMutex); a command that finds the
    // reply it took was no answer leaves the step from its own thread.
    std::atomic<LineStep> m_step{LineStep::Unsure};
    // Microseconds the last reply taken as an answer took (0: none yet).
    std::atomic<uint32_t> m_replyMicros{0};
};

}  // namespace Tarnwick::RdrAccess
