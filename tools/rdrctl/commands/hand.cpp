// rdrctl: the commands that talk to hand readers on a line.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <thread>

#include "tools/rdrctl/app.h"
#include "tools/rdrctl/commands/datalog_read.h"
#include "tools/rdrctl/commands/backup.h"
#include "tools/rdrctl/commands/user_files.h"
#include "tools/rdrctl/commands/finger.h"
#include "tools/rdrctl/commands/finger_users.h"
#include "tools/rdrctl/commands/users.h"
#include "rdraccess/finger_codes.h"
#include "rdraccess/network_channel.h"
#include "rdraccess/validators.h"

namespace Tarnwick::RdrAccess::Tool {
namespace {

// Option values of every command; they must outlive the parse.
struct Args {
    // Some fields serve several commands: file is the FILE of every put, import and export, and id
    // is the ID of `users get` and `users remove` as well as the --user of `message`.
    std::string file;
    std::string output;
    std::string time;
    bool now = false;
    std::string id;
    std::string format;
    bool all = false;
    uint32_t interval = 500;
    // Zero means no limit, which DatalogFollow tests for explicitly.
    uint64_t count = 0;
    uint32_t retryMax = 30;
    uint32_t seconds = 5;
    std::string text;
    bool hold = false;
    // Wider than the one byte that readers take, so that Beep and FingerBeep can refuse a value
    // such as 300 with a message of their own.
    uint16_t length = 1;
    uint16_t beeps = 1;
    uint32_t code = 0;
    std::vector<std::string> hex;
    std::string host;
    int32_t pings = 3;
};

// One object for the whole process: AddReaderCommands binds the options to it, and the actions
// read it when they run.
Args& A() {
    static Args args;
    return args;
}

// Opens the line and runs `body` with the addressed reader.
int WithReader(Context& ctx, const std::function<void(Line&, CKyrHandReader&)>& body) {
    // The family is checked before the line is opened, so a command that does not suit the line
    // sends nothing.
    RequireFamily(ctx, {}, false);
    auto line = Line::Open(ctx.line);
    // The body also gets the Line itself, because DatalogDump has to call CheckWriters between
    // records and not just once at the end.
    body(*line, line->Reader());
    // Reached only when the body returns normally. Failures travel as exceptions, so a returned
    // value is always kExitOk.
    line->CheckWriters();
    return kExitOk;
}

std::string Who(const CKyrReader& r) { return "reader " + std::to_string(r.GetAddress()); }

// Writes a JSON document to a file, or prints it.
void Emit(Context& ctx, const Json& j, const std::string& what) {
    // Without -o the document goes to the normal output. With it the file is written first and
    // confirmed afterwards, so a failed write is not announced as done.
    if (A().output.empty()) {
        Print(ctx, j);
        return;
    }
    WriteFileText(A().output, j.dump(2) + "\n");
    Confirm(ctx, A().output, Json{{"written", A().output}, {"what", what}}, what + " written to " + A().output + "\n");
}

// The reader's message time is one byte of half seconds. 127 seconds become 254, which still fits;
// 128 would become 256 and not fit.
uint32_t HalfSeconds(uint32_t seconds) {
    if (seconds > 127) throw UsageError("--time must be at most 127 seconds");
    return seconds * 2;
}

// ---------------------------------------------------------------- status, info, time

int Status(Context& ctx) {
    // Shared commands branch here, before WithReader, which is meant for hand readers and checks
    // the family for them.
    if (IsFingerLine(ctx)) return FingerStatus(ctx);
    return WithReader(ctx, [&](Line&, CKyrHandReader& r) {
        KYR_STATUS s;
        Expect("status", r, r.CmdGetStatus(&s));
        Json j{{"address", r.GetAddress()}};
        j.update(StatusToJson(s));
        const auto names = StatusFlagNames(s);
        // Shows the three status bytes as raw hexadecimal next to the decoded names, so a bit
        // without a name can still be seen.
        std::string text = Who(r) + ": status " + ToHex(&s.sysStat0, 1) + " " + ToHex(&s.sysStat1, 1) + " " +
                           ToHex(&s.monStat, 1) + "\n  set:";
        for (const auto& n : names) text += " " + n;
        if (names.empty()) text += " (none)";
        Print(ctx, j, text + "\n");
    });
}

int Info(Context& ctx) {
    if (IsFingerLine(ctx)) return FingerInfo(ctx);
    return WithReader(ctx, [&](Line&, CKyrHandReader& r) {
        KYR_READER_INFO info;
        Expect("info", r, r.CmdGetReaderInfo(info));
        Json j{{"address", r.GetAddress()}};
        j.update(ReaderInfoToJson(info));
        Print(ctx, j);
    });
}

int TimeGet(Context& ctx) {
    if (IsFingerLine(ctx)) return FingerTimeGet(ctx);
    return WithReader(ctx, [&](Line&, CKyrHandReader& r) {
        KYR_TIME_DATE t;
        Expect("time get", r, r.CmdGetTime(t));
        Print(ctx, Json{{"address", r.GetAddress()}, {"time", TimeToText(t)}}, TimeToText(t) + "\n");
    });
}

int TimeSet(Context& ctx) {
    // The two sides are equal exactly when both or neither were given: with --now and a TIME it is
    // true == true, with neither it is false == false. Both cases are refused.
    if (A().now == !A().time.empty()) throw UsageError("time set: give either --now or a TIME");
    KYR_TIME_DATE t;
    try {
        // A badly written TIME raises JsonFieldError, the type used for file fields; it is turned
        // into a usage error here because the text came from the command line.
        t = A().now ? LocalTimeNow() : TimeFromText(A().time, "TIME");
    } catch (const JsonFieldError& e) {
        throw UsageError(std::string("time set: ") + e.what());
    }
    // The branch comes after the parsing, so both families accept the same notation and refuse the
    // same mistakes.
    if (IsFingerLine(ctx)) return FingerTimeSet(ctx, t);
    return WithReader(ctx, [&](Line&, CKyrHandReader& r) {
        KYR_STATUS s;
        Expect("time set", r, r.CmdPutTime(t, &s));
        Print(ctx, Json{{"address", r.GetAddress()}, {"time", TimeToText(t)}},
              Who(r) + ": clock set to " + TimeToText(t) + "\n");
    });
}

// ---------------------------------------------------------------- setup, ext-setup

int SetupGet(Context& ctx) {
    if (IsFingerLine(ctx)) return FingerSetupGet(ctx, A().output);
    return WithReader(ctx, [&](Line&, CKyrHandReader& r) {
        KYR_SETUP_DATA s;
        Expect("setup get", r, r.CmdGetSetup(s));
        // showSecrets is passed on to the conversion, so whether passwords appear in the file
        // depends on the option and not on where the output goes.
        Emit(ctx, SetupToJson(s, ctx.showSecrets), "setup of " + Who(r));
    });
}

int SetupPut(Context& ctx) {
    if (IsFingerLine(ctx)) return FingerSetupPut(ctx, A().file);
    const Json j = LoadJsonFile(A().file);
    // The whole file is checked before anything is sent.
    KYR_SETUP_DATA probe;
    // The result in probe is thrown away; this pass exists to raise errors in the file while the
    // line is still closed.
    ConvertFile(A().file, j, [&](const Json& v) { SetupFromJson(v, probe); });
    return WithReader(ctx, [&](Line&, CKyrHandReader& r) {
        // What the file leaves out (masked passwords above all) stays as the reader has it.
        KYR_SETUP_DATA s;
        // The reader's present setup is the base, and the file is laid over it below. Starting
        // from an empty setup would overwrite whatever the file does not mention.
        Expect("setup put: reading the reader's setup", r, r.CmdGetSetup(s));
        // Remembered because the setup can change the address: after the write r.GetAddress() may
        // differ, and the messages need the old address as well as the new one.
        const uint8_t before = r.GetAddress();
        ConvertFile(A().file, j, [&](const Json& v) { SetupFromJson(v, s); });
        KYR_STATUS st;
        Expect("setup put", r, r.CmdPutSetup(s, &st));
        std::string text = "setup written to reader " + std::to_string(before) + "\n";
        if (r.GetAddress() != before) {
            text += "the reader now answers at address " + std::to_string(r.GetAddress()) + "\n";
        }
        // newAddress is always present and equals address when the setup did not move the reader.
        Print(ctx, Json{{"address", before}, {"written", true}, {"newAddress", r.GetAddress()}}, text);
    });
}

int ExtSetupGet(Context& ctx) {
    return WithReader(ctx, [&](Line&, CKyrHandReader& r) {
        KYR_EXT_SETUP_DATA s;
        Expect("ext-setup get", r, r.CmdGetExtSetup(s));
        Emit(ctx, ExtSetupToJson(s), "extended setup of " + Who(r));
    });
}

int ExtSetupPut(Context& ctx) {
    const Json j = LoadJsonFile(A().file);
    KYR_EXT_SETUP_DATA probe;
    // Works as in SetupPut: a trial conversion finds errors before the line is opened, and the
    // second one below is laid over what the reader reports.
    ConvertFile(A().file, j, [&](const Json& v) { ExtSetupFromJson(v, probe); });
    return WithReader(ctx, [&](Line&, CKyrHandReader& r) {
        KYR_EXT_SETUP_DATA s;
        Expect("ext-setup put: reading the reader's extended setup", r, r.CmdGetExtSetup(s));
        ConvertFile(A().file, j, [&](const Json& v) { ExtSetupFromJson(v, s); });
        KYR_STATUS st;
        Expect("ext-setup put", r, r.CmdPutExtSetup(s, &st));
        Print(ctx, Json{{"address", r.GetAddress()}, {"written", true}},
              "extended setup written to " + Who(r) + "\n");
    });
}

// ---------------------------------------------------------------- time zones, bells

int TimeZonesGet(Context& ctx) {
    return WithReader(ctx, [&](Line&, CKyrHandReader& r) {
        KYR_TIME_ZONE_TABLE t;
        Expect("timezones get", r, r.CmdGetTimeZones(t));
        Emit(ctx, TimeZonesToJson(t), "time zones of " + Who(r));
    });
}

int TimeZonesPut(Context& ctx) {
    const Json j = LoadJsonFile(A().file);
    KYR_TIME_ZONE_TABLE t;
    // Converted once, straight into the table that is sent. Unlike the setup, nothing is read from
    // the reader first, so none of its present zones are merged in.
    ConvertFile(A().file, j, [&](const Json& v) { TimeZonesFromJson(v, t); });
    return WithReader(ctx, [&](Line&, CKyrHandReader& r) {
        KYR_STATUS st;
        Expect("timezones put", r, r.CmdPutTimeZones(t, &st));
        Print(ctx, Json{{"address", r.GetAddress()}, {"written", true}}, "time zones written to " + Who(r) + "\n");
    });
}

int BellsGet(Context& ctx) {
    // Readers take a bell schedule but have no command that reports it.
    std::fprintf(ctx.err,
                 "rdrctl: note: readers cannot report their bell schedule; this is a template with one "
                 "example bell (08:00 on weekdays) to edit and send with `bells put`\n");
    // No line is opened in this command. The note goes to ctx.err, apart from the JSON, so the
    // template can be redirected to a file and edited.
    KYR_BELL_SCHEDULE_TABLE t;
    Json j = BellsToJson(t);
    // 0x3E sets bits 1 to 5, the five weekdays that the note mentions; bits 0 and 6 stay clear.
    j["bells"].push_back(Json{{"time", "08:00"}, {"duration", 5}, {"days", DaysToJson(0x3E)}});
    Emit(ctx, j, "bell schedule template");
    return kExitOk;
}

int BellsPut(Context& ctx) {
    const Json j = LoadJsonFile(A().file);
    KYR_BELL_SCHEDULE_TABLE t;
    // The schedule cannot be read back from the reader, so the table sent is built from the file
    // alone.
    ConvertFile(A().file, j, [&](const Json& v) { BellsFromJson(v, t); });
    return WithReader(ctx, [&](Line&, CKyrHandReader& r) {
        KYR_STATUS st;
        Expect("bells put", r, r.CmdPutBellSchedule(t, &st));
        Print(ctx, Json{{"address", r.GetAddress()}, {"written", true}},
              "bell schedule written to " + Who(r) + "\n");
    });
}

// ---------------------------------------------------------------- users

KYR_ID ParseId(const std::string& text) {
    KYR_ID id;
    // Two checks follow each other: SetID refuses text that does not have the form of an
    // identifier, and VerifyID below refuses identifiers that are well formed but not allowed.
    // Both end as usage errors, and callers parse before they open the line.
    if (!id.SetID(text)) throw UsageError("'" + text + "' is not a user identifier (1 to 10 digits)");
    try {
        VerifyID(id);
    } catch (const CKyrDataErrorException& e) {
        throw UsageError("'" + text + "' is refused as a user identifier (" +
                         KyrDataErrorName(e.GetDataError()) + ")");
    }
    return id;
}

int UsersList(Context& ctx) {
    InstallInterruptHandlers();
    if (IsFingerLine(ctx)) return FingerUsersList(ctx);
    return WithReader(ctx, [&](Line&, CKyrHandReader& r) {
        // The result also says whether the reader keeps extended records; names are listed only in
        // that case.
        const UserDatabase db = ReadUserDatabase(r, false, ctx.err, ctx.line.familyGiven);
        Json list = Json::array();
        std::string text;
        for (const auto& u : db.users) {
            Json j{{"id", u.pID.GetID()},
                   {"authorityLevel", UserToJson(u, false)["authorityLevel"]},
                   {"timeZone", u.timeZone},
                   {"rejectThreshold", u.rejectThreshold}};
            if (db.extended) j["name"] = u.pXUD.pName.Get();
            text += u.pID.GetID() + "  authority " + j["authorityLevel"].get<std::string>() + "  time zone " +
                    std::to_string(u.timeZone) + (db.extended ? "  " + u.pXUD.pName.Get() : "") + "\n";
            list.push_back(j);
        }
        text += std::to_string(db.users.size()) + " user(s) on " + Who(r) + "\n";
        Print(ctx, Json{{"address", r.GetAddress()}, {"count", db.users.size()}, {"users", list}}, text);
    });
}

int UsersGet(Context& ctx) {
    if (IsFingerLine(ctx)) return FingerUsersGet(ctx, A().id);
    const KYR_ID id = ParseId(A().id);
    return WithReader(ctx, [&](Line&, CKyrHandReader& r) {
        // The reader's family decides which command to send. The one record variable serves both,
        // since the basic command accepts it too.
        const bool ext = r.GetFamily() == KYR_FAMILY_ORIOLE;
        KYR_EXT_USER_RECORD u;
        const int32_t ok = ext ? r.CmdGetExtUser(id, u) : r.CmdGetUser(id, u);
        // A reader without the user answers with a short status ("unable to
        // complete") where the record would be; any other failure is the
        // line's or the reader's and is reported as such.
        const bool unable = r.GetCurrentResponseType() == KYR_RESP_UNABLE_TO_COMPLETE;
        const KYR_ERROR err = r.GetError();
        // The unable-to-complete reply alone is not enough: the error must also be one that a
        // short status in place of a record can cause. A timeout, for example, goes on to Expect
        // and is reported as a line failure.
        if (ok != 1 && unable && (err == KYR_ERROR_NONE || err == KYR_ERROR_SHORTRSP || err == KYR_ERROR_WRONGTYPE)) {
            throw ReaderFailure("users get: " + Who(r) + ": no user " + id.GetID(), 0, 0, 0);
        }
        Expect("users get", r, ok);
        Json j = UserToJson(u, ext);
        Print(ctx, j);
    });
}

int UsersPut(Context& ctx) {
    if (IsFingerLine(ctx)) return FingerUsersPut(ctx, A().file);
    const Json j = LoadJsonFile(A().file);
    // The file is converted before any reader is open, so the kind of record comes from the line's
    // family and not from r.GetFamily() as in UsersGet.
    const bool ext = ctx.line.family == KYR_FAMILY_ORIOLE;
    std::vector<KYR_EXT_USER_RECORD> users;
    ConvertFile(A().file, j, [&](const Json& v) { users = UsersFromJson(v, ext); });
    std::vector<std::string> ids;
    for (const auto& u : users) ids.push_back(u.pID.GetID());
    // A put replaces a user that already exists, so of two records with the same identifier the
    // later would overwrite the earlier. The file is refused before the line is opened.
    RefuseRepeatedIds(A().file, ids);
    InstallInterruptHandlers();
    return WithReader(ctx, [&](Line&, CKyrHandReader& r) {
        Progress bar(!ctx.json, ctx.err, "writing users", "user", users.size());
        for (size_t i = 0; i < users.size(); ++i) {
            KYR_EXT_USER_RECORD& u = users[i];
            KYR_STATUS st;
            const std::string what = "users put " + u.pID.GetID();
            // i users are complete when this step starts, which is what the report states if a
            // signal arrives. A failure leaves the users already written in place.
            InterruptibleStep("users put", [&] { return PutReport(i, users.size(), ids[i]); },
                              [&] { Expect(what, r, ext ? r.CmdPutExtUser(u, &st) : r.CmdPutUserRecord(u, &st)); });
            // Advanced only after the reader has accepted the user, so the bar does not run ahead
            // of what is stored.
            bar.Step(i + 1);
        }
        Print(ctx, Json{{"address", r.GetAddress()}, {"written", users.size()}},
              std::to_string(users.size()) + " user(s) written to " + Who(r) + "\n");
    });
}

int UsersRemove(Context& ctx) {
    if (IsFingerLine(ctx)) return FingerUsersRemove(ctx, A().id);
    const KYR_ID id = ParseId(A().id);
    return WithReader(ctx, [&](Line&, CKyrHandReader& r) {
        KYR_STATUS st;
        const int32_t ok = r.CmdRemoveUser(id, &st);
        // A reader refuses to remove an identifier it does not hold.
        if (ok == 1 && r.GetCurrentResponseType() == KYR_RESP_UNABLE_TO_COMPLETE) {
            throw ReaderFailure("users remove " + id.GetID() + ": " + Who(r) +
                                    " answered \"unable to complete\" (reply 88): no user " + id.GetID() +
                                    " is enrolled there",
                                0, 0, 0);
        }
        Expect("users remove " + id.GetID(), r, ok);
        Print(ctx, Json{{"address", r.GetAddress()}, {"removed", id.GetID()}},
              "user " + id.GetID() + " removed from " + Who(r) + "\n");
    });
}

int UsersExport(Context& ctx) {
    // Done before the family branch, so an unusable path is refused before either kind of reader
    // is read.
    CheckOutputPath(A().file, "users export");
    InstallInterruptHandlers();
    if (IsFingerLine(ctx)) return FingerUsersExport(ctx, A().file);
    return WithReader(ctx, [&](Line&, CKyrHandReader& r) {
        const UserDatabase db = ReadUserDatabase(r, !ctx.json, ctx.err, ctx.line.familyGiven);
        // The file is written only once the whole database has been read, so a failed read does
        // not replace an earlier export with part of one.
        WriteFileText(A().file, UserDatabaseToJson(db).dump(2) + "\n");
        Confirm(ctx, A().file, Json{{"address", r.GetAddress()}, {"exported", db.users.size()}, {"file", A().file}},
                std::to_string(db.users.size()) + " user(s) of " + Who(r) + " exported to " + A().file + "\n");
    });
}

int UsersImport(Context& ctx) {
    InstallInterruptHandlers();
    if (IsFingerLine(ctx)) return FingerUsersImport(ctx, A().file);
    const Json j = LoadJsonFile(A().file);
    UserDatabase db;
    ConvertFile(A().file, j, [&](const Json& v) { db = UserDatabaseFromJson(v); });
    {
        std::vector<std::string> ids;
        for (const auto& u : db.users) ids.push_back(u.pID.GetID());
        // Both records would be meant for the same user, so the file is refused while nothing has
        // been sent.
        RefuseRepeatedIds(A().file, ids);
    }
    // The banks are built (and every record checked) before anything is sent.
    std::vector<std::unique_ptr<CKyrDataBank>> banks;
    try {
        banks = BuildBanks(db);
    } catch (const JsonFieldError& e) {
        throw UsageError(A().file + ": " + e.what() + "; nothing was sent");
    }
    const std::string backup = ImportBackupPath(A().file);
    return WithReader(ctx, [&](Line&, CKyrHandReader& r) {
        // Reading the database also learns which records the reader keeps.
        const UserDatabase before = ReadUserDatabase(r, false, ctx.err, ctx.line.familyGiven);
        // Asked after ReadUserDatabase and not before, since that read may be what settles which
        // family the reader belongs to.
        const bool ext = r.GetFamily() == KYR_FAMILY_ORIOLE;
        // Extended and basic records are not converted into each other. The refusal comes before
        // the backup is saved and before anything is written.
        if (ext != db.extended) {
            throw UsageError(A().file + ": the file holds " + (db.extended ? "extended" : "basic") +
                             " user records, but " + Who(r) + " keeps " + (ext ? "extended" : "basic") +
                             " ones; nothing was written");
        }
        const std::string saved = SaveImportBackup(ctx, backup, UserDatabaseToJson(before), before.users.size(), Who(r));
        // Only the write is wrapped: until then the reader is unchanged, and a hint to restore the
        // backup would mislead.
        WithRestoreHint(ctx, saved, [&] { WriteUserDatabase(r, banks, db.users.size(), !ctx.json, ctx.err); });
        Print(ctx, Json{{"address", r.GetAddress()}, {"imported", db.users.size()}, {"backup", saved}},
              std::to_string(db.users.size()) + " user(s) imported into " + Who(r) + " (backup: " + saved + ")\n");
    });
}

// ---------------------------------------------------------------- datalog

enum class LogFormat { Text, Json, Csv };

LogFormat ChosenFormat(const Context& ctx) {
    const std::string& f = A().format;
    // An explicit --format wins over --json, so `--json --format csv` gives CSV. Without --format,
    // --json selects JSON and otherwise text is used.
    if (f.empty()) return ctx.json ? LogFormat::Json : LogFormat::Text;
    if (f == "text") return LogFormat::Text;
    if (f == "json") return LogFormat::Json;
    if (f == "csv") return LogFormat::Csv;
    throw UsageError("--format must be text, json or csv");
}

// Upper bound on the records read in one pass, so a reader that keeps answering with records
// cannot hold a loop forever. DatalogFollow simply starts another pass after its next status poll.
constexpr size_t kDatalogLimit = 70000;

// Where a datalog dump goes: each record is written and flushed as soon as
// it is read, since reading moves the reader's pointer past it.
class DumpWriter {
public:
    DumpWriter(Context& ctx, LogFormat fmt) : m_fmt(fmt), m_file(ctx.out) {
        const std::string& path = A().output;
        if (!path.empty()) {
            // O_TRUNC empties an existing file as soon as it is opened. O_NOFOLLOW refuses a path
            // whose last part is a symbolic link. Mode 0600 lets only the owner read and write,
            // but it applies only to a file created here; an existing one keeps its mode.
            const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0) throw UsageError("-o " + path + ": " + std::strerror(errno));
            m_file = fdopen(fd, "w");
            // On success the stream owns the descriptor, and fclose in the destructor closes both.
            // On failure nothing owns it, so it is closed by hand.
            if (m_file == nullptr) {
                close(fd);
                throw UsageError("-o " + path + ": " + std::strerror(errno));
            }
            // Set only for a stream opened here, so that the destructor does not close ctx.out,
            // which belongs to the caller.
            m_own = true;
        }
        // What comes before the first record shows an output that cannot be
        // written before anything is read.
        if (fmt == LogFormat::Csv && !Put(DatalogCsvHeader() + "\n")) throw OutputFailed(0);
        if (fmt == LogFormat::Json && !Put("[")) throw OutputFailed(0);
    }
    ~DumpWriter() {
        if (m_own) fclose(m_file);
    }
    // A copy would hold the same stream and close it a second time.
    DumpWriter(const DumpWriter&) = delete;
    DumpWriter& operator=(const DumpWriter&) = delete;

