// Hand-reader templates and user records with their codecs.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "rdraccess/identifiers.h"
#include "rdraccess/payload.h"
#include "rdraccess/time.h"

namespace Tarnwick::RdrAccess {

// The nine bytes that summarise the shape of a hand, with the host-side
// arithmetic on them: comparing two templates to a score, moving a stored
// template towards a new sample, and averaging enrolment samples.
//
// Each byte is a circular quantity: differences are taken modulo 256, the
// shorter way round.
class KYR_TEMPLATE {
public:
    static constexpr int32_t KYR_LEN_TEMPLATE = 9;

    // Score of an invalid template, and of a comparison that hit a byte beyond
    // the tolerance (20000 / 9).
    static constexpr int32_t kScoreInvalid = 3000;
    static constexpr int32_t kScoreOutOfTolerance = 2222;

    KYR_TEMPLATE() noexcept = default;
    KYR_TEMPLATE(const KYR_TEMPLATE&) = default;
    KYR_TEMPLATE& operator=(const KYR_TEMPLATE&) = default;
    KYR_TEMPLATE(KYR_TEMPLATE&&) noexcept = default;
    KYR_TEMPLATE& operator=(KYR_TEMPLATE&&) noexcept = default;
    ~KYR_TEMPLATE() { Dispose(); }

    // Copies the bytes when the array holds exactly nine of them; otherwise
    // returns false and changes nothing.
    bool Set(std::span<const uint8_t> aTemplate) noexcept;
    std::vector<uint8_t> Get() const;

    std::unique_ptr<KYR_TEMPLATE> Clone() const;
    // Copies the nine bytes of `other`; a null argument changes nothing.
    void Copy(const KYR_TEMPLATE* other) noexcept;
    bool IsEquivalentTo(const KYR_TEMPLATE& other) const noexcept;
    // Invalid: byte 1 is 255 and byte 0 is 250 or more.
    bool IsValid() const noexcept;
    // Special: all nine bytes equal.
    bool IsSpecial() const noexcept;

    // Compares this template (the sample) with `ref`: 0 for identical
    // templates, the mean of the squared byte differences (byte 8 counts
    // twice as much), 2222 when any byte differs by more than 50, 3000 when
    // either template is invalid.
    int32_t Score(const KYR_TEMPLATE& ref) const noexcept;
    // Scores like Score; when nThreshold is not 0 and the score is below
    // nThreshold * 80 / 100, moves `ref` a fifth of the way towards this
    // sample. Bytes a comparison stopped before count as a difference of 0.
    int32_t ScoreAndUpdate(KYR_TEMPLATE& ref, int32_t nThreshold) const noexcept;

    // The averaging list: references to enrolment samples the host owns.
    // Creates an empty list of nArrayLen slots (none for a length of 0 or less).
    void InitAvgTmplArray(int32_t nArrayLen);
    // Drops the list; appending and averaging fail afterwards.
    void DeleteAvgTmplArray() noexcept;
    // Stores the reference in the next slot and returns the new count; 0 when
    // there is no list, it is full, or the sample is null. The sample must
    // outlive its place in the list.
    int32_t AppendToAvgTmplArray(const KYR_TEMPLATE* sample);
    // Removes the sample at nIndex (0 to count - 1), moving the later ones
    // down; returns the new count, or 0 when there is no list or the index is
    // outside the appended samples.
    int32_t RemoveFromAvgTmplArray(int32_t nIndex) noexcept;
    // Averages the appended samples into this template, byte by byte, across
    // the wrap-around where the values straddle it. Returns 1; 0 without a
    // list or without an appended sample, leaving the template unchanged.
    int32_t SetAvgEnrollmentTemplate() noexcept;

    int32_t GetAvgTmplArrayLen() const noexcept { return nAvgTmplArrayLen; }
    int32_t GetAvgTmplSet() const noexcept { return static_cast<int32_t>(ppAvgTmplArray.size()); }
    // The sample in slot nIndex, or null outside the appended samples.
    const KYR_TEMPLATE* GetAvgTmpl(int32_t nIndex) const noexcept;

    // Drops the averaging list. Idempotent.
    void Dispose() noexcept { DeleteAvgTmplArray(); }

