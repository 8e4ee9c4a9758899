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
#include <map>

#include "rdraccess/text_field.h"

#include "rdraccess/globals.h"

#include "sim/sim_finger_users.h"
#include "sim/sim_internal.h"

namespace Tarnwick::RdrAccess::Sim {

namespace {

using Clock = std::chrono::steady_clock;

// The reader's command codes, written out here rather than taken from the
// library's include/rdraccess/finger_codes.h on purpose: the simulator is the
// device side that the library's tests talk to, and a code the library got
// wrong would pass unseen if both sides read it from the same table. The
// NAK reasons (sim/sim_finger_users.h) are kept apart for the same reason.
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

// Status-clear codes and the status bit each takes down.
constexpr uint8_t kClearableBits[] = {
    SimFingerReader::kColdBoot,      // 0: cold boot
    SimFingerReader::kUserModified,  // 1: user modified
    SimFingerReader::kTamper,        // 2: tamper
    SimFingerReader::kDuress,        // 3: duress detected
};

constexpr size_t kReaderInfoLen = 256;

// Card formats: 'W', number, name, flags (bits 3 and 4 always set), bit
// count, grid, mapping.
constexpr size_t kCardFormatLen = 194;
constexpr size_t kCardFormatFlags = 24;
constexpr size_t kCardFormatBits = 25;
constexpr uint8_t kCardFormatNeededFlags = 0x18;
constexpr uint8_t kCardFormatMaxBits = 84;
// Key payloads: designator first; iCLASS 8 key bytes, DESFire level and 16
// bytes, MIFARE type and 6 bytes.
constexpr size_t kKeyPayloadLen[] = {9, 18, 8};
constexpr uint8_t kMifareLastKeyType = 4;
constexpr size_t kMadSectorLen = 97;
constexpr uint16_t kMaxAutoUpdateCards = 500;
constexpr uint16_t kMaxAutoUpdateDays = 60;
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

// The flash version of a firmware text, major * 100 + minor from its first
// five characters, and the largest fragment payload it allows.
int FlashVersion(const std::string& text) {
    int major = 0;
    int minor = 0;
    bool point = false;
    for (size_t i = 0; i < text.size() && i < 5 && text[i] != '\0'; ++i) {
        const char c = text[i];
        if (c == '.') {
            point = true;
        } else if (c >= '0' && c <= '9') {
            (point ? minor : major) = (point ? minor : major) * 10 + (c - '0');
        }
    }
    return major * 100 + minor;
}

size_t FragmentMax(const std::string& promDate) { return FlashVersion(promDate) <= 20 ? 722 : 632; }

// A factory setup, laid out as the reader sends it; the one-character
// passwords are the library's default setting.
std::vector<uint8_t> FactorySetup(uint8_t address) {
    std::vector<uint8_t> p(256, 0);
    PutBE16(p, 0, 168);
    for (size_t i = 0; i < 5; ++i) {
        p[2 + 11 * i] = CKyrGlobals::mlSetupDefaultPasswords[i].load(std::memory_order_relaxed);
    }
    PutBE16(p, 57, 63);  // threshold
    p[59] = 25;          // identifier length
    p[60] = 1;           // second finger: alternative finger
    p[61] = 3;           // tries
    PutBE16(p, 62, 300);  // auto-resume
    std::memcpy(p.data() + 64, "READY", 5);
    p[85] = 1;  // beeper on
    p[88] = address;
    p[89] = 2;  // RS-485
    p[90] = 1;  // 9600 bit/s
    const uint8_t mask[] = {255, 255, 255, 0};
    std::copy(std::begin(mask), std::end(mask), p.begin() + 95);
    PutBE16(p, 99, 255);  // facility code
    p[101] = 1;           // output to a Wiegand device
    PutBE16(p, 102, 1);
    PutBE16(p, 104, 0xFFFF);
    const uint16_t formats[] = {75, 117, 122, 256, 1};
    for (size_t i = 0; i < 5; ++i) PutBE16(p, 106 + 2 * i, formats[i]);
    p[119] = 2;  // duress option
    const uint8_t cards[] = {4, 1, 1, 2, 4, 0};
    std::copy(std::begin(cards), std::end(cards), p.begin() + 160);
    PutBE16(p, 166, 10);  // lock-open time-out
    return p;
}

constexpr size_t kSetupLen = 256;
constexpr size_t kSetupAddressAt = 88;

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

