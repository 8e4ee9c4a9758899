// The finger reader's setup record and its 256-byte codec.
#include "rdraccess/finger_setup.h"

#include <algorithm>
#include <cstring>

#include "rdraccess/text_field.h"
#include "rdraccess/globals.h"
#include "rdraccess/validators.h"

namespace Tarnwick::RdrAccess {

namespace {

constexpr uint8_t kReplyGetSetup = 55;
// Bytes 0 to 167 hold the fields; the reserved area runs from 168 to the end of the image.
constexpr size_t kReservedStart = KYR_ML_SETUP::kSetupDataLen;  // 168

// Ties the lengths together at compile time: 168 field bytes plus 88 reserved bytes make 256, so
// growing the fields means shrinking the reserved area by as much.
static_assert(kReservedStart + KYR_ML_SETUP::KYR_ML_LEN_SETUP_RESERVED ==
              KYR_ML_SETUP::KYR_ML_LEN_SETUP);

// Cursor over the 256-byte image, 16- and 32-bit values high byte first.
class BigEndianWriter {
public:
    // The cursor has no end pointer, so the caller must supply room for everything it writes.
    explicit BigEndianWriter(uint8_t* out) noexcept : m_p(out) {}
    // Keeps the low 8 bits, which lets Word pass its whole value for the second byte.
    void Byte(uint32_t v) noexcept { *m_p++ = static_cast<uint8_t>(v); }
    // 0x1234 goes out as 0x12, then 0x34.
    void Word(uint16_t v) noexcept {
        Byte(v >> 8);
        Byte(v);
    }
    // 0x12345678 goes out as the words 0x1234 and 0x5678.
    void Long(uint32_t v) noexcept {
        Word(static_cast<uint16_t>(v >> 16));
        Word(static_cast<uint16_t>(v));
    }
    // N comes from the array type, so resizing a record's array shifts the fields behind it in the
    // image.
    template <size_t N>
    void Bytes(const std::array<uint8_t, N>& a) noexcept {
        std::memcpy(m_p, a.data(), N);
        m_p += N;
    }

private:
    uint8_t* m_p;
};

// Mirror of BigEndianWriter over a read-only image. It checks no length, so the caller has to
// establish the size first, as FromBinary does through rspLen.
class BigEndianReader {
public:
    explicit BigEndianReader(const uint8_t* in) noexcept : m_p(in) {}
    uint8_t Byte() noexcept { return *m_p++; }
    // The high byte is read in a statement of its own because the operands of | have no fixed
    // evaluation order; two Byte calls in one expression could swap the bytes.
    uint16_t Word() noexcept {
        const uint16_t hi = Byte();
        return static_cast<uint16_t>(hi << 8 | Byte());
    }
    // Holding hi as uint32_t keeps the shift by 16 unsigned; a uint16_t would be promoted to a
    // signed int first.
    uint32_t Long() noexcept {
        const uint32_t hi = Word();
        return hi << 16 | Word();
    }
    template <size_t N>
    void Bytes(std::array<uint8_t, N>& a) noexcept {
        std::memcpy(a.data(), m_p, N);
        m_p += N;
    }

private:
    const uint8_t* m_p;
};

// Writes the record's fields in layout order; the reserved area stays as it is.
void WriteLayout(const KYR_ML_SETUP& r, uint8_t* out) noexcept {
    // No offset is named here: a field's place is the sum of the sizes written before it. Adding,
    // removing or resizing a field moves those that follow, so ReadLayout and kSetupDataLen have
    // to change in step.
    BigEndianWriter w(out);
    w.Word(r.setupDataLen);
    // The passwords enter the encoded image here, which is why Dispose wipes raw as well.
    for (const KYR_ML_PASSWORD& pw : r.passwords) w.Bytes(pw.pwd);
    w.Word(r.threshold);
    w.Byte(r.idLength);
    w.Byte(static_cast<uint32_t>(r.secondaryFingerMode));
    w.Byte(r.numberOfTries);
    w.Word(r.autoResumeTimeout);
    w.Bytes(r.readyStr.str);
    w.Byte(static_cast<uint32_t>(r.beeperEnable));
    w.Byte(static_cast<uint32_t>(r.extLED));
    w.Byte(static_cast<uint32_t>(r.extBell));
    w.Byte(r.readerAddr);
    w.Byte(static_cast<uint32_t>(r.commType));
    w.Byte(static_cast<uint32_t>(r.baudRate));
    w.Bytes(r.ipAddress.ipAddr);
    w.Bytes(r.subnetMask.ipAddr);
    w.Word(r.facilityCode);
    w.Byte(static_cast<uint32_t>(r.outputMode));
    w.Word(r.cardSynthFmt);
    w.Word(r.cardOutFmt);
    // The whole array is written, whatever its entries hold, which keeps the options behind it at
    // a fixed offset.
    for (uint16_t f : r.pCardInFmts.pCardFmt) w.Word(f);
    w.Byte(r.idOverflowOption);
    w.Byte(r.idUnknownOption);
    w.Byte(r.bioRejectOption);
    w.Byte(r.duressOption);
    w.Word(r.idUnknownValue);
    w.Word(r.bioRejectValue);
    w.Word(r.duressValue);
    w.Bytes(r.pGatewayAddr.ipAddr);
    w.Word(r.siteCode);
    w.Word(r.companyCode);
    // The one 32-bit number in the layout; the other multi-byte numbers are 16 bits wide.
    w.Long(r.expiry);
    w.Word(r.issueCode);
    w.Byte(r.iClassFormat);
    w.Byte(r.iClassCompression);
    w.Bytes(r.piClassApp16Screen.pScreen);
    w.Bytes(r.piClassApp2Screen.pScreen);
    w.Byte(static_cast<uint32_t>(r.DESFireCompression));
    w.Byte(static_cast<uint32_t>(r.DESFireCommunication));
    w.Byte(static_cast<uint32_t>(r.DESFireCardType));
    w.Byte(static_cast<uint32_t>(r.B5Type));
    w.Byte(static_cast<uint32_t>(r.MifareStdCompression));
    w.Byte(r.MifareUseMAD);
    w.Word(r.lockOpenTimeout);
}

// Must take the fields in WriteLayout's exact order and widths, since one missed byte would shift
// all later values. Values are stored as received: the casts to enum types do no range check, and
// Verify runs when encoding.
void ReadLayout(KYR_ML_SETUP& r, const uint8_t* in) noexcept {
    BigEndianReader g(in);
    // Keeps the length the reader reported; ToBinary replaces it with 168 before sending.
    r.setupDataLen = g.Word();
    for (KYR_ML_PASSWORD& pw : r.passwords) g.Bytes(pw.pwd);
    r.threshold = g.Word();
    r.idLength = g.Byte();
    r.secondaryFingerMode = static_cast<KYR_SEC_FINGER_MODE>(g.Byte());
    r.numberOfTries = g.Byte();
    r.autoResumeTimeout = g.Word();
    g.Bytes(r.readyStr.str);
    r.beeperEnable = static_cast<KYR_BEEPER_ENABLE_TYPE>(g.Byte());
    r.extLED = static_cast<KYR_EXT_LED_TYPE>(g.Byte());
    r.extBell = static_cast<KYR_EXT_BELL_TYPE>(g.Byte());
    r.readerAddr = g.Byte();
    r.commType = static_cast<KYR_ML_COMM_TYPE>(g.Byte());
    r.baudRate = static_cast<KYR_ML_BAUD_TYPE>(g.Byte());
    g.Bytes(r.ipAddress.ipAddr);
    g.Bytes(r.subnetMask.ipAddr);
    r.facilityCode = g.Word();
    r.outputMode = static_cast<KYR_ML_OUTPUT_MODE_TYPE>(g.Byte());
    r.cardSynthFmt = g.Word();
    r.cardOutFmt = g.Word();
    for (uint16_t& f : r.pCardInFmts.pCardFmt) f = g.Word();
    r.idOverflowOption = g.Byte();
    r.idUnknownOption = g.Byte();
    r.bioRejectOption = g.Byte();
    r.duressOption = g.Byte();
    r.idUnknownValue = g.Word();
    r.bioRejectValue = g.Word();
    r.duressValue = g.Word();
    g.Bytes(r.pGatewayAddr.ipAddr);
    r.siteCode = g.Word();
    r.companyCode = g.Word();
    r.expiry = g.Long();
    r.issueCode = g.Word();
    r.iClassFormat = g.Byte();
    r.iClassCompression = g.Byte();
    g.Bytes(r.piClassApp16Screen.pScreen);
    g.Bytes(r.piClassApp2Screen.pScreen);
    r.DESFireCompression = static_cast<KYR_ML_DESFIRE_COMPRESSION>(g.Byte());
    r.DESFireCommunication = static_cast<KYR_ML_DESFIRE_COMMUNICATION>(g.Byte());
    r.DESFireCardType = static_cast<KYR_ML_DESFIRE_CARDTYPE>(g.Byte());
    r.B5Type = static_cast<KYR_ML_MIFARE_TYPE>(g.Byte());
    r.MifareStdCompression = static_cast<KYR_ML_MIFARESTD_COMPRESSION>(g.Byte());
    r.MifareUseMAD = g.Byte();
    r.lockOpenTimeout = g.Word();
}

}  // namespace

// ---------------------------------------------------------------- record

KYR_ML_SETUP::KYR_ML_SETUP() {
    // Seeds the first byte of each password from the shared defaults. Each load is atomic by
    // itself, but relaxed order does not promise one consistent set if another thread is changing
    // the defaults meanwhile.
    for (size_t i = 0; i < passwords.size(); ++i) {
        const uint8_t c = CKyrGlobals::mlSetupDefaultPasswords[i].load(std::memory_order_relaxed);
        passwords[i].pwd[0] = c;
    }
}

KYR_ML_SETUP::~KYR_ML_SETUP() { Dispose(); }

// raw is wiped along with the passwords because it keeps the last encoded or received image, which
// contains them. The other fields keep their values. The destructor calls this too, so after an
// explicit call the wipe is simply repeated.
void KYR_ML_SETUP::Dispose() noexcept {
    KyrWipe(raw);
    for (KYR_ML_PASSWORD& pw : passwords) KyrWipe(pw.pwd);
}

// Compares the settings, not the image: raw and setupDataLen are left out, so a decoded record can
// equal one that was never encoded. A new field has to be added here by hand, or a difference in
// it goes unnoticed.
bool KYR_ML_SETUP::IsEquivalentTo(const KYR_ML_SETUP& o) const noexcept {
    for (size_t i = 0; i < passwords.size(); ++i) {
        if (!passwords[i].IsEquivalentTo(o.passwords[i])) return false;
    }
    return threshold == o.threshold && idLength == o.idLength &&
           secondaryFingerMode == o.secondaryFingerMode && numberOfTries == o.numberOfTries &&
           autoResumeTimeout == o.autoResumeTimeout && readyStr.IsEquivalentTo(o.readyStr) &&
           extLED == o.extLED && extBell == o.extBell && readerAddr == o.readerAddr &&
           commType == o.commType && baudRate == o.baudRate &&
           ipAddress.IsEquivalentTo(o.ipAddress) && subnetMask.IsEquivalentTo(o.subnetMask) &&
           facilityCode == o.facilityCode && outputMode == o.outputMode &&
           cardSynthFmt == o.cardSynthFmt && cardOutFmt == o.cardOutFmt &&
           pCardInFmts.IsEquivalentTo(o.pCardInFmts) && idOverflowOption == o.idOverflowOption &&
           idUnknownOption == o.idUnknownOption && bioRejectOption == o.bioRejectOption &&
           duressOption == o.duressOption && idUnknownValue == o.idUnknownValue &&
           bioRejectValue == o.bioRejectValue && duressValue == o.duressValue &&
           beeperEnable == o.beeperEnable && pGatewayAddr.IsEquivalentTo(o.pGatewayAddr) &&
           siteCode == o.siteCode && companyCode == o.companyCode && expiry == o.expiry &&
           issueCode == o.issueCode && iClassFormat == o.iClassFormat &&
           iClassCompression == o.iClassCompression &&
           piClassApp16Screen.IsEquivalentTo(o.piClassApp16Screen) &&
           piClassApp2Screen.IsEquivalentTo(o.piClassApp2Screen) &&
           DESFireCompression == o.DESFireCompression &&
           DESFireCommunication == o.DESFireCommunication &&
           DESFireCardType == o.DESFireCardType && B5Type == o.B5Type &&
           MifareStdCompression == o.MifareStdCompression && MifareUseMAD == o.MifareUseMAD &&
           lockOpenTimeout == o.lockOpenTimeout;
}

// ---------------------------------------------------------------- codec

CKyrMLSetup::CKyrMLSetup(KYR_ML_SETUP* rec) noexcept : CKyrRspData(kLen), s(rec) {
    // The payload carries passwords, hence the secret marking.
    SetSensitivity(KYR_PAYLOAD_SECRET);
}

// The instance has no record, so its conversions return 1 without touching a buffer.
std::unique_ptr<CKyrMLSetup> CKyrMLSetup::GetNewInstance() {
    return std::make_unique<CKyrMLSetup>(nullptr);
}

// Hands fields to their validators in layout order. Fields with no line here, such as the facility
// code, the card formats and the gateway address, are encoded as they stand. The subnet mask goes
// through the same check as the IP address.
void CKyrMLSetup::Verify() const {
    if (s == nullptr) return;
    const KYR_ML_SETUP& r = *s;
    for (const KYR_ML_PASSWORD& pw : r.passwords) VerifyMLPassword(pw.pwd);
    VerifyThreshold(r.threshold);
    VerifyMLIDLength(r.idLength);
    VerifySecFingerMode(r.secondaryFingerMode);
    VerifyMLNumTries(r.numberOfTries);
    VerifyAutoResume(r.autoResumeTimeout);
    VerifyMLReadyString(r.readyStr.str);
    VerifyBeeperEnable(r.beeperEnable);
    VerifyExtLED(r.extLED);
    VerifyExtBell(r.extBell);
    VerifyMLReaderAddr(r.readerAddr);
    VerifyMLComm(r.commType);
    VerifyMLBaud(r.baudRate);
    VerifyIPAddr(r.ipAddress);
    VerifyIPAddr(r.subnetMask);
    VerifyMLOutputMode(r.outputMode);
    VerifyMLIDOverflowOption(r.idOverflowOption);
    VerifyMLIDUnknownOption(r.idUnknownOption);
    VerifyMLBioRejectOption(r.bioRejectOption);
    VerifyMLDuressOption(r.duressOption);
    VerifyMLIClassFormat(r.iClassFormat);
    VerifyMLIClassCompression(r.iClassCompression);
}

int32_t CKyrMLSetup::ToBinary(uint8_t* buf) {
    if (s == nullptr) return 1;
    if (buf == nullptr) return _SetError(kModule, __LINE__, KYR_ERROR_NULLBUFFER);
    // Runs before the record or the buffer is changed, so a validator that throws leaves both as
    // they were.
    Verify();
    KYR_ML_SETUP& r = *s;
    // Overrides whatever FromBinary or the caller left in the field.
    r.setupDataLen = KYR_ML_SETUP::kSetupDataLen;
    // Encoding goes into the record's own image first and is copied to buf afterwards, so raw
    // matches what is sent.
    WriteLayout(r, r.raw.data());
    // WriteLayout stops at byte 168; clearing the rest keeps old contents of raw out of the
    // message.
    std::fill(r.raw.begin() + kReservedStart, r.raw.end(), uint8_t{0});
    std::memcpy(buf, r.raw.data(), kLen);
    Init(buf, kLen);
    // The bytes were copied in directly rather than through Put, so the count is set by hand.
    count = kLen;
    return 1;
}

int32_t CKyrMLSetup::FromBinary(const uint8_t* buf) {
    if (s == nullptr) return 1;
    if (buf == nullptr) return _SetError(kModule, __LINE__, KYR_ERROR_NULLBUFFER);
    // Bit 7 of the received code is ignored.
    if ((rspType & 0x7F) != kReplyGetSetup) return _SetError(kModule, __LINE__, KYR_ERROR_WRONGTYPE);
    // This check is what makes the fixed-size copy and the unchecked reader below valid.
    if (rspLen < kLen) return _SetError(kModule, __LINE__, KYR_ERROR_SHORTRSP);

    // Decode into a copy and commit it once every field was read.
    KYR_ML_SETUP t(*s);
    // The fields are parsed from the copied image, so raw and the decoded values agree.
    std::memcpy(t.raw.data(), buf, kLen);
    ReadLayout(t, t.raw.data());
    // Received reserved bytes are not kept; raw ends in zeros, as it does after ToBinary.
    std::fill(t.raw.begin() + kReservedStart, t.raw.end(), uint8_t{0});
    *s = t;
    // t holds the passwords up to this point; its destructor wipes them on return.
    return 1;
}

}  // namespace Tarnwick::RdrAccess
