// The simulated line: its readers, a session per host connection that runs
// the two frame parsers (sim/sim_hand_frame.cpp, sim/sim_finger_frame.cpp)
// and dispatches their frames, and the injected faults, one logic for both
// frame kinds.
#include <algorithm>
#include <stdexcept>

#include "sim/sim_frame_parser.h"
#include "sim/sim_internal.h"

namespace Tarnwick::RdrAccess::Sim {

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
    // Hand and finger readers share this one table, so two readers of different kinds cannot have
    // the same address either.
    if (m_impl->byAddress[address] != nullptr) {
        throw std::invalid_argument("simulated reader address already taken");
    }
    // The table holds plain pointers while `readers` owns the objects. The pointer must be read
    // before the move below, and it stays valid when the vector grows because the reader itself
    // does not move.
    m_impl->byAddress[address] = reader.get();
    m_impl->readers.push_back(std::move(reader));
}

SimHandReader& SimLine::AddReader(const SimReaderConfig& config) {
    if (config.address == KYR_BROADCAST_ADDRESS || config.address == KYR_SYSTEM_HOST_ADDRESS) {
        throw std::invalid_argument("simulated reader address 170 or 255");
    }
    std::unique_ptr<SimHandReader> r(new SimHandReader(*this, config));
    // The reference is taken before ownership passes to the line; it stays good because Add moves
    // only the owning pointer.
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
    // The virtual answer of SpeaksFingerFrames decides whether the downcast is valid. A finger
    // reader at this address gives null, just like an empty address.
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
    // TakeFault treats any count of 0 or 1 as the last use, so a queued zero would still be
    // applied once.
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
    // Counts replies still to be spoiled, not queue entries: faults with counts 3 and 1 give 4.
    for (const auto& f : m_impl->faults) n += f.count;
    return n;
}

void SimLine::SetLineRate(uint32_t bitsPerSecond) {
    std::lock_guard lock(m_impl->mutex);
    // A rate of 0 turns pacing off, since WireTimeUs then returns 0.
    m_impl->lineRate = bitsPerSecond;
}

uint32_t SimLine::GetLineRate() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->lineRate;
}

