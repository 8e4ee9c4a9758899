// Serial channel over a POSIX terminal device.
#include "rdraccess/serial.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>

#include "channels/tty.h"

#include <linux/serial.h>
#include <chrono>
#include <thread>

namespace Tarnwick::RdrAccess {

namespace {

constexpr const char* kModule = "CKyrComSerial";

constexpr uint32_t kAcceptedRates[] = {300,   600,   1200,   2400,   4800,   9600,
                                       14400, 19200, 28800,  38400,  56000,  57600,
                                       115200, 128000, 230400, 256000, 460800};

}  // namespace

CKyrComSerial::CKyrComSerial() : CKyrComHandle(SERIAL) {
    SetDerivedClassname("CKyrComSerial");
    // A base constructor cannot reach this class's SetRxTimeout, so the
    // serial values are set here; nothing is applied to a port that is not open.
    m_rxTimeout.store(30000);
    rxFailSafeTimeout.store(30000);
}

// A constructor has no result: a failed Create leaves its error in the channel.
CKyrComSerial::CKyrComSerial(uint32_t num) : CKyrComSerial() { static_cast<void>(Create(num)); }

CKyrComSerial::CKyrComSerial(const std::string& name) : CKyrComSerial() { static_cast<void>(Create(name)); }

CKyrComSerial::~CKyrComSerial() { CKyrComSerial::Dispose(); }

void CKyrComSerial::Dispose() {
    Close();
    CKyrComHandle::Dispose();
}

int32_t CKyrComSerial::Create(uint32_t num) {
    if (SetComNumber(num) == 0) {
        return 0;
    }
    return Create();
}

int32_t CKyrComSerial::Create(const std::string& name) {
    SetName(name);
    return Create();
}

std::string CKyrComSerial::LibDevicePath(const std::string& name) {
    const bool comPrefix = name.size() > 3 && (name[0] == 'C' || name[0] == 'c') &&
                           (name[1] == 'O' || name[1] == 'o') &&
                           (name[2] == 'M' || name[2] == 'm');
    if (!comPrefix) {
        return name;
    }
    if (name.size() > 6 || !std::all_of(name.begin() + 3, name.end(),
                                        [](char c) { return c >= '0' && c <= '9'; })) {
        return name;
    }
    const int num = std::stoi(name.substr(3));
    if (num < 1) {
        return "";
    }
    return "/dev/ttyS" + std::to_string(num - 1);
}

bool CKyrComSerial::LibIsAcceptedRate(uint32_t rate) noexcept {
    return std::find(std::begin(kAcceptedRates), std::end(kAcceptedRates), rate) !=
           std::end(kAcceptedRates);
}

int32_t CKyrComSerial::FailCreate(int32_t line, int err) {
    Close();
    return _SetError(kModule, line, KYR_ERROR_WINDOWS, err);
}

int32_t CKyrComSerial::Create() {
    const std::string name = GetName();
    if (name.empty()) {
        return _SetError(kModule, __LINE__, KYR_ERROR_NOT_CONFIGURED);
    }
    Close();
    ClearError();

    const std::string path = LibDevicePath(name);
    if (path.empty()) {
        return _SetError(kModule, __LINE__, KYR_ERROR_WINDOWS, ENOENT);
    }
    // Only character devices are opened at all: a name that leads to a
    // regular file, a pipe or a directory is refused before it is touched.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return _SetError(kModule, __LINE__, KYR_ERROR_WINDOWS, errno);
    }
    if (!S_ISCHR(st.st_mode)) {
        return _SetError(kModule, __LINE__, KYR_ERROR_WINDOWS, ENOTTY);
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return _SetError(kModule, __LINE__, KYR_ERROR_WINDOWS, errno);
    }
    // From here on the descriptor is the channel's; every failure closes it.
    SetHandle(fd);
    if (::isatty(fd) == 0) {
        return FailCreate(__LINE__, ENOTTY);
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Another program holds the port: say so rather than "would block".
        return FailCreate(__LINE__, errno == EWOULDBLOCK ? EBUSY : errno);
    }
    // Refuses further opens by other programs too (the lock above also holds
    // against privileged ones).
    ::ioctl(fd, TIOCEXCL);

    if (const int err = tty::ConfigureRaw(fd, GetDataRate(), false); err != 0) {
        return FailCreate(__LINE__, err);
    }

