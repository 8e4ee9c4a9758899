#include "rdraccess/fcs.h"

namespace Tarnwick::RdrAccess {

namespace {
constexpr std::array<uint16_t, 256> MakeTable() noexcept {
    std::array<uint16_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t reg = i << 8;
        for (int bit = 0; bit < 8; ++bit) reg = (reg & 0x8000u) ? ((reg << 1) ^ 0x1021u) : (reg << 1);
        t[i] = static_cast<uint16_t>(reg & 0xFFFFu);
    }
    return t;
}
}  // namespace

// Computed at compile time: constant data, no start-up order to care about.
constinit const std::array<uint16_t, 256> CKyrFCS::table = MakeTable();

}  // namespace Tarnwick::RdrAccess
