// The simulated modem serves its AT dialogue on a pseudo-terminal, which
// Windows does not have: on Windows it cannot be opened (the Linux build of
// the simulator serves it to a wine COM port instead).
#include "rdraccess/sim_modem.h"

namespace Tarnwick::RdrAccess::Sim {

struct SimModem::Impl {};

std::unique_ptr<SimModem> SimModem::Open(SimModemFarEnd /*farEnd*/, std::string* error) {
    if (error) *error = "the simulated modem needs a pseudo-terminal, which Windows does not have";
    return nullptr;
}

SimModem::~SimModem() = default;
void SimModem::Stop() {}
void SimModem::SetOutcome(const std::string&, const SimModemOutcome&) {}
void SimModem::SetDefaultOutcome(const SimModemOutcome&) {}
void SimModem::SetIdentification(const std::string&) {}
void SimModem::SetConnectText(const std::string&) {}
void SimModem::SetGuardTimeMs(uint32_t) {}
void SimModem::SetAnswering(bool) {}
std::vector<std::string> SimModem::GetCommandLines() const { return {}; }
uint64_t SimModem::GetCallCount() const { return 0; }
uint64_t SimModem::GetHangupCount() const { return 0; }
bool SimModem::IsOnline() const { return false; }
void SimModem::DropCarrier() {}

}  // namespace Tarnwick::RdrAccess::Sim
