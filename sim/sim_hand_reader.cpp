// A simulated hand reader: its state and its answers to every command of the
// hand readers' binary protocol.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "rdraccess/datalog.h"
#include "rdraccess/ext_setup.h"
#include "rdraccess/identifiers.h"
#include "rdraccess/reader_info.h"
#include "rdraccess/setup.h"
#include "rdraccess/status.h"
#include "rdraccess/time.h"
#include "rdraccess/user.h"
#include "sim/sim_internal.h"

namespace Tarnwick::RdrAccess::Sim {

namespace {

using Clock = std::chrono::steady_clock;

// Plays one hand reader on a simulated line: host commands read or change a State, and tests look
// at the same State through the accessors at the end. Handle counts a command, wraps its payload
// in a Call and runs the member function that Table() holds for the code. Handlers as a rule check
// the payload length first, then act, and answer through status(), fail() or data(). Many records
// are kept as the raw bytes received and decoded only where a field is needed. Handle takes no
// lock, while the accessors do, so it relies on its caller to hold the line's lock.
constexpr size_t kUserRecLen = KYR_USER_RECORD::KYR_LEN_USER_REC;            // 16
constexpr size_t kExtUserRecLen = KYR_EXT_USER_RECORD::KYR_LEN_EXT_USER_REC;  // 77
constexpr size_t kIdLen = KYR_ID::KYR_LEN_ID;                                  // 5
constexpr size_t kBankLen = 4096;
constexpr size_t kSetupLen = 128;
constexpr size_t kTimeZoneLen = 768;
constexpr size_t kBellLen = 300;
constexpr size_t kTemplateLen = KYR_TEMPLATE::KYR_LEN_TEMPLATE;
constexpr size_t kMessageLen = KYR_MESSAGE_TEXT::KYR_LEN_MESSAGE;
constexpr uint8_t kSpecialLogEntry = 0x44;

// A stored user is laid out exactly like the extended record on the wire, so handlers copy whole
// records in and out of it.
static_assert(kExtUserRecLen == std::tuple_size_v<SimUserImage>);

// The clock helpers of the line in terms of the time record.
std::optional<int64_t> ToSeconds(const KYR_TIME_DATE& t) {
    // Empty when the helper does not accept the date; HereIsTime then refuses the command and
    // SetClock ignores the call.
    return ClockToSeconds({t.second, t.minute, t.hour, t.day, t.month, t.year});
}

KYR_TIME_DATE FromSeconds(int64_t s) {
    const auto c = SecondsToClock(s);
    KYR_TIME_DATE t;
    t.second = c[0];
    t.minute = c[1];
    t.hour = c[2];
    t.day = c[3];
    t.month = c[4];
    t.year = c[5];
    return t;
}

// The caller must already have checked that five bytes lie at the offset.
SimId IdAt(const std::vector<uint8_t>& payload, size_t offset = 0) {
    SimId id{};
    std::copy_n(payload.begin() + static_cast<std::ptrdiff_t>(offset), kIdLen, id.begin());
    return id;
}

template <size_t N>
void CopyText(std::array<uint8_t, N>& dst, const std::string& text) {
    // Shorter text is padded with zeros. Text that fills the array is cut there and gets no
    // closing zero.
    dst.fill(0);
    std::memcpy(dst.data(), text.data(), std::min(N, text.size()));
}

// Low byte first: 0x2C, 0x01 gives 300. The caller checks beforehand that both bytes exist.
uint16_t Word(const std::vector<uint8_t>& p, size_t at) {
    return static_cast<uint16_t>(p[at] | p[at + 1] << 8);
}

void PutWord(std::vector<uint8_t>& p, uint16_t w) {
    p.push_back(static_cast<uint8_t>(w & 0xFF));
    p.push_back(static_cast<uint8_t>(w >> 8));
}

}  // namespace

// Everything the reader remembers between commands. It has no lock of its own, and its helpers
// assume that the line's lock is already held.
struct SimHandReader::State {
    SimReaderConfig cfg;
    uint8_t address = 0;

    // Outputs the host drives, inputs a test drives.
    uint8_t leds = 0;  // bits of status byte 0 (LED1 to LED4)
    bool aux1 = false;
    bool aux2 = false;
    bool unlocked = false;
    bool lockDisabled = false;
    bool idle = false;
    uint8_t monInputs = 0;
    // Tells of the latest command only: Handle clears it and status() sets it.
    bool failedCmd = false;

    // Kept as the host sent it, so SEND_SETUP answers the same bytes.
    std::vector<uint8_t> setup = std::vector<uint8_t>(kSetupLen, 0);
    std::vector<uint8_t> extSetup = std::vector<uint8_t>(kSetupLen, 0);
    std::vector<uint8_t> timeZones = std::vector<uint8_t>(kTimeZoneLen, 0);
    std::vector<uint8_t> bells = std::vector<uint8_t>(kBellLen, 0);
    std::vector<uint8_t> fkeys = std::vector<uint8_t>(kBankLen, 0);

    // The time shown is this base plus the steady time since clockSetAt, so a change to the host
    // computer's wall clock does not move it.
    int64_t clockBase = 0;  // seconds since 2000 when the clock was set
    Clock::time_point clockSetAt = Clock::now();

    // The order matters: a user's index decides the data bank and the slot it appears in.
    std::vector<SimUserImage> users;
    // May name a user who has since been removed, so SendLastUserRecord looks the identifier up
    // again.
    std::optional<SimId> lastUser;
    std::optional<std::vector<uint8_t>> smartcard;
    // Set by HereIsBankNumber and used up by the next data bank of the right size.
    std::optional<uint16_t> pendingBank;

    std::vector<std::array<uint8_t, 18>> log;
    // Stays at or below log.size(); when the two are equal, nothing is unread.
    size_t readPos = 0;  // next entry SEND_DATALOG returns

    // While this is empty, a verification compares the reference template with itself.
    std::optional<std::array<uint8_t, kTemplateLen>> presented;
    uint8_t scanBits = 0;
    std::vector<uint8_t> scanBytes;
    std::vector<uint8_t> errorLog;
    uint16_t calExposure = 16;
    int16_t calRow = -2;
    int16_t calCol = 5;
    SimId resultId{};
    uint16_t resultScore = 0;
    // True from a verification until SEND_RESULTS fetches the outcome.
    bool resultsReady = false;
    // The score and template that SEND_TEMPLATE answers. Enrolment sets them too, without touching
    // the results above.
    uint16_t lastScore = 0;
    std::array<uint8_t, kTemplateLen> lastTemplate{};

    std::vector<uint8_t> displayMessage;
    std::vector<std::pair<SimId, std::vector<uint8_t>>> userMessages;
    std::vector<uint8_t> printer;
    std::optional<SimId> keypad;
    std::optional<std::array<uint8_t, 2>> beep;
    std::optional<std::array<uint8_t, 2>> coded;

