// rdrctl: the backup that `users import` saves before it clears the reader,
// and the command that restores it.
#pragma once

#include <functional>
#include <string>

#include "tools/rdrctl/app.h"

namespace Tarnwick::RdrAccess::Tool {

// The backup's name for an import file: "FILE.before-import-YYYYMMDD-HHMMSS.json"
// (local time; "users-before-import-..." for standard input), with "-2",
// "-3" ... after the time when a file of that name exists. Checked as an
// output before the line is opened; a backup is never overwritten.
std::string ImportBackupPath(const std::string& importFile);

// Saves the reader's users to a new file (mode 0600) and names it on
// standard error. The name is `backup`, or the next free one when a file of
// that name appeared meanwhile; returns the name used.
std::string SaveImportBackup(const Context& ctx, const std::string& backup, const Json& users, size_t count,
                             const std::string& who);

// The whole command that imports `backup` into the reader of this run: the
// line and reader options given, shell-quoted ("rdrctl --tcp 127.0.0.1:3912
// --addr 2 users import FILE").
std::string RestoreCommand(const Context& ctx, const std::string& backup);

// Runs the import; a failure or an interrupt says how to restore.
void WithRestoreHint(const Context& ctx, const std::string& backup, const std::function<void()>& import);

}  // namespace Tarnwick::RdrAccess::Tool
