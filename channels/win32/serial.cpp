// Serial channel on Windows: the COM port opened with CreateFileA as
// "\\.\COMn" (so COM10 and above open too) for overlapped I/O, set up with
// GetCommState/SetCommState in the DTR/RTS order of the line, and bounded by
// the port's own time-outs (SetCommTimeouts): a read returns when the bytes
// asked for have arrived or the receive time-out has passed, a write of n
// bytes may take m_txMult * n + m_txConstant milliseconds.
#include "rdraccess/serial.h"

#include <windows.h>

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

}  // namespace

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

    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!::GetCommState(port, &dcb)) return FailCreate(__LINE__, LastError());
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
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    if (!::SetCommState(port, &dcb)) return FailCreate(__LINE__, LastError());
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    if (!::SetCommState(port, &dcb)) return FailCreate(__LINE__, LastError());
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    if (!::SetCommState(port, &dcb)) return FailCreate(__LINE__, LastError());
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
    if (!::GetCommState(H(h), &dcb)) return _SetError(kModule, __LINE__, KYR_ERROR_WINDOWS, LastError());
    dcb.BaudRate = rate;
    if (!::SetCommState(H(h), &dcb)) return _SetError(kModule, __LINE__, KYR_ERROR_WINDOWS, LastError());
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

// RS-485: the channel's own switching is not offered on Windows, where the
// adaptor's driver or the DCB's RTS toggle does it; asking for it fails.
int32_t CKyrComSerial::SetRS485(const KYR_RS485& option) {
    {
        std::lock_guard lock(m_rs485Mutex);
        m_rs485 = option;
    }
    if (option.mode == KyrRs485Mode::Off) return 1;
    m_rs485Failed.store(true);
    return _SetError(kModule, __LINE__, KYR_ERROR_NOT_IMPLEMENTED, ERROR_NOT_SUPPORTED);
}

KYR_RS485 CKyrComSerial::GetRS485() const {
    std::lock_guard lock(m_rs485Mutex);
    return m_rs485;
}

std::string CKyrComSerial::ErrorDetail() const {
    if (m_rs485Failed.load() && GetError() == KYR_ERROR_NOT_IMPLEMENTED) {
        return "RS-485 option: not offered on Windows";
    }
    return CKyrComHandle::ErrorDetail();
}

int CKyrComSerial::ApplyRs485(KyrNativeHandle) { return 0; }

int32_t CKyrComSerial::TxBuf(const uint8_t* data, uint32_t len) { return CKyrComHandle::TxBuf(data, len); }

}  // namespace Tarnwick::RdrAccess
