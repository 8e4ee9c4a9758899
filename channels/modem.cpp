// Modem channel: the modem list, the registry of modem objects, the message
// thread, and dialling and hanging up through the telephony layer.
#include "rdraccess/modem.h"


#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <thread>

#include "channels/clock.h"
#include "channels/modem_service.h"
#include "core/thread.h"

namespace Tarnwick::RdrAccess {

namespace {

constexpr const char* kModule = "CKyrComModem";
constexpr const char* kDefaultApplicationName = "Tarnwick.RdrAccess";
constexpr size_t kMaxDevices = 64;
// What a connected call's data holds when the modem has lost the carrier.
constexpr char kNoCarrier[] = "\r\nNO CARRIER\r";
constexpr size_t kNoCarrierLen = sizeof kNoCarrier - 1;
// How long received data that may be the start of that report is held back
// for the rest of it (the modem sends it at once).
constexpr int64_t kAheadWaitMs = 200;
// Largest piece read into the look-ahead at a time.
constexpr uint32_t kAheadChunk = 4096;

struct ModemEntry {
    std::string device;
    std::string name;
};

// Construction and disposal of registered objects, and with them the start
// and end of the telephony layer. Never taken by the message thread.
std::mutex g_lifeMutex;

// The registry. The message thread applies a message under this lock, so a
// disposed object (unregistered under it) is never reached.
std::mutex g_registryMutex;
std::array<CKyrComModem*, CKyrComModem::maxModemInstances> g_registry{};
int32_t g_registryNext = 0;
int32_t g_instanceCount = 0;

// The modem list, the named devices and the settings of discovery.
std::mutex g_listMutex;
std::vector<ModemEntry> g_modems;
std::vector<std::string> g_devices;
std::string g_applicationName;
std::atomic<uint32_t> g_discoveryMs{1000};
std::atomic<uint32_t> g_settleMs{1500};

std::mutex g_hookMutex;
std::function<void(const KYR_LINE_MESSAGE*)> g_hook;

// The message thread and its terminate event (guarded by g_lifeMutex).
std::thread g_thread;
std::unique_ptr<CKyrEvent> g_terminate;
std::atomic<bool> g_threadRunning{false};

bool IsDialChar(char c) noexcept {
    if (c >= '0' && c <= '9') return true;
    switch (c) {
        case ' ': case '+': case '*': case '#': case ',': case '(': case ')': case '-': case '.':
        case 'W': case 'w': case 'P': case 'p': case 'T': case 't': case '!': case '@': case '$':
            return true;
        default:
            return false;
    }
}

}  // namespace

// The message thread's side of an object.
struct KyrModemDispatch {
    static void Apply(CKyrComModem& modem, const KYR_LINE_MESSAGE& msg) { modem.LibApplyMessage(msg); }
};

namespace {

void Dispatch(const KYR_LINE_MESSAGE& msg) {
    std::function<void(const KYR_LINE_MESSAGE*)> hook;
    {
        std::lock_guard lock(g_hookMutex);
        hook = g_hook;
    }
    if (hook) {
        // The host's hook must not end the thread that serves every modem.
        try {
            hook(&msg);
        } catch (...) {
        }
    }
    std::lock_guard lock(g_registryMutex);
    const int32_t slot = msg.dwCallbackInstance;
    // An unregistered object (-1), a slot outside the registry or an empty
    // one: the message has nobody to go to.
    if (slot < 0 || slot >= CKyrComModem::maxModemInstances) return;
    CKyrComModem* modem = g_registry[static_cast<size_t>(slot)];
    if (modem != nullptr) KyrModemDispatch::Apply(*modem, msg);
}

void MessageThread(KyrNativeHandle terminateFd) {
    KyrSetCurrentThreadName("CKyrComModem");
    for (;;) {
        if (!modem_service::Pump(terminateFd, -1)) break;
        KYR_LINE_MESSAGE msg;
        for (int i = 0; i < 1024 && modem_service::GetMessage(msg); ++i) Dispatch(msg);
    }
}

// Discovery over the named devices (g_lifeMutex held).
void Discover(KYR_ERROR& classError) {
    std::vector<std::string> devices;
    {
        std::lock_guard lock(g_listMutex);
        devices = g_devices;
        g_modems.clear();
    }
    classError = KYR_ERROR_NONE;
    std::vector<ModemEntry> found;
    for (const std::string& device : devices) {
        std::string ident;
        if (modem_service::Probe(device, g_discoveryMs.load(), ident) != KYR_MODEM_OK) continue;
        if (found.size() == CKyrComModem::dwMaxModems) {
            // One more than the list holds: the ones found stay usable.
            classError = KYR_ERROR_TOO_MANY_MODEMS;
            break;
        }
        found.push_back({device, ident.empty() ? device : ident});
    }
    if (classError == KYR_ERROR_NONE && found.empty()) classError = KYR_ERROR_NO_MODEMS;
    std::lock_guard lock(g_listMutex);
    g_modems = std::move(found);
}

// Start of the telephony layer for the first registered object (g_lifeMutex held).
void Initialise(std::atomic<KYR_ERROR>& classError) {
    modem_service::Startup();
    g_terminate = std::make_unique<CKyrEvent>(false);
    const KyrNativeHandle fd = g_terminate->GetHandle();
    g_thread = std::thread([fd] { MessageThread(fd); });
    g_threadRunning.store(true);
    KYR_ERROR err = KYR_ERROR_NONE;
    Discover(err);
    classError.store(err);
}

// End of the telephony layer after the last registered object (g_lifeMutex held).
void ShutdownLayer() {
    if (g_terminate) g_terminate->Set();
    if (g_thread.joinable()) g_thread.join();
    g_threadRunning.store(false);
    g_terminate.reset();
    modem_service::Shutdown();
    std::lock_guard lock(g_listMutex);
    g_modems.clear();
}

}  // namespace

// ------------------------------------------------------------ construction

CKyrComModem::CKyrComModem() { CommonSetUp(nullptr); }

CKyrComModem::CKyrComModem(const std::string& psApplicationName) { CommonSetUp(&psApplicationName); }

CKyrComModem::CKyrComModem(uint32_t modemIndex, const std::string& phoneNumber) {
    CommonSetUp(nullptr);
    // A constructor has no result: the outcome stays in the channel's error
    // and its connection state.
    if (OpenLine(modemIndex) == 1 && !phoneNumber.empty()) (void)MakeCall(phoneNumber);
}

CKyrComModem::~CKyrComModem() { CKyrComModem::Dispose(); }

void CKyrComModem::CommonSetUp(const std::string* applicationName) {
    // A dial and a hang-up may run on different threads (a hang-up cancels
    // a dial that waits): each reads the error of its own call.
    LibKeepThreadErrors();
    SetDerivedClassname("CKyrComModem");
    SetConnectionType(MODEM);
    m_dwCallTimeout.store(dwDefaultCallTimeout.load());
    m_dwDropTimeout.store(dwDefaultDropTimeout.load());

    std::lock_guard life(g_lifeMutex);
    bool first = false;
    {
        std::lock_guard lock(g_registryMutex);
        first = g_instanceCount == 0;
        if (first) {
            std::lock_guard list(g_listMutex);
            g_applicationName = applicationName != nullptr ? *applicationName : kDefaultApplicationName;
        }
        for (int32_t i = 0; i < maxModemInstances; ++i) {
            const int32_t slot = (g_registryNext + i) % maxModemInstances;
            if (g_registry[static_cast<size_t>(slot)] == nullptr) {
                g_registry[static_cast<size_t>(slot)] = this;
                m_thisInstanceRegistryIndex.store(slot);
                g_registryNext = (slot + 1) % maxModemInstances;
                ++g_instanceCount;
                break;
            }
        }
    }
    if (first && m_thisInstanceRegistryIndex.load() >= 0) Initialise(m_classError);
    Select(0);
}

void CKyrComModem::Dispose() {
    if (m_disposed) {
        CKyrComSerial::Dispose();
        return;
    }
    m_disposed = true;
    const STATE state = m_state.load();
    if (state == CALLING || state == CONNECTED || state == DISCONNECTED) {
        DropCall();
    } else if (state == DROPPING && StillWaiting() != 0) {
        // A hang-up on another thread: end its wait, which releases the call.
        CancelWaiting(GetDropTimeout());
    }
    if (m_state.load() == OPEN) CloseLine();
    // Whatever state remains, nothing of the line outlives the object.
    if (const uint32_t line = m_phLine.exchange(0); line != 0) {
        Close();
        modem_service::CloseLine(line);
    }
    m_phCall.store(0);
    m_state.store(IDLE);

    std::lock_guard life(g_lifeMutex);
    bool last = false;
    {
        std::lock_guard lock(g_registryMutex);
        const int32_t slot = m_thisInstanceRegistryIndex.exchange(-1);
        if (slot >= 0 && g_registry[static_cast<size_t>(slot)] == this) {
            g_registry[static_cast<size_t>(slot)] = nullptr;
            --g_instanceCount;
            last = g_instanceCount == 0;
        }
    }
    // The wait thread ends before the layer (its handlers use it).
    CKyrComSerial::Dispose();
    if (last) ShutdownLayer();
}

// ------------------------------------------------------------ class-wide

uint32_t CKyrComModem::GetNumModems() {
    std::lock_guard lock(g_listMutex);
    return static_cast<uint32_t>(g_modems.size());
}

std::string CKyrComModem::GetModemName(uint32_t index) {
    std::lock_guard lock(g_listMutex);
    return index < g_modems.size() ? g_modems[index].name : std::string();
}

std::string CKyrComModem::GetModemDevice(uint32_t index) {
    std::lock_guard lock(g_listMutex);
    return index < g_modems.size() ? g_modems[index].device : std::string();
}

std::string CKyrComModem::GetApplicationName() {
    std::lock_guard lock(g_listMutex);
    return g_applicationName;
}

void CKyrComModem::SetModemDevices(const std::vector<std::string>& devices) {
    std::lock_guard lock(g_listMutex);
    g_devices.assign(devices.begin(), devices.begin() + static_cast<std::ptrdiff_t>(
                                                          std::min(devices.size(), kMaxDevices)));
}

std::vector<std::string> CKyrComModem::GetModemDevices() {
    std::lock_guard lock(g_listMutex);
    return g_devices;
}

void CKyrComModem::SetDiscoveryTimeout(uint32_t ms) noexcept { g_discoveryMs.store(ms); }

void CKyrComModem::SetEscapeGuardTime(uint32_t ms) noexcept { modem_service::SetGuardTime(ms); }

void CKyrComModem::SetDropSettleTime(uint32_t ms) noexcept { g_settleMs.store(ms); }

void CKyrComModem::SetLineMessageCallback(std::function<void(const KYR_LINE_MESSAGE*)> callback) {
    std::lock_guard lock(g_hookMutex);
    g_hook = std::move(callback);
}

int32_t CKyrComModem::GetInstanceCount() {
    std::lock_guard lock(g_registryMutex);
    return g_instanceCount;
}

bool CKyrComModem::LibMessageThreadRunning() { return g_threadRunning.load(); }

std::string CKyrComModem::LibResultText(int32_t result) {
    switch (result) {
        case KYR_MODEM_OK: return "ok";
        case KYR_MODEM_NO_RESPONSE: return "the modem did not answer";
        case KYR_MODEM_ERROR_REPLY: return "the modem answered ERROR";
        case KYR_MODEM_NO_DEVICE: return "no such modem or not a terminal";
        case KYR_MODEM_BUSY: return "busy";
        case KYR_MODEM_NO_ANSWER: return "no answer";
        case KYR_MODEM_NO_DIALTONE: return "no dial tone";
        case KYR_MODEM_NO_CARRIER: return "no carrier";
        case KYR_MODEM_LINE_BUSY: return "the line is busy with the last call";
        case KYR_MODEM_NO_LINE: return "the line or call is not open";
        case KYR_MODEM_NOT_REGISTERED: return "no registry slot for this modem object";
        case KYR_MODEM_TIMEOUT: return "the hang-up ran out of time";
        default: break;
    }
    if (result < 0 && result > -4096) return std::strerror(-result);
    return result > 0 ? "request " + std::to_string(result) : "result " + std::to_string(result);
}

bool CKyrComModem::LibIsDialable(const std::string& number) noexcept {
    return !number.empty() && number.size() <= kMaxDialLength &&
           std::all_of(number.begin(), number.end(), IsDialChar);
}

// ------------------------------------------------------------ errors

void CKyrComModem::StoreResult(int32_t result) noexcept {
    m_TAPIresult.store(result);
    m_ownResult.store(result);
}

int32_t CKyrComModem::_SetError(const char* file, int32_t line, KYR_ERROR err) noexcept {
    // The secondary code is this object's last telephony result.
    return CKyrComSerial::_SetError(file, line, err, m_ownResult.load());
}

int32_t CKyrComModem::_SetError(const char* file, int32_t line, KYR_ERROR err, int32_t code) noexcept {
    return CKyrComSerial::_SetError(file, line, err, code);
}

// ------------------------------------------------------------ selection

int32_t CKyrComModem::Select(uint32_t index) {
    std::string name;
    {
        std::lock_guard lock(g_listMutex);
        if (index >= g_modems.size()) return 0;
        name = g_modems[index].name;
    }
    if (index != m_index.load()) {
        m_index.store(index);
        m_deviceID.store(index);
        SetName(name);
    }
    return 1;
}

int32_t CKyrComModem::Select(const std::string& name) {
    uint32_t index = 0;
    {
        std::lock_guard lock(g_listMutex);
        const auto it = std::find_if(g_modems.begin(), g_modems.end(),
                                     [&](const ModemEntry& e) { return e.name == name; });
        if (name.empty() || it == g_modems.end()) return 0;
        index = static_cast<uint32_t>(it - g_modems.begin());
    }
    return Select(index);
}

// ------------------------------------------------------------ line and call

int32_t CKyrComModem::OpenLine(uint32_t index) {
    if (Select(index) == 0) return NoModemSelected(__LINE__);
    return OpenLine();
}

int32_t CKyrComModem::OpenLine(const std::string& name) {
    if (Select(name) == 0) return NoModemSelected(__LINE__);
    return OpenLine();
}

int32_t CKyrComModem::NoModemSelected(int32_t line) {
    // The object says why, not only the class: no modem was found at all
    // (discovery's error), or none by that index or name.
    if (GetNumModems() == 0) {
        const KYR_ERROR found = m_classError.load();
        return _SetError(kModule, line, found != KYR_ERROR_NONE ? found : KYR_ERROR_NO_MODEMS);
    }
    return _SetError(kModule, line, KYR_ERROR_INVALID_PARAMETER);
}

int32_t CKyrComModem::OpenLine() {
    if (m_state.load() != IDLE) return 0;
    ClearError();
    const int32_t slot = m_thisInstanceRegistryIndex.load();
    if (slot < 0) {
        // Without a registry slot no result code would ever reach this object.
        StoreResult(KYR_MODEM_NOT_REGISTERED);
        return _SetError(kModule, __LINE__, KYR_ERROR_TAPI);
    }
    const std::string device = GetModemDevice(m_index.load());
    if (device.empty() && GetNumModems() == 0) return NoModemSelected(__LINE__);
    if (device.empty()) {
        StoreResult(KYR_MODEM_NO_DEVICE);
        return _SetError(kModule, __LINE__, KYR_ERROR_TAPI);
    }
    uint32_t line = 0;
    const int32_t rc = modem_service::OpenLine(device, GetDataRate(), slot, line);
    StoreResult(rc);
    if (rc != KYR_MODEM_OK) return _SetError(kModule, __LINE__, KYR_ERROR_TAPI);
    m_phLine.store(line);
    m_state.store(OPEN);
    return 1;
}

int32_t CKyrComModem::MakeCall(const std::string& phoneNumber) {
    ClearError();
    // The number becomes part of a modem command: only dialable text goes out.
    if (!LibIsDialable(phoneNumber)) return _SetError(kModule, __LINE__, KYR_ERROR_INVALID_PARAMETER);
    if (m_state.load() != OPEN) return _SetError(kModule, __LINE__, KYR_ERROR_WRONG_STATE);
    if (StillWaiting() != 0) return _SetError(kModule, __LINE__, KYR_ERROR_WAITING, KYR_WAIT_BUSY);
    {
        std::lock_guard lock(m_numberMutex);
        m_lastNumber = phoneNumber;
    }

    m_pEvReply.Reset();
    m_pEvCall.Reset();
    const uint32_t call = modem_service::NextId();
    const uint32_t request = modem_service::NextId();
    // Known before the layer can answer: the message thread matches its
    // messages against them.
    m_phCall.store(call);
    m_request.store(request);
    m_state.store(CALLING);
    m_dialing.store(true);
    // Stored before the dial: the message thread records how the call ends
    // as soon as the modem says so.
    StoreResult(KYR_MODEM_OK);
    const int32_t rc = modem_service::MakeCall(m_phLine.load(), call, request, phoneNumber);
    if (rc < 0) {
        StoreResult(rc);
        m_dialing.store(false);
        m_phCall.store(0);
        m_state.store(OPEN);
        return _SetError(kModule, __LINE__, KYR_ERROR_TAPI);
    }
    if (!m_pEvReply.WaitOne(static_cast<int32_t>(std::min<uint32_t>(dwDefaultReplyTimeout.load(), INT32_MAX)))) {
        m_dialing.store(false);
        return _SetError(kModule, __LINE__, KYR_ERROR_TAPI_REPLY);
    }
    m_dialOutcome.store(KYR_ERROR_NONE);
    SetHandler([this](KYR_WAIT_RESULT r) { DialHandler(r); });
    const KYR_WAIT_RESULT w = StartWaitingFor(&m_pEvCall, m_dwCallTimeout.load());
    if (w == KYR_WAIT_ERROR) {
        m_dialing.store(false);
        return _SetError(kModule, __LINE__, KYR_ERROR_WAITING, KYR_WAIT_ERROR);
    }
    // The handler ran on the wait thread: its outcome is recorded again here
    // as this thread's, whatever a hang-up on another thread has done since.
    const KYR_ERROR outcome = m_dialOutcome.load();
    if (outcome != KYR_ERROR_NONE) return _SetError(kModule, __LINE__, outcome);
    if (m_state.load() != CONNECTED) return _SetError(kModule, __LINE__, KYR_ERROR_NOT_CONNECTED);
    return 1;
}

void CKyrComModem::DialFailed(int32_t line, KYR_ERROR err) {
    m_dialOutcome.store(err);
    _SetError(kModule, line, err);
}

void CKyrComModem::HangUpFailed(int32_t line, KYR_ERROR err) {
    m_dropOutcome.store(err);
    _SetError(kModule, line, err);
}

void CKyrComModem::DialHandler(KYR_WAIT_RESULT result) {
    // A connection reported after this point finds no dial to finish: the
    // call stays CALLING until DropCall hangs it up.
    m_dialing.store(false);
    if (result == KYR_WAIT_CANCELED) {
        DialFailed(__LINE__, KYR_ERROR_ABORTED);
        return;
    }
    if (result == KYR_WAIT_TIMEOUT) {
        DialFailed(__LINE__, KYR_ERROR_CALLTIMEOUT);
        return;
    }
    if (m_state.load() != CONNECTED) {
        if (m_state.load() == OPEN) {
            // The call ended idle (no answer, no carrier, no dial tone, error):
            // it is released and the line stays open for the next dial.
            modem_service::Deallocate(m_phLine.load(), m_phCall.exchange(0));
        }
        DialFailed(__LINE__, KYR_ERROR_NOT_CONNECTED);
        return;
    }
    const uint32_t line = m_phLine.load();
    const std::string port = modem_service::GetPortName(line);
    KyrNativeHandle fd = kKyrNoHandle;
    std::string leftover;
    const int32_t rc =
        port.empty() ? KYR_MODEM_NO_LINE : modem_service::GetCommHandle(line, m_phCall.load(), fd, leftover);
    StoreResult(rc);
    if (rc != KYR_MODEM_OK) {
        DialFailed(__LINE__, KYR_ERROR_TAPI);
        return;
    }
    SetName(port);
    {
        std::lock_guard lock(m_leftoverMutex);
        m_leftover.assign(leftover.begin(), leftover.end());
    }
    m_newCall.store(true);
    SetHandle(fd);
    // The call's port gets the channel's own time-outs (where the port keeps
    // them, as a COM port does).
    SetTimeouts();
}

int32_t CKyrComModem::DropCall() {
    const STATE state = m_state.load();
    if (state != CONNECTED && state != CALLING && state != DISCONNECTED) return 0;
    // A dial that still waits is cancelled first: its handler has recorded
    // the dial's end (aborted) before this hang-up starts, and that error is
    // the dialling thread's, not this one's.
    if (StillWaiting() != 0) CancelWaiting(0xFFFFFFFFu);
    ClearError();
    m_dropOutcome.store(KYR_ERROR_NONE);

    m_pEvReply.Reset();
    m_pEvCall.Reset();
    const uint32_t request = modem_service::NextId();
    m_request.store(request);
    m_dropResult.store(KYR_MODEM_OK);
    m_state.store(DROPPING);
    const uint32_t timeout = m_dwDropTimeout.load();
    StoreResult(KYR_MODEM_OK);
    const int32_t rc = modem_service::Drop(m_phLine.load(), m_phCall.load(), request, timeout);
    bool release = rc < 0;
    if (rc < 0) {
        StoreResult(rc);
        _SetError(kModule, __LINE__, KYR_ERROR_TAPI);
    } else {
        SetHandler([this](KYR_WAIT_RESULT r) { HangUpHandler(r); });
        if (StartWaitingFor(&m_pEvCall, timeout) == KYR_WAIT_ERROR) {
            _SetError(kModule, __LINE__, KYR_ERROR_WAITING, KYR_WAIT_ERROR);
            release = true;
        }
    }
    if (release) {
        // No hang-up handler runs: the call is released here, and the error
        // that stopped the hang-up stays.
        const KYR_ERROR err = GetError();
        const uint32_t code = GetErrorCode();
        HangUpHandler(KYR_WAIT_COMPLETE);
        CKyrComSerial::_SetError(kModule, __LINE__, err, static_cast<int32_t>(code));
    } else if (const KYR_ERROR outcome = m_dropOutcome.load(); outcome != KYR_ERROR_NONE) {
        // The handler ran on the wait thread: its outcome becomes this
        // thread's.
        _SetError(kModule, __LINE__, outcome);
    }
    const uint32_t settle = g_settleMs.load();
    if (settle > 0) std::this_thread::sleep_for(std::chrono::milliseconds(settle));
    return GetError() == KYR_ERROR_NONE ? 1 : 0;
}

void CKyrComModem::HangUpHandler(KYR_WAIT_RESULT result) {
    if (result == KYR_WAIT_CANCELED) {
        HangUpFailed(__LINE__, KYR_ERROR_ABORTED);
    } else if (result == KYR_WAIT_TIMEOUT) {
        HangUpFailed(__LINE__, KYR_ERROR_DROPTIMEOUT);
    } else if (const int32_t dropped = m_dropResult.load(); dropped < 0) {
        StoreResult(dropped);
        HangUpFailed(__LINE__, KYR_ERROR_TAPI);
    }
    // The channel's copy of the descriptor goes first, then the call.
    Close();
    const int32_t rc = modem_service::Deallocate(m_phLine.load(), m_phCall.exchange(0));
    if (rc != KYR_MODEM_OK) {
        StoreResult(rc);
        HangUpFailed(__LINE__, KYR_ERROR_TAPI);
    }
    m_state.store(OPEN);
}

int32_t CKyrComModem::CloseLine() {
    if (m_state.load() != OPEN) return 0;
    const uint32_t line = m_phLine.exchange(0);
    Close();
    const int32_t rc = modem_service::CloseLine(line);
    StoreResult(rc);
    if (rc != KYR_MODEM_OK) {
        m_phLine.store(line);
        return _SetError(kModule, __LINE__, KYR_ERROR_TAPI);
    }
    m_state.store(IDLE);
    return 1;
}

int32_t CKyrComModem::IsConnected() { return m_state.load() == CONNECTED ? 1 : 0; }

bool CKyrComModem::LibIsBroken() { return m_state.load() != CONNECTED; }

int32_t CKyrComModem::LibReopen() {
    std::string number;
    {
        std::lock_guard lock(m_numberMutex);
        number = m_lastNumber;
    }
    // No call was ever made: there is nothing to dial again.
    if (number.empty()) return _SetError(kModule, __LINE__, KYR_ERROR_NOT_CONNECTED);
    const STATE state = m_state.load();
    if (state == CONNECTED || state == CALLING || state == DISCONNECTED) DropCall();
    if (m_state.load() != OPEN || MakeCall(number) != 1) {
        return _SetError(kModule, __LINE__, KYR_ERROR_NOT_CONNECTED);  // with the call's result
    }
    return 1;
}

void CKyrComModem::SetHandler(WaitResultHandler handler) {
    std::lock_guard lock(m_handlerMutex);
    pfnWaitResultHandler = std::move(handler);
}

void CKyrComModem::StopWaiting(KYR_WAIT_RESULT result) {
    WaitResultHandler handler;
    {
        std::lock_guard lock(m_handlerMutex);
        handler = pfnWaitResultHandler;
    }
    if (handler) handler(result);
    CKyrComSerial::StopWaiting(result);
}

// ------------------------------------------------------------ messages

void CKyrComModem::LibApplyMessage(const KYR_LINE_MESSAGE& msg) {
    if (msg.dwMessageID == KYR_LINE_REPLY) {
        // Only the reply to this object's own outstanding request counts.
        if (msg.dwParam1 == 0 || msg.dwParam1 != m_request.load()) return;
        m_dropResult.store(msg.dwParam2);
        m_pEvReply.Set();
        return;
    }
    if (msg.dwMessageID != KYR_LINE_CALLSTATE) return;
    // A message about an earlier call changes nothing.
    if (msg.hDevice == 0 || msg.hDevice != m_phCall.load()) return;
    if (msg.dwParam2 != 0) StoreResult(msg.dwParam2);
    switch (msg.dwParam1) {
        case KYR_LINECALLSTATE_IDLE: {
            // The line stays open: the call is gone, not the line.
            STATE expected = CALLING;
            m_state.compare_exchange_strong(expected, OPEN);
            m_pEvCall.Set();
            break;
        }
        case KYR_LINECALLSTATE_BUSY:
            m_pEvCall.Set();
            break;
        case KYR_LINECALLSTATE_CONNECTED: {
            STATE expected = CALLING;
            if (m_dialing.load() && m_state.compare_exchange_strong(expected, CONNECTED)) m_pEvCall.Set();
            break;
        }
        case KYR_LINECALLSTATE_DISCONNECTED: {
            STATE expected = CONNECTED;
            // A transfer waiting for the far end learns of it at once.
            if (m_state.compare_exchange_strong(expected, DISCONNECTED)) CancelIo();
            break;
        }
        default:
            break;
    }
}

// ------------------------------------------------------------ transfers

int32_t CKyrComModem::FailTransfer(int32_t line) {
    m_rxActual.store(0, std::memory_order_relaxed);
    return _SetError(kModule, line, KYR_ERROR_NOT_CONNECTED);
}

void CKyrComModem::TakeNewCall() {
    if (!m_newCall.exchange(false)) return;
    std::lock_guard lock(m_leftoverMutex);
    m_ahead.assign(m_leftover.begin(), m_leftover.end());
    m_aheadHead = 0;
    m_leftover.clear();
}

void CKyrComModem::CarrierLost() {
    m_ahead.clear();
    m_aheadHead = 0;
    STATE expected = CONNECTED;
    m_state.compare_exchange_strong(expected, DISCONNECTED);
    StoreResult(KYR_MODEM_NO_CARRIER);
    modem_service::CarrierLost(m_phLine.load(), m_phCall.load());
}

bool CKyrComModem::FillAhead(uint32_t want) {
    if (m_scratch.size() < kAheadChunk) m_scratch.resize(kAheadChunk);
    if (want == 0) {
        // Only what has arrived: the read below then does not wait.
        want = LibPendingInput();
        want += LibGetRxBuffered();
        if (want == 0) return true;
    }
    const int32_t rc = CKyrComSerial::RxBuf(m_scratch.data(), std::min<uint32_t>(want, kAheadChunk));
    if (rc != 1) return false;
    if (m_aheadHead == m_ahead.size()) {
        m_ahead.clear();
        m_aheadHead = 0;
    } else if (m_aheadHead >= kAheadChunk) {
        m_ahead.erase(m_ahead.begin(), m_ahead.begin() + static_cast<std::ptrdiff_t>(m_aheadHead));
        m_aheadHead = 0;
    }
    m_ahead.insert(m_ahead.end(), m_scratch.begin(), m_scratch.begin() + LibGetRxCount());
    return true;
}

size_t CKyrComModem::SafeAhead(bool& lost, bool& open) const {
    const auto begin = m_ahead.begin() + static_cast<std::ptrdiff_t>(m_aheadHead);
    const size_t have = static_cast<size_t>(m_ahead.end() - begin);
    lost = false;
    open = false;
    const auto at = std::search(begin, m_ahead.end(), kNoCarrier, kNoCarrier + kNoCarrierLen);
    if (at != m_ahead.end()) {
        lost = at == begin;
        return static_cast<size_t>(at - begin);
    }
    // A tail that may be the start of the report is held back until more
    // has been seen.
    for (size_t k = std::min<size_t>(have, kNoCarrierLen - 1); k > 0; --k) {
        if (std::equal(m_ahead.end() - static_cast<std::ptrdiff_t>(k), m_ahead.end(), kNoCarrier)) {
            open = true;
            return have - k;
        }
    }
    return have;
}

bool CKyrComModem::WaitForMore(int64_t deadline) {
    const int64_t left = deadline - clock::NowMs();
    if (left <= 0 || GetHandle() == kInvalidHandle) return false;
    return LibWaitInput(static_cast<uint32_t>(left)) && FillAhead(0);
}

bool CKyrComModem::CheckCarrier() {
    FillAhead(0);
    bool lost = false;
    bool open = false;
    size_t safe = SafeAhead(lost, open);
    const int64_t deadline = clock::NowMs() + kAheadWaitMs;
    for (int i = 0; open && i < 64 && WaitForMore(deadline); ++i) safe = SafeAhead(lost, open);
    const bool found = lost || (safe < m_ahead.size() - m_aheadHead && !open);
    if (found) CarrierLost();
    return found;
}

int32_t CKyrComModem::TxBuf(const uint8_t* data, uint32_t len) {
    if (m_state.load() != CONNECTED) {
        m_txActual.store(0, std::memory_order_relaxed);
        return _SetError(kModule, __LINE__, KYR_ERROR_NOT_CONNECTED);
    }
    return CKyrComSerial::TxBuf(data, len);
}

int32_t CKyrComModem::RxBuf(uint8_t* data, uint32_t maxlen) {
    TakeNewCall();
    if (m_state.load() != CONNECTED) return FailTransfer(__LINE__);
    if (maxlen == 0 || data == nullptr) return CKyrComSerial::RxBuf(data, maxlen);
    if (m_aheadHead == m_ahead.size()) {
        if (!FillAhead(maxlen)) return 0;
        if (m_aheadHead == m_ahead.size()) {
            // Nothing arrived within the receive time-out.
            m_rxActual.store(0, std::memory_order_relaxed);
            return m_state.load() == CONNECTED ? 1 : FailTransfer(__LINE__);
        }
    }
    FillAhead(0);
    bool lost = false;
    bool open = false;
    size_t safe = SafeAhead(lost, open);
    const int64_t deadline = clock::NowMs() + kAheadWaitMs;
    // What may be the start of the modem's report is delivered only once the
    // rest of it has been seen (or has not come in time).
    for (int i = 0; safe == 0 && open && i < 64 && WaitForMore(deadline); ++i) safe = SafeAhead(lost, open);
    if (lost) {
        CarrierLost();
        return FailTransfer(__LINE__);
    }
    if (m_state.load() != CONNECTED) return FailTransfer(__LINE__);
    const size_t ready = safe > 0 ? safe : m_ahead.size() - m_aheadHead;
    const size_t n = std::min<size_t>(maxlen, ready);
    std::memcpy(data, m_ahead.data() + m_aheadHead, n);
    m_aheadHead += n;
    m_rxActual.store(static_cast<uint32_t>(n), std::memory_order_relaxed);
    return 1;
}

int32_t CKyrComModem::LibDiscardInput() {
    TakeNewCall();
    if (m_state.load() == CONNECTED) CheckCarrier();
    m_ahead.clear();
    m_aheadHead = 0;
    return CKyrComSerial::LibDiscardInput();
}

int32_t CKyrComModem::PurgeRx() {
    TakeNewCall();
    if (m_state.load() == CONNECTED) CheckCarrier();
    m_ahead.clear();
    m_aheadHead = 0;
    return CKyrComSerial::PurgeRx();
}

int32_t CKyrComModem::RxByte(uint8_t& b) {
    // Through RxBuf, so that every byte passes the carrier check.
    return RxBuf(&b, 1);
}

}  // namespace Tarnwick::RdrAccess