    std::array<uint64_t, 256> counts{};
    uint64_t total = 0;

    int64_t NowSeconds() const {
        return clockBase +
               std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - clockSetAt).count();
    }
    void SetClock(int64_t seconds) {
        clockBase = seconds;
        clockSetAt = Clock::now();
    }

    // Matches on the first five bytes of each image and gives users.end() when there is no such
    // user. The iterator goes stale once users grows or shrinks.
    std::vector<SimUserImage>::iterator Find(const SimId& id) {
        return std::find_if(users.begin(), users.end(), [&](const SimUserImage& u) {
            return std::equal(id.begin(), id.end(), u.begin());
        });
    }

    // The codec places the flags in the three bytes, so the bit layout is not repeated here. Two
    // of the flags, verify_rdy and rslts_rdy, follow the same resultsReady.
    std::array<uint8_t, 3> StatusBytes() const {
        KYR_STATUS st;
        st.led1 = leds & KYR_SYS_STAT0_LED1;
        st.led2 = leds & KYR_SYS_STAT0_LED2;
        st.led3 = leds & KYR_SYS_STAT0_LED3;
        st.led4 = leds & KYR_SYS_STAT0_LED4;
        st.aux_out1 = aux1;
        st.aux_out2 = aux2;
        st.verify_rdy = resultsReady;
        st.rslts_rdy = resultsReady;
        st.failed_cmd = failedCmd;
        st.dlog_rdy = readPos < log.size();
        st.tmpr_st = monInputs & KYR_MON_STAT_TMPR_ST;
        st.aux_in2 = monInputs & KYR_MON_STAT_AUX_IN2;
        st.door_st = monInputs & KYR_MON_STAT_DOOR_ST;
        st.aux_in1 = monInputs & KYR_MON_STAT_AUX_IN1;
        st.rex_st = monInputs & KYR_MON_STAT_REX_ST;
        st.auxo_st = aux1 || aux2;
        st.lock_st = unlocked;
        std::array<uint8_t, 3> out{};
        CKyrStatus codec(&st);
        codec.ToBinary(out.data());
        return out;
    }

    // The entry takes the reader's address and clock at this moment, so a handler that changes
    // either must do so first if the entry is to show it.
    void Log(uint8_t format, const SimId& raw1, const std::array<uint8_t, 5>& raw2) {
        KYR_DATALOG d;
        d.address = address;
        d.pTimestamp = FromSeconds(NowSeconds());
        d.format = static_cast<KYR_DATALOG_FORMAT>(format);
        d.pRawData1.pBCD = raw1;
        d.pRawData2.pBCD = raw2;
        std::array<uint8_t, 18> entry{};
        CKyrDatalog codec(&d);
        codec.ToBinary(entry.data());
        Append(entry);
    }

    void Append(const std::array<uint8_t, 18>& entry) {
        log.push_back(entry);
        // A capacity of 0 counts as 1, so the entry just added survives.
        if (log.size() > std::max<size_t>(cfg.datalogCapacity, 1)) {
            // A full log drops its oldest entry.
            log.erase(log.begin());
            // Keeps the pointer on the same entry after the shift. With a capacity of 3, entries
            // A, B, C and readPos 2, adding D leaves B, C, D and readPos 1, so C is still next. At
            // 0 the entry dropped was unread and is lost.
            if (readPos > 0) --readPos;
        }
    }

    // Encodes a default record, so a user known only from a 16-byte record still has an extended
    // part that can be sent or edited.
    std::vector<uint8_t> DefaultExtData() const {
        KYR_EXT_USER_DATA xud;
        std::vector<uint8_t> out(KYR_EXT_USER_DATA::KYR_LEN_EXT_UD, 0);
        CKyrExtUserData codec(&xud);
        codec.ToBinary(out.data());
        return out;
    }

    // Used for external verification and for users whose record carries a threshold of 0. If the
    // stored setup does not decode, 100 applies.
    uint16_t SetupThreshold() const {
        KYR_SETUP_DATA s;
        CKyrSetup codec(&s);
        codec.rspType = KYR_RESP_HERE_IS_SETUP;
        codec.rspLen = kSetupLen;
        return codec.FromBinary(setup.data()) ? s.threshold : 100;
    }

    // Extended slots of 77 bytes fit 53 times and leave 15 bytes over; short slots of 16 bytes fit
    // exactly 256 times.
    size_t SlotsPerBank() const { return cfg.family == KYR_FAMILY_ORIOLE ? kBankLen / kExtUserRecLen : kBankLen / kUserRecLen; }
    size_t SlotLen() const { return cfg.family == KYR_FAMILY_ORIOLE ? kExtUserRecLen : kUserRecLen; }
    // Rounds up: with 256 slots to a bank, 512 users take two banks and 513 take three.
    size_t BankCount() const { return (std::max<size_t>(cfg.userCapacity, 1) + SlotsPerBank() - 1) / SlotsPerBank(); }
};

// ---------------------------------------------------------------------------

SimHandReader::SimHandReader(SimLine& line, const SimReaderConfig& config)
    : SimReaderBase(false, config.fcs), m_line(line), m_state(std::make_unique<State>()) {
    State& s = *m_state;
    s.cfg = config;
    s.address = config.address;
    // The factory setup, with the reader's own address in it.
    KYR_SETUP_DATA setup;
    setup.readerAddress = config.address;
    try {
        CKyrSetup codec(&setup);
        codec.ToBinary(s.setup.data());
    } catch (...) {
        // A host that switched every check on and refuses the defaults leaves zeros.
    }
    KYR_EXT_SETUP_DATA ext(config.model == KYR_MODEL_ROBIN);
    try {
        CKyrExtSetup codec(&ext);
        codec.ToBinary(s.extSetup.data());
    } catch (...) {
    }
    // The clock starts at the host's time (UTC).
    s.SetClock(HostSecondsNow());
    static const char kLog[] = "NO INTERNAL ERRORS";
    // The literal's closing zero is left out, so the host receives only the text.
    s.errorLog.assign(kLog, kLog + sizeof(kLog) - 1);
}

// Defaulted here and not in the header, because the unique_ptr needs the complete State to delete
// it.
SimHandReader::~SimHandReader() = default;

// One command of a host frame as the reader carries it out: the reader's
// state, the frame's code and payload, and one small handler per command
// (codes that share a handler are listed together in Table()).
struct SimHandReader::Call {
    SimHandReader& reader;
    State& s;
    std::array<SimReaderBase*, 256>& byAddress;  // the line's readers (a setup may move this one)
    uint8_t code;
    // A reference, like the members above: a Call must not outlive the Handle that made it.
    const std::vector<uint8_t>& p;
    size_t n;