    // Raise and drop DTR, then raise RTS, before any traffic. A device
    // without modem-control lines (a pseudo-terminal) has nothing to drive.
    mbHasModemLines.store(tty::HasModemLines(fd) ? 1 : 0);
    if (mbHasModemLines.load() != 0) {
        if (int err = tty::SetModemLine(fd, TIOCM_DTR, true); err != 0) {
            return FailCreate(__LINE__, err);
        }
        if (int err = tty::SetModemLine(fd, TIOCM_RTS, false); err != 0) {
            return FailCreate(__LINE__, err);
        }
        if (int err = tty::SetModemLine(fd, TIOCM_DTR, false); err != 0) {
            return FailCreate(__LINE__, err);
        }
        if (int err = tty::SetModemLine(fd, TIOCM_RTS, true); err != 0) {
            return FailCreate(__LINE__, err);
        }
    }
    // RS-485 last: its idle RTS level replaces the one just set.
    m_rs485Failed.store(false);
    if (const int err = ApplyRs485(fd); err != 0) {
        Close();
        m_rs485Failed.store(true);
        return _SetError(kModule, __LINE__, KYR_ERROR_NOT_IMPLEMENTED, err);
    }
    if (SetTimeouts() == 0) {
        const int32_t code = static_cast<int32_t>(GetErrorCode());
        return FailCreate(__LINE__, code);
    }
    mbIsCreated.store(1);
    return 1;
}

int32_t CKyrComSerial::SetComNumber(uint32_t num) {
    if (num > 255) {
        return _SetError(kModule, __LINE__, KYR_ERROR_INVALID_PARAMETER);
    }
    SetName("COM" + std::to_string(num));
    return 1;
}

int32_t CKyrComSerial::Close() {
    // A transfer on another thread has left the descriptor when it is closed.
    const int fd = LibDetachHandle();
    if (fd >= 0) {
        // The exclusive flag belongs to the device, not to the descriptor: a
        // pseudo-terminal whose other side stays open would refuse every later
        // open by an unprivileged program.
        ::ioctl(fd, TIOCNXCL);
        ::close(fd);  // also releases the lock
    }
    mbIsCreated.store(0);
    mbHasModemLines.store(0);
    m_rs485InUse.store(KyrRs485Mode::Off);
    return 1;
}

int32_t CKyrComSerial::IsConnected() { return mbIsCreated.load(); }

int32_t CKyrComSerial::LibReopen() {
    if (Create() != 1) {
        // The port is not there (or not ours): the line stays down.
        return _SetError(kModule, __LINE__, KYR_ERROR_NOT_CONNECTED, static_cast<int32_t>(GetErrorCode()));
    }
    return 1;
}

int32_t CKyrComSerial::SetDataRate(uint32_t rate) {
    if (!LibIsAcceptedRate(rate)) {
        return _SetError(kModule, __LINE__, KYR_ERROR_INVALID_PARAMETER);
    }
    const int fd = GetHandle();
    if (fd < 0) {
        return _SetError(kModule, __LINE__, KYR_ERROR_WINDOWS, EBADF);
    }
    if (const int err = tty::ApplyRate(fd, rate); err != 0) {
        return _SetError(kModule, __LINE__, KYR_ERROR_WINDOWS, err);
    }
    m_dataRate.store(rate);
    return 1;
}

int32_t CKyrComSerial::SetTimeouts() {
    const int fd = GetHandle();
    if (fd < 0) {
        return _SetError(kModule, __LINE__, KYR_ERROR_WINDOWS, EBADF);
    }
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) {
        return _SetError(kModule, __LINE__, KYR_ERROR_WINDOWS, errno);
    }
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

uint32_t CKyrComSerial::DeviceRxTimeout() { return m_rxTimeout.load(); }

uint32_t CKyrComSerial::DeviceTxTimeout(uint32_t len) {
    const uint64_t mult = m_txMult.load();
    const uint64_t constant = m_txConstant.load();
    if (mult == 0 && constant == 0) {
        return std::numeric_limits<uint32_t>::max();  // no write time-out
    }
    const uint64_t total = mult * len + constant;
    return static_cast<uint32_t>(
        std::min<uint64_t>(total, std::numeric_limits<uint32_t>::max() - 1));
}

bool CKyrComSerial::ReadWaitsForAll() { return true; }

