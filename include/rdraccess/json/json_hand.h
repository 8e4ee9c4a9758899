// JSON forms of the hand-reader records, both ways, in the files rdrctl
// reads and writes (the rules of reading and writing are in json_common.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rdraccess/json/json_common.h"
#include "rdraccess/datalog.h"
#include "rdraccess/ext_setup.h"
#include "rdraccess/reader_info.h"
#include "rdraccess/setup.h"
#include "rdraccess/status.h"
#include "rdraccess/time.h"
#include "rdraccess/user.h"

namespace Tarnwick::RdrAccess::Tool {

Json StatusToJson(const KYR_STATUS& s);
// The names of the flags that are set, in bit order.
std::vector<std::string> StatusFlagNames(const KYR_STATUS& s);

Json ReaderInfoToJson(const KYR_READER_INFO& info);

Json SetupToJson(const KYR_SETUP_DATA& s, bool showSecrets);
void SetupFromJson(const Json& j, KYR_SETUP_DATA& s);
// Whether the file leaves at least one password to the reader (masked or absent).
bool SetupKeepsSomePassword(const Json& j);

Json ExtSetupToJson(const KYR_EXT_SETUP_DATA& s);
void ExtSetupFromJson(const Json& j, KYR_EXT_SETUP_DATA& s);

// Only the zones and holidays in use are written; reading starts from the
// table given (an empty table for a whole file).
Json TimeZonesToJson(const KYR_TIME_ZONE_TABLE& t);
void TimeZonesFromJson(const Json& j, KYR_TIME_ZONE_TABLE& t);

// Only the bells in use are written.
Json BellsToJson(const KYR_BELL_SCHEDULE_TABLE& t);
void BellsFromJson(const Json& j, KYR_BELL_SCHEDULE_TABLE& t);

// A user: identifier, template, authority, threshold, time zone and, with
// `extended`, the extended data. `field` prefixes the paths of errors.
Json UserToJson(const KYR_EXT_USER_RECORD& u, bool extended);
// "id" is required; the other fields overlay `u`.
void UserFromJson(const Json& j, KYR_EXT_USER_RECORD& u, bool extended,
                  const std::string& field = "user");

// The user database file of `users export` / `users import`.
struct UserDatabase {
    bool extended = false;
    std::vector<KYR_EXT_USER_RECORD> users;
};
Json UserDatabaseToJson(const UserDatabase& db);
UserDatabase UserDatabaseFromJson(const Json& j);

// Datalog records: JSON object, one text line, and CSV.
Json DatalogToJson(const KYR_DATALOG& d);
std::string DatalogToText(const KYR_DATALOG& d);
std::string DatalogCsvHeader();
std::string DatalogToCsv(const KYR_DATALOG& d);

}  // namespace Tarnwick::RdrAccess::Tool
