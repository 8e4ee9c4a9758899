// The modem end of the Windows modem tests, run by the Linux build: a
// simulated modem on a pseudo-terminal (which the wine prefix maps to a COM
// port) whose calls reach a line with a hand reader at address 1. Prints
// "modem <pty>" and serves until SIGTERM or SIGINT.
//   number 555: connects after 200 ms
//   number 666: busy
//   number 777: connects; the carrier drops after 40 data bytes
//   any other:  no answer
#include <signal.h>

#include <cstdio>
#include <string>

#include "rdraccess/sim.h"
#include "rdraccess/sim_modem.h"

using namespace Tarnwick::RdrAccess::Sim;

int main() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before any thread starts

    SimLine line;
    SimReaderConfig cfg;
    cfg.address = 1;
    line.AddReader(cfg);
    std::string error;
    auto modem = SimModem::Open(SimLineFarEnd(line), &error);
    if (!modem) {
        std::fprintf(stderr, "modem_peer: %s\n", error.c_str());
        return 2;
    }
    SimModemOutcome other;
    other.result = SimCallResult::NoAnswer;
    other.delayMs = 100;
    modem->SetDefaultOutcome(other);
    SimModemOutcome connect;
    connect.delayMs = 200;
    modem->SetOutcome("555", connect);
    SimModemOutcome busy;
    busy.result = SimCallResult::Busy;
    modem->SetOutcome("666", busy);
    SimModemOutcome drops = connect;
    drops.dropAfterBytes = 40;
    modem->SetOutcome("777", drops);
    modem->SetGuardTimeMs(50);
    std::printf("modem %s\n", modem->DevicePath().c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
    modem->Stop();
    return 0;
}
