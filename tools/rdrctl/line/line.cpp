// rdrctl: the line options and the line they open, through the table of
// transports and the line library.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <map>

#include "tools/rdrctl/line/transport.h"
#include "rdraccess/traffic_log.h"

namespace Tarnwick::RdrAccess::Tool {
namespace {

// Every transport, in the order of the help.
const LineTransport* const kTransports[] = {&kSerialLine, &kTcpLine, &kSimLine, &kModemLine};

// "no line given: use --serial PATH, ... or --sim" (`none`), else "give
// only one of --serial, ... and --sim".
std::string TransportRefusal(bool none) {
    // The table keeps the order of the help, so a copy is sorted by `listed`; this puts --modem
    // (2) before --sim (3).
    std::vector<const LineTransport*> rows(std::begin(kTransports), std::end(kTransports));
    std::sort(rows.begin(), rows.end(), [](auto* a, auto* b) { return a->listed < b->listed; });
    std::string text = none ? "no line given: use " : "give only one of ";
    for (size_t i = 0; i < rows.size(); ++i) {
        // The last row gets the closing word, those between a comma: "give only one of --serial,
        // --tcp, --modem and --sim".
        if (i != 0) text += i + 1 == rows.size() ? (none ? " or " : " and ") : ", ";
        text += none ? rows[i]->usage : rows[i]->option;
    }
    return text;
}

// The line of a SharedLine, while one lives.
std::shared_ptr<OpenedLine> g_shared;

}  // namespace

CLI::Option* AddLineOptions(CLI::App& app, LineOptions& o) {
    const std::string line = "Line";
    for (const LineTransport* t : kTransports) t->addOptions(app, o, line);
    // The range keeps the address within the uint8_t that Line::Reader casts it to. It still lets
    // 170 through, and finger addresses above 32; Line::Open puts the address and the family
    // together to LineAddressProblem, once both are parsed.
    app.add_option("--addr", o.address,
                   "Reader address, 0 to 254 except 170, 0 to 32 for finger readers (default 1)")
        ->check(CLI::Range(0, 254))
        ->group(line);
    app.add_option("--retries", o.retries, "Attempts per command (default 3)")
        ->check(CLI::Range(1, 20))
        ->group(line);
    app.add_option("--timeout", o.timeoutMs, "Receive time-out in ms (default 2000)")
        ->check(CLI::Range(10, 600000))
        ->group(line);
    // The option text is more than help: PrintCompletionWords in main.cpp picks out options by the
    // '|' in it, so a new family needs its word both here and in the map.
    CLI::Option* family = app.add_option("--family", o.family, "Reader family: kestrel (hand, basic user records), oriole "
                                                "(hand, extended user records) or merlin (finger); default kestrel")
        ->transform(CLI::CheckedTransformer(std::map<std::string, KYR_FAMILY>{
            {"kestrel", KYR_FAMILY_KESTREL}, {"oriole", KYR_FAMILY_ORIOLE}, {"merlin", KYR_FAMILY_MERLIN}}))
        ->option_text("kestrel|oriole|merlin")
        ->group(line);
    app.add_flag("--checksum", o.checksum,
                 "The readers' frames carry the 8-bit checksum instead of the CRC (a reader setting; "
                 "with --sim, the simulated readers' too)")
        ->group(line);
    app.add_option("--prev-datalog", o.prevDatalog,
                   "What the hand readers' previous-record command does with the read pointer: keeps it "
                   "(default) or rewinds it; a lost datalog reply is recovered by it")
        ->transform(CLI::CheckedTransformer(std::map<std::string, KYR_PREV_DATALOG_MODE>{
            {"keeps", KYR_PREV_DATALOG_KEEPS}, {"rewinds", KYR_PREV_DATALOG_REWINDS}}))
        ->option_text("keeps|rewinds")
        ->group(line);
    // An empty file name would leave the log unwritten without a word.
    const CLI::Validator fileName([](std::string& v) { return v.empty() ? std::string("no file name") : ""; }, "");
    app.add_option("--trace", o.trace, "Write the traffic log to FILE (the setup, with its passwords, is left out)")
        ->check(fileName)
        ->group(line);
    app.add_option("--capture", o.capture,
                   "Write every frame both ways to FILE in pcap form (secrets masked as in the traffic log)")
        ->check(fileName)
        ->group(line);
    return family;
}

void ThrowLineFailure(const LineFailure& f, const LineOptions& o) {
    // The cases split by who can mend them: a wrong option becomes a UsageError, a line or device
    // that failed a ReaderFailure with the library's codes. `field` is the option's name without
    // its dashes, so it must match a registered option for the text to make sense.
    switch (f.error) {
        case LineError::NoTransport:
        case LineError::TooManyTransports:
            throw UsageError(TransportRefusal(f.error == LineError::NoTransport));
        case LineError::BadAddress:
            throw UsageError("--addr " + f.reason);
        case LineError::NoNumber:
            throw UsageError("--modem needs --dial NUMBER");
        case LineError::BadNumber:
        case LineError::Capture:
            throw UsageError("--" + f.field + ": " + f.reason);
        case LineError::NoModem:
        case LineError::Channel:
        case LineError::Modem: {
            // The value as it was given (a --tcp text without its port too).
            const std::string value = f.field == "tcp" ? o.tcp : f.value;
            throw ReaderFailure("--" + f.field + " " + value + ": " + f.reason, f.readerError, f.code, 0);
        }
        default:
            throw ReaderFailure("--" + f.field + ": " + f.reason, f.readerError, f.code, 0);
    }
}

std::unique_ptr<Line> Line::Open(const LineOptions& o, const std::vector<uint8_t>& simAddresses,
                                 const std::vector<uint8_t>& simFingerAddresses) {
    // A shared line skips the choice of transport, the address check and the output files, which
    // were dealt with when it was opened. The options are still stored, because Reader and
    // FingerReader take their address from them and CheckWriters the trace name.
    if (g_shared) {
        std::unique_ptr<Line> line(new Line());
        line->m_options = o;
        line->m_line = g_shared;
        // Each Line has its own watcher, also over a shared connection, so the one cancellation a
        // watcher makes is counted per command and not per batch.
        if (InterruptHandlersInstalled()) line->m_cancel = std::make_unique<CancelOnInterrupt>(line->Network());
        return line;
    }
    const LineTransport* transport = nullptr;
    int chosen = 0;
    // The loop goes on after a match to count them: --serial with --tcp gives 2 and is refused,
    // and 0 gives the other wording. Past the check below, `transport` is therefore not null.
    for (const LineTransport* t : kTransports) {
        if (!t->chosen(o)) continue;
        ++chosen;
        transport = t;
    }
    if (chosen != 1) throw UsageError(TransportRefusal(chosen == 0));
    const std::string addressProblem = LineAddressProblem(o.family, o.address);
    if (!addressProblem.empty()) throw UsageError("--addr " + addressProblem);
    // Both output paths are handled before OpenLine, so anything thrown for them comes before a
    // port is opened or a number dialled.
    if (!o.trace.empty()) PrepareTraceFile(o.trace, stderr);
    if (!o.capture.empty()) CheckOutputPath(o.capture, "--capture");

    LineDescription d;
    d.baud = o.baud;
    d.simAddresses = simAddresses;
    d.simFingerAddresses = simFingerAddresses;
    d.address = o.address;
    d.family = o.family;
    d.checksum = o.checksum;
    d.prevDatalog = o.prevDatalog;
    d.retries = o.retries;
    d.rxTimeoutMs = o.timeoutMs;
    d.trace = o.trace;
    d.capture = o.capture;
    d.maskPersonal = o.maskPersonal;
    // The row adds what is its own to the common fields set above. It may throw a UsageError,
    // which is still before the line is opened.
    transport->describe(o, d);
    LineFailure failure;
    std::unique_ptr<Line> line(new Line());
    line->m_options = o;
    line->m_line = OpenLine(d, failure);
    // ThrowLineFailure does not return, so m_line is set from here on and Network() below has a
    // line to ask.
    if (!line->m_line) ThrowLineFailure(failure, o);
    // The watcher keeps a reference to the network, so it can start only once the line is open.
    // Without the handlers no signal would be noted and the thread would poll for nothing.
    if (InterruptHandlersInstalled()) line->m_cancel = std::make_unique<CancelOnInterrupt>(line->Network());
    return line;
}

void Line::CheckWriters() const {
    // Both writers are looked at before throwing, so a full disk that stopped the two is told in
    // one message, the parts joined by "; ".
    std::string lost;
    const auto& capture = m_line->Capture();
    if (capture && capture->HasFailed()) {
        lost = "--capture " + capture->GetPath() + ": a write failed (is the disk full?); it holds the first " +
               std::to_string(capture->GetRecordCount()) + " frame record(s), the frames after them are missing";
    }
    // The log's failure flag belongs to the class and not to this line, so it counts only when
    // this line was given a trace file.
    if (!m_options.trace.empty() && CKyrTrafficLog::HasFailed()) {
        lost += (lost.empty() ? "" : "; ") + std::string("--trace ") + m_options.trace +
                ": a write failed (is the disk full?); the traffic log lacks lines from then on";
    }
    if (!lost.empty()) throw ReaderFailure(lost, 0, 0, 0);
}

SharedLine::SharedLine(const LineOptions& options) {
    // The Line made here ends with the constructor, and its watcher with it; the copy of its
    // pointer in g_shared is what keeps the connection open for the commands that follow.
    std::unique_ptr<Line> line = Line::Open(options);
    g_shared = line->m_line;
}

// This gives up one share only: a Line still alive keeps the connection until it ends too.
SharedLine::~SharedLine() { g_shared.reset(); }

Line::~Line() {
    // The watcher's thread may be calling into the network, so it is joined before this Line lets
    // go of what owns it.
    m_cancel.reset();
    m_line.reset();
}

}  // namespace Tarnwick::RdrAccess::Tool
