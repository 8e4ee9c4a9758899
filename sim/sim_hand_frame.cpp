// The hand frame: the host frame's push parser and the reply's framing.
#include "sim/sim_frame_parser.h"
#include "sim/sim_internal.h"

namespace Tarnwick::RdrAccess::Sim {

// Turns host bytes into hand frames, one byte at a time, and turns replies into the bytes that go
// back. Push gives each byte to the handler of the current state, which also picks the next state.
// Address, code, length and payload all feed m_fcs, and the check bytes are compared with its
// result. A finished, failed or abandoned frame returns the parser to Sync, where it waits for the
// next 0x0A. For replies, FrameHandReply calls BuildReplyFrame and notes where the payload and the
// check lie.
static_assert(SimHandFrameParser::kMaxPayload == SimLine::kMaxHostPayload);

namespace {

// Codes that have bit 7 set of their own; for every other code bit 7 only
// announces the long length form.
bool IsHighCode(uint8_t code) noexcept {
    return code == KYR_CMD_PLOVER_SETUP || code == KYR_CMD_QUICK_ENROLL_USER ||
           code == KYR_CMD_ANTIPASSBACK_USER;
}

}  // namespace

// A short frame with two payload bytes and a CRC takes 2 + 3 + 0 + 2 + 2 + 1 = 10 bytes.
uint64_t SimHandFrame::WireBytes() const noexcept {
    // Lead and start byte, address, code, length, payload, check, trailer.
    return 2 + 3 + (wireCode & 0x80 ? 1 : 0) + uint64_t{length} + (check == KYR_CHECKSUM ? 1 : 2) + 1;
}

SimHandFrameParser::SimHandFrameParser(SimCheckOf checkOf) : m_checkOf(std::move(checkOf)) {
    m_frame.payload.reserve(4096);
}

SimPush SimHandFrameParser::Push(uint8_t b) {
    switch (m_state) {
    case State::Sync: return OnSync(b);
    case State::Address: return OnAddress(b);
    case State::Code: return OnCode(b);
    case State::LengthLow: return OnLengthLow(b);
    case State::LengthHigh: return OnLengthHigh(b);
    case State::Data: return OnData(b);
    case State::CheckLow: return OnCheckLow(b);
    case State::CheckHigh: return OnCheckHigh(b);
    }
    m_state = State::Sync;
    return SimPush::More;
}

void SimHandFrameParser::Idle() {
    // Silence between frames is normal, so only a frame in progress counts as truncated.
    if (m_state == State::Sync) return;
    m_state = State::Sync;
    ++m_stats.truncated;
}

SimPush SimHandFrameParser::OnSync(uint8_t b) {
    // Lead and trailer bytes (0xFF) and noise between frames are skipped.
    if (b == 0x0A) m_state = State::Address;
    return SimPush::More;
}

SimPush SimHandFrameParser::OnAddress(uint8_t b) {
    m_frame.address = b;
    // The kind of check depends on the reader addressed, so it is settled here, before any check
    // byte arrives.
    m_frame.check = m_checkOf ? m_checkOf(b) : KYR_CRC;
    m_fcs.Clear();
    m_fcs.Update(b);
    m_state = State::Code;
    return SimPush::More;
}

SimPush SimHandFrameParser::OnCode(uint8_t b) {
    m_frame.wireCode = b;
    // A long frame for code 0x53 arrives as 0xD3 and is stored as 0x53, unless 0xD3 is a high code
    // itself.
    m_frame.code = (b & 0x80) && !IsHighCode(b) ? static_cast<uint8_t>(b & 0x7F) : b;
    m_fcs.Update(b);
    m_state = State::LengthLow;
    return SimPush::More;
}

SimPush SimHandFrameParser::OnLengthLow(uint8_t b) {
    m_frame.length = b;
    m_frame.payload.clear();
    m_fcs.Update(b);
    // wireCode decides, because code may have lost its bit 7. A single length byte gives at most
    // 255, so the size limit is tested only in OnLengthHigh.
    m_state = (m_frame.wireCode & 0x80) ? State::LengthHigh : AfterLength();
    return SimPush::More;
}

SimPush SimHandFrameParser::OnLengthHigh(uint8_t b) {
    m_frame.length += static_cast<uint32_t>(b) << 8;
    m_fcs.Update(b);
    // The limit is 8391, or 0x20C7: the length bytes C7 20 pass and C8 20 do not.
    if (m_frame.length > kMaxPayload) {
        // Cannot be a frame of this protocol: resynchronise.
        ++m_stats.truncated;
        m_state = State::Sync;
    } else {
        m_state = AfterLength();
    }
    return SimPush::More;
}

SimPush SimHandFrameParser::OnData(uint8_t b) {
    m_frame.payload.push_back(b);
    m_fcs.Update(b);
    // AfterLength skips this state for a length of 0, which the size could never match once a byte
    // was added.
    if (m_frame.payload.size() == m_frame.length) m_state = State::CheckLow;
    return SimPush::More;
}

SimPush SimHandFrameParser::OnCheckLow(uint8_t b) {
    if (m_frame.check == KYR_CHECKSUM) return Checked(b == m_fcs.NegChecksum());
    m_checkLow = b;
    m_state = State::CheckHigh;
    return SimPush::More;
}

SimPush SimHandFrameParser::OnCheckHigh(uint8_t b) {
    return Checked(static_cast<uint16_t>(b << 8 | m_checkLow) == m_fcs.CRC());
}

SimPush SimHandFrameParser::Checked(bool good) {
    // m_frame is left alone, so Frame() still holds the payload after the return to Sync.
    m_state = State::Sync;
    return CountCheck(good, m_stats);
}

std::vector<uint8_t> BuildReplyFrame(uint8_t code, const std::vector<uint8_t>& payload,
                                     KYR_FCS_TYPE fcsType) {
    const size_t n = payload.size();
    // A payload of 300 bytes sets bit 7 of the code and sends the length as 2C 01.
    const bool longLen = n >= 256;
    std::vector<uint8_t> f;
    f.reserve(n + 9);
    f.push_back(0xFF);
    f.push_back(0x0A);
    CKyrFCS fcs;
    auto put = [&](uint8_t b) {
        f.push_back(b);
        fcs.Update(b);
    };
    put(static_cast<uint8_t>(KYR_SYSTEM_HOST_ADDRESS));
    put(static_cast<uint8_t>(longLen ? (code | 0x80) : code));
    put(static_cast<uint8_t>(n & 0xFF));
    if (longLen) put(static_cast<uint8_t>(n >> 8));
    for (uint8_t b : payload) put(b);
    if (fcsType == KYR_CHECKSUM) {
        f.push_back(fcs.NegChecksum());
    } else {
        f.push_back(fcs.LoByte());
        f.push_back(fcs.HiByte());
    }
    f.push_back(0xFF);
    return f;
}

SimFramedReply FrameHandReply(const SimReply& reply, KYR_FCS_TYPE fcs) {
    SimFramedReply f;
    f.bytes = BuildReplyFrame(reply.code, reply.payload, fcs);
    f.headerLen = reply.payload.size() >= 256 ? 6 : 5;
    f.payloadLen = reply.payload.size();
    // The check sits before the trailer; a bad check has its first byte flipped.
    f.checkAt = f.bytes.size() - (fcs == KYR_CHECKSUM ? 2 : 3);
    f.corruptCheck = [](uint8_t& b) { b ^= 0xFF; };
    return f;
}

}  // namespace Tarnwick::RdrAccess::Sim
