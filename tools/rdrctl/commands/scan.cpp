// rdrctl scan: which readers answer on a line, and what they are.
#include "tools/rdrctl/commands/scan.h"

#include <CLI/CLI.hpp>

#include "json_finger.h"
#include "rdraccess/handle_channel.h"
#include "tools/rdrctl/commands/groups.h"
#include "tools/rdrctl/commands/reader_support.h"
#include "tools/rdrctl/registry.h"

namespace Tarnwick::RdrAccess::Tool {
namespace {

// The wait for a reply at each address when --timeout is not given: a
// reader answers a status within a few milliseconds, and a line of 287
// addresses polled once each is then scanned in well under a minute.
constexpr uint32_t kScanTimeoutMs = 100;

// The line's receive time-out set to `ms` while it lives.
class TimeoutFor {
public:
    TimeoutFor(Line& line, uint32_t ms) : m_com(line.Network().GetCom()) {
        if (m_com == nullptr) return;
        m_was = m_com->LibGetRxTimeout();
        m_com->SetRxTimeout(ms);
    }
    ~TimeoutFor() {
        if (m_com != nullptr) m_com->SetRxTimeout(m_was);
    }
    TimeoutFor(const TimeoutFor&) = delete;
    TimeoutFor& operator=(const TimeoutFor&) = delete;

private:
    CKyrComHandle* m_com;
    uint32_t m_was = 0;
};

template <class R>
bool Answers(Line& line, uint8_t address, KYR_FCS_TYPE fcs) {
    R probe(&line.Network(), address);
    probe.SetRetries(1);
    probe.SetFcsType(fcs);
    return probe.CmdGetStatus() == 1;
}

// What a reader found says about itself; the fields are null when it does
// not answer the question.
Json Describe(Line& line, const FoundReader& f, uint32_t retries) {
    Json j{{"address", f.address},
           {"family", f.finger ? "finger" : "hand"},
           {"model", nullptr},
           {"serialNumber", nullptr},
           {"firmware", nullptr},
           {"check", FcsWord(f.fcs)}};
    if (f.finger) {
        CKyrFingerReader r(&line.Network(), f.address);
        r.SetRetries(retries);
        r.SetFcsType(f.fcs);
        KYR_ML_READER_INFO info;
        if (r.CmdGetReaderInfo(info) != 1) return j;
        const Json i = MLReaderInfoToJson(info);
        j["model"] = i["model"];
        j["serialNumber"] = i["serialNumber"];
        j["firmware"] = i["flashVersion"];
    } else {
        CKyrHandReader r(&line.Network(), f.address);
        r.SetRetries(retries);
        r.SetFcsType(f.fcs);
        KYR_READER_INFO info;
        if (r.CmdGetReaderInfo(info) != 1) return j;
        const Json i = ReaderInfoToJson(info);
        j["model"] = i["model"];
        j["serialNumber"] = i["serialNumber"];
        j["firmware"] = i["firmwareVersion"];
    }
    return j;
}

std::string Cell(const Json& v) {
    if (v.is_null()) return "-";
    return v.is_string() ? v.get<std::string>() : v.dump();
}

std::string Pad(std::string text, size_t width) {
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

int Scan(Context& ctx, const ScanOptions& o, const CLI::App& root) {
    ApplyScanChecksum(ctx, o, true);
    auto line = Line::Open(ctx.line);
    const std::vector<FoundReader> found = ScanLine(ctx, *line, o, ScanTimeout(ctx, root));
    Json readers = Json::array();
    for (const FoundReader& f : found) readers.push_back(Describe(*line, f, ctx.line.retries));
    line->CheckWriters();
    std::string text;
    if (readers.empty()) {
        text = "no reader answered\n";
    } else {
        text = "address  family  model           serial      firmware    check\n";
        for (const Json& r : readers) {
            text += Pad(Cell(r["address"]), 9) + Pad(Cell(r["family"]), 8) + Pad(Cell(r["model"]), 16) +
                    Pad(Cell(r["serialNumber"]), 12) + Pad(Cell(r["firmware"]), 12) + Cell(r["check"]) + "\n";
        }
        text += std::to_string(readers.size()) + " reader(s) answered\n";
    }
    Print(ctx, Json{{"readers", readers}}, text);
    return kExitOk;
}

}  // namespace

const char* FcsWord(KYR_FCS_TYPE fcs) { return fcs == KYR_CHECKSUM ? "checksum" : "crc"; }

void AddScanOptions(CLI::App* command, ScanOptions& o) {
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

uint32_t ScanTimeout(const Context& ctx, const CLI::App& root) {
    const CLI::Option* timeout = root.get_option_no_throw("--timeout");
    return timeout != nullptr && timeout->count() > 0 ? ctx.line.timeoutMs : kScanTimeoutMs;
}

std::vector<FoundReader> ScanLine(Context& ctx, Line& line, const ScanOptions& o, uint32_t timeoutMs) {
    std::vector<KYR_FCS_TYPE> checks{ctx.line.checksum ? KYR_CHECKSUM : KYR_CRC};
    if (o.checks == "both") checks = {KYR_CRC, KYR_CHECKSUM};
    constexpr size_t kHandAddresses = 254;  // 0 to 254 but the broadcast address
    constexpr size_t kFingerAddresses = 33;  // 0 to 32
    Progress progress(true, ctx.err, "scanning the line", "address", kHandAddresses + kFingerAddresses);
    std::vector<FoundReader> found;
    size_t done = 0;
    TimeoutFor quick(line, timeoutMs);
    for (const bool finger : {false, true}) {
        const unsigned last = finger ? 32 : 254;
        for (unsigned a = 0; a <= last; ++a) {
            if (!finger && a == KYR_BROADCAST_ADDRESS) continue;
            StopIfInterrupted("scan", std::to_string(found.size()) + " reader(s) found before address " +
                                          std::to_string(a) + (finger ? " (finger readers)" : " (hand readers)"));
            const auto address = static_cast<uint8_t>(a);
            for (const KYR_FCS_TYPE fcs : checks) {
                const bool answered = finger ? Answers<CKyrFingerReader>(line, address, fcs)
                                             : Answers<CKyrHandReader>(line, address, fcs);
                if (!answered) continue;
                found.push_back({address, finger, fcs});
                break;
            }
            progress.Step(++done);
        }
    }
    return found;
}

void RegisterScan(Registry& reg) {
    ScanOptions& o = reg.Options<ScanOptions>();
    CLI::App& root = reg.Root();
    CLI::App* scan = reg.Command(root, "scan",
                                 "Poll every address of the line and list the readers that answer: address, "
                                 "family, model, serial number, firmware and frame check",
                                 [&o, &root](Context& ctx) { return Scan(ctx, o, root); });
    AddScanOptions(scan, o);
}

}  // namespace Tarnwick::RdrAccess::Tool
