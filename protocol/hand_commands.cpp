// The hand-reader command set.
#include "rdraccess/hand_commands.h"
#include "rdraccess/network.h"
#include "rdraccess/traffic_log.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "rdraccess/fcs.h"
#include "rdraccess/hand_reader.h"

namespace Tarnwick::RdrAccess {

namespace {

// Holds a reader's lock for the life of a scope when it could be taken.
class ReaderLock {
public:
    // The lock is asked for once, here. Anything but 1 from LibAcquire leaves m_held false, so the
    // object still exists without the lock: callers test it before they send, and the destructor
    // releases nothing it did not take.
    explicit ReaderLock(CKyrReader& r) : m_reader(r), m_held(r.LibAcquire() == 1) {}
    ~ReaderLock() {
        if (m_held) m_reader.LibRelease();
    }
    ReaderLock(const ReaderLock&) = delete;
    ReaderLock& operator=(const ReaderLock&) = delete;
    explicit operator bool() const noexcept { return m_held; }

private:
    CKyrReader& m_reader;
    bool m_held;
};

// The printer text as a payload: the bytes as they are, up to what one frame
// carries (the special-data codec stops at 4096).
class PrinterText : public CKyrCmdData {
public:
    // The length is narrowed to 16 bits, so the text must be bounded before it gets here;
    // CmdPrinterPassThrough does that against kMaxPrinterText.
    explicit PrinterText(const std::string& text)
        : CKyrCmdData(static_cast<uint16_t>(text.size())), m_text(text) {}
    // Copies text.size() bytes without a terminator, so buf needs room for the length given to the
    // base class; BuildFrame checks that room before it calls.
    int32_t ToBinary(uint8_t* buf) override {
        if (buf == nullptr) return _SetError(kModule, __LINE__, KYR_ERROR_NULLBUFFER);
        std::copy(m_text.begin(), m_text.end(), buf);
        return 1;
    }

private:
    // A reference, not a copy: the string must live until the command has returned, since the
    // bytes are read when the frame is built.
    const std::string& m_text;
};

// Copies the fields a user-record reply fills; the template's averaging list
// belongs to the host and stays as it is.
void TakeDecodedUser(const KYR_USER_RECORD& from, KYR_USER_RECORD& to) {
    to.pID = from.pID;
    to.pTemplateVector.str = from.pTemplateVector.str;
    to.authorityLevel = from.authorityLevel;
    to.rejectThreshold = from.rejectThreshold;
    to.timeZone = from.timeZone;
}

constexpr uint8_t kSpecialLogEntry = 0x44;
// One code byte, 18 bytes of log entry and two check bytes: 1 + 18 + 2 = 21.
constexpr uint16_t kSpecialLogLen = 21;
constexpr uint16_t kSpecialReplyLen = 11;
constexpr uint32_t kFkeyLen = 4096;

}  // namespace

// ---------------------------------------------------------------------------
// Helpers

int32_t CKyrCommands::StatusCommand(KYR_COMMAND_TYPE type, CKyrCmdData* cmd, KYR_STATUS* status) {
    // Wraps the caller's status in a reply codec that lives for the length of the exchange. The
    // pointer is passed on as it is, null included, which CmdPutFkeyData_VB relies on when it has
    // no use for the status.
    CKyrStatus rsp(status);
    return DoCommand(type, cmd, &rsp);
}

int32_t CKyrCommands::IdCommand(KYR_COMMAND_TYPE type, const KYR_ID& id, KYR_STATUS* status) {
    CKyrCmdDataSpecial cmd(id.pBCD.data(), static_cast<uint16_t>(id.pBCD.size()));
    return StatusCommand(type, &cmd, status);
}

// ---------------------------------------------------------------------------
// Status replies, no payload

int32_t CKyrCommands::CmdAbort(KYR_STATUS* status) { return StatusCommand(KYR_CMD_ABORT, nullptr, status); }
int32_t CKyrCommands::CmdCalibrate(KYR_STATUS* status) {
    return StatusCommand(KYR_CMD_CALIBRATE, nullptr, status);
}
int32_t CKyrCommands::CmdClearUserDatabase(KYR_STATUS* status) {
    return StatusCommand(KYR_CMD_CLEAR_USER_DATABASE, nullptr, status);
}
int32_t CKyrCommands::CmdEnterIdleMode(KYR_STATUS* status) {
    return StatusCommand(KYR_CMD_ENTER_IDLE_MODE, nullptr, status);
}
int32_t CKyrCommands::CmdEnterIdleMode2(KYR_STATUS* status) {
    return StatusCommand(KYR_CMD_ENTER_IDLE_MODE_2, nullptr, status);
}
int32_t CKyrCommands::CmdExitIdleMode(KYR_STATUS* status) {
    return StatusCommand(KYR_CMD_RESUME, nullptr, status);
}
int32_t CKyrCommands::CmdNextMessageIsBellScheduleTable(KYR_STATUS* status) {
    return StatusCommand(KYR_CMD_NEXT_MESSAGE_BELL_SCHEDULE, nullptr, status);
}
int32_t CKyrCommands::CmdNextMessageIsTimeZones(KYR_STATUS* status) {
    return StatusCommand(KYR_CMD_NEXT_MESSAGE_IS_TIME_ZONES, nullptr, status);
}
int32_t CKyrCommands::CmdClearAllUserMessages(KYR_STATUS* status) {
    return StatusCommand(KYR_CMD_CLEAR_USER_MESSAGES, nullptr, status);
}
int32_t CKyrCommands::LibCmdUpdateNVRAM(KYR_STATUS* status) {
    return StatusCommand(KYR_CMD_UPDATE_NV_RAM, nullptr, status);
}

// ---------------------------------------------------------------------------
// Status replies, plain arguments

int32_t CKyrCommands::CmdBeep(uint16_t len, uint16_t num, KYR_STATUS* status) {
    // Both values go out as one byte, so the upper bits are dropped: a len of 300 is sent as 44.
    const uint8_t bytes[2] = {static_cast<uint8_t>(len & 0xFF), static_cast<uint8_t>(num & 0xFF)};
    CKyrCmdDataSpecial cmd(bytes, 2);
    return StatusCommand(KYR_CMD_BEEP, &cmd, status);
}

int32_t CKyrCommands::CmdDisplaySelectedAccessMessage(KYR_MESSAGE_CODE code, uint8_t time, KYR_STATUS* status) {
    const uint8_t bytes[2] = {static_cast<uint8_t>(code & 0xFF), time};
    CKyrCmdDataSpecial cmd(bytes, 2);
    return StatusCommand(KYR_CMD_DISPLAY_CODED_MESSAGE, &cmd, status);
}

int32_t CKyrCommands::CmdEnrollUser(KYR_PROMPT prompt, KYR_STATUS* status) {
    CKyrCmdDataSpecial cmd(static_cast<uint16_t>(prompt));
    return StatusCommand(KYR_CMD_ENROLL_USER, &cmd, status);
}

int32_t CKyrCommands::CmdLEDControl(KYR_LED_CONTROL ctrl, KYR_STATUS* status) {
    CKyrCmdDataSpecial cmd(static_cast<uint8_t>(ctrl));
    return StatusCommand(KYR_CMD_LED_CONTROL, &cmd, status);
}

int32_t CKyrCommands::CmdOutputControl(KYR_OUTPUT_STATE state, KYR_STATUS* status) {
    CKyrCmdDataSpecial cmd(static_cast<uint8_t>(state));
    return StatusCommand(KYR_CMD_OUTPUT_CONTROL, &cmd, status);
}

int32_t CKyrCommands::CmdSendCardReaderOutput(const KYR_ID& id, KYR_STATUS* status) {
    return IdCommand(KYR_CMD_EMIT_KEYPAD_TEST_DATA, id, status);
}
int32_t CKyrCommands::CmdSendCardReaderOutput(const char* text, KYR_STATUS* status) {
    // The text forms share this shape: pack into a local id, then call the KYR_ID form. A null
    // text or one that SetID refuses returns 0 with no command sent and no error recorded here.
    KYR_ID id;
    return PackId(text, id) ? CmdSendCardReaderOutput(id, status) : 0;
}

int32_t CKyrCommands::CmdRemoveUser(const KYR_ID& id, KYR_STATUS* status) {
    return IdCommand(KYR_CMD_REMOVE_USER_RECORD, id, status);
}
int32_t CKyrCommands::CmdRemoveUser(const char* text, KYR_STATUS* status) {
    KYR_ID id;
    return PackId(text, id) ? CmdRemoveUser(id, status) : 0;
}

int32_t CKyrCommands::CmdVerifyWithReaderTemplate(const KYR_ID& id, KYR_STATUS* status) {
    return IdCommand(KYR_CMD_VERIFY_USER_INTERNAL, id, status);
}
int32_t CKyrCommands::CmdVerifyWithReaderTemplate(const char* text, KYR_STATUS* status) {
    KYR_ID id;
    return PackId(text, id) ? CmdVerifyWithReaderTemplate(id, status) : 0;
}

int32_t CKyrCommands::CmdRemoveUserMessages(const KYR_ID& id, KYR_STATUS* status) {
    return IdCommand(KYR_CMD_REMOVE_USER_MESSAGES, id, status);
}
int32_t CKyrCommands::CmdRemoveUserMessages(const char* text, KYR_STATUS* status) {
    // Like every other text form: a text that cannot be packed sends nothing
    // (it would otherwise act on user 0000000000).
    KYR_ID id;
    return PackId(text, id) ? CmdRemoveUserMessages(id, status) : 0;
}

int32_t CKyrCommands::CmdVerifyWithHostTemplate(KYR_PROMPT prompt, const KYR_TEMPLATE& tmpl, KYR_STATUS* status) {
    // Prompt first, low byte before high byte, then the template: a prompt of 0x0102 gives 02 01
    // in front of the template bytes.
    uint8_t bytes[2 + KYR_TEMPLATE::KYR_LEN_TEMPLATE];
    bytes[0] = static_cast<uint8_t>(prompt & 0xFF);
    bytes[1] = static_cast<uint8_t>((prompt >> 8) & 0xFF);
    std::copy(tmpl.str.begin(), tmpl.str.end(), bytes + 2);
    CKyrCmdDataSpecial cmd(bytes, static_cast<uint16_t>(sizeof bytes));
    // LibBuildFrame reads this mark when it sets the dump mask, so it has to be in place before
    // the command is sent. Without it the template's bytes would not be marked personal for the
    // frame dumps.
    cmd.SetSensitivity(KYR_PAYLOAD_PERSONAL);
    return StatusCommand(KYR_CMD_VERIFY_USER_EXTERNAL, &cmd, status);
}

int32_t CKyrCommands::CmdPrinterPassThrough(const std::string& text, KYR_STATUS* status) {
    if (text.size() > kMaxPrinterText) {
        // The frame would not fit the network's buffer: refuse, send nothing.
        return _SetError(kCommandsModule, __LINE__, KYR_ERROR_INVALID_PARAMETER);
    }
    PrinterText cmd(text);
    return StatusCommand(KYR_CMD_PRINTER_PASS_THROUGH, &cmd, status);
}

// ---------------------------------------------------------------------------
// Status replies, records

int32_t CKyrCommands::CmdPutSetup(KYR_SETUP_DATA& setup, KYR_STATUS* status) {
    // The codec works on the host's record itself and serves both directions: here it encodes the
    // record as the command, in CmdGetSetup it decodes a reply into it. Time, time zones and the
    // extended setup follow the same pattern.
    CKyrSetup cmd(&setup);
    return StatusCommand(KYR_CMD_HERE_IS_SETUP, &cmd, status);
}

int32_t CKyrCommands::CmdPutExtSetup(KYR_EXT_SETUP_DATA& setup, KYR_STATUS* status) {
    CKyrExtSetup cmd(&setup);
    return StatusCommand(KYR_CMD_HERE_IS_EXT_SETUP, &cmd, status);
}

int32_t CKyrCommands::CmdPutTime(KYR_TIME_DATE& time, KYR_STATUS* status) {
    CKyrTimeDate cmd(&time);
    return StatusCommand(KYR_CMD_HERE_IS_TIME, &cmd, status);
}

int32_t CKyrCommands::CmdPutTimeZones(KYR_TIME_ZONE_TABLE& table, KYR_STATUS* status) {
    CKyrTimeZoneTable cmd(&table);
    return StatusCommand(KYR_CMD_HERE_ARE_TIME_ZONES, &cmd, status);
}

int32_t CKyrCommands::CmdPutBellSchedule(KYR_BELL_SCHEDULE_TABLE& table, KYR_STATUS* status) {
    CKyrBellScheduleTable cmd(&table);
    return StatusCommand(KYR_CMD_HERE_IS_BELL_SCHEDULE, &cmd, status);
}

int32_t CKyrCommands::CmdPutUserRecord(KYR_USER_RECORD& user, KYR_STATUS* status) {
    CKyrUserRecord cmd(&user);
    return StatusCommand(KYR_CMD_HERE_IS_USER_RECORD, &cmd, status);
}

int32_t CKyrCommands::CmdPutUserRecordOnSmartcard(KYR_USER_RECORD& user, KYR_STATUS* status) {
    CKyrUserRecord cmd(&user);
    return StatusCommand(KYR_CMD_PROGRAM_USER_SMARTCARD, &cmd, status);
}

int32_t CKyrCommands::CmdPutExtUser(KYR_EXT_USER_RECORD& user, KYR_STATUS* status) {
    CKyrExtUserRecord cmd(&user);
    return StatusCommand(KYR_CMD_HERE_IS_EXT_USER_RECORD, &cmd, status);
}

int32_t CKyrCommands::CmdSetUserDataField(const KYR_ID& id, KYR_UDF& field, KYR_STATUS* status) {
    // The codec is given a local copy, so nothing it does can reach the caller's const id; the
    // copy lives until the command returns.
    KYR_ID copy = id;
    CKyrIDandUserDataField cmd(&copy, &field);
    return StatusCommand(KYR_CMD_SET_USER_DATA, &cmd, status);
}
int32_t CKyrCommands::CmdSetUserDataField(const char* text, KYR_UDF& field, KYR_STATUS* status) {
    KYR_ID id;
    return PackId(text, id) ? CmdSetUserDataField(id, field, status) : 0;
}

int32_t CKyrCommands::CmdSetExtUserData(const KYR_ID& id, KYR_EXT_USER_DATA& data, KYR_STATUS* status) {
    KYR_ID copy = id;
    CKyrIDandExtUserData cmd(&copy, &data);
    return StatusCommand(KYR_CMD_SET_EXT_USER_DATA, &cmd, status);
}
int32_t CKyrCommands::CmdSetExtUserData(const char* text, KYR_EXT_USER_DATA& data, KYR_STATUS* status) {
    KYR_ID id;
    return PackId(text, id) ? CmdSetExtUserData(id, data, status) : 0;
}

int32_t CKyrCommands::CmdAddUserMessage(const KYR_ID& id, const std::string& message, KYR_STATUS* status) {
    KYR_USER_MESSAGE um;
    um.pID = id;
    um.pMsg.Set(std::string_view(message));
    CKyrUserMessage cmd(&um);
    return StatusCommand(KYR_CMD_ADD_USER_MESSAGE, &cmd, status);
}
int32_t CKyrCommands::CmdAddUserMessage(const char* text, const std::string& message, KYR_STATUS* status) {
    // Refused like every other text form instead of going to user 0000000000.
    KYR_ID id;
    return PackId(text, id) ? CmdAddUserMessage(id, message, status) : 0;
}

int32_t CKyrCommands::CmdPutDisplayMessage(KYR_DISPLAY_MESSAGE& message, KYR_STATUS* status) {
    CKyrDisplayMessage cmd(&message);
    return StatusCommand(KYR_CMD_HERE_IS_DISPLAY_MESSAGE, &cmd, status);
}

int32_t CKyrCommands::CmdPutFkeyData(CKyrFkeyData& data, KYR_STATUS* status) {
    return StatusCommand(KYR_CMD_HERE_IS_FKEY_DATA, &data, status);
}

// First half of CmdPutDataBank. Sent alone, another thread's command could follow it before the
// bank's data, which is why the composite holds the lock over both.
int32_t CKyrCommands::LibCmdPutBankNumber(uint16_t bank, KYR_STATUS* status) {
    CKyrCmdDataSpecial cmd(bank);
    return StatusCommand(KYR_CMD_HERE_IS_BANK_NUMBER, &cmd, status);
}

int32_t CKyrCommands::LibCmdPutDataBank(CKyrDataBank& bank, KYR_STATUS* status) {
    return StatusCommand(KYR_CMD_HERE_IS_DATA_BANK, &bank, status);
}

// ---------------------------------------------------------------------------
// Records of their own

int32_t CKyrCommands::CmdGetStatus(KYR_STATUS* status) {
    return StatusCommand(KYR_CMD_SEND_STATUS_CRC, nullptr, status);
}

int32_t CKyrCommands::CmdGetStatusWithData(KYR_STATUS_WITH_DATA* status) {
    // A caller without interest in the status may pass null: the reply is then decoded into this
    // local record and dropped.
    KYR_STATUS_WITH_DATA own;
    CKyrStatusWithScanData rsp(status != nullptr ? status : &own);
    return DoCommand(KYR_CMD_SEND_STATUS_WITH_SCAN_DATA, nullptr, &rsp);
}

int32_t CKyrCommands::CmdGetSetup(KYR_SETUP_DATA& setup) {
    CKyrSetup rsp(&setup);
    return DoCommand(KYR_CMD_SEND_SETUP, nullptr, &rsp);
}

int32_t CKyrCommands::CmdGetExtSetup(KYR_EXT_SETUP_DATA& setup) {
    CKyrExtSetup rsp(&setup);
    return DoCommand(KYR_CMD_SEND_EXT_SETUP, nullptr, &rsp);
}

int32_t CKyrCommands::CmdGetTime(KYR_TIME_DATE& time) {
    CKyrTimeDate rsp(&time);
    return DoCommand(KYR_CMD_SEND_TIME, nullptr, &rsp);
}

int32_t CKyrCommands::CmdGetTimeZones(KYR_TIME_ZONE_TABLE& table) {
    CKyrTimeZoneTable rsp(&table);
    return DoCommand(KYR_CMD_SEND_TIME_ZONES, nullptr, &rsp);
}

int32_t CKyrCommands::CmdGetDatalog(KYR_DATALOG& log) {
    CKyrDatalog rsp(&log);
    return DoCommand(KYR_CMD_SEND_DATALOG, nullptr, &rsp);
}

int32_t CKyrCommands::CmdGetPreviousDatalog(KYR_DATALOG& log) {
    CKyrDatalog rsp(&log);
    return DoCommand(KYR_CMD_SEND_PREV_DATALOG, nullptr, &rsp);
}

int32_t CKyrCommands::CmdGetDatalogAgain(KYR_DATALOG& log) {
    const bool rewinds = GetPrevDatalogMode() == KYR_PREV_DATALOG_REWINDS;
    // Both commands under one hold of the (re-entrant) lock: no other
    // thread's get can come between them and take the record.
    ReaderLock lock(*this);
    if (!lock) return 0;
    // Decoded into copies of the host's record, so that the fields a format
    // does not carry keep what they held, as after CmdGetDatalog, and a
    // failure leaves the record as it was.
    KYR_DATALOG last = log;
    if (CmdGetPreviousDatalog(last) != 1) return 0;
    if (rewinds && last.format != KYR_DLF_BUFFER_EMPTY) {
        KYR_DATALOG again = log;
        if (CmdGetDatalog(again) != 1) return 0;
        std::array<uint8_t, CKyrDatalog::kLength> a{};
        std::array<uint8_t, CKyrDatalog::kLength> b{};
        CKyrDatalog(&last).ToBinary(a.data());
        CKyrDatalog(&again).ToBinary(b.data());
        if (a != b) return _SetError(kCommandsModule, __LINE__, KYR_ERROR_RESPONSE);
        last = again;
    }
    log = last;
    return 1;
}

KYR_PREV_DATALOG_MODE CKyrCommands::SetPrevDatalogMode(KYR_PREV_DATALOG_MODE mode) noexcept {
    return m_prevDatalogMode.exchange(mode);
}

KYR_PREV_DATALOG_MODE CKyrCommands::GetPrevDatalogMode() const noexcept {
    return m_prevDatalogMode.load();
}

int32_t CKyrCommands::CmdGetLastUser(KYR_USER_RECORD& user) {
    CKyrUserRecord rsp(&user);
    return DoCommand(KYR_CMD_SEND_LAST_USER_RECORD, nullptr, &rsp);
}

bool CKyrCommands::PackId(const char* text, KYR_ID& id) {
    if (text != nullptr && id.SetID(text)) return true;
    // Nothing is sent, and the command has failed all the same.
    _SetError(kCommandsModule, __LINE__, KYR_ERROR_INVALID_PARAMETER);
    return false;
}

int32_t CKyrCommands::RefuseOtherUser(int32_t line) {
    _SetError(kCommandsModule, line, KYR_ERROR_RESPONSE);
    if (CKyrNetwork* n = GetNetwork()) n->LibMarkOutOfStep();
    if (GetExceptions()) throw CKyrErrorException(*this);
    return 0;
}

int32_t CKyrCommands::CmdGetUser(const KYR_ID& id, KYR_USER_RECORD& user) {
    const KYR_ID asked = id;
    CKyrCmdDataSpecial cmd(asked.pBCD.data(), static_cast<uint16_t>(asked.pBCD.size()));
    // Decoded aside: a record of another user (a late reply to an earlier
    // question) is no answer to this one and must not overwrite the host's
    // record.
    KYR_USER_RECORD got;
    CKyrUserRecord rsp(&got);
    if (DoCommand(KYR_CMD_SEND_USER_RECORD, &cmd, &rsp) != 1) return 0;
    if (got.pID.pBCD != asked.pBCD) return RefuseOtherUser(__LINE__);
    TakeDecodedUser(got, user);
    return 1;
}
int32_t CKyrCommands::CmdGetUser(const char* text, KYR_USER_RECORD& user) {
    KYR_ID id;
    return PackId(text, id) ? CmdGetUser(id, user) : 0;
}

int32_t CKyrCommands::CmdGetExtUser(const KYR_ID& id, KYR_EXT_USER_RECORD& user) {
    const KYR_ID asked = id;
    CKyrCmdDataSpecial cmd(asked.pBCD.data(), static_cast<uint16_t>(asked.pBCD.size()));
    KYR_EXT_USER_RECORD got;
    CKyrExtUserRecord rsp(&got);
    if (DoCommand(KYR_CMD_SEND_EXT_USER_RECORD, &cmd, &rsp) != 1) return 0;
    if (got.pID.pBCD != asked.pBCD) return RefuseOtherUser(__LINE__);
    TakeDecodedUser(got, user);
    user.pXUD = got.pXUD;
    return 1;
}
int32_t CKyrCommands::CmdGetExtUser(const char* text, KYR_EXT_USER_RECORD& user) {
    KYR_ID id;
    return PackId(text, id) ? CmdGetExtUser(id, user) : 0;
}

int32_t CKyrCommands::CmdGetReaderInfo(KYR_READER_INFO& info) {
    CKyrReaderInfo rsp(&info);
    return DoCommand(KYR_CMD_SEND_READER_INFO, nullptr, &rsp);
}

int32_t CKyrCommands::CmdGetCalibrationData(KYR_CALIBRATION_DATA& data) {
    CKyrCalibrationData rsp(&data);
    return DoCommand(KYR_CMD_SEND_CALIBRATION_DATA, nullptr, &rsp);
}

int32_t CKyrCommands::CmdGetResults(KYR_RESULTS* results) {
    CKyrResults rsp(results);
    return DoCommand(KYR_CMD_SEND_RESULTS, nullptr, &rsp);
}

int32_t CKyrCommands::CmdGetTemplate(KYR_LAST_TEMPLATE& tmpl) {
    CKyrLastTemplate rsp(&tmpl);
    return DoCommand(KYR_CMD_SEND_TEMPLATE, nullptr, &rsp);
}

int32_t CKyrCommands::CmdGetOEMCode(KYR_OEM_CODE& code) {
    CKyrOemCode rsp(&code);
    return DoCommand(KYR_CMD_SEND_OEM_CODE, nullptr, &rsp);
}

int32_t CKyrCommands::CmdGetDataBank(uint16_t bank, CKyrDataBank& data) {
    // The bank number travels in the request itself, so one exchange is enough here, unlike
    // CmdPutDataBank, which needs two.
    CKyrCmdDataSpecial cmd(bank);
    return DoCommand(KYR_CMD_SEND_DATA_BANK, &cmd, &data);
}

int32_t CKyrCommands::CmdGetInternalErrorLog(CKyrRawData& raw) {
    return DoCommand(KYR_CMD_SEND_INTERNAL_ERROR_LOG, nullptr, &raw);
}

int32_t CKyrCommands::CmdSpecialCommand(CKyrRawData& command, CKyrRawData& reply) {
    // Both payloads are raw bytes: the caller lays out the command, inner check included, and
    // sizes the reply, as CmdGenerateLogRecords does with 21 and 11 bytes.
    return DoCommand(KYR_CMD_SPECIAL_COMMAND, &command, &reply);
}

// ---------------------------------------------------------------------------
// Composite methods

int32_t CKyrCommands::CmdPutDataBank(uint16_t bank, CKyrDataBank& data, KYR_STATUS* status) {
    // The lock is re-entrant: the two commands take it again inside, and no
    // other thread's command can come between them.
    ReaderLock lock(*this);
    if (!lock) return 0;
    // The number goes first because LibCmdPutDataBank is not given one. If this step fails the
    // data is held back. status is handed to both commands, so after a full run it belongs to the
    // second.
    if (LibCmdPutBankNumber(bank, status) != 1) return 0;
    return LibCmdPutDataBank(data, status);
}

int32_t CKyrCommands::CmdPutFkeyData_VB(const std::string& fileName) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Only a regular file is read (never a device, a pipe or a directory).
    const bool regular = !fileName.empty() && fs::is_regular_file(fs::path(fileName), ec) && !ec;
    std::ifstream in;
    if (regular) in.open(fileName, std::ios::in | std::ios::binary);
    if (!regular || !in.is_open()) {
        CKyrTrafficLog::Console("Unable to open file\n");
        return 0;
    }
    CKyrFkeyData data;
    std::span<uint8_t> bytes = data.Data();
    std::fill(bytes.begin(), bytes.end(), uint8_t{0});
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(std::min<size_t>(bytes.size(), kFkeyLen)));
    return CmdPutFkeyData(data, nullptr) != 0 ? 1 : 0;
}

