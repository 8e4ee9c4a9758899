// Data rates through the kernel's arbitrary-rate interface (termios2 with
// BOTHER), for the rates that have no termios constant. Kept in a file of its
// own: the kernel's termios header and the C library's cannot be combined.
#pragma once

#include <cstdint>

namespace Tarnwick::RdrAccess::termios2_rate {

// Sets the input and output rate of the terminal `fd` to `rate`. Returns 0 or
// the errno of the failed call.
int Set(int fd, uint32_t rate) noexcept;
// Reads the output rate of `fd` into `rate`. Returns 0 or the errno.
int Get(int fd, uint32_t& rate) noexcept;

}  // namespace Tarnwick::RdrAccess::termios2_rate
