// rdrctl: the user database of finger readers (--family merlin): the
// finger readers' actions of the `users` group (users.cpp); `users clear`
// and `users enroll` are theirs alone.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tools/rdrctl/app.h"

namespace Tarnwick::RdrAccess::Tool {

int FingerUsersList(Context& ctx);
int FingerUsersGet(Context& ctx, const std::string& id);
int FingerUsersPut(Context& ctx, const std::string& file);
int FingerUsersRemove(Context& ctx, const std::string& id);
int FingerUsersExport(Context& ctx, const std::string& file);
int FingerUsersImport(Context& ctx, const std::string& file);
int FingerUsersClear(Context& ctx);
int FingerUsersEnroll(Context& ctx, const std::string& id);

// Walks a finger reader's database with the next-user command, handing each
// user to `each`, up to the end-of-records NAK. A reader that names a user
// twice, or any other failure, throws ReaderFailure. Returns the count.
size_t WalkFingerUsers(CKyrFingerReader& r, int32_t headerOnly, const std::function<void(const KYR_ML_USER&)>& each);

}  // namespace Tarnwick::RdrAccess::Tool
