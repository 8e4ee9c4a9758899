// rdrctl: lines reached through a dial-up modem (--modem DEVICE --dial
// NUMBER), the list of named devices that answer as modems (`rdrctl
// modems`), and the dial-up step of the demo.
#include <CLI/CLI.hpp>
#include <cstdlib>

#include "tools/rdrctl/app.h"
#include "tools/rdrctl/commands/groups.h"
#include "tools/rdrctl/registry.h"
#include "rdraccess/modem.h"
#include "rdraccess/sim_modem.h"

namespace Tarnwick::RdrAccess::Tool {
namespace {

// Where the modems are when no --modem names one.
constexpr const char* kModemsVariable = "RDRACCESS_MODEMS";

std::vector<std::string> EnvironmentDevices() {
    std::vector<std::string> out;
    const char* text = std::getenv(kModemsVariable);
    if (text == nullptr) return out;
    std::string list = text;
    size_t start = 0;
    while (start <= list.size()) {
        const size_t end = std::min(list.find(':', start), list.size());
        if (end > start) out.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

ReaderFailure ModemFailure(const std::string& what, const CKyrComModem& modem) {
    const KYR_ERROR err = modem.GetError();
    std::string text = what + ": " + KyrErrorName(err) + " (" + std::to_string(static_cast<int32_t>(err)) + ")";
    const int32_t code = static_cast<int32_t>(modem.GetErrorCode());
    if (code != 0) text += ", " + CKyrComModem::LibResultText(code);
    return ReaderFailure(text, err, code, 0);
}

struct ModemsArgs {
    std::vector<std::string> devices;
    uint32_t waitMs = 1000;
};

int RunModems(Context& ctx, const ModemsArgs& o) {
    std::vector<std::string> devices = o.devices;
    if (!ctx.line.modem.empty()) devices.insert(devices.begin(), ctx.line.modem);
    if (devices.empty()) devices = EnvironmentDevices();
    if (devices.empty()) {
        throw UsageError(std::string("modems: name the devices (rdrctl modems DEVICE..., --modem DEVICE or ") +
                         kModemsVariable + "=DEVICE:DEVICE)");
    }
    CKyrComModem::SetModemDevices(devices);
    CKyrComModem::SetDiscoveryTimeout(o.waitMs);
    CKyrComModem probe;
    Json list = Json::array();
    std::string text;
    for (uint32_t i = 0; i < CKyrComModem::GetNumModems(); ++i) {
        list.push_back({{"index", i}, {"name", CKyrComModem::GetModemName(i)},
                        {"device", CKyrComModem::GetModemDevice(i)}});
        text += std::to_string(i) + "  " + CKyrComModem::GetModemDevice(i) + "  " +
                CKyrComModem::GetModemName(i) + "\n";
    }
    if (list.empty()) text = "no modem answered\n";
    if (CKyrComModem::GetClassError() == KYR_ERROR_TOO_MANY_MODEMS) text += "(more modems answered than are listed)\n";
    Print(ctx, Json{{"modems", list}, {"asked", devices.size()}}, text);
    return kExitOk;
}

}  // namespace

void RegisterModems(Registry& reg) {
    ModemsArgs& o = reg.Options<ModemsArgs>();
    CLI::App* cmd = reg.Command(reg.Root(), "modems", "List the named devices that answer as modems (AT/OK)",
                                Action([&o](Context& ctx) { return RunModems(ctx, o); }));
    cmd->add_option("devices", o.devices, std::string("Devices to try; default --modem, else $") + kModemsVariable);
    cmd->add_option("--wait", o.waitMs, "How long each device may take to answer, in ms (default 1000)")
        ->check(CLI::Range(10, 60000));
}

std::string DialUpTour() {
    Sim::SimLine simLine;
    Sim::SimReaderConfig cfg;
    cfg.address = 1;
    simLine.AddReader(cfg);
    std::string error;
    auto simModem = Sim::SimModem::Open(Sim::SimLineFarEnd(simLine), &error);
    if (!simModem) throw ReaderFailure("demo: simulated modem: " + error, 0, 0, 0);
    LineOptions o;
    o.modem = simModem->DevicePath();
    o.dial = "555 0100";
    // A short escape guard on both sides keeps the tour quick.
    simModem->SetGuardTimeMs(200);
    CKyrComModem::SetEscapeGuardTime(200);
    CKyrComModem::SetDropSettleTime(0);
    LineDescription d;
    d.modem = o.modem;
    d.dial = o.dial;
    d.rxTimeoutMs = 2000;
    d.reconnect = false;
    LineFailure failure;
    auto line = OpenLine(d, failure);
    if (!line) ThrowLineFailure(failure, o);
    auto* modem = static_cast<CKyrComModem*>(line->Network().GetCom());
    const std::string name = CKyrComModem::GetModemName(0);
    CKyrHandReader& reader = line->ReaderAt(1);
    KYR_STATUS status;
    Expect("status over the call", reader, reader.CmdGetStatus(&status));
    KYR_READER_INFO info;
    Expect("info over the call", reader, reader.CmdGetReaderInfo(info));
    std::string text = "modem \"" + name + "\" on " + o.modem + ", dialled " + o.dial + ": connected\n";
    text += "reader 1 answered status and information through the call (serial number " +
            std::to_string(info.sn) + ")\n";
    if (modem->DropCall() != 1) throw ModemFailure("hang-up", *modem);
    text += "hung up (" + std::to_string(simModem->GetHangupCount()) + " hang-up seen by the modem)";
    return text;
}

}  // namespace Tarnwick::RdrAccess::Tool
