// rdragent users import / export.
#include "users_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "config.h"
#include "store.h"
#include "users_table.h"

namespace Tarnwick::RdrAccess::Agent {
namespace {

constexpr const char* kUsersUsage =
    "usage: rdragent users import FILE.json --group NAME --config FILE\n"
    "           make the group hold exactly the users of FILE.json (a file of `rdrctl users export`)\n"
    "           (a finger reader's file, \"family\": \"merlin\", for the group's finger users)\n"
    "       rdragent users export [FILE.json] --group NAME [--family merlin] --config FILE\n"
    "           write the group's hand users (or finger users) in that form (to standard output\n"
    "           without FILE.json)\n";

int Usage(const std::string& problem) {
    std::fprintf(stderr, "rdragent users: %s\n%s", problem.c_str(), kUsersUsage);
    return 2;
}

struct Opened {
    AgentConfig config;
    std::unique_ptr<Store> store;
    std::unique_ptr<UsersTable> users;
};

// 0 with the table open, or the exit status.
int OpenTable(const std::string& configPath, Opened& o) {
    std::vector<ConfigError> errors;
    if (!LoadConfig(configPath, o.config, errors)) {
        for (const auto& e : errors) std::fprintf(stderr, "%s\n", FormatConfigError(configPath, e).c_str());
        return 2;
    }
    umask(077);
    std::string error;
    // Store::Open makes the store or brings it to the last version first.
    const auto open = [&] {
        return o.config.postgres.empty() ? OpenSqlite(o.config.sqlite, error) : OpenPostgres(o.config.postgres, error);
    };
    if (auto db = open()) o.store = Store::Open(std::move(db), o.config.site, false, error);
    if (o.store) {
        if (auto db = open()) o.users = std::make_unique<UsersTable>(std::move(db));
    }
    if (!o.users) {
        std::fprintf(stderr, "rdragent users: store: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

bool GroupJoined(const AgentConfig& config, const std::string& group) {
    for (const auto& l : config.lines) {
        for (const auto& r : l.readers) {
            for (const auto& g : r.groups) {
                if (g == group) return true;
            }
        }
    }
    return false;
}

// Reads and checks a whole file before the table is touched: the JSON, the
// file's form, every user's fields, and each record through the data-bank
// packing the readers take; the records are kept as the readers will hold
// them. Throws JsonFieldError.
Tool::UserDatabase ReadUsersFile(const Tool::Json& j) {
    Tool::UserDatabase db = Tool::UserDatabaseFromJson(j);
    for (size_t i = 0; i < db.users.size(); ++i) {
        db.users[i] = ReaderForm(db.users[i], db.extended, "users[" + std::to_string(i) + "]");
    }
    return db;
}

// A finger reader's users file: each user with its templates (the table
// keeps them, to put them on every reader of the group). Throws
// JsonFieldError.
std::vector<KYR_ML_USER> ReadFingerUsersFile(const Tool::Json& j) {
    std::vector<KYR_ML_USER> users;
    const auto entries = Tool::MLUsersFromJson(j);
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!entries[i].withTemplates) {
            throw Tool::JsonFieldError("users[" + std::to_string(i) + "].templates",
                                       "is needed: the users table keeps each user's templates");
        }
        users.push_back(entries[i].user);
    }
    return users;
}

bool IsFingerFile(const Tool::Json& j) { return j.is_object() && j.contains("family"); }

int Import(const std::string& file, const std::string& group, Opened& o) {
    std::string text;
    std::string readError;
    if (!ReadTextFile(file, text, readError)) {
        std::fprintf(stderr, "rdragent users import: %s: %s\n", file.c_str(), readError.c_str());
        return 2;
    }
    Tool::UserDatabase db;
    std::vector<KYR_ML_USER> fingers;
    bool finger = false;
    try {
        const Tool::Json j = Tool::ParseJsonText(text);
        finger = IsFingerFile(j);
        if (finger) {
            fingers = ReadFingerUsersFile(j);
        } else {
            db = ReadUsersFile(j);
        }
    } catch (const Tool::JsonFieldError& e) {
        std::fprintf(stderr, "rdragent users import: %s: %s; the users table is as it was\n", file.c_str(), e.what());
        return 2;
    }
    std::string error;
    if (finger ? !o.users->ReplaceFingerGroup(group, fingers, error) : !o.users->ReplaceGroup(group, db, error)) {
        std::fprintf(stderr, "rdragent users import: store: %s; the users table is as it was\n", error.c_str());
        return 1;
    }
    if (!GroupJoined(o.config, group)) {
        std::fprintf(stderr, "rdragent users import: warning: no reader of the configuration joins the group '%s'\n",
                     group.c_str());
    }
    std::printf("%zu %s user(s) imported into the group %s\n", finger ? fingers.size() : db.users.size(),
                finger ? "finger" : "hand", group.c_str());
    return 0;
}

// Writes `text` to `path` as a new file of mode 0600 (it holds templates),
// put in place whole.
bool WritePrivateFile(const std::string& path, const std::string& text, std::string& error) {
    const std::string temp = path + ".part";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = temp + ": " + std::strerror(errno);
        return false;
    }
    bool ok = ::fchmod(fd, 0600) == 0;
    size_t at = 0;
    while (ok && at < text.size()) {
        const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) at += static_cast<size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    const int saved = errno;
    ::close(fd);
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        error = path + ": " + std::strerror(ok ? errno : saved);
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

int Export(const std::string& file, const std::string& group, bool finger, Opened& o) {
    int64_t version = 0;
    std::string error;
    std::string text;
    size_t count = 0;
    if (finger) {
        std::map<std::string, KYR_ML_USER> users;
        if (!o.users->GroupFingerUsers({group}, users, version, error)) {
            std::fprintf(stderr, "rdragent users export: store: %s\n", error.c_str());
            return 1;
        }
        std::vector<KYR_ML_USER> list;
        for (const auto& [id, u] : users) list.push_back(u);
        count = list.size();
        text = Tool::MLUsersToJson(list, true).dump(2) + "\n";
    } else {
        std::map<std::string, TableUser> users;
        if (!o.users->GroupUsers({group}, users, version, error)) {
            std::fprintf(stderr, "rdragent users export: store: %s\n", error.c_str());
            return 1;
        }
        Tool::UserDatabase db;
        for (const auto& [id, u] : users) db.extended = db.extended || u.extended;
        for (const auto& [id, u] : users) db.users.push_back(u.record);
        count = db.users.size();
        text = Tool::UserDatabaseToJson(db).dump(2) + "\n";
    }
    if (file.empty() || file == "-") {
        std::fwrite(text.data(), 1, text.size(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (!WritePrivateFile(file, text, error)) {
        std::fprintf(stderr, "rdragent users export: %s\n", error.c_str());
        return 1;
    }
    std::fprintf(stderr, "%zu user(s) of the group %s exported to %s\n", count, group.c_str(), file.c_str());
    return 0;
}

}  // namespace

int UsersCommand(const std::vector<std::string>& args) {
    if (args.empty()) return Usage("import or export is needed");
    const std::string action = args[0];
    if (action == "--help" || action == "-h") {
        std::fputs(kUsersUsage, stdout);
        return 0;
    }
    if (action != "import" && action != "export") return Usage("unknown action '" + action + "'");
    std::string file;
    std::string group;
    std::string config;
    std::string family;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--group" && i + 1 < args.size()) {
            group = args[++i];
        } else if (a.rfind("--group=", 0) == 0) {
            group = a.substr(8);
        } else if (a == "--family" && i + 1 < args.size() && action == "export") {
            family = args[++i];
            if (family != "merlin" && family != "kestrel" && family != "oriole") {
                return Usage("'" + family + "': --family is kestrel, oriole (hand users) or merlin (finger users)");
            }
        } else if (a == "--config" && i + 1 < args.size()) {
            config = args[++i];
        } else if (a.rfind("--config=", 0) == 0) {
            config = a.substr(9);
        } else if ((a.empty() || a[0] != '-' || a == "-") && file.empty()) {
            file = a;
        } else {
            return Usage("unknown argument '" + a + "'");
        }
    }
    if (config.empty()) return Usage("--config FILE is needed");
    if (group.empty()) return Usage("--group NAME is needed");
    if (!IsGoodName(group)) return Usage("'" + group + "': a group name is 1 to 64 letters, digits, '-', '_' or '.'");
    if (action == "import" && (file.empty() || file == "-")) return Usage("import needs the FILE.json to read");
    Opened o;
    if (const int rc = OpenTable(config, o); rc != 0) return rc;
    return action == "import" ? Import(file, group, o) : Export(file, group, family == "merlin", o);
}

}  // namespace Tarnwick::RdrAccess::Agent
