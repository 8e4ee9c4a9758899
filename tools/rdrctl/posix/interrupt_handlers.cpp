// rdrctl: SIGINT and SIGTERM noted for a long command.
#include <csignal>

#include "tools/rdrctl/interrupt.h"

namespace Tarnwick::RdrAccess::Tool {
namespace {

// Passes SIGINT and SIGTERM to NoteInterrupt instead of letting them end the process. The flag
// makes installation happen once and answers whether it was asked for.
std::atomic<bool> g_installed{false};

void OnSignal(int sig) { NoteInterrupt(sig); }

}  // namespace

void InstallInterruptHandlers() {
    if (g_installed.exchange(true)) return;
    struct sigaction sa {};
    // sa_flags stays zero, so without SA_RESTART a blocking call can return early with EINTR.
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

bool InterruptHandlersInstalled() noexcept { return g_installed.load(); }

std::string InterruptName(int signal) {
    switch (signal) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case 0: return "no signal";
        default: return "signal " + std::to_string(signal);
    }
}

}  // namespace Tarnwick::RdrAccess::Tool
