// Zeroing of buffers that held secrets (passwords, keys), in a way the
// optimiser may not drop as a dead store.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Tarnwick::RdrAccess {

inline void KyrWipe(void* p, size_t n) noexcept {
    volatile uint8_t* v = static_cast<uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) v[i] = 0;
}

}  // namespace Tarnwick::RdrAccess