    // Card formats by number, keys by kind and designator (1 or 2), the
    // auto-update setting, the MIFARE directory sector.
    std::map<uint16_t, std::vector<uint8_t>> cardFormats;
    std::map<std::pair<SimKeyKind, uint8_t>, std::vector<uint8_t>> keys;
    std::optional<std::array<uint8_t, 5>> autoUpdates;
    std::optional<uint16_t> madScanTimeout;
    std::vector<uint8_t> mad = InitialMad();
    // Users and setup.
    SimFingerUserDb users;
    std::vector<uint8_t> setup;
    // A user message being collected from its fragments: the bytes so far,
    // the fragment expected next (0: none) and the size of the last slice,
    // so that a fragment sent again replaces it.
    std::vector<uint8_t> putMessage;
    uint8_t putNext = 0;
    size_t putLastSlice = 0;
    // Puts refused so far by the configured put fault.
    uint32_t putNaksSent = 0;
    // A user reply being sent in fragments and its fragment count.
    std::vector<uint8_t> getMessage;
    uint8_t getTotal = 0;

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
    size_t UserCount() const { return users.Count(); }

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
        if (kClearableBits[r.payload[0]] == kUserModified) users.ClearModified();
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

    // --- card formats, keys and MAD ---------------------------------------------

    static std::vector<uint8_t> InitialMad() {
        std::vector<uint8_t> m(kMadSectorLen);
        for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<uint8_t>(0xA0 ^ (i * 7));
        return m;
    }

    static uint16_t BE16(const std::vector<uint8_t>& p, size_t at) {
        return static_cast<uint16_t>(p[at] << 8 | p[at + 1]);
    }

    SimFingerReply PutCardFormat(const SimFingerRequest& r) {
        const auto& p = r.payload;
        if (p.size() != kCardFormatLen || p[0] != 'W' ||
            (p[kCardFormatFlags] & kCardFormatNeededFlags) != kCardFormatNeededFlags ||
            p[kCardFormatBits] == 0 || p[kCardFormatBits] > kCardFormatMaxBits) {
            return Nak(r.code, kNakCardFormatInvalid);
        }
        const uint16_t number = BE16(p, 1);
        if (!cardFormats.contains(number) && cardFormats.size() >= cfg.cardFormatCapacity) {
            return Nak(r.code, kNakCardFormatDatabaseFull);
        }
        cardFormats[number] = p;
        return Status(r.code);
    }

    SimFingerReply DeleteCardFormat(const SimFingerRequest& r) {
        if (r.payload.size() != 2) return Nak(r.code, kNakWhatFieldInvalid);
        if (cardFormats.erase(BE16(r.payload, 0)) == 0) return Nak(r.code, kNakCardFormatDeleteFailed);
        return Status(r.code);
    }

    SimFingerReply ClearCardFormatDb(const SimFingerRequest& r) {
        if (!r.payload.empty()) return Nak(r.code, kNakWhatFieldInvalid);
        cardFormats.clear();
        return Status(r.code);
    }

    // Takes a key payload; the reply never carries a key byte.
    SimFingerReply LoadKey(const SimFingerRequest& r, SimKeyKind kind, uint8_t badParam) {
        const auto& p = r.payload;
        const bool shape = p.size() == kKeyPayloadLen[static_cast<size_t>(kind)] &&
                           (p[0] == 1 || p[0] == 2) &&
                           (kind != SimKeyKind::Mifare || (p[1] >= 1 && p[1] <= kMifareLastKeyType));
        if (!shape) return Nak(r.code, badParam);
        std::vector<uint8_t>& slot = keys[{kind, p[0]}];
        KyrWipe(slot);
        slot = p;
        return Status(r.code);
    }
    SimFingerReply LoadIClassKey(const SimFingerRequest& r) {
        return LoadKey(r, SimKeyKind::IClass, kNakLoadIClassKeyParamInvalid);
    }
    SimFingerReply LoadDesfireKey(const SimFingerRequest& r) {
        return LoadKey(r, SimKeyKind::DESFire, kNakWhatFieldInvalid);
    }
    SimFingerReply LoadMifareKey(const SimFingerRequest& r) {
        return LoadKey(r, SimKeyKind::Mifare, kNakWhatFieldInvalid);
    }