    using Handler = SimReply (Call::*)();
    // The handler of every code; null for a code the reader refuses.
    static const std::array<Handler, 256>& Table() {
        // Built once, on first use. The array starts out as null pointers, so a code missing from
        // the list is refused by Handle.
        static const std::array<Handler, 256> table = [] {
            std::array<Handler, 256> t{};
            const std::pair<uint8_t, Handler> entries[] = {
                {KYR_CMD_SEND_STATUS_CRC, &Call::SendStatusCrc},
                {KYR_CMD_SEND_STATUS_CHECKSUM, &Call::SendStatusCrc},
                {KYR_CMD_SEND_STATUS_WITH_SCAN_DATA, &Call::SendStatusWithScanData},
                {KYR_CMD_ABORT, &Call::Abort},
                {KYR_CMD_CALIBRATE, &Call::Abort},
                {KYR_CMD_NEXT_MESSAGE_BELL_SCHEDULE, &Call::Abort},
                {KYR_CMD_NEXT_MESSAGE_IS_TIME_ZONES, &Call::Abort},
                {KYR_CMD_UPDATE_NV_RAM, &Call::Abort},
                {KYR_CMD_ENTER_IDLE_MODE, &Call::EnterIdleMode},
                {KYR_CMD_ENTER_IDLE_MODE_2, &Call::EnterIdleMode},
                {KYR_CMD_RESUME, &Call::Resume},
                {KYR_CMD_CLEAR_USER_DATABASE, &Call::ClearUserDatabase},
                {KYR_CMD_CLEAR_USER_MESSAGES, &Call::ClearUserMessages},
                {KYR_CMD_BEEP, &Call::Beep},
                {KYR_CMD_DISPLAY_CODED_MESSAGE, &Call::DisplayCodedMessage},
                {KYR_CMD_ENROLL_USER, &Call::EnrollUser},
                {KYR_CMD_LED_CONTROL, &Call::LedControl},
                {KYR_CMD_OUTPUT_CONTROL, &Call::OutputControl},
                {KYR_CMD_EMIT_KEYPAD_TEST_DATA, &Call::EmitKeypadTestData},
                {KYR_CMD_REMOVE_USER_RECORD, &Call::RemoveUserRecord},
                {KYR_CMD_VERIFY_USER_INTERNAL, &Call::VerifyUserInternal},
                {KYR_CMD_VERIFY_USER_EXTERNAL, &Call::VerifyUserExternal},
                {KYR_CMD_REMOVE_USER_MESSAGES, &Call::RemoveUserMessages},
                {KYR_CMD_PRINTER_PASS_THROUGH, &Call::PrinterPassThrough},
                {KYR_CMD_HERE_IS_SETUP, &Call::HereIsSetup},
                {KYR_CMD_HERE_IS_EXT_SETUP, &Call::HereIsExtSetup},
                {KYR_CMD_HERE_IS_TIME, &Call::HereIsTime},
                {KYR_CMD_HERE_ARE_TIME_ZONES, &Call::HereAreTimeZones},
                {KYR_CMD_HERE_IS_BELL_SCHEDULE, &Call::HereIsBellSchedule},
                {KYR_CMD_HERE_IS_FKEY_DATA, &Call::HereIsFkeyData},
                {KYR_CMD_HERE_IS_DISPLAY_MESSAGE, &Call::HereIsDisplayMessage},
                {KYR_CMD_ADD_USER_MESSAGE, &Call::AddUserMessage},
                {KYR_CMD_HERE_IS_USER_RECORD, &Call::HereIsUserRecord},
                {KYR_CMD_HERE_IS_EXT_USER_RECORD, &Call::HereIsUserRecord},
                {KYR_CMD_PROGRAM_USER_SMARTCARD, &Call::ProgramUserSmartcard},
                {KYR_CMD_SET_USER_DATA, &Call::SetUserData},
                {KYR_CMD_SET_EXT_USER_DATA, &Call::SetExtUserData},
                {KYR_CMD_SEND_USER_RECORD, &Call::SendUserRecord},
                {KYR_CMD_SEND_EXT_USER_RECORD, &Call::SendUserRecord},
                {KYR_CMD_SEND_LAST_USER_RECORD, &Call::SendLastUserRecord},
                {KYR_CMD_HERE_IS_BANK_NUMBER, &Call::HereIsBankNumber},
                {KYR_CMD_HERE_IS_DATA_BANK, &Call::HereIsDataBank},
                {KYR_CMD_SEND_DATA_BANK, &Call::SendDataBank},
                {KYR_CMD_SEND_SETUP, &Call::SendSetup},
                {KYR_CMD_SEND_EXT_SETUP, &Call::SendExtSetup},
                {KYR_CMD_SEND_TIME_ZONES, &Call::SendTimeZones},
                {KYR_CMD_SEND_TIME, &Call::SendTime},
                {KYR_CMD_SEND_DATALOG, &Call::SendDatalog},
                {KYR_CMD_SEND_PREV_DATALOG, &Call::SendPrevDatalog},
                {KYR_CMD_SEND_READER_INFO, &Call::SendReaderInfo},
                {KYR_CMD_SEND_CALIBRATION_DATA, &Call::SendCalibrationData},
                {KYR_CMD_SEND_RESULTS, &Call::SendResults},
                {KYR_CMD_SEND_TEMPLATE, &Call::SendTemplate},
                {KYR_CMD_SEND_OEM_CODE, &Call::SendOemCode},
                {KYR_CMD_SEND_INTERNAL_ERROR_LOG, &Call::SendInternalErrorLog},
                {KYR_CMD_SPECIAL_COMMAND, &Call::SpecialCommand},
            };
            for (const auto& [c, h] : entries) t[c] = h;
            return t;
        }();
        return table;
    }

    SimReply status(bool ok) {
        // Set before the status bytes are built, so an UNABLE_TO_COMPLETE reply already shows its
        // own failure bit.
        s.failedCmd = !ok;
        const auto b = s.StatusBytes();
        return SimReply{static_cast<uint8_t>(ok ? KYR_RESP_HERE_IS_STATUS : KYR_RESP_UNABLE_TO_COMPLETE),
                        std::vector<uint8_t>(b.begin(), b.end())};
    }
    SimReply fail() { return status(false); }
    // Leaves failedCmd alone; Handle has cleared it by the time a handler gets here.
    static SimReply data(int32_t rsp, std::vector<uint8_t> payload) {
        return SimReply{static_cast<uint8_t>(rsp), std::move(payload)};
    }
    // Datalog read past its end: a "buffer empty" record at the current time.
    SimReply BufferEmpty() {
        // The record is made for this reply only: it is not added to the log and readPos does not
        // move.
        KYR_DATALOG d;
        d.address = s.address;
        d.pTimestamp = FromSeconds(s.NowSeconds());
        d.format = KYR_DLF_BUFFER_EMPTY;
        std::vector<uint8_t> out(18, 0);
        CKyrDatalog codec(&d);
        codec.ToBinary(out.data());
        return data(KYR_RESP_HERE_IS_NEXT_DATALOG, std::move(out));
    }

