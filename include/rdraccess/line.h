// Opening a line from a description: a serial port, a TCP line adaptor, a
// dial-up modem or an in-process simulated line, with the frame check,
// reconnection, time-outs, traffic log and capture a host asks for.
//
// One function, OpenLine, turns a LineDescription into an OpenedLine that
// owns the channel, the network on it, the simulator of a simulated line and
// the reader objects made on it (one per address). A line that cannot be
// opened comes back as null with a LineFailure: a named error and the reason
// in words; the host words where it came from in its own terms (an option
// name, a keyword argument).
//
// Library: RdrAccess::line (it brings RdrAccess::rdraccess and RdrAccess::sim).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rdraccess/capture.h"
#include "rdraccess/finger_reader.h"
#include "rdraccess/hand_reader.h"
#include "rdraccess/network.h"
#include "rdraccess/serial.h"

namespace Tarnwick::RdrAccess {

namespace Sim {
class SimLine;
class SimServer;
}  // namespace Sim

// How to reach the line. Exactly one transport is chosen: a serial path, a
// TCP host, a modem device, or `sim`.
struct LineDescription {
    // A serial port: a device path or COMn, at `baud` bit/s. `baud` is also
    // the rate of the line behind a TCP adaptor and of a modem's port.
    std::string serial;
    uint32_t baud = 9600;
    // An RS-485 adaptor on the serial port (see KYR_RS485); a device that
    // can do neither way fails to open (Channel, field "rs485").
    KYR_RS485 rs485;

    // A line adaptor on the network: an IPv4 address or host name, and port.
    std::string tcpHost;
    uint16_t tcpPort = 3001;
    // The adaptor is a serial device server speaking RFC 2217 (Telnet COM
    // Port Control): the connection sets its serial side to `baud`, 8N1.
    bool rfc2217 = false;
    // Time allowed for the connection; 0 takes the receive time-out, at
    // least 5 seconds.
    uint32_t connectTimeoutMs = 0;

    // A dial-up modem on the serial device `modem` dials `dial`; the call is
    // given `callTimeoutMs` to connect and is hung up when the line closes.
    // A negative `escapeGuardMs` keeps the modems' escape guard time.
    std::string modem;
    std::string dial;
    uint32_t callTimeoutMs = 60000;
    int32_t escapeGuardMs = -1;

    // An in-process simulated line, served through a socket pair. Without
    // `simLine` the line makes its own, with hand readers at `simAddresses`
    // and finger readers at `simFingerAddresses` (the reader at `address` is
    // of `family`; the others keep theirs). With `simLine` (not owned; it
    // must outlive the opened line) that line is served as it is.
    bool sim = false;
    std::vector<uint8_t> simAddresses{1, 2};
    std::vector<uint8_t> simFingerAddresses{3};
    Sim::SimLine* simLine = nullptr;

    // The reader made when the line opens, and the family and frame check of
    // every reader made on it. Kestrel readers keep basic user records,
    // Oriole readers extended ones; Merlin readers are finger readers.
    uint32_t address = 1;
    KYR_FAMILY family = KYR_FAMILY_KESTREL;
    // Readers set to frames with the 8-bit checksum instead of the CRC.
    bool checksum = false;
    // How the hand readers' previous-record command moves the reader's
    // record pointer (see CKyrCommands::SetPrevDatalogMode).
    KYR_PREV_DATALOG_MODE prevDatalog = KYR_PREV_DATALOG_KEEPS;
    // Whether the first reader is made when the line opens.
    bool openReader = true;

    // A line dropped (an adaptor restarting, a device unplugged and plugged
    // in again) is opened again by the next command.
    bool reconnect = true;
    // Receive time-out per byte, and attempts per command.
    uint32_t rxTimeoutMs = 2000;
    uint32_t retries = 3;

