// Socket helpers of the simulator's POSIX transports (sim/sim_server.cpp,
// sim/sim_port_server.cpp).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "rdraccess/sim.h"

namespace Tarnwick::RdrAccess::Sim {

std::string ErrnoText(const char* what);
void SetNonBlocking(int fd);
// A listening socket on 127.0.0.1:`port`, or -1 (and `error` says why).
int Listen(uint16_t port, std::string* error);
// Asks a socket to stamp what it receives: a host frame is timed from when
// the host sent it, not from when the simulator got to read it (on a real
// line the bytes travel while the reader is busy).
bool StampReceives(int fd);
// Reads what is there from a connection; `arrived` gets the receive stamp
// of the bytes in steady-clock time when the socket gives one that is
// plausible (`stamped`: the socket stamps what it receives).
ssize_t ReceiveStamped(int fd, bool stamped, std::vector<uint8_t>& buf,
                       std::chrono::steady_clock::time_point& arrived);

// One line of a server of many ports, and its listener (-1 while the
// device is away).
struct SimPort {
    SimLine* line = nullptr;
    uint16_t port = 0;
    int fd = -1;
};

// Serves every port's listener and every connection accepted on them from
// the calling thread, until `stopFd` becomes readable. Listeners still open
// at the end are the caller's to close.
void ServePorts(std::vector<SimPort>& ports, int stopFd, std::atomic<uint64_t>& connections);

}  // namespace Tarnwick::RdrAccess::Sim