    // --- status -------------------------------------------------------
    SimReply SendStatusCrc() {
        return n == 0 ? status(true) : fail();
    }
    SimReply SendStatusWithScanData() {
        if (n != 0) return fail();
        // Three status bytes, the scan bits and the at most 32 bytes that SetScanData lets through
        // make 36 at the longest.
        const auto b = s.StatusBytes();
        std::vector<uint8_t> out(b.begin(), b.end());
        out.push_back(s.scanBits);
        out.insert(out.end(), s.scanBytes.begin(), s.scanBytes.end());
        return data(KYR_RESP_HERE_IS_STATUS_WITH_DATA, std::move(out));
    }
    // --- acknowledged commands without payload ---------------------------
    SimReply Abort() {
        // Also answers codes such as CALIBRATE and UPDATE_NV_RAM, which are acknowledged without
        // changing anything but the failure flag.
        return n == 0 ? status(true) : fail();
    }
    SimReply EnterIdleMode() {
        if (n != 0) return fail();
        s.idle = true;
        return status(true);
    }
    SimReply Resume() {
        if (n != 0) return fail();
        s.idle = false;
        return status(true);
    }
    SimReply ClearUserDatabase() {
        if (n != 0) return fail();
        s.users.clear();
        // The last user is forgotten with the rest. User messages and earlier log entries stay,
        // and the log gains an entry for the clearing.
        s.lastUser.reset();
        s.Log(KYR_DLF_MEMORY_CLEARED, SimId{}, {});
        return status(true);
    }
    SimReply ClearUserMessages() {
        if (n != 0) return fail();
        s.userMessages.clear();
        return status(true);
    }
    // --- small payloads --------------------------------------------------
    SimReply Beep() {
        if (n != 2) return fail();
        s.beep = std::array<uint8_t, 2>{p[0], p[1]};
        return status(true);
    }
    SimReply DisplayCodedMessage() {
        if (n != 2 || p[0] > 2) return fail();  // access granted, wrong time or place, hand not cleared
        s.coded = std::array<uint8_t, 2>{p[0], p[1]};
        return status(true);
    }
    SimReply EnrollUser() {
        // The length test has to come first, since Word reads two bytes unchecked. The other
        // handlers keep the same order before Word and IdAt.
        if (n != 2 || Word(p, 0) > 2) return fail();
        std::array<uint8_t, kTemplateLen> t{};
        if (s.presented) {
            t = *s.presented;
        } else {
            // Without a presented hand a fixed template stands in: 100, 107, 114 and so on up to
            // 156.
            for (size_t i = 0; i < t.size(); ++i) t[i] = static_cast<uint8_t>(100 + 7 * i);
        }
        // No user is stored here. The host can fetch the template with SEND_TEMPLATE and send it
        // back within a user record.
        s.lastTemplate = t;
        s.lastScore = 0;
        return status(true);
    }
    SimReply LedControl() {
        if (n != 1) return fail();
        if (p[0] == 'G') {
            // Assigned and not combined with the old value, so lighting one LED puts the other
            // out.
            s.leds = KYR_SYS_STAT0_LED1;
        } else if (p[0] == 'R') {
            s.leds = KYR_SYS_STAT0_LED2;
        } else if (p[0] == 0xFF) {
            s.leds = 0;
        } else {
            return fail();
        }
        return status(true);
    }
    SimReply OutputControl() {
        if (n != 1) return fail();
        switch (p[0]) {
        case 1:  // timed unlock
        case 2:  // indefinite unlock
            // Output 6 both disables and closes the lock, and this test keeps it closed, so
            // unlocked and lockDisabled are never true together.
            if (s.lockDisabled) return fail();
            s.unlocked = true;
            break;
        case 3: s.unlocked = false; break;
        case 4:
        case 7: s.aux1 = true; break;
        case 5:
        case 8: s.aux1 = false; break;
        case 6:
            s.lockDisabled = true;
            s.unlocked = false;
            break;
        case 9: s.aux2 = true; break;
        case 10: s.aux2 = false; break;
        default: return fail();
        }
        return status(true);
    }
    SimReply EmitKeypadTestData() {
        if (n != kIdLen) return fail();
        s.keypad = IdAt(p);
        return status(true);
    }
    SimReply RemoveUserRecord() {
        if (n != kIdLen) return fail();
        auto it = s.Find(IdAt(p));
        if (it == s.users.end()) return fail();
        // The erase makes the iterator useless, so the log entry takes the identifier from the
        // payload. Messages stored for the user stay.
        s.users.erase(it);
        s.Log(KYR_DLF_USER_REMOVED, IdAt(p), {});
        return status(true);
    }
    SimReply VerifyUserInternal() {
        if (n != kIdLen) return fail();
        auto it = s.Find(IdAt(p));
        if (it == s.users.end()) return fail();
        KYR_USER_RECORD rec;
        CKyrUserRecord codec(&rec);
        // The codec is written for replies from a reader, so the reply type and length are filled
        // in before a stored record is decoded. Other decodes here do the same.
        codec.rspType = KYR_RESP_HERE_IS_USER_RECORD;
        codec.rspLen = kUserRecLen;
        if (!codec.FromBinary(it->data())) return fail();
        KYR_TEMPLATE sample;
        sample.str = s.presented ? *s.presented : rec.pTemplateVector.str;
        const int32_t score = sample.Score(rec.pTemplateVector);
        // The user's own threshold wins; 0 there means that the one in the setup applies.
        const uint16_t threshold = rec.rejectThreshold != 0 ? rec.rejectThreshold : s.SetupThreshold();
        s.resultId = IdAt(p);
        s.resultScore = static_cast<uint16_t>(score);
        s.resultsReady = true;
        s.lastTemplate = sample.str;
        s.lastScore = static_cast<uint16_t>(score);
        s.lastUser = IdAt(p);
        // A score equal to the threshold passes: with a threshold of 100, a score of 100 is
        // verified and 101 is denied.
        if (score <= threshold) {
            s.Log(KYR_DLF_IDENTITY_VERIFIED, IdAt(p), {0xFF, 0, 0, 0, 0});
        } else {
            s.Log(KYR_DLF_ACCESS_DENIED, IdAt(p), {});
        }
        // A denied hand is still a command carried out, so the answer is an ordinary status. The
        // host learns the score from SEND_RESULTS.
        return status(true);
    }
    SimReply VerifyUserExternal() {
        // One word and a nine-byte template make 11 bytes.
        if (n != 2 + kTemplateLen || Word(p, 0) > 2) return fail();
        KYR_TEMPLATE ref;
        std::copy_n(p.begin() + 2, kTemplateLen, ref.str.begin());
        KYR_TEMPLATE sample;
        sample.str = s.presented ? *s.presented : ref.str;
        const int32_t score = sample.Score(ref);
        // The reference came with the command and belongs to no stored user, so the result carries
        // a zero identifier and lastUser keeps its value.
        s.resultId = SimId{};
        s.resultScore = static_cast<uint16_t>(score);
        s.resultsReady = true;
        s.lastTemplate = sample.str;
        s.lastScore = static_cast<uint16_t>(score);
        s.Log(score <= s.SetupThreshold() ? KYR_DLF_IDENTITY_VERIFIED : KYR_DLF_ACCESS_DENIED,
              SimId{}, {0xFF, 0, 0, 0, 0});
        return status(true);
    }
    SimReply RemoveUserMessages() {
        if (n != kIdLen) return fail();
        const SimId id = IdAt(p);
        // Finding no message for the identifier is a success too, whereas removing an unknown user
        // record fails.
        std::erase_if(s.userMessages, [&](const auto& m) { return m.first == id; });
        return status(true);
    }
    SimReply PrinterPassThrough() {
        // Takes a payload of any length, even none, and adds it to what earlier commands sent.
        s.printer.insert(s.printer.end(), p.begin(), p.end());
        return status(true);
    }
    // --- configuration -------------------------------------------------
    SimReply HereIsSetup() {
        if (n != kSetupLen) return fail();
        KYR_SETUP_DATA setup;
        CKyrSetup codec(&setup);
        codec.rspType = KYR_RESP_HERE_IS_SETUP;
        codec.rspLen = kSetupLen;
        if (!codec.FromBinary(p.data())) return fail();
        const uint8_t to = setup.readerAddress;
        // Tested before anything is stored, so a refusal leaves the old setup and address in
        // force. The new address may be neither the broadcast nor the host address nor one held by
        // another reader. The reader's own slot passes, so a setup that keeps the address is
        // accepted.
        if (to == KYR_BROADCAST_ADDRESS || to == KYR_SYSTEM_HOST_ADDRESS ||
            (byAddress[to] != nullptr && byAddress[to] != &reader)) {
            return fail();
        }
        s.setup = p;
        if (to != s.address) {
            // The table and s.address must change together, or the reader would sit in one slot
            // and report another address. A move from 3 to 7 empties slot 3 and fills slot 7.
            byAddress[s.address] = nullptr;
            byAddress[to] = &reader;
            s.address = to;
        }
        return status(true);
    }
    SimReply HereIsExtSetup() {
        if (n != kSetupLen) return fail();
        // Stored without decoding; the length is all that is checked. Time zones, bells and
        // function key data are treated alike.
        s.extSetup = p;
        return status(true);
    }
    SimReply HereIsTime() {
        if (n != 6) return fail();
        KYR_TIME_DATE t;
        CKyrTimeDate codec(&t);
        codec.rspType = KYR_RESP_HERE_IS_TIME;
        codec.rspLen = 6;
        if (!codec.FromBinary(p.data())) return fail();
        const auto secs = ToSeconds(t);
        // A record may decode and still hold a date that the clock helper does not accept.
        if (!secs) return fail();
        // Set before the log call, so the entry carries the new time.
        s.SetClock(*secs);
        s.Log(KYR_DLF_TIME_AND_DATE_SET, SimId{}, {});
        return status(true);
    }
    SimReply HereAreTimeZones() {
        if (n != kTimeZoneLen) return fail();
        s.timeZones = p;
        return status(true);
    }
    SimReply HereIsBellSchedule() {
        if (n != kBellLen) return fail();
        s.bells = p;
        return status(true);
    }
    SimReply HereIsFkeyData() {
        if (n != kBankLen) return fail();
        s.fkeys = p;
        return status(true);
    }
    SimReply HereIsDisplayMessage() {
        if (n != kIdLen + kMessageLen) return fail();
        // Kept whole with its identifier, whereas AddUserMessage splits the identifier off to
        // search by it.
        s.displayMessage = p;
        return status(true);
    }
    SimReply AddUserMessage() {
        if (n != kIdLen + kMessageLen) return fail();
        // A second message for the same user is added and does not replace the first;
        // GetUserMessages returns them in this order.
        s.userMessages.emplace_back(IdAt(p), std::vector<uint8_t>(p.begin() + kIdLen, p.end()));
        return status(true);
    }
    // --- users ------------------------------------------------------------
    SimReply HereIsUserRecord() {
        const bool ext = code == KYR_CMD_HERE_IS_EXT_USER_RECORD;
        // In a data bank 0xFF at the start of a slot means that no user is there, so an identifier
        // beginning with it could not be told from an empty slot.
        if (n != (ext ? kExtUserRecLen : kUserRecLen) || p[0] == 0xFF) return fail();
        const SimId id = IdAt(p);
        auto it = s.Find(id);
        if (it == s.users.end()) {
            // Only a new user meets the limit; an update of a stored one goes through on a full
            // reader.
            if (s.users.size() >= s.cfg.userCapacity) return fail();
            SimUserImage image{};
            const auto xud = s.DefaultExtData();
            std::copy(xud.begin(), xud.end(), image.begin() + kUserRecLen);
            s.users.push_back(image);
            // push_back may have moved the images, so the iterator is taken afresh.
            it = s.users.end() - 1;
        }
        // A short record covers only the first 16 bytes, so bytes 16 to 76 keep the user's earlier
        // extended data, or the defaults just written for a new user.
        std::copy(p.begin(), p.end(), it->begin());
        s.lastUser = id;
        s.Log(KYR_DLF_USER_ENROLLED, id, {});
        return status(true);
    }
    SimReply ProgramUserSmartcard() {
        if (n != kUserRecLen) return fail();
        // Only the card record changes; the user list is not touched.
        s.smartcard = p;
        return status(true);
    }
    SimReply SetUserData() {
        if (n != kIdLen + KYR_UDF::KYR_LEN_USER_DATA) return fail();
        auto it = s.Find(IdAt(p));
        if (it == s.users.end()) return fail();
        // The command replaces one field inside the extended data, so the whole part is decoded,
        // the field swapped and everything encoded again.
        KYR_EXT_USER_DATA xud;
        CKyrExtUserData dec(&xud);
        dec.rspType = KYR_RESP_HERE_IS_EXT_USER_RECORD;
        dec.rspLen = KYR_EXT_USER_DATA::KYR_LEN_EXT_UD;
        if (!dec.FromBinary(it->data() + kUserRecLen)) return fail();
        // Points into xud, so decoding the payload changes the very record that is encoded next.
        CKyrUserDataField field(&xud.pUDF);
        field.rspType = KYR_RESP_HERE_IS_EXT_USER_RECORD;
        field.rspLen = KYR_UDF::KYR_LEN_USER_DATA;
        if (!field.FromBinary(p.data() + kIdLen)) return fail();
        CKyrExtUserData enc(&xud);
        if (!enc.ToBinary(it->data() + kUserRecLen)) return fail();
        return status(true);
    }
    SimReply SetExtUserData() {
        if (n != kIdLen + KYR_EXT_USER_DATA::KYR_LEN_EXT_UD) return fail();
        auto it = s.Find(IdAt(p));
        if (it == s.users.end()) return fail();
        // Replaces everything from byte 16 on; the 16-byte record in front stays as it is.
        std::copy(p.begin() + kIdLen, p.end(), it->begin() + kUserRecLen);
        return status(true);
    }
    SimReply SendUserRecord() {
        if (n != kIdLen) return fail();
        auto it = s.Find(IdAt(p));
        if (it == s.users.end()) return fail();
        // Both commands read the same stored image: the first 16 bytes of it, or all 77.
        const bool ext = code == KYR_CMD_SEND_EXT_USER_RECORD;
        return data(ext ? KYR_RESP_HERE_IS_EXT_USER_RECORD : KYR_RESP_HERE_IS_USER_RECORD,
                    std::vector<uint8_t>(it->begin(), it->begin() + (ext ? kExtUserRecLen : kUserRecLen)));
    }
    SimReply SendLastUserRecord() {
        if (n != 0 || !s.lastUser) return fail();
        auto it = s.Find(*s.lastUser);
        if (it == s.users.end()) return fail();
        return data(KYR_RESP_HERE_IS_USER_RECORD, std::vector<uint8_t>(it->begin(), it->begin() + kUserRecLen));
    }
    // --- data banks: the user database seen in 4096-byte slices -----------
    SimReply HereIsBankNumber() {
        if (n != 2 || Word(p, 0) >= s.BankCount()) return fail();
        // Only remembers the number; the database changes when the bank itself arrives.
        s.pendingBank = Word(p, 0);
        return status(true);
    }
    SimReply HereIsDataBank() {
        if (n != kBankLen || !s.pendingBank) return fail();
        const size_t bank = *s.pendingBank;
        // Used up even if the bank is refused further down, so a retry must send the number again.
        // A payload of the wrong length was turned away above and leaves the number standing.
        s.pendingBank.reset();
        const size_t per = s.SlotsPerBank();
        const size_t slot = s.SlotLen();
        std::vector<SimUserImage> incoming;
        // The first empty slot ends the bank. A full bank has no such mark, so the loop is bounded
        // by per as well.
        for (size_t i = 0; i < per && p[i * slot] != 0xFF; ++i) {
            SimUserImage image{};
            std::copy_n(p.begin() + static_cast<std::ptrdiff_t>(i * slot), slot, image.begin());
            // Short slots carry no extended data: a known user keeps its own and a new one gets
            // the defaults.
            if (slot == kUserRecLen) {
                SimId id{};
                std::copy_n(image.begin(), kIdLen, id.begin());
                auto old = s.Find(id);
                const auto xud = old != s.users.end()
                                     ? std::vector<uint8_t>(old->begin() + kUserRecLen, old->end())
                                     : s.DefaultExtData();
                std::copy(xud.begin(), xud.end(), image.begin() + kUserRecLen);
            }
            incoming.push_back(image);
        }
        // The bank replaces its slice of the database; an identifier it
        // holds that sits elsewhere moves into the slice.
        std::vector<SimUserImage> users = s.users;
        // Clamping turns a bank beyond the last user into an append, so the list gets no holes.
        // With 600 users and 256 to a bank, bank 1 covers indexes 256 to 511, and bank 3 starts at
        // 600 instead of 768.
        const size_t from = std::min(bank * per, users.size());
        const size_t to = std::min(from + per, users.size());
        std::vector<SimUserImage> before(users.begin(), users.begin() + static_cast<std::ptrdiff_t>(from));
        std::vector<SimUserImage> after(users.begin() + static_cast<std::ptrdiff_t>(to), users.end());
        auto sameId = [&](const SimUserImage& u) {
            return std::any_of(incoming.begin(), incoming.end(), [&](const SimUserImage& x) {
                return std::equal(x.begin(), x.begin() + kIdLen, u.begin());
            });
        };
        // Without these two steps an identifier stored outside the slice would end up in the list
        // twice.
        std::erase_if(before, sameId);
        std::erase_if(after, sameId);
        // If bank 1 of 600 users brings ten that are not stored elsewhere, the list becomes 256 +
        // 10 + 88 = 354, and the users behind the slice move forward.
        users = before;
        users.insert(users.end(), incoming.begin(), incoming.end());
        users.insert(users.end(), after.begin(), after.end());
        // Tested on the assembled copy, so a refusal leaves s.users unchanged.
        if (users.size() > s.cfg.userCapacity) return fail();
        s.users = std::move(users);
        return status(true);
    }
    SimReply SendDataBank() {
        if (n != 2 || Word(p, 0) >= s.BankCount()) return fail();
        const size_t per = s.SlotsPerBank();
        const size_t slot = s.SlotLen();
        // Slots without a user stay 0xFF, the mark at which HereIsDataBank stops reading.
        std::vector<uint8_t> bank(kBankLen, 0xFF);
        const size_t from = static_cast<size_t>(Word(p, 0)) * per;
        for (size_t i = 0; i < per && from + i < s.users.size(); ++i) {
            std::copy_n(s.users[from + i].begin(), slot, bank.begin() + static_cast<std::ptrdiff_t>(i * slot));
        }
        return data(KYR_RESP_HERE_IS_DATA_BANK, std::move(bank));
    }
    // --- replies with records ---------------------------------------------
    SimReply SendSetup() {
        return n == 0 ? data(KYR_RESP_HERE_IS_SETUP, s.setup) : fail();
    }
    SimReply SendExtSetup() {
        return n == 0 ? data(KYR_RESP_HERE_IS_EXT_SETUP, s.extSetup) : fail();
    }
    SimReply SendTimeZones() {
        return n == 0 ? data(KYR_RESP_HERE_ARE_TIME_ZONES, s.timeZones) : fail();
    }
    SimReply SendTime() {
        if (n != 0) return fail();
        KYR_TIME_DATE t = FromSeconds(s.NowSeconds());
        std::vector<uint8_t> out(6, 0);
        CKyrTimeDate codec(&t);
        if (!codec.ToBinary(out.data())) return fail();
        return data(KYR_RESP_HERE_IS_TIME, std::move(out));
    }
    SimReply SendDatalog() {
        if (n != 0) return fail();
        if (s.readPos < s.log.size()) {
            // Sending moves the pointer but removes nothing, so SEND_PREV_DATALOG can still reach
            // the entry.
            const auto& e = s.log[s.readPos++];
            return data(KYR_RESP_HERE_IS_NEXT_DATALOG, std::vector<uint8_t>(e.begin(), e.end()));
        }
        return BufferEmpty();  // an empty log answers with a "buffer empty" record
    }
    SimReply SendPrevDatalog() {
        if (n != 0) return fail();
        // Answers the entry most recently sent: the one before the read
        // pointer. A reader that rewinds also moves the pointer back onto
        // it, so the next SEND_DATALOG answers it again (and a second
        // previous-record command the entry before it).
        if (s.readPos >= 1) {
            const auto& e = s.log[s.readPos - 1];
            // With the pointer at 3, entry 2 is answered in either mode. Rewinding leaves the
            // pointer at 2; otherwise it stays at 3, and repeating the command gives entry 2
            // again.
            if (s.cfg.prevDatalog == SimPrevDatalog::Rewinds) --s.readPos;
            return data(KYR_RESP_HERE_IS_NEXT_DATALOG, std::vector<uint8_t>(e.begin(), e.end()));
        }
        return BufferEmpty();
    }
    SimReply SendReaderInfo() {
        if (n != 0) return fail();
        KYR_READER_INFO ri;
        ri.model = static_cast<KYR_MODEL>(s.cfg.model);
        ri.memory = KYR_MEMORY_OPTION_B;
        CopyText(ri.pPromDate.str, s.cfg.promDate);
        CopyText(ri.pPromName.str, s.cfg.promName);
        CopyText(ri.pConfig.str, s.cfg.configText);
        ri.sn = s.cfg.serialNumber;
        ri.userCap = s.cfg.userCapacity;
        ri.dlogCap = s.cfg.datalogCapacity;
        ri.usersEnrolled = static_cast<uint16_t>(s.users.size());
        // Counts every entry held, those already read included; GetUnreadDatalogCount gives the
        // rest alone.
        ri.dlogsPresent = static_cast<uint16_t>(s.log.size());
        ri.adaptorType = KYR_NO_ADAPTOR;
        std::vector<uint8_t> out(KYR_READER_INFO::KYR_LEN_READER_INFO, 0);
        CKyrReaderInfo codec(&ri);
        if (!codec.ToBinary(out.data())) return fail();
        return data(KYR_RESP_HERE_IS_READER_INFO, std::move(out));
    }
    SimReply SendCalibrationData() {
        if (n != 0) return fail();
        std::vector<uint8_t> out;
        PutWord(out, s.calExposure);
        // Negative values travel in two's complement: -2 becomes 0xFFFE and is sent as FE FF.
        PutWord(out, static_cast<uint16_t>(s.calRow));
        PutWord(out, static_cast<uint16_t>(s.calCol));
        return data(KYR_RESP_HERE_IS_CALIBRATION_DATA, std::move(out));
    }
    SimReply SendResults() {
        if (n != 0) return fail();
        std::vector<uint8_t> out(s.resultId.begin(), s.resultId.end());
        PutWord(out, s.resultScore);
        // Only the ready mark goes. The identifier and score stay, so asking again gives the same
        // values.
        s.resultsReady = false;
        return data(KYR_RESP_HERE_ARE_RESULTS, std::move(out));
    }
    SimReply SendTemplate() {
        if (n != 0) return fail();
        std::vector<uint8_t> out;
        // The score and nine template bytes make 11. Before the first enrolment or verification
        // all of them are zero.
        PutWord(out, s.lastScore);
        out.insert(out.end(), s.lastTemplate.begin(), s.lastTemplate.end());
        return data(KYR_RESP_HERE_IS_TEMPLATE_VECTOR, std::move(out));
    }
    SimReply SendOemCode() {
        if (n != 0) return fail();
        std::vector<uint8_t> out;
        PutWord(out, s.cfg.oemCode);
        return data(KYR_RESP_HERE_IS_OEM_CODE, std::move(out));
    }
    SimReply SendInternalErrorLog() {
        // This reply carries the command's own code, not one of the response codes.
        return n == 0 ? data(KYR_CMD_SEND_INTERNAL_ERROR_LOG, s.errorLog) : fail();
    }
    SimReply SpecialCommand() {
        // The one special command readers know here: append a datalog
        // entry (0x44, the 18 record bytes, a CRC of the first 19 bytes).
        if (n != 21 || p[0] != kSpecialLogEntry) return fail();
        CKyrFCS fcs;
        fcs.Update(p.data(), 19);
        if (fcs.LoByte() != p[19] || fcs.HiByte() != p[20]) return fail();
        std::array<uint8_t, 18> entry{};
        std::copy_n(p.begin() + 1, entry.size(), entry.begin());
        // Appended as received: unlike Log, this keeps whatever address and time the host wrote
        // into the entry.
        s.Append(entry);
        return status(true);
    }
};

