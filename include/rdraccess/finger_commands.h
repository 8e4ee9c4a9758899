// The finger-reader command set: one method per command of the finger
// reader, the fragment sizes of its frames and the steps that carry a
// message in several fragments.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>

#include "rdraccess/finger_codes.h"
#include "rdraccess/finger_controls.h"
#include "rdraccess/finger_identifiers.h"
#include "rdraccess/finger_reader_info.h"
#include "rdraccess/finger_status.h"
#include "rdraccess/reader.h"
#include "rdraccess/time.h"

namespace Tarnwick::RdrAccess {

// Records of the user, setup, card-format and key commands (classes; each
// defined in the header of its own record family).
class KYR_ML_SETUP;
class KYR_ML_USER;
class KYR_ML_WIEGAND_FORMAT;
class KYR_ML_ICLASS_KEY;
class KYR_ML_DESFIRE_KEY;
class KYR_ML_MIFARE_KEY;
class KYR_ML_SMARTCARD_AUTO_UPDATES;
class CKyrRawData;

// Every command of a finger reader as a method of its own. Each method wraps
// its arguments and the host's record in codecs, picks the command code and
// runs the command through DoCommand, which the finger reader implements.
//
// Conventions (as for the hand readers):
// - A method returns 1 on success, 0 on failure with the error kept in the
//   reader (or thrown, when the reader's exception switch is on).
// - A command answered by a status takes an optional KYR_ML_STATUS that
//   receives it; without one any well-formed reply is accepted. A status
//   reply "unable to complete" (88) still decodes: GetCurrentResponseType()
//   tells it from an acknowledgement.
// - A refusal by the reader is a NAK: the command fails with
//   KYR_ERROR_ML_NAK and the finger reader's GetNAKedCommand() and
//   GetNAKReason() tell what was refused and why.
// - Values are sent high byte first, except the timeout of
//   CmdMifareStdScanMad.
//
// The status, clock, information, control and test-message commands are
// defined in protocol/finger_commands.cpp, the user and setup commands in
// protocol/finger_user_commands.cpp, and the card-format, key and MIFARE
// application-directory commands in protocol/finger_card_commands.cpp.
class CKyrFingerCommands : public CKyrReader {
public:
    using CKyrReader::CKyrReader;

    static constexpr const char* kCommandsModule = "KyrFingerCommands";
    // What GetFlashVersion() gives while the reader information is unknown
    // (it could not be fetched): the fragment sizes are then the smaller
    // ones, which every finger reader takes.
    static constexpr int32_t kUnknownFlashVersion = -1;
    // Readers at flash version 20 or below take frames of up to 1460 bytes,
    // later ones (and readers of unknown version) up to 1280.
    static constexpr int32_t kLastLargeFrameVersion = 20;
    static constexpr int32_t kLargeFrame = 1460;
    static constexpr int32_t kSmallFrame = 1280;

    // --- Status and controls -----------------------------------------------
    // Without a record the status is asked for and its reply checked, as a
    // hand reader's CmdGetStatus() does.
    [[nodiscard]] int32_t CmdGetStatus(KYR_ML_STATUS* srRsp = nullptr);
    [[nodiscard]] int32_t CmdStatusClear(KYR_ML_STATUS_CLEAR_CODE sClearCode, KYR_ML_STATUS* srRsp);
    // Idle for sSeconds (sent high byte first).
    [[nodiscard]] int32_t CmdSetIdleMode(uint16_t sSeconds, KYR_ML_STATUS* srRsp = nullptr);
    [[nodiscard]] int32_t CmdResume(KYR_ML_STATUS* srRsp = nullptr);
    [[nodiscard]] int32_t CmdBeeperCtrl(KYR_ML_BEEPER_CTRL& sBeeperCtrl, KYR_ML_STATUS* srRsp = nullptr);
    [[nodiscard]] int32_t CmdLEDCtrl(KYR_ML_LED_CTRL& sLEDCtrl, KYR_ML_STATUS* srRsp = nullptr);

    // --- Information and clock ---------------------------------------------
    [[nodiscard]] int32_t CmdGetReaderInfo(KYR_ML_READER_INFO& srRsp);
    [[nodiscard]] int32_t CmdGetTime(KYR_TIME_DATE& srRsp);
    // The clock's checks run first; a refused field fails with
    // KYR_ERROR_VERIFY and GetDataError(), nothing sent.
    [[nodiscard]] int32_t CmdSetTime(KYR_TIME_DATE& sTime, KYR_ML_STATUS* srRsp = nullptr);

