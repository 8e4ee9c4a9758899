// Calls of the simulated modem put through to a simulated line of readers.
#include "rdraccess/sim.h"
#include "rdraccess/sim_modem.h"

namespace Tarnwick::RdrAccess::Sim {

SimModemFarEnd SimLineFarEnd(SimLine& line) {
    return [&line](const std::string& /*number*/) {
        SimModemLink link;
        std::shared_ptr<SimServer> server(SimServer::OpenPair(line, &link.fd).release());
        if (!server) {
            link.fd = -1;
            return link;
        }
        // The server stops (and joins its thread) when the modem lets the
        // call go, after it has closed the descriptor.
        link.owner = server;
        return link;
    };
}

}  // namespace Tarnwick::RdrAccess::Sim
