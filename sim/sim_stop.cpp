#include "sim/sim_stop.h"

#include <pthread.h>

#include <csignal>

namespace Tarnwick::RdrAccess::Sim {

namespace {
sigset_t g_stopSignals;
}

void HoldStopRequests() {
    // A host that goes away must not end the simulator: its writes fail instead.
    std::signal(SIGPIPE, SIG_IGN);
    // Signals are taken by sigwait, not by the serving threads.
    sigemptyset(&g_stopSignals);
    sigaddset(&g_stopSignals, SIGINT);
    sigaddset(&g_stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &g_stopSignals, nullptr);
}

void WaitForStop() {
    int sig = 0;
    sigwait(&g_stopSignals, &sig);
}

}  // namespace Tarnwick::RdrAccess::Sim
