// The finger-reader card-format, smart-card key and MIFARE application
// directory commands. Each sends one frame and, except the directory read,
// is answered by a status with its own command code.
//
// The key and auto-update codecs do not run their checks while encoding: a
// host may send values the checks would refuse. Callers that take values from
// outside run the codec's Verify() first.
#include "rdraccess/finger_card_format.h"
#include "rdraccess/finger_commands.h"
#include "rdraccess/finger_keys.h"
#include "rdraccess/raw_data.h"

namespace Tarnwick::RdrAccess {

int32_t CKyrFingerCommands::CmdPutCardFormat(KYR_ML_WIEGAND_FORMAT& sWiegandFormat, KYR_ML_STATUS* srRsp) {
    CKyrMLWiegandFormat cmd(&sWiegandFormat);
    return StatusCommand(KYR_ML_CMD_PUT_CARD_FMT, &cmd, srRsp);
}

int32_t CKyrFingerCommands::CmdDeleteCardFormat(uint16_t sFormatNum, KYR_ML_STATUS* srRsp) {
    CKyrMLCardFormatNum cmd(sFormatNum);
    return StatusCommand(KYR_ML_CMD_DELETE_CARD_FMT, &cmd, srRsp);
}

int32_t CKyrFingerCommands::CmdClearCardFormatDB(KYR_ML_STATUS* srRsp) {
    return StatusCommand(KYR_ML_CMD_CLEAR_CARD_FMT_DB, nullptr, srRsp);
}

int32_t CKyrFingerCommands::CmdPutIClassKey(KYR_ML_ICLASS_KEY& sIClassKey, KYR_ML_STATUS* srRsp) {
    CKyrMLiClassKey cmd(&sIClassKey);
    return StatusCommand(KYR_ML_CMD_LOAD_ICLASS_KEY, &cmd, srRsp);
}

int32_t CKyrFingerCommands::CmdSetSmartCardAutoUpdates(KYR_ML_SMARTCARD_AUTO_UPDATES& sAutoUpdates,
                                                       KYR_ML_STATUS* srRsp) {
    CKyrMLSmartCardAutoUpdates cmd(&sAutoUpdates);
    return StatusCommand(KYR_ML_CMD_SET_SMARTCARD_AUTO_UPDATES, &cmd, srRsp);
}

int32_t CKyrFingerCommands::CmdPutDESFireKey(KYR_ML_DESFIRE_KEY& sDESFireKey, KYR_ML_STATUS* srRsp) {
    CKyrMLDESFireKey cmd(&sDESFireKey);
    return StatusCommand(KYR_ML_CMD_LOAD_DESFIRE_KEY, &cmd, srRsp);
}

int32_t CKyrFingerCommands::CmdPutMifareKey(KYR_ML_MIFARE_KEY& sMifareKey, KYR_ML_STATUS* srRsp) {
    CKyrMLMifareKey cmd(&sMifareKey);
    return StatusCommand(KYR_ML_CMD_LOAD_MIFARE_KEY, &cmd, srRsp);
}

int32_t CKyrFingerCommands::CmdMifareStdScanMad(uint16_t timeout, KYR_ML_STATUS* srRsp) {
    // Low byte first: the one exception to the finger readers' byte order.
    const uint8_t bytes[] = {static_cast<uint8_t>(timeout & 0xFF), static_cast<uint8_t>(timeout >> 8)};
    return BytesCommand(KYR_ML_CMD_MIFARE_SCAN_MAD, bytes, srRsp);
}

int32_t CKyrFingerCommands::CmdMifareStdGetMad(CKyrRawData& spBuf) {
    return DoCommand(KYR_ML_CMD_MIFARE_GET_MAD, nullptr, &spBuf);
}

int32_t CKyrFingerCommands::CmdMifareStdPutMad(CKyrRawData& spBuf) {
    // The status goes into a record of the command's own, so the reply must
    // still be a status for this command.
    KYR_ML_STATUS status;
    return StatusCommand(KYR_ML_CMD_MIFARE_PUT_MAD, &spBuf, &status);
}

}  // namespace Tarnwick::RdrAccess
