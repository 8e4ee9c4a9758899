// JSON forms of the finger-reader records, as rdrctl prints them (the rules
// of reading and writing are in json_common.h).
#pragma once

#include <string>
#include <vector>

#include "rdraccess/json/json_common.h"
#include "rdraccess/finger_reader_info.h"
#include "rdraccess/finger_status.h"

namespace Tarnwick::RdrAccess::Tool {

Json MLStatusToJson(const KYR_ML_STATUS& s);
// The names of the status flags that are set, in bit order.
std::vector<std::string> MLStatusFlagNames(const KYR_ML_STATUS& s);

Json MLReaderInfoToJson(const KYR_ML_READER_INFO& info);

}  // namespace Tarnwick::RdrAccess::Tool
