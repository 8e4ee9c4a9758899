// A simulated dial-up data modem on a pseudo-terminal: the modem side of the
// Hayes AT command set, for tests, the simulator and tools without a modem
// at hand.
//
// A host opens DevicePath() as a serial device. In command mode the modem
// answers AT commands (AT, ATZ, ATE, ATV, ATI, AT&C, AT&D, ATS, ATD, ATH,
// ATO and a few that change nothing), with echo and verbose or numeric
// result codes. A dial ends as its number's outcome says: CONNECT after a
// delay, BUSY, NO ANSWER, NO DIALTONE or ERROR. Once connected, the bytes
// go both ways between the host and the far end (a descriptor the modem is
// handed for each call, for example a line of simulated readers), until:
// - the host sends the escape sequence "+++" between two guard times (the
//   modem answers OK in command mode, the call stays up; ATH ends it, ATO
//   goes back on line);
// - the host closes the device (as a DTR drop: the call ends);
// - the carrier drops (after a set number of bytes or time, or on
//   DropCarrier): the modem reports NO CARRIER, and drops DCD where the
//   kernel lets a pseudo-terminal carry it (Linux does not);
// - any byte arrives while a dial is in progress (the dial is abandoned).
//
// Thread safety: every public operation may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rdraccess/native_handle.h"

namespace Tarnwick::RdrAccess::Sim {

enum class SimCallResult { Connect, Busy, NoAnswer, NoDialtone, Error };

// How a dial of one number ends.
struct SimModemOutcome {
    SimCallResult result = SimCallResult::Connect;
    // Time from the dial to its result code.
    uint32_t delayMs = 0;
    // The carrier drops once this many data bytes (both directions
    // together) have passed; 0: never.
    uint64_t dropAfterBytes = 0;
    // The carrier drops this long after the connection; 0: never.
    uint32_t dropAfterMs = 0;
};

// The far end of one call: a connected descriptor (the modem closes it when
// the call ends) and whatever must live as long as the call.
struct SimModemLink {
    KyrNativeHandle fd = kKyrNoHandle;
    std::shared_ptr<void> owner;
};
// Makes the far end of a call to `number`; a link without a descriptor
// ends the dial with NO CARRIER.
using SimModemFarEnd = std::function<SimModemLink(const std::string& number)>;

class SimLine;
// The far end that puts every call through to `line` (served by a thread of
// its own for the length of the call). Part of the simulator library
// (rdraccess_sim); `line` must outlive the modem.
SimModemFarEnd SimLineFarEnd(SimLine& line);

class SimModem {
public:
    // Opens the pseudo-terminal and starts the modem. Null (and `error`)
    // when the pty cannot be made.
    static std::unique_ptr<SimModem> Open(SimModemFarEnd farEnd, std::string* error = nullptr);
    ~SimModem();
    SimModem(const SimModem&) = delete;
    SimModem& operator=(const SimModem&) = delete;

    // Stops the modem, ends a call and closes the pty. Idempotent.
    void Stop();

    const std::string& DevicePath() const noexcept { return m_path; }

    // The outcome of dialling `number` (digits and + * # count; the rest of
    // the dial string is ignored), and of every other number.
    void SetOutcome(const std::string& number, const SimModemOutcome& outcome);
    void SetDefaultOutcome(const SimModemOutcome& outcome);
    // The answer to ATI (default "RDRACCESS SIMULATED MODEM"); "" answers
    // ATI with OK alone.
    void SetIdentification(const std::string& text);
    // The result code of a connection (default "CONNECT 9600").
    void SetConnectText(const std::string& text);
    // The escape guard time (default 1000 ms; also S12, in 1/50 s).
    void SetGuardTimeMs(uint32_t ms);
    // A modem that answers nothing at all (a device that is not a modem).
    void SetAnswering(bool on);

    // Every command line received, in order (the last 1000).
    std::vector<std::string> GetCommandLines() const;
    // Calls connected so far, and hang-ups by ATH or by the host closing the
    // device during a call.
    uint64_t GetCallCount() const;
    uint64_t GetHangupCount() const;
    bool IsOnline() const;
    // Whether DCD is carried through the pty (else only NO CARRIER tells).
    bool CarrierThroughLines() const noexcept { return m_dcdLines; }
    // The far end hangs up now (as a carrier drop after N bytes does).
    void DropCarrier();

    static constexpr const char* kDefaultIdentification = "RDRACCESS SIMULATED MODEM";

private:
    struct Impl;
    SimModem() = default;
    std::unique_ptr<Impl> m_impl;
    std::string m_path;
    bool m_dcdLines = false;
};

}  // namespace Tarnwick::RdrAccess::Sim
