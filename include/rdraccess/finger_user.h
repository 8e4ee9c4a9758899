// Finger-reader users: header, templates and validity dates, the message
// codec that cuts a user into fragments and collects one, and the request of
// the two get commands.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "rdraccess/finger_identifiers.h"
#include "rdraccess/finger_time.h"
#include "rdraccess/payload.h"

namespace Tarnwick::RdrAccess {

// One 800-byte finger template; the library does not interpret its bytes.
// Biometric data: the record wipes its bytes when it ends.
class KYR_ML_TEMPLATE {
public:
    static constexpr int32_t KYR_LEN_ML_TEMPLATE = 800;

    KYR_ML_TEMPLATE() noexcept = default;
    KYR_ML_TEMPLATE(const KYR_ML_TEMPLATE&) = default;
    KYR_ML_TEMPLATE& operator=(const KYR_ML_TEMPLATE&) = default;
    ~KYR_ML_TEMPLATE();

    // Copies exactly 800 bytes; an array of any other length changes
    // nothing and returns false.
    bool Set(std::span<const uint8_t> aTemplate) noexcept;
    std::vector<uint8_t> Get() const;
    std::unique_ptr<KYR_ML_TEMPLATE> Clone() const;
    // Copies the 800 bytes; a null argument changes nothing.
    void Copy(const KYR_ML_TEMPLATE* other) noexcept;
    bool IsEquivalentTo(const KYR_ML_TEMPLATE& o) const noexcept { return str == o.str; }
    // Zeroes the bytes. Idempotent.
    void Clear() noexcept;

    std::array<uint8_t, KYR_LEN_ML_TEMPLATE> str{};
};

// The 46-byte header of a finger-reader user.
class KYR_ML_USER_HEADER {
public:
    static constexpr int32_t KYR_LEN_ML_USER_HEADER = 46;
    // The sequence number of a record that was never filled by the reader;
    // the first next-user request sends it.
    static constexpr uint16_t kNoSeqNum = 0xFFFF;

    // pEffective holds the local date and time of construction.
    KYR_ML_USER_HEADER();

    // The local wall-clock date and time now.
    static KYR_ML_DATE_TIME::DateTime LocalNow() noexcept;

    bool IsEquivalentTo(const KYR_ML_USER_HEADER& o) const noexcept;

    uint16_t seqNum = kNoSeqNum;
    KYR_ML_ID pID;
    bool bIsDirty = false;
    bool bIsNoFingerEnroll = false;
    bool bSecondFingerIsDuress = false;
    uint8_t templateCount = 2;
    uint8_t threshold = 0;
    uint8_t authority = 0;
    uint8_t timezone = 0;
    KYR_ML_DATE_TIME pEffective;
    KYR_ML_DATE_TIME pExpires;
};

// A finger-reader user: header and two templates.
class KYR_ML_USER {
public:
    static constexpr int32_t KYR_NUM_TEMPLATES = 2;
    static constexpr int32_t KYR_LEN_ML_USER =
        KYR_ML_USER_HEADER::KYR_LEN_ML_USER_HEADER +
        KYR_NUM_TEMPLATES * KYR_ML_TEMPLATE::KYR_LEN_ML_TEMPLATE;  // 1646

    std::unique_ptr<KYR_ML_USER> Clone() const { return std::make_unique<KYR_ML_USER>(*this); }
    // Header (sequence number included) and both templates.
    bool IsEquivalentTo(const KYR_ML_USER& o) const noexcept;

    KYR_ML_USER_HEADER pUserHeader;
    std::array<KYR_ML_TEMPLATE, KYR_NUM_TEMPLATES> pUserTemplate;
};

// The user message: assembled and cut into fragments for a put, collected
// from the reply fragments of a get and decoded once complete. Personal and
// biometric data.
//
// Collection never writes past the message: a reply fragment that would
// carry the collected length past the expected total (48 bytes for a
// header, 1648 for a full user), or one whose fragment number is not the
// one the codec expects, is refused with KYR_ERROR_RESPONSE and stores
// nothing. The host's record changes only in DecodeMessage.
class CKyrMLUser : public CKyrRspData {
public:
    static constexpr int32_t kOutHeaderLen = KYR_ML_USER_HEADER::KYR_LEN_ML_USER_HEADER + 1;  // 47
    static constexpr int32_t kOutFullLen = KYR_ML_USER::KYR_LEN_ML_USER + 1;                 // 1647
    static constexpr int32_t kInHeaderLen = KYR_ML_USER_HEADER::KYR_LEN_ML_USER_HEADER + 2;   // 48
    static constexpr int32_t kInFullLen = KYR_ML_USER::KYR_LEN_ML_USER + 2;                  // 1648
    static constexpr uint8_t kWhatHeaderOnly = 0x10;

