// rdrctl: what the parts of the tool share: options, the line, output and
// the failures that decide the exit status.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "json_records.h"
#include "tools/rdrctl/interrupt.h"
#include "rdraccess/capture.h"
#include "rdraccess/finger_reader.h"
#include "rdraccess/hand_reader.h"
#include "rdraccess/line.h"
#include "rdraccess/network.h"
#include "rdraccess/sim.h"

namespace CLI {
class App;
class Option;
}

namespace Tarnwick::RdrAccess::Tool {

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // the reader or the line failed
inline constexpr int kExitUsage = 2;    // bad arguments or a refused input file

// A usage error: bad arguments, an unreadable or refused input file.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A failure of the reader or the line, with the reader's error when there is one.
class ReaderFailure : public std::runtime_error {
public:
    ReaderFailure(const std::string& text, int32_t error, int32_t code, int32_t dataError)
        : std::runtime_error(text), m_error(error), m_code(code), m_dataError(dataError) {}
    int32_t Error() const noexcept { return m_error; }
    int32_t Code() const noexcept { return m_code; }
    int32_t DataError() const noexcept { return m_dataError; }

private:
    int32_t m_error;
    int32_t m_code;
    int32_t m_dataError;
};

// How to reach the line.
struct LineOptions {
    std::string serial;        // device path or COMn
    uint32_t baud = 9600;
    std::string rs485;         // --rs485[=BEFORE[,AFTER]]: "on" or the delays in ms
    std::string tcp;           // HOST[:PORT]
    bool sim = false;          // an in-process simulated line
    std::string modem;         // a dial-up modem's device (with `dial`)
    std::string dial;          // the number it dials
    uint32_t callTimeoutMs = 60000;
    uint32_t address = 1;
    uint32_t retries = 3;
    uint32_t timeoutMs = 2000; // receive time-out per byte
    std::string trace;         // traffic log file
    std::string capture;       // pcap file of every frame both ways
    bool maskPersonal = true;  // mask personal data in the traffic log too
    // Kestrel readers keep basic user records, Oriole readers extended ones;
    // Merlin readers are finger readers.
    KYR_FAMILY family = KYR_FAMILY_KESTREL;
    // Whether --family was given; otherwise the reader's data bank decides
    // where it can.
    bool familyGiven = false;
    // Readers set to frames with the 8-bit checksum instead of the CRC.
    bool checksum = false;
    // How the hand readers' previous-record command treats the read pointer:
    // the recovery of a lost datalog reply and a dump's step back use it.
    KYR_PREV_DATALOG_MODE prevDatalog = KYR_PREV_DATALOG_KEEPS;
};

// An open line (the line library's), with the cancellation of a transaction
// on an interrupt.
class Line {
public:
    // Opens the line; throws UsageError for bad options and ReaderFailure
    // when the line cannot be opened. `simAddresses` and `simFingerAddresses`
    // are the addresses of the simulated hand and finger readers of an
    // in-process line; with the merlin family the reader at the options'
    // address is a finger reader.
    static std::unique_ptr<Line> Open(const LineOptions& options,
                                      const std::vector<uint8_t>& simAddresses = {1, 2},
                                      const std::vector<uint8_t>& simFingerAddresses = {3});
    ~Line();
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    // The reader at the options' address.
    CKyrHandReader& Reader() { return ReaderAt(static_cast<uint8_t>(m_options.address)); }
    // The reader at `address` (made on first use).
    CKyrHandReader& ReaderAt(uint8_t address) { return m_line->ReaderAt(address); }
    // The finger reader at the options' address, or at `address` (made on first use).
    CKyrFingerReader& FingerReader() { return FingerReaderAt(static_cast<uint8_t>(m_options.address)); }
    CKyrFingerReader& FingerReaderAt(uint8_t address) { return m_line->FingerReaderAt(address); }
    // The simulated line of an in-process line, else null.
    Sim::SimLine* Simulated() noexcept { return m_line->Simulated(); }
    CKyrNetwork& Network() noexcept { return m_line->Network(); }
    // Throws ReaderFailure when a write to the capture or the traffic log
    // failed (a full disk), saying what they lack; checked on each record of
    // a long command and at the end of every one.
    void CheckWriters() const;

private:
    Line() = default;

    friend class SharedLine;

