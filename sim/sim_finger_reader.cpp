// A simulated finger reader: its state and its answers to the finger
// readers' commands. The reader builds its reply payloads byte by byte from
// its own layouts (values high byte first), not through the host library's
// codecs, so a host talking to it checks the library against an independent
// reading of the protocol.
//
// Commands are dispatched through State::Commands(): one entry per command
// code with a small handler. A command family adds its entries there and its
// state to State.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "sim/sim_internal.h"

namespace Tarnwick::RdrAccess::Sim {

namespace {

using Clock = std::chrono::steady_clock;

// The reader's command codes.
enum FingerCommand : uint8_t {
    kCmdGetStatus = 48,
    kCmdStatusClear = 49,
    kCmdGetUserById = 50,
    kCmdGetNextUser = 51,
    kCmdPutUser = 52,
    kCmdDeleteUserById = 53,
    kCmdClearUserDb = 54,
    kCmdGetSetup = 55,
    kCmdPutSetup = 56,
    kCmdSetIdleMode = 57,
    kCmdResume = 58,
    kCmdGetReaderInfo = 59,
    kCmdGetTime = 60,
    kCmdSetTime = 61,
    kCmdEnrollUser = 62,
    kCmdBeeperCtrl = 64,
    kCmdLedCtrl = 65,
    kCmdPutCardFormat = 66,
    kCmdDeleteCardFormat = 67,
    kCmdClearCardFormatDb = 68,
    kCmdGetNextCardFormat = 69,
    kCmdSoftReset = 70,
    kCmdLoadIClassKey = 71,
    kCmdSetSmartCardAutoUpdates = 72,
    kCmdLoadDesfireKey = 73,
    kCmdLoadMifareKey = 74,
    kCmdMifareScanMad = 75,
    kCmdMifareGetMad = 76,
    kCmdMifarePutMad = 77,
    kCmdTestMsg = 126,
};

// The reasons a NAK names.
enum NakReason : uint8_t {
    kNakStatusClearInvalid = 1,
    kNakWhatFieldInvalid = 2,
    kNakUserRecordBytesInvalid = 3,
    kNakEndOfUserRecords = 4,
    kNakSeqNumMismatched = 5,
    kNakUserIdInvalid = 6,
    kNakUserIdNotFound = 7,
    kNakSensorReadTemplateErr = 8,
    kNakSensorWriteTemplateErr = 9,
    kNakDatabaseFull = 10,
    kNakSetupBytesInvalid = 11,
    kNakReaderBusy = 12,
    kNakNoIdlePreviously = 13,
    kNakTimeDateInvalid = 14,
    kNakBeeperParamInvalid = 15,
    kNakLedParamInvalid = 16,
    kNakUnexpectedCode = 17,
    kNakEthernetNotEnabled = 18,
    kNakCardFormatInvalid = 19,
    kNakCardFormatDatabaseFull = 20,
    kNakCardFormatDeleteFailed = 21,
    kNakCardFormatNumMismatched = 22,
    kNakEndOfCardFormat = 23,
    kNakLoadIClassKeyParamInvalid = 24,
    kNakSetAutoUpdatesParamInvalid = 25,
    kNakIClassLoadKeyFailed = 26,
};

// Status-clear codes and the status bit each takes down.
constexpr uint8_t kClearableBits[] = {
    SimFingerReader::kColdBoot,      // 0: cold boot
    SimFingerReader::kUserModified,  // 1: user modified
    SimFingerReader::kTamper,        // 2: tamper
    SimFingerReader::kDuress,        // 3: duress detected
};

constexpr size_t kReaderInfoLen = 256;
constexpr size_t kTextLen = 21;  // every text of the reader information, zero-terminated
constexpr size_t kMaxText = 20;

void PutBE16(std::vector<uint8_t>& p, size_t at, uint16_t v) {
    p[at] = static_cast<uint8_t>(v >> 8);
    p[at + 1] = static_cast<uint8_t>(v & 0xFF);
}

void PutBE32(std::vector<uint8_t>& p, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

void PutText(std::vector<uint8_t>& p, size_t at, const std::string& text) {
    std::memcpy(p.data() + at, text.data(), std::min(text.size(), kMaxText));
}

}  // namespace

struct SimFingerReader::State {
    SimFingerReader* self = nullptr;
    SimFingerReaderConfig cfg;
    uint8_t address = 0;

