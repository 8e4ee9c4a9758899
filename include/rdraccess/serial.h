// Serial-port channel.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "rdraccess/handle_channel.h"

namespace Tarnwick::RdrAccess {

// Port numbers for the constructor and Create.
constexpr uint32_t KYR_COM1 = 1;
constexpr uint32_t KYR_COM2 = 2;
constexpr uint32_t KYR_COM3 = 3;
constexpr uint32_t KYR_COM4 = 4;
// Kept for hosts; no operation reads them.
constexpr int32_t KYR_HOST_ON_RS_422 = 0;
constexpr int32_t KYR_HOST_ON_RS_232 = 1;

// A line of readers on a serial port: 8 data bits, no parity, one stop bit,
// no flow control, raw mode.
//
// Names: "COMn" (as SetComNumber makes them) opens /dev/ttyS(n-1); any other
// name is opened as a device path (/dev/ttyUSB0, a pseudo-terminal's path).
// The device must be a character device and a terminal; the channel takes an
// exclusive lock on it so that two programs never share a port. A read
// returns when the requested bytes (up to 64 KiB) have arrived or the receive
// time-out has passed; a write of n bytes may take m_txMult * n + m_txConstant milliseconds.
//
// Create clears any error left from before, and a failed Create closes what
// it opened. On a device without modem-control lines (a pseudo-terminal) the
// DTR/RTS sequence is skipped.
//
// For hosts: Create, SetDataRate, SetRxTimeout, Close and IsConnected. The
// other members are internal (the channel's and its tests').
// RS-485 on a serial port: the transmitter of a half-duplex adaptor is
// switched on for each write. Kernel: the driver's RS-485 mode (TIOCSRS485),
// which switches RTS itself with the delays asked for. RtsToggle: the
// channel raises RTS (or drops it, when the adaptor sends with RTS low)
// before each write and switches it back once the output has drained.
// Automatic: the kernel's mode where the driver has it, else RtsToggle.
// On Windows, Automatic and Kernel set the DCB's RTS toggle (the driver
// raises RTS while it sends), reported as Kernel; RtsToggle, RTS low while
// sending and delays, which the toggle cannot do, fail with
// KYR_ERROR_NOT_IMPLEMENTED.
enum class KyrRs485Mode : uint8_t { Off = 0, Automatic = 1, Kernel = 2, RtsToggle = 3 };

struct KYR_RS485 {
    KyrRs485Mode mode = KyrRs485Mode::Off;
    bool rtsOnSend = true;        // RTS high while sending (false: low while sending)
    uint32_t delayBeforeMs = 0;   // RTS switched this long before the first bit
    uint32_t delayAfterMs = 0;    // and kept this long after the last one
};

class CKyrComSerial : public CKyrComHandle {
public:
    CKyrComSerial();
    explicit CKyrComSerial(uint32_t num);
    explicit CKyrComSerial(const std::string& name);
    ~CKyrComSerial() override;

    [[nodiscard]] int32_t Create(uint32_t num);
    [[nodiscard]] int32_t Create(const std::string& name);
    // Opens and configures the port named by the channel name.
    [[nodiscard]] int32_t Create();

    // "COM%d"; numbers above 255 fail with KYR_ERROR_INVALID_PARAMETER.
    int32_t SetComNumber(uint32_t num);
    int32_t Close();
    int32_t IsConnected() override;
    // Closes the port and opens it again by its name (a device that went
    // away and came back, a hung-up terminal), at the rate it had.
    int32_t LibReopen() override;

    // Applies one of the accepted rates to the open port and records it.
    int32_t SetDataRate(uint32_t rate);
    // Stores the value as the receive time-out and the receive fail-safe time-out.
    int32_t SetRxTimeout(uint32_t ms) override;
    int32_t LibSetTxTimeout(uint32_t mult, uint32_t constant) override;
    // Discard the port's pending input (and the receive buffer) / output.
    int32_t PurgeRx() override;
    int32_t PurgeTx() override;
    // 3 for a non-zero state, 4 for 0; changes nothing on the port.
    int32_t EnableRS485(int32_t state);
    // The RS-485 option (see KYR_RS485), taken by the next Create, or applied
    // at once to an open port. A device that offers neither way (a
    // pseudo-terminal) fails with KYR_ERROR_NOT_IMPLEMENTED (errno kept),
    // and a failed Create closes it; ErrorText names the option and the
    // device. Delays above 1000 ms: KYR_ERROR_INVALID_PARAMETER.
    int32_t SetRS485(const KYR_RS485& option);
    KYR_RS485 GetRS485() const;
    // The way in use on the open port: Kernel, RtsToggle, or Off.
    KyrRs485Mode LibRs485InUse() const noexcept { return m_rs485InUse.load(); }
    std::string ErrorDetail() const override;

    using CKyrComHandle::TxBuf;
    int32_t TxBuf(const uint8_t* data, uint32_t len) override;

    // The device path a channel name opens: "COM3" -> "/dev/ttyS2".
    static std::string LibDevicePath(const std::string& name);
    // Whether `rate` is one of the accepted data rates.
    static bool LibIsAcceptedRate(uint32_t rate) noexcept;
    // Whether the open port has modem-control lines (DTR/RTS were driven).
    int32_t LibHasModemLines() const noexcept { return mbHasModemLines; }

    void Dispose() override;

protected:
    uint32_t DeviceRxTimeout() override;
    uint32_t DeviceTxTimeout(uint32_t len) override;
    bool ReadWaitsForAll() override;

    // Checks that the port is open (the time-outs are kept by the channel
    // itself and bound every wait); KYR_ERROR_WINDOWS when it is not.
    int32_t SetTimeouts();

private:
    int32_t FailCreate(int32_t line, int err);

    // Applies the RS-485 option to `fd`; 0 or the errno, m_rs485InUse set.
    int ApplyRs485(KyrNativeHandle fd);

    mutable std::mutex m_rs485Mutex;
    KYR_RS485 m_rs485;  // guarded by m_rs485Mutex
    std::atomic<KyrRs485Mode> m_rs485InUse{KyrRs485Mode::Off};
    std::atomic<bool> m_rs485Failed{false};
    std::atomic<int32_t> mbIsCreated{0};
    std::atomic<int32_t> mbHasModemLines{0};
};

}  // namespace Tarnwick::RdrAccess
