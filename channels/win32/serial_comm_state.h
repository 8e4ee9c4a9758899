// The calls through which the Windows serial channel reads and sets a COM
// port's DCB. They are the system's GetCommState and SetCommState unless a
// test puts others in (before any channel opens a port, and back after), to
// see what the channel sets or to play a driver that refuses a setting.
#pragma once

#include <windows.h>

namespace Tarnwick::RdrAccess::Win32Serial {

struct CommStateCalls {
    BOOL(WINAPI* get)(HANDLE, LPDCB);
    BOOL(WINAPI* set)(HANDLE, LPDCB);
};

CommStateCalls& CommState() noexcept;

}  // namespace Tarnwick::RdrAccess::Win32Serial
