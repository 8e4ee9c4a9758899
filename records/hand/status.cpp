/*
 * Converts three status bytes between their packed form and one flag per bit, and for one reply
 * type also reads the scan data behind them. Three tables pair each flag with its mask, and
 * SplitFlags and JoinFlags walk the same tables, so both directions stay in step.
 * CKyrStatusWithScanData first checks the announced length, then lets CKyrStatus decode the status
 * bytes and finally reads the bits. rspType and rspLen must be set before either FromBinary is
 * called.
 */
#include "rdraccess/status.h"

#include "rdraccess/protocol_codes.h"

namespace Tarnwick::RdrAccess {

namespace {

// Reply codes that carry the status bytes.
constexpr uint8_t kRespHereIsStatus = KYR_RESP_HERE_IS_STATUS;
constexpr uint8_t kRespHereIsStatusWithData = KYR_RESP_HERE_IS_STATUS_WITH_DATA;
constexpr uint8_t kRespUnableToComplete = KYR_RESP_UNABLE_TO_COMPLETE;

// Ties a member of KYR_STATUS to its bit, so that adding a flag takes one table row and no new
// code.
struct FlagBit {
    int32_t KYR_STATUS::*flag;
    int32_t mask;
};

// One table per status byte; a row placed in the wrong table would tie its flag to another byte.
constexpr FlagBit kSysStat0Flags[] = {
    {&KYR_STATUS::h_read, KYR_SYS_STAT0_H_READ},     {&KYR_STATUS::led1, KYR_SYS_STAT0_LED1},
    {&KYR_STATUS::led2, KYR_SYS_STAT0_LED2},         {&KYR_STATUS::led3, KYR_SYS_STAT0_LED3},
    {&KYR_STATUS::led4, KYR_SYS_STAT0_LED4},         {&KYR_STATUS::any_key, KYR_SYS_STAT0_ANY_KEY},
    {&KYR_STATUS::aux_out1, KYR_SYS_STAT0_AUX_OUT1}, {&KYR_STATUS::aux_out2, KYR_SYS_STAT0_AUX_OUT2},
};

constexpr FlagBit kSysStat1Flags[] = {
    {&KYR_STATUS::res_sys, KYR_SYS_STAT1_RES_SYS},       {&KYR_STATUS::verify_rdy, KYR_SYS_STAT1_VERIFY_RDY},
    {&KYR_STATUS::rslts_rdy, KYR_SYS_STAT1_RSLTS_RDY},   {&KYR_STATUS::failed_cmd, KYR_SYS_STAT1_FAILED_CMD},
    {&KYR_STATUS::dlog_rdy, KYR_SYS_STAT1_DLOG_RDY},     {&KYR_STATUS::id_nim, KYR_SYS_STAT1_ID_NIM},
    {&KYR_STATUS::cmd_bsy, KYR_SYS_STAT1_CMD_BSY},       {&KYR_STATUS::kp_id, KYR_SYS_STAT1_KP_ID},
};

constexpr FlagBit kMonStatFlags[] = {
    {&KYR_STATUS::tmpr_st, KYR_MON_STAT_TMPR_ST}, {&KYR_STATUS::aux_in2, KYR_MON_STAT_AUX_IN2},
    {&KYR_STATUS::aux_in1, KYR_MON_STAT_AUX_IN1}, {&KYR_STATUS::aux_st, KYR_MON_STAT_AUX_ST},
    {&KYR_STATUS::door_st, KYR_MON_STAT_DOOR_ST}, {&KYR_STATUS::rex_st, KYR_MON_STAT_REX_ST},
    {&KYR_STATUS::lock_st, KYR_MON_STAT_LOCK_ST}, {&KYR_STATUS::auxo_st, KYR_MON_STAT_AUXO_ST},
};

template <size_t N>
void SplitFlags(KYR_STATUS& s, uint8_t value, const FlagBit (&bits)[N]) noexcept {
    // A flag receives the masked value, not 1: with mask 0x10, the byte 0x30 sets it to 16. Test
    // flags against zero, not for equality with 1.
    for (const FlagBit& b : bits) s.*b.flag = value & b.mask;
}

template <size_t N>
uint8_t JoinFlags(const KYR_STATUS& s, const FlagBit (&bits)[N]) noexcept {
    int32_t value = 0;
    for (const FlagBit& b : bits) {
        // Any nonzero flag sets its bit, so both 1 and the masked value left by SplitFlags work.
        // Bits without a table row go out as 0.
        if (s.*b.flag != 0) value |= b.mask;
    }
    return static_cast<uint8_t>(value);
}

}  // namespace

CKyrStatus::CKyrStatus(KYR_STATUS* status) noexcept : CKyrRspData(kLen), s(status) {}

std::unique_ptr<CKyrStatus> CKyrStatus::GetNewInstance() { return std::make_unique<CKyrStatus>(); }

int32_t CKyrStatus::ToBinary(uint8_t* buf) {
    if (s == nullptr) return 1;
    if (buf == nullptr) return _SetError(kModule, __LINE__, KYR_ERROR_NULLBUFFER);
    Init(buf, kLen);
    // The flags are the source: a value written straight to sysStat0, sysStat1 or monStat is
    // overwritten before it is sent.
    s->sysStat0 = JoinFlags(*s, kSysStat0Flags);
    s->sysStat1 = JoinFlags(*s, kSysStat1Flags);
    s->monStat = JoinFlags(*s, kMonStatFlags);
    Put(s->sysStat0);
    Put(s->sysStat1);
    Put(s->monStat);
    return 1;
}

int32_t CKyrStatus::FromBinary(const uint8_t* buf) {
    if (s == nullptr) return 1;
    if (buf == nullptr) return _SetError(kModule, __LINE__, KYR_ERROR_NULLBUFFER);
    // The values below go straight into the record, so length and type have to be settled before
    // the first read.
    if (rspLen < kLen) return _SetError(kModule, __LINE__, KYR_ERROR_SHORTRSP);
    // The whole code is compared here, bit 7 included.
    if (rspType != kRespHereIsStatus && rspType != kRespHereIsStatusWithData &&
        rspType != kRespUnableToComplete) {
        return _SetError(kModule, __LINE__, KYR_ERROR_WRONGTYPE);
    }
    InitRead(buf);
    s->sysStat0 = GetByte();
    SplitFlags(*s, s->sysStat0, kSysStat0Flags);
    s->sysStat1 = GetByte();
    SplitFlags(*s, s->sysStat1, kSysStat1Flags);
    s->monStat = GetByte();
    SplitFlags(*s, s->monStat, kMonStatFlags);
    return 1;
}

CKyrStatusWithScanData::CKyrStatusWithScanData(KYR_STATUS_WITH_DATA* status) noexcept
    : CKyrStatus(status), m_withData(status) {
    // Replaces the length that the base constructor set for the bare status.
    len = kLen;
}

std::unique_ptr<CKyrStatusWithScanData> CKyrStatusWithScanData::GetNewInstance() {
    return std::make_unique<CKyrStatusWithScanData>();
}

int32_t CKyrStatusWithScanData::FromBinary(const uint8_t* buf) {
    // A reply 52 must hold the bit count and the bytes it announces; one cut
    // short is refused before anything of it, the status bytes included,
    // reaches the record.
    if (m_withData != nullptr && buf != nullptr && rspType == kRespHereIsStatusWithData &&
        rspLen >= CKyrStatus::kLen) {
        if (rspLen < CKyrStatus::kLen + 1) return _SetError(kModule, __LINE__, KYR_ERROR_SHORTRSP);
        // The bit count is the byte straight after the status bytes; the check above makes sure it
        // exists.
        const uint8_t announced = buf[CKyrStatus::kLen];
        // Rounds the bits up to whole bytes: 26 bits take 26 / 8 = 3 bytes plus 1 for the
        // remaining 2 bits, so 4 bytes must follow the count.
        const uint32_t need = CKyrStatus::kLen + 1u + announced / 8u + (announced % 8u != 0 ? 1u : 0u);
        if (rspLen < need) return _SetError(kModule, __LINE__, KYR_ERROR_SHORTRSP);
    }
    if (CKyrStatus::FromBinary(buf) == 0) return 0;
    // The base accepts two further reply codes. For those the status bytes are already stored when
    // this error is returned.
    if (rspType != kRespHereIsStatusWithData) return _SetError(kModule, __LINE__, KYR_ERROR_WRONGTYPE);
    if (m_withData == nullptr) return 1;

    // Starts again from the front and steps over the status bytes, so the position does not depend
    // on what the base call read.
    InitRead(buf);
    Skip(CKyrStatus::kLen);
    const uint8_t bits = GetByte();
    const uint8_t bytes = static_cast<uint8_t>(bits / 8 + (bits % 8 != 0 ? 1 : 0));  // at most 32
    if (Overrun() || rspLen < CKyrStatus::kLen + 1 + bytes) return _SetError(kModule, __LINE__, KYR_ERROR_SHORTRSP);

    m_withData->scanLenInBits = bits;
    m_withData->scanLenInBytes = bytes;
    // Up to 32 bytes arrive here, for a count of 255 bits, so scanData must have room for them.
    Get(m_withData->scanData.data(), bytes);
    // Unprintable data is reported as no data by clearing both lengths. The bytes remain in
    // scanData, so users must go by the lengths.
    if (IsPrintableData(m_withData->scanData.data(), bytes) == 0) {
        m_withData->scanLenInBits = 0;
        m_withData->scanLenInBytes = 0;
    }
    return 1;
}

}  // namespace Tarnwick::RdrAccess