    SimFingerReply SetAutoUpdates(const SimFingerRequest& r) {
        const auto& p = r.payload;
        if (p.size() != 5 || p[0] > 1 || BE16(p, 1) > kMaxAutoUpdateCards ||
            BE16(p, 3) > kMaxAutoUpdateDays) {
            return Nak(r.code, kNakSetAutoUpdatesParamInvalid);
        }
        autoUpdates = std::array<uint8_t, 5>{p[0], p[1], p[2], p[3], p[4]};
        return Status(r.code);
    }

    // The scan time-out is the one value of these commands sent low byte first.
    SimFingerReply MifareScanMad(const SimFingerRequest& r) {
        if (r.payload.size() != 2) return Nak(r.code, kNakWhatFieldInvalid);
        madScanTimeout = static_cast<uint16_t>(r.payload[0] | r.payload[1] << 8);
        return Status(r.code);
    }

    SimFingerReply MifareGetMad(const SimFingerRequest& r) {
        if (!r.payload.empty()) return Nak(r.code, kNakWhatFieldInvalid);
        return SimFingerReply{r.code, mad};
    }

    SimFingerReply MifarePutMad(const SimFingerRequest& r) {
        if (r.payload.size() != kMadSectorLen) return Nak(r.code, kNakWhatFieldInvalid);
        mad = r.payload;
        return Status(r.code);
    }

    ~State() {
        for (auto& [slot, bytes] : keys) KyrWipe(bytes);
    }

    // --- users and setup --------------------------------------------------------

    // Fragment n of the pending user reply: the first carries the code and
    // one byte less than the others.
    SimFingerReply UserSlice(uint8_t code, uint8_t fragment) {
        const size_t m = FragmentMax(cfg.promDate);
        if (fragment == 0 || fragment > getTotal) return Nak(code, kNakSeqNumMismatched);
        const size_t start = fragment == 1 ? 0 : (m - 1) + (fragment - 2) * m;
        const size_t n = std::min(fragment == 1 ? m - 1 : m, getMessage.size() - start);
        const auto from = getMessage.begin() + static_cast<std::ptrdiff_t>(start);
        return SimFingerReply{code, std::vector<uint8_t>(from, from + static_cast<std::ptrdiff_t>(n)), getTotal,
                              fragment};
    }

    SimFingerReply GetUser(const SimFingerRequest& r) {
        if (!r.hasCode) {
            if (!r.payload.empty()) return Nak(r.code, kNakWhatFieldInvalid);
            if (cfg.breakOffFragment >= 2 && r.fragment == cfg.breakOffFragment) {
                // The misbehaving reader breaks off the reply it began.
                getMessage.clear();
                getTotal = 0;
                return Nak(r.code, cfg.breakOffReason);
            }
            return UserSlice(r.code, r.fragment);
        }
        const std::vector<uint8_t>& p = r.payload;
        uint8_t nak = kNakNone;
        if (r.code == kCmdGetUserById) {
            const std::span<const uint8_t> id(p.data(), std::min(p.size(), SimFingerUserDb::kIdLen));
            nak = p.size() != SimFingerUserDb::kIdLen + 1 ? static_cast<uint8_t>(kNakUserRecordBytesInvalid)
                  : cfg.answersForAnotherUser         ? users.GetOtherThan(id, p.back(), getMessage)
                                                      : users.GetById(id, p.back(), getMessage);
        } else {
            nak = p.size() != 3 ? static_cast<uint8_t>(kNakUserRecordBytesInvalid)
                                : users.GetNext(static_cast<uint16_t>(p[0] << 8 | p[1]), p[2], getMessage);
        }
        if (nak != kNakNone) {
            getMessage.clear();
            getTotal = 0;
            return Nak(r.code, nak);
        }
        const size_t m = FragmentMax(cfg.promDate);
        getTotal = static_cast<uint8_t>((getMessage.size() + 1 + m - 1) / m);
        return UserSlice(r.code, 1);
    }

