// rdrctl: every command group, in the order of the help.
#include "tools/rdrctl/commands/groups.h"
#include "tools/rdrctl/registry.h"

namespace Tarnwick::RdrAccess::Tool {

void RegisterCommands(Registry& reg) {
    static void (*const kGroups[])(Registry&) = {
        RegisterStatus, RegisterInfo,    RegisterTime,    RegisterSetup, RegisterExtSetup, RegisterTimeZones,
        RegisterBells,  RegisterUsers,   RegisterDatalog, RegisterMessage, RegisterDoor,   RegisterBeep,
        RegisterRaw,    RegisterPing,    RegisterLed,     RegisterCards, RegisterKeys,     RegisterSmartcard,
        RegisterMad,    RegisterSim,     RegisterDemo,    RegisterModems,
    };
    for (auto group : kGroups) group(reg);
}

}  // namespace Tarnwick::RdrAccess::Tool