    // The template vector; zeros after construction.
    std::array<uint8_t, KYR_LEN_TEMPLATE> str{};

private:
    // Appended samples in slot order; its size is the number appended.
    std::vector<const KYR_TEMPLATE*> ppAvgTmplArray;
    int32_t nAvgTmplArrayLen = 0;
};

// Authority level of a user (3 bits on the wire).
enum KYR_AUTHORITY_LEVEL : int32_t {
    KYR_AUTHORITY_NONE = 0,
    KYR_AUTHORITY_SERVICE = 1,
    KYR_AUTHORITY_SETUP = 2,
    KYR_AUTHORITY_MANAGEMENT = 3,
    KYR_AUTHORITY_ENROLLMENT = 4,
    KYR_AUTHORITY_SECURITY = 5,
};

// Function keys a user may use (bits of KYR_EXT_USER_DATA::fkmask).
enum KYR_FK_MASKS : uint16_t {
    KYR_F1 = 1,
    KYR_F2 = 2,
    KYR_F3 = 4,
    KYR_F4 = 8,
    KYR_F5 = 16,
    KYR_F6 = 32,
    KYR_F7 = 64,
    KYR_F8 = 128,
    KYR_F9 = 256,
    KYR_F10 = 512,
};

// A user of a hand reader: identifier, template, authority level, individual
// reject threshold and time zone.
class KYR_USER_RECORD {
public:
    static constexpr uint16_t KYR_LEN_USER_REC = 16;

    KYR_USER_RECORD() = default;
    KYR_USER_RECORD(const KYR_USER_RECORD&) = default;
    KYR_USER_RECORD& operator=(const KYR_USER_RECORD&) = default;
    virtual ~KYR_USER_RECORD() = default;

    // A new record with a copy of the identifier, the template bytes and the
    // three numbers.
    std::unique_ptr<KYR_USER_RECORD> Clone() const;

    KYR_ID pID;
    KYR_TEMPLATE pTemplateVector;
    KYR_AUTHORITY_LEVEL authorityLevel = KYR_AUTHORITY_NONE;
    // 0 (none) or 30 to 250 in steps of 10 on the wire.
    uint16_t rejectThreshold = 0;
    uint8_t timeZone = 0;
};

// What the extended user record adds: three daily time intervals, the
// function keys the user may use, a name, the user data field, an amnesty
// byte and the end of a stand-off period.
class KYR_EXT_USER_DATA {
public:
    static constexpr uint16_t KYR_LEN_EXT_UD = 61;
    static constexpr int32_t KYR_LEN_NUM_XTI = 3;
    static constexpr int32_t KYR_LEN_XUD_RESERVED = 2;

    std::array<KYR_EXT_TIME_INTERVAL, KYR_LEN_NUM_XTI> pTI{};
    // A set of KYR_FK_MASKS bits.
    uint16_t fkmask = 0;
    KYR_NAME pName;
    KYR_UDF pUDF;
    uint8_t amnesty = 0;
    // End of the user's stand-off period, as the reader counts it.
    uint32_t standoffEnd = 0;
};

// The user record followed by the extended user data.
class KYR_EXT_USER_RECORD : public KYR_USER_RECORD {
public:
    static constexpr uint16_t KYR_LEN_EXT_USER_REC =
        KYR_USER_RECORD::KYR_LEN_USER_REC + KYR_EXT_USER_DATA::KYR_LEN_EXT_UD;

    std::unique_ptr<KYR_EXT_USER_RECORD> Clone() const;

    KYR_EXT_USER_DATA pXUD;
};

// Codec of the user record (16 bytes): identifier, template, one byte of
// reject threshold / 10 (bits 3-7) and authority level (bits 0-2), time zone.
// Its payload is personal data.
class CKyrUserRecord : public CKyrRspData {
public:
    // The reply code of a user record (KYR_RESP_HERE_IS_USER_RECORD).
    static constexpr uint8_t kReplyCode = 50;

    explicit CKyrUserRecord(KYR_USER_RECORD* rec) noexcept;
    static std::unique_ptr<CKyrUserRecord> GetNewInstance();

    // Runs Verify, limits the record's rejectThreshold in place (above 250 to
    // 250, 1 to 29 to 30) and writes the 16 bytes.
    int32_t ToBinary(uint8_t* buf) override;
    // A reply code other than kReplyCode (bit 7 ignored) is refused with
    // KYR_ERROR_WRONGTYPE, a reply shorter than 16 bytes with
    // KYR_ERROR_SHORTRSP; the record is then unchanged.
    int32_t FromBinary(const uint8_t* buf) override;
    // Identifier, time zone, authority level, reject threshold.
    void Verify() const;

