// rdrctl: the setup and the user database of finger readers (--family
// merlin). The shared `setup` and `users` commands hand over to these on a
// finger line; `users clear` and `users enroll` are finger-only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tools/rdrctl/app.h"

namespace Tarnwick::RdrAccess::Tool {

int FingerSetupGet(Context& ctx, const std::string& output);
int FingerSetupPut(Context& ctx, const std::string& file);
int FingerUsersList(Context& ctx);
int FingerUsersGet(Context& ctx, const std::string& id);
int FingerUsersPut(Context& ctx, const std::string& file);
int FingerUsersRemove(Context& ctx, const std::string& id);
int FingerUsersExport(Context& ctx, const std::string& file);
int FingerUsersImport(Context& ctx, const std::string& file);

// Walks a finger reader's database with the next-user command, handing each
// user to `each`, up to the end-of-records NAK. A reader that names a user
// twice, or any other failure, throws ReaderFailure. Returns the count.
size_t WalkFingerUsers(CKyrFingerReader& r, int32_t headerOnly, const std::function<void(const KYR_ML_USER&)>& each);

// Registers `users clear` and `users enroll ID` under the shared `users`.
void AddFingerUserCommands(CLI::App& app, Context& ctx, Action& run);

}  // namespace Tarnwick::RdrAccess::Tool