SimReply SimHandReader::Handle(uint8_t code, const std::vector<uint8_t>& p) {
    State& s = *m_state;
    // Counted before the handler is looked up, so unknown and refused codes count as well.
    ++s.counts[code];
    ++s.total;
    // Cleared here because data() does not touch it; an old failure would otherwise still show
    // after a command that answers with a record.
    s.failedCmd = false;
    Call call{*this, s, m_line.m_impl->byAddress, code, p, p.size()};
    const Call::Handler handler = Call::Table()[code];
    // Whatever a handler changed before it threw is not undone; the host just gets
    // UNABLE_TO_COMPLETE.
    try {
        return handler != nullptr ? (call.*handler)() : call.fail();
    } catch (...) {
        // A codec that refuses the reader's own state never takes the line down.
        return call.fail();
    }
}

// ---------------------------------------------------------------------------
// Accessors for tests and tools; each takes the line's lock.

uint8_t SimHandReader::GetAddress() const {
    SIM_LOCK;
    // The address in force, which a setup command may have moved away from the configured one.
    return m_state->address;
}

KYR_FAMILY SimHandReader::GetFamily() const {
    SIM_LOCK;
    return m_state->cfg.family;
}

std::array<uint8_t, 3> SimHandReader::GetStatusBytes() const {
    SIM_LOCK;
    // Shows the failure bit of the last command still in place, whereas a status command from the
    // host would have cleared it first.
    return m_state->StatusBytes();
}