    bool Record(const KYR_DATALOG& d) {
        // In JSON the separator goes in front of the record: a line break before the first one, a
        // comma and a line break before the others. No record needs to know whether another
        // follows.
        std::string line = m_fmt == LogFormat::Json  ? (m_count == 0 ? "\n  " : ",\n  ") + DatalogToJson(d).dump()
                           : m_fmt == LogFormat::Csv ? DatalogToCsv(d) + "\n"
                                                     : DatalogToText(d) + "\n";
        if (!Put(line)) return false;
        // Counted only after the write and the flush have succeeded, so Count() is the number of
        // records actually handed to the output.
        ++m_count;
        return true;
    }
    // Only JSON has something to close. No records give "[]", while two give an opening bracket,
    // the two records on lines of their own and a closing bracket on the last line.
    bool Finish() { return m_fmt != LogFormat::Json || Put(m_count == 0 ? "]\n" : "\n]\n"); }
    size_t Count() const noexcept { return m_count; }

    // Reads errno, so it has to be called right after the failed write, before another call can
    // change it. The error is returned and not thrown, so that callers can add what became of the
    // record.
    UsageError OutputFailed(size_t notWritten) const {
        const std::string where = A().output.empty() ? "standard output" : A().output;
        std::string text = "datalog dump: cannot write to " + where + ": " + std::strerror(errno);
        if (notWritten == 0) text += "; no record was read";
        return UsageError(text);
    }

private:
    bool Put(const std::string& text) {
        // The flush is part of the test because fwrite may only fill a buffer; a full disk would
        // otherwise show up several records later, when the reader has already moved on.
        return std::fwrite(text.data(), 1, text.size(), m_file) == text.size() && std::fflush(m_file) == 0;
    }