    SimFingerReply PutUser(const SimFingerRequest& r) {
        if (r.hasCode) {
            putMessage.clear();
            putNext = 1;
        } else if (putNext != 0 && r.fragment + 1 == putNext) {
            // The host sent the last fragment again (our answer was lost).
            putMessage.resize(putMessage.size() - putLastSlice);
            --putNext;
        }
        if (putNext == 0 || r.fragment != putNext || r.totalFragments == 0) {
            putNext = 0;
            putMessage.clear();
            return Nak(r.code, kNakSeqNumMismatched);
        }
        if (r.fragment == cfg.putNakFragment && putNaksSent < cfg.putNakTimes) {
            ++putNaksSent;
            putNext = 0;
            putMessage.clear();
            return Nak(cfg.putNakCommand != 0 ? cfg.putNakCommand : r.code, cfg.putNakReason);
        }
        putMessage.insert(putMessage.end(), r.payload.begin(), r.payload.end());
        putLastSlice = r.payload.size();
        if (putMessage.size() > SimFingerUserDb::kPutFullLen) {
            putNext = 0;
            putMessage.clear();
            return Nak(r.code, kNakUserRecordBytesInvalid);
        }
        ++putNext;
        // Every fragment but the last is acknowledged with the number of the next.
        if (r.fragment < r.totalFragments) return SimFingerReply{r.code, {}, r.totalFragments, putNext};
        putNext = 0;
        const uint8_t nak = users.Put(putMessage);
        putMessage.clear();
        if (nak != kNakNone) return Nak(r.code, nak);
        latched |= kUserModified;
        return Status(r.code);
    }

    SimFingerReply DeleteUser(const SimFingerRequest& r) {
        if (r.payload.size() != SimFingerUserDb::kIdLen) return Nak(r.code, kNakUserIdInvalid);
        const uint8_t nak = users.Delete(r.payload);
        if (nak != kNakNone) return Nak(r.code, nak);
        latched |= kUserModified;
        return Status(r.code);
    }

    SimFingerReply ClearUsers(const SimFingerRequest& r) {
        if (!r.payload.empty()) return Nak(r.code, kNakWhatFieldInvalid);
        users.Clear();
        latched |= kUserModified;
        return Status(r.code);
    }

    SimFingerReply EnrollUser(const SimFingerRequest& r) {
        if (r.payload.size() != SimFingerUserDb::kIdLen) return Nak(r.code, kNakUserIdInvalid);
        const uint8_t nak = users.Enroll(r.payload);
        if (nak != kNakNone) return Nak(r.code, nak);
        latched |= kUserModified;
        return Status(r.code);
    }

    SimFingerReply GetSetup(const SimFingerRequest& r) {
        if (!r.payload.empty()) return Nak(r.code, kNakWhatFieldInvalid);
        return SimFingerReply{r.code, setup};
    }

