// Windows: the console's control handler (Ctrl+C, Ctrl+Break, the console
// closing, logoff, shutdown) sets an event that WaitForStop waits for.
#include "sim/sim_stop.h"

#include <windows.h>

namespace Tarnwick::RdrAccess::Sim {

namespace {

HANDLE g_stop = nullptr;

BOOL WINAPI OnControl(DWORD /*type*/) {
    if (g_stop != nullptr) ::SetEvent(g_stop);
    return TRUE;
}

}  // namespace

void HoldStopRequests() {
    g_stop = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ::SetConsoleCtrlHandler(OnControl, TRUE);
}

void WaitForStop() {
    if (g_stop != nullptr) ::WaitForSingleObject(g_stop, INFINITE);
}

}  // namespace Tarnwick::RdrAccess::Sim
