#include "rdraccess/network.h"

#include <algorithm>
#include <cstring>

#include "rdraccess/text_field.h"
#include "core/thread.h"
#include "protocol/engine_log.h"
#include "rdraccess/globals.h"
#include "rdraccess/handle_channel.h"

namespace Tarnwick::RdrAccess {

CKyrNetwork::CKyrNetwork() { Construct(nullptr); }

CKyrNetwork::CKyrNetwork(std::unique_ptr<CKyrComHandle> channel) { Construct(std::move(channel)); }

void CKyrNetwork::Construct(std::unique_ptr<CKyrComHandle> channel) {
    SetDerivedClassname("CKyrNetwork");
    m_pOpenMutex = std::make_unique<KyrRecursiveTimedMutex>();
    // The frame buffers are made by the first transaction: an open line that
    // carries nothing holds none.
    units.reserve(static_cast<size_t>(numAlloc));
    com.store(channel.release(), std::memory_order_release);
}

CKyrNetwork::~CKyrNetwork() { CKyrNetwork::Dispose(); }

void CKyrNetwork::Dispose() {
    {
        // A transaction that has not begun yet sees the flag and does not
        // begin; one that runs is stopped.
        std::lock_guard<std::mutex> cancel(m_cancelMutex);
        if (m_disposed) return;
        m_disposed = true;
        m_abort.store(true, std::memory_order_release);
    }
    if (CKyrComHandle* c = GetCom()) c->CancelIo();
    {
        // Waits for the running transaction to end.
        std::lock_guard<std::mutex> txn(m_txnMutex);
        shutdown.store(1, std::memory_order_release);
    }
    if (CKyrComHandle* c = com.exchange(nullptr, std::memory_order_acq_rel)) {
        std::unique_ptr<CKyrComHandle> owned(c);
        owned->Dispose();
    }
    {
        std::lock_guard<std::mutex> txn(m_txnMutex);
        m_owner.store(nullptr, std::memory_order_release);
        std::vector<CKyrReader*> readers;
        {
            std::lock_guard<std::mutex> lock(m_unitsMutex);
            readers.swap(units);
        }
        for (CKyrReader* r : readers) {
            CKyrNetwork* self = this;
            r->net.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
        }
    }
    CKyrWaitObject::Dispose();
}

// --- Readers ----------------------------------------------------------------

void CKyrNetwork::Attach(CKyrReader* reader) {
    if (!reader) return;
    CKyrNetwork* previous = reader->GetNetwork();
    if (previous && previous != this) previous->Detach(reader);
    {
        std::lock_guard<std::mutex> lock(m_unitsMutex);
        if (std::find(units.begin(), units.end(), reader) == units.end()) {
            if (static_cast<int32_t>(units.size()) >= numAlloc) {
                numAlloc += kUnitsGrowth;
                units.reserve(static_cast<size_t>(numAlloc));
            }
            units.push_back(reader);
        }
    }
    reader->LibSetNetwork(this);
}

void CKyrNetwork::DetachLocked(CKyrReader* reader) {
    {
        std::lock_guard<std::mutex> lock(m_unitsMutex);
        auto it = std::find(units.begin(), units.end(), reader);
        if (it != units.end()) units.erase(it);
    }
    CKyrReader* owner = reader;
    m_owner.compare_exchange_strong(owner, nullptr, std::memory_order_acq_rel);
    CKyrNetwork* self = this;
    reader->net.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
}

void CKyrNetwork::Detach(CKyrReader* reader) {
    if (!reader) return;
    // A transaction of this reader may be running: wait for it to end.
    std::lock_guard<std::mutex> txn(m_txnMutex);
    DetachLocked(reader);
}

int32_t CKyrNetwork::GetNumUnits() const {
    std::lock_guard<std::mutex> lock(m_unitsMutex);
    return static_cast<int32_t>(units.size());
}

int32_t CKyrNetwork::GetNumAlloc() const {
    std::lock_guard<std::mutex> lock(m_unitsMutex);
    return numAlloc;
}

CKyrReader* CKyrNetwork::GetUnit(int32_t index) const {
    std::lock_guard<std::mutex> lock(m_unitsMutex);
    if (index < 0 || index >= static_cast<int32_t>(units.size())) return nullptr;
    return units[static_cast<size_t>(index)];
}

// --- Channel ----------------------------------------------------------------

std::unique_ptr<CKyrComHandle> CKyrNetwork::SetCom(std::unique_ptr<CKyrComHandle> channel) {
    std::lock_guard<std::mutex> txn(m_txnMutex);
    LeaveStep();
    return std::unique_ptr<CKyrComHandle>(com.exchange(channel.release(), std::memory_order_acq_rel));
}

std::unique_ptr<CKyrComHandle> CKyrNetwork::ReleaseCom() { return SetCom(nullptr); }

int32_t CKyrNetwork::IsConnected() {
    CKyrComHandle* c = GetCom();
    return c ? c->IsConnected() : 0;
}

// --- Naming and flags -------------------------------------------------------

void CKyrNetwork::SetNetworkName(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_nameMutex);
    mpNetworkName = name;
}

