// An in-process simulated line, served through a connected socket pair.
#include <algorithm>

#include "line/transport.h"
#include "rdraccess/sim.h"

namespace Tarnwick::RdrAccess {
namespace {

// A simulated line with hand and finger readers; the reader at the
// description's address is of the family asked for, the others keep theirs.
std::unique_ptr<Sim::SimLine> MakeSimLine(const LineDescription& d) {
    const bool finger = d.family == KYR_FAMILY_MERLIN;
    const auto addressed = static_cast<uint8_t>(d.address);
    std::vector<uint8_t> hands = d.simAddresses;
    std::vector<uint8_t> fingers = d.simFingerAddresses;
    std::erase(finger ? hands : fingers, addressed);
    auto& mine = finger ? fingers : hands;
    if (std::find(mine.begin(), mine.end(), addressed) == mine.end()) mine.push_back(addressed);
    auto line = std::make_unique<Sim::SimLine>();
    for (uint8_t a : fingers) {
        Sim::SimFingerReaderConfig cfg;
        cfg.address = a;
        cfg.serialNumber = 200000u + a;
        cfg.fcs = d.checksum ? KYR_CHECKSUM : KYR_CRC;
        line->AddFingerReader(cfg);
    }
    for (uint8_t a : hands) {
        Sim::SimReaderConfig cfg;
        cfg.address = a;
        cfg.serialNumber = 100000u + a;
        cfg.family = finger ? KYR_FAMILY_KESTREL : d.family;
        cfg.fcs = d.checksum ? KYR_CHECKSUM : KYR_CRC;
        line->AddReader(cfg);
    }
    return line;
}

std::unique_ptr<CKyrComHandle> OpenSim(const LineDescription& d, LineParts& parts, LineFailure& failure) {
    if (d.simLine != nullptr) {
        parts.SimLine() = d.simLine;
    } else {
        parts.OwnSimLine() = MakeSimLine(d);
        parts.SimLine() = parts.OwnSimLine().get();
    }
    std::string error;
    parts.SimServer() = Sim::SimServer::OpenPair(*parts.SimLine(), &parts.SimFd(), &error);
    if (!parts.SimServer()) {
        failure.error = LineError::Simulator;
        failure.field = "sim";
        failure.reason = error;
        return nullptr;
    }
    return std::make_unique<CKyrComHandle>(TCP, parts.SimFd());
}

}  // namespace

const LineTransport kSimTransport{"sim", [](const LineDescription& d) { return d.sim; }, OpenSim};

}  // namespace Tarnwick::RdrAccess
