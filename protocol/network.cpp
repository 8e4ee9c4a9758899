#include "rdraccess/network.h"

#include <algorithm>
#include <cstring>

#include "core/thread.h"
#include "protocol/engine_log.h"
#include "rdraccess/globals.h"
#include "rdraccess/handle_channel.h"

namespace Tarnwick::RdrAccess {

namespace {
// Running estimate of a duration in microseconds: half the last estimate
// and half the new sample. Samples are cut at twice the spin limit, so one
// long wait turns a spin off for a transaction or two, not for long.
uint32_t Blend(uint32_t average, uint64_t sample, uint32_t limit) noexcept {
    const uint64_t cut = std::min<uint64_t>(sample, 2ull * limit + 1);
    return static_cast<uint32_t>((average + cut) / 2);
}

// How long to check for something that usually happens after `average`
// microseconds before blocking: twice that plus a margin, at most `limit`,
// and nothing when it usually takes longer than `limit` (a slow line, a host
// that pauses between commands).
uint32_t SpinBudget(uint32_t average, uint32_t limit, uint32_t margin) noexcept {
    if (limit == 0 || average > limit) return 0;
    return static_cast<uint32_t>(std::min<uint64_t>(limit, 2ull * average + margin));
}

// Up to three threads of a transaction spin at once (the caller, the wait
// thread and the worker) while the far end needs a processor to answer:
// with fewer processors than that a spin only delays the threads it waits
// for, so there are none.
constexpr uint32_t kMinProcessorsForSpins = 4;

// A spin limit as set, or none when the process has too few processors.
uint32_t Limit(const std::atomic<uint32_t>& setting) noexcept {
    static const bool enough = KyrProcessorCount() >= kMinProcessorsForSpins;
    return enough ? setting.load(std::memory_order_relaxed) : 0;
}

constexpr uint32_t kWaitSpinMargin = 20;
constexpr uint32_t kWorkerSpinMargin = 10;
constexpr uint32_t kReplySpinMargin = 10;
// Spins that did not pay: a running rate (of kMissScale, each transaction
// weighing 1/kMissWeight) above which the spins pause for a number of
// transactions (three misses in a row get there).
constexpr uint32_t kMissScale = 1024;
constexpr uint32_t kMissWeight = 8;
constexpr uint32_t kMissLimit = kMissScale / 4;
constexpr uint32_t kMinSpinPause = 16;
constexpr uint32_t kMaxSpinPause = 1024;
}  // namespace

void CKyrNetwork::SetSpinLimits(uint32_t workerUs, uint32_t waitUs) noexcept {
    s_workerSpinUs.store(workerUs, std::memory_order_relaxed);
    s_waitSpinUs.store(waitUs, std::memory_order_relaxed);
}

CKyrNetwork::CKyrNetwork() { Construct(nullptr); }

CKyrNetwork::CKyrNetwork(std::unique_ptr<CKyrComHandle> channel) { Construct(std::move(channel)); }

void CKyrNetwork::Construct(std::unique_ptr<CKyrComHandle> channel) {
    SetDerivedClassname("CKyrNetwork");
    m_pOpenMutex = std::make_unique<KyrRecursiveTimedMutex>();
    m_outBuf = std::make_unique<uint8_t[]>(kOutBufSize);
    std::memset(m_outBuf.get(), 0x23, kOutBufSize);
    m_buildBuf = std::make_unique<uint8_t[]>(kBuildBufSize);
    std::memset(m_buildBuf.get(), 0x23, kBuildBufSize);
    units.reserve(static_cast<size_t>(numAlloc));
    m_pThread = KyrStartThread("CKyrNetwork", [this] { ThreadFunc(); });
    com.store(channel.release(), std::memory_order_release);
}

CKyrNetwork::~CKyrNetwork() { CKyrNetwork::Dispose(); }

void CKyrNetwork::Dispose() {
    {
        std::lock_guard<std::mutex> cancel(m_cancelMutex);
        if (m_disposed) return;
        m_disposed = true;
    }
    // Stop a running transaction quickly, then wait for it to end.
    m_abort.store(true, std::memory_order_release);
    if (CKyrComHandle* c = GetCom()) c->CancelIo();
    {
        std::lock_guard<std::mutex> txn(m_txnMutex);
        shutdown.store(1, std::memory_order_release);
        m_startSeq.fetch_add(1, std::memory_order_acq_rel);
        m_pStartEvent.Set();
    }
    // The worker must have ended before anything it uses is released.
    if (m_pThread.joinable()) {
        while (!m_pThreadIsDeadEvent.WaitOne(100)) {
            if (CKyrComHandle* c = GetCom()) c->CancelIo();
        }
        m_pThread.join();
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

bool CKyrNetwork::WaitForWorker(uint32_t ms) {
    return m_pCompletionEvent.WaitOne(static_cast<int32_t>(std::min<uint32_t>(ms, 0x7FFFFFFF)));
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

    {
        std::lock_guard<std::mutex> cancel(m_cancelMutex);
        m_inTransaction = true;
        m_abort.store(false, std::memory_order_release);
    }
    // A cancel left over from an earlier transaction must not end this one.
    channel->LibClearCancel();

    m_pCompletionEvent.Reset();
    SetNotifyOptions(KYR_WAIT_NOTIFY_SETEVENT);
    if (channel->IsConnected())
        m_dwCompletionTimeout.store(channel->LibGetRxTimeout() + owner->LibCompletionAllowance(),
                                    std::memory_order_relaxed);

    const uint32_t t0 = KyrTickCount();
    m_startedAt.store(KyrMicroTicks(), std::memory_order_relaxed);  // published by the count
    const uint64_t seq = m_startSeq.fetch_add(1, std::memory_order_acq_rel) + 1;
    m_pStartEvent.Set();
    // The caller checks for its release as long as the wait thread checks
    // for the end of the transaction: a fast line then ends the wait without
    // a blocking wake-up on either side.
    SetCallerSpinMicros(m_waitSpinUs.load(std::memory_order_relaxed));
    KYR_WAIT_RESULT result = StartWaiting(&m_pCompletionEvent, GetCompletionTimeout());
    bool done = m_doneSeq.load(std::memory_order_acquire) == seq;
    if (result == KYR_WAITING) {
        // The host asked to learn of the end through its event and not to be
        // held (synchronisation time-out 0). The network's own transaction
        // still waits for its end, and for the wait to finish with it.
        done = done || WaitForWorker(GetFixedActionTimeout());
        if (done) {
            WaitForSync(GetFixedActionTimeout());
            result = KYR_WAIT_COMPLETE;
        }
    }
    if (result != KYR_WAIT_COMPLETE || !done) {
        // Stop the worker before the network can be used again: no further
        // attempt, the pending transfer abandoned.
        m_abort.store(true, std::memory_order_release);
        channel->CancelIo();
        while (!WaitForWorker(100)) channel->CancelIo();
        if (result == KYR_WAIT_COMPLETE) result = KYR_WAIT_ERROR;
    }
    (void)m_doneSeq.load(std::memory_order_acquire);  // pairs with the worker's release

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

int32_t CKyrNetwork::LibCancelCommand(uint32_t timeout) {
    std::lock_guard<std::mutex> cancel(m_cancelMutex);
    if (!m_inTransaction) return 0;
    m_abort.store(true, std::memory_order_release);
    if (CKyrComHandle* c = GetCom()) c->CancelIo();
    CancelWaiting(timeout);
    return 1;
}

void CKyrNetwork::payload() {
    // The wait thread runs this as the wait starts, while the transaction is
    // on the line: when recent transactions ended within microseconds, check
    // for the end a little before sleeping on it, which saves a wake-up.
    const uint32_t budget = m_waitSpinUs.load(std::memory_order_relaxed);
    if (budget == 0) return;
    const uint64_t seq = m_startSeq.load(std::memory_order_acquire);
    const KyrSpinEnd end = KyrSpin(
        [&] {
            return m_doneSeq.load(std::memory_order_acquire) == seq ||
                   m_abort.load(std::memory_order_acquire);
        },
        budget);
    if (end != KyrSpinEnd::Done) m_spinMissed.store(true, std::memory_order_relaxed);
}

// --- Worker -----------------------------------------------------------------

void CKyrNetwork::ThreadFunc() {
    uint64_t seen = 0;
    uint64_t ended = 0;  // when the last transaction ended (microseconds)
    // Nothing is known of the host's pace or the line's speed yet: no spin
    // until transactions have shown that they come and end quickly.
    uint32_t gapAverage = 2 * Limit(s_workerSpinUs) + 1;
    uint32_t txnAverage = 2 * Limit(s_waitSpinUs) + 1;
    m_replyAverage = txnAverage;
    m_replySpinUs = 0;
    // A spin that finds itself descheduled means the processors are busy:
    // the threads it waits for wait for a processor too, and spinning only
    // slows them down. A spin for the reply or the end of a transaction that
    // runs out of time did not pay either. Such misses are counted into a
    // running rate (of kMissScale); an odd miss is nothing, but when the rate
    // passes kMissLimit this many transactions run without spins. The pause
    // doubles each time the rate passes the limit again soon after, and
    // halves with every transaction whose spins all paid.
    uint32_t missRate = 0;
    uint32_t pauseLeft = 0;
    uint32_t pauseLength = kMinSpinPause;
    uint32_t startSpin = 0;
    for (;;) {
        // A host that sends commands back to back starts the next one right
        // after the last one ended: check briefly before sleeping.
        const KyrSpinEnd spun =
            KyrSpin([&] { return m_startSeq.load(std::memory_order_acquire) != seen; }, startSpin);
        if (spun == KyrSpinEnd::Preempted) m_spinMissed.store(true, std::memory_order_relaxed);
        if (spun != KyrSpinEnd::Done) {
            while (m_startSeq.load(std::memory_order_acquire) == seen) m_pStartEvent.WaitOne(-1);
        }
        seen = m_startSeq.load(std::memory_order_acquire);
        if (shutdown.load(std::memory_order_acquire)) break;

        const uint64_t began = KyrMicroTicks();
        const uint32_t workerLimit = Limit(s_workerSpinUs);
        // The host's pause, from the end of the last transaction to the start
        // of this one (not to when this thread noticed it, which would count
        // its own wake-up and keep the spin off on a busy machine).
        const uint64_t startedAt = m_startedAt.load(std::memory_order_relaxed);
        if (ended != 0)
            gapAverage = Blend(gapAverage, startedAt > ended ? startedAt - ended : 0, workerLimit);
        try {
            CKyrReader* owner = LibGetCurrentOwner();
            CKyrComHandle* channel = GetCom();
            if (owner && channel) RunTransaction(owner, channel);
        } catch (...) {
            // Nothing escapes the worker; an unexpected failure (allocation)
            // ends this transaction.
            SetErr(__LINE__, KYR_ERROR_INVALID_PARAMETER);
        }
        ended = KyrMicroTicks();
        m_doneSeq.store(seen, std::memory_order_release);
        m_pCompletionEvent.Set();

        // Spin budgets for the next transaction, worked out after the
        // hand-over so that they cost the caller nothing.
        const uint32_t waitLimit = Limit(s_waitSpinUs);
        txnAverage = Blend(txnAverage, ended - began, waitLimit);

        const bool spinsRan =
            startSpin != 0 || m_replySpinUs != 0 || m_waitSpinUs.load(std::memory_order_relaxed) != 0;
        const bool missed = m_spinMissed.exchange(false, std::memory_order_relaxed);
        if (pauseLeft > 0) {
            --pauseLeft;
        } else if (spinsRan) {
            missRate = missRate - missRate / kMissWeight + (missed ? kMissScale / kMissWeight : 0);
            if (missRate > kMissLimit) {
                pauseLeft = pauseLength;
                pauseLength = std::min(2 * pauseLength, kMaxSpinPause);
                missRate = kMissLimit / 2;  // two more misses soon after pause again
            } else if (!missed) {
                pauseLength = std::max(pauseLength / 2, kMinSpinPause);
            }
        }
        const bool paused = pauseLeft > 0;
        startSpin = paused ? 0 : SpinBudget(gapAverage, workerLimit, kWorkerSpinMargin);
        m_waitSpinUs.store(paused ? 0 : SpinBudget(txnAverage, waitLimit, kWaitSpinMargin),
                           std::memory_order_relaxed);
        m_replySpinUs = paused ? 0 : SpinBudget(m_replyAverage, waitLimit, kReplySpinMargin);
    }
    m_doneSeq.store(m_startSeq.load(std::memory_order_acquire), std::memory_order_release);
    m_pCompletionEvent.Set();
    m_pThreadIsDeadEvent.Set();
}

void CKyrNetwork::RunTransaction(CKyrReader* owner, CKyrComHandle* channel) {
    if (CKyrGlobals::useHRBaudRates.load(std::memory_order_relaxed) &&
        !channel->LibSetDataRate(owner->LibGetDataRate())) {
        CopyErrorInfo(*channel);
        return;
    }
    const uint32_t attempts = owner->LibGetRetries();
    for (uint32_t attempt = 0; attempt < attempts; ++attempt) {
        if (m_abort.load(std::memory_order_acquire)) break;
        // A reply accepted on a later attempt is a success: the error of an
        // earlier attempt does not stay on the reader.
        owner->ClearError();
        txMsgCount.fetch_add(1, std::memory_order_relaxed);
        if (attempt > 0) retransCount.fetch_add(1, std::memory_order_relaxed);
        if (m_outLen > txWaitThreshold.load(std::memory_order_relaxed)) {
            (void)channel->LibGetTxTimeoutMult();
            (void)channel->LibGetTxTimeoutConstant();
        }
        // Replies carry no reader address: a late reply to an earlier attempt
        // must not be taken for the answer to this one.
        channel->LibDiscardInput();

        owner->times.txBeginTick = KyrTickCount();
        txBytes.fetch_add(static_cast<int32_t>(m_outLen), std::memory_order_relaxed);
        if (!channel->TxBuf(m_outBuf.get(), m_outLen)) {
            if (channel->GetError() == KYR_ERROR_TXTIMEOUT) {
                // Kept on the reader, so that a command whose every
                // transmission ran out of time does not end as a success.
                owner->CopyErrorInfo(*channel);
                continue;
            }
            CopyErrorInfo(*channel);
            return;
        }
        owner->times.txEndTick = KyrTickCount();
        if (sendOnly.exchange(0, std::memory_order_relaxed)) return;

        // On a fast line the reply is due within microseconds: check for it
        // for a moment before the scan blocks in its first read, which saves
        // this thread's wake-up when it comes.
        const uint64_t sent = KyrMicroTicks();
        if (m_replySpinUs != 0) {
            const KyrSpinEnd end = KyrSpin(
                [&] { return channel->LibInputWaiting() || m_abort.load(std::memory_order_acquire); },
                m_replySpinUs, true);
            if (end != KyrSpinEnd::Done) m_spinMissed.store(true, std::memory_order_relaxed);
        }
        const bool accepted = owner->LibScanResponse(channel, rsp) != 0;
        m_replyAverage = Blend(m_replyAverage, KyrMicroTicks() - sent, Limit(s_waitSpinUs));
        if (accepted) {
            rxMsgCount.fetch_add(1, std::memory_order_relaxed);
            SetErr(__LINE__, KYR_ERROR_NONE);
            return;
        }
        if (m_abort.load(std::memory_order_acquire)) {
            owner->LibSetError(kModule, __LINE__, KYR_ERROR_ABORTED);
            break;
        }
        if (owner->GetError() == KYR_ERROR_RESPONSE &&
            CKyrGlobals::handleGarbage.load(std::memory_order_relaxed))
            Drain(channel);
    }
}

void CKyrNetwork::Drain(CKyrComHandle* channel) {
    // Read until the line has been silent for one receive time-out, but no
    // longer than maxGarbageTime in all.
    const uint32_t start = KyrTickCount();
    for (;;) {
        channel->Purge();
        uint8_t b = 0;
        const bool got = channel->RxByte(b) && channel->LibGetRxCount() > 0;
        if (!got || m_abort.load(std::memory_order_acquire)) return;
        if (KyrTickCount() - start >= CKyrGlobals::maxGarbageTime.load(std::memory_order_relaxed)) return;
    }
}

}  // namespace Tarnwick::RdrAccess
