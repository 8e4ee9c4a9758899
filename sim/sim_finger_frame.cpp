// The finger frame: the host frame's push parser and the reply's framing.
#include "sim/sim_frame_parser.h"
#include "sim/sim_internal.h"

namespace Tarnwick::RdrAccess::Sim {

static_assert(SimFingerFrameParser::kMaxLength == SimLine::kMaxFingerLength);
static_assert(SimFingerFrameParser::kStart == kFingerStart);

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// The value of an upper-case hexadecimal digit, or -1.
int HexValue(uint8_t c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void PutHex(std::vector<uint8_t>& out, uint8_t b) {
    out.push_back(static_cast<uint8_t>(kHexDigits[b >> 4]));
    out.push_back(static_cast<uint8_t>(kHexDigits[b & 0x0F]));
}

}  // namespace

uint64_t SimFingerFrame::WireBytes() const noexcept {
    // Lead byte, 0C 0A 3E, address, digits, hex of length, code, payload
    // and check, trailer.
    return 7 + 2 * (2 + uint64_t{length} + (check == KYR_CHECKSUM ? 1 : 2)) + 1;
}

SimFingerFrameParser::SimFingerFrameParser(SimCheckOf checkOf) : m_checkOf(std::move(checkOf)) {
    m_frame.payload.reserve(4096);
}

SimPush SimFingerFrameParser::Push(uint8_t b) {
    switch (m_state) {
    case State::Sync: return OnSync(b);
    case State::Start2: return OnStart2(b);
    case State::Start3: return OnStart3(b);
    case State::Address: return OnAddress(b);
    case State::Total: return OnTotal(b);
    case State::Fragment: return OnFragment(b);
    default: return OnHex(b);
    }
}

void SimFingerFrameParser::Idle() {
    if (m_state == State::Sync) return;
    m_state = State::Sync;
    ++m_stats.truncated;
}

SimPush SimFingerFrameParser::OnSync(uint8_t b) {
    if (b == kStart) m_state = State::Start2;
    return SimPush::More;
}

SimPush SimFingerFrameParser::OnStart2(uint8_t b) {
    if (b == 0x0A) {
        m_state = State::Start3;
    } else if (b != kStart) {
        m_state = State::Sync;
    }
    return SimPush::More;
}

SimPush SimFingerFrameParser::OnStart3(uint8_t b) {
    if (b != 0x3E) {
        m_state = State::Sync;
        return SimPush::HandStart;
    }
    m_fcs.Clear();
    m_fcs.Update(kStart);
    m_fcs.Update(0x0A);
    m_fcs.Update(0x3E);
    m_state = State::Address;
    return SimPush::More;
}

SimPush SimFingerFrameParser::OnAddress(uint8_t b) {
    m_frame.address = b;
    m_frame.check = m_checkOf ? m_checkOf(b) : KYR_CRC;
    m_fcs.Update(b);
    m_state = State::Total;
    return SimPush::More;
}

SimPush SimFingerFrameParser::OnTotal(uint8_t b) {
    m_frame.totalFragments = static_cast<uint8_t>(b - 0x30);
    m_fcs.Update(b);
    m_state = State::Fragment;
    return SimPush::More;
}

SimPush SimFingerFrameParser::OnFragment(uint8_t b) {
    m_frame.fragment = static_cast<uint8_t>(b - 0x30);
    m_fcs.Update(b);
    m_nibble = -1;
    m_state = State::LengthHigh;
    return SimPush::More;
}

SimPush SimFingerFrameParser::OnHex(uint8_t c) {
    const int v = HexValue(c);
    if (v < 0) {
        // No frame of this protocol: drop it and look for the next start.
        m_state = State::Sync;
        ++m_stats.malformed;
        return SimPush::More;
    }
    if (m_nibble < 0) {
        m_nibble = v;
        return SimPush::More;
    }
    const auto d = static_cast<uint8_t>(m_nibble << 4 | v);
    m_nibble = -1;
    switch (m_state) {
    case State::LengthHigh: return OnLengthHigh(d);
    case State::LengthLow: return OnLengthLow(d);
    case State::Code: return OnCode(d);
    case State::Data: return OnData(d);
    case State::CheckHigh: return OnCheckHigh(d);
    case State::CheckLow: return OnCheckLow(d);
    default: break;
    }
    m_state = State::Sync;
    return SimPush::More;
}

SimPush SimFingerFrameParser::OnLengthHigh(uint8_t d) {
    m_frame.length = static_cast<uint32_t>(d) << 8;
    m_fcs.Update(d);
    m_state = State::LengthLow;
    return SimPush::More;
}

SimPush SimFingerFrameParser::OnLengthLow(uint8_t d) {
    m_frame.length |= d;
    m_fcs.Update(d);
    m_frame.payload.clear();
    m_frame.code = 0;
    if (m_frame.length > kMaxLength || (m_frame.fragment == 1 && m_frame.length == 0)) {
        // A first fragment counts its code; nothing the host can build.
        m_state = State::Sync;
        ++m_stats.truncated;
    } else if (m_frame.fragment == 1) {
        m_state = State::Code;
    } else {
        m_state = m_frame.length == 0 ? State::CheckHigh : State::Data;
    }
    return SimPush::More;
}

SimPush SimFingerFrameParser::OnCode(uint8_t d) {
    m_frame.code = d;
    m_fcs.Update(d);
    m_state = PayloadLength() == 0 ? State::CheckHigh : State::Data;
    return SimPush::More;
}

SimPush SimFingerFrameParser::OnData(uint8_t d) {
    m_frame.payload.push_back(d);
    m_fcs.Update(d);
    if (m_frame.payload.size() == PayloadLength()) m_state = State::CheckHigh;
    return SimPush::More;
}

SimPush SimFingerFrameParser::OnCheckHigh(uint8_t d) {
    if (m_frame.check == KYR_CHECKSUM) return Checked(d == m_fcs.NegChecksum());
    m_checkHigh = d;
    m_state = State::CheckLow;
    return SimPush::More;
}

SimPush SimFingerFrameParser::OnCheckLow(uint8_t d) {
    return Checked(static_cast<uint16_t>(m_checkHigh << 8 | d) == m_fcs.CRC());
}

SimPush SimFingerFrameParser::Checked(bool good) {
    m_state = State::Sync;
    return CountCheck(good, m_stats);
}

// Characters of a finger reply before its payload: 0D 0A 3E FF, two digits,
// four for the length and, in fragment 1, two for the code.
namespace {

size_t FingerReplyHeaderLen(const SimFingerReply& r) noexcept { return 6 + 4 + (r.fragment == 1 ? 2 : 0); }

}  // namespace

std::vector<uint8_t> BuildFingerReplyFrame(const SimFingerReply& reply, KYR_FCS_TYPE fcsType) {
    const bool first = reply.fragment == 1;
    const size_t len = reply.payload.size() + (first ? 1 : 0);
    std::vector<uint8_t> f;
    f.reserve(FingerReplyHeaderLen(reply) + 2 * reply.payload.size() + 4);
    CKyrFCS fcs;
    auto raw = [&](uint8_t b) {
        f.push_back(b);
        fcs.Update(b);
    };
    auto hex = [&](uint8_t b) {
        PutHex(f, b);
        fcs.Update(b);
    };
    raw(0x0D);
    raw(0x0A);
    raw(0x3E);
    raw(static_cast<uint8_t>(KYR_SYSTEM_HOST_ADDRESS));
    raw(static_cast<uint8_t>(0x30 + reply.totalFragments));
    raw(static_cast<uint8_t>(0x30 + reply.fragment));
    hex(static_cast<uint8_t>(len >> 8));
    hex(static_cast<uint8_t>(len & 0xFF));
    if (first) hex(reply.code);
    for (uint8_t b : reply.payload) hex(b);
    if (fcsType == KYR_CHECKSUM) {
        PutHex(f, fcs.NegChecksum());
    } else {
        PutHex(f, fcs.HiByte());
        PutHex(f, fcs.LoByte());
    }
    return f;
}

SimFramedReply FrameFingerReply(const SimFingerReply& reply, KYR_FCS_TYPE fcs) {
    SimFramedReply f;
    f.bytes = BuildFingerReplyFrame(reply, fcs);
    f.headerLen = FingerReplyHeaderLen(reply);
    f.payloadLen = reply.payload.size();
    f.bytesPerPayloadByte = 2;
    // The check ends the reply; a bad check has its first character turned
    // into another hex digit, so the frame still parses but fails.
    f.checkAt = f.bytes.size() - (fcs == KYR_CHECKSUM ? 2 : 4);
    f.corruptCheck = [](uint8_t& c) { c = c == '0' ? '1' : '0'; };
    return f;
}

}  // namespace Tarnwick::RdrAccess::Sim