    LogFormat m_fmt;
    // Either ctx.out or the stream opened for -o; m_own tells which.
    FILE* m_file;
    bool m_own = false;
    size_t m_count = 0;
};

int DatalogDump(Context& ctx) {
    const LogFormat fmt = ChosenFormat(ctx);
    InstallInterruptHandlers();
    return WithReader(ctx, [&](Line& line, CKyrHandReader& r) {
        // Created after the line is open but before the first record is asked for, so an output
        // that fails at once costs no record.
        DumpWriter out(ctx, fmt);
        Progress bar(true, ctx.err, "reading the datalog", "record read", 0);
        size_t readCount = 0;
        const std::string what = "datalog dump";
        // A function and not a fixed string, so that each message states the count at the moment
        // it is built.
        const auto written = [&] { return std::to_string(out.Count()) + " record(s) written"; };
        // Records read before are re-read backwards first: on a reader whose
        // previous-record command moves the pointer back, that moves it
        // back over them, so nothing is lost if they cannot be written, and
        // the forward pass repeats every one of them. A reader that keeps
        // its pointer answers the same record again: the walk ends there,
        // with that one record, and the forward pass repeats none. (Two
        // equal records in a row end the walk on a rewinding reader too:
        // the older records are then not shown again, and none is lost.)
        size_t repeats = 0;
        if (A().all) {
            std::vector<KYR_DATALOG> back;
            bool rewound = true;
            // Records are compared in their binary form, byte by byte, so every field that is part
            // of a record counts.
            const auto bytesOf = [](KYR_DATALOG& d) {
                std::array<uint8_t, CKyrDatalog::kLength> b{};
                CKyrDatalog(&d).ToBinary(b.data());
                return b;
            };
            for (size_t i = 0; i < kDatalogLimit; ++i) {
                KYR_DATALOG d;
                InterruptibleStep(what, [] { return std::string("no record was written; every record stays on the reader"); },
                                  [&] { Expect("datalog", r, r.CmdGetPreviousDatalog(d)); });
                // Going backwards, an empty answer means there is no older record, so the walk has
                // covered everything the reader still holds.
                if (d.format == KYR_DLF_BUFFER_EMPTY) break;
                if (!back.empty() && bytesOf(d) == bytesOf(back.back())) {
                    rewound = false;
                    break;
                }
                back.push_back(d);
                bar.Step(++readCount);
            }
            // The walk collected the newest record first; going through it in reverse prints the
            // oldest first, in the same order as the forward pass that follows.
            for (auto it = back.rbegin(); it != back.rend(); ++it) {
                if (!out.Record(*it)) {
                    throw UsageError(std::string(out.OutputFailed(1).what()) + "; " + written() +
                                     "; every record stays on the reader");
                }
            }
            // The number of records the forward pass will meet again. With records 1 to 5 of which
            // 3 were read before, the walk collects 3, 2, 1 and prints 1, 2, 3; the forward pass
            // then skips three and writes 4 and 5. Without a rewind nothing is skipped.
            repeats = rewound ? back.size() : 0;
        }
        DatalogReads reads(r);
        // A record is written at once, before the next is asked for; a
        // signal is acted on between records, so none is read and dropped.
        const auto write = [&](const KYR_DATALOG& d) {
            if (out.Record(d)) {
                // Told only after the output has taken the record, since this object is also what
                // later recovers a record whose reply was lost.
                reads.Written(d);
                line.CheckWriters();
                return;
            }
            // The record is read but not written: step the reader back over
            // it, so that the next dump reads it again.
            const UsageError failed = out.OutputFailed(1);
            // Only a reader whose previous-record command moves its pointer
            // back can be stepped back; from any other the record is shown
            // here, so that it is not lost with the output.
            KYR_DATALOG back;
            // The mode is tested first, so the command is not sent to a reader that would not step
            // back. The output error was captured above beforehand, because this exchange could
            // change errno.
            const bool stepped = r.GetPrevDatalogMode() == KYR_PREV_DATALOG_REWINDS &&
                                 r.CmdGetPreviousDatalog(back) == 1 && back.format != KYR_DLF_BUFFER_EMPTY;
            throw UsageError(std::string(failed.what()) + "; " + written() + "; " +
                             (stepped ? "the reader was stepped back: the record not written remains on it "
                                        "to be read again"
                                      : "the reader cannot be stepped back; the record read and not written: " +
                                            DatalogToText(d)));
        };
        for (size_t i = 0; i < kDatalogLimit; ++i) {
            // Sits before the next record is asked for, the one place where no record is between
            // the reader and the output.
            StopIfInterrupted(what, written() + "; the records not read stay on the reader");
            KYR_DATALOG d;
            bool more = false;
            try {
                more = reads.Next(d);
            } catch (const ReaderFailure& e) {
                // The reply may have been lost with its record: take it again
                // when the line answers, so that it is written before the end.
                KYR_DATALOG lost;
                bool recovered = false;
                try {
                    recovered = reads.Recover(lost);
                } catch (const ReaderFailure&) {
                }
                // While repeats remain, the lost record is one that the backward walk has already
                // written, so writing it here would print it twice.
                if (recovered && repeats == 0) write(lost);
                // A signal can surface as a failed read, because it cancels the command in
                // progress. It is reported as an interruption and not as a fault of the reader.
                if (Interrupted()) {
                    throw InterruptedStop(what + ": interrupted by " + InterruptSignalName() + ": " + written() +
                                          "; the records not read stay on the reader");
                }
                // The text gains the count, while the error, the code and the data error are
                // passed on unchanged.
                throw ReaderFailure(std::string(e.what()) + " (" + std::to_string(out.Count()) +
                                        " record(s) written before)",
                                    e.Error(), e.Code(), e.DataError());
            }
            if (!more) break;
            bar.Step(++readCount);
            // These records were printed by the backward walk. They still have to be read to move
            // the reader's pointer past them, but they are not written again.
            if (repeats > 0) {
                --repeats;
                continue;
            }
            write(d);
        }
        if (!out.Finish()) throw out.OutputFailed(1);
        if (!A().output.empty()) {
            // Goes to ctx.err and only when -o is in use, so the summary does not end up among the
            // records.
            std::fprintf(ctx.err, "%zu record(s) of %s written to %s\n", out.Count(), Who(r).c_str(),
                         A().output.c_str());
        }
    });
}

// Where `datalog follow` writes: one line per record, flushed before the
// next record is asked for.
void FollowLine(Context& ctx, LogFormat fmt, const KYR_DATALOG& d, uint64_t written) {
    // The JSON form is one object per line without an enclosing array, since a command that runs
    // until interrupted has no natural place for the closing bracket.
    const std::string line = fmt == LogFormat::Json  ? DatalogToJson(d).dump()
                             : fmt == LogFormat::Csv ? DatalogToCsv(d)
                                                     : DatalogToText(d);
    // The flush makes each record visible to a program reading from a pipe at once. In the
    // message, written counts the earlier records and leaves out the one that failed.
    if (std::fprintf(ctx.out, "%s\n", line.c_str()) < 0 || std::fflush(ctx.out) != 0) {
        throw UsageError("datalog follow: cannot write to standard output: " + std::string(std::strerror(errno)) +
                         "; " + std::to_string(written) + " record(s) written; the record read last was not written");
    }
}

int DatalogFollow(Context& ctx) {
    const LogFormat fmt = ChosenFormat(ctx);
    if (A().interval < 10 || A().interval > 60000) throw UsageError("--interval must be 10 to 60000 ms");
    if (A().retryMax < 1 || A().retryMax > 3600) throw UsageError("--retry-max must be 1 to 3600 seconds");
    // Called here because this command does not go through WithReader: it manages the line itself
    // so that it can wait out a failure.
    RequireFamily(ctx, {}, false);
    InstallInterruptHandlers();
    const std::string what = "datalog follow";
    // Printed once, before the loop, so an outage does not put a second header among the records.
    if (fmt == LogFormat::Csv) std::fprintf(ctx.out, "%s\n", DatalogCsvHeader().c_str());
    std::fflush(ctx.out);
    uint64_t written = 0;
    const uint64_t count = A().count;
    const auto stop = [&] {
        StopIfInterrupted(what, std::to_string(written) + " record(s) written; no record was read and not written");
    };
    std::unique_ptr<Line> line;
    // Built on the reader of the line above. Being declared after it, this object is destroyed
    // before the line.
    std::unique_ptr<DatalogReads> reads;
    bool recover = false;  // a get failed: its record may have to be taken again
    // Outages: the first failure is reported, then the wait doubles up to
    // --retry-max until the line answers again.
    using Clock = std::chrono::steady_clock;
    bool down = false;
    Clock::time_point downSince = Clock::now();
    // The wait grows from here: with --retry-max 30 it runs 500, 1000, 2000, 4000, 8000, 16000 and
    // then 30000 ms. The largest allowed --retry-max gives 3600000 ms, and twice that still fits
    // in 32 bits.
    uint32_t waitMs = 500;
    const uint32_t maxMs = A().retryMax * 1000;
    // The order matters: the record is printed and flushed first, then counted, then marked as
    // written. If the output fails, neither the count nor the mark claims the record.
    const auto emit = [&](const KYR_DATALOG& d) {
        FollowLine(ctx, fmt, d, written);
        ++written;
        reads->Written(d);
        line->CheckWriters();
    };
    while (count == 0 || written < count) {
        stop();
        try {
            // Empty on the first pass and for as long as opening keeps failing, so each retry
            // tries again. Once open, the same line is kept through later outages.
            if (!line) {
                line = Line::Open(ctx.line);
                auto fresh = std::make_unique<DatalogReads>(line->Reader());
                if (reads) fresh->TakeLastFrom(*reads);
                reads = std::move(fresh);
            }
            CKyrHandReader& r = line->Reader();
            // A record whose reply was lost is fetched before any new one, which keeps the output
            // in order. When Recover throws, the flag stays set and the next pass tries again.
            if (recover) {
                KYR_DATALOG lost;
                if (reads->Recover(lost)) emit(lost);
                recover = false;
                // The recovered record may be the one that reaches --count, and no further one may
                // then be read.
                if (count != 0 && written >= count) break;
            }
            KYR_STATUS s;
            // This poll also proves that the line works: getting past it is what ends an outage
            // below.
            Expect(what + ": status", r, r.CmdGetStatus(&s));
            if (down) {
                const auto secs = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - downSince).count();
                std::fprintf(ctx.err, "rdrctl: %s: the line answers again after %lld s; carrying on after record %llu\n",
                             what.c_str(), static_cast<long long>(secs), static_cast<unsigned long long>(written));
                std::fflush(ctx.err);
                down = false;
                // Starts the waits over, so a later outage begins with a short wait and not with
                // the longest one reached so far.
                waitMs = 500;
            }
            // Records are asked for only when the status says some are ready. The loop below then
            // empties the log without polling the status between records.
            if (s.dlog_rdy != 0) {
                for (size_t i = 0; i < kDatalogLimit && (count == 0 || written < count); ++i) {
                    stop();
                    KYR_DATALOG d;
                    // Set before the request and cleared after it returns. When Next throws, the
                    // flag stays true, and this is how the next pass knows that a record may have
                    // been lost on the way.
                    recover = true;
                    const bool got = reads->Next(d);
                    recover = false;
                    if (!got) break;
                    emit(d);
                }
                if (count != 0 && written >= count) break;
            }
            SleepUnlessInterrupted(A().interval);
        } catch (const ReaderFailure& e) {
            // An interruption is handled before the outage logic, so a cancelled command is not
            // announced as a line failure or followed by another wait.
            if (Interrupted()) {
                // The cancelled get's record, if the line still answers.
                if (recover && line && reads) {
                    KYR_DATALOG lost;
                    try {
                        // One last attempt to print the record of the cancelled request. If it
                        // fails too, the catch below drops that failure and the interruption is
                        // reported.
                        if (reads->Recover(lost)) emit(lost);
                    } catch (const ReaderFailure&) {
                    }
                }
                stop();
            }
            // Only the first failure of an outage is announced; later attempts stay quiet.
            // downSince is set just once, so the duration reported at the end covers the whole
            // outage.
            if (!down) {
                down = true;
                downSince = Clock::now();
                std::fprintf(ctx.err, "rdrctl: %s: %s; %llu record(s) written so far; trying again (every %u s at most)\n",
                             what.c_str(), e.what(), static_cast<unsigned long long>(written), A().retryMax);
                std::fflush(ctx.err);
            }
            SleepUnlessInterrupted(waitMs);
            // Doubled after the sleep, so the first retry comes after 500 ms, and capped at
            // --retry-max.
            waitMs = std::min(waitMs * 2, maxMs);
        }
    }
    if (line) line->CheckWriters();
    return kExitOk;
}