    // Conditions of status byte 0 that stay until cleared (a fresh reader
    // reports its cold boot).
    uint8_t latched = kColdBoot;

    int64_t clockBase = 0;  // seconds since 2000 when the clock was set
    Clock::time_point clockSetAt = Clock::now();

    std::optional<std::array<uint8_t, 2>> beep;
    std::optional<std::array<uint8_t, 3>> led;
    bool idle = false;
    uint16_t idleSeconds = 0;
    Clock::time_point idleSince{};
    std::vector<uint8_t> testMessage;
    std::array<uint8_t, 2> lastNak{};

    // The command whose multi-fragment exchange is in progress (0 for none):
    // later fragments carry no code of their own.
    uint8_t exchangeCode = 0;

    std::array<uint64_t, 256> counts{};
    uint64_t total = 0;

    // --- helpers of every handler ------------------------------------------

    int64_t NowSeconds() const {
        return clockBase + std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - clockSetAt).count();
    }
    void SetClock(int64_t seconds) {
        clockBase = seconds;
        clockSetAt = Clock::now();
    }

    // Idle mode ends with a resume, or by itself after the seconds asked for
    // (0: until a resume).
    bool IdleNow() const {
        return idle && (idleSeconds == 0 || Clock::now() - idleSince < std::chrono::seconds(idleSeconds));
    }

    // Users stored; the user database reports its count here.
    size_t UserCount() const { return 0; }

    std::array<uint8_t, 3> StatusBytes() const {
        uint8_t b0 = latched;
        if (IdleNow()) b0 |= kHostLocked;
        if (UserCount() == 0) b0 |= kDatabaseEmpty;
        if (UserCount() >= cfg.userCapacity) b0 |= kDatabaseFull;
        return {b0, 0, 0};
    }

    SimFingerReply Status(uint8_t code) const {
        const auto b = StatusBytes();
        return SimFingerReply{code, std::vector<uint8_t>(b.begin(), b.end())};
    }

    SimFingerReply Nak(uint8_t code, uint8_t reason) {
        lastNak = {code, reason};
        exchangeCode = 0;
        return SimFingerReply{kFingerNakCode, {code, reason}};
    }

    // --- handlers: one per command code ----------------------------------------
    // Each gets the request with its command code filled in (also for later
    // fragments) and returns the reply; single-frame commands only ever see
    // fragment 1 of 1.

    SimFingerReply GetStatus(const SimFingerRequest& r) {
        if (!r.payload.empty()) return Nak(r.code, kNakWhatFieldInvalid);
        return Status(r.code);
    }

    SimFingerReply StatusClear(const SimFingerRequest& r) {
        if (r.payload.size() != 1 || r.payload[0] >= std::size(kClearableBits)) {
            return Nak(r.code, kNakStatusClearInvalid);
        }
        latched = static_cast<uint8_t>(latched & ~kClearableBits[r.payload[0]]);
        return Status(r.code);
    }

    SimFingerReply SetIdleMode(const SimFingerRequest& r) {
        if (r.payload.size() != 2) return Nak(r.code, kNakWhatFieldInvalid);
        idle = true;
        idleSeconds = static_cast<uint16_t>(r.payload[0] << 8 | r.payload[1]);
        idleSince = Clock::now();
        return Status(r.code);
    }

    SimFingerReply Resume(const SimFingerRequest& r) {
        if (!r.payload.empty()) return Nak(r.code, kNakWhatFieldInvalid);
        if (!IdleNow()) return Nak(r.code, kNakNoIdlePreviously);
        idle = false;
        return Status(r.code);
    }

