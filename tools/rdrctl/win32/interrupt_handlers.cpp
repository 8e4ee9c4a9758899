// rdrctl: Ctrl+C, Ctrl+Break and the console's close noted for a long
// command. Windows runs a console control handler on a thread of its own;
// it notes the event as the signal the C runtime gives it (SIGINT, SIGBREAK,
// SIGTERM for a close), so the exit status is 128 + that number as on POSIX.
#include <windows.h>

#include <csignal>

#include "tools/rdrctl/interrupt.h"

namespace Tarnwick::RdrAccess::Tool {
namespace {

std::atomic<bool> g_installed{false};

BOOL WINAPI OnConsoleEvent(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT: NoteInterrupt(SIGINT); return TRUE;
        case CTRL_BREAK_EVENT: NoteInterrupt(SIGBREAK); return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            NoteInterrupt(SIGTERM);
            // Windows ends the process once the handler returns: the command
            // is given the time Windows allows (5 s) to stop after its frame;
            // main's exit ends this thread with the process.
            ::Sleep(4500);
            return TRUE;
        default: return FALSE;
    }
}

}  // namespace

void InstallInterruptHandlers() {
    if (g_installed.exchange(true)) return;
    ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

bool InterruptHandlersInstalled() noexcept { return g_installed.load(); }

std::string InterruptName(int signal) {
    switch (signal) {
        case SIGINT: return "SIGINT (Ctrl+C)";
        case SIGBREAK: return "SIGBREAK (Ctrl+Break)";
        case SIGTERM: return "SIGTERM (the console was closed)";
        case 0: return "no signal";
        default: return "signal " + std::to_string(signal);
    }
}

}  // namespace Tarnwick::RdrAccess::Tool