    // The traffic log (switched on for the process when given; the file
    // itself is the host's to check) and a pcap capture of every frame both
    // ways; personal data masked in both unless `maskPersonal` is false.
    std::string trace;
    std::string capture;
    bool maskPersonal = true;
};

// Why a line did not open.
enum class LineError {
    None,
    NoTransport,     // no transport chosen
    TooManyTransports,
    BadAddress,      // the reader address does not suit the family
    NoNumber,        // a modem without a number to dial
    BadNumber,       // a text that cannot be dialled
    NoModem,         // nothing answers as a modem on the device
    BadHost,         // a TCP host that does not resolve
    Capture,         // the capture file cannot be made
    Channel,         // the port, the connection or its rate was refused
    Modem,           // the modem refused the line or the call failed
    Simulator,       // the simulated line cannot be served
};

// The name of a LineError ("BadAddress").
const char* LineErrorName(LineError error) noexcept;

// A failure of OpenLine. `field` names the part of the description at fault
// ("serial", "baud", "tcp", "modem", "dial", "sim", "address", "capture"),
// `value` is that part's value where it helps to show it, and `reason` says
// what is wrong ("KYR_ERROR_NOT_CONNECTED (-3), Connection refused"). For
// Channel and Modem, `readerError` and `code` are the channel's error and
// its error code (errno, or the modem's result code), `channelText` the
// channel's ErrorText (with the device or "host:port" it concerned) and
// `systemText` its SystemErrorText ("Connection refused (errno 111)", or ""
// when the code is no errno).
struct LineFailure {
    LineError error = LineError::None;
    std::string field;
    std::string value;
    std::string reason;
    int32_t readerError = 0;
    int32_t code = 0;
    std::string channelText;
    std::string systemText;
};

// An open line: the channel (inside the network), the simulator of a
// simulated line, and one reader object per address asked for. Disposal
// closes the readers, the network (a modem hangs up), then the simulator.
class OpenedLine {
public:
    ~OpenedLine();
    OpenedLine(const OpenedLine&) = delete;
    OpenedLine& operator=(const OpenedLine&) = delete;

    const LineDescription& Description() const noexcept { return m_description; }
    // The name of the transport ("serial", "tcp", "modem", "sim").
    const std::string& Transport() const noexcept { return m_transport; }
    CKyrNetwork& Network() noexcept { return *m_network; }
    // The hand or finger reader at `address`, made on first use with the
    // description's retries, family and frame check (and a hand reader with
    // its previous-record mode).
    CKyrHandReader& ReaderAt(uint8_t address);
    CKyrFingerReader& FingerReaderAt(uint8_t address);
    // The simulated line of a `sim` line (its own or the one given), else null.
    Sim::SimLine* Simulated() noexcept { return m_simLine; }
    // The capture of a line opened with one, else null.
    const std::shared_ptr<CKyrCapture>& Capture() const noexcept { return m_capture; }

private:
    friend struct LineParts;
    friend std::unique_ptr<OpenedLine> OpenLine(const LineDescription&, LineFailure&);
    OpenedLine() = default;

    LineDescription m_description;
    std::string m_transport;
    std::unique_ptr<Sim::SimLine> m_ownSimLine;
    Sim::SimLine* m_simLine = nullptr;
    std::unique_ptr<Sim::SimServer> m_simServer;
    KyrNativeHandle m_simFd = kKyrNoHandle;
    std::shared_ptr<CKyrCapture> m_capture;
    std::unique_ptr<CKyrNetwork> m_network;
    std::vector<std::unique_ptr<CKyrHandReader>> m_readers;
    std::vector<std::unique_ptr<CKyrFingerReader>> m_fingerReaders;
};

// Opens the line described; null with `failure` filled when it cannot.
// Blocks while the channel connects (a modem's call may take its call time).
std::unique_ptr<OpenedLine> OpenLine(const LineDescription& description, LineFailure& failure);

// The reason a reader address does not suit the family (0 to 254 except
// the broadcast address; 0 to 32 for finger readers), else empty.
std::string LineAddressProblem(KYR_FAMILY family, uint32_t address);

// Splits "HOST[:PORT]" (the port 3001 when none is given); false with
// `reason` for a bad port or a missing host.
bool SplitHostPort(const std::string& text, std::string& host, uint16_t& port, std::string& reason);

}  // namespace Tarnwick::RdrAccess