void SimHandReader::SetMonitorInputs(uint8_t bits) {
    SIM_LOCK;
    // Bits other than the five known inputs are dropped, as no status flag would show them.
    m_state->monInputs = bits & (KYR_MON_STAT_TMPR_ST | KYR_MON_STAT_AUX_IN2 | KYR_MON_STAT_DOOR_ST |
                                 KYR_MON_STAT_AUX_IN1 | KYR_MON_STAT_REX_ST);
}

std::vector<uint8_t> SimHandReader::GetSetupBytes() const {
    SIM_LOCK;
    // Copied while the lock is held, so the caller can examine the bytes while the reader goes on
    // working.
    return m_state->setup;
}

std::vector<uint8_t> SimHandReader::GetExtSetupBytes() const {
    SIM_LOCK;
    return m_state->extSetup;
}

std::vector<uint8_t> SimHandReader::GetTimeZoneBytes() const {
    SIM_LOCK;
    return m_state->timeZones;
}

std::vector<uint8_t> SimHandReader::GetBellScheduleBytes() const {
    SIM_LOCK;
    return m_state->bells;
}

std::vector<uint8_t> SimHandReader::GetFkeyBytes() const {
    SIM_LOCK;
    return m_state->fkeys;
}

std::array<uint8_t, 6> SimHandReader::GetClock() const {
    SIM_LOCK;
    const KYR_TIME_DATE t = FromSeconds(m_state->NowSeconds());
    return {t.second, t.minute, t.hour, t.day, t.month, t.year};
}

