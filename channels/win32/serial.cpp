// Serial channel on Windows: the COM port opened with CreateFileA as
// "\\.\COMn" (so COM10 and above open too) for overlapped I/O, set up with
// GetCommState/SetCommState in the DTR/RTS order of the line, and bounded by
// the port's own time-outs (SetCommTimeouts): a read returns when the bytes
// asked for have arrived or the receive time-out has passed, a write of n
// bytes may take m_txMult * n + m_txConstant milliseconds. RS-485: the
// DCB's RTS toggle, by which the driver raises RTS while it sends.
#include "rdraccess/serial.h"

#include <windows.h>

#include "channels/win32/serial_comm_state.h"

#include <algorithm>
#include <limits>

namespace Tarnwick::RdrAccess {

namespace {

constexpr const char* kModule = "CKyrComSerial";

constexpr uint32_t kAcceptedRates[] = {300,   600,   1200,   2400,   4800,   9600,
                                       14400, 19200, 28800,  38400,  56000,  57600,
                                       115200, 128000, 230400, 256000, 460800};

HANDLE H(KyrNativeHandle h) noexcept { return reinterpret_cast<HANDLE>(h); }

int32_t LastError() noexcept { return static_cast<int32_t>(::GetLastError()); }

BOOL ReadDcb(HANDLE port, DCB* dcb) { return Win32Serial::CommState().get(port, dcb); }
BOOL WriteDcb(HANDLE port, DCB* dcb) { return Win32Serial::CommState().set(port, dcb); }

// What the DCB's RTS toggle cannot do of an RS-485 option, else null. The
// driver raises RTS for exactly as long as it sends: no delays, never RTS
// low while sending, and no switching by the channel around each write.
const char* Rs485Problem(const KYR_RS485& option) noexcept {
    if (option.mode == KyrRs485Mode::Off) return nullptr;
    if (option.mode == KyrRs485Mode::RtsToggle) {
        return "RTS switched by the channel is not offered on Windows; the port's RTS toggle is (Automatic)";
    }
    if (!option.rtsOnSend) return "the port's RTS toggle sends with RTS high, not low";
    if (option.delayBeforeMs != 0 || option.delayAfterMs != 0) {
        return "the port's RTS toggle has no delays before or after sending";
    }
    return nullptr;
}

// RTS raised for the line, or with RS-485 switched by the driver around
// what it sends.
DWORD RtsControl(const KYR_RS485& option) noexcept {
    return option.mode == KyrRs485Mode::Off ? RTS_CONTROL_ENABLE : RTS_CONTROL_TOGGLE;
}

}  // namespace

namespace Win32Serial {

CommStateCalls& CommState() noexcept {
    static CommStateCalls calls{::GetCommState, ::SetCommState};
    return calls;
}

}  // namespace Win32Serial

CKyrComSerial::CKyrComSerial() : CKyrComHandle(SERIAL) {
    SetDerivedClassname("CKyrComSerial");
    m_rxTimeout.store(30000);
    rxFailSafeTimeout.store(30000);
}

CKyrComSerial::CKyrComSerial(uint32_t num) : CKyrComSerial() { static_cast<void>(Create(num)); }

CKyrComSerial::CKyrComSerial(const std::string& name) : CKyrComSerial() { static_cast<void>(Create(name)); }

CKyrComSerial::~CKyrComSerial() { CKyrComSerial::Dispose(); }

void CKyrComSerial::Dispose() {
    Close();
    CKyrComHandle::Dispose();
}

int32_t CKyrComSerial::Create(uint32_t num) {
    if (SetComNumber(num) == 0) return 0;
    return Create();
}

int32_t CKyrComSerial::Create(const std::string& name) {
    SetName(name);
    return Create();
}

std::string CKyrComSerial::LibDevicePath(const std::string& name) {
    if (name.rfind("\\\\.\\", 0) == 0) return name;
    return "\\\\.\\" + name;
}

bool CKyrComSerial::LibIsAcceptedRate(uint32_t rate) noexcept {
    return std::find(std::begin(kAcceptedRates), std::end(kAcceptedRates), rate) != std::end(kAcceptedRates);
}

int32_t CKyrComSerial::FailCreate(int32_t line, int err) {
    Close();
    return _SetError(kModule, line, KYR_ERROR_WINDOWS, err);
}

int32_t CKyrComSerial::Create() {
    const std::string name = GetName();
    if (name.empty()) return _SetError(kModule, __LINE__, KYR_ERROR_NOT_CONFIGURED);
    Close();
    ClearError();

    const std::string path = LibDevicePath(name);
    HANDLE port = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED, nullptr);
    if (port == INVALID_HANDLE_VALUE) return _SetError(kModule, __LINE__, KYR_ERROR_WINDOWS, LastError());
    // Only a communications device is a line: a name that leads to a file
    // or a pipe is refused.
    if (::GetFileType(port) != FILE_TYPE_CHAR) {
        ::CloseHandle(port);
        return _SetError(kModule, __LINE__, KYR_ERROR_WINDOWS, ERROR_INVALID_FUNCTION);
    }
    SetHandle(reinterpret_cast<KyrNativeHandle>(port));
    m_rs485InUse.store(KyrRs485Mode::Off);
    const KYR_RS485 rs485 = GetRS485();
    if (Rs485Problem(rs485) != nullptr) {
        m_rs485Failed.store(true);
        Close();
        return _SetError(kModule, __LINE__, KYR_ERROR_NOT_IMPLEMENTED, ERROR_NOT_SUPPORTED);
    }

    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!ReadDcb(port, &dcb)) return FailCreate(__LINE__, LastError());
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.BaudRate = GetDataRate();
    // DTR raised and dropped again, then RTS raised, before any traffic.
    // With RS-485, RTS is then left to the driver's toggle.
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    if (!WriteDcb(port, &dcb)) return FailCreate(__LINE__, LastError());
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    if (!WriteDcb(port, &dcb)) return FailCreate(__LINE__, LastError());
    dcb.fRtsControl = RtsControl(rs485);
    if (!WriteDcb(port, &dcb)) {
        const int32_t err = LastError();
        if (rs485.mode == KyrRs485Mode::Off) return FailCreate(__LINE__, err);
        // The port's driver has no RTS toggle.
        m_rs485Failed.store(true);
        Close();
        return _SetError(kModule, __LINE__, KYR_ERROR_NOT_IMPLEMENTED, err);
    }
    m_rs485InUse.store(rs485.mode == KyrRs485Mode::Off ? KyrRs485Mode::Off : KyrRs485Mode::Kernel);
    DWORD status = 0;
    mbHasModemLines.store(::GetCommModemStatus(port, &status) ? 1 : 0);

    if (SetTimeouts() == 0) return FailCreate(__LINE__, static_cast<int32_t>(GetErrorCode()));
    mbIsCreated.store(1);
    return 1;
}

