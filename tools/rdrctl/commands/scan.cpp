// rdrctl scan: which readers answer on a line, and what they are.
#include "tools/rdrctl/commands/scan.h"

#include <CLI/CLI.hpp>

#include "json_finger.h"
#include "tools/rdrctl/commands/groups.h"
#include "tools/rdrctl/commands/reader_support.h"
#include "tools/rdrctl/registry.h"

namespace Tarnwick::RdrAccess::Tool {
namespace {

// What a reader found says about itself; the fields are null when it does
// not answer the question.
Json Describe(Line& line, const FoundReader& f, uint32_t retries) {
    // The address, family and check come from the scan itself, so they are filled in whatever the
    // reader answers next. The other three keys are created here as null, which gives every entry
    // the same set of keys.
    Json j{{"address", f.address},
           {"family", f.finger ? "finger" : "hand"},
           {"model", nullptr},
           {"serialNumber", nullptr},
           {"firmware", nullptr},
           {"check", FcsWord(f.fcs)}};
    const FoundReaderInfo info = AskFoundReader(line.Network(), f, retries);
    // When neither part of the answer is set, both branches are skipped and the nulls above stay.
    if (info.finger) {
        const Json i = MLReaderInfoToJson(*info.finger);
        j["model"] = i["model"];
        j["serialNumber"] = i["serialNumber"];
        // Finger readers report this as flashVersion and hand readers as firmwareVersion; both go
        // under "firmware" so that one table column serves the two families.
        j["firmware"] = i["flashVersion"];
    } else if (info.hand) {
        const Json i = ReaderInfoToJson(*info.hand);
        j["model"] = i["model"];
        j["serialNumber"] = i["serialNumber"];
        j["firmware"] = i["firmwareVersion"];
    }
    return j;
}

// A string is taken out with get because dump would put quotes round it; a number goes through
// dump, so address 5 becomes "5". Null becomes "-", which keeps the column filled.
std::string Cell(const Json& v) {
    if (v.is_null()) return "-";
    return v.is_string() ? v.get<std::string>() : v.dump();
}

// Text as long as the width or longer comes back whole, never cut, so a long model name pushes the
// later columns of its row to the right.
std::string Pad(std::string text, size_t width) {
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

int Scan(Context& ctx, const ScanOptions& o, const CLI::App& root) {
    // Has to come before the line is opened and scanned: a bare --checksum changes
    // ctx.line.checksum, which ScanLine reads to pick the frame check.
    ApplyScanChecksum(ctx, o, true);
    auto line = Line::Open(ctx.line);
    const std::vector<FoundReader> found = ScanLine(ctx, *line, o, ScanTimeout(ctx, root));
    Json readers = Json::array();
    // The readers are questioned only after the sweep has finished, over the same open line and
    // with the line's own retry count.
    for (const FoundReader& f : found) readers.push_back(Describe(*line, f, ctx.line.retries));
    line->CheckWriters();
    std::string text;
    if (readers.empty()) {
        text = "no reader answered\n";
    } else {
        // The pad widths below follow this heading: "address" and two spaces make 9, "family" and
        // two make 8, then 16, 12 and 12. A change to one needs the same change to the other.
        text = "address  family  model           serial      firmware    check\n";
        for (const Json& r : readers) {
            text += Pad(Cell(r["address"]), 9) + Pad(Cell(r["family"]), 8) + Pad(Cell(r["model"]), 16) +
                    Pad(Cell(r["serialNumber"]), 12) + Pad(Cell(r["firmware"]), 12) + Cell(r["check"]) + "\n";
        }
        text += std::to_string(readers.size()) + " reader(s) answered\n";
    }
    Print(ctx, Json{{"readers", readers}}, text);
    // An empty line is a valid result, so the exit code is the same as when readers were found.
    return kExitOk;
}

}  // namespace

const char* FcsWord(KYR_FCS_TYPE fcs) { return LineScanCheckName(fcs); }

void AddScanOptions(CLI::App* command, ScanOptions& o) {
    // The value is optional, so checks is empty both for a bare --checksum and for none at all;
    // checksGiven tells the two apart. The callback keeps a reference to the options, which must
    // therefore outlive the parsing.
    command
        ->add_option_function<std::string>(
            "--checksum",
            [&o](const std::string& v) {
                o.checks = v;
                o.checksGiven = true;
            },
            "The readers' frames carry the 8-bit checksum; `--checksum both` tries the CRC and the checksum "
            "at every address")
        ->expected(0, 1)
        ->check(CLI::IsMember({"", "both"}))
        ->option_text("[both]");
}

void ApplyScanChecksum(Context& ctx, const ScanOptions& o, bool scanning) {
    if (o.checksGiven && o.checks.empty()) ctx.line.checksum = true;
    if (o.checks == "both" && !scanning) throw UsageError("--checksum both: only with --all (or scan)");
}

// Looks at whether the option was given and not at its value, so a --timeout equal to the line's
// default still overrides the scan's short one.
uint32_t ScanTimeout(const Context& ctx, const CLI::App& root) {
    const CLI::Option* timeout = root.get_option_no_throw("--timeout");
    return timeout != nullptr && timeout->count() > 0 ? ctx.line.timeoutMs : kLineScanTimeoutMs;
}

std::vector<FoundReader> ScanLine(Context& ctx, Line& line, const ScanOptions& o, uint32_t timeoutMs) {
    LineScanOptions scan;
    scan.checks = {ctx.line.checksum ? KYR_CHECKSUM : KYR_CRC};
    // Replaces the single check chosen above, so with "both" the line's own setting no longer
    // matters.
    if (o.checks == "both") scan.checks = {KYR_CRC, KYR_CHECKSUM};
    scan.timeoutMs = timeoutMs;
    Progress progress(true, ctx.err, "scanning the line", "address", kLineScanAddresses);
    // Returning true lets the scan go on; an interrupt leaves through StopIfInterrupted instead,
    // with a message such as "2 reader(s) found before address 7 (hand readers)".
    scan.before = [](uint8_t address, bool finger, size_t found) {
        StopIfInterrupted("scan", std::to_string(found) + " reader(s) found before address " +
                                      std::to_string(address) + (finger ? " (finger readers)" : " (hand readers)"));
        return true;
    };
    scan.step = [&progress](size_t done) { progress.Step(done); };
    // The qualified name picks the line library's function and not this wrapper of the same name.
    // The callback's reference to progress holds because progress lives until this call returns.
    return RdrAccess::ScanLine(line.Network(), scan);
}

void RegisterScan(Registry& reg) {
    ScanOptions& o = reg.Options<ScanOptions>();
    CLI::App& root = reg.Root();
    // The action runs after this function has returned, so it captures references to the
    // registry's options and root, not to locals.
    CLI::App* scan = reg.Command(root, "scan",
                                 "Poll every address of the line and list the readers that answer: address, "
                                 "family, model, serial number, firmware and frame check",
                                 [&o, &root](Context& ctx) { return Scan(ctx, o, root); });
    AddScanOptions(scan, o);
}

}  // namespace Tarnwick::RdrAccess::Tool
