// The user identifiers the agent's tests give a simulated hand reader's
// records: n as the packed digits a user ID holds (10 digits, two a byte).
#pragma once

#include <cstdint>

#include "rdraccess/sim.h"

namespace Tarnwick::RdrAccess::Agent::Test {

inline Sim::SimId IdOf(uint32_t n) {
    Sim::SimId id{};
    for (int i = 4; i >= 0; --i) {
        const uint8_t lo = n % 10;
        n /= 10;
        const uint8_t hi = n % 10;
        n /= 10;
        id[static_cast<size_t>(i)] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return id;
}

}  // namespace Tarnwick::RdrAccess::Agent::Test
