// The hand-reader command set: one method per command of the hand reader.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "rdraccess/datalog.h"
#include "rdraccess/ext_setup.h"
#include "rdraccess/identifiers.h"
#include "rdraccess/raw_data.h"
#include "rdraccess/reader.h"
#include "rdraccess/reader_info.h"
#include "rdraccess/setup.h"
#include "rdraccess/status.h"
#include "rdraccess/time.h"
#include "rdraccess/user.h"

namespace Tarnwick::RdrAccess {

// Prompt shown for an enrolment or a verification.
enum KYR_PROMPT : int32_t {
    KYR_RIGHT = 0,
    KYR_LEFT = 1,
    KYR_BLANK = 2,
};

enum KYR_LED_CONTROL : int32_t {
    KYR_GREEN_ON = 71,
    KYR_RED_ON = 82,
    KYR_LED_OFF = 255,
};

enum KYR_MESSAGE_CODE : int32_t {
    KYR_ACCESS_GRANTED = 0,
    KYR_WRONG_TIME_PLACE = 1,
    KYR_HAND_NOT_CLEARED = 2,
};

enum KYR_OUTPUT_STATE : int32_t {
    KYR_TIMED_UNLOCK = 1,
    KYR_INDEFINITE_UNLOCK = 2,
    KYR_RELOCK_NOW = 3,
    KYR_AUX_ON = 4,
    KYR_AUX_OFF = 5,
    KYR_DISABLE_LOCK = 6,
    KYR_AUX1_ON = 7,
    KYR_AUX1_OFF = 8,
    KYR_AUX2_ON = 9,
    KYR_AUX2_OFF = 10,
};

// How the reader's previous-record command treats its read pointer. Both
// kinds answer the record the reader most recently sent.
enum KYR_PREV_DATALOG_MODE : int32_t {
    KYR_PREV_DATALOG_KEEPS = 0,    // the pointer stays: the next get answers the record after it
    KYR_PREV_DATALOG_REWINDS = 1,  // the pointer moves back: the next get answers the same record again
};

// Every command of a hand reader as a method of its own. Each method wraps
// its arguments and the host's record in codecs, picks the command code and
// runs the command through DoCommand, which the hand reader implements.
//
// Conventions:
// - A method returns 1 on success, 0 on failure with the error kept in the
//   reader (or thrown, when the reader's exception switch is on and the
//   failure was found after the network was acquired).
// - A command answered by a status takes an optional KYR_STATUS that
//   receives it; without one any well-formed reply is accepted. A status
//   reply "unable to complete" (88) still decodes: GetCurrentResponseType()
//   tells it from an acknowledgement (48).
// - A command that names a user takes a KYR_ID or an identifier text. A text
//   that cannot be packed (null, more than 10 characters, not hexadecimal
//   digits) makes the method return 0 at once: nothing is sent and no error
//   is recorded.
// - Records the command sends are taken by reference; records a reply fills
//   are references too, except the optional ones (pointers, may be null).
class CKyrCommands : public CKyrReader {
public:
    using CKyrReader::CKyrReader;

    // The longest text CmdPrinterPassThrough sends: the frame (9 bytes of
    // framing with a long length) must fit the network's 8400-byte buffer.
    static constexpr size_t kMaxPrinterText = 8400 - 9;
    static constexpr const char* kCommandsModule = "KyrCommands";

    // --- Commands answered by a status, without payload ---------------------
    [[nodiscard]] int32_t CmdAbort(KYR_STATUS* status = nullptr);
    [[nodiscard]] int32_t CmdCalibrate(KYR_STATUS* status = nullptr);
    [[nodiscard]] int32_t CmdClearUserDatabase(KYR_STATUS* status = nullptr);
    [[nodiscard]] int32_t CmdEnterIdleMode(KYR_STATUS* status = nullptr);
    [[nodiscard]] int32_t CmdEnterIdleMode2(KYR_STATUS* status = nullptr);
    [[nodiscard]] int32_t CmdExitIdleMode(KYR_STATUS* status = nullptr);
    [[nodiscard]] int32_t CmdNextMessageIsBellScheduleTable(KYR_STATUS* status = nullptr);
    [[nodiscard]] int32_t CmdNextMessageIsTimeZones(KYR_STATUS* status = nullptr);
    [[nodiscard]] int32_t CmdClearAllUserMessages(KYR_STATUS* status = nullptr);
    [[nodiscard]] int32_t LibCmdUpdateNVRAM(KYR_STATUS* status = nullptr);

