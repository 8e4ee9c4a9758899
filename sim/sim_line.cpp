// The simulated line: host frame parser, dispatch to the readers, reply
// framing and injected faults. The hand frame lives here; the finger frame's
// states and reply framing are in sim/sim_finger_line.cpp.
#include <algorithm>
#include <stdexcept>

#include "sim/sim_internal.h"

namespace Tarnwick::RdrAccess::Sim {

namespace {


// Codes that have bit 7 set of their own; for every other code bit 7 only
// announces the long length form.
bool IsHighCode(uint8_t code) noexcept {
    return code == KYR_CMD_PLOVER_SETUP || code == KYR_CMD_QUICK_ENROLL_USER ||
           code == KYR_CMD_ANTIPASSBACK_USER;
}

}  // namespace

std::vector<uint8_t> BuildReplyFrame(uint8_t code, const std::vector<uint8_t>& payload,
                                     KYR_FCS_TYPE fcsType) {
    const size_t n = payload.size();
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

bool DropsLine(const SimFault& fault, SimReplyPlan& plan) {
    if (fault.kind != SimFaultKind::AdaptorRestart && fault.kind != SimFaultKind::DeviceGone) return false;
    plan.dropLine = true;
    plan.awayMs = fault.kind == SimFaultKind::DeviceGone ? fault.value : 0;
    return true;
}

bool ApplyDelivery(const SimFault& fault, SimReplyPlan& plan) {
    switch (fault.kind) {
    case SimFaultKind::SlowReply:
        plan.perByteDelayUs = fault.value;
        return true;
    case SimFaultKind::Trickle:
        plan.perByteDelayUs = fault.value * 1000u;
        return true;
    case SimFaultKind::LateReply:
        plan.delayMs = fault.value;
        return true;
    case SimFaultKind::CloseMidReply:
        plan.bytes.resize(std::min<size_t>(fault.value, plan.bytes.size()));
        plan.dropLine = true;
        return true;
    default:
        return false;
    }
}

std::optional<SimFault> SimLine::Impl::TakeFault(uint8_t address, bool finger) {
    for (auto it = faults.begin(); it != faults.end(); ++it) {
        if (it->address >= 0 && it->address != address) continue;
        // A NAK and an empty finger reply are finger replies.
        if ((it->kind == SimFaultKind::Nak || it->kind == SimFaultKind::EmptyReply) && !finger) continue;
        if (it->after > 0) {
            // Faults wait their turn in order: a later one does not jump ahead.
            --it->after;
            return std::nullopt;
        }
        SimFault f = *it;
        if (it->count <= 1) {
            faults.erase(it);
        } else {
            --it->count;
        }
        return f;
    }
    return std::nullopt;
}

SimLine::SimLine() : m_impl(std::make_unique<Impl>()) {}

SimLine::~SimLine() = default;

void SimLine::Add(std::unique_ptr<SimReaderBase> reader, uint8_t address) {
    std::lock_guard lock(m_impl->mutex);
    if (m_impl->byAddress[address] != nullptr) {
        throw std::invalid_argument("simulated reader address already taken");
    }
    m_impl->byAddress[address] = reader.get();
    m_impl->readers.push_back(std::move(reader));
}

SimHandReader& SimLine::AddReader(const SimReaderConfig& config) {
    if (config.address == KYR_BROADCAST_ADDRESS || config.address == KYR_SYSTEM_HOST_ADDRESS) {
        throw std::invalid_argument("simulated reader address 170 or 255");
    }
    std::unique_ptr<SimHandReader> r(new SimHandReader(*this, config));
    SimHandReader& ref = *r;
    Add(std::move(r), config.address);
    return ref;
}

SimFingerReader& SimLine::AddFingerReader(const SimFingerReaderConfig& config) {
    if (config.address > kMaxFingerAddress) {
        throw std::invalid_argument("simulated finger reader address above 32");
    }
    std::unique_ptr<SimFingerReader> r(new SimFingerReader(*this, config));
    SimFingerReader& ref = *r;
    Add(std::move(r), config.address);
    return ref;
}

SimHandReader* SimLine::FindReader(uint8_t address) {
    std::lock_guard lock(m_impl->mutex);
    SimReaderBase* r = m_impl->byAddress[address];
    return r != nullptr && !r->SpeaksFingerFrames() ? static_cast<SimHandReader*>(r) : nullptr;
}

SimFingerReader* SimLine::FindFingerReader(uint8_t address) {
    std::lock_guard lock(m_impl->mutex);
    SimReaderBase* r = m_impl->byAddress[address];
    return r != nullptr && r->SpeaksFingerFrames() ? static_cast<SimFingerReader*>(r) : nullptr;
}

size_t SimLine::GetReaderCount() const {
    std::lock_guard lock(m_impl->mutex);
    return static_cast<size_t>(std::count_if(m_impl->byAddress.begin(), m_impl->byAddress.end(),
                                             [](const SimReaderBase* r) { return r != nullptr; }));
}

void SimLine::InjectFault(const SimFault& fault) {
    if (fault.count == 0) return;
    std::lock_guard lock(m_impl->mutex);
    m_impl->faults.push_back(fault);
}

void SimLine::ClearFaults() {
    std::lock_guard lock(m_impl->mutex);
    m_impl->faults.clear();
}

size_t SimLine::GetPendingFaultCount() const {
    std::lock_guard lock(m_impl->mutex);
    size_t n = 0;
    for (const auto& f : m_impl->faults) n += f.count;
    return n;
}

void SimLine::SetLineRate(uint32_t bitsPerSecond) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->lineRate = bitsPerSecond;
}

uint32_t SimLine::GetLineRate() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->lineRate;
}

