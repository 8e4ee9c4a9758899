// rdrctl: the user database through data banks.
#pragma once

#include <cstdio>
#include <string>
#include <memory>
#include <vector>

#include "json_records.h"
#include "tools/rdrctl/app.h"
#include "rdraccess/hand_reader.h"
#include "rdraccess/raw_data.h"

namespace Tarnwick::RdrAccess::Tool {

// Reads every bank in use; with `progress`, draws a progress bar on `err`
// when it is a terminal. Throws ReaderFailure.
//
// The records must be the reader's: the number read must be the number the
// reader says it holds. Unless `familyGiven`, the family whose records the
// first bank holds that many of is taken (and set on `r`); a bank that does
// not hold the family's records throws ReaderFailure naming --family, so no
// user that was not read is ever reported.
UserDatabase ReadUserDatabase(CKyrHandReader& r, bool progress, FILE* err, bool familyGiven = true);

// Packs the users into banks (basic or extended records as the database
// says); each record passes the record checks. Throws JsonFieldError naming
// the user that is refused.
std::vector<std::unique_ptr<CKyrDataBank>> BuildBanks(const UserDatabase& db);

// Replaces the reader's user database: clears it, then writes the banks.
// Throws UsageError when the reader cannot hold `count` users, ReaderFailure
// when a command fails.
void WriteUserDatabase(CKyrHandReader& r, std::vector<std::unique_ptr<CKyrDataBank>>& banks, size_t count,
                       bool progress, FILE* err);

// Whether `j` is a user database file (as `users export` writes), rather
// than one user or a list of them.
bool IsUserDatabaseFile(const Json& j);

// One user object, a list of them, or a user database file.
std::vector<KYR_EXT_USER_RECORD> UsersFromJson(const Json& j, bool extended);

}  // namespace Tarnwick::RdrAccess::Tool