    // --- Commands answered by a status, with a payload of plain arguments ---
    // Sends the low 8 bits of each argument.
    [[nodiscard]] int32_t CmdBeep(uint16_t len, uint16_t num, KYR_STATUS* status = nullptr);
    [[nodiscard]] int32_t CmdDisplaySelectedAccessMessage(KYR_MESSAGE_CODE code, uint8_t time,
                                                          KYR_STATUS* status = nullptr);
    [[nodiscard]] int32_t CmdEnrollUser(KYR_PROMPT prompt, KYR_STATUS* status = nullptr);
    [[nodiscard]] int32_t CmdLEDControl(KYR_LED_CONTROL ctrl, KYR_STATUS* status = nullptr);
    [[nodiscard]] int32_t CmdOutputControl(KYR_OUTPUT_STATE state, KYR_STATUS* status = nullptr);
    [[nodiscard]] int32_t CmdSendCardReaderOutput(const KYR_ID& id, KYR_STATUS* status = nullptr);
    [[nodiscard]] int32_t CmdSendCardReaderOutput(const char* id, KYR_STATUS* status = nullptr);
    [[nodiscard]] int32_t CmdRemoveUser(const KYR_ID& id, KYR_STATUS* status = nullptr);
    [[nodiscard]] int32_t CmdRemoveUser(const char* id, KYR_STATUS* status = nullptr);
    [[nodiscard]] int32_t CmdVerifyWithReaderTemplate(const KYR_ID& id, KYR_STATUS* status = nullptr);
    [[nodiscard]] int32_t CmdVerifyWithReaderTemplate(const char* id, KYR_STATUS* status = nullptr);
    [[nodiscard]] int32_t CmdRemoveUserMessages(const KYR_ID& id, KYR_STATUS* status = nullptr);
    [[nodiscard]] int32_t CmdRemoveUserMessages(const char* id, KYR_STATUS* status = nullptr);
    [[nodiscard]] int32_t CmdVerifyWithHostTemplate(KYR_PROMPT prompt, const KYR_TEMPLATE& tmpl,
                                                    KYR_STATUS* status = nullptr);
    // A text longer than kMaxPrinterText fails with KYR_ERROR_INVALID_PARAMETER
    // and sends nothing.
    [[nodiscard]] int32_t CmdPrinterPassThrough(const std::string& text, KYR_STATUS* status = nullptr);