    // A setup naming another address moves the reader there once it has
    // answered; an address above 32, or one another reader holds, is refused.
    SimFingerReply PutSetup(const SimFingerRequest& r) {
        if (r.payload.size() != kSetupLen) return Nak(r.code, kNakSetupBytesInvalid);
        const uint8_t to = r.payload[kSetupAddressAt];
        auto& byAddress = self->m_line.m_impl->byAddress;
        if (to > kMaxFingerAddress || (byAddress[to] != nullptr && byAddress[to] != self)) {
            return Nak(r.code, kNakSetupBytesInvalid);
        }
        setup = r.payload;
        latched |= kSetupsModified;
        if (to != address) {
            byAddress[address] = nullptr;
            byAddress[to] = self;
            address = to;
        }
        return Status(r.code);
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
            {kCmdGetUserById, &State::GetUser, true},
            {kCmdGetNextUser, &State::GetUser, true},
            {kCmdPutUser, &State::PutUser, true},
            {kCmdDeleteUserById, &State::DeleteUser, false},
            {kCmdClearUserDb, &State::ClearUsers, false},
            {kCmdGetSetup, &State::GetSetup, false},
            {kCmdPutSetup, &State::PutSetup, false},
            {kCmdEnrollUser, &State::EnrollUser, false},

            // card formats, keys and MAD
            {kCmdPutCardFormat, &State::PutCardFormat, false},
            {kCmdDeleteCardFormat, &State::DeleteCardFormat, false},
            {kCmdClearCardFormatDb, &State::ClearCardFormatDb, false},
            {kCmdLoadIClassKey, &State::LoadIClassKey, false},
            {kCmdSetSmartCardAutoUpdates, &State::SetAutoUpdates, false},
            {kCmdLoadDesfireKey, &State::LoadDesfireKey, false},
            {kCmdLoadMifareKey, &State::LoadMifareKey, false},
            {kCmdMifareScanMad, &State::MifareScanMad, false},
            {kCmdMifareGetMad, &State::MifareGetMad, false},
            {kCmdMifarePutMad, &State::MifarePutMad, false},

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
    s.users.SetCapacity(config.userCapacity);
    s.setup = FactorySetup(config.address);
    // The clock starts at the host's time (UTC).
    s.SetClock(HostSecondsNow());
}

SimFingerReader::~SimFingerReader() = default;

SimFingerReply SimFingerReader::Nak(const SimFingerRequest& request, uint8_t reason) {
    State& s = *m_state;
    return s.Nak(request.hasCode ? request.code : s.exchangeCode, reason);
}

uint32_t SimFingerReader::ReplyDelayMs() const { return m_state->cfg.replyDelayMs; }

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

std::optional<std::vector<uint8_t>> SimFingerReader::GetCardFormat(uint16_t number) const {
    SIM_LOCK;
    const auto it = m_state->cardFormats.find(number);
    if (it == m_state->cardFormats.end()) return std::nullopt;
    return it->second;
}

std::vector<uint16_t> SimFingerReader::GetCardFormatNumbers() const {
    SIM_LOCK;
    std::vector<uint16_t> numbers;
    for (const auto& [number, bytes] : m_state->cardFormats) numbers.push_back(number);
    return numbers;
}

bool SimFingerReader::HasKey(SimKeyKind kind, std::span<const uint8_t> payload) const {
    if (payload.empty()) return false;
    SIM_LOCK;
    const auto it = m_state->keys.find({kind, payload[0]});
    return it != m_state->keys.end() && std::equal(it->second.begin(), it->second.end(),
                                                   payload.begin(), payload.end());
}

std::optional<std::array<uint8_t, 5>> SimFingerReader::GetAutoUpdates() const {
    SIM_LOCK;
    return m_state->autoUpdates;
}

std::optional<uint16_t> SimFingerReader::GetLastMadScanTimeout() const {
    SIM_LOCK;
    return m_state->madScanTimeout;
}

std::vector<uint8_t> SimFingerReader::GetMad() const {
    SIM_LOCK;
    return m_state->mad;
}

}  // namespace Tarnwick::RdrAccess::Sim

namespace Tarnwick::RdrAccess::Sim {

size_t SimFingerReader::GetUserCount() const {
    SIM_LOCK;
    return m_state->users.Count();
}

std::vector<SimFingerUserImage> SimFingerReader::GetUsers() const {
    SIM_LOCK;
    return m_state->users.Users();
}

std::optional<SimFingerUserImage> SimFingerReader::FindUser(const std::string& id) const {
    SimFingerUserDb::Id key{};
    std::copy_n(id.begin(), std::min(id.size(), key.size()), key.begin());
    SIM_LOCK;
    for (const SimFingerUserImage& u : m_state->users.Users()) {
        if (SimFingerUserDb::IdText(u.header) == SimFingerUserDb::IdText(key)) return u;
    }
    return std::nullopt;
}

void SimFingerReader::SetUserCapacity(uint16_t capacity) {
    SIM_LOCK;
    m_state->cfg.userCapacity = capacity;
    m_state->users.SetCapacity(capacity);
}

std::array<uint8_t, 800> SimFingerReader::EnrolTemplate(const std::string& id, int finger) {
    SimFingerUserDb::Id key{};
    std::copy_n(id.begin(), std::min(id.size(), key.size()), key.begin());
    return SimFingerUserDb::EnrolTemplate(key, finger);
}

std::vector<uint8_t> SimFingerReader::GetSetupBytes() const {
    SIM_LOCK;
    return m_state->setup;
}

}  // namespace Tarnwick::RdrAccess::Sim
