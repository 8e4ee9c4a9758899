// rdrctl: the user database through data banks.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>
#include <memory>
#include <vector>

#include "json_records.h"
#include "rdraccess/hand_reader.h"
#include "rdraccess/raw_data.h"

namespace Tarnwick::RdrAccess::Tool {

// A progress bar on `err` when it is a terminal and `on`; nothing elsewhere:
// "what: unit done/total [####    ]  50%".
class Progress {
public:
    Progress(bool on, FILE* err, const char* what, const char* unit, size_t total)
        : m_on(on && err != nullptr && isatty(fileno(err)) == 1), m_err(err), m_what(what), m_unit(unit),
          m_total(total) {}
    ~Progress() {
        if (m_on && m_drawn) std::fputc('\n', m_err);
    }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    void Step(size_t done) {
        if (!m_on || m_total == 0) return;
        constexpr size_t kWidth = 30;
        const size_t fill = done * kWidth / m_total;
        std::fprintf(m_err, "\r%s: %s %zu/%zu [%s%s] %3zu%%", m_what, m_unit, done, m_total,
                     std::string(fill, '#').c_str(), std::string(kWidth - fill, ' ').c_str(), done * 100 / m_total);
        std::fflush(m_err);
        m_drawn = true;
    }

private:
    bool m_on;
    FILE* m_err;
    const char* m_what;
    const char* m_unit;
    size_t m_total;
    bool m_drawn = false;
};

// Reads every bank in use; with `progress`, draws a progress bar on `err`
// when it is a terminal. Throws ReaderFailure.
UserDatabase ReadUserDatabase(CKyrHandReader& r, bool progress, FILE* err);

// Packs the users into banks (basic or extended records as the database
// says); each record passes the record checks. Throws JsonFieldError naming
// the user that is refused.
std::vector<std::unique_ptr<CKyrDataBank>> BuildBanks(const UserDatabase& db);

// Replaces the reader's user database: clears it, then writes the banks.
// Throws UsageError when the reader cannot hold `count` users, ReaderFailure
// when a command fails.
void WriteUserDatabase(CKyrHandReader& r, std::vector<std::unique_ptr<CKyrDataBank>>& banks, size_t count,
                       bool progress, FILE* err);

// One user object, a list of them, or a user database file.
std::vector<KYR_EXT_USER_RECORD> UsersFromJson(const Json& j, bool extended);

}  // namespace Tarnwick::RdrAccess::Tool