// ---------------------------------------------------------------- outputs and raw commands

int Message(Context& ctx) {
    // The length is counted in bytes, so a character that takes two bytes in UTF-8 uses up two of
    // the 32.
    if (A().text.size() > static_cast<size_t>(KYR_MESSAGE_TEXT::KYR_LEN_MESSAGE)) {
        throw UsageError("message: the text must be at most 32 characters");
    }
    KYR_DISPLAY_MESSAGE m;
    m.pMsg.Set(A().text);
    // The message holds either a user or a display time, and userSpecific tells the reader which.
    // With --user, the value of --time is not sent.
    if (!A().id.empty()) {
        m.userSpecific = 1;
        m.pUserSpecificUnion.pID = ParseId(A().id);
    } else {
        // HalfSeconds refuses more than 127 seconds, so the result is at most 254 and the cast
        // keeps it. The default of 5 seconds is sent as 10.
        m.pUserSpecificUnion.halfsecs = static_cast<uint8_t>(HalfSeconds(A().seconds));
    }
    return WithReader(ctx, [&](Line&, CKyrHandReader& r) {
        KYR_STATUS st;
        Expect("message", r, r.CmdPutDisplayMessage(m, &st));
        if (m.userSpecific != 0) {
            const std::string user = m.pUserSpecificUnion.pID.GetID();
            Print(ctx, Json{{"address", r.GetAddress()}, {"message", A().text}, {"user", user}, {"shown", "next verification"}},
                  "message for user " + user + " left on " + Who(r) + ": it is shown at that user's next verification\n");
        } else {
            Print(ctx, Json{{"address", r.GetAddress()}, {"message", A().text}, {"seconds", A().seconds}},
                  "message shown on " + Who(r) + " for " + std::to_string(A().seconds) + " s\n");
        }
    });
}

