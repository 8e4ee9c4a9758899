// The finger reader's status: the reply of every finger-reader command that
// only acknowledges.
#pragma once

#include <cstdint>
#include <memory>

#include "rdraccess/payload.h"

namespace Tarnwick::RdrAccess {

// Bit masks of the finger reader's status bytes.
enum : int32_t {
    // Byte 0.
    KYR_ML_STAT0_FPT_COLD_BOOT = 1,
    KYR_ML_STAT0_FPT_HOST_LOCKED = 2,
    KYR_ML_STAT0_TAMPER = 4,
    KYR_ML_STAT0_DBASE_FULL = 8,
    KYR_ML_STAT0_DBASE_EMPTY = 16,
    KYR_ML_STAT0_USER_REC_MOD = 32,
    KYR_ML_STAT0_DURESS_DETECTED = 64,
    KYR_ML_STAT0_SETUPS_MODIFIED = 128,
    // Byte 1.
    KYR_ML_STAT1_CMD_BSY = 1,
};

// The status as decoded from a status reply: the three bytes as received and
// the conditions of their defined bits.
struct KYR_ML_STATUS {
    uint8_t sysStat0 = 0;
    uint8_t sysStat1 = 0;
    uint8_t sysStat2 = 0;
    bool fpt_coldBoot = false;
    bool fpt_hostLocked = false;
    bool tamper = false;
    bool dbase_full = false;
    bool dbase_empty = false;
    bool user_rec_mod = false;
    bool duress_detected = false;
    bool setups_modified = false;
    bool cmd_bsy = false;
};

// Codec of a status reply (at least 3 bytes; bytes after the third are
// ignored). It accepts the code of the command it answers
// (mRequiredResponseType) and 88, "unable to complete", which decodes like
// any status. An empty reference accepts any reply.
class CKyrMLStatus : public CKyrRspData {
public:
    static constexpr uint16_t kLen = 3;
    // The hand readers' "unable to complete", also sent by finger readers.
    static constexpr uint8_t kUnableToComplete = 88;

    CKyrMLStatus(KYR_ML_STATUS* status, uint8_t requiredResponseType) noexcept;
    // On no record, required code 0.
    static std::unique_ptr<CKyrMLStatus> GetNewInstance();

    // In this order: no record 1; no buffer KYR_ERROR_NULLBUFFER; fewer than
    // 3 bytes KYR_ERROR_SHORTRSP; another code KYR_ERROR_WRONGTYPE. A
    // refusal leaves the record unchanged.
    int32_t FromBinary(const uint8_t* buf) override;
    // The three bytes, byte 0 rebuilt from the flags and bit 0 of byte 1
    // from cmd_bsy (the other bits of byte 1 and byte 2 as held); the record
    // is brought in line with what was written. For simulated readers.
    int32_t ToBinary(uint8_t* buf) override;

    KYR_ML_STATUS* s = nullptr;
    uint8_t mRequiredResponseType = 0;
};

}  // namespace Tarnwick::RdrAccess