std::string CKyrNetwork::ErrorSubject() const {
    const CKyrComHandle* channel = GetCom();
    return channel != nullptr ? channel->ErrorSubject() : std::string();
}

std::string CKyrNetwork::GetNetworkName() const {
    std::lock_guard<std::mutex> lock(m_nameMutex);
    return mpNetworkName;
}

void CKyrNetwork::SetEnabled(bool on) {
    if (mIsEnabled.exchange(on) == on) return;
    EngineConsole("CKyrNetwork::SetEnabled(): Network %s is %s\n", GetNetworkName().c_str(),
                  on ? "ENABLED" : "DISABLED");
}

// --- Locking ----------------------------------------------------------------

int32_t CKyrNetwork::LibAcquire(CKyrReader* reader) {
    if (!GetCom()) return _SetError(kModule, __LINE__, KYR_ERROR_NOT_CONFIGURED);
    if (!m_pOpenMutex->try_lock_for(std::chrono::milliseconds(GetOpenTimeout())))
        return _SetError(kModule, __LINE__, KYR_ERROR_NETWORK_BUSY);
    m_owner.store(reader, std::memory_order_release);
    return 1;
}

int32_t CKyrNetwork::LibRelease() {
    // The owner is cleared when the outermost hold ends.
    // Only the holder changes its own hold, so the check cannot go stale.
    const uint32_t held = m_pOpenMutex->HeldByMe();
    if (held == 0) return 0;
    if (held == 1) m_owner.store(nullptr, std::memory_order_release);
    m_pOpenMutex->unlock();
    return 1;
}

// --- Transactions -----------------------------------------------------------

void CKyrNetwork::LibStartCommand(KYR_COMMAND_TYPE type, CKyrCmdData* cmd, CKyrRspData* response) {
    LibRunTransaction(type, cmd, response, true);
}

void CKyrNetwork::LibStartCommand(KYR_ML_COMMAND_TYPE type, CKyrCmdData* cmd, CKyrRspData* response) {
    LibRunTransaction(type, cmd, response, false);
}

