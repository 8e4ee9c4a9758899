// JSON form of a finger reader's card format, as rdrctl reads it (the rules
// of reading and writing are in json_common.h):
//
//   {"number": 300, "name": "ABC", "flags": 0, "bits": 26,
//    "grid": "hex text, at most 84 bytes", "mapping": "hex text, at most 84 bytes"}
//
// The grid and the mapping are padded with zero bytes to their 84 bytes.
#pragma once

#include "rdraccess/json/json_common.h"
#include "rdraccess/finger_card_format.h"

namespace Tarnwick::RdrAccess::Tool {

// Overlays `j` onto `f`; "number" is required. Throws JsonFieldError.
void CardFormatFromJson(const Json& j, KYR_ML_WIEGAND_FORMAT& f);

}  // namespace Tarnwick::RdrAccess::Tool
