// User records, extended user data and the user data field, with their codecs.
#include "rdraccess/user.h"

#include "rdraccess/validators.h"

namespace Tarnwick::RdrAccess {

namespace {

constexpr uint16_t kLenUser = KYR_USER_RECORD::KYR_LEN_USER_REC;           // 16
constexpr uint16_t kLenExtData = KYR_EXT_USER_DATA::KYR_LEN_EXT_UD;        // 61
constexpr uint16_t kLenExtUser = KYR_EXT_USER_RECORD::KYR_LEN_EXT_USER_REC;  // 77
constexpr uint16_t kLenId = KYR_ID::KYR_LEN_ID;                            // 5
constexpr uint16_t kLenUdf = KYR_UDF::KYR_LEN_USER_DATA;                   // 24
constexpr uint16_t kLenTemplate = KYR_TEMPLATE::KYR_LEN_TEMPLATE;          // 9
constexpr uint16_t kLenName = KYR_NAME::KYR_LEN_USER_NAME;                 // 16

static_assert(kLenExtUser == 77);
// Adds up the fields as PutExtData writes them: three packed intervals of four bytes, fkmask,
// name, user data, amnesty, standoffEnd and the reserved tail. A field added there must be added
// here as well.
static_assert(3 * 4 + 2 + kLenName + kLenUdf + 1 + 4 + KYR_EXT_USER_DATA::KYR_LEN_XUD_RESERVED ==
              kLenExtData);

// Thresholds are packed in steps of ten, so this limit becomes 25 and fits the five bits it is
// given.
constexpr uint16_t kMaxThreshold = 250;
constexpr uint16_t kMinThreshold = 30;

}  // namespace

std::unique_ptr<KYR_USER_RECORD> KYR_USER_RECORD::Clone() const {
    // The caller owns the copy, which shares nothing with this object through the returned
    // pointer's lifetime.
    return std::make_unique<KYR_USER_RECORD>(*this);
}

std::unique_ptr<KYR_EXT_USER_RECORD> KYR_EXT_USER_RECORD::Clone() const {
    // Copies the extended part too; copying through KYR_USER_RECORD would cut it off.
    return std::make_unique<KYR_EXT_USER_RECORD>(*this);
}

// ---- CKyrUserRecord ------------------------------------------------------

CKyrUserRecord::CKyrUserRecord(KYR_USER_RECORD* rec) noexcept : CKyrRspData(kLenUser), s(rec) {
    // Set in the constructor, so the payload is marked before either direction can run, even when
    // no record is attached.
    SetSensitivity(KYR_PAYLOAD_PERSONAL);
}

std::unique_ptr<CKyrUserRecord> CKyrUserRecord::GetNewInstance() {
    return std::make_unique<CKyrUserRecord>(nullptr);
}

// The threshold test is wider than what gets sent: 300 passes here, and ToBinary then lowers it to
// 250.
void CKyrUserRecord::Verify() const {
    if (s == nullptr) return;
    VerifyID(s->pID);
    VerifyTimeZone(s->timeZone);
    VerifyAuthority(s->authorityLevel);
    VerifyThreshold(s->rejectThreshold);
}

// Zero is kept as it is; 1 to 29 rise to 30 and values above 250 drop to 250. Both directions use
// it, so encoding and decoding agree on the range.
uint16_t CKyrUserRecord::LimitThreshold(uint16_t rejectThreshold) noexcept {
    if (rejectThreshold == 0) return 0;
    if (rejectThreshold < kMinThreshold) return kMinThreshold;
    if (rejectThreshold > kMaxThreshold) return kMaxThreshold;
    return rejectThreshold;
}

// The threshold in tens fills the upper five bits and the authority level the lower three.
// Threshold 100 with level 5 gives 10 * 8 + 5 = 85. The division drops the units, so 125 is sent
// as 12 and reads back as 120.
uint8_t CKyrUserRecord::PackThresholdAuthority(uint16_t rejectThreshold,
                                               int32_t authority) noexcept {
    // Each part is masked to its own bits, so an out-of-range authority level
    // cannot spill into the threshold.
    return static_cast<uint8_t>((((rejectThreshold / 10) & 31) << 3) | (authority & 7));
}

int32_t CKyrUserRecord::ToBinary(uint8_t* buf) {
    if (s == nullptr) return 1;
    if (buf == nullptr) return _SetError(kModule, __LINE__, KYR_ERROR_NULLBUFFER);
    Verify();
    Init(buf, kLenUser);
    Put(s->pID.pBCD.data(), kLenId);
    Put(s->pTemplateVector.str.data(), kLenTemplate);
    // Writes to the caller's record: after encoding, a threshold of 300 has become 250 there too.
    s->rejectThreshold = LimitThreshold(s->rejectThreshold);
    Put(PackThresholdAuthority(s->rejectThreshold, s->authorityLevel));
    Put(s->timeZone);
    return 1;
}

int32_t CKyrUserRecord::FromBinary(const uint8_t* buf) {
    if (s == nullptr) return 1;
    if (buf == nullptr) return _SetError(kModule, __LINE__, KYR_ERROR_NULLBUFFER);
    // Bit 7 of the received code is ignored.
    if ((rspType & 0x7F) != kReplyCode) return _SetError(kModule, __LINE__, KYR_ERROR_WRONGTYPE);
    if (rspLen < kLenUser) return _SetError(kModule, __LINE__, KYR_ERROR_SHORTRSP, rspLen);
    InitRead(buf);
    KYR_USER_RECORD& r = *s;
    Get(r.pID.pBCD.data(), kLenId);
    Get(r.pTemplateVector.str.data(), kLenTemplate);
    const uint8_t packed = GetByte();
    r.authorityLevel = static_cast<KYR_AUTHORITY_LEVEL>(packed & 7);
    // 10 and 20 are not thresholds the reader uses: they read as 30.
    r.rejectThreshold = LimitThreshold(static_cast<uint16_t>((packed >> 3) * 10));
    r.timeZone = GetByte();
    return 1;
}

// ---- CKyrExtUserData -----------------------------------------------------

CKyrExtUserData::CKyrExtUserData(KYR_EXT_USER_DATA* data) noexcept
    : CKyrExtUserData(data, kLenExtData) {}

// Lets a derived codec announce a longer message, as CKyrIDandExtUserData does to make room for
// the identifier.
CKyrExtUserData::CKyrExtUserData(KYR_EXT_USER_DATA* data, uint16_t length) noexcept
    : CKyrRspData(length), s(data) {
    SetSensitivity(KYR_PAYLOAD_PERSONAL);
}

std::unique_ptr<CKyrExtUserData> CKyrExtUserData::GetNewInstance() {
    return std::make_unique<CKyrExtUserData>(nullptr);
}

// Writes from the current position and does not call Init, so the caller must have done so. That
// is what allows an identifier to be put in front of the same data. The order must match
// GetExtData field for field.
void CKyrExtUserData::PutExtData(const KYR_EXT_USER_DATA& d) noexcept {
    for (const KYR_EXT_TIME_INTERVAL& ti : d.pTI) {
        KYR_PACKED_TIME_INTERVAL packed;
        kyrPackTI(ti, packed);
        Put(packed.be.data(), static_cast<uint16_t>(packed.be.size()));
        Put(packed.dow);
    }
    Put(d.fkmask);
    Put(d.pName.str.data(), kLenName);
    Put(d.pUDF.pData.data(), kLenUdf);
    Put(d.amnesty);
    Put(d.standoffEnd);
    // The reserved bytes count towards the 61, so the position has to move past them.
    Skip(KYR_EXT_USER_DATA::KYR_LEN_XUD_RESERVED);
}

// Needs InitRead and a length check by the caller first, since it reports no error itself.
void CKyrExtUserData::GetExtData(KYR_EXT_USER_DATA& d) noexcept {
    for (KYR_EXT_TIME_INTERVAL& ti : d.pTI) {
        KYR_PACKED_TIME_INTERVAL packed;
        Get(packed.be.data(), static_cast<uint16_t>(packed.be.size()));
        packed.dow = GetByte();
        // The hours and minutes come back as unpacked, without a range check.
        kyrUnpackTI(packed, ti);
    }
    d.fkmask = GetWord();
    Get(d.pName.str.data(), kLenName);
    Get(d.pUDF.pData.data(), kLenUdf);
    d.amnesty = GetByte();
    d.standoffEnd = GetLong();
    Skip(KYR_EXT_USER_DATA::KYR_LEN_XUD_RESERVED);
}

int32_t CKyrExtUserData::ToBinary(uint8_t* buf) {
    if (s == nullptr) return 1;
    if (buf == nullptr) return _SetError(kModule, __LINE__, KYR_ERROR_NULLBUFFER);
    // Uses the fixed length of the plain layout, whatever length a derived class passed to the
    // constructor.
    Init(buf, kLenExtData);
    PutExtData(*s);
    return 1;
}

int32_t CKyrExtUserData::FromBinary(const uint8_t* buf) {
    if (s == nullptr) return 1;
    if (buf == nullptr) return _SetError(kModule, __LINE__, KYR_ERROR_NULLBUFFER);
    if (rspLen < kLenExtData) return _SetError(kModule, __LINE__, KYR_ERROR_SHORTRSP, rspLen);
    InitRead(buf, kLenExtData);
    GetExtData(*s);
    return 1;
}

// ---- CKyrExtUserRecord ---------------------------------------------------

CKyrExtUserRecord::CKyrExtUserRecord(KYR_EXT_USER_RECORD* rec) noexcept
    : CKyrRspData(kLenExtUser), s(rec) {
    SetSensitivity(KYR_PAYLOAD_PERSONAL);
}

std::unique_ptr<CKyrExtUserRecord> CKyrExtUserRecord::GetNewInstance() {
    return std::make_unique<CKyrExtUserRecord>(nullptr);
}

// Looks at the intervals alone; the identifier, time zone, authority and threshold are verified by
// the CKyrUserRecord that ToBinary creates.
void CKyrExtUserRecord::Verify() const {
    if (s == nullptr) return;
    for (const KYR_EXT_TIME_INTERVAL& ti : s->pXUD.pTI) {
        VerifyHour(ti.hour_beg);
        VerifyHour(ti.hour_end);
        VerifyMinute(ti.minute_beg);
        VerifyMinute(ti.minute_end);
    }
}

int32_t CKyrExtUserRecord::ToBinary(uint8_t* buf) {
    if (s == nullptr) return 1;
    if (buf == nullptr) return _SetError(kModule, __LINE__, KYR_ERROR_NULLBUFFER);
    // Runs before either part is encoded, so a refused interval leaves the buffer unwritten.
    Verify();
    // The part codec works on the same record, not a copy, so its threshold limiting reaches the
    // caller here as well.
    CKyrUserRecord user(s);
    // The error is recorded in the local codec, which is about to go away; it has to be copied for
    // the caller to find it on this object.
    if (user.ToBinary(buf) != 1) return CopyErrorInfo(user);
    CKyrExtUserData ext(&s->pXUD);
    if (ext.ToBinary(buf + kLenUser) != 1) return CopyErrorInfo(ext);
    // The parts moved their own positions, not this object's. Setting both by hand leaves it as if
    // it had written all 77 bytes itself.
    p = buf + kLenExtUser;
    count = kLenExtUser;
    return 1;
}

int32_t CKyrExtUserRecord::FromBinary(const uint8_t* buf) {
    if (s == nullptr) return 1;
    if (buf == nullptr) return _SetError(kModule, __LINE__, KYR_ERROR_NULLBUFFER);
    if ((rspType & 0x7F) != kReplyCode) return _SetError(kModule, __LINE__, KYR_ERROR_WRONGTYPE);
    if (rspLen < kLenExtUser) return _SetError(kModule, __LINE__, KYR_ERROR_SHORTRSP, rspLen);
    // The length is checked for the whole record first, so neither part can
    // fail and the record is never left half decoded.
    // The embedded user record is read as the record it is.
    CKyrUserRecord user(s);
    user.rspType = CKyrUserRecord::kReplyCode;
    user.rspLen = kLenUser;
    if (user.FromBinary(buf) != 1) return CopyErrorInfo(user);
    CKyrExtUserData ext(&s->pXUD);
    ext.rspType = rspType;
    ext.rspLen = kLenExtData;
    if (ext.FromBinary(buf + kLenUser) != 1) return CopyErrorInfo(ext);
    p = const_cast<uint8_t*>(buf) + kLenExtUser;
    count = kLenExtUser;
    return 1;
}

// ---- CKyrUserDataField and the identifier-plus-data codecs ---------------

CKyrUserDataField::CKyrUserDataField(KYR_UDF* udf) noexcept : CKyrUserDataField(udf, kLenUdf) {}

CKyrUserDataField::CKyrUserDataField(KYR_UDF* udf, uint16_t length) noexcept
    : CKyrRspData(length), s(udf) {
    SetSensitivity(KYR_PAYLOAD_PERSONAL);
}

std::unique_ptr<CKyrUserDataField> CKyrUserDataField::GetNewInstance() {
    return std::make_unique<CKyrUserDataField>(nullptr);
}

int32_t CKyrUserDataField::ToBinary(uint8_t* buf) {
    if (s == nullptr) return 1;
    if (buf == nullptr) return _SetError(kModule, __LINE__, KYR_ERROR_NULLBUFFER);
    Init(buf, kLenUdf);
    // The field is copied as raw bytes, with no check of its content.
    Put(s->pData.data(), kLenUdf);
    return 1;
}

int32_t CKyrUserDataField::FromBinary(const uint8_t* buf) {
    if (s == nullptr) return 1;
    if (buf == nullptr) return _SetError(kModule, __LINE__, KYR_ERROR_NULLBUFFER);
    if (rspLen < kLenUdf) return _SetError(kModule, __LINE__, KYR_ERROR_SHORTRSP, rspLen);
    InitRead(buf, kLenUdf);
    Get(s->pData.data(), kLenUdf);
    return 1;
}

CKyrIDandUserDataField::CKyrIDandUserDataField(KYR_ID* spID, KYR_UDF* spUDF) noexcept
    : CKyrUserDataField(spUDF, kLenId + kLenUdf), mpID(spID) {}

void CKyrIDandUserDataField::Verify() const {
    if (mpID != nullptr) VerifyID(*mpID);
}

int32_t CKyrIDandUserDataField::ToBinary(uint8_t* buf) {
    if (s == nullptr) return 1;
    if (buf == nullptr) return _SetError(kModule, __LINE__, KYR_ERROR_NULLBUFFER);
    // An identifier is required for encoding because the layout starts with it. A missing data
    // field is tested earlier and returns 1, even if the identifier is missing too.
    if (mpID == nullptr) return _SetError(kModule, __LINE__, KYR_ERROR_INVALID_PARAMETER);
    Verify();
    Init(buf, kLenId + kLenUdf);
    Put(mpID->pBCD.data(), kLenId);
    Put(s->pData.data(), kLenUdf);
    return 1;
}

int32_t CKyrIDandUserDataField::FromBinary(const uint8_t* buf) {
    if (s == nullptr) return 1;
    if (buf == nullptr) return _SetError(kModule, __LINE__, KYR_ERROR_NULLBUFFER);
    if (rspLen < kLenId + kLenUdf) return _SetError(kModule, __LINE__, KYR_ERROR_SHORTRSP, rspLen);
    InitRead(buf, kLenId + kLenUdf);
    // Decoding, unlike encoding, accepts a missing identifier: the caller then gets just the data
    // field.
    if (mpID != nullptr) {
        Get(mpID->pBCD.data(), kLenId);
    } else {
        // The five bytes must still be passed over, or the data would be read from the
        // identifier's position.
        Skip(kLenId);
    }
    Get(s->pData.data(), kLenUdf);
    return 1;
}

CKyrIDandExtUserData::CKyrIDandExtUserData(KYR_ID* spID, KYR_EXT_USER_DATA* spEUD) noexcept
    : CKyrExtUserData(spEUD, kLenId + kLenExtData), mpID(spID) {}

void CKyrIDandExtUserData::Verify() const {
    if (mpID != nullptr) VerifyID(*mpID);
}

int32_t CKyrIDandExtUserData::ToBinary(uint8_t* buf) {
    if (s == nullptr) return 1;
    if (buf == nullptr) return _SetError(kModule, __LINE__, KYR_ERROR_NULLBUFFER);
    // Same rule as in CKyrIDandUserDataField: no identifier, no encoding.
    if (mpID == nullptr) return _SetError(kModule, __LINE__, KYR_ERROR_INVALID_PARAMETER);
    Verify();
    Init(buf, kLenId + kLenExtData);
    Put(mpID->pBCD.data(), kLenId);
    // Continues right after the five identifier bytes, which brings the total to 66.
    PutExtData(*s);
    return 1;
}

int32_t CKyrIDandExtUserData::FromBinary(const uint8_t* buf) {
    if (s == nullptr) return 1;
    if (buf == nullptr) return _SetError(kModule, __LINE__, KYR_ERROR_NULLBUFFER);
    // Checked for the whole 66 bytes, since GetExtData below does not report a short buffer.
    if (rspLen < kLenId + kLenExtData) {
        return _SetError(kModule, __LINE__, KYR_ERROR_SHORTRSP, rspLen);
    }
    InitRead(buf, kLenId + kLenExtData);
    if (mpID != nullptr) {
        Get(mpID->pBCD.data(), kLenId);
    } else {
        Skip(kLenId);
    }
    GetExtData(*s);
    return 1;
}

}  // namespace Tarnwick::RdrAccess