void CKyrNetwork::LibRunTransaction(int32_t code, CKyrCmdData* cmd, CKyrRspData* response,
                                    bool handLog) {
    std::lock_guard<std::mutex> txn(m_txnMutex);
    const bool log = handLog && EngineLogOn();
    if (log) {
        EngineLogDateTime();
        EngineLog("CKyrNetwork::LibStartCommand()     KYR_COMMAND_TYPE = 0x%x\n",
                  static_cast<unsigned>(code));
    }
    ClearError();
    CKyrReader* owner = LibGetCurrentOwner();
    CKyrComHandle* channel = GetCom();
    if (shutdown.load(std::memory_order_acquire) || !owner || !channel) {
        SetErr(__LINE__, KYR_ERROR_NOT_CONFIGURED);
        return;
    }
    rsp = response;
    if (!m_outBuf) {
        try {
            auto out = std::make_unique<uint8_t[]>(kOutBufSize);
            auto build = std::make_unique<uint8_t[]>(kBuildBufSize);
            std::memset(out.get(), 0x23, kOutBufSize);
            std::memset(build.get(), 0x23, kBuildBufSize);
            m_outBuf = std::move(out);
            m_buildBuf = std::move(build);
        } catch (...) {
            SetErr(__LINE__, KYR_ERROR_INVALID_PARAMETER);
            return;
        }
    }

    // The frame is built in place; a data error raised by a validator leaves
    // here before anything is sent.
    KYR_FRAME_BUFFERS fb{{m_outBuf.get(), kOutBufSize}, {m_buildBuf.get(), kBuildBufSize}, 0, 0};
    const int32_t built = owner->LibBuildFrame(code, cmd, fb);
    if (!built || fb.outLen == 0 || fb.outLen > kOutBufSize) {
        m_outLen = 0;
        if (owner->GetError() == KYR_ERROR_NONE)
            owner->LibSetError(kModule, __LINE__, KYR_ERROR_INVALID_PARAMETER);
        CopyErrorInfo(*owner);
        return;
    }
    m_outLen = fb.outLen;
    m_buildLen = fb.buildLen;
    currentCommandData = cmd;
    currentResponseData = response;
    currentCommandType = static_cast<uint8_t>(code & 0xFF);

    if (owner->LibGetRetries() == 0) {
        // Nothing would be sent: not a success.
        SetErr(__LINE__, KYR_ERROR_INVALID_PARAMETER);
        return;
    }

    // A cancel left over from an earlier transaction must not end this one;
    // one that comes from now on is kept by the channel until a transfer
    // takes it.
    channel->LibClearCancel();
    {
        std::lock_guard<std::mutex> cancel(m_cancelMutex);
        if (m_disposed) {
            SetErr(__LINE__, KYR_ERROR_NOT_CONFIGURED);
            return;
        }
        m_inTransaction = true;
        m_abort.store(false, std::memory_order_release);
    }

    SetNotifyOptions(KYR_WAIT_NOTIFY_SETEVENT);
    if (channel->IsConnected())
        m_dwCompletionTimeout.store(channel->LibGetRxTimeout() + owner->LibCompletionAllowance(),
                                    std::memory_order_relaxed);

    // The caller's own thread runs the transaction, as one wait of the wait
    // object bounded by its fixed action time-out: a reply then costs the
    // one wake-up of the read that receives it.
    const uint32_t t0 = KyrTickCount();
    LibWaitBegin();
    channel->LibSetTransferDeadline(std::max<uint32_t>(GetFixedActionTimeout(), 1));
    KYR_WAIT_RESULT result = KYR_WAIT_COMPLETE;
    try {
        result = RunTransaction(owner, channel);
    } catch (...) {
        // Nothing escapes the engine; an unexpected failure (allocation)
        // ends this transaction.
        SetErr(__LINE__, KYR_ERROR_INVALID_PARAMETER);
    }
    channel->LibSetTransferDeadline(0);
    if (cmd && cmd->GetSensitivity() == KYR_PAYLOAD_SECRET) {
        // The frame of a password or key is needed only for the retries of
        // this transaction: it does not stay in the buffers after it.
        KyrWipe({m_outBuf.get(), m_outLen});
        KyrWipe({m_buildBuf.get(), m_buildLen});
    }
    // A host that asked not to be held (synchronisation time-out 0) learns of
    // the end through its event; the transaction has ended all the same.
    (void)LibWaitEnd(result);

    if (result == KYR_WAIT_COMPLETE) {
        mLastCommandTicks.store(static_cast<int32_t>(KyrTickCount() - t0), std::memory_order_relaxed);
        if (log) {
            EngineLog("CKyrNetwork::LibStartCommand() exited without error\n");
            EngineLog("%s\n\n", std::string(69, '~').c_str());
        }
    } else {
        mLastCommandTicks.store(0, std::memory_order_relaxed);
        if (log) {
            EngineLog("      CKyrNetwork::StartCommand(): Did not receive KYR_WAIT_COMPLETE Signal.\n");
            EngineLog("      CKyrNetwork::StartCommand(): RxTimeout of %u ms.\n",
                      GetCompletionTimeout());
            EngineLog("      CKyrNetwork::StartCommand(): WaitResult = %d\n", static_cast<int>(result));
        }
        SetErr(__LINE__, KYR_ERROR_WAITING);
        if (log) EngineLog("CKyrNetwork::LibStartCommand() exited with error (KYR_ERROR_WAITING)\n\n");
    }

    {
        std::lock_guard<std::mutex> cancel(m_cancelMutex);
        m_inTransaction = false;
    }
    // A cancel of this transaction (which set m_abort before it cancelled the
    // channel's I/O) must not reach the next one.
    if (m_abort.load(std::memory_order_acquire)) channel->LibClearCancel();
}

int32_t CKyrNetwork::LibCancelCommand(uint32_t /*timeout*/) {
    // The transaction runs on its caller's thread, which the cancelled
    // transfer releases at once.
    std::lock_guard<std::mutex> cancel(m_cancelMutex);
    if (!m_inTransaction) return 0;
    m_abort.store(true, std::memory_order_release);
    if (CKyrComHandle* c = GetCom()) c->CancelIo();
    return 1;
}