int32_t CKyrComSerial::SetComNumber(uint32_t num) {
    if (num > 255) return _SetError(kModule, __LINE__, KYR_ERROR_INVALID_PARAMETER);
    SetName("COM" + std::to_string(num));
    return 1;
}

int32_t CKyrComSerial::Close() {
    const KyrNativeHandle h = LibDetachHandle();
    if (h != kInvalidHandle) ::CloseHandle(H(h));
    mbIsCreated.store(0);
    mbHasModemLines.store(0);
    return 1;
}

int32_t CKyrComSerial::IsConnected() { return mbIsCreated.load(); }

int32_t CKyrComSerial::LibReopen() {
    if (Create() != 1) {
        return _SetError(kModule, __LINE__, KYR_ERROR_NOT_CONNECTED, static_cast<int32_t>(GetErrorCode()));
    }
    return 1;
}

int32_t CKyrComSerial::SetDataRate(uint32_t rate) {
    if (!LibIsAcceptedRate(rate)) return _SetError(kModule, __LINE__, KYR_ERROR_INVALID_PARAMETER);
    const KyrNativeHandle h = GetHandle();
    if (h == kInvalidHandle) return _SetError(kModule, __LINE__, KYR_ERROR_WINDOWS, ERROR_INVALID_HANDLE);
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!ReadDcb(H(h), &dcb)) return _SetError(kModule, __LINE__, KYR_ERROR_WINDOWS, LastError());
    dcb.BaudRate = rate;
    // The RTS toggle kept whatever the driver reads back of it.
    if (m_rs485InUse.load() != KyrRs485Mode::Off) dcb.fRtsControl = RTS_CONTROL_TOGGLE;
    if (!WriteDcb(H(h), &dcb)) return _SetError(kModule, __LINE__, KYR_ERROR_WINDOWS, LastError());
    m_dataRate.store(rate);
    return 1;
}

int32_t CKyrComSerial::SetTimeouts() {
    const KyrNativeHandle h = GetHandle();
    if (h == kInvalidHandle) return _SetError(kModule, __LINE__, KYR_ERROR_WINDOWS, ERROR_INVALID_HANDLE);
    COMMTIMEOUTS t{};
    if (!::GetCommTimeouts(H(h), &t)) return _SetError(kModule, __LINE__, KYR_ERROR_WINDOWS, LastError());
    t.ReadIntervalTimeout = 0;
    t.ReadTotalTimeoutMultiplier = 0;
    t.ReadTotalTimeoutConstant = m_rxTimeout.load();
    t.WriteTotalTimeoutMultiplier = m_txMult.load();
    t.WriteTotalTimeoutConstant = m_txConstant.load();
    if (!::SetCommTimeouts(H(h), &t)) return _SetError(kModule, __LINE__, KYR_ERROR_WINDOWS, LastError());
    return 1;
}