int Door(Context& ctx, bool unlock) {
    // Relocking is decided first, so --hold matters only for an unlock: with it the door stays
    // open until relocked, without it the unlock is timed.
    const KYR_OUTPUT_STATE state = !unlock ? KYR_RELOCK_NOW : A().hold ? KYR_INDEFINITE_UNLOCK : KYR_TIMED_UNLOCK;
    return WithReader(ctx, [&](Line&, CKyrHandReader& r) {
        KYR_STATUS st;
        Expect(unlock ? "door unlock" : "door relock", r, r.CmdOutputControl(state, &st));
        const char* what = !unlock ? "relocked" : A().hold ? "unlocked until relocked" : "unlocked for the lock time";
        // The JSON says just "unlocked" for both kinds of unlock; only the text tells them apart.
        Print(ctx, Json{{"address", r.GetAddress()}, {"door", !unlock ? "relocked" : "unlocked"}},
              "door of " + Who(r) + " " + what + "\n");
    });
}

int Beep(Context& ctx) {
    if (IsFingerLine(ctx)) return FingerBeep(ctx, A().length, A().beeps);
    // Finger readers have narrower limits, 7 and 15, and FingerBeep checks those itself; that is
    // why the branch comes before this test.
    if (A().length > 255 || A().beeps > 255) throw UsageError("beep: --length and --count must be at most 255");
    return WithReader(ctx, [&](Line&, CKyrHandReader& r) {
        KYR_STATUS st;
        Expect("beep", r, r.CmdBeep(A().length, A().beeps, &st));
        Print(ctx, Json{{"address", r.GetAddress()}, {"beeped", true}}, Who(r) + " beeped\n");
    });
}

