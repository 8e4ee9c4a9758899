/*
 * Holds the defaults, comparison and wire format of the reader's extended setup record. ToBinary
 * and FromBinary walk the same byte layout in the same order, so a field added to one must be
 * added to the other at the same place. Event flags live as separate integers in memory and travel
 * as one mask word, converted by GetMask and SetMask. ToBinary refreshes the record's raw copy
 * from the bytes it wrote, while FromBinary fills it from the response.
 */
#include "rdraccess/ext_setup.h"

#include <cstring>

#include "rdraccess/protocol_codes.h"
#include "rdraccess/validators.h"

namespace Tarnwick::RdrAccess {

namespace {

// These two bits of the rule byte belong to enableTAStandoff and enable_PwL5Menu; the other bits
// pass through from ruleFlag unchanged.
constexpr uint8_t kRuleBits = KYR_ENABLE_TA_STANDOFF_MASK | KYR_ENABLE_PW_L5_MENU_MASK;

// The thirteen flags in mask-bit order.
constexpr int32_t KYR_AUX_EVENT_FLAGS::*kEventFlags[] = {
    &KYR_AUX_EVENT_FLAGS::tamper,   &KYR_AUX_EVENT_FLAGS::tzviol, &KYR_AUX_EVENT_FLAGS::idref,
    &KYR_AUX_EVENT_FLAGS::duress,   &KYR_AUX_EVENT_FLAGS::auxin1, &KYR_AUX_EVENT_FLAGS::auxin2,
    &KYR_AUX_EVENT_FLAGS::door,     &KYR_AUX_EVENT_FLAGS::tryagain, &KYR_AUX_EVENT_FLAGS::f1key,
    &KYR_AUX_EVENT_FLAGS::f2key,    &KYR_AUX_EVENT_FLAGS::power,  &KYR_AUX_EVENT_FLAGS::unlock,
    &KYR_AUX_EVENT_FLAGS::auxkpd,
};

}  // namespace

// ---------------------------------------------------------------- sub-records

uint16_t KYR_AUX_EVENT_FLAGS::GetMask() const noexcept {
    uint16_t mask = 0;
    // The position in kEventFlags is the bit number, so reordering the table changes the wire
    // format. Any nonzero flag counts as set: tzviol (bit 1) and door (bit 6) together give
    // 0x0042.
    for (size_t bit = 0; bit < std::size(kEventFlags); ++bit) {
        if (this->*kEventFlags[bit] != 0) mask = static_cast<uint16_t>(mask | (1u << bit));
    }
    return mask;
}

void KYR_AUX_EVENT_FLAGS::SetMask(uint16_t mask) noexcept {
    for (size_t bit = 0; bit < std::size(kEventFlags); ++bit) {
        // Each flag is stored as exactly 0 or 1, and mask bits 13 to 15 have no flag and are
        // dropped.
        this->*kEventFlags[bit] = (mask >> bit) & 1;
    }
}

bool KYR_AUX_EVENT_FLAGS::IsEquivalentTo(const KYR_AUX_EVENT_FLAGS& other) const noexcept {
    for (auto flag : kEventFlags) {
        if (this->*flag != other.*flag) return false;
    }
    return true;
}

bool KYR_AUX_OUTPUT_SETUP::IsEquivalentTo(const KYR_AUX_OUTPUT_SETUP& other) const noexcept {
    return pFlags.IsEquivalentTo(other.pFlags) && time == other.time &&
           pClear.onverified == other.pClear.onverified && tz == other.tz;
}

// ---------------------------------------------------------------- record

void KYR_EXT_SETUP_DATA::Init(bool bIsROBIN) {
    // Set centres the text in the fixed-width field: "ENTER ID" gets three blanks on each side of
    // its 8 characters in a field of 14.
    pReadyStr.Set(bIsROBIN ? "ENTER ID" : "READY");
    serMode = 0;
    pAux0Flags = KYR_AUX_EVENT_FLAGS{};
    pAux1 = KYR_AUX_OUTPUT_SETUP{};
    pAux2 = KYR_AUX_OUTPUT_SETUP{};
    orDlogFlag = 1;
    timeScale = 0;
    auxKpdCtrl = 0;
    langType = KYR_LANG_ENGLISH;
    dateFmt = KYR_DATE_FORMAT_1;
    ringCount = 0;
    ringTimeout = 0;
    ringDelay = 0;
    defFKMasks = 0;
    ruleFlag = 0;
    enableTAStandoff = 0;
    enable_PwL5Menu = 0;
    out4C1 = out4C2 = out4C3 = 0;
    taSO1 = taSO2 = taSO3 = 0;
    taBC1 = taBC2 = taBC3 = 0;
    raw.fill(0);
}

bool KYR_EXT_SETUP_DATA::IsEquivalentTo(const KYR_EXT_SETUP_DATA& o) const noexcept {
    // The comparison ends with defFKMasks; the rule options, the out4C, taSO and taBC bytes and
    // raw do not take part.
    return pReadyStr.IsEquivalentTo(o.pReadyStr) && serMode == o.serMode &&
           pAux0Flags.IsEquivalentTo(o.pAux0Flags) && pAux1.IsEquivalentTo(o.pAux1) &&
           pAux2.IsEquivalentTo(o.pAux2) && orDlogFlag == o.orDlogFlag &&
           timeScale == o.timeScale && auxKpdCtrl == o.auxKpdCtrl && langType == o.langType &&
           dateFmt == o.dateFmt && ringCount == o.ringCount && ringTimeout == o.ringTimeout &&
           ringDelay == o.ringDelay && defFKMasks == o.defFKMasks;
}

// ---------------------------------------------------------------- codec

CKyrExtSetup::CKyrExtSetup(KYR_EXT_SETUP_DATA* rec) noexcept : CKyrRspData(kLen), s(rec) {}

std::unique_ptr<CKyrExtSetup> CKyrExtSetup::GetNewInstance() {
    return std::make_unique<CKyrExtSetup>(nullptr);
}

void CKyrExtSetup::Verify() const {
    // ToBinary calls this before it writes to the buffer. Without a record there is nothing to
    // check.
    if (s == nullptr) return;
    VerifyTime20K(s->pAux1.time);
    VerifyTime20K(s->pAux2.time);
    VerifyTimeZone(s->pAux1.tz);
    VerifyTimeZone(s->pAux2.tz);
    VerifySerialMode(s->serMode);
}

int32_t CKyrExtSetup::ToBinary(uint8_t* buf) {
    if (s == nullptr) return 1;
    if (buf == nullptr) return _SetError(kModule, __LINE__, KYR_ERROR_NULLBUFFER);
    Verify();
    const KYR_EXT_SETUP_DATA& r = *s;

    // Bits 6 and 7 follow their options both ways: set when the option is
    // on, cleared when it is off.
    uint8_t rule = static_cast<uint8_t>(r.ruleFlag & ~kRuleBits);
    if (r.enableTAStandoff != 0) rule |= KYR_ENABLE_TA_STANDOFF_MASK;
    if (r.enable_PwL5Menu != 0) rule |= KYR_ENABLE_PW_L5_MENU_MASK;

    Init(buf, kLen);
    Put(r.pReadyStr.str.data(), static_cast<uint16_t>(r.pReadyStr.str.size()));
    Put(r.serMode);
    Put(r.pAux0Flags.GetMask());
    for (const KYR_AUX_OUTPUT_SETUP* aux : {&r.pAux1, &r.pAux2}) {
        Put(aux->pFlags.GetMask());
        Put(aux->time);
        // Any nonzero onverified is sent as the one KYR_AUXCLR_VERIFY value; FromBinary masks the
        // byte the same way, so no other bit survives decoding.
        Put(static_cast<uint8_t>(aux->pClear.onverified != 0 ? KYR_AUXCLR_VERIFY : 0));
        Put(aux->tz);
    }
    Put(static_cast<uint8_t>(r.orDlogFlag));
    Put(r.timeScale);
    Put(r.auxKpdCtrl);
    Put(static_cast<uint8_t>(r.langType));
    Put(static_cast<uint8_t>(r.dateFmt));
    Put(r.ringCount);
    Put(r.ringTimeout);
    Put(r.ringDelay);
    Put(r.defFKMasks);
    // The fields so far fill bytes 0 to 38: 14 of text, 1 of serMode, 2 of mask, 6 for each
    // auxiliary output and 10 from orDlogFlag to defFKMasks. The reserved bytes are therefore 39
    // and 40, the rule byte is 41 and the next gap is 42 to 45.
    Skip(2);
    Put(rule);
    Skip(4);
    for (uint8_t b : {r.out4C1, r.out4C2, r.out4C3, r.taSO1, r.taSO2, r.taSO3, r.taBC1, r.taBC2,
                      r.taBC3}) {
        Put(b);
    }
    // The tail is computed from the bytes counted so far, so the payload comes out at kLen
    // whatever precedes it.
    Skip(static_cast<uint16_t>(kLen - GetCount()));
    std::memcpy(s->raw.data(), buf, kLen);
    return 1;
}

int32_t CKyrExtSetup::FromBinary(const uint8_t* buf) {
    if (s == nullptr) return 1;
    if (buf == nullptr) return _SetError(kModule, __LINE__, KYR_ERROR_NULLBUFFER);
    // Bit 7 of the received code is ignored.
    if ((rspType & 0x7F) != KYR_RESP_HERE_IS_EXT_SETUP) {
        return _SetError(kModule, __LINE__, KYR_ERROR_WRONGTYPE);
    }
    if (rspLen < kLen) return _SetError(kModule, __LINE__, KYR_ERROR_SHORTRSP);

    // Decode into a copy and commit it only once every byte was read.
    KYR_EXT_SETUP_DATA t(*s);
    InitRead(buf, kLen);
    Get(t.pReadyStr.str.data(), static_cast<uint16_t>(t.pReadyStr.str.size()));
    t.serMode = GetByte();
    t.pAux0Flags.SetMask(GetWord());
    for (KYR_AUX_OUTPUT_SETUP* aux : {&t.pAux1, &t.pAux2}) {
        aux->pFlags.SetMask(GetWord());
        aux->time = GetWord();
        aux->pClear.onverified = GetByte() & KYR_AUXCLR_VERIFY;
        aux->tz = GetByte();
    }
    t.orDlogFlag = GetByte();
    t.timeScale = GetByte();
    t.auxKpdCtrl = GetByte();
    t.langType = static_cast<KYR_LANGUAGE>(GetByte());
    t.dateFmt = static_cast<KYR_DATE_FORMAT>(GetByte());
    t.ringCount = GetByte();
    t.ringTimeout = GetByte();
    t.ringDelay = GetByte();
    t.defFKMasks = GetWord();
    Skip(2);
    t.ruleFlag = GetByte();
    Skip(4);
    for (uint8_t* b : {&t.out4C1, &t.out4C2, &t.out4C3, &t.taSO1, &t.taSO2, &t.taSO3, &t.taBC1,
                       &t.taBC2, &t.taBC3}) {
        *b = GetByte();
    }
    if (Overrun()) return _SetError(kModule, __LINE__, KYR_ERROR_SHORTRSP);
    // The options are derived from the received rule byte, so they agree with ruleFlag after a
    // decode.
    t.enableTAStandoff = (t.ruleFlag & KYR_ENABLE_TA_STANDOFF_MASK) != 0 ? 1 : 0;
    t.enable_PwL5Menu = (t.ruleFlag & KYR_ENABLE_PW_L5_MENU_MASK) != 0 ? 1 : 0;

    // raw keeps the payload with its reserved areas zeroed.
    std::memcpy(t.raw.data(), buf, kLen);
    // These indices are the two gaps passed by Skip above; the nine single bytes then occupy 46 to
    // 54, which makes 55 the start of the reserved tail. A layout change must move these numbers
    // too.
    for (size_t i : {size_t{39}, size_t{40}, size_t{42}, size_t{43}, size_t{44}, size_t{45}}) {
        t.raw[i] = 0;
    }
    std::memset(t.raw.data() + 55, 0, kLen - 55);
    *s = t;
    return 1;
}

}  // namespace Tarnwick::RdrAccess
