// The finger-reader status, clock, information, control and test-message
// commands, the fragment sizes and the multi-fragment steps.
#include "rdraccess/finger_commands.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/thread.h"
#include "rdraccess/network.h"

namespace Tarnwick::RdrAccess {

namespace {

// A payload of a few bytes given by the command method.
class SmallPayload : public CKyrCmdData {
public:
    static constexpr size_t kMaxBytes = 8;

    // Input beyond eight bytes is cut off without an error, so callers must keep within that
    // limit.
    explicit SmallPayload(std::span<const uint8_t> bytes) noexcept
        : CKyrCmdData(static_cast<uint16_t>(std::min(bytes.size(), kMaxBytes))) {
        std::copy_n(bytes.begin(), len, m_bytes.begin());
    }
    int32_t ToBinary(uint8_t* buf) override {
        if (buf == nullptr) return _SetError(kModule, __LINE__, KYR_ERROR_NULLBUFFER);
        std::memcpy(buf, m_bytes.data(), len);
        return 1;
    }

private:
    std::array<uint8_t, kMaxBytes> m_bytes{};
};

// The longest transaction of a loop becomes the network's last command
// duration when the loop succeeded.
class LongestTransaction {
public:
    explicit LongestTransaction(CKyrReader& reader) : m_reader(reader) {}
    void Add() {
        // Read after each transaction, because the next one replaces the network's figure. A
        // reader without a network adds nothing.
        if (CKyrNetwork* n = m_reader.GetNetwork()) m_longest = std::max(m_longest, n->GetLastCommandTicks());
    }
    void Publish() {
        if (CKyrNetwork* n = m_reader.GetNetwork()) n->SetLastCommandTicks(m_longest);
    }

private:
    CKyrReader& m_reader;
    int32_t m_longest = 0;
};

// Fragment numbers travel as a single ASCII digit, so 9 is the highest that fits.
constexpr int32_t kMaxFragmentDigit = 9;

}  // namespace

// ---------------------------------------------------------------------------
// Helpers

int32_t CKyrFingerCommands::StatusCommand(KYR_ML_COMMAND_TYPE code, CKyrCmdData* cmd, KYR_ML_STATUS* status) {
    // The command's own code goes into the status record, which ties the reply to the command that
    // was sent.
    CKyrMLStatus rsp(status, static_cast<uint8_t>(code));
    return DoCommand(code, cmd, &rsp);
}

int32_t CKyrFingerCommands::BytesCommand(KYR_ML_COMMAND_TYPE code, std::span<const uint8_t> payload,
                                         KYR_ML_STATUS* status) {
    SmallPayload cmd(payload);
    return StatusCommand(code, &cmd, status);
}

int32_t CKyrFingerCommands::LibFailCommand(int32_t line, KYR_ERROR err, int32_t code) {
    _SetError(kCommandsModule, line, err, code);
    if (err == KYR_ERROR_RESPONSE)
        if (CKyrNetwork* n = GetNetwork()) n->LibMarkOutOfStep();
    if (GetExceptions()) throw CKyrErrorException(*this);
    return 0;
}

// ---------------------------------------------------------------------------
// Status and controls

int32_t CKyrFingerCommands::CmdGetStatus(KYR_ML_STATUS* srRsp) {
    return StatusCommand(KYR_ML_CMD_SEND_STATUS_CRC, nullptr, srRsp);
}

int32_t CKyrFingerCommands::CmdStatusClear(KYR_ML_STATUS_CLEAR_CODE sClearCode, KYR_ML_STATUS* srRsp) {
    const uint8_t code[] = {static_cast<uint8_t>(sClearCode & 0xFF)};
    return BytesCommand(KYR_ML_CMD_STATUS_CLEAR, code, srRsp);
}

int32_t CKyrFingerCommands::CmdSetIdleMode(uint16_t sSeconds, KYR_ML_STATUS* srRsp) {
    // High byte first: 300 seconds, 0x012C, is sent as 01 2C.
    const uint8_t seconds[] = {static_cast<uint8_t>(sSeconds >> 8), static_cast<uint8_t>(sSeconds & 0xFF)};
    return BytesCommand(KYR_ML_CMD_SET_IDLE_MODE, seconds, srRsp);
}

int32_t CKyrFingerCommands::CmdResume(KYR_ML_STATUS* srRsp) {
    return StatusCommand(KYR_ML_CMD_RESUME, nullptr, srRsp);
}

int32_t CKyrFingerCommands::CmdBeeperCtrl(KYR_ML_BEEPER_CTRL& sBeeperCtrl, KYR_ML_STATUS* srRsp) {
    CKyrMLBeeperCtrl cmd(&sBeeperCtrl);
    return StatusCommand(KYR_ML_CMD_BEEPER_CTRL, &cmd, srRsp);
}

int32_t CKyrFingerCommands::CmdLEDCtrl(KYR_ML_LED_CTRL& sLEDCtrl, KYR_ML_STATUS* srRsp) {
    CKyrMLLedCtrl cmd(&sLEDCtrl);
    return StatusCommand(KYR_ML_CMD_LED_CTRL, &cmd, srRsp);
}

// ---------------------------------------------------------------------------
// Information and clock

int32_t CKyrFingerCommands::CmdGetReaderInfo(KYR_ML_READER_INFO& srRsp) {
    CKyrMLReaderInfo rsp(&srRsp);
    return DoCommand(KYR_ML_CMD_GET_READER_INFO, nullptr, &rsp);
}

int32_t CKyrFingerCommands::CmdGetTime(KYR_TIME_DATE& srRsp) {
    CKyrTimeDate rsp(&srRsp);
    return DoCommand(KYR_ML_CMD_GET_TIME, nullptr, &rsp);
}

int32_t CKyrFingerCommands::CmdSetTime(KYR_TIME_DATE& sTime, KYR_ML_STATUS* srRsp) {
    // The clock's checks run while the frame is built, before anything is sent.
    CKyrTimeDate cmd(&sTime);
    return StatusCommand(KYR_ML_CMD_SET_TIME, &cmd, srRsp);
}

// ---------------------------------------------------------------------------
// Test message

int32_t CKyrFingerCommands::CmdSendTestMsg(CKyrMLTestMsg& sCmd, CKyrMLTestMsg& sResp) {
    // A message of a refused length stops in the frame builder with its
    // error: nothing is sent.
    sResp.rspLen = 0;
    if (DoCommand(KYR_ML_CMD_TEST_MSG, &sCmd, &sResp) != 1) return 0;
    // Only an empty message may come back empty: an empty echo of any other
    // says nothing about the line.
    if (sCmd.GetDataLength() > 0 && sResp.rspLen == 0) return LibFailCommand(__LINE__, KYR_ERROR_SHORTRSP);
    return 1;
}

// Sends the same message as the overload above but decodes the answer as a status instead of a
// test message.
int32_t CKyrFingerCommands::CmdSendTestMsg(CKyrMLTestMsg& sCmd, KYR_ML_STATUS* sStatus) {
    return StatusCommand(KYR_ML_CMD_TEST_MSG, &sCmd, sStatus);
}

// ---------------------------------------------------------------------------
// Fragments

int32_t CKyrFingerCommands::GetMLMsgFragMaxDataLen() { return GetMLMsgFragMaxDataLen(GetFlashVersion()); }

// Versions from 0 to the last large-frame one get the large frame; negative and later versions get
// the small one. The division by two is there because each payload byte travels as two hexadecimal
// characters.
int32_t CKyrFingerCommands::GetMLMsgFragMaxDataLen(int32_t sFlashVersion) noexcept {
    const bool large = sFlashVersion >= 0 && sFlashVersion <= kLastLargeFrameVersion;
    return ((large ? kLargeFrame : kSmallFrame) - 15) / 2;
}

int32_t CKyrFingerCommands::GetMLMsgFirstFragMaxDataLen(int32_t sFlashVersion) noexcept {
    // The first fragment also carries the command code, which takes the room of one payload byte.
    return GetMLMsgFragMaxDataLen(sFlashVersion) - 1;
}

int32_t CKyrFingerCommands::LibSendFragments(KYR_ML_COMMAND_TYPE code, CKyrCmdData& payload,
                                             CKyrRspData* finalReply) {
    KyrTimedLock lock(*m_mutex, GetMutexTimeout());
    if (!lock) return LibReaderBusy(__LINE__);
    const int32_t total = payload.mTotalFragments;
    if (total < 1 || total > kMaxFragmentDigit || payload.mFragmentNum != 1)
        return LibFailCommand(__LINE__, KYR_ERROR_INVALID_PARAMETER);

    LongestTransaction longest(*this);
    for (int32_t n = 1; n <= total; ++n) {
        int32_t r;
        if (n < total) {
            CKyrMLFragmentAck ack(*this, total, n);
            r = DoCommand(code, &payload, &ack);
        } else {
            r = DoCommand(code, &payload, finalReply);
        }
        longest.Add();
        if (r != 1) return 0;
        if (n < total) ++payload.mFragmentNum;
    }
    longest.Publish();
    return 1;
}

int32_t CKyrFingerCommands::LibCollectFragments(KYR_ML_COMMAND_TYPE code, CKyrCmdData& request,
                                                CKyrRspData& reply, int32_t expectedFragments,
                                                const std::function<bool()>& isComplete) {
    KyrTimedLock lock(*m_mutex, GetMutexTimeout());
    if (!lock) return LibReaderBusy(__LINE__);

    LongestTransaction longest(*this);
    const int32_t attempts = std::clamp(expectedFragments, 1, kMaxFragmentDigit) + 1;
    for (int32_t attempt = 0; attempt < attempts; ++attempt) {
        const bool advance = request.mTotalFragments > request.mFragmentNum;
        const uint8_t wanted = reply.mFragmentNum;
        int32_t r = 0;
        try {
            r = DoCommand(code, &request, &reply);
        } catch (const CKyrErrorException&) {
            if (attempt == 0 || GetError() != KYR_ERROR_ML_NAK) throw;
        }
        longest.Add();
        if (r != 1) {
            // A refusal of the first request is the reader's answer to the
            // question (no such user, no more users). One that breaks off a
            // reply already begun is not: it fails with an error of its own,
            // the reason kept as the secondary code and in GetNAKReason().
            if (attempt > 0 && GetError() == KYR_ERROR_ML_NAK)
                return LibFailCommand(__LINE__, KYR_ERROR_INCOMPLETE, LibLastNAKReason());
            return 0;
        }
        if (LibGetRxFragmentNum() != wanted) return LibFailCommand(__LINE__, KYR_ERROR_RESPONSE);
        if (isComplete()) {
            longest.Publish();
            return 1;
        }
        if (advance) {
            ++request.mFragmentNum;
            ++reply.mFragmentNum;
        }
    }
    // The reader kept answering without completing the reply.
    return LibFailCommand(__LINE__, KYR_ERROR_RESPONSE);
}

// Holds the number of the fragment just sent, not the one awaited. The reader is kept by reference
// and must outlive this record.
CKyrMLFragmentAck::CKyrMLFragmentAck(const CKyrFingerCommands& sReader, int32_t sTotalFragments,
                                     int32_t sFragmentNum) noexcept
    : CKyrRspData(0), m_reader(sReader) {
    mTotalFragments = static_cast<uint8_t>(sTotalFragments);
    mFragmentNum = static_cast<uint8_t>(sFragmentNum);
}

// Ignores the payload and judges by the fragment number the scanner stored from the reply header:
// after fragment 1 of 3 it must be 2.
int32_t CKyrMLFragmentAck::FromBinary(const uint8_t*) {
    // The reply must acknowledge the fragment sent by naming the next one.
    if (m_reader.LibGetRxFragmentNum() == static_cast<uint8_t>(mFragmentNum + 1)) return 1;
    // The scanner copies this error to the reader, so the send loop sees a failed command.
    return _SetError(kModule, __LINE__, KYR_ERROR_RESPONSE);
}

}  // namespace Tarnwick::RdrAccess
