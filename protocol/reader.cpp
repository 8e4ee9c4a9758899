/*
 * Runs a reader's commands one at a time and owns the memory its replies land in. A command enters
 * LibDispatch, which takes the reader's mutex, then a hold on the network, runs the transaction
 * and turns the outcome into 1, 0 or an exception. The mutex is recursive, so a thread that took
 * it with LibAcquire can dispatch several commands before its LibRelease. A reader either joins a
 * network owned elsewhere or owns one built from a channel, and teardown detaches before it frees
 * anything. The packed-decimal helpers at the end use no reader state.
 */
#include "rdraccess/reader.h"

#include <cstring>

#include "rdraccess/digits.h"
#include "core/thread.h"
#include "protocol/engine_log.h"
#include "rdraccess/globals.h"
#include "rdraccess/handle_channel.h"
#include "rdraccess/network.h"

namespace Tarnwick::RdrAccess {

void CKyrReader::InitDefaults() {
    // Several host threads may command one reader: each reads the error of
    // its own last command.
    LibKeepThreadErrors();
    m_mutex = std::make_unique<KyrRecursiveTimedMutex>();
    // Copies the process-wide default once; a later change of the global does not reach a reader
    // that already exists.
    exceptions.store(CKyrGlobals::exceptions.load(std::memory_order_relaxed));
    m_inbuf = std::make_unique<uint8_t[]>(kInBufSize);
    std::memset(m_inbuf.get(), 0x23, kInBufSize);
}

CKyrReader::CKyrReader() { InitDefaults(); }

CKyrReader::CKyrReader(CKyrNetwork* network, uint8_t addr) {
    InitDefaults();
    address.store(addr);
    if (network) network->Attach(this);
}

CKyrReader::CKyrReader(std::unique_ptr<CKyrComHandle> com, uint8_t addr) {
    InitDefaults();
    address.store(addr);
    // The reader owns this network and also attaches to it, so Dispose has both to detach and to
    // destroy it.
    m_myNet = std::make_unique<CKyrNetwork>(std::move(com));
    m_myNet->Attach(this);
}

// The qualified call names this class's own Dispose, because in a destructor no derived override
// can run any more.
CKyrReader::~CKyrReader() { CKyrReader::Dispose(); }

void CKyrReader::Dispose() {
    // Detach comes first: the network may be m_myNet itself, which is destroyed just below.
    if (CKyrNetwork* n = GetNetwork()) n->Detach(this);
    if (m_myNet) {
        m_myNet->Dispose();
        m_myNet.reset();
    }
    // Detaching waited for a transaction of this reader to end, so nothing
    // uses the buffer any more.
    m_inbuf.reset();
    mpData = nullptr;
}

uint8_t* CKyrReader::LibInBuf() {
    // Dispose frees the buffer, so a later use gets a new one with the same fill.
    if (!m_inbuf) {
        m_inbuf = std::make_unique<uint8_t[]>(kInBufSize);
        std::memset(m_inbuf.get(), 0x23, kInBufSize);
    }
    return m_inbuf.get();
}

int32_t CKyrReader::IsConnected() {
    CKyrNetwork* n = GetNetwork();
    return n ? n->IsConnected() : 0;
}

void CKyrReader::SetEnabled(bool on) {
    // exchange returns the former value, so of two threads that set the same state only the one
    // that changed it logs.
    if (mIsEnabled.exchange(on) == on) return;
    EngineConsole("CKyrReader::SetEnabled(): Reader %s is %s\n", GetName().c_str(),
                  on ? "ENABLED" : "DISABLED");
}

void CKyrReader::SetName(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_nameMutex);
    mpReaderName = name;
}

std::string CKyrReader::ErrorSubject() const {
    std::string text = "reader " + std::to_string(GetAddress());
    if (const CKyrNetwork* network = GetNetwork(); network != nullptr) {
        if (const std::string line = network->ErrorSubject(); !line.empty()) text += " on " + line;
    }
    return text;
}

std::string CKyrReader::GetName() const {
    std::lock_guard<std::mutex> lock(m_nameMutex);
    return mpReaderName;
}