// Adds seconds and carries into minutes, hours, days, months and years, returning at the first
// unit that does not overflow. Example: 23:59:50 on 28 February of year 23 plus 15 gives 65
// seconds, so second 5 and minute 60, then minute 0 and hour 24, then hour 0 and day 29; that
// exceeds 28, so the result is 00:00:05 on 1 March. Zero or a negative count changes nothing.
void CKyrCommands::AdvanceTime(KYR_TIME_DATE& t, int32_t seconds) noexcept {
    if (seconds <= 0) return;
    uint32_t sec = static_cast<uint32_t>(t.second) + static_cast<uint32_t>(seconds);
    if (sec < 60) {
        t.second = static_cast<uint8_t>(sec);
        return;
    }
    uint32_t min = t.minute + sec / 60;
    t.second = static_cast<uint8_t>(sec % 60);
    if (min < 60) {
        t.minute = static_cast<uint8_t>(min);
        return;
    }
    uint32_t hour = t.hour + min / 60;
    t.minute = static_cast<uint8_t>(min % 60);
    if (hour < 24) {
        t.hour = static_cast<uint8_t>(hour);
        return;
    }
    uint32_t day = t.day + hour / 24;
    t.hour = static_cast<uint8_t>(hour % 24);
    uint32_t month = t.month;
    uint32_t year = t.year;
    auto monthLength = [&]() -> uint32_t {
        if (month == 4 || month == 6 || month == 9 || month == 11) return 30;
        // The year has two digits, so only division by four is tested and year 0 counts as a leap
        // year.
        if (month == 2) return year % 4 == 0 ? 29 : 28;
        return 31;
    };
    // Whole months at a time, so a delta of many days lands on a real date.
    for (int guard = 0; guard < 100000 && day > monthLength(); ++guard) {
        // The length is that of the month being left, so it is subtracted before the month moves
        // on. The largest delta is about 24855 days, some 820 months, far below the loop's guard.
        day -= monthLength();
        if (++month > 12) {
            month = 1;
            if (++year > 99) year = 0;
        }
    }
    t.day = static_cast<uint8_t>(day);
    t.month = static_cast<uint8_t>(month);
    t.year = static_cast<uint8_t>(year);
}

