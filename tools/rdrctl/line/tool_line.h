// rdrctl: the line options and the open line of a run.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rdraccess/finger_reader.h"
#include "rdraccess/hand_reader.h"
#include "rdraccess/line.h"
#include "rdraccess/network.h"
#include "rdraccess/sim.h"
#include "tools/rdrctl/interrupt.h"

namespace CLI {
class App;
class Option;
}

namespace Tarnwick::RdrAccess::Tool {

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

}  // namespace Tarnwick::RdrAccess::Tool