void SimLine::SetFrameGapUs(uint32_t us) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->frameGapUs = std::max<uint32_t>(us, 1000);
}

uint32_t SimLine::GetFrameGapUs() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->frameGapUs;
}

SimLineStats SimLine::GetStats() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->stats;
}

void SimLine::NoiseBytes(std::span<uint8_t> out) {
    std::lock_guard lock(m_impl->mutex);
    for (auto& b : out) b = m_impl->NextNoiseByte();
    m_impl->stats.bytesOut += out.size();
}

std::vector<uint8_t> SimLine::Process(std::span<const uint8_t> hostBytes) {
    std::vector<uint8_t> out;
    Session session(*this);
    session.Feed(hostBytes.data(), hostBytes.size(), [&](SimReplyPlan&& plan) {
        out.insert(out.end(), plan.bytes.begin(), plan.bytes.end());
        std::lock_guard lock(m_impl->mutex);
        for (uint32_t i = 0; i < plan.garbageMs; ++i) out.push_back(m_impl->NextNoiseByte());
    });
    return out;
}

// ---------------------------------------------------------------------------
// Session: one host connection's frame parser.

SimLine::Session::Session(SimLine& line) : m_line(line) { m_payload.reserve(4096); }

void SimLine::Session::Idle() {
    if (m_state == kSync) return;
    m_state = kSync;
    std::lock_guard lock(m_line.m_impl->mutex);
    ++m_line.m_impl->stats.truncated;
}