int32_t CKyrComSerial::SetRxTimeout(uint32_t ms) {
    m_rxTimeout.store(ms);
    rxFailSafeTimeout.store(ms);
    return SetTimeouts();
}

int32_t CKyrComSerial::LibSetTxTimeout(uint32_t mult, uint32_t constant) {
    m_txMult.store(mult);
    m_txConstant.store(constant);
    return SetTimeouts();
}

// The port ends a read by its own time-out; the channel's wait allows a
// little more, so that the port's result is what a caller sees.
uint32_t CKyrComSerial::DeviceRxTimeout() {
    const uint32_t ms = m_rxTimeout.load();
    return ms == 0 ? std::numeric_limits<uint32_t>::max() : ms;
}

uint32_t CKyrComSerial::DeviceTxTimeout(uint32_t len) {
    const uint64_t mult = m_txMult.load();
    const uint64_t constant = m_txConstant.load();
    if (mult == 0 && constant == 0) return std::numeric_limits<uint32_t>::max();
    const uint64_t total = mult * len + constant;
    return static_cast<uint32_t>(std::min<uint64_t>(total, std::numeric_limits<uint32_t>::max() - 1));
}

bool CKyrComSerial::ReadWaitsForAll() { return true; }

int32_t CKyrComSerial::PurgeRx() {
    ClearRxBuffer();
    const KyrNativeHandle h = GetHandle();
    if (h == kInvalidHandle) return _SetError(kModule, __LINE__, KYR_ERROR_WINDOWS, ERROR_INVALID_HANDLE);
    if (!::PurgeComm(H(h), PURGE_RXCLEAR)) return _SetError(kModule, __LINE__, KYR_ERROR_WINDOWS, LastError());
    return 1;
}

int32_t CKyrComSerial::PurgeTx() {
    const KyrNativeHandle h = GetHandle();
    if (h == kInvalidHandle) return _SetError(kModule, __LINE__, KYR_ERROR_WINDOWS, ERROR_INVALID_HANDLE);
    if (!::PurgeComm(H(h), PURGE_TXCLEAR)) return _SetError(kModule, __LINE__, KYR_ERROR_WINDOWS, LastError());
    return 1;
}

int32_t CKyrComSerial::EnableRS485(int32_t state) { return state != 0 ? 3 : 4; }

// RS-485: Automatic and Kernel take the DCB's RTS toggle (the driver
// switches RTS around what it sends), at the next Create or at once on an
// open port; what the toggle cannot do is refused.
int32_t CKyrComSerial::SetRS485(const KYR_RS485& option) {
    if (option.delayBeforeMs > 1000 || option.delayAfterMs > 1000) {
        return _SetError(kModule, __LINE__, KYR_ERROR_INVALID_PARAMETER);
    }
    {
        std::lock_guard lock(m_rs485Mutex);
        m_rs485 = option;
    }
    m_rs485Failed.store(false);
    if (Rs485Problem(option) != nullptr) {
        m_rs485Failed.store(true);
        return _SetError(kModule, __LINE__, KYR_ERROR_NOT_IMPLEMENTED, ERROR_NOT_SUPPORTED);
    }
    const KyrNativeHandle h = GetHandle();
    if (h == kInvalidHandle || mbIsCreated.load() == 0) return 1;
    if (const int err = ApplyRs485(h); err != 0) {
        m_rs485Failed.store(true);
        return _SetError(kModule, __LINE__, KYR_ERROR_NOT_IMPLEMENTED, err);
    }
    return 1;
}

KYR_RS485 CKyrComSerial::GetRS485() const {
    std::lock_guard lock(m_rs485Mutex);
    return m_rs485;
}

std::string CKyrComSerial::ErrorDetail() const {
    if (m_rs485Failed.load() && GetError() == KYR_ERROR_NOT_IMPLEMENTED) {
        const char* problem = Rs485Problem(GetRS485());
        return std::string("RS-485 option: ") + (problem != nullptr ? problem : "the port's driver refuses the RTS toggle");
    }
    return CKyrComHandle::ErrorDetail();
}

int CKyrComSerial::ApplyRs485(KyrNativeHandle h) {
    const KYR_RS485 option = GetRS485();
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!ReadDcb(H(h), &dcb)) return static_cast<int>(LastError());
    dcb.fRtsControl = RtsControl(option);
    if (!WriteDcb(H(h), &dcb)) return static_cast<int>(LastError());
    m_rs485InUse.store(option.mode == KyrRs485Mode::Off ? KyrRs485Mode::Off : KyrRs485Mode::Kernel);
    return 0;
}

int32_t CKyrComSerial::TxBuf(const uint8_t* data, uint32_t len) { return CKyrComHandle::TxBuf(data, len); }

}  // namespace Tarnwick::RdrAccess
