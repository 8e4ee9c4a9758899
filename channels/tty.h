// Terminal set-up shared by the serial and modem channels.
#pragma once

#include <cstdint>

namespace Tarnwick::RdrAccess::tty {

// Raw mode, 8 data bits, no parity, one stop bit, no software flow control,
// no read time-out in the terminal itself, at `rate` bit/s. With `hardwareFlow`
// RTS/CTS flow control is on and closing the device drops DTR; otherwise both
// are off. Returns 0 or the errno of the failed call.
int ConfigureRaw(int fd, uint32_t rate, bool hardwareFlow) noexcept;

// Applies `rate` to the terminal. Returns 0 or the errno of the failed call.
int ApplyRate(int fd, uint32_t rate) noexcept;

// Whether the terminal has modem-control lines (a pseudo-terminal has none).
bool HasModemLines(int fd) noexcept;

// Raises (`on`) or drops one modem-control line (TIOCM_DTR, TIOCM_RTS).
// Returns 0 or the errno.
int SetModemLine(int fd, int bit, bool on) noexcept;

// Whether the carrier-detect line is up; false also when it cannot be read.
bool CarrierDetect(int fd) noexcept;

}  // namespace Tarnwick::RdrAccess::tty