    // --- Test message --------------------------------------------------------
    // Sends the bytes of sCmd; the echo is copied into sResp (at most its
    // length). A message whose length was refused at construction fails with
    // KYR_ERROR_INVALID_PARAMETER, nothing sent.
    [[nodiscard]] int32_t CmdSendTestMsg(CKyrMLTestMsg& sCmd, CKyrMLTestMsg& sResp);
    // The same, answered by a status with code 126.
    [[nodiscard]] int32_t CmdSendTestMsg(CKyrMLTestMsg& sCmd, KYR_ML_STATUS* sStatus);

    // --- Users and setup (protocol/finger_user_commands.cpp) ---------------
    // The get commands leave sUser as it was on any failure. A NAK to the
    // first request is the reader's answer (KYR_ERROR_ML_NAK: the user is not
    // found, the walk is at its end); a NAK that breaks off a reply already
    // begun fails with KYR_ERROR_INCOMPLETE. CmdGetUserByID fails with
    // KYR_ERROR_RESPONSE when the record that came back is another user's.
    [[nodiscard]] int32_t CmdGetUserByID(const KYR_ML_ID& sID, KYR_ML_USER& sUser, int32_t sHeaderOnly = 0);
    [[nodiscard]] int32_t CmdGetNextUser(KYR_ML_USER& sUser, int32_t sHeaderOnly = 0, int32_t sModifiedOnly = 0);
    [[nodiscard]] int32_t CmdPutUser(KYR_ML_USER& sUser, int32_t sHeaderOnly = 0, KYR_ML_STATUS* srRsp = nullptr);
    [[nodiscard]] int32_t CmdDeleteUserByID(const KYR_ML_ID& sID, KYR_ML_STATUS* srRsp = nullptr);
    [[nodiscard]] int32_t CmdClearUserDB(KYR_ML_STATUS* srRsp = nullptr);
    [[nodiscard]] int32_t CmdGetSetup(KYR_ML_SETUP& srRsp);
    [[nodiscard]] int32_t CmdPutSetup(KYR_ML_SETUP& sSetup, KYR_ML_STATUS* srRsp = nullptr);
    [[nodiscard]] int32_t CmdEnrollUser(const KYR_ML_ID& sID, KYR_ML_STATUS* pRsp = nullptr);

    // --- Card formats, keys, MIFARE directory
    //     (protocol/finger_card_commands.cpp) -------------------------------
    [[nodiscard]] int32_t CmdPutCardFormat(KYR_ML_WIEGAND_FORMAT& sWiegandFormat, KYR_ML_STATUS* srRsp = nullptr);
    [[nodiscard]] int32_t CmdDeleteCardFormat(uint16_t sFormatNum, KYR_ML_STATUS* srRsp = nullptr);
    [[nodiscard]] int32_t CmdClearCardFormatDB(KYR_ML_STATUS* srRsp = nullptr);
    [[nodiscard]] int32_t CmdPutIClassKey(KYR_ML_ICLASS_KEY& sIClassKey, KYR_ML_STATUS* srRsp = nullptr);
    [[nodiscard]] int32_t CmdSetSmartCardAutoUpdates(KYR_ML_SMARTCARD_AUTO_UPDATES& sAutoUpdates,
                                                     KYR_ML_STATUS* srRsp = nullptr);
    [[nodiscard]] int32_t CmdPutDESFireKey(KYR_ML_DESFIRE_KEY& sDESFireKey, KYR_ML_STATUS* srRsp = nullptr);
    [[nodiscard]] int32_t CmdPutMifareKey(KYR_ML_MIFARE_KEY& sMifareKey, KYR_ML_STATUS* srRsp = nullptr);
    // The one value of the command set sent low byte first.
    [[nodiscard]] int32_t CmdMifareStdScanMad(uint16_t timeout, KYR_ML_STATUS* srRsp = nullptr);
    [[nodiscard]] int32_t CmdMifareStdGetMad(CKyrRawData& spBuf);
    [[nodiscard]] int32_t CmdMifareStdPutMad(CKyrRawData& spBuf);

    // --- Fragments -----------------------------------------------------------
    // The largest payload of one fragment for this reader, from its flash
    // version (GetFlashVersion() may first fetch the reader information).
    int32_t GetMLMsgFragMaxDataLen();
    // (F - 15) / 2 with F = 1460 for a flash version from 0 to 20 and 1280
    // above (or for an unknown, negative version): 722 or 632.
    static int32_t GetMLMsgFragMaxDataLen(int32_t sFlashVersion) noexcept;
    // The same minus 1: fragment 1 also carries the command code.
    static int32_t GetMLMsgFirstFragMaxDataLen(int32_t sFlashVersion) noexcept;
    // Fragment number and total of the last reply header (the digits minus
    // 0x30); 255 before the first reply.
    uint8_t LibGetRxFragmentNum() const noexcept { return mRxFragmentNum.load(std::memory_order_relaxed); }
    uint8_t LibGetRxTotalFragments() const noexcept {
        return mTotalRxFragments.load(std::memory_order_relaxed);
    }