    // --- Commands answered by a status, with a record ------------------------
    [[nodiscard]] int32_t CmdPutSetup(KYR_SETUP_DATA& setup, KYR_STATUS* status = nullptr);
    [[nodiscard]] int32_t CmdPutExtSetup(KYR_EXT_SETUP_DATA& setup, KYR_STATUS* status = nullptr);
    [[nodiscard]] int32_t CmdPutTime(KYR_TIME_DATE& time, KYR_STATUS* status = nullptr);
    [[nodiscard]] int32_t CmdPutTimeZones(KYR_TIME_ZONE_TABLE& table, KYR_STATUS* status = nullptr);
    [[nodiscard]] int32_t CmdPutBellSchedule(KYR_BELL_SCHEDULE_TABLE& table, KYR_STATUS* status = nullptr);
    [[nodiscard]] int32_t CmdPutUserRecord(KYR_USER_RECORD& user, KYR_STATUS* status = nullptr);
    [[nodiscard]] int32_t CmdPutUserRecordOnSmartcard(KYR_USER_RECORD& user, KYR_STATUS* status = nullptr);
    [[nodiscard]] int32_t CmdPutExtUser(KYR_EXT_USER_RECORD& user, KYR_STATUS* status = nullptr);
    [[nodiscard]] int32_t CmdSetUserDataField(const KYR_ID& id, KYR_UDF& field, KYR_STATUS* status = nullptr);
    [[nodiscard]] int32_t CmdSetUserDataField(const char* id, KYR_UDF& field, KYR_STATUS* status = nullptr);
    [[nodiscard]] int32_t CmdSetExtUserData(const KYR_ID& id, KYR_EXT_USER_DATA& data, KYR_STATUS* status = nullptr);
    [[nodiscard]] int32_t CmdSetExtUserData(const char* id, KYR_EXT_USER_DATA& data, KYR_STATUS* status = nullptr);
    // The message text is cut to the 32 bytes of a message.
    [[nodiscard]] int32_t CmdAddUserMessage(const KYR_ID& id, const std::string& message, KYR_STATUS* status = nullptr);
    [[nodiscard]] int32_t CmdAddUserMessage(const char* id, const std::string& message, KYR_STATUS* status = nullptr);
    [[nodiscard]] int32_t CmdPutDisplayMessage(KYR_DISPLAY_MESSAGE& message, KYR_STATUS* status = nullptr);
    [[nodiscard]] int32_t CmdPutFkeyData(CKyrFkeyData& data, KYR_STATUS* status = nullptr);
    [[nodiscard]] int32_t LibCmdPutBankNumber(uint16_t bank, KYR_STATUS* status = nullptr);
    [[nodiscard]] int32_t LibCmdPutDataBank(CKyrDataBank& bank, KYR_STATUS* status = nullptr);

    // --- Commands answered by a record of their own ----------------------------
    [[nodiscard]] int32_t CmdGetStatus(KYR_STATUS* status = nullptr);
    // Without a record the reply is still decoded (and so checked) into one
    // of the method's own.
    [[nodiscard]] int32_t CmdGetStatusWithData(KYR_STATUS_WITH_DATA* status = nullptr);
    [[nodiscard]] int32_t CmdGetSetup(KYR_SETUP_DATA& setup);
    [[nodiscard]] int32_t CmdGetExtSetup(KYR_EXT_SETUP_DATA& setup);
    [[nodiscard]] int32_t CmdGetTime(KYR_TIME_DATE& time);
    [[nodiscard]] int32_t CmdGetTimeZones(KYR_TIME_ZONE_TABLE& table);
    [[nodiscard]] int32_t CmdGetDatalog(KYR_DATALOG& log);
    [[nodiscard]] int32_t CmdGetPreviousDatalog(KYR_DATALOG& log);
    // Asks again for the record the reader most recently sent in answer to
    // CmdGetDatalog (the one whose reply may have been lost) and leaves the
    // reader so that the next CmdGetDatalog answers the record after it,
    // whichever way the reader's previous-record command works (set with
    // SetPrevDatalogMode): a reader that keeps its pointer gets the
    // previous-record command alone; one that rewinds gets it followed by
    // one CmdGetDatalog that takes the same record again, under one hold of
    // the reader's lock. Returns 1 with the record in `log`; a "buffer
    // empty" record when the reader has sent none. On failure returns 0
    // with the error recorded and `log` unchanged; in the rewinding mode a
    // get that answers another record than the previous-record command
    // (the reader does not rewind) fails with KYR_ERROR_RESPONSE, and that
    // other record is then the one the reader most recently sent.
    // A host that does not know whether its lost request reached the reader
    // compares the result with the last record it stored: an equal record
    // was stored already.
    [[nodiscard]] int32_t CmdGetDatalogAgain(KYR_DATALOG& log);
    // The mode CmdGetDatalogAgain assumes (default KEEPS); the setter
    // returns the mode it replaces.
    KYR_PREV_DATALOG_MODE SetPrevDatalogMode(KYR_PREV_DATALOG_MODE mode) noexcept;
    KYR_PREV_DATALOG_MODE GetPrevDatalogMode() const noexcept;
    [[nodiscard]] int32_t CmdGetLastUser(KYR_USER_RECORD& user);
    // Return 0 (with no error recorded) when the reader answers with the
    // record of another identifier; `user` then keeps what it held.
    [[nodiscard]] int32_t CmdGetUser(const KYR_ID& id, KYR_USER_RECORD& user);
    [[nodiscard]] int32_t CmdGetUser(const char* id, KYR_USER_RECORD& user);
    [[nodiscard]] int32_t CmdGetExtUser(const KYR_ID& id, KYR_EXT_USER_RECORD& user);
    [[nodiscard]] int32_t CmdGetExtUser(const char* id, KYR_EXT_USER_RECORD& user);
    // The information is not cached in the reader object.
    [[nodiscard]] int32_t CmdGetReaderInfo(KYR_READER_INFO& info);
    [[nodiscard]] int32_t CmdGetCalibrationData(KYR_CALIBRATION_DATA& data);
    // Without a record any reply is accepted.
    [[nodiscard]] int32_t CmdGetResults(KYR_RESULTS* results = nullptr);
    [[nodiscard]] int32_t CmdGetTemplate(KYR_LAST_TEMPLATE& tmpl);
    [[nodiscard]] int32_t CmdGetOEMCode(KYR_OEM_CODE& code);
    [[nodiscard]] int32_t CmdGetDataBank(uint16_t bank, CKyrDataBank& data);
    [[nodiscard]] int32_t CmdGetInternalErrorLog(CKyrRawData& raw);
    [[nodiscard]] int32_t CmdSpecialCommand(CKyrRawData& command, CKyrRawData& reply);

