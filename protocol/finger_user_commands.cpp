// The finger-reader user and setup commands: users travel as messages of up
// to three fragments each way, the setup as one 256-byte payload.
#include "core/thread.h"
#include "rdraccess/finger_commands.h"
#include "rdraccess/finger_setup.h"
#include "rdraccess/finger_user.h"

namespace Tarnwick::RdrAccess {

namespace {

// Makes `reply` refuse a fragment other than the one asked for as it
// arrives, so the attempt is repeated rather than collected.
void CheckFragmentNumbers(CKyrMLUser& reply, const CKyrFingerCommands& reader) {
    reply.SetRxFragmentSource([&reader] { return static_cast<int32_t>(reader.LibGetRxFragmentNum()); });
}

}  // namespace

// The get commands decode the collected message only once it is complete: a
// failed collection leaves the host's record as it was.

int32_t CKyrFingerCommands::CmdGetUserByID(const KYR_ML_ID& sID, KYR_ML_USER& sUser, int32_t sHeaderOnly) {
    // Replies name no command: a late reply to an earlier get, or a reader
    // that answers for someone else, brings another user's record. It is
    // decoded aside and taken only when it is the user asked for.
    const KYR_ML_ID asked = sID;
    KYR_ML_USER got = sUser;
    CKyrMLUser reply(&got, sHeaderOnly, GetMLMsgFragMaxDataLen());
    CKyrMLUserReq request(&asked, sHeaderOnly, 0);
    CheckFragmentNumbers(reply, *this);
    if (LibCollectFragments(KYR_ML_CMD_GET_USER_BY_ID, request, reply, request.mTotalFragments,
                            [&reply] { return reply.IsCompletelyReceived(); }) != 1) {
        return 0;
    }
    reply.DecodeMessage();
    if (got.pUserHeader.pID.GetID() != asked.GetID()) return LibFailCommand(__LINE__, KYR_ERROR_RESPONSE);
    sUser = got;
    return 1;
}

int32_t CKyrFingerCommands::CmdGetNextUser(KYR_ML_USER& sUser, int32_t sHeaderOnly, int32_t sModifiedOnly) {
    // The reply's size does not depend on the fragment limit, so the reader
    // information is not needed here. The request reads the sequence number
    // of sUser as the frame is built; the decoded reply then replaces it.
    CKyrMLUser reply(&sUser, sHeaderOnly, 1);
    CKyrMLUserReq request(nullptr, sHeaderOnly, sModifiedOnly, 1, &sUser);
    CheckFragmentNumbers(reply, *this);
    if (LibCollectFragments(KYR_ML_CMD_GET_NEXT_USER, request, reply, request.mTotalFragments,
                            [&reply] { return reply.IsCompletelyReceived(); }) != 1) {
        return 0;
    }
    reply.DecodeMessage();
    return 1;
}

int32_t CKyrFingerCommands::CmdPutUser(KYR_ML_USER& sUser, int32_t sHeaderOnly, KYR_ML_STATUS* srRsp) {
    CKyrMLStatus status(srRsp, static_cast<uint8_t>(KYR_ML_CMD_PUT_USER));
    CKyrMLUser payload(&sUser, sHeaderOnly, GetMLMsgFragMaxDataLen());
    payload.BuildMessage();
    return LibSendFragments(KYR_ML_CMD_PUT_USER, payload, &status);
}

int32_t CKyrFingerCommands::CmdDeleteUserByID(const KYR_ML_ID& sID, KYR_ML_STATUS* srRsp) {
    CKyrMerlinID cmd(&sID);
    return StatusCommand(KYR_ML_CMD_DELETE_USER_BY_ID, &cmd, srRsp);
}

int32_t CKyrFingerCommands::CmdClearUserDB(KYR_ML_STATUS* srRsp) {
    return StatusCommand(KYR_ML_CMD_CLEAR_USER_DB, nullptr, srRsp);
}

int32_t CKyrFingerCommands::CmdEnrollUser(const KYR_ML_ID& sID, KYR_ML_STATUS* pRsp) {
    CKyrMerlinID cmd(&sID);
    return StatusCommand(KYR_ML_CMD_ENROLL_USER, &cmd, pRsp);
}

int32_t CKyrFingerCommands::CmdGetSetup(KYR_ML_SETUP& srRsp) {
    CKyrMLSetup rsp(&srRsp);
    return DoCommand(KYR_ML_CMD_GET_SETUP, nullptr, &rsp);
}

int32_t CKyrFingerCommands::CmdPutSetup(KYR_ML_SETUP& sSetup, KYR_ML_STATUS* srRsp) {
    // Held across the command and the look at its reply code, so another
    // thread's command cannot replace the code in between.
    KyrTimedLock lock(*m_mutex, GetMutexTimeout());
    if (!lock) return LibReaderBusy(__LINE__);
    CKyrMLSetup cmd(&sSetup);
    if (StatusCommand(KYR_ML_CMD_PUT_SETUP, &cmd, srRsp) != 1) return 0;
    // Only a reader that accepted the setup moves to the address it names;
    // "unable to complete" (88) leaves it where it was.
    if (GetCurrentResponseType() == static_cast<uint8_t>(KYR_ML_CMD_PUT_SETUP) &&
        sSetup.readerAddr != GetAddress()) {
        SetAddress(sSetup.readerAddr);
    }
    return 1;
}

}  // namespace Tarnwick::RdrAccess