// Sets the clock without the log entry that the host's time command writes. The six values run
// from second up to year, the order in which GetClock returns them.
void SimHandReader::SetClock(const std::array<uint8_t, 6>& v) {
    KYR_TIME_DATE t;
    t.second = v[0];
    t.minute = v[1];
    t.hour = v[2];
    t.day = v[3];
    t.month = v[4];
    t.year = v[5];
    const auto secs = ToSeconds(t);
    // A date that cannot be converted leaves the clock as it was.
    if (!secs) return;
    SIM_LOCK;
    m_state->SetClock(*secs);
}

size_t SimHandReader::GetUserCount() const {
    SIM_LOCK;
    return m_state->users.size();
}

std::vector<SimUserImage> SimHandReader::GetUsers() const {
    SIM_LOCK;
    return m_state->users;
}

std::optional<SimUserImage> SimHandReader::FindUser(const SimId& id) const {
    SIM_LOCK;
    auto it = m_state->Find(id);
    if (it == m_state->users.end()) return std::nullopt;
    // Hands out a copy, because the iterator could go stale once the lock is released.
    return *it;
}

// Puts a user in directly, with no log entry and no change to lastUser. A stored identifier is
// replaced even on a full reader; only a new one has to pass the capacity and 0xFF tests.
bool SimHandReader::AddUser(const SimUserImage& image) {
    SIM_LOCK;
    State& s = *m_state;
    SimId id{};
    std::copy_n(image.begin(), kIdLen, id.begin());
    auto it = s.Find(id);
    if (it != s.users.end()) {
        *it = image;
        return true;
    }
    if (s.users.size() >= s.cfg.userCapacity || image[0] == 0xFF) return false;
    s.users.push_back(image);
    return true;
}