    // sHeaderOnly is true only for the value 1; sMaxDataLen is the largest
    // payload of one fragment (at least 2).
    CKyrMLUser(KYR_ML_USER* sUser, int32_t sHeaderOnly, int32_t sMaxDataLen) noexcept;
    // Wipes the message buffer: it held a user's identifier and templates.
    ~CKyrMLUser() override;
    static std::unique_ptr<CKyrMLUser> GetNewInstance();

    // ---- sending
    // Assembles the outgoing message and fixes mTotalFragments.
    void BuildMessage() noexcept;
    // Size of the next slice: max - 1 in fragment 1, max later, or what remains.
    uint16_t GetLen() override;
    // Copies the next slice and advances the count of bytes sent.
    int32_t ToBinary(uint8_t* buf) override;
    bool IsCompletelyTransmitted() const noexcept;

    // ---- receiving
    // Appends one reply fragment (see the class comment for what it refuses).
    int32_t FromBinary(const uint8_t* buf) override;
    bool IsCompletelyReceived() const noexcept;
    // Decodes the complete message into the record: returns false and
    // changes nothing when the message is not complete. A header-only
    // decode clears the record's templates, so no template of a previous
    // user stays with this header.
    bool DecodeMessage() noexcept;

    // VerifyMLID on the header's identifier. Not called by ToBinary.
    void Verify() const;

    // The fragment number of the reply header just scanned; the command sets
    // it so that collection can refuse a fragment other than the one asked
    // for. Without it no fragment number is checked.
    void SetRxFragmentSource(std::function<int32_t()> source) { m_rxFragmentNum = std::move(source); }

    int32_t GetOverallMsgLen() const noexcept { return mOverallMsgLen; }
    int32_t GetBytesTransferred() const noexcept { return mBytesTransferred; }
    std::span<const uint8_t> GetMessage() const noexcept {
        return {mMsgBuf.data(), static_cast<size_t>(mOverallMsgLen)};
    }

    KYR_ML_USER* mUser;
    bool mbHeaderOnly;
    bool mbMessageBuilt = false;
    int32_t mOverallMsgLen = 0;
    int32_t mBytesTransferred = 0;
    int32_t mMLMsgFragMaxDataLen;

private:
    uint16_t SliceLen() const noexcept;

    std::array<uint8_t, kInFullLen> mMsgBuf{};
    std::function<int32_t()> m_rxFragmentNum;
};

// The request payload of the two get commands, sent in fragment 1 only: the
// identifier (get by identifier) or the sequence number of the record (get
// next), then the flag byte. Later request fragments carry no payload and the
// total-fragments digit '0'. Personal data (it names a user).
class CKyrMLUserReq : public CKyrCmdData {
public:
    static constexpr uint16_t KYR_ML_GET_USER_CMD_LEN = 27;
    static constexpr uint16_t KYR_ML_GET_NEXT_USER_CMD_LEN = 3;
    static constexpr uint8_t kFlagHeaderOnly = 0x10;
    static constexpr uint8_t kFlagModifiedOnly = 0x01;

    // Get by identifier. Flags are true only for the value 1.
    CKyrMLUserReq(const KYR_ML_ID* sID, int32_t sHeaderOnly, int32_t sModifiedOnly) noexcept;
    // Get next when sGetNext is 1: the sequence number comes from sUser.
    CKyrMLUserReq(const KYR_ML_ID* sID, int32_t sHeaderOnly, int32_t sModifiedOnly,
                  int32_t sGetNext, const KYR_ML_USER* sUser) noexcept;

    uint16_t GetLen() override;
    uint8_t GetAsciiTotalFragments() override { return mFragmentNum == 1 ? '1' : '0'; }
    // Writes the request in fragment 1 (an absent identifier or record is
    // sent as zeros, so exactly GetLen() bytes are written) and nothing later.
    int32_t ToBinary(uint8_t* buf) override;

    const KYR_ML_ID* mID;
    bool mbHeaderOnly;
    bool mbModifiedOnly;
    bool mbGetNext;
    const KYR_ML_USER* mUser;
};

}  // namespace Tarnwick::RdrAccess
