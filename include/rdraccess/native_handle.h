// The operating system's handle of a line or of an event, as the library
// hands it out and takes it in.
#pragma once

#include <cstdint>

namespace Tarnwick::RdrAccess {

#if defined(_WIN32)
// A HANDLE (a COM port, an event) or a SOCKET, carried as an integer.
using KyrNativeHandle = std::intptr_t;
#else
// A file descriptor.
using KyrNativeHandle = int;
#endif

// No handle: -1 is INVALID_HANDLE_VALUE and INVALID_SOCKET on Windows and no
// descriptor elsewhere.
inline constexpr KyrNativeHandle kKyrNoHandle = -1;

}  // namespace Tarnwick::RdrAccess
