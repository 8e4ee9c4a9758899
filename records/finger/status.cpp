/*
 * Translates three status bytes into named flags and back. On decoding, the raw bytes are stored
 * first and SetFlags derives the flags from them. On encoding the flags win: the first two bytes
 * are updated in the record before being sent, while the third passes through unchanged. A caller
 * that edits sysStat0 but not its flags therefore loses the edit.
 */
#include "rdraccess/finger_status.h"

namespace Tarnwick::RdrAccess {

namespace {

struct FlagBit {
    bool KYR_ML_STATUS::*flag;
    uint8_t mask;
};

// One table serves both directions, so a flag added here is decoded by SetFlags and encoded by
// ToBinary.
constexpr FlagBit kStat0Flags[] = {
    {&KYR_ML_STATUS::fpt_coldBoot, KYR_ML_STAT0_FPT_COLD_BOOT},
    {&KYR_ML_STATUS::fpt_hostLocked, KYR_ML_STAT0_FPT_HOST_LOCKED},
    {&KYR_ML_STATUS::tamper, KYR_ML_STAT0_TAMPER},
    {&KYR_ML_STATUS::dbase_full, KYR_ML_STAT0_DBASE_FULL},
    {&KYR_ML_STATUS::dbase_empty, KYR_ML_STAT0_DBASE_EMPTY},
    {&KYR_ML_STATUS::user_rec_mod, KYR_ML_STAT0_USER_REC_MOD},
    {&KYR_ML_STATUS::duress_detected, KYR_ML_STAT0_DURESS_DETECTED},
    {&KYR_ML_STATUS::setups_modified, KYR_ML_STAT0_SETUPS_MODIFIED},
};

void SetFlags(KYR_ML_STATUS& s) noexcept {
    for (const FlagBit& b : kStat0Flags) s.*b.flag = (s.sysStat0 & b.mask) != 0;
    s.cmd_bsy = (s.sysStat1 & KYR_ML_STAT1_CMD_BSY) != 0;
}

}  // namespace

CKyrMLStatus::CKyrMLStatus(KYR_ML_STATUS* status, uint8_t requiredResponseType) noexcept
    : CKyrRspData(kLen), s(status), mRequiredResponseType(requiredResponseType) {}

std::unique_ptr<CKyrMLStatus> CKyrMLStatus::GetNewInstance() {
    return std::make_unique<CKyrMLStatus>(nullptr, 0);
}

int32_t CKyrMLStatus::FromBinary(const uint8_t* buf) {
    if (s == nullptr) return 1;
    if (buf == nullptr) return _SetError(kModule, __LINE__, KYR_ERROR_NULLBUFFER);
    if (rspLen < kLen) return _SetError(kModule, __LINE__, KYR_ERROR_SHORTRSP);
    // An unable-to-complete reply is accepted beside the expected type and decoded the same way.
    if (rspType != mRequiredResponseType && rspType != kUnableToComplete)
        return _SetError(kModule, __LINE__, KYR_ERROR_WRONGTYPE);
    InitRead(buf);
    s->sysStat0 = GetByte();
    s->sysStat1 = GetByte();
    s->sysStat2 = GetByte();
    SetFlags(*s);
    return 1;
}

int32_t CKyrMLStatus::ToBinary(uint8_t* buf) {
    if (s == nullptr) return 1;
    if (buf == nullptr) return _SetError(kModule, __LINE__, KYR_ERROR_NULLBUFFER);
    uint8_t stat0 = 0;
    for (const FlagBit& b : kStat0Flags) {
        if (s->*b.flag) stat0 = static_cast<uint8_t>(stat0 | b.mask);
    }
    // Replaces just the busy bit; the other bits of sysStat1 have no flag here and are carried
    // over.
    s->sysStat0 = stat0;
    s->sysStat1 = static_cast<uint8_t>((s->sysStat1 & ~KYR_ML_STAT1_CMD_BSY) |
                                       (s->cmd_bsy ? KYR_ML_STAT1_CMD_BSY : 0));
    Init(buf, kLen);
    Put(s->sysStat0);
    Put(s->sysStat1);
    Put(s->sysStat2);
    return 1;
}

}  // namespace Tarnwick::RdrAccess