// Command codes whose payload (sent, or answered) carries passwords or keys:
// the setup read and written, and the key loads of finger readers.
bool RawPayloadIsSecret(bool finger, uint32_t code) {
    static constexpr uint32_t kHand[] = {KYR_CMD_HERE_IS_SETUP, KYR_CMD_SEND_SETUP, KYR_CMD_PLOVER_SETUP};
    // A command added later that carries a password or a key has to be listed here or in the list
    // above, or its payload is shown and logged in the clear.
    static constexpr uint32_t kFinger[] = {KYR_ML_CMD_GET_SETUP, KYR_ML_CMD_PUT_SETUP, KYR_ML_CMD_LOAD_ICLASS_KEY,
                                           KYR_ML_CMD_LOAD_DESFIRE_KEY, KYR_ML_CMD_LOAD_MIFARE_KEY};
    // A generic lambda, because the two lists are arrays of different lengths and therefore of
    // different types.
    const auto has = [code](const auto& codes) {
        return std::find(std::begin(codes), std::end(codes), code) != std::end(codes);
    };
    return finger ? has(kFinger) : has(kHand);
}

int Raw(Context& ctx) {
    if (A().code > 255) throw UsageError("raw: CODE must be 0 to 255");
    std::vector<uint8_t> payload;
    // Several HEX arguments are joined in the order given, so `0102 03` sends the three bytes 01
    // 02 03.
    for (const auto& h : A().hex) {
        try {
            const auto b = FromHex(h, "HEX");
            payload.insert(payload.end(), b.begin(), b.end());
        } catch (const JsonFieldError&) {
            throw UsageError("raw: '" + h + "' is not hexadecimal bytes");
        }
    }
    // This limit also makes the cast to uint16_t below lossless.
    if (payload.size() > CKyrRawData::kMaxCmdLen) throw UsageError("raw: at most 4096 payload bytes");
    return WithReader(ctx, [&](Line&, CKyrHandReader& r) {
        CKyrRawData cmd(CKyrRawData::kMaxCmdLen, static_cast<uint16_t>(payload.size()));
        std::copy(payload.begin(), payload.end(), cmd.Data().begin());
        CKyrRawData reply(4200, 0);
        // Secret both ways: the traffic log masks such payloads always.
        const bool secret = RawPayloadIsSecret(false, A().code);
        if (secret) {
            // Set before DoCommand, since the traffic is logged while the command runs; marking
            // the buffers afterwards would be too late.
            cmd.SetSensitivity(KYR_PAYLOAD_SECRET);
            reply.SetSensitivity(KYR_PAYLOAD_SECRET);
        }
        // A command without payload passes a null pointer and not an empty buffer.
        const int32_t ok = r.DoCommand(static_cast<KYR_COMMAND_TYPE>(A().code), payload.empty() ? nullptr : &cmd, &reply);
        if (ok != 1) throw MakeFailure("raw", r);
        const auto bytes = reply.GetRespDataAsByteArray();
        const uint8_t code = r.GetCurrentResponseType();
        // Concerns only what is printed here. An empty reply has nothing to hide, and the number
        // of bytes is shown even when the bytes are masked.
        const bool mask = secret && !ctx.showSecrets && !bytes.empty();
        const std::string shown = mask ? "(masked: it carries secrets; --show-secrets shows it)"
                                       : ToHex(bytes.data(), bytes.size());
        Print(ctx,
              Json{{"address", r.GetAddress()}, {"command", A().code}, {"reply", code}, {"payload", shown}},
              "reply " + std::to_string(code) + " (" + std::to_string(bytes.size()) + " bytes)" +
                  (bytes.empty() ? "" : ": " + shown) + "\n");
    });
}

