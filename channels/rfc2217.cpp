// Telnet COM Port Control codec (see rfc2217.h).
#include "channels/rfc2217.h"

namespace Tarnwick::RdrAccess::Rfc2217 {

// Builds the Telnet byte sequences the client sends and decodes the server's stream. The builders
// rest on Subcommand, which frames a value and escapes it through AppendEscaped. Decoder::Feed
// walks the input one byte at a time through a state machine, appends data and replies to the
// caller's vectors, and passes finished commands to Negotiate or Subnegotiation. Those keep the
// option tables and the last reported rate and line states, which last until Reset. Reset and
// Opening must agree on the options offered.
void AppendEscaped(std::span<const uint8_t> data, std::vector<uint8_t>& out) {
    out.reserve(out.size() + data.size() + 8);
    for (const uint8_t b : data) {
        out.push_back(b);
        if (b == kIac) out.push_back(kIac);
    }
}

std::array<uint8_t, 3> Negotiation(uint8_t verb, uint8_t option) noexcept {
    return {kIac, verb, option};
}

// Only the value is escaped; the command byte goes out as given, so it must not be 255.
std::vector<uint8_t> Subcommand(uint8_t command, std::span<const uint8_t> value) {
    std::vector<uint8_t> out{kIac, kSb, kOptComPort, command};
    AppendEscaped(value, out);
    out.push_back(kIac);
    out.push_back(kSe);
    return out;
}

std::vector<uint8_t> SetBaudrate(uint32_t rate) {
    // 9600 is 0x2580, so the value is 0 0 37 128 and the whole message 255 250 44 1 0 0 37 128 255
    // 240.
    const uint8_t value[4] = {static_cast<uint8_t>(rate >> 24), static_cast<uint8_t>(rate >> 16),
                              static_cast<uint8_t>(rate >> 8), static_cast<uint8_t>(rate)};
    return Subcommand(kSetBaudrate, value);
}

std::vector<uint8_t> SetByte(uint8_t command, uint8_t value) {
    return Subcommand(command, std::span<const uint8_t>(&value, 1));
}

std::vector<uint8_t> Opening() {
    std::vector<uint8_t> out;
    // An option added or removed here needs the same change in Reset; otherwise the server's
    // answer to it would be taken for a fresh request and answered again.
    for (const auto& n : {Negotiation(kWill, kOptComPort), Negotiation(kWill, kOptBinary),
                          Negotiation(kDo, kOptBinary), Negotiation(kDo, kOptSuppressGoAhead)}) {
        out.insert(out.end(), n.begin(), n.end());
    }
    return out;
}

void Decoder::Reset() noexcept {
    m_state = State::Data;
    m_verb = 0;
    m_sub.clear();
    m_local.fill(false);
    m_remote.fill(false);
    m_refusedLocal.fill(false);
    m_refusedRemote.fill(false);
    m_pendingLocal.fill(false);
    m_pendingRemote.fill(false);
    // What Opening() asks for.
    m_local[kOptComPort] = m_pendingLocal[kOptComPort] = true;
    m_local[kOptBinary] = m_pendingLocal[kOptBinary] = true;
    m_remote[kOptBinary] = m_pendingRemote[kOptBinary] = true;
    m_remote[kOptSuppressGoAhead] = m_pendingRemote[kOptSuppressGoAhead] = true;
    m_comPortAccepted = false;
    m_comPortRefused = false;
    m_serverRate = 0;
    m_modemState = 0;
    m_lineState = 0;
    m_modemReports = 0;
    m_carrierSeen = false;
    m_carrierLost = false;
    m_oversized = 0;
}

bool Decoder::WeTake(uint8_t option) noexcept {
    return option == kOptComPort || option == kOptBinary || option == kOptSuppressGoAhead;
}

// COM-PORT-OPTION is absent because only the client's side offers it; a server that says WILL for
// it gets DONT.
bool Decoder::TheyMay(uint8_t option) noexcept {
    return option == kOptBinary || option == kOptSuppressGoAhead;
}

// Both vectors are appended to, never cleared. For 41 FF FF 42 the data gains 41 FF 42, even when
// the pair is split between two calls.
void Decoder::Feed(std::span<const uint8_t> in, std::vector<uint8_t>& data,
                   std::vector<uint8_t>& replies) {
    for (const uint8_t b : in) {
        switch (m_state) {
        case State::Data:
            if (b == kIac) {
                m_state = State::Iac;
            } else {
                data.push_back(b);
            }
            break;
        case State::SbIac:
            if (b == kIac) {
                // A doubled IAC takes one place of the 64. Past that limit each further byte is
                // dropped and adds one to m_oversized, and what was kept is still interpreted at
                // the end.
                if (m_sub.size() < kMaxSub) {
                    m_sub.push_back(kIac);
                } else {
                    ++m_oversized;
                }
                m_state = State::Sb;
                break;
            }
            if (b == kSe) {
                Subnegotiation();
                m_state = State::Data;
                break;
            }
            // A subnegotiation cut short by another command: dropped, and
            // the byte read as the command it is.
            m_sub.clear();
            // After 255 250 44, the bytes 255 251 1 drop the unfinished body and are handled as
            // WILL for option 1.
            [[fallthrough]];
        case State::Iac:
            if (b == kIac) {
                data.push_back(kIac);
                m_state = State::Data;
            } else if (b == kWill || b == kWont || b == kDo || b == kDont) {
                m_verb = b;
                m_state = State::Verb;
            } else if (b == kSb) {
                m_sub.clear();
                m_state = State::Sb;
            } else {
                m_state = State::Data;  // NOP, GA, DM and the like carry nothing here
            }
            break;
        case State::Verb:
            Negotiate(m_verb, b, replies);
            m_state = State::Data;
            break;
        case State::Sb:
            if (b == kIac) {
                m_state = State::SbIac;
            } else if (m_sub.size() < kMaxSub) {
                m_sub.push_back(b);
            } else {
                ++m_oversized;
            }
            break;
        }
    }
}

// Replies go out only when a request changes something or is refused for the first time, which
// stops both ends from answering each other endlessly. DO and DONT concern the client's side and
// use the local tables; WILL and WONT concern the server's side and use the remote ones.
void Decoder::Negotiate(uint8_t verb, uint8_t option, std::vector<uint8_t>& replies) {
    auto reply = [&replies, option](uint8_t answer) {
        const auto n = Negotiation(answer, option);
        replies.insert(replies.end(), n.begin(), n.end());
    };
    switch (verb) {
    case kDo:
        if (WeTake(option)) {
            // This DO answers our own WILL, so it needs no reply.
            if (m_pendingLocal[option]) {
                m_pendingLocal[option] = false;
            } else if (!m_local[option]) {
                m_local[option] = true;
                reply(kWill);
            }
            // Set for any DO on this option, pending or not, as StartRfc2217 waits for one of
            // these two flags.
            if (option == kOptComPort) {
                m_comPortAccepted = true;
                m_comPortRefused = false;
            }
        } else if (!m_refusedLocal[option]) {
            m_refusedLocal[option] = true;
            reply(kWont);
        }
        break;
    case kDont:
        // The server turned down our offer; a WONT is owed only when an option already agreed is
        // withdrawn.
        if (m_pendingLocal[option]) {
            m_pendingLocal[option] = false;
            m_local[option] = false;
        } else if (m_local[option]) {
            m_local[option] = false;
            reply(kWont);
        }
        if (option == kOptComPort) {
            m_comPortAccepted = false;
            m_comPortRefused = true;
        }
        break;
    case kWill:
        if (TheyMay(option)) {
            if (m_pendingRemote[option]) {
                m_pendingRemote[option] = false;
            } else if (!m_remote[option]) {
                m_remote[option] = true;
                reply(kDo);
            }
        } else if (!m_refusedRemote[option]) {
            // Remembered per option, so a server repeating its offer gets a single DONT until
            // Reset.
            m_refusedRemote[option] = true;
            reply(kDont);
        }
        break;
    case kWont:
        if (m_pendingRemote[option]) {
            m_pendingRemote[option] = false;
            m_remote[option] = false;
        } else if (m_remote[option]) {
            m_remote[option] = false;
            reply(kDont);
        }
        break;
    default:
        break;
    }
}

void Decoder::Subnegotiation() {
    // The body needs the option and a command byte. The lower bound also keeps the subtraction
    // below from wrapping: 101 becomes 1, the answer to SET-BAUDRATE.
    if (m_sub.size() < 2 || m_sub[0] != kOptComPort || m_sub[1] < kServerOffset) return;
    const uint8_t command = static_cast<uint8_t>(m_sub[1] - kServerOffset);
    const std::span<const uint8_t> value(m_sub.data() + 2, m_sub.size() - 2);
    switch (command) {
    case kSetBaudrate:
        // A value of another length is ignored and the previous rate stays. Widening to 32 bits
        // first keeps the top byte's shift out of a signed int's sign bit; 0 0 37 128 gives 9600.
        if (value.size() == 4) {
            m_serverRate = (uint32_t{value[0]} << 24) | (uint32_t{value[1]} << 16) |
                           (uint32_t{value[2]} << 8) | uint32_t{value[3]};
        }
        break;
    case kNotifyLinestate:
        if (value.size() == 1) m_lineState = value[0];
        break;
    case kNotifyModemstate:
        if (value.size() == 1) {
            m_modemState = value[0];
            ++m_modemReports;
            // Loss needs a report with carrier before one without: 0x80 then 0x00 sets it, while a
            // first report of 0x00 does not. Carrier coming back does not clear it; only Reset
            // does.
            if ((value[0] & kModemCarrier) != 0) {
                m_carrierSeen = true;
            } else if (m_carrierSeen) {
                m_carrierLost = true;
            }
        }
        break;
    default:
        break;
    }
}

}  // namespace Tarnwick::RdrAccess::Rfc2217
