// The hand reader's three-byte status and the status with the data of the last scan.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "rdraccess/payload.h"

namespace Tarnwick::RdrAccess {

// Bit masks of the three status bytes.
enum : int32_t {
    // System status byte 0.
    KYR_SYS_STAT0_H_READ = 1,
    KYR_SYS_STAT0_LED1 = 2,
    KYR_SYS_STAT0_LED2 = 4,
    KYR_SYS_STAT0_LED3 = 8,
    KYR_SYS_STAT0_LED4 = 16,
    KYR_SYS_STAT0_ANY_KEY = 32,
    KYR_SYS_STAT0_AUX_OUT1 = 64,
    KYR_SYS_STAT0_AUX_OUT2 = 128,
    // System status byte 1.
    KYR_SYS_STAT1_RES_SYS = 1,
    KYR_SYS_STAT1_VERIFY_RDY = 2,
    KYR_SYS_STAT1_RSLTS_RDY = 4,
    KYR_SYS_STAT1_FAILED_CMD = 8,
    KYR_SYS_STAT1_DLOG_RDY = 16,
    KYR_SYS_STAT1_ID_NIM = 32,
    KYR_SYS_STAT1_CMD_BSY = 64,
    KYR_SYS_STAT1_KP_ID = 128,
    // Monitor status byte (bit 5 is not used).
    KYR_MON_STAT_TMPR_ST = 1,
    KYR_MON_STAT_AUX_IN2 = 2,
    KYR_MON_STAT_DOOR_ST = 4,
    KYR_MON_STAT_AUX_ST = 8,
    KYR_MON_STAT_AUX_IN1 = 8,
    KYR_MON_STAT_REX_ST = 16,
    KYR_MON_STAT_AUXO_ST = 64,
    KYR_MON_STAT_LOCK_ST = 128,
};

// The status a hand reader answers most commands with.
//
// After decoding, a flag is 0 when its bit is clear and holds its bit mask
// when set (led2 holds 4, lock_st holds 128). When encoding, any non-zero flag
// sets its bit. A new record holds 0 everywhere.
struct KYR_STATUS {
    uint8_t sysStat0 = 0;
    uint8_t sysStat1 = 0;
    uint8_t monStat = 0;
    // System status byte 0: what the reader is doing.
    int32_t h_read = 0;    // a hand is being read
    int32_t led1 = 0;      // indicator light 1 is on
    int32_t led2 = 0;      // indicator light 2 is on
    int32_t led3 = 0;      // indicator light 3 is on
    int32_t led4 = 0;      // indicator light 4 is on
    int32_t any_key = 0;   // a key was pressed
    int32_t aux_out1 = 0;  // auxiliary output 1 is on
    int32_t aux_out2 = 0;  // auxiliary output 2 is on
    // System status byte 1: what the reader has ready for the host.
    int32_t res_sys = 0;     // reserved by the reader (bit 0)
    int32_t verify_rdy = 0;  // a verification is ready
    int32_t rslts_rdy = 0;   // results are ready: fetch them with CmdGetResults
    int32_t failed_cmd = 0;  // the last command failed
    int32_t dlog_rdy = 0;    // a datalog record waits: fetch it with CmdGetDatalog
    int32_t id_nim = 0;      // reserved by the reader (bit 5)
    int32_t cmd_bsy = 0;     // the reader is busy with a command
    int32_t kp_id = 0;       // an identifier was entered on the keypad
    // Monitor status byte: the monitored inputs and outputs.
    int32_t tmpr_st = 0;  // tamper input active
    int32_t aux_in2 = 0;  // auxiliary input 2 active
    int32_t aux_st = 0;   // the same bit as aux_in1
    int32_t aux_in1 = 0;  // auxiliary input 1 active
    int32_t door_st = 0;  // door input active
    int32_t rex_st = 0;   // request-to-exit input active
    int32_t lock_st = 0;  // lock output energised (door unlocked)
    int32_t auxo_st = 0;  // auxiliary output active
};

// The status followed by the data of the last scan.
struct KYR_STATUS_WITH_DATA : KYR_STATUS {
    static constexpr uint8_t kMaxScanBytes = 32;

    // Number of bits of scan data in the reply.
    uint8_t scanLenInBits = 0;
    // Number of bytes that carry them: ceil(scanLenInBits / 8), at most 32.
    uint8_t scanLenInBytes = 0;
    // The first scanLenInBytes bytes hold the scan data.
    std::array<uint8_t, kMaxScanBytes> scanData{};
};

// Codec of the three status bytes (replies 48 HERE_IS_STATUS, 52
// HERE_IS_STATUS_WITH_DATA and 88 UNABLE_TO_COMPLETE). An empty reference
// encodes nothing and accepts any reply.
class CKyrStatus : public CKyrRspData {
public:
    static constexpr uint16_t kLen = 3;

    explicit CKyrStatus(KYR_STATUS* status = nullptr) noexcept;

    // A codec with an empty reference.
    static std::unique_ptr<CKyrStatus> GetNewInstance();

    // The status has no field to check.
    void Verify() const noexcept {}

    // Rebuilds the three status bytes in the record from its flags and
    // writes them (3 bytes). Returns 1, or 0 with the error set.
    int32_t ToBinary(uint8_t* buf) override;
    // Fills the record from a reply of rspLen bytes. Returns 1, or 0 with
    // the error set and the record unchanged.
    int32_t FromBinary(const uint8_t* buf) override;

    KYR_STATUS* s = nullptr;
};

// Codec of the status with scan data (reply 52 only): the three status bytes,
// a bit count and up to 32 bytes of scan data.
class CKyrStatusWithScanData : public CKyrStatus {
public:
    static constexpr uint16_t kLen = 36;

    explicit CKyrStatusWithScanData(KYR_STATUS_WITH_DATA* status = nullptr) noexcept;

    static std::unique_ptr<CKyrStatusWithScanData> GetNewInstance();

    // Decodes the status bytes as CKyrStatus does, then the scan data. A
    // reply other than 52 fails with KYR_ERROR_WRONGTYPE after the status
    // bytes were decoded. A reply 52 too short for the bit count and the
    // bytes it announces fails with KYR_ERROR_SHORTRSP, the record unchanged.
    // Scan data that is not printable leaves both lengths 0 (success).
    int32_t FromBinary(const uint8_t* buf) override;

private:
    KYR_STATUS_WITH_DATA* m_withData = nullptr;
};

}  // namespace Tarnwick::RdrAccess