// Sends numberToGenerate log entries one by one as special commands and returns how many went
// through, stopping at the first failure. start is working storage as well as input: its format,
// timestamp and both data fields are overwritten, and after the call it holds the last entry
// tried.
int32_t CKyrCommands::CmdGenerateLogRecords(KYR_DATALOG& start, int32_t deltaTimestampSecs,
                                            int32_t startingSequenceNumber, int32_t numberToGenerate) {
    if (deltaTimestampSecs < 0 || startingSequenceNumber < 0 || numberToGenerate < 0) return 0;
    int32_t accepted = 0;
    uint32_t sequence = static_cast<uint32_t>(startingSequenceNumber);
    for (int32_t i = 0; i < numberToGenerate; ++i) {
        // The first entry keeps the caller's timestamp and later ones move on by one delta: from
        // 10:00:00 with a delta of 60, three entries carry 10:00:00, 10:01:00 and 10:02:00.
        if (i > 0) AdvanceTime(start.pTimestamp, deltaTimestampSecs);
        start.format = KYR_DLF_IDENTITY_VERIFIED;
        start.pRawData1.SetID("00000000");
        start.pRawData2.SetID(std::to_string(sequence));
        ++sequence;

        CKyrRawData command(kSpecialLogLen, kSpecialLogLen);
        std::span<uint8_t> p = command.Data();
        p[0] = kSpecialLogEntry;
        CKyrDatalog entry(&start);
        // The entry is encoded behind the code byte and has bytes 1 to 18; byte 19 belongs to the
        // check.
        if (entry.ToBinary(p.data() + 1) != 1) break;
        CKyrFCS fcs;
        // An inner check over the code byte and the entry, 1 + 18 = 19 bytes, stored low byte
        // first. It is part of the payload and separate from the check BuildFrame puts on the
        // frame.
        fcs.Update(p.data(), 19);
        p[19] = fcs.LoByte();
        p[20] = fcs.HiByte();
        CKyrRawData reply(kSpecialReplyLen, kSpecialReplyLen);
        // A failure ends the run rather than skipping an entry, so the entries that went through
        // are consecutive from startingSequenceNumber.
        if (CmdSpecialCommand(command, reply) != 1) break;
        ++accepted;
    }
    return accepted;
}