// 0 when this process may open an ICMP socket (raw or unprivileged), else
// the errno of the refusal.
int IcmpRefused() {
    int err = 0;
    // Either kind of socket is enough, so the first success returns 0. When both are refused, err
    // holds the errno of the second attempt, the unprivileged one.
    for (int type : {SOCK_RAW, SOCK_DGRAM}) {
        const int s = ::socket(AF_INET, type | SOCK_CLOEXEC, IPPROTO_ICMP);
        if (s >= 0) {
            ::close(s);
            return 0;
        }
        // Saved at once, before another call can change errno.
        err = errno;
    }
    return err;
}

int Ping(Context& ctx) {
    if (A().pings < 1 || A().pings > 100) throw UsageError("ping: --count must be 1 to 100");
    uint32_t addr = 0;
    // Only dotted IPv4 addresses are accepted; host names are not looked up. The address parsed
    // here is used just for this check, and the text itself goes to SetHost.
    if (!CKyrComWinsock::LibParseHost(A().host, addr)) {
        throw UsageError("ping: '" + A().host + "' is not a dotted IPv4 address");
    }
    CKyrComWinsock sock;
    if (sock.SetHost(A().host) != 1) throw UsageError("ping: '" + A().host + "' is refused as an address");
    const int32_t answered = sock.Ping(A().pings);
    // Printed before the failure below is thrown, so the counts are reported even when nothing
    // answered.
    Print(ctx, Json{{"host", A().host}, {"sent", A().pings}, {"answered", answered}},
          A().host + ": " + std::to_string(answered) + " of " + std::to_string(A().pings) + " echo requests answered\n");
    // A single answer is enough for success: 1 of 3 still returns kExitOk.
    if (answered == 0) {
        // The channel records no error when its ICMP socket is refused, so
        // tell that case from a silent adaptor here.
        const int refused = IcmpRefused();
        // The refusal is reported as a socket error with its errno, and real silence further down
        // as a receive timeout, so a script can tell a missing permission from an unreachable
        // adaptor.
        if (refused != 0) {
            throw ReaderFailure("ping " + A().host + ": KYR_ERROR_WINSOCK (11): this host refuses ICMP sockets (" +
                                    std::strerror(refused) +
                                    "); raw sockets need CAP_NET_RAW, unprivileged ones a group in "
                                    "net.ipv4.ping_group_range",
                                KYR_ERROR_WINSOCK, refused, 0);
        }
        throw ReaderFailure("ping " + A().host + ": KYR_ERROR_RXTIMEOUT (2): no echo reply to " +
                                std::to_string(A().pings) + " request(s); the adaptor is not reachable",
                            KYR_ERROR_RXTIMEOUT, 0, 0);
    }
    return kExitOk;
}