bool CKyrReader::IsIdentical(const CKyrReader& other) const {
    if (&other == this) return true;
    // Each GetName locks and unlocks its own reader's name, so two mutexes are not held at once
    // and comparing a with b while b is compared with a cannot deadlock.
    return GetName() == other.GetName();
}

int32_t CKyrReader::LibAcquire() {
    if (m_mutex->try_lock_for(std::chrono::milliseconds(GetMutexTimeout()))) return 1;
    return LibReaderBusy(__LINE__);
}

int32_t CKyrReader::LibReaderBusy(int32_t line) noexcept {
    // Another thread's command held the reader for the whole lock time-out:
    // the same answer, and the same remedy (try again), as a line that
    // another reader holds.
    return _SetError(kModule, line, KYR_ERROR_NETWORK_BUSY);
}

int32_t CKyrReader::LibRelease() {
    // Only the holder changes its own hold, so the check cannot go stale.
    if (m_mutex->HeldByMe() == 0) return 0;
    m_mutex->unlock();
    return 1;
}

int32_t CKyrReader::GetFlashVersion() {
    // Finger readers derive it from their information record; no other
    // family has one.
    return 0;
}

int32_t CKyrReader::LibDispatch(int32_t code, CKyrCmdData* cmd, CKyrRspData* rsp) {
    KyrTimedLock readerLock(*m_mutex, GetMutexTimeout());
    if (!readerLock) return LibReaderBusy(__LINE__);

    CKyrNetwork* network = GetNetwork();
    if (!network || GetAddress() == KYR_SYSTEM_HOST_ADDRESS)
        return _SetError(kModule, __LINE__, KYR_ERROR_NOT_CONFIGURED);

    {
        CKyrNetwork::Hold hold(*network, this);
        if (!hold) return _SetError(kModule, __LINE__, KYR_ERROR_NETWORK_BUSY);
        ClearError();
        try {
            LibStartTransaction(*network, code, cmd, rsp);
        } catch (const CKyrDataErrorException& e) {
            dataError.store(static_cast<int32_t>(e.GetDataError()));
            _SetError(kModule, __LINE__, KYR_ERROR_VERIFY);
        }
        // The network's error is taken over only when the reader has none yet, so the
        // KYR_ERROR_VERIFY set in the handler above is kept.
        if (GetError() == KYR_ERROR_NONE) CopyErrorInfo(*network);
    }
    if (GetError() != KYR_ERROR_NONE && GetExceptions()) {
        // The network hold has already ended with its block. Errors are kept per thread, so giving
        // up the mutex here does not let another thread's command replace the error being thrown.
        readerLock.Unlock();
        throw CKyrErrorException(*this);
    }
    return GetError() == KYR_ERROR_NONE ? 1 : 0;
}

// --- Packed decimal -------------------------------------------------------


std::string CKyrReader::BCDtoString(const uint8_t* data, int32_t n) {
    if (!data || n <= 0) return {};
    return KyrUnpackNibbles(std::span<const uint8_t>(data, static_cast<size_t>(n)));
}

std::vector<char> CKyrReader::BCDtoCharArray(std::span<const uint8_t> data) {
    const std::string s = BCDtoString(data.data(), static_cast<int32_t>(data.size()));
    return std::vector<char>(s.begin(), s.end());
}

std::unique_ptr<uint8_t[]> CKyrReader::StringToBCD(const std::string& text, int32_t n) {
    if (n <= 0) return nullptr;
    auto out = std::make_unique<uint8_t[]>(static_cast<size_t>(n));
    if (!KyrPackNibbles(text, std::span<uint8_t>(out.get(), static_cast<size_t>(n)))) return nullptr;
    return out;
}

std::vector<uint8_t> CKyrReader::StringToBCD(const std::string& text) {
    // Two digits go into a byte, rounded up: 5 characters need 3 bytes, 4 need 2, and an empty
    // text gives 0, for which the overload above returns null and this one an empty vector.
    const auto n = static_cast<int32_t>((text.size() + 1) / 2);
    auto packed = StringToBCD(text, n);
    if (!packed) return {};
    return std::vector<uint8_t>(packed.get(), packed.get() + n);
}

}  // namespace Tarnwick::RdrAccess