// ---------------------------------------------------------------------------
// The hand reader's own setup write: it follows an address change.

int32_t CKyrHandReader::CmdPutSetup(KYR_SETUP_DATA& setup, KYR_STATUS* status) {
    // Held across the command and the look at its reply code, so another
    // thread's command cannot replace the code in between.
    ReaderLock lock(*this);
    if (!lock) return 0;
    // The qualified name picks the base version; an unqualified call would come back to this
    // method without end.
    if (CKyrCommands::CmdPutSetup(setup, status) != 1) return 0;
    const uint8_t code = GetCurrentResponseType();
    // Only a reader that accepted the setup moves; "unable to complete" (88)
    // leaves it where it was.
    if ((code == KYR_RESP_HERE_IS_STATUS || code == KYR_RESP_HERE_IS_STATUS_WITH_DATA) &&
        setup.readerAddress != GetAddress()) {
        // Changed after the exchange, since the setup itself had to travel to the old address.
        // From here BuildFrame gets the new one: a reader moved from 1 to 5 is next called as 5.
        SetAddress(setup.readerAddress);
    }
    // 1 says that the exchange worked, not that the reader took the setup: a reply of 88 comes
    // through here as well, with the address unchanged.
    return 1;
}

}  // namespace Tarnwick::RdrAccess
