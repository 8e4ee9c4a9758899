// Finger-reader users: records, the user message codec and the get request.
#include "rdraccess/finger_user.h"

#include <algorithm>
#include <cstring>
#include <chrono>
#include <ctime>

#include "core/local_time.h"
#include "rdraccess/text_field.h"
#include "rdraccess/validators.h"

namespace Tarnwick::RdrAccess {

namespace {

constexpr uint8_t kReplyGetUserByID = 50;
constexpr uint8_t kReplyGetNextUser = 51;
constexpr size_t kTemplateLen = KYR_ML_TEMPLATE::KYR_LEN_ML_TEMPLATE;
constexpr size_t kIdLen = KYR_ML_ID::KYR_ML_LEN_ID;

// Flag byte of the user message: bits 0 to 2 the three flags, from bit 3 the
// template count.
uint8_t PackFlags(const KYR_ML_USER_HEADER& h) noexcept {
    // A dirty user with a duress second finger and two templates packs to 0x01 | 0x04 | (2 << 3) =
    // 0x15.
    return static_cast<uint8_t>((h.bIsDirty ? 0x01 : 0) | (h.bIsNoFingerEnroll ? 0x02 : 0) |
                                (h.bSecondFingerIsDuress ? 0x04 : 0) |
                                ((h.templateCount & 0x1F) << 3));
}

}  // namespace

// ---------------------------------------------------------------- template

KYR_ML_TEMPLATE::~KYR_ML_TEMPLATE() { Clear(); }

// The destructor runs this too, so template data does not linger in released memory.
void KYR_ML_TEMPLATE::Clear() noexcept { KyrWipe(str); }

bool KYR_ML_TEMPLATE::Set(std::span<const uint8_t> aTemplate) noexcept {
    // A template of another length is refused whole, neither padded nor cut, and the old contents
    // stay.
    if (aTemplate.size() != str.size()) return false;
    std::copy(aTemplate.begin(), aTemplate.end(), str.begin());
    return true;
}

std::vector<uint8_t> KYR_ML_TEMPLATE::Get() const { return {str.begin(), str.end()}; }

std::unique_ptr<KYR_ML_TEMPLATE> KYR_ML_TEMPLATE::Clone() const {
    return std::make_unique<KYR_ML_TEMPLATE>(*this);
}

void KYR_ML_TEMPLATE::Copy(const KYR_ML_TEMPLATE* other) noexcept {
    // A null source is ignored and the current template kept.
    if (other != nullptr) str = other->str;
}

// ---------------------------------------------------------------- header and user

KYR_ML_USER_HEADER::KYR_ML_USER_HEADER() { pEffective.SetDateTime(LocalNow()); }

KYR_ML_DATE_TIME::DateTime KYR_ML_USER_HEADER::LocalNow() noexcept {
    const auto now = std::chrono::system_clock::now();
    const std::time_t secs = std::chrono::system_clock::to_time_t(now);
    // The wall-clock offset of this moment, daylight saving included.
    const auto wall = std::chrono::time_point_cast<KYR_ML_DATE_TIME::Ticks>(
        now + std::chrono::seconds(local_time::UtcOffsetSeconds(secs)));
    return KYR_ML_DATE_TIME::DateTime(wall.time_since_epoch());
}

// The sequence number counts as well, so two otherwise identical users with different numbers are
// not equivalent.
bool KYR_ML_USER_HEADER::IsEquivalentTo(const KYR_ML_USER_HEADER& o) const noexcept {
    return seqNum == o.seqNum && pID.pStr == o.pID.pStr && bIsDirty == o.bIsDirty &&
           bIsNoFingerEnroll == o.bIsNoFingerEnroll &&
           bSecondFingerIsDuress == o.bSecondFingerIsDuress && templateCount == o.templateCount &&
           threshold == o.threshold && authority == o.authority && timezone == o.timezone &&
           pEffective == o.pEffective && pExpires == o.pExpires;
}

bool KYR_ML_USER::IsEquivalentTo(const KYR_ML_USER& o) const noexcept {
    return pUserHeader.IsEquivalentTo(o.pUserHeader) &&
           pUserTemplate[0].IsEquivalentTo(o.pUserTemplate[0]) &&
           pUserTemplate[1].IsEquivalentTo(o.pUserTemplate[1]);
}

// ---------------------------------------------------------------- message codec

CKyrMLUser::CKyrMLUser(KYR_ML_USER* sUser, int32_t sHeaderOnly, int32_t sMaxDataLen) noexcept
    : CKyrRspData(0),
      mUser(sUser),
      mbHeaderOnly(sHeaderOnly == 1),
      mMLMsgFragMaxDataLen(std::max<int32_t>(sMaxDataLen, 2)) {
    // The message holds a user's ID and, unless it is header-only, the templates, hence the
    // personal marking.
    SetSensitivity(KYR_PAYLOAD_PERSONAL);
}

// The buffer keeps the assembled ID and templates after the transfer has ended, so it is wiped
// with the codec.
CKyrMLUser::~CKyrMLUser() { KyrWipe(mMsgBuf); }

std::unique_ptr<CKyrMLUser> CKyrMLUser::GetNewInstance() {
    // There is no user to send or fill; the limit of 1 is raised to 2 by the constructor.
    return std::make_unique<CKyrMLUser>(nullptr, 0, 1);
}

void CKyrMLUser::Verify() const {
    if (mUser != nullptr) VerifyMLID(mUser->pUserHeader.pID.pStr);
}

// Lays out the whole outgoing message, which ToBinary then cuts into fragments. It begins with a
// one-byte header-only marker and has no sequence number, whereas the form DecodeMessage reads
// begins with a two-byte sequence number, so the fields behind differ by one in offset.
void CKyrMLUser::BuildMessage() noexcept {
    std::fill(mMsgBuf.begin(), mMsgBuf.end(), uint8_t{0});
    mOverallMsgLen = 0;
    if (mUser != nullptr) {
        const KYR_ML_USER_HEADER& h = mUser->pUserHeader;
        uint8_t* p = mMsgBuf.data();
        *p++ = mbHeaderOnly ? kWhatHeaderOnly : 0x00;
        std::memcpy(p, h.pID.pStr.data(), kIdLen);
        p += kIdLen;
        *p++ = PackFlags(h);
        *p++ = h.threshold;
        *p++ = h.authority;
        *p++ = h.timezone;
        std::memcpy(p, h.pEffective.pArray.data(), h.pEffective.pArray.size());
        p += h.pEffective.pArray.size();
        std::memcpy(p, h.pExpires.pArray.data(), h.pExpires.pArray.size());
        p += h.pExpires.pArray.size();
        if (!mbHeaderOnly) {
            for (const KYR_ML_TEMPLATE& t : mUser->pUserTemplate) {
                std::memcpy(p, t.str.data(), kTemplateLen);
                p += kTemplateLen;
            }
        }
        // Measured from the pointer, so it follows what was really written; with no user it stays
        // 0.
        mOverallMsgLen = static_cast<int32_t>(p - mMsgBuf.data());
    }
    // The 1 is the command code that fragment 1 also carries.
    const int32_t k = (mOverallMsgLen + 1 + mMLMsgFragMaxDataLen - 1) / mMLMsgFragMaxDataLen;
    // The division rounds up: 25 message bytes at 10 per fragment give (25 + 1 + 9) / 10 = 3
    // fragments, carrying 9, 10 and 6 bytes. An empty message still counts as one fragment.
    mTotalFragments = static_cast<uint8_t>(std::clamp<int32_t>(k, 1, 207));
    // While this is set the buffer is reused, so later changes to the user do not reach the
    // message.
    mbMessageBuilt = true;
}

uint16_t CKyrMLUser::SliceLen() const noexcept {
    // Fragment 1 gives up one byte to the command code. The constructor's minimum of 2 leaves it
    // at least one data byte, so the transfer can advance.
    const int32_t room = mFragmentNum <= 1 ? mMLMsgFragMaxDataLen - 1 : mMLMsgFragMaxDataLen;
    // Held at 0 or above because the result is narrowed to an unsigned 16-bit length.
    const int32_t left = std::max<int32_t>(mOverallMsgLen - mBytesTransferred, 0);
    return static_cast<uint16_t>(std::min(room, left));
}

// Ask for the length before calling ToBinary: that call advances mBytesTransferred, after which
// this returns the size of the slice that follows.
uint16_t CKyrMLUser::GetLen() {
    if (!mbMessageBuilt) BuildMessage();
    return SliceLen();
}

int32_t CKyrMLUser::ToBinary(uint8_t* buf) {
    if (buf == nullptr) return _SetError(kModule, __LINE__, KYR_ERROR_NULLBUFFER);
    if (!mbMessageBuilt) BuildMessage();
    if (IsCompletelyTransmitted()) return 1;
    const uint16_t n = SliceLen();
    std::memcpy(buf, mMsgBuf.data() + mBytesTransferred, n);
    len = n;
    // The position moves on with the copy, so repeating the call sends the next slice, not the
    // same one again.
    mBytesTransferred += n;
    return 1;
}

bool CKyrMLUser::IsCompletelyTransmitted() const noexcept {
    // The nonzero test keeps an unbuilt message from looking finished, since 0 >= 0 would hold.
    return mOverallMsgLen != 0 && mBytesTransferred >= mOverallMsgLen;
}

// Collects one fragment and leaves the user untouched; DecodeMessage unpacks the fields once
// IsCompletelyReceived holds. The checks come before the copy, so a refused fragment changes
// neither the buffer nor the byte count.
int32_t CKyrMLUser::FromBinary(const uint8_t* buf) {
    if (buf == nullptr) return _SetError(kModule, __LINE__, KYR_ERROR_NULLBUFFER);
    // The expected total is set on first use and depends on mbHeaderOnly, not on the received
    // data.
    if (mOverallMsgLen == 0) mOverallMsgLen = mbHeaderOnly ? kInHeaderLen : kInFullLen;
    // The number is compared just when a callback that supplies it has been set.
    if (m_rxFragmentNum && m_rxFragmentNum() != mFragmentNum) {
        return _SetError(kModule, __LINE__, KYR_ERROR_RESPONSE);
    }
    // The type is tested on the first fragment alone, and both user replies are unpacked with the
    // same layout.
    if (mFragmentNum == 1 && rspType != kReplyGetUserByID && rspType != kReplyGetNextUser) {
        return _SetError(kModule, __LINE__, KYR_ERROR_WRONGTYPE);
    }
    // Summed in 64 bits so the addition cannot wrap, then held to the expected total so the
    // message cannot grow past it.
    if (static_cast<int64_t>(mBytesTransferred) + rspLen > mOverallMsgLen) {
        return _SetError(kModule, __LINE__, KYR_ERROR_RESPONSE);
    }
    std::memcpy(mMsgBuf.data() + mBytesTransferred, buf, rspLen);
    mBytesTransferred += rspLen;
    return 1;
}

bool CKyrMLUser::IsCompletelyReceived() const noexcept {
    return mOverallMsgLen != 0 && mBytesTransferred >= mOverallMsgLen;
}

bool CKyrMLUser::DecodeMessage() noexcept {
    if (mUser == nullptr || !IsCompletelyReceived()) return false;
    KYR_ML_USER_HEADER& h = mUser->pUserHeader;
    const uint8_t* p = mMsgBuf.data();
    // High byte first: 0x01, 0x2C gives 300.
    h.seqNum = static_cast<uint16_t>(p[0] << 8 | p[1]);
    p += 2;
    std::memcpy(h.pID.pStr.data(), p, kIdLen);
    p += kIdLen;
    const uint8_t flags = *p++;
    h.bIsDirty = (flags & 0x01) != 0;
    h.bIsNoFingerEnroll = (flags & 0x02) != 0;
    h.bSecondFingerIsDuress = (flags & 0x04) != 0;
    h.templateCount = static_cast<uint8_t>((flags >> 3) & 0x03);
    h.threshold = *p++;
    h.authority = *p++;
    h.timezone = *p++;
    std::memcpy(h.pEffective.pArray.data(), p, h.pEffective.pArray.size());
    p += h.pEffective.pArray.size();
    std::memcpy(h.pExpires.pArray.data(), p, h.pExpires.pArray.size());
    p += h.pExpires.pArray.size();
    for (KYR_ML_TEMPLATE& t : mUser->pUserTemplate) {
        // A header-only reply carries no templates; clearing them keeps an earlier user's
        // templates from being paired with the new header.
        if (mbHeaderOnly) {
            t.Clear();
        } else {
            std::memcpy(t.str.data(), p, kTemplateLen);
            p += kTemplateLen;
        }
    }
    return true;
}

// ---------------------------------------------------------------- request

CKyrMLUserReq::CKyrMLUserReq(const KYR_ML_ID* sID, int32_t sHeaderOnly,
                             int32_t sModifiedOnly) noexcept
    : CKyrMLUserReq(sID, sHeaderOnly, sModifiedOnly, 0, nullptr) {}

// sID and sUser are kept as pointers and read in ToBinary, so both must outlive the request. The
// options are switched on by the value 1 alone; another nonzero number counts as off.
CKyrMLUserReq::CKyrMLUserReq(const KYR_ML_ID* sID, int32_t sHeaderOnly, int32_t sModifiedOnly,
                             int32_t sGetNext, const KYR_ML_USER* sUser) noexcept
    : CKyrCmdData(sGetNext == 1 ? KYR_ML_GET_NEXT_USER_CMD_LEN : KYR_ML_GET_USER_CMD_LEN),
      mID(sID),
      mbHeaderOnly(sHeaderOnly == 1),
      mbModifiedOnly(sModifiedOnly == 1),
      mbGetNext(sGetNext == 1),
      mUser(sUser) {
    mTotalFragments = mbHeaderOnly ? 1 : 3;
    SetSensitivity(KYR_PAYLOAD_PERSONAL);
}

// Fragments after the first have no payload, so their length is 0 and ToBinary writes nothing for
// them.
uint16_t CKyrMLUserReq::GetLen() {
    if (mFragmentNum != 1) return 0;
    return mbGetNext ? KYR_ML_GET_NEXT_USER_CMD_LEN : KYR_ML_GET_USER_CMD_LEN;
}

int32_t CKyrMLUserReq::ToBinary(uint8_t* buf) {
    if (buf == nullptr) return _SetError(kModule, __LINE__, KYR_ERROR_NULLBUFFER);
    if (mFragmentNum != 1) return 1;
    uint8_t* p = buf;
    if (mbGetNext) {
        // The get-next form sends two sequence bytes in place of the ID, and kNoSeqNum when there
        // is no user to continue from.
        const uint16_t seq = mUser != nullptr ? mUser->pUserHeader.seqNum : KYR_ML_USER_HEADER::kNoSeqNum;
        *p++ = static_cast<uint8_t>(seq >> 8);
        *p++ = static_cast<uint8_t>(seq);
    } else {
        if (mID != nullptr) {
            std::memcpy(p, mID->pStr.data(), kIdLen);
        } else {
            // A missing ID is sent as zeros, which keeps the flag byte in its place.
            std::memset(p, 0, kIdLen);
        }
        p += kIdLen;
    }
    *p++ = static_cast<uint8_t>((mbHeaderOnly ? kFlagHeaderOnly : 0) |
                                (mbModifiedOnly ? kFlagModifiedOnly : 0));
    return 1;
}

}  // namespace Tarnwick::RdrAccess
