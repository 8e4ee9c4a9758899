#include "rdraccess/finger_reader_info.h"

#include <array>

#include "core/unknown_name.h"
#include "rdraccess/text_field.h"

namespace Tarnwick::RdrAccess {

namespace {

// FromBinary masks bit 7 off before comparing, so 59 and 187 both pass.
constexpr uint8_t kRespReaderInfo = 59;
constexpr uint16_t kTextLen = KYR_ML_INFO_TEXT::kLen;
constexpr uint16_t kMacLen = KYR_ML_MAC_ADDR::KYR_ML_MAC_ADDR_LEN;
constexpr uint16_t kReservedLen = 143;
// Bytes of the firmware text the flash version is read from.
constexpr size_t kFlashVersionChars = 5;

}  // namespace

// ---- Texts

std::string KYR_ML_INFO_TEXT::Get() const { return KyrLoadText(str); }

// A null pointer leaves the text unchanged. The explicit string_view picks the other overload;
// passing s itself would call this one again without end.
void KYR_ML_INFO_TEXT::Set(const char* s) {
    if (s != nullptr) Set(std::string_view(s));
}

void KYR_ML_INFO_TEXT::Set(std::string_view s) { KyrStoreText(str, s, kMaxChars); }

int32_t KYR_ML_PROM_DATE::GetFlashVersion() const noexcept { return FlashVersionOf(str); }

// Digits before the first point build the major number and those after it the minor; other
// characters are skipped. "2.05" gives 2 * 100 + 5 = 205, and "1.2" gives 102, not 120. Scanning
// stops at a zero byte, at the end of the span or after five characters, and text without digits
// yields 0.
int32_t KYR_ML_PROM_DATE::FlashVersionOf(std::span<const uint8_t> text) noexcept {
    int32_t major = 0;
    int32_t minor = 0;
    bool afterPoint = false;
    for (size_t i = 0; i < text.size() && i < kFlashVersionChars && text[i] != 0; ++i) {
        const uint8_t c = text[i];
        if (c == '.') {
            afterPoint = true;
        } else if (c >= '0' && c <= '9') {
            int32_t& part = afterPoint ? minor : major;
            part = part * 10 + (c - '0');
        }
    }
    return major * 100 + minor;
}

// The bytes 0x0A, 0x3F become "0A-3F": high nibble first, upper case, with a hyphen before each
// byte but the first.
std::string KYR_ML_MAC_ADDR::Get() const {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < addr.size(); ++i) {
        if (i != 0) out += '-';
        out += kHex[addr[i] >> 4];
        out += kHex[addr[i] & 0x0F];
    }
    return out;
}

// ---- Codec

CKyrMLReaderInfo::CKyrMLReaderInfo(KYR_ML_READER_INFO* info) noexcept : CKyrRspData(kLen), s(info) {}

std::unique_ptr<CKyrMLReaderInfo> CKyrMLReaderInfo::GetNewInstance() {
    return std::make_unique<CKyrMLReaderInfo>();
}

int32_t CKyrMLReaderInfo::FromBinary(const uint8_t* buf) {
    if (s == nullptr) return 1;
    if (buf == nullptr) return _SetError(kModule, __LINE__, KYR_ERROR_NULLBUFFER);
    if ((rspType & 0x7F) != kRespReaderInfo) return _SetError(kModule, __LINE__, KYR_ERROR_WRONGTYPE);
    if (rspLen < kLen) return _SetError(kModule, __LINE__, KYR_ERROR_SHORTRSP);

    // Decoded into a copy first: the record changes only once the whole
    // payload has been read.
    KYR_ML_READER_INFO r;
    InitRead(buf, kLen);
    r.readerInfoLen = GetWordBE();
    r.mlModel = static_cast<KYR_ML_MODEL>(GetByte());
    r.memoryConfig = static_cast<KYR_ML_MEM_CONFIG>(GetByte());
    Get(r.pPromDate.str.data(), kTextLen);
    Get(r.pmlModelName.str.data(), kTextLen);
    r.serialNumber = GetLongBE();
    r.userCapacity = GetWordBE();
    r.usersEnrolled = GetWordBE();
    r.sensorType = static_cast<KYR_ML_SENSOR_TYPE>(GetByte());
    r.maxUserTemplateCount = GetByte();
    r.templateSize = GetWordBE();
    r.sensorMemoryConfig = static_cast<KYR_ML_SENSOR_MEMORY_CONFIG>(GetByte());
    Get(r.pSensorFirmwareVersion.str.data(), kTextLen);
    Get(r.pMACAddress.addr.data(), kMacLen);
    r.boardRevison = GetByte();
    r.userDatabaseVersion = GetWordBE();
    r.ethernetEnabled = GetByte();
    Get(r.pBootLoaderVersion.str.data(), kTextLen);
    r.language = static_cast<KYR_LANGUAGE>(GetByte());
    r.accessOuputType = static_cast<KYR_ML_ACCESS_OUTPUT_TYPE>(GetByte());
    // Tested before the assignment, so a read past the window given to InitRead leaves *s
    // untouched.
    if (Overrun()) return _SetError(kModule, __LINE__, KYR_ERROR_SHORTRSP);
    *s = r;
    return 1;
}

int32_t CKyrMLReaderInfo::ToBinary(uint8_t* buf) {
    if (s == nullptr) return 1;
    if (buf == nullptr) return _SetError(kModule, __LINE__, KYR_ERROR_NULLBUFFER);
    Init(buf, kLen);
    PutBE16(s->readerInfoLen);
    // Enum fields go out as their low 8 bits, matching the single GetByte that reads them back.
    Put(static_cast<uint8_t>(s->mlModel & 0xFF));
    Put(static_cast<uint8_t>(s->memoryConfig & 0xFF));
    Put(s->pPromDate.str.data(), kTextLen);
    Put(s->pmlModelName.str.data(), kTextLen);
    PutBE32(s->serialNumber);
    PutBE16(s->userCapacity);
    PutBE16(s->usersEnrolled);
    Put(static_cast<uint8_t>(s->sensorType & 0xFF));
    Put(s->maxUserTemplateCount);
    PutBE16(s->templateSize);
    Put(static_cast<uint8_t>(s->sensorMemoryConfig & 0xFF));
    Put(s->pSensorFirmwareVersion.str.data(), kTextLen);
    Put(s->pMACAddress.addr.data(), kMacLen);
    Put(s->boardRevison);
    PutBE16(s->userDatabaseVersion);
    Put(static_cast<uint8_t>(s->ethernetEnabled & 0xFF));
    Put(s->pBootLoaderVersion.str.data(), kTextLen);
    Put(static_cast<uint8_t>(s->language & 0xFF));
    Put(static_cast<uint8_t>(s->accessOuputType & 0xFF));
    // The 143 reserved bytes close the layout; FromBinary stops before them.
    Skip(kReservedLen);
    return 1;
}

const char* KyrMLModelName(int32_t model) noexcept {
    static constexpr std::array<const char*, KYR_ML_B7 + 1> kNames = {"A1", "A2", "A3", "A4", "A5", "A6", "A7",
                                                                     "B1", "B2", "B3", "B4", "B5", "B6", "B7"};
    if (model < 0 || static_cast<size_t>(model) >= kNames.size()) return KyrUnknownName(model);
    return kNames[static_cast<size_t>(model)];
}

}  // namespace Tarnwick::RdrAccess