    SimFingerReply GetReaderInfo(const SimFingerRequest& r) {
        if (!r.payload.empty()) return Nak(r.code, kNakWhatFieldInvalid);
        std::vector<uint8_t> p(kReaderInfoLen, 0);
        PutBE16(p, 0, static_cast<uint16_t>(kReaderInfoLen));
        p[2] = cfg.model;
        p[3] = 0;  // memory configuration
        PutText(p, 4, cfg.promDate);
        PutText(p, 4 + kTextLen, cfg.modelName);
        PutBE32(p, 46, cfg.serialNumber);
        PutBE16(p, 50, cfg.userCapacity);
        PutBE16(p, 52, static_cast<uint16_t>(UserCount()));
        p[54] = 0;  // sensor type
        p[55] = cfg.maxTemplatesPerUser;
        PutBE16(p, 56, cfg.templateSize);
        p[58] = 0;  // sensor memory
        PutText(p, 59, cfg.sensorVersion);
        std::copy(cfg.macAddress.begin(), cfg.macAddress.end(), p.begin() + 80);
        p[86] = 1;       // board revision
        PutBE16(p, 87, 1);  // user database version
        p[89] = 1;       // network interface enabled
        PutText(p, 90, cfg.bootLoaderVersion);
        p[111] = cfg.language;
        p[112] = cfg.accessOutputType;
        return SimFingerReply{r.code, std::move(p)};
    }

    SimFingerReply GetTime(const SimFingerRequest& r) {
        if (!r.payload.empty()) return Nak(r.code, kNakWhatFieldInvalid);
        const auto c = SecondsToClock(NowSeconds());
        return SimFingerReply{r.code, std::vector<uint8_t>(c.begin(), c.end())};
    }

    SimFingerReply SetTime(const SimFingerRequest& r) {
        if (r.payload.size() != 6) return Nak(r.code, kNakTimeDateInvalid);
        std::array<uint8_t, 6> c{};
        std::copy_n(r.payload.begin(), 6, c.begin());
        const auto secs = ClockToSeconds(c);
        if (!secs) return Nak(r.code, kNakTimeDateInvalid);
        SetClock(*secs);
        return Status(r.code);
    }

    SimFingerReply BeeperCtrl(const SimFingerRequest& r) {
        // Duration 0 to 7, count 0 to 15.
        if (r.payload.size() != 2 || r.payload[0] > 7 || r.payload[1] > 15) {
            return Nak(r.code, kNakBeeperParamInvalid);
        }
        beep = std::array<uint8_t, 2>{r.payload[0], r.payload[1]};
        return Status(r.code);
    }

    SimFingerReply LedCtrl(const SimFingerRequest& r) {
        // Operation: off, red, green, red flashing.
        if (r.payload.size() != 3 || r.payload[0] > 3) return Nak(r.code, kNakLedParamInvalid);
        led = std::array<uint8_t, 3>{r.payload[0], r.payload[1], r.payload[2]};
        return Status(r.code);
    }

    SimFingerReply TestMsg(const SimFingerRequest& r) {
        testMessage = r.payload;
        return SimFingerReply{r.code, r.payload};
    }

    // --- the command table -----------------------------------------------------

    using Handler = SimFingerReply (State::*)(const SimFingerRequest&);
    struct Command {
        uint8_t code;
        Handler handler;
        // True for a command whose message may span several fragments; every
        // other command is refused unless it comes as fragment 1 of 1.
        bool fragmented;
    };