// --- The transaction --------------------------------------------------------

KYR_WAIT_RESULT CKyrNetwork::Stopped(CKyrComHandle* channel) const noexcept {
    if (m_abort.load(std::memory_order_acquire)) return KYR_WAIT_CANCELED;
    if (channel->LibTransferDeadlinePassed()) return KYR_WAIT_TIMEOUT;
    return KYR_WAIT_COMPLETE;
}

KYR_WAIT_RESULT CKyrNetwork::RunTransaction(CKyrReader* owner, CKyrComHandle* channel) {
    if (CKyrGlobals::useHRBaudRates.load(std::memory_order_relaxed) &&
        !channel->LibSetDataRate(owner->LibGetDataRate())) {
        CopyErrorInfo(*channel);
        return KYR_WAIT_COMPLETE;
    }
    if (!PrepareLine(owner, channel)) return Stopped(channel);
    const uint32_t attempts = owner->LibGetRetries();
    // Only a frame sent again after a line fault (no reply, a reply that did
    // not scan or was refused by its record, a transmission out of time)
    // counts as a retransmission, so the counter measures the line.
    bool lineFault = false;
    for (uint32_t attempt = 0; attempt < attempts; ++attempt) {
        if (const KYR_WAIT_RESULT stop = Stopped(channel); stop != KYR_WAIT_COMPLETE) return stop;
        // A reply accepted on a later attempt is a success: the error of an
        // earlier attempt does not stay on the reader.
        owner->ClearError();
        txMsgCount.fetch_add(1, std::memory_order_relaxed);
        if (attempt > 0 && lineFault) retransCount.fetch_add(1, std::memory_order_relaxed);
        lineFault = false;
        if (m_outLen > txWaitThreshold.load(std::memory_order_relaxed)) {
            (void)channel->LibGetTxTimeoutMult();
            (void)channel->LibGetTxTimeoutConstant();
        }
        // Replies carry no reader address: a late reply to an earlier attempt
        // must not be taken for the answer to this one. A line in step has
        // none outstanding, and noise before the reply is skipped by its
        // scanner: no system call then.
        LineStep was = LineStep::InStep;
        if (!m_step.compare_exchange_strong(was, LineStep::Unsure, std::memory_order_relaxed))
            channel->LibDiscardInput();

        owner->times.txBeginTick = KyrTickCount();
        txBytes.fetch_add(static_cast<int32_t>(m_outLen), std::memory_order_relaxed);
        if (!channel->TxBuf(m_outBuf.get(), m_outLen)) {
            if (const KYR_WAIT_RESULT stop = Stopped(channel); stop != KYR_WAIT_COMPLETE) {
                owner->LibSetError(kModule, __LINE__, KYR_ERROR_ABORTED);
                return stop;
            }
            if (channel->GetError() == KYR_ERROR_TXTIMEOUT) {
                // Kept on the reader, so that a command whose every
                // transmission ran out of time does not end as a success.
                owner->CopyErrorInfo(*channel);
                lineFault = true;
                continue;
            }
            CopyErrorInfo(*channel);
            return KYR_WAIT_COMPLETE;
        }
        owner->times.txEndTick = KyrTickCount();
        if (sendOnly.exchange(0, std::memory_order_relaxed)) return KYR_WAIT_COMPLETE;
        // From here until a reply is taken, a reply may be on its way.
        m_step.store(LineStep::OutOfStep, std::memory_order_relaxed);
        AlertNextOwner();
        const uint64_t sentAt = KyrMicroTicks();
        // The write returns while the line may still carry the frame (a
        // serial port's output buffer, an adaptor pacing it at the line's
        // rate): the wait for the reply's first byte starts after its wire time.
        channel->LibStartReadsAfter(WireTimeMs(m_outLen, channel->GetDataRate()));

        const bool accepted = owner->LibScanResponse(channel, rsp) != 0;
        channel->LibStartReadsAfter(0);
        // A whole frame was taken (even one its codec refused): nothing of
        // this attempt is left on the line.
        if (accepted || owner->LibLastScanTookFrame())
            m_step.store(LineStep::Unsure, std::memory_order_relaxed);
        if (accepted) {
            m_replyMicros.store(static_cast<uint32_t>(std::min<uint64_t>(KyrMicroTicks() - sentAt, UINT32_MAX)),
                                std::memory_order_relaxed);
            m_step.store(LineStep::InStep, std::memory_order_relaxed);
            rxMsgCount.fetch_add(1, std::memory_order_relaxed);
            SetErr(__LINE__, KYR_ERROR_NONE);
            return KYR_WAIT_COMPLETE;
        }
        if (const KYR_WAIT_RESULT stop = Stopped(channel); stop != KYR_WAIT_COMPLETE) {
            owner->LibSetError(kModule, __LINE__, KYR_ERROR_ABORTED);
            return stop;
        }
        if (owner->GetError() == KYR_ERROR_ML_NAK) {
            // A refusal is the reader's answer, not a fault of the line: it
            // ends the transaction, unless the reader says it is only busy
            // and attempts remain.
            if (owner->LibLastScanTookFrame()) m_step.store(LineStep::InStep, std::memory_order_relaxed);
            if (!owner->LibRefusalIsBusy()) return KYR_WAIT_COMPLETE;
            continue;
        }
        lineFault = true;
        if (owner->GetError() == KYR_ERROR_RESPONSE &&
            CKyrGlobals::handleGarbage.load(std::memory_order_relaxed))
            Drain(channel);
    }
    return Stopped(channel);
}

