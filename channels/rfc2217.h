// Telnet with the COM Port Control option (RFC 2217): what a network channel
// speaks to a serial device server that lets the host set its serial side.
// Platform-free: it turns settings into bytes and bytes from the server into
// data, replies and the state the server reports.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace Tarnwick::RdrAccess::Rfc2217 {

// Telnet commands.
inline constexpr uint8_t kIac = 255;
inline constexpr uint8_t kDont = 254;
inline constexpr uint8_t kDo = 253;
inline constexpr uint8_t kWont = 252;
inline constexpr uint8_t kWill = 251;
inline constexpr uint8_t kSb = 250;
inline constexpr uint8_t kSe = 240;

// Telnet options.
inline constexpr uint8_t kOptBinary = 0;
inline constexpr uint8_t kOptEcho = 1;
inline constexpr uint8_t kOptSuppressGoAhead = 3;
inline constexpr uint8_t kOptComPort = 44;

// COM-PORT-OPTION subcommands from the client; the server answers each with
// the same value plus kServerOffset.
inline constexpr uint8_t kSetBaudrate = 1;
inline constexpr uint8_t kSetDatasize = 2;
inline constexpr uint8_t kSetParity = 3;
inline constexpr uint8_t kSetStopsize = 4;
inline constexpr uint8_t kSetControl = 5;
inline constexpr uint8_t kNotifyLinestate = 6;
inline constexpr uint8_t kNotifyModemstate = 7;
inline constexpr uint8_t kSetLinestateMask = 10;
inline constexpr uint8_t kSetModemstateMask = 11;
inline constexpr uint8_t kPurgeData = 12;
inline constexpr uint8_t kServerOffset = 100;

// Values.
inline constexpr uint8_t kParityNone = 1;
inline constexpr uint8_t kStopsize1 = 1;
inline constexpr uint8_t kControlNoFlow = 1;
inline constexpr uint8_t kControlXonXoff = 2;
inline constexpr uint8_t kControlHardwareFlow = 3;
inline constexpr uint8_t kControlDtrOn = 8;
inline constexpr uint8_t kControlDtrOff = 9;
inline constexpr uint8_t kControlRtsOn = 11;
inline constexpr uint8_t kControlRtsOff = 12;
inline constexpr uint8_t kModemCarrier = 0x80;       // DCD in a modem-state byte
inline constexpr uint8_t kModemCarrierDelta = 0x08;  // DCD changed

// Appends `data` to `out` with every 0xFF doubled.
void AppendEscaped(std::span<const uint8_t> data, std::vector<uint8_t>& out);
// IAC verb option.
std::array<uint8_t, 3> Negotiation(uint8_t verb, uint8_t option) noexcept;
// IAC SB COM-PORT-OPTION command value... IAC SE, the value escaped.
std::vector<uint8_t> Subcommand(uint8_t command, std::span<const uint8_t> value);
// SET-BAUDRATE with the rate as four bytes, most significant first.
std::vector<uint8_t> SetBaudrate(uint32_t rate);
// A one-byte subcommand (SET-DATASIZE, SET-PARITY, SET-STOPSIZE, SET-CONTROL,
// the masks, PURGE-DATA).
std::vector<uint8_t> SetByte(uint8_t command, uint8_t value);

// What the client offers when the connection opens: WILL COM-PORT-OPTION,
// WILL BINARY, DO BINARY, DO SUPPRESS-GO-AHEAD.
std::vector<uint8_t> Opening();

// Reads the server's byte stream. Bytes may come split anywhere (inside an
// IAC pair, a negotiation or a subnegotiation); the state carries over.
// Options: the client takes COM-PORT-OPTION, BINARY and SUPPRESS-GO-AHEAD
// (both ways where they make sense) and refuses the others, answering each
// request once, so two ends never loop.
class Decoder {
public:
    Decoder() { Reset(); }
    // Forgets everything: a new connection. The options the client offered
    // in Opening() count as asked for.
    void Reset() noexcept;
    // Data bytes go to `data`, answers the server is owed go to `replies`.
    void Feed(std::span<const uint8_t> in, std::vector<uint8_t>& data,
              std::vector<uint8_t>& replies);

    // Whether the server agreed to (DO) or refused (DONT) COM-PORT-OPTION.
    bool ComPortAccepted() const noexcept { return m_comPortAccepted; }
    bool ComPortRefused() const noexcept { return m_comPortRefused; }
    // The rate the server last reported (its answer to SET-BAUDRATE); 0: none.
    uint32_t ServerRate() const noexcept { return m_serverRate; }
    // The modem-state and line-state bytes last reported, and how many
    // reports came.
    uint8_t ModemState() const noexcept { return m_modemState; }
    uint8_t LineState() const noexcept { return m_lineState; }
    uint32_t ModemReports() const noexcept { return m_modemReports; }
    // Carrier was reported present and later absent.
    bool CarrierLost() const noexcept { return m_carrierLost; }
    // Subnegotiations longer than the decoder keeps (their tail dropped).
    uint32_t Oversized() const noexcept { return m_oversized; }

private:
    enum class State : uint8_t { Data, Iac, Verb, Sb, SbIac };
    static constexpr size_t kMaxSub = 64;

    void Negotiate(uint8_t verb, uint8_t option, std::vector<uint8_t>& replies);
    void Subnegotiation();
    static bool WeTake(uint8_t option) noexcept;   // we WILL it
    static bool TheyMay(uint8_t option) noexcept;  // we DO it

    State m_state{State::Data};
    uint8_t m_verb{0};
    std::vector<uint8_t> m_sub;
    // Per option: enabled on our side / theirs, and answered already
    // (a refusal is sent once).
    std::array<bool, 256> m_local{};
    std::array<bool, 256> m_remote{};
    std::array<bool, 256> m_refusedLocal{};
    std::array<bool, 256> m_refusedRemote{};
    // Asked for by us and not answered yet (an answer to our own request
    // is not answered again).
    std::array<bool, 256> m_pendingLocal{};
    std::array<bool, 256> m_pendingRemote{};
    bool m_comPortAccepted{false};
    bool m_comPortRefused{false};
    uint32_t m_serverRate{0};
    uint8_t m_modemState{0};
    uint8_t m_lineState{0};
    uint32_t m_modemReports{0};
    bool m_carrierSeen{false};
    bool m_carrierLost{false};
    uint32_t m_oversized{0};
};

}  // namespace Tarnwick::RdrAccess::Rfc2217
