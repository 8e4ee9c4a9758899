// How rdraccess-sim learns that it is to stop: SIGINT or SIGTERM on POSIX
// systems, Ctrl+C, Ctrl+Break or the console's closing on Windows.
#pragma once

namespace Tarnwick::RdrAccess::Sim {

// Called before any thread starts: the stop requests are held for
// WaitForStop (and a host that goes away does not end the program).
void HoldStopRequests();
// Blocks until a stop is requested.
void WaitForStop();

}  // namespace Tarnwick::RdrAccess::Sim
