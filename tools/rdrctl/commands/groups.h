// rdrctl: the command groups. Each registers its commands, their options
// and each family's action once (commands/GROUP.cpp); commands.cpp lists
// them in the order of the help.
#pragma once

namespace Tarnwick::RdrAccess::Tool {

class Registry;

void RegisterStatus(Registry& reg);     // status, status clear (status_commands.cpp)
void RegisterInfo(Registry& reg);       // info (status_commands.cpp)
void RegisterTime(Registry& reg);       // time get, time set (time_commands.cpp)
void RegisterSetup(Registry& reg);      // setup get/put (setup_commands.cpp)
void RegisterExtSetup(Registry& reg);   // ext-setup get/put (setup_commands.cpp)
void RegisterTimeZones(Registry& reg);  // timezones get/put (setup_commands.cpp)
void RegisterBells(Registry& reg);      // bells get/put (setup_commands.cpp)
void RegisterUsers(Registry& reg);      // users ... (users.cpp, finger_users.cpp)
void RegisterDatalog(Registry& reg);    // datalog dump, datalog follow (datalog_commands.cpp)
void RegisterMessage(Registry& reg);    // message (outputs.cpp)
void RegisterDoor(Registry& reg);       // door unlock, door relock (outputs.cpp)
void RegisterBeep(Registry& reg);       // beep (outputs.cpp)
void RegisterRaw(Registry& reg);        // raw (raw.cpp)
void RegisterPing(Registry& reg);       // ping (raw.cpp)
void RegisterLed(Registry& reg);        // led (outputs.cpp)
void RegisterCards(Registry& reg);      // cards ... (cards.cpp)
void RegisterKeys(Registry& reg);       // keys put (cards.cpp)
void RegisterSmartcard(Registry& reg);  // smartcard auto-updates (cards.cpp)
void RegisterMad(Registry& reg);        // mad ... (cards.cpp)
void RegisterSim(Registry& reg);        // sim (sim_command.cpp)
void RegisterDemo(Registry& reg);       // demo (demo.cpp)
void RegisterModems(Registry& reg);     // modems (modems.cpp)
void RegisterScan(Registry& reg);       // scan (scan.cpp)
void RegisterBatch(Registry& reg);      // batch (batch.cpp)

}  // namespace Tarnwick::RdrAccess::Tool
