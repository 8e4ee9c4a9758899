// The finger frame on the simulated line: host frame states (0C 0A 3E, the
// address, two fragment digits, then ASCII hex), reply framing and the faults
// as they apply to finger replies.
#include <algorithm>

#include "sim/sim_internal.h"

namespace Tarnwick::RdrAccess::Sim {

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

// Characters of a finger reply before its payload: 0D 0A 3E FF, two digits,
// four for the length and, in fragment 1, two for the code.
size_t FingerHeaderLen(const SimFingerReply& r) noexcept { return 6 + 4 + (r.fragment == 1 ? 2 : 0); }

}  // namespace

std::vector<uint8_t> BuildFingerReplyFrame(const SimFingerReply& reply, KYR_FCS_TYPE fcsType) {
    const bool first = reply.fragment == 1;
    const size_t len = reply.payload.size() + (first ? 1 : 0);
    std::vector<uint8_t> f;
    f.reserve(FingerHeaderLen(reply) + 2 * reply.payload.size() + 4);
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

void SimLine::Session::FeedFinger(uint8_t b, const Emit& emit, bool& busy) {
    Impl& impl = *m_line.m_impl;
    ++m_frameBytes;
    switch (m_state) {
    case kFingerSync3:
        if (b == 0x0A) {
            m_state = kFingerSync4;
        } else if (b != kFingerStart) {
            m_state = kSync;
        }
        return;
    case kFingerSync4:
        if (b == 0x3E) {
            m_fcs.Clear();
            m_fcs.Update(kFingerStart);
            m_fcs.Update(0x0A);
            m_fcs.Update(0x3E);
            m_state = kFingerAddr;
        } else {
            // 0x0C was noise before a hand frame's start byte 0x0A: this
            // byte is that frame's address.
            m_frameBytes = 2;
            m_state = kAddr;
        }
        return;
    case kFingerAddr: {
        m_addr = b;
        m_fcs.Update(b);
        std::lock_guard lock(impl.mutex);
        const SimReaderBase* r = impl.byAddress[b];
        m_fcsType = r != nullptr && r->SpeaksFingerFrames() ? r->GetFcsType() : KYR_CRC;
        m_state = kFingerTotal;
        return;
    }
    case kFingerTotal:
        m_total = static_cast<uint8_t>(b - 0x30);
        m_fcs.Update(b);
        m_state = kFingerFrag;
        return;
    case kFingerFrag:
        m_frag = static_cast<uint8_t>(b - 0x30);
        m_fcs.Update(b);
        m_nibble = -1;
        m_state = kFingerLenHi;
        return;
    default:
        break;
    }

    // ASCII hex from here on: two characters make one byte.
    const int v = HexValue(b);
    if (v < 0) {
        // No frame of this protocol: drop it and look for the next start.
        m_state = kSync;
        std::lock_guard lock(impl.mutex);
        ++impl.stats.malformed;
        return;
    }
    if (m_nibble < 0) {
        m_nibble = v;
        return;
    }
    const auto d = static_cast<uint8_t>(m_nibble << 4 | v);
    m_nibble = -1;
    const uint32_t payloadLen = m_frag == 1 ? m_len - 1 : m_len;
    switch (m_state) {
    case kFingerLenHi:
        m_len = static_cast<uint32_t>(d) << 8;
        m_fcs.Update(d);
        m_state = kFingerLenLo;
        break;
    case kFingerLenLo:
        m_len |= d;
        m_fcs.Update(d);
        m_got = 0;
        m_payload.clear();
        if (m_len > kMaxFingerLength || (m_frag == 1 && m_len == 0)) {
            // A first fragment counts its code; nothing the host can build.
            m_state = kSync;
            std::lock_guard lock(impl.mutex);
            ++impl.stats.truncated;
        } else if (m_frag == 1) {
            m_state = kFingerCode;
        } else {
            m_state = m_len == 0 ? kFingerCheckHi : kFingerData;
        }
        break;
    case kFingerCode:
        m_code = d;
        m_fcs.Update(d);
        m_state = payloadLen == 0 ? kFingerCheckHi : kFingerData;
        break;
    case kFingerData:
        m_payload.push_back(d);
        m_fcs.Update(d);
        if (++m_got == payloadLen) m_state = kFingerCheckHi;
        break;
    case kFingerCheckHi:
        if (m_fcsType == KYR_CHECKSUM) {
            m_state = kSync;
            if (d == m_fcs.NegChecksum()) {
                CompleteFinger(emit, busy);
            } else {
                std::lock_guard lock(impl.mutex);
                ++impl.stats.badCheck;
            }
        } else {
            m_fcsHi = d;
            m_state = kFingerCheckLo;
        }
        break;
    case kFingerCheckLo:
        m_state = kSync;
        if (static_cast<uint16_t>(m_fcsHi << 8 | d) == m_fcs.CRC()) {
            CompleteFinger(emit, busy);
        } else {
            std::lock_guard lock(impl.mutex);
            ++impl.stats.badCheck;
        }
        break;
    default:
        m_state = kSync;
        break;
    }
}

void SimLine::Session::CompleteFinger(const Emit& emit, bool& busy) {
    Impl& impl = *m_line.m_impl;
    SimReplyPlan plan;
    {
        std::lock_guard lock(impl.mutex);
        ++impl.stats.frames;
        SimReaderBase* base = impl.byAddress[m_addr];
        if (base == nullptr || !base->SpeaksFingerFrames()) {
            ++impl.stats.notForUs;
            return;
        }
        SimFingerReader* reader = static_cast<SimFingerReader*>(base);
        const KYR_FCS_TYPE fcsType = reader->GetFcsType();
        const SimFingerRequest request{m_total, m_frag, m_frag == 1 ? m_code : uint8_t{0}, m_frag == 1, m_payload};
        std::optional<SimFault> fault = impl.TakeFault(m_addr, true);
        if (fault && DropsLine(*fault, plan)) {
            ++impl.stats.faultsApplied;
        } else if (fault && (fault->kind == SimFaultKind::Silence || fault->kind == SimFaultKind::Garbage)) {
            // The reader does not hear the frame: a silent reader, or a line
            // jammed by noise.
            ++impl.stats.faultsApplied;
            if (fault->kind == SimFaultKind::Silence) return;
            plan.garbageMs = fault->value;
        } else {
            SimFingerReply reply;
            if (fault && fault->kind == SimFaultKind::Nak) {
                // Refused on demand: the reader does not carry the command out.
                reply = reader->Nak(request, static_cast<uint8_t>(fault->value));
            } else {
                reply = reader->Handle(request);
            }
            if (reply.fragment == 1 && reply.code == kFingerNakCode) ++impl.stats.naks;
            if (fault && fault->kind == SimFaultKind::WrongCode) reply.code = static_cast<uint8_t>(fault->value);
            if (fault && fault->kind == SimFaultKind::EmptyReply) reply.payload.clear();
            if (fault && fault->kind == SimFaultKind::AlterByte && fault->value < reply.payload.size()) {
                reply.payload[fault->value] ^= 0xFF;
            }
            plan.bytes = BuildFingerReplyFrame(reply, fcsType);
            plan.delayMs = reader->ReplyDelayMs();
            if (fault) {
                ++impl.stats.faultsApplied;
                switch (fault->kind) {
                case SimFaultKind::Noise: {
                    std::vector<uint8_t> noise(fault->value);
                    for (auto& x : noise) x = impl.NextNoiseByte();
                    plan.bytes.insert(plan.bytes.begin(), noise.begin(), noise.end());
                    break;
                }
                case SimFaultKind::BadCheck: {
                    // The check ends the reply; its first character becomes
                    // another hex digit, so the frame still parses but fails.
                    uint8_t& c = plan.bytes[plan.bytes.size() - (fcsType == KYR_CHECKSUM ? 2 : 4)];
                    c = c == '0' ? '1' : '0';
                    break;
                }
                case SimFaultKind::CutReply: {
                    const size_t keep =
                        FingerHeaderLen(reply) + 2 * std::min<size_t>(fault->value, reply.payload.size());
                    plan.bytes.resize(std::min(keep, plan.bytes.size()));
                    break;
                }
                default:
                    ApplyDelivery(*fault, plan);
                    break;
                }
            }
            ++impl.stats.answered;
        }
        impl.stats.bytesOut += plan.bytes.size();
        // Lead byte, 0C 0A 3E, address, digits, hex of length, code, payload
        // and check, trailer.
        const uint64_t frameBytes =
            7 + 2 * (2 + static_cast<uint64_t>(m_len) + (m_fcsType == KYR_CHECKSUM ? 1 : 2)) + 1;
        plan.notBefore = m_frameStart + std::chrono::microseconds(WireTimeUs(frameBytes, impl.lineRate));
    }
    emit(std::move(plan));
    busy = true;
}

}  // namespace Tarnwick::RdrAccess::Sim