// Adds a subcommand whose action is `fn`.
CLI::App* Command(CLI::App& parent, const std::string& name, const std::string& help, Action& run,
                  std::function<int(Context&)> fn) {
    CLI::App* c = parent.add_subcommand(name, help);
    // Takes the subcommand pointer and fn by value but run by reference: the caller's Action has
    // to outlive the parse, while fn may be a temporary.
    c->callback([c, &run, fn]() {
        // A command of its own chosen under this one (`status clear`) keeps its action.
        if (!c->get_subcommands().empty()) return;
        // The chosen action is only stored during the parse and is called later, when the Context
        // is available.
        run = [fn](Context& ctx) {
            // An output that cannot be written is refused before the line is opened.
            if (!A().output.empty()) CheckOutputPath(A().output, "-o");
            return fn(ctx);
        };
    });
    return c;
}

}  // namespace

void AddReaderCommands(CLI::App& app, Context&, Action& run) {
    Args& a = A();
    // Has to be registered before AddFingerCommands runs, which looks up `status` to put `clear`
    // under it.
    Command(app, "status", "Show the reader's status flags", run, Status);
    Command(app, "info", "Show what the reader reports about itself", run, Info);

    CLI::App* time = app.add_subcommand("time", "Read or set the reader's clock");
    // Exactly one of the subcommands must follow, so a bare `time` is a usage error; the other
    // groups below do the same.
    time->require_subcommand(1);
    Command(*time, "get", "Read the clock", run, TimeGet);
    CLI::App* set = Command(*time, "set", "Set the clock", run, TimeSet);
    set->add_flag("--now", a.now, "Set the host's local time");
    set->add_option("TIME", a.time, "\"YYYY-MM-DD HH:MM:SS\"");

    // Registers a group with a `get` and a `put`. The reference captures are harmless because the
    // lambda is used only inside this function, while the two actions are copied into the
    // callbacks by Command.
    auto getPut = [&](const std::string& name, const std::string& what, Action get, Action put,
                      const std::string& getHelp = {}) {
        CLI::App* g = app.add_subcommand(name, "Read or write the " + what + " (JSON files)");
        g->require_subcommand(1);
        CLI::App* gg = Command(*g, "get", getHelp.empty() ? "Read the " + what : getHelp, run, get);
        gg->add_option("-o,--output", a.output, "Write the JSON to this file");
        CLI::App* pp = Command(*g, "put", "Write the " + what + " from a JSON file", run, put);
        pp->add_option("FILE", a.file, "JSON file (\"-\" for standard input)")->required();
    };
    getPut("setup", "setup", SetupGet, SetupPut);
    getPut("ext-setup", "extended setup", ExtSetupGet, ExtSetupPut);
    getPut("timezones", "time-zone table and holidays", TimeZonesGet, TimeZonesPut);
    getPut("bells", "bell schedule", BellsGet, BellsPut,
           "Print a bell schedule template to edit (readers cannot report their bell schedule)");

    CLI::App* users = app.add_subcommand("users", "Manage the reader's user database");
    users->require_subcommand(1);
    Command(*users, "list", "List the users", run, UsersList);
    // Command returns the new subcommand, so its arguments can be added in the same statement.
    Command(*users, "get", "Show one user", run, UsersGet)->add_option("ID", a.id, "User identifier")->required();
    Command(*users, "put", "Add or replace users from a JSON file", run, UsersPut)
        ->add_option("FILE", a.file, "JSON file: one user, a list, or an export file")
        ->required();
    Command(*users, "remove", "Remove one user", run, UsersRemove)
        ->add_option("ID", a.id, "User identifier")
        ->required();
    Command(*users, "export", "Save the whole user database to a file (through data banks)", run, UsersExport)
        ->add_option("FILE", a.file, "File to write (\"-\" for standard output)")
        ->required();
    Command(*users, "import", "Replace the user database with a file's (through data banks)", run, UsersImport)
        ->add_option("FILE", a.file, "File written by `users export`")
        ->required();

    CLI::App* datalog = app.add_subcommand("datalog", "Read the reader's event log");
    datalog->require_subcommand(1);
    CLI::App* dump = Command(*datalog, "dump", "Print the records waiting to be read", run, DatalogDump);
    // Stored as plain text: ChosenFormat checks it when the action runs, so a bad value is refused
    // there and not by the parser.
    dump->add_option("--format", a.format, "text, json or csv (default text, json with --json)");
    dump->add_flag("--all", a.all, "Every record the reader still holds, also those read before");
    dump->add_option("-o,--output", a.output, "Write to this file");
    CLI::App* follow = Command(*datalog, "follow", "Print new records as they come, until interrupted", run,
                               DatalogFollow);
    follow->add_option("--format", a.format, "text, json (one object per line) or csv");
    // The limits of this option and of --retry-max are checked in DatalogFollow before the line is
    // opened.
    follow->add_option("--interval", a.interval, "Polling interval in ms (default 500)");
    follow->add_option("--count", a.count, "Stop after this many records");
    follow->add_option("--retry-max", a.retryMax,
                       "Longest wait in seconds between attempts to reach the reader again after a line failure "
                       "(default 30)");

    CLI::App* msg = Command(app, "message", "Show a text on the reader's display", run, Message);
    msg->add_option("TEXT", a.text, "At most 32 characters")->required();
    msg->add_option("--time", a.seconds, "Seconds to show it (default 5)");
    // Shares its field with the ID of the users commands; Message sees an empty field as the
    // absence of --user.
    msg->add_option("--user", a.id,
                    "Leave the message for this user instead: the reader shows it at that user's next "
                    "verification");

    CLI::App* door = app.add_subcommand("door", "Unlock or relock the door");
    door->require_subcommand(1);
    // The lambdas fix the direction, because Door takes a flag that the type expected by Command
    // has no room for.
    Command(*door, "unlock", "Unlock the door", run, [](Context& c) { return Door(c, true); })
        ->add_flag("--hold", a.hold, "Stay unlocked until relocked (default: for the lock time)");
    Command(*door, "relock", "Relock the door now", run, [](Context& c) { return Door(c, false); });

    CLI::App* beep = Command(app, "beep", "Sound the reader's beeper", run, Beep);
    beep->add_option("--length", a.length, "Length of each beep (default 1)");
    beep->add_option("--count", a.beeps, "Number of beeps (default 1)");

    CLI::App* raw = Command(app, "raw", "Send one command code with a payload; print the reply", run, Raw);
    raw->add_option("CODE", a.code, "Command code, 0 to 255")->required();
    // Bound to a vector, so the payload may be split over several arguments or left out.
    raw->add_option("HEX", a.hex, "Payload bytes in hexadecimal");

    CLI::App* ping = Command(app, "ping", "Send ICMP echo requests to a line's network adaptor", run, Ping);
    ping->add_option("HOST", a.host, "Dotted IPv4 address")->required();
    // The --count of `ping`, `beep` and `datalog follow` are bound to three different fields,
    // because their defaults and ranges differ.
    ping->add_option("--count", a.pings, "Echo requests to send (default 3)");
}

}  // namespace Tarnwick::RdrAccess::Tool
