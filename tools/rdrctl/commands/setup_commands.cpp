// rdrctl setup, ext-setup, timezones and bells: records read and written as
// JSON files, each a group of a get and a put.
#include <CLI/CLI.hpp>

#include "json_finger_users.h"
#include "tools/rdrctl/commands/groups.h"
#include "tools/rdrctl/commands/reader_support.h"
#include "tools/rdrctl/registry.h"

namespace Tarnwick::RdrAccess::Tool {
namespace {

struct FileOptions {
    std::string output;  // get: -o
    std::string file;    // put: FILE
};

// A record of one reader read and written whole: how its family reads it,
// writes it and turns it into JSON and back.
template <class R, class Record>
struct RecordCodec {
    const char* command;  // "setup", "ext-setup"
    const char* what;     // "setup", "extended setup"
    int32_t (*get)(R&, Record&);  // null: the reader cannot report it
    int32_t (*put)(R&, Record&);
    Json (*toJson)(const Record&, const Context&);
    void (*fromJson)(const Json&, Record&);
    // Whether a put can move the reader to another address (the setup).
    bool readdresses = false;
};

template <class R, class Record>
Action GetRecord(const RecordCodec<R, Record>& c, const FileOptions& o) {
    return [c, &o](Context& ctx) {
        return WithReaderOf<R>(ctx, [&](R& r) {
            Record s;
            ExpectOf(std::string(c.command) + " get", r, c.get(r, s));
            Emit(ctx, c.toJson(s, ctx), o.output, std::string(c.what) + " of " + Who(r));
        });
    };
}

template <class R, class Record>
Action PutRecord(const RecordCodec<R, Record>& c, const FileOptions& o) {
    return [c, &o](Context& ctx) {
        const std::string command = std::string(c.command) + " put";
        const Json j = LoadJsonFile(o.file);
        // The whole file is checked before anything is sent.
        Record probe;
        ConvertFile(o.file, j, [&](const Json& v) { c.fromJson(v, probe); });
        return WithReaderOf<R>(ctx, [&](R& r) {
            Record s = probe;
            if (c.get != nullptr) {
                // What the file leaves out (masked passwords above all) stays as the reader has it.
                s = Record{};
                ExpectOf(command + ": reading the reader's " + c.what, r, c.get(r, s));
                ConvertFile(o.file, j, [&](const Json& v) { c.fromJson(v, s); });
            }
            const uint8_t before = r.GetAddress();
            const std::string who = Who(r);
            ExpectOf(command, r, c.put(r, s));
            Json done{{"address", before}, {"written", true}};
            std::string text = std::string(c.what) + " written to " + who + "\n";
            if (c.readdresses) {
                done["newAddress"] = r.GetAddress();
                if (r.GetAddress() != before) {
                    text += "the reader now answers at address " + std::to_string(r.GetAddress()) + "\n";
                }
            }
            Print(ctx, done, text);
        });
    };
}

// The records of each family.
const RecordCodec<CKyrHandReader, KYR_SETUP_DATA> kHandSetup{
    "setup", "setup", [](CKyrHandReader& r, KYR_SETUP_DATA& s) { return r.CmdGetSetup(s); },
    [](CKyrHandReader& r, KYR_SETUP_DATA& s) { KYR_STATUS st; return r.CmdPutSetup(s, &st); },
    [](const KYR_SETUP_DATA& s, const Context& ctx) { return SetupToJson(s, ctx.showSecrets); }, SetupFromJson, true};
const RecordCodec<CKyrFingerReader, KYR_ML_SETUP> kFingerSetup{
    "setup", "setup", [](CKyrFingerReader& r, KYR_ML_SETUP& s) { return r.CmdGetSetup(s); },
    [](CKyrFingerReader& r, KYR_ML_SETUP& s) { KYR_ML_STATUS st; return r.CmdPutSetup(s, &st); },
    [](const KYR_ML_SETUP& s, const Context& ctx) { return MLSetupToJson(s, ctx.showSecrets); }, MLSetupFromJson,
    true};
const RecordCodec<CKyrHandReader, KYR_EXT_SETUP_DATA> kExtSetup{
    "ext-setup", "extended setup", [](CKyrHandReader& r, KYR_EXT_SETUP_DATA& s) { return r.CmdGetExtSetup(s); },
    [](CKyrHandReader& r, KYR_EXT_SETUP_DATA& s) { KYR_STATUS st; return r.CmdPutExtSetup(s, &st); },
    [](const KYR_EXT_SETUP_DATA& s, const Context&) { return ExtSetupToJson(s); }, ExtSetupFromJson};
const RecordCodec<CKyrHandReader, KYR_TIME_ZONE_TABLE> kTimeZones{
    "timezones", "time zones", [](CKyrHandReader& r, KYR_TIME_ZONE_TABLE& t) { return r.CmdGetTimeZones(t); },
    [](CKyrHandReader& r, KYR_TIME_ZONE_TABLE& t) { KYR_STATUS st; return r.CmdPutTimeZones(t, &st); },
    [](const KYR_TIME_ZONE_TABLE& t, const Context&) { return TimeZonesToJson(t); }, TimeZonesFromJson};
// Readers take a bell schedule but have no command that reports it: the
// put does not read it first, and the get prints a template.
const RecordCodec<CKyrHandReader, KYR_BELL_SCHEDULE_TABLE> kBells{
    "bells", "bell schedule", nullptr,
    [](CKyrHandReader& r, KYR_BELL_SCHEDULE_TABLE& t) { KYR_STATUS st; return r.CmdPutBellSchedule(t, &st); },
    [](const KYR_BELL_SCHEDULE_TABLE& t, const Context&) { return BellsToJson(t); }, BellsFromJson};

Action BellsTemplate(const FileOptions& o) {
    return [&o](Context& ctx) {
        std::fprintf(ctx.err,
                     "rdrctl: note: readers cannot report their bell schedule; this is a template with one "
                     "example bell (08:00 on weekdays) to edit and send with `bells put`\n");
        KYR_BELL_SCHEDULE_TABLE t;
        Json j = kBells.toJson(t, ctx);
        j["bells"].push_back(Json{{"time", "08:00"}, {"duration", 5}, {"days", DaysToJson(0x3E)}});
        Emit(ctx, j, o.output, "bell schedule template");
        return kExitOk;
    };
}

// The group NAME with `get` (-o FILE) and `put FILE`.
void GetPut(Registry& reg, const std::string& name, const std::string& what, FamilyActions get,
            FamilyActions put, FileOptions& o, const std::string& getHelp = {}) {
    CLI::App* g = reg.Group(reg.Root(), name, "Read or write the " + what + " (JSON files)");
    CLI::App* gg = reg.Command(*g, "get", getHelp.empty() ? "Read the " + what : getHelp, std::move(get));
    reg.Output(gg, o.output, "Write the JSON to this file");
    CLI::App* pp = reg.Command(*g, "put", "Write the " + what + " from a JSON file", std::move(put));
    pp->add_option("FILE", o.file, "JSON file (\"-\" for standard input)")->required();
}

}  // namespace

void RegisterSetup(Registry& reg) {
    FileOptions& o = reg.Options<FileOptions>();
    GetPut(reg, "setup", "setup", {GetRecord(kHandSetup, o), GetRecord(kFingerSetup, o)},
           {PutRecord(kHandSetup, o), PutRecord(kFingerSetup, o)}, o);
}

void RegisterExtSetup(Registry& reg) {
    FileOptions& o = reg.Options<FileOptions>();
    GetPut(reg, "ext-setup", "extended setup", {GetRecord(kExtSetup, o), nullptr}, {PutRecord(kExtSetup, o), nullptr},
           o);
}

void RegisterTimeZones(Registry& reg) {
    FileOptions& o = reg.Options<FileOptions>();
    GetPut(reg, "timezones", "time-zone table and holidays", {GetRecord(kTimeZones, o), nullptr},
           {PutRecord(kTimeZones, o), nullptr}, o);
}

void RegisterBells(Registry& reg) {
    FileOptions& o = reg.Options<FileOptions>();
    // The template is the same on every line.
    GetPut(reg, "bells", "bell schedule", {BellsTemplate(o), BellsTemplate(o)}, {PutRecord(kBells, o), nullptr}, o,
           "Print a bell schedule template to edit (readers cannot report their bell schedule)");
}

}  // namespace Tarnwick::RdrAccess::Tool
