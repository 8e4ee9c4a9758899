// rdrctl status, status clear and info: what a reader reports about itself.
#include <CLI/CLI.hpp>
#include <map>

#include "json_finger.h"
#include "rdraccess/finger_controls.h"
#include "tools/rdrctl/commands/groups.h"
#include "tools/rdrctl/commands/reader_support.h"
#include "tools/rdrctl/commands/scan.h"
#include "tools/rdrctl/registry.h"

namespace Tarnwick::RdrAccess::Tool {
namespace {

// One object serves both `status` and `status clear`: the code matters only to clear, and the
// other fields to status, although clear also reads scan for a --checksum given before it.
struct StatusOptions {
    KYR_ML_STATUS_CLEAR_CODE clearCode = KYR_ML_CLEAR_COLD_BOOT_STATUS;
    bool all = false;  // every reader that answers on the line
    ScanOptions scan;
};

// A status as JSON, and as one line of text with the flags set.
struct StatusText {
    Json json;
    std::string text;
};

// Works for both families because their status records share sysStat0 and sysStat1. The third byte
// differs (monStat for a hand reader, sysStat2 for a finger reader), so the caller passes it in.
// The names are those of the flags that are set; an empty list prints as "(none)".
template <class S>
StatusText FormatStatus(const CKyrReader& r, const Json& status, const std::vector<std::string>& names, const S& s,
                        const uint8_t& third, const std::string& head) {
    Json j{{"address", r.GetAddress()}};
    j.update(status);
    std::string text = head + " " + ToHex(&s.sysStat0, 1) + " " + ToHex(&s.sysStat1, 1) + " " + ToHex(&third, 1) +
                       "\n  set:";
    for (const auto& n : names) text += " " + n;
    if (names.empty()) text += " (none)";
    return {j, text + "\n"};
}

StatusText FormatHandStatus(const CKyrHandReader& r, const KYR_STATUS& s) {
    return FormatStatus(r, StatusToJson(s), StatusFlagNames(s), s, s.monStat, Who(r) + ": status");
}

StatusText FormatFingerStatus(const CKyrFingerReader& r, const KYR_ML_STATUS& s, const std::string& head) {
    return FormatStatus(r, MLStatusToJson(s), MLStatusFlagNames(s), s, s.sysStat2, head);
}

// For a command about a single reader, which prints at once. AllStatus takes the formatted text
// and JSON instead, as it gathers many readers into one document.
template <class S>
void PrintStatus(Context& ctx, const CKyrReader& r, const Json& status, const std::vector<std::string>& names,
                 const S& s, const uint8_t& third, const std::string& head) {
    const StatusText st = FormatStatus(r, status, names, s, third, head);
    Print(ctx, st.json, st.text);
}

void PrintHandStatus(Context& ctx, const CKyrHandReader& r, const KYR_STATUS& s) {
    PrintStatus(ctx, r, StatusToJson(s), StatusFlagNames(s), s, s.monStat, Who(r) + ": status");
}

void PrintFingerStatus(Context& ctx, const CKyrFingerReader& r, const KYR_ML_STATUS& s, const std::string& head) {
    PrintStatus(ctx, r, MLStatusToJson(s), MLStatusFlagNames(s), s, s.sysStat2, head);
}

int HandStatus(Context& ctx) {
    return WithHandReader(ctx, [&](Line&, CKyrHandReader& r) {
        KYR_STATUS s;
        // A failed result ends the command here, so a status that was not filled in is never
        // printed.
        Expect("status", r, r.CmdGetStatus(&s));
        PrintHandStatus(ctx, r, s);
    });
}

int FingerStatus(Context& ctx) {
    return WithFingerReader(ctx, [&](CKyrFingerReader& r) {
        KYR_ML_STATUS s;
        ExpectFinger("status", r, r.CmdGetStatus(&s));
        PrintFingerStatus(ctx, r, s, Who(r) + ": status");
    });
}

// The status of every reader that answers on the line, each with its kind
// and frame check; a reader found that then fails its status is listed
// with the failure, and the command fails.
int AllStatus(Context& ctx, const StatusOptions& o, const CLI::App& root) {
    // Opens the line itself and does not go through WithHandReader or WithFingerReader, since one
    // open line has to serve readers of both families.
    auto line = Line::Open(ctx.line);
    const std::vector<FoundReader> found = ScanLine(ctx, *line, o.scan, ScanTimeout(ctx, root));
    Json readers = Json::array();
    std::string text;
    std::string failed;
    for (const FoundReader& f : found) {
        StatusText st;
        // The try covers one reader at a time, so a reader that fails does not keep the rest from
        // being asked.
        try {
            if (f.finger) {
                CKyrFingerReader r(&line->Network(), f.address);
                r.SetRetries(ctx.line.retries);
                // Uses the check the reader answered with during the scan, which can differ from
                // the line's own after "--checksum both".
                r.SetFcsType(f.fcs);
                KYR_ML_STATUS s;
                ExpectFinger("status", r, r.CmdGetStatus(&s));
                st = FormatFingerStatus(r, s, Who(r) + ": status");
            } else {
                CKyrHandReader r(&line->Network(), f.address);
                r.SetRetries(ctx.line.retries);
                r.SetFcsType(f.fcs);
                KYR_STATUS s;
                Expect("status", r, r.CmdGetStatus(&s));
                st = FormatHandStatus(r, s);
            }
        } catch (const ReaderFailure& e) {
            // After an interrupt the failure is passed on; otherwise it would be listed as this
            // reader's fault and the loop would go on to the next one.
            if (Interrupted()) throw;
            st.json = Json{{"address", f.address}, {"error", e.what()}};
            st.text = std::string(e.what()) + "\n";
            // Only the first failure is kept for the command's final message; later ones still
            // appear in their own entries.
            if (failed.empty()) failed = e.what();
        }
        // Set after the try block so that failed entries carry the family and check as well.
        st.json["family"] = f.finger ? "finger" : "hand";
        st.json["check"] = FcsWord(f.fcs);
        readers.push_back(st.json);
        text += st.text;
    }
    line->CheckWriters();
    if (found.empty()) text = "no reader answered\n";
    Print(ctx, Json{{"readers", readers}}, text);
    // Thrown only after printing, so the results are not lost. With three readers found and one
    // failing, all three entries come out and the command then fails with that one's message.
    if (!failed.empty()) throw ReaderFailure("status --all: " + failed, 0, 0, 0);
    return kExitOk;
}

int FingerStatusClear(Context& ctx, const StatusOptions& o) {
    // "status clear --checksum": the option is the status command's, as below it.
    ApplyScanChecksum(ctx, o.scan, false);
    // The code was already turned into the enum while the command line was parsed, so no unknown
    // word gets this far.
    const KYR_ML_STATUS_CLEAR_CODE code = o.clearCode;
    return WithFingerReader(ctx, [&](CKyrFingerReader& r) {
        KYR_ML_STATUS s;
        // The clear command itself returns a status, so what is printed comes from the same
        // exchange and no second request is sent.
        ExpectFinger("status clear", r, r.CmdStatusClear(code, &s));
        PrintFingerStatus(ctx, r, s, Who(r) + ": cleared; status");
    });
}

// The two overloads differ in the reader's class, which lets the Info template below call InfoOf
// without knowing the family.
Json InfoOf(CKyrHandReader& r) {
    KYR_READER_INFO info;
    Expect("info", r, r.CmdGetReaderInfo(info));
    return ReaderInfoToJson(info);
}

Json InfoOf(CKyrFingerReader& r) {
    KYR_ML_READER_INFO info;
    ExpectFinger("info", r, r.CmdGetReaderInfo(info));
    return MLReaderInfoToJson(info);
}

template <class R>
int Info(Context& ctx) {
    return WithReaderOf<R>(ctx, [&](R& r) {
        // The address goes in first because it comes from the reader object; update then merges in
        // the fields the reader reported.
        Json j{{"address", r.GetAddress()}};
        j.update(InfoOf(r));
        Print(ctx, j);
    });
}

}  // namespace

void RegisterStatus(Registry& reg) {
    StatusOptions& o = reg.Options<StatusOptions>();
    CLI::App& root = reg.Root();
    // With --all the line's family does not matter: every reader found is asked.
    const auto either = [&o, &root](Context& ctx) {
        // Passing o.all as the scanning argument is what refuses "--checksum both" for a single
        // reader. It runs before either branch because a bare --checksum must be in ctx.line
        // before the line is opened.
        ApplyScanChecksum(ctx, o.scan, o.all);
        if (o.all) return AllStatus(ctx, o, root);
        return ctx.line.family == KYR_FAMILY_MERLIN ? FingerStatus(ctx) : HandStatus(ctx);
    };
    // The same action is given for both families, as it chooses between them itself when it runs.
    CLI::App* status = reg.Command(root, "status", "Show the reader's status flags", {either, either});
    status->add_flag("--all", o.all,
                     "The status of every reader that answers on the line (polls every address, as scan does)");
    AddScanOptions(status, o.scan);
    CLI::App* clear = reg.Command(*status, "clear", "Clear a status condition of a finger reader",
                                  FingerOnly(o, FingerStatusClear));
    // Words and digits lead to the same codes, so "tamper" and "2" both give
    // KYR_ML_CLEAR_TAMPER_STATUS; anything outside the table is refused during parsing, before the
    // line is opened.
    clear->add_option("CODE", o.clearCode, "cold-boot, user-modified, tamper or duress (or 0 to 3)")
        ->required()
        ->transform(CLI::CheckedTransformer(std::map<std::string, KYR_ML_STATUS_CLEAR_CODE>{
            {"cold-boot", KYR_ML_CLEAR_COLD_BOOT_STATUS},
            {"user-modified", KYR_ML_CLEAR_USER_MODIFIED_STATUS},
            {"tamper", KYR_ML_CLEAR_TAMPER_STATUS},
            {"duress", KYR_ML_CLEAR_DURESS_DETECTED_STATUS},
            {"0", KYR_ML_CLEAR_COLD_BOOT_STATUS},
            {"1", KYR_ML_CLEAR_USER_MODIFIED_STATUS},
            {"2", KYR_ML_CLEAR_TAMPER_STATUS},
            {"3", KYR_ML_CLEAR_DURESS_DETECTED_STATUS}}));
}

void RegisterInfo(Registry& reg) {
    // The order of the pair matters: the hand reader's action comes first, then the finger
    // reader's.
    reg.Command(reg.Root(), "info", "Show what the reader reports about itself",
                {Info<CKyrHandReader>, Info<CKyrFingerReader>});
}

}  // namespace Tarnwick::RdrAccess::Tool