    static const Command* FindCommand(uint8_t code) {
        static const Command kCommands[] = {
            // status, controls, information and clock
            {kCmdGetStatus, &State::GetStatus, false},
            {kCmdStatusClear, &State::StatusClear, false},
            {kCmdSetIdleMode, &State::SetIdleMode, false},
            {kCmdResume, &State::Resume, false},
            {kCmdGetReaderInfo, &State::GetReaderInfo, false},
            {kCmdGetTime, &State::GetTime, false},
            {kCmdSetTime, &State::SetTime, false},
            {kCmdBeeperCtrl, &State::BeeperCtrl, false},
            {kCmdLedCtrl, &State::LedCtrl, false},
            {kCmdTestMsg, &State::TestMsg, false},
            // users and setup

            // card formats, keys and MAD

        };
        for (const Command& c : kCommands) {
            if (c.code == code) return &c;
        }
        return nullptr;
    }
};

// ---------------------------------------------------------------------------

SimFingerReader::SimFingerReader(SimLine& line, const SimFingerReaderConfig& config)
    : SimReaderBase(true, config.fcs), m_line(line), m_state(std::make_unique<State>()) {
    State& s = *m_state;
    s.self = this;
    s.cfg = config;
    s.address = config.address;
    // The clock starts at the host's time (UTC).
    s.SetClock(HostSecondsNow());
}

SimFingerReader::~SimFingerReader() = default;

SimFingerReply SimFingerReader::Nak(const SimFingerRequest& request, uint8_t reason) {
    State& s = *m_state;
    return s.Nak(request.hasCode ? request.code : s.exchangeCode, reason);
}

SimFingerReply SimFingerReader::Handle(const SimFingerRequest& request) {
    State& s = *m_state;
    SimFingerRequest r = request;
    if (!r.hasCode) r.code = s.exchangeCode;
    ++s.counts[r.code];
    ++s.total;
    const State::Command* cmd = r.code != 0 ? State::FindCommand(r.code) : nullptr;
    if (cmd == nullptr) return s.Nak(r.code, kNakUnexpectedCode);
    if (!cmd->fragmented) {
        s.exchangeCode = 0;
        if (r.totalFragments != 1 || r.fragment != 1) return s.Nak(r.code, kNakWhatFieldInvalid);
    } else if (r.hasCode) {
        s.exchangeCode = r.code;
    }
    return (s.*cmd->handler)(r);
}

// ---------------------------------------------------------------------------
// Accessors for tests and tools; each takes the line's lock.

uint8_t SimFingerReader::GetAddress() const {
    SIM_LOCK;
    return m_state->address;
}

KYR_FAMILY SimFingerReader::GetFamily() const { return KYR_FAMILY_MERLIN; }

uint64_t SimFingerReader::GetCommandCount(uint8_t code) const {
    SIM_LOCK;
    return m_state->counts[code];
}

uint64_t SimFingerReader::GetTotalCommandCount() const {
    SIM_LOCK;
    return m_state->total;
}

std::array<uint8_t, 3> SimFingerReader::GetStatusBytes() const {
    SIM_LOCK;
    return m_state->StatusBytes();
}

void SimFingerReader::RaiseStatus(uint8_t bits) {
    SIM_LOCK;
    m_state->latched |= static_cast<uint8_t>(bits & ~(kDatabaseFull | kDatabaseEmpty | kHostLocked));
}

std::string SimFingerReader::GetPromDate() const {
    SIM_LOCK;
    return m_state->cfg.promDate.substr(0, kMaxText);
}

void SimFingerReader::SetPromDate(const std::string& text) {
    SIM_LOCK;
    m_state->cfg.promDate = text.substr(0, kMaxText);
}

std::array<uint8_t, 6> SimFingerReader::GetClock() const {
    SIM_LOCK;
    return SecondsToClock(m_state->NowSeconds());
}

void SimFingerReader::SetClock(const std::array<uint8_t, 6>& v) {
    const auto secs = ClockToSeconds(v);
    if (!secs) return;
    SIM_LOCK;
    m_state->SetClock(*secs);
}

std::optional<std::array<uint8_t, 2>> SimFingerReader::GetLastBeep() const {
    SIM_LOCK;
    return m_state->beep;
}

std::optional<std::array<uint8_t, 3>> SimFingerReader::GetLastLed() const {
    SIM_LOCK;
    return m_state->led;
}

bool SimFingerReader::IsIdle() const {
    SIM_LOCK;
    return m_state->IdleNow();
}

uint16_t SimFingerReader::GetIdleSeconds() const {
    SIM_LOCK;
    return m_state->idleSeconds;
}

std::vector<uint8_t> SimFingerReader::GetLastTestMessage() const {
    SIM_LOCK;
    return m_state->testMessage;
}

std::array<uint8_t, 2> SimFingerReader::GetLastNak() const {
    SIM_LOCK;
    return m_state->lastNak;
}

}  // namespace Tarnwick::RdrAccess::Sim