    LineOptions m_options;
    std::shared_ptr<OpenedLine> m_line;
    std::unique_ptr<CancelOnInterrupt> m_cancel;
};

// While it lives, the line it opened is the one every Line::Open of the run
// gives (the options of a batch's commands are the batch's), so a list of
// commands runs over one connection, one call of a dial-up line.
class SharedLine {
public:
    explicit SharedLine(const LineOptions& options);
    ~SharedLine();
    SharedLine(const SharedLine&) = delete;
    SharedLine& operator=(const SharedLine&) = delete;
};

// The failure of the line library worded in rdrctl's options: a UsageError
// for what the options got wrong, else a ReaderFailure.
[[noreturn]] void ThrowLineFailure(const LineFailure& failure, const LineOptions& options);

// Registers the line options (the transports' and those of every line) in
// the help's group "Line"; returns --family, whose count tells whether it
// was given.
CLI::Option* AddLineOptions(CLI::App& app, LineOptions& options);

// Global settings of one run.
struct Context {
    LineOptions line;
    bool json = false;
    bool showSecrets = false;
    // Where results go (standard output unless a command writes a file).
    FILE* out = stdout;
    FILE* err = stderr;
};

// Describes the reader's error after `what` failed, as "what: reader N:
// KYR_ERROR_RXTIMEOUT (2)", with the data error of a refused field.
ReaderFailure MakeFailure(const std::string& what, const CKyrReader& reader);
// Runs one command method: a result other than 1, or a status reply
// "unable to complete", throws ReaderFailure.
void Expect(const std::string& what, CKyrReader& reader, int32_t result);

// Output of a result: the JSON with --json, else its text form (or `text`
// when given).
void Print(const Context& ctx, const Json& j, const std::string& text = {});
// Reads a whole file (or standard input for "-"); throws UsageError.
std::string ReadFileText(const std::string& path);
// Writes a whole file (or standard output for "-"), created with mode 0600
// since it may hold personal data; throws UsageError.
void WriteFileText(const std::string& path, const std::string& text);
// Writes all of `text` to the open file `f` and closes it; 0, or the errno
// of the write or the close that failed.
int WriteAndClose(FILE* f, const std::string& text);
// Parses a JSON input file and hands it to `convert`; a JsonFieldError
// becomes a UsageError naming the file, the field and the reason.
void ConvertFile(const std::string& path, const Json& j, const std::function<void(const Json&)>& convert);
Json LoadJsonFile(const std::string& path);
// The text of a refused field of `file`: the field and the reason, the value
// the file gave (a secret is named, not shown) and, for a field check, the
// values it allows ("field "timeZone": refused by the reader's field check
// KYR_DATA_ERROR_TIME_ZONE (19); given 99, allowed 0 to 61").
std::string FieldRefusal(const JsonFieldError& e, const Json& file);
// The values a field check allows ("0 to 61"), or "" when it names none.
std::string AllowedValues(int32_t dataError);
// Refuses (UsageError) an output that is not "-" and not a regular file or
// a new file in an existing directory: a FIFO, a device, a directory or a
// symbolic link would block or write elsewhere. Checked before the line is
// opened, so nothing is sent for an output that cannot be written.
void CheckOutputPath(const std::string& path, const std::string& what);
// Checks the traffic-log file as an output and opens it once for appending
// (made with mode 0600); an existing one readable by group or others is
// made 0600, which `err` is told. UsageError when it cannot be opened.
void PrepareTraceFile(const std::string& path, FILE* err);
// A status line about a file written: on standard error when the document
// itself went to standard output (`path` "-"), which then carries it alone.
void Confirm(const Context& ctx, const std::string& path, const Json& j, const std::string& text);

// A progress line on a terminal for a long operation; nothing when `on` is
// false or `err` is not a terminal. With a total it draws a bar
// ("importing users: bank 3/9 [###   ]  33%"), without one (total 0) a count
// ("reading the datalog: 120 records").
class Progress {
public:
    Progress(bool on, FILE* err, std::string what, std::string unit, size_t total);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    void Step(size_t done);

private:
    bool m_on;
    FILE* m_err;
    std::string m_what;
    std::string m_unit;
    size_t m_total;
    bool m_drawn = false;
};

// The action of the command chosen, called once the arguments are parsed
// (registry.h).
using Action = std::function<int(Context&)>;

// Runs a command's action and reports its failure on ctx.err ("rdrctl:
// " + `prefix` + the failure, and the JSON form with --json); returns the
// exit status it gives.
int RunAndReport(Context& ctx, const Action& action, const std::string& prefix = {});

// The demo's dial-up step on a simulated modem; returns what it did.
std::string DialUpTour();

// The tour of `rdrctl demo`, on an in-process line with readers at two
// addresses. Returns the exit status.
int RunDemo(Context& ctx);

}  // namespace Tarnwick::RdrAccess::Tool