    // --- Composite methods ---------------------------------------------------
    // Sends the bank number, then (only when that succeeded) the bank. The
    // reader's lock is held across both, so no other thread's bank number can
    // come between them. Returns the result of the last command sent.
    [[nodiscard]] int32_t CmdPutDataBank(uint16_t bank, CKyrDataBank& data, KYR_STATUS* status = nullptr);
    // Sends the first 4096 bytes of the named file as function-key data; the
    // bytes the file does not supply are 0x00. The file is opened read-only
    // and must be a regular file; otherwise "Unable to open file" goes to the
    // console and the method returns 0 without sending anything.
    [[nodiscard]] int32_t CmdPutFkeyData_VB(const std::string& fileName);
    // Makes the reader log numberToGenerate test entries, one special command
    // each: the first at the time of `start`, each next one
    // deltaTimestampSecs later (carried into minutes, hours, days, months and
    // the two-digit year), format "identity verified", operand "00000000" and
    // sequence numbers counting up from startingSequenceNumber. Returns the
    // number of entries the reader accepted; `start` is left holding the last
    // entry built. A negative delta, count or sequence number sends nothing
    // and returns 0.
    [[nodiscard]] int32_t CmdGenerateLogRecords(KYR_DATALOG& start, int32_t deltaTimestampSecs = 10,
                                  int32_t startingSequenceNumber = 10000, int32_t numberToGenerate = 1);

    // Advances a clock value by `seconds` (0 or more) the way the datalog
    // generator does: seconds into minutes, hours, days (months of 31, 30
    // and 28 or 29 days, every fourth year a leap year), months and the
    // two-digit year, which wraps from 99 to 0.
    static void AdvanceTime(KYR_TIME_DATE& t, int32_t seconds) noexcept;

protected:
    // Runs one command; implemented by the reader kind.
    virtual int32_t DoCommand(KYR_COMMAND_TYPE type, CKyrCmdData* cmd, CKyrRspData* rsp) = 0;

private:
    int32_t StatusCommand(KYR_COMMAND_TYPE type, CKyrCmdData* cmd, KYR_STATUS* status);
    int32_t IdCommand(KYR_COMMAND_TYPE type, const KYR_ID& id, KYR_STATUS* status);
    // Packs an identifier text; false (KYR_ERROR_INVALID_PARAMETER recorded,
    // nothing to send) when it cannot be packed.
    bool PackId(const char* text, KYR_ID& id);
    // Fails a get whose reply named another user (KYR_ERROR_RESPONSE).
    int32_t RefuseOtherUser(int32_t line);

    std::atomic<KYR_PREV_DATALOG_MODE> m_prevDatalogMode{KYR_PREV_DATALOG_KEEPS};
};

}  // namespace Tarnwick::RdrAccess