std::optional<std::vector<uint8_t>> SimHandReader::GetSmartcardRecord() const {
    SIM_LOCK;
    return m_state->smartcard;
}

std::vector<std::array<uint8_t, 18>> SimHandReader::GetDatalog() const {
    SIM_LOCK;
    return m_state->log;
}

size_t SimHandReader::GetUnreadDatalogCount() const {
    SIM_LOCK;
    // Taking the smaller value keeps the unsigned subtraction from wrapping round.
    return m_state->log.size() - std::min(m_state->readPos, m_state->log.size());
}

void SimHandReader::SetPrevDatalogMode(SimPrevDatalog mode) {
    SIM_LOCK;
    // Applies from the next previous-record command on; the read pointer itself does not move.
    m_state->cfg.prevDatalog = mode;
}

SimPrevDatalog SimHandReader::GetPrevDatalogMode() const {
    SIM_LOCK;
    return m_state->cfg.prevDatalog;
}

void SimHandReader::LogEvent(uint8_t format, const SimId& raw1, const std::array<uint8_t, 5>& raw2) {
    SIM_LOCK;
    // Uses the same path as the commands, so the entry gets the reader's address and clock and may
    // push out the oldest one.
    m_state->Log(format, raw1, raw2);
}

void SimHandReader::PresentHand(const std::array<uint8_t, 9>& tmpl) {
    SIM_LOCK;
    // The hand stays presented for every later enrolment and verification until another call
    // replaces it.
    m_state->presented = tmpl;
}

void SimHandReader::SetScanData(uint8_t bits, std::span<const uint8_t> bytes) {
    SIM_LOCK;
    m_state->scanBits = bits;
    // Longer input is cut to 32 bytes and not refused.
    m_state->scanBytes.assign(bytes.begin(), bytes.begin() + std::min<size_t>(bytes.size(), 32));
}

void SimHandReader::SetInternalErrorLog(std::span<const uint8_t> bytes) {
    SIM_LOCK;
    // Replaces the whole log text and keeps at most 4096 bytes of the input.
    m_state->errorLog.assign(bytes.begin(), bytes.begin() + std::min<size_t>(bytes.size(), 4096));
}

void SimHandReader::SetCalibration(uint16_t exposure, int16_t row, int16_t col) {
    SIM_LOCK;
    m_state->calExposure = exposure;
    m_state->calRow = row;
    m_state->calCol = col;
}

std::vector<uint8_t> SimHandReader::GetDisplayMessage() const {
    SIM_LOCK;
    // Holds the five identifier bytes and then the message; empty until the first display message
    // arrives.
    return m_state->displayMessage;
}

std::vector<std::vector<uint8_t>> SimHandReader::GetUserMessages(const SimId& id) const {
    SIM_LOCK;
    std::vector<std::vector<uint8_t>> out;
    for (const auto& m : m_state->userMessages) {
        // An identifier without messages gives an empty list.
        if (m.first == id) out.push_back(m.second);
    }
    return out;
}

size_t SimHandReader::GetUserMessageCount() const {
    SIM_LOCK;
    return m_state->userMessages.size();
}

std::vector<uint8_t> SimHandReader::GetPrinterOutput() const {
    SIM_LOCK;
    // Reading does not empty the buffer, so each call returns everything printed so far.
    return m_state->printer;
}

std::optional<SimId> SimHandReader::GetLastKeypadOutput() const {
    SIM_LOCK;
    // Empty until the first keypad test command; each later one replaces the value.
    return m_state->keypad;
}

std::optional<std::array<uint8_t, 2>> SimHandReader::GetLastBeep() const {
    SIM_LOCK;
    return m_state->beep;
}

std::optional<std::array<uint8_t, 2>> SimHandReader::GetLastCodedMessage() const {
    SIM_LOCK;
    return m_state->coded;
}

uint64_t SimHandReader::GetCommandCount(uint8_t code) const {
    SIM_LOCK;
    // Every byte value is a valid index, so a code that the reader does not know can be asked for
    // too.
    return m_state->counts[code];
}

uint64_t SimHandReader::GetTotalCommandCount() const {
    SIM_LOCK;
    // Equals the sum of all the per-code counters, since Handle raises both together.
    return m_state->total;
}

}  // namespace Tarnwick::RdrAccess::Sim