void SimLine::SetFrameGapUs(uint32_t us) {
    std::lock_guard lock(m_impl->mutex);
    // The gap has a floor of 1000 microseconds, so a request for 0 stores 1000.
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

// Runs the bytes through a session of its own and returns the replies at once, without applying
// the plan's times or delays. A frame cut off at the end of one call is not continued by the next.
std::vector<uint8_t> SimLine::Process(std::span<const uint8_t> hostBytes) {
    std::vector<uint8_t> out;
    Session session(*this);
    session.Feed(hostBytes.data(), hostBytes.size(), [&](SimReplyPlan&& plan) {
        out.insert(out.end(), plan.bytes.begin(), plan.bytes.end());
        // Taking the lock here works only because Complete emits after releasing it; the mutex is
        // not recursive.
        std::lock_guard lock(m_impl->mutex);
        // One noise byte stands for each millisecond of garbage, so a value of 50 adds 50 bytes.
        for (uint32_t i = 0; i < plan.garbageMs; ++i) out.push_back(m_impl->NextNoiseByte());
    });
    return out;
}

// ---------------------------------------------------------------------------
// Faults: one logic for both frame kinds. Each kind frames its reply and
// tells where the parts sit; the fault acts on those.

namespace {

// Content faults: the reply the reader built is altered before framing.
template <class Reply>
void AlterContent(const SimFault* fault, Reply& reply, uint8_t codeMask) {
    if (fault == nullptr) return;
    if (fault->kind == SimFaultKind::WrongCode) reply.code = static_cast<uint8_t>(fault->value & codeMask);
    if (fault->kind == SimFaultKind::AlterByte && fault->value < reply.payload.size()) {
        reply.payload[fault->value] ^= 0xFF;
    }
}

}  // namespace

bool SimLine::Impl::PlanReply(const std::optional<SimFault>& fault, SimReplyPlan& plan,
                              const std::function<SimFramedReply(const SimFault*)>& answer) {
    Impl& impl = *this;
    if (fault && DropsLine(*fault, plan)) {
        ++impl.stats.faultsApplied;
        return true;
    }
    if (fault && (fault->kind == SimFaultKind::Silence || fault->kind == SimFaultKind::Garbage)) {
        // The reader does not hear the frame: a silent reader, or a line
        // jammed by noise.
        ++impl.stats.faultsApplied;
        if (fault->kind == SimFaultKind::Silence) return false;
        plan.garbageMs = fault->value;
        return true;
    }
    SimFramedReply reply = answer(fault ? &*fault : nullptr);
    plan.bytes = std::move(reply.bytes);
    plan.delayMs = reply.delayMs;
    if (fault) {
        ++impl.stats.faultsApplied;
        switch (fault->kind) {
        case SimFaultKind::Noise: {
            std::vector<uint8_t> noise(fault->value);
            for (auto& x : noise) x = impl.NextNoiseByte();
            plan.bytes.insert(plan.bytes.begin(), noise.begin(), noise.end());
            break;
        }
        case SimFaultKind::BadCheck:
            reply.corruptCheck(plan.bytes[reply.checkAt]);
            break;
        case SimFaultKind::CutReply: {
            const size_t keep =
                reply.headerLen + reply.bytesPerPayloadByte * std::min<size_t>(fault->value, reply.payloadLen);
            plan.bytes.resize(std::min(keep, plan.bytes.size()));
            break;
        }
        default:
            ApplyDelivery(*fault, plan);
            break;
        }
    }
    ++impl.stats.answered;
    return true;
}

// ---------------------------------------------------------------------------
// Session: one host connection's view of the line. Between frames it looks
// for a start byte (0x0A a hand frame, 0x0C a finger frame) and hands every
// byte of the frame to that kind's parser.

struct SimLine::Session::Impl {
    explicit Impl(SimLine& l)
        : line(l),
          hand([this](uint8_t a) { return CheckOf(a, false); }),
          finger([this](uint8_t a) { return CheckOf(a, true); }) {}

    enum class Active : uint8_t { None, Hand, Finger };

    KYR_FCS_TYPE CheckOf(uint8_t address, bool fingerFrame) const {
        std::lock_guard lock(line.m_impl->mutex);
        const SimReaderBase* r = line.m_impl->byAddress[address];
        return r != nullptr && r->SpeaksFingerFrames() == fingerFrame ? r->GetFcsType() : KYR_CRC;
    }

    // Adds what the parsers counted since the last call to the line's
    // counters (under the line's lock).
    void CountLocked() {
        SimLineStats& st = line.m_impl->stats;
        const SimParserStats& h = hand.Stats();
        const SimParserStats& f = finger.Stats();
        const SimParserStats now{h.frames + f.frames, h.badCheck + f.badCheck, h.truncated + f.truncated,
                                 h.malformed + f.malformed};
        st.frames += now.frames - counted.frames;
        st.badCheck += now.badCheck - counted.badCheck;
        st.truncated += now.truncated - counted.truncated;
        st.malformed += now.malformed - counted.malformed;
        counted = now;
    }

    void Count() {
        std::lock_guard lock(line.m_impl->mutex);
        CountLocked();
    }

    // The reader of the frame kind at `address` that a complete frame is
    // for, the frame counted; null (counted as not for us) when none sits
    // there. Under the line's lock.
    SimReaderBase* AddressedLocked(uint8_t address, bool fingerFrame) {
        CountLocked();
        SimReaderBase* r = line.m_impl->byAddress[address];
        if (r == nullptr || r->SpeaksFingerFrames() != fingerFrame) {
            ++line.m_impl->stats.notForUs;
            return nullptr;
        }
        return r;
    }

    void Start(bool busy, std::chrono::steady_clock::time_point arrived) {
        if (busy) {
            std::lock_guard lock(line.m_impl->mutex);
            ++line.m_impl->stats.overlaps;
        }
        frameStart = std::chrono::steady_clock::now();
        if (arrived != std::chrono::steady_clock::time_point{} && arrived < frameStart) frameStart = arrived;
    }

    void Push(uint8_t b, const Emit& emit, bool& busy, std::chrono::steady_clock::time_point arrived) {
        switch (active) {
        case Active::None:
            if (b == 0x0A) {
                Start(busy, arrived);
                hand.Push(b);
                active = Active::Hand;
            } else if (b == SimFingerFrameParser::kStart) {
                Start(busy, arrived);
                finger.Push(b);
                active = Active::Finger;
            }
            return;
        case Active::Hand:
            if (hand.Push(b) == SimPush::Frame) CompleteHand(emit, busy);
            if (!hand.InFrame()) active = Active::None;
            return;
        case Active::Finger:
            switch (finger.Push(b)) {
            case SimPush::HandStart:
                // 0C 0A and no 3E: the 0A opened a hand frame and this byte is
                // its address (the frame is timed from the 0C).
                hand.Push(0x0A);
                hand.Push(b);
                active = Active::Hand;
                return;
            case SimPush::Frame:
                CompleteFinger(emit, busy);
                break;
            case SimPush::More:
                break;
            }
            if (!finger.InFrame()) active = Active::None;
            return;
        }
    }

    // A frame is due its reply: sends the plan, and anything after this
    // frame in the same input was sent before the reply was on the line.
    void Send(SimReplyPlan&& plan, uint64_t wireBytes, const Emit& emit, bool& busy) {
        {
            std::lock_guard lock(line.m_impl->mutex);
            line.m_impl->stats.bytesOut += plan.bytes.size();
            // The host hands the whole frame over at once; on a real line its
            // bytes would still be travelling until this point.
            plan.notBefore = frameStart + std::chrono::microseconds(WireTimeUs(wireBytes, line.m_impl->lineRate));
        }
        emit(std::move(plan));
        busy = true;
    }

    void CompleteHand(const Emit& emit, bool& busy) {
        SimLine::Impl& impl = *line.m_impl;
        const SimHandFrame& f = hand.Frame();
        SimReplyPlan plan;
        {
            std::lock_guard lock(impl.mutex);
            auto* reader = static_cast<SimHandReader*>(AddressedLocked(f.address, false));
            if (reader == nullptr) return;
            const KYR_FCS_TYPE fcsType = reader->GetFcsType();
            const bool sent = impl.PlanReply(impl.TakeFault(f.address, false), plan, [&](const SimFault* fault) {
                SimReply reply = reader->Handle(f.code, f.payload);
                if (reply.code == KYR_RESP_UNABLE_TO_COMPLETE) ++impl.stats.unableToComplete;
                AlterContent(fault, reply, 0x7F);
                return FrameHandReply(reply, fcsType);
            });
            if (!sent) return;
        }
        Send(std::move(plan), f.WireBytes(), emit, busy);
    }

    void CompleteFinger(const Emit& emit, bool& busy) {
        SimLine::Impl& impl = *line.m_impl;
        const SimFingerFrame& f = finger.Frame();
        SimReplyPlan plan;
        {
            std::lock_guard lock(impl.mutex);
            auto* reader = static_cast<SimFingerReader*>(AddressedLocked(f.address, true));
            if (reader == nullptr) return;
            const KYR_FCS_TYPE fcsType = reader->GetFcsType();
            const SimFingerRequest request{f.totalFragments, f.fragment, f.code, f.fragment == 1, f.payload};
            const bool sent = impl.PlanReply(impl.TakeFault(f.address, true), plan, [&](const SimFault* fault) {
                // A NAK on demand: the reader does not carry the command out.
                SimFingerReply reply = fault != nullptr && fault->kind == SimFaultKind::Nak
                                           ? reader->Nak(request, static_cast<uint8_t>(fault->value))
                                           : reader->Handle(request);
                if (reply.fragment == 1 && reply.code == kFingerNakCode) ++impl.stats.naks;
                if (fault != nullptr && fault->kind == SimFaultKind::EmptyReply) reply.payload.clear();
                AlterContent(fault, reply, 0xFF);
                SimFramedReply framed = FrameFingerReply(reply, fcsType);
                framed.delayMs = reader->ReplyDelayMs();
                return framed;
            });
            if (!sent) return;
        }
        Send(std::move(plan), f.WireBytes(), emit, busy);
    }

    SimLine& line;
    SimHandFrameParser hand;
    SimFingerFrameParser finger;
    Active active = Active::None;
    SimParserStats counted;  // of both parsers, already added to the line's counters
    std::chrono::steady_clock::time_point frameStart{};
};

SimLine::Session::Session(SimLine& line) : m_impl(std::make_unique<Impl>(line)) {}

SimLine::Session::~Session() = default;

bool SimLine::Session::InFrame() const noexcept { return m_impl->active != Impl::Active::None; }

void SimLine::Session::Idle() {
    m_impl->hand.Idle();
    m_impl->finger.Idle();
    m_impl->active = Impl::Active::None;
    m_impl->Count();
}

void SimLine::Session::Feed(const uint8_t* data, size_t n, const Emit& emit, bool lineBusy,
                            std::chrono::steady_clock::time_point arrived) {
    {
        std::lock_guard lock(m_impl->line.m_impl->mutex);
        m_impl->line.m_impl->stats.bytesIn += n;
    }
    bool busy = lineBusy;
    for (size_t i = 0; i < n; ++i) m_impl->Push(data[i], emit, busy, arrived);
    m_impl->Count();
}

}  // namespace Tarnwick::RdrAccess::Sim