    // The wire byte of threshold and authority level; the threshold is taken
    // as it is (the encoder limits it first).
    static uint8_t PackThresholdAuthority(uint16_t rejectThreshold, int32_t authority) noexcept;
    // Limits a threshold to what the wire carries: 0 stays 0, 1 to 29 become
    // 30, above 250 becomes 250.
    static uint16_t LimitThreshold(uint16_t rejectThreshold) noexcept;

    KYR_USER_RECORD* s;
};

// Codec of the extended user data (61 bytes). Personal data.
class CKyrExtUserData : public CKyrRspData {
public:
    explicit CKyrExtUserData(KYR_EXT_USER_DATA* data) noexcept;
    static std::unique_ptr<CKyrExtUserData> GetNewInstance();

    int32_t ToBinary(uint8_t* buf) override;
    // Any reply code; shorter than 61 bytes: KYR_ERROR_SHORTRSP, unchanged.
    int32_t FromBinary(const uint8_t* buf) override;

    KYR_EXT_USER_DATA* s;

protected:
    CKyrExtUserData(KYR_EXT_USER_DATA* data, uint16_t length) noexcept;
    // Writes or reads the 61 bytes at the cursor.
    void PutExtData(const KYR_EXT_USER_DATA& d) noexcept;
    void GetExtData(KYR_EXT_USER_DATA& d) noexcept;
};

// Codec of the extended user record (77 bytes): the user record, then the
// extended user data. Personal data.
class CKyrExtUserRecord : public CKyrRspData {
public:
    // The reply code of an extended user record
    // (KYR_RESP_HERE_IS_EXT_USER_RECORD).
    static constexpr uint8_t kReplyCode = 49;

    explicit CKyrExtUserRecord(KYR_EXT_USER_RECORD* rec) noexcept;
    static std::unique_ptr<CKyrExtUserRecord> GetNewInstance();

    // Runs Verify, then the user-record encoder (with its own checks) and the
    // extended-data encoder.
    int32_t ToBinary(uint8_t* buf) override;
    // Another reply code than kReplyCode (bit 7 ignored): KYR_ERROR_WRONGTYPE;
    // shorter than 77 bytes: KYR_ERROR_SHORTRSP; the record then unchanged.
    int32_t FromBinary(const uint8_t* buf) override;
    // Hours and minutes of the three intervals.
    void Verify() const;

    KYR_EXT_USER_RECORD* s;
};

// Codec of the 24-byte user data field. Personal data.
class CKyrUserDataField : public CKyrRspData {
public:
    explicit CKyrUserDataField(KYR_UDF* udf) noexcept;
    static std::unique_ptr<CKyrUserDataField> GetNewInstance();

    int32_t ToBinary(uint8_t* buf) override;
    // Any reply code; shorter than 24 bytes: KYR_ERROR_SHORTRSP, unchanged.
    int32_t FromBinary(const uint8_t* buf) override;

    KYR_UDF* s;

protected:
    CKyrUserDataField(KYR_UDF* udf, uint16_t length) noexcept;
};

// Identifier and user data field (29 bytes): the payload that sets one user's
// data field.
class CKyrIDandUserDataField : public CKyrUserDataField {
public:
    CKyrIDandUserDataField(KYR_ID* spID, KYR_UDF* spUDF) noexcept;

    // Empty field reference: 1. A field without an identifier is refused
    // with KYR_ERROR_INVALID_PARAMETER.
    int32_t ToBinary(uint8_t* buf) override;
    // Reads the identifier and the field back (29 bytes at least).
    int32_t FromBinary(const uint8_t* buf) override;
    void Verify() const;

    KYR_ID* mpID;
};

// Identifier and extended user data (66 bytes).
class CKyrIDandExtUserData : public CKyrExtUserData {
public:
    CKyrIDandExtUserData(KYR_ID* spID, KYR_EXT_USER_DATA* spEUD) noexcept;

    // Empty data reference: 1. Data without an identifier is refused with
    // KYR_ERROR_INVALID_PARAMETER.
    int32_t ToBinary(uint8_t* buf) override;
    // Reads the identifier and the data back (66 bytes at least).
    int32_t FromBinary(const uint8_t* buf) override;
    void Verify() const;

    KYR_ID* mpID;
};

}  // namespace Tarnwick::RdrAccess