bool CKyrNetwork::PrepareLine(CKyrReader* owner, CKyrComHandle* channel) {
    if (m_autoReconnect.load(std::memory_order_relaxed) && channel->LibIsBroken()) {
        EngineConsole("CKyrNetwork::PrepareLine(): the line is broken; opening it again\n");
        if (channel->LibReopen() != 1) {
            owner->CopyErrorInfo(*channel);
            if (owner->GetError() == KYR_ERROR_NONE)
                owner->LibSetError(kModule, __LINE__, KYR_ERROR_NOT_CONNECTED);
            return false;
        }
        // A new line carries nothing of the old one.
        LineStep expected = LineStep::OutOfStep;
        m_step.compare_exchange_strong(expected, LineStep::Unsure, std::memory_order_relaxed);
    }
    if (m_step.load(std::memory_order_relaxed) == LineStep::OutOfStep) {
        // Replies carry no sign of the command they answer: a late reply to
        // an earlier transaction must be gone before this frame is sent.
        Drain(channel);
        m_step.store(LineStep::Unsure, std::memory_order_relaxed);
        if (Stopped(channel) != KYR_WAIT_COMPLETE) {
            owner->LibSetError(kModule, __LINE__, KYR_ERROR_ABORTED);
            return false;
        }
    }
    return true;
}

void CKyrNetwork::AlertNextOwner() {
    // A thread waiting for the line is woken while this reply is on its way,
    // so that it is running when the line is handed to it: on a fast line
    // its wake-up would otherwise leave the line idle between two
    // transactions. It watches for about as long as the last reply took.
    // Only a fast line, and with processors to spare for the watch.
    static const bool spare = KyrProcessorCount() >= 4;
    const uint32_t last = m_replyMicros.load(std::memory_order_relaxed);
    if (!spare || last == 0 || last > kAlertMaxReplyMicros) return;
    m_pOpenMutex->AlertNext(last + last / 2);
}

uint32_t CKyrNetwork::WireTimeMs(uint32_t bytes, uint32_t rate) noexcept {
    if (rate == 0) rate = 9600;
    return static_cast<uint32_t>((uint64_t{bytes} * 10000u + rate - 1) / rate);
}

uint32_t CKyrNetwork::ReplyBoundMs(uint32_t bytes, uint32_t rxTimeoutMs, uint32_t rate) noexcept {
    const uint64_t bound = uint64_t{rxTimeoutMs} + 2ull * WireTimeMs(bytes, rate) + kReplyBoundMarginMs;
    return static_cast<uint32_t>(std::min<uint64_t>(bound, UINT32_MAX));
}

void CKyrNetwork::Drain(CKyrComHandle* channel) {
    // Read until the line has been silent for one receive time-out, but no
    // longer than maxGarbageTime in all.
    const uint32_t start = KyrTickCount();
    for (;;) {
        channel->Purge();
        const uint32_t spent = KyrTickCount() - start;
        const uint32_t bound = CKyrGlobals::maxGarbageTime.load(std::memory_order_relaxed);
        if (spent >= bound) break;
        channel->LibLimitNextRead(bound - spent);
        uint8_t b = 0;
        const bool got = channel->RxByte(b) && channel->LibGetRxCount() > 0;
        if (!got || Stopped(channel) != KYR_WAIT_COMPLETE) break;
    }
    channel->LibLimitNextRead(0);
}

}  // namespace Tarnwick::RdrAccess
