// rdrctl: the backup of `users import` and the command that restores it.
#include "tools/rdrctl/commands/backup.h"
#include "tools/rdrctl/commands/reader_support.h"
#include "tools/rdrctl/host.h"

#include <cerrno>
#include <cstring>
#include <ctime>

namespace Tarnwick::RdrAccess::Tool {
namespace {

// Picks a free, time-stamped name for the backup of a reader's users, writes the backup, and
// builds the command line that loads it again. ImportBackupPath chooses the name from the import
// file. SaveImportBackup then creates the file and may have to move on to a later name, so the
// path it returns, not the one passed in, is the one to give to WithRestoreHint. That function
// runs the import and adds the text of RestoreCommand to a failure. The functions keep no state
// between calls.
std::string Stem(const std::string& importFile) {
    char stamp[32] = {};
    const std::time_t now = std::time(nullptr);
    const std::tm local = Host::LocalTime(now);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    return (importFile == "-" ? std::string("users-before-import-") : importFile + ".before-import-") + stamp;
}

// The first try has no number: n = 1 gives STEM.json, n = 2 gives STEM-2.json.
std::string Candidate(const std::string& stem, int n) {
    return stem + (n == 1 ? "" : "-" + std::to_string(n)) + ".json";
}

// A path that cannot be inspected counts as absent, so ImportBackupPath goes on to CheckOutputPath
// with it.
bool Exists(const std::string& path) {
    Host::PathKind kind = Host::PathKind::Missing;
    std::string error;
    return Host::InspectPath(path, kind, error) && kind != Host::PathKind::Missing;
}

// Bounded: a thousand backups made in one second is no real case.
constexpr int kMaxSuffix = 1000;

// Shell quoting of one word: left bare when it holds only safe characters.
std::string Quote(const std::string& word) {
    // An empty word is not safe: left bare it would vanish from the command, so it becomes ''.
    const bool safe = !word.empty() && word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                              "0123456789-_./:=+,@%") == std::string::npos;
    if (safe) return word;
    std::string out = "'";
    // A single quote cannot stand inside single quotes, so the quoting is closed, an escaped quote
    // added and the quoting opened again: it's becomes 'it'\''s'.
    for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace

// Only picks a name and creates nothing, so another process can still take it before the backup is
// written; SaveImportBackup handles that case.
std::string ImportBackupPath(const std::string& importFile) {
    const std::string stem = Stem(importFile);
    for (int n = 1; n <= kMaxSuffix; ++n) {
        const std::string path = Candidate(stem, n);
        if (Exists(path)) continue;
        CheckOutputPath(path, "users import: backup");
        return path;
    }
    throw UsageError("users import: no free name for the backup after " + Candidate(stem, kMaxSuffix));
}

std::string SaveImportBackup(const Context& ctx, const std::string& backup, const Json& users, size_t count,
                             const std::string& who) {
    const std::string text = users.dump(2) + "\n";
    // The stem is that of `backup`, without ".json" and any suffix taken.
    std::string path = backup;
    for (int n = 1; n <= kMaxSuffix; ++n) {
        // O_EXCL: an existing file (an earlier backup above all) is never replaced.
        bool exists = false;
        bool notRegular = false;
        std::string error;
        FILE* f = Host::OpenPrivateFile(path, Host::Create::New, exists, notRegular, error);
        if (f == nullptr && exists) {
            // Drops the 5 characters of ".json", so `backup` must end in it. When a.json is taken
            // at n = 1, the next try is a-2.json.
            path = backup.substr(0, backup.size() - 5) + "-" + std::to_string(n + 1) + ".json";
            continue;
        }
        // Any failure other than a taken name ends the search, since another suffix would not be
        // expected to cure it.
        if (f == nullptr) throw UsageError("users import: backup " + path + ": " + error + "; nothing was written");
        const int e = WriteAndClose(f, text);
        if (e != 0) {
            throw UsageError("users import: backup " + path + ": " + std::strerror(e) +
                             "; nothing was written to the reader");
        }
        std::fprintf(ctx.err, "rdrctl: the %zu user(s) of %s were saved to %s\n", count, who.c_str(), path.c_str());
        return path;
    }
    throw UsageError("users import: no free name for the backup " + backup);
}

// Options equal to their defaults are left out, but the address is written even then, so that the
// command names its reader outright.
std::string RestoreCommand(const Context& ctx, const std::string& backup) {
    const LineOptions& o = ctx.line;
    const LineOptions defaults;
    std::string cmd = "rdrctl";
    auto add = [&](const std::string& option, const std::string& value) {
        cmd += " " + option;
        if (!value.empty()) cmd += " " + Quote(value);
    };
    if (!o.serial.empty()) add("--serial", o.serial);
    if (!o.tcp.empty()) add("--tcp", o.tcp);
    if (o.sim) add("--sim", "");
    if (!o.modem.empty()) {
        add("--modem", o.modem);
        add("--dial", o.dial);
    }
    if (o.baud != defaults.baud) add("--baud", std::to_string(o.baud));
    add("--addr", std::to_string(o.address));
    if (o.familyGiven || o.family != defaults.family) add("--family", FamilyWord(o.family));
    if (o.checksum) add("--checksum", "");
    if (o.retries != defaults.retries) add("--retries", std::to_string(o.retries));
    if (o.timeoutMs != defaults.timeoutMs) add("--timeout", std::to_string(o.timeoutMs));
    return cmd + " users import " + Quote(backup);
}

// The hint is built before the import starts. Both handlers throw the type they caught, with the
// reader's error codes carried over, so callers can still tell an interrupt from a reader failure;
// other exceptions pass through without the hint.
void WithRestoreHint(const Context& ctx, const std::string& backup, const std::function<void()>& import) {
    const std::string hint = "; to restore the reader's users: " + RestoreCommand(ctx, backup);
    try {
        import();
    } catch (const InterruptedStop& e) {
        throw InterruptedStop(std::string(e.what()) + hint);
    } catch (const ReaderFailure& e) {
        throw ReaderFailure(std::string(e.what()) + hint, e.Error(), e.Code(), e.DataError());
    }
}

}  // namespace Tarnwick::RdrAccess::Tool