    // Runs one command: the reader lock, the network, the transaction and the
    // outcome (1 when the reader ends without error).
    virtual int32_t DoCommand(KYR_ML_COMMAND_TYPE cmdType, CKyrCmdData* cmdData, CKyrRspData* rspData) = 0;

protected:
    // A command answered by a status with the command's own code.
    int32_t StatusCommand(KYR_ML_COMMAND_TYPE code, CKyrCmdData* cmd, KYR_ML_STATUS* status);
    // The same with a payload of a few given bytes, sent as they are.
    int32_t BytesCommand(KYR_ML_COMMAND_TYPE code, std::span<const uint8_t> payload, KYR_ML_STATUS* status);

    // Multi-fragment command: sends `payload` as fragments 1 to k of one
    // message, k = payload.mTotalFragments (1 to 9), one transaction each.
    //
    // - Before the call the codec has built its message and set
    //   mTotalFragments; mFragmentNum is 1. GetLen() gives the length of
    //   the current fragment's slice and each ToBinary writes that slice
    //   (called once per transaction, when its frame is built; a
    //   retransmission resends the frame already built).
    // - Fragment n < k must be answered by an acknowledgement naming
    //   fragment n + 1 (checked by CKyrMLFragmentAck; any other reply fails
    //   with KYR_ERROR_RESPONSE); the step then raises mFragmentNum.
    // - Fragment k is answered by what `finalReply` decodes (a CKyrMLStatus
    //   for the command's code; may be null).
    // - The reader's lock is held for the whole loop, so no command of
    //   another thread to this reader lands between its fragments (other
    //   readers on the line may use it between them).
    // - The first failing transaction ends the loop with its error; the
    //   fragments sent before it stay sent. On success the network's last
    //   command duration is that of the longest fragment.
    // Returns 1, or 0 with the reader's error (thrown with the switch on).
    int32_t LibSendFragments(KYR_ML_COMMAND_TYPE code, CKyrCmdData& payload, CKyrRspData* finalReply);

    // Multi-fragment reply: asks for the fragments of one reply with
    // `request` (fragment 1 carries the command code and the request; later
    // frames name only the fragment wanted) and hands each reply fragment to
    // `reply`, until `isComplete()` says the whole reply was collected.
    //
    // - Before each transaction: when request.mTotalFragments is greater
    //   than request.mFragmentNum, both the request's and the reply's
    //   mFragmentNum go up by one after it (so a full request asks for
    //   fragments 1, 2, 3, ... and a single-fragment one for 1 each time).
    // - A reply fragment whose number (LibGetRxFragmentNum()) is not the
    //   reply's mFragmentNum fails with KYR_ERROR_RESPONSE.
    // - At most expectedFragments + 1 transactions: a reply still not
    //   complete then fails with KYR_ERROR_RESPONSE.
    // - The reader's lock is held for the whole loop, as above; the first
    //   failing transaction ends it with its error, except that a NAK to
    //   any request but the first (a reply broken off) fails with
    //   KYR_ERROR_INCOMPLETE, the NAK reason as the secondary code: only a
    //   NAK to the first request answers the question asked.
    // - The step decodes nothing itself: after it returns 1 the caller
    //   moves the collected bytes into the host's record, so a failed loop
    //   leaves that record as it was. On success the network's last command
    //   duration is that of the longest transaction.
    // Returns 1, or 0 with the reader's error (thrown with the switch on).
    int32_t LibCollectFragments(KYR_ML_COMMAND_TYPE code, CKyrCmdData& request, CKyrRspData& reply,
                                int32_t expectedFragments, const std::function<bool()>& isComplete);

    // The reason of the last NAK the reader kind's scanner took (0: none).
    virtual uint8_t LibLastNAKReason() const noexcept { return 0; }

    // Records `err` (with the secondary `code`) on the reader for a command
    // that fails outside a transaction, and throws it when the exception
    // switch is on. Returns 0.
    int32_t LibFailCommand(int32_t line, KYR_ERROR err, int32_t code = 0);

    // Written by the scanner from each reply header.
    std::atomic<uint8_t> mTotalRxFragments{255};
    std::atomic<uint8_t> mRxFragmentNum{255};
};

// Reply of an intermediate fragment of a multi-fragment command: accepted
// exactly when the reply's header names the next fragment (n + 1); anything
// else is refused with KYR_ERROR_RESPONSE, so the loop stops. Carries no
// data of its own.
class CKyrMLFragmentAck : public CKyrRspData {
public:
    CKyrMLFragmentAck(const CKyrFingerCommands& sReader, int32_t sTotalFragments, int32_t sFragmentNum) noexcept;

    int32_t FromBinary(const uint8_t* buf) override;

private:
    const CKyrFingerCommands& m_reader;
};

}  // namespace Tarnwick::RdrAccess