void SimLine::Session::Feed(const uint8_t* data, size_t n, const Emit& emit, bool lineBusy,
                            std::chrono::steady_clock::time_point arrived) {
    Impl& impl = *m_line.m_impl;
    {
        std::lock_guard lock(impl.mutex);
        impl.stats.bytesIn += n;
    }
    bool busy = lineBusy;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t b = data[i];
        if (m_state >= kFirstFingerState) {
            // A finger frame in progress; it hands back a byte that turned
            // out to be the address of a hand frame after all.
            FeedFinger(b, emit, busy);
            if (m_state != kAddr) continue;
        }
        switch (m_state) {
        case kSync:
            if (b == 0x0A || b == kFingerStart) {
                StartFrame(busy, arrived);
                // 0x0C opens a finger frame (0C 0A 3E), 0x0A a hand frame.
                m_state = b == 0x0A ? kAddr : kFingerSync3;
            }
            // Lead and trailer bytes (0xFF) and noise between frames are skipped.
            break;
        case kAddr: {
            m_addr = b;
            m_fcs.Clear();
            m_fcs.Update(b);
            std::lock_guard lock(impl.mutex);
            const SimReaderBase* r = impl.byAddress[b];
            m_fcsType = r != nullptr && !r->SpeaksFingerFrames() ? r->GetFcsType() : KYR_CRC;
            m_state = kCode;
            break;
        }
        case kCode:
            m_code = b;
            m_fcs.Update(b);
            m_state = kLenLo;
            break;
        case kLenLo:
            m_len = b;
            m_fcs.Update(b);
            m_got = 0;
            m_payload.clear();
            m_state = (m_code & 0x80) ? kLenHi : (m_len == 0 ? kFcsLo : kData);
            break;
        case kLenHi:
            m_len += static_cast<uint32_t>(b) << 8;
            m_fcs.Update(b);
            if (m_len > kMaxHostPayload) {
                // Cannot be a frame of this protocol: resynchronise.
                std::lock_guard lock(impl.mutex);
                ++impl.stats.truncated;
                m_state = kSync;
            } else {
                m_state = m_len == 0 ? kFcsLo : kData;
            }
            break;
        case kData:
            m_payload.push_back(b);
            m_fcs.Update(b);
            if (++m_got == m_len) m_state = kFcsLo;
            break;
        case kFcsLo:
            if (m_fcsType == KYR_CHECKSUM) {
                m_state = kSync;
                if (b == m_fcs.NegChecksum()) {
                    Complete(emit, busy);
                } else {
                    std::lock_guard lock(impl.mutex);
                    ++impl.stats.badCheck;
                }
            } else {
                m_fcsLo = b;
                m_state = kFcsHi;
            }
            break;
        case kFcsHi:
            m_state = kSync;
            if (static_cast<uint16_t>(b << 8 | m_fcsLo) == m_fcs.CRC()) {
                Complete(emit, busy);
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
}

void SimLine::Session::StartFrame(bool busy, std::chrono::steady_clock::time_point arrived) {
    if (busy) {
        std::lock_guard lock(m_line.m_impl->mutex);
        ++m_line.m_impl->stats.overlaps;
    }
    m_frameBytes = 2;  // the lead byte before it and this start byte
    m_frameStart = std::chrono::steady_clock::now();
    if (arrived != std::chrono::steady_clock::time_point{} && arrived < m_frameStart) m_frameStart = arrived;
}

void SimLine::Session::Complete(const Emit& emit, bool& busy) {
    Impl& impl = *m_line.m_impl;
    SimReplyPlan plan;
    {
        std::lock_guard lock(impl.mutex);
        ++impl.stats.frames;
        SimReaderBase* base = impl.byAddress[m_addr];
        if (base == nullptr || base->SpeaksFingerFrames()) {
            ++impl.stats.notForUs;
            return;
        }
        SimHandReader* reader = static_cast<SimHandReader*>(base);
        const uint8_t code =
            (m_code & 0x80) && !IsHighCode(m_code) ? static_cast<uint8_t>(m_code & 0x7F) : m_code;
        const KYR_FCS_TYPE fcsType = reader->GetFcsType();
        std::optional<SimFault> fault = impl.TakeFault(m_addr, false);
        if (fault && DropsLine(*fault, plan)) {
            ++impl.stats.faultsApplied;
        } else if (fault && (fault->kind == SimFaultKind::Silence || fault->kind == SimFaultKind::Garbage)) {
            // The reader does not hear the frame: a silent reader, or a line
            // jammed by noise.
            ++impl.stats.faultsApplied;
            if (fault->kind == SimFaultKind::Silence) return;
            plan.garbageMs = fault->value;
        } else {
            SimReply reply = reader->Handle(code, m_payload);
            if (reply.code == KYR_RESP_UNABLE_TO_COMPLETE) ++impl.stats.unableToComplete;
            if (fault && fault->kind == SimFaultKind::WrongCode) {
                reply.code = static_cast<uint8_t>(fault->value & 0x7F);
            }
            if (fault && fault->kind == SimFaultKind::AlterByte && fault->value < reply.payload.size()) {
                reply.payload[fault->value] ^= 0xFF;
            }
            plan.bytes = BuildReplyFrame(reply.code, reply.payload, fcsType);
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
                    // The check sits before the trailer; flip its first byte.
                    const size_t at = plan.bytes.size() - (fcsType == KYR_CHECKSUM ? 2 : 3);
                    plan.bytes[at] ^= 0xFF;
                    break;
                }
                case SimFaultKind::CutReply: {
                    const size_t header = reply.payload.size() >= 256 ? 6 : 5;
                    const size_t keep = header + std::min<size_t>(fault->value, reply.payload.size());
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
        const uint64_t frameBytes = m_frameBytes + 3 + (m_code & 0x80 ? 1 : 0) + m_len +
                                    (m_fcsType == KYR_CHECKSUM ? 1 : 2) + 1;
        // The host hands the whole frame over at once; on a real line its
        // bytes would still be travelling until this point.
        plan.notBefore = m_frameStart + std::chrono::microseconds(WireTimeUs(frameBytes, impl.lineRate));
    }
    emit(std::move(plan));
    // Anything after this frame in the same input was sent before the reply
    // was on the line.
    busy = true;
}

}  // namespace Tarnwick::RdrAccess::Sim
