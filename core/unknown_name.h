// The text a name function gives for a value outside its table.
#pragma once

#include <cstdint>

namespace Tarnwick::RdrAccess {

// "unknown (31)" for the value 31. The text stays valid until the process
// ends, so callers may keep the pointer as they keep a table name.
const char* KyrUnknownName(int32_t value) noexcept;

}  // namespace Tarnwick::RdrAccess