int32_t CKyrComSerial::PurgeRx() {
    ClearRxBuffer();
    const int fd = GetHandle();
    if (fd < 0) {
        return _SetError(kModule, __LINE__, KYR_ERROR_WINDOWS, EBADF);
    }
    if (::tcflush(fd, TCIFLUSH) != 0) {
        return _SetError(kModule, __LINE__, KYR_ERROR_WINDOWS, errno);
    }
    return 1;
}

int32_t CKyrComSerial::PurgeTx() {
    const int fd = GetHandle();
    if (fd < 0) {
        return _SetError(kModule, __LINE__, KYR_ERROR_WINDOWS, EBADF);
    }
    if (::tcflush(fd, TCOFLUSH) != 0) {
        return _SetError(kModule, __LINE__, KYR_ERROR_WINDOWS, errno);
    }
    return 1;
}

int32_t CKyrComSerial::EnableRS485(int32_t state) { return state != 0 ? 3 : 4; }

// --- RS-485 ---------------------------------------------------------------

int32_t CKyrComSerial::SetRS485(const KYR_RS485& option) {
    if (option.delayBeforeMs > 1000 || option.delayAfterMs > 1000) {
        return _SetError(kModule, __LINE__, KYR_ERROR_INVALID_PARAMETER);
    }
    {
        std::lock_guard lock(m_rs485Mutex);
        m_rs485 = option;
    }
    const int fd = GetHandle();
    if (fd < 0 || mbIsCreated.load() == 0) return 1;
    m_rs485Failed.store(false);
    if (const int err = ApplyRs485(fd); err != 0) {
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
        return "RS-485 option: the device has neither the kernel's RS-485 mode nor an RTS line";
    }
    return CKyrComHandle::ErrorDetail();
}

int CKyrComSerial::ApplyRs485(KyrNativeHandle fd) {
    const KYR_RS485 option = GetRS485();
    serial_rs485 rs{};
    const bool wasKernel = m_rs485InUse.load() == KyrRs485Mode::Kernel;
    m_rs485InUse.store(KyrRs485Mode::Off);
    if (option.mode == KyrRs485Mode::Off) {
        // A port left in the kernel's mode by this channel is switched back.
        if (wasKernel) ::ioctl(fd, TIOCSRS485, &rs);
        return 0;
    }
    int err = 0;
    if (option.mode == KyrRs485Mode::Automatic || option.mode == KyrRs485Mode::Kernel) {
        rs.flags = SER_RS485_ENABLED |
                   (option.rtsOnSend ? SER_RS485_RTS_ON_SEND : SER_RS485_RTS_AFTER_SEND);
        rs.delay_rts_before_send = option.delayBeforeMs;
        rs.delay_rts_after_send = option.delayAfterMs;
        if (::ioctl(fd, TIOCSRS485, &rs) == 0) {
            m_rs485InUse.store(KyrRs485Mode::Kernel);
            return 0;
        }
        err = errno;
        if (option.mode == KyrRs485Mode::Kernel) return err;
    }
    // The channel switches RTS itself: the port needs the line, idle at the
    // receiving level.
    if (!tty::HasModemLines(fd)) return err != 0 ? err : ENOTTY;
    if (const int e = tty::SetModemLine(fd, TIOCM_RTS, !option.rtsOnSend); e != 0) return e;
    m_rs485InUse.store(KyrRs485Mode::RtsToggle);
    return 0;
}

int32_t CKyrComSerial::TxBuf(const uint8_t* data, uint32_t len) {
    if (m_rs485InUse.load() != KyrRs485Mode::RtsToggle) return CKyrComHandle::TxBuf(data, len);
    const int fd = GetHandle();
    const KYR_RS485 option = GetRS485();
    if (fd >= 0) {
        if (const int err = tty::SetModemLine(fd, TIOCM_RTS, option.rtsOnSend); err != 0) {
            return _SetError(kModule, __LINE__, KYR_ERROR_WINDOWS, err);
        }
    }
    if (option.delayBeforeMs != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(option.delayBeforeMs));
    }
    const int32_t rc = CKyrComHandle::TxBuf(data, len);
    if (fd >= 0) {
        // The transmitter stays on until the last bit has left the port.
        ::tcdrain(fd);
        if (option.delayAfterMs != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(option.delayAfterMs));
        }
        tty::SetModemLine(fd, TIOCM_RTS, !option.rtsOnSend);
    }
    return rc;
}

}  // namespace Tarnwick::RdrAccess
