#include "rdraccess/reader_info.h"

#include <array>

#include "core/unknown_name.h"
namespace Tarnwick::RdrAccess {

namespace {


// Field widths of the layouts.
constexpr uint16_t kIdLen = KYR_ID::KYR_LEN_ID;
constexpr uint16_t kTemplateLen = KYR_TEMPLATE::KYR_LEN_TEMPLATE;
constexpr uint16_t kMessageLen = KYR_MESSAGE_TEXT::KYR_LEN_MESSAGE;
constexpr uint16_t kPromDateLen = KYR_PROM_DATE::KYR_LEN_PROM_DATE;
constexpr uint16_t kPromNameLen = KYR_PROM_NAME::KYR_LEN_PROM_NAME;
constexpr int kConfigLen = KYR_CONFIG_TEXT::KYR_LEN_CONFIG_TEXT;
// Closing bytes of the reader information that are not decoded into a field; they are kept only in
// raw.
constexpr uint16_t kReservedLen = 32;

constexpr uint16_t kInfoLen = KYR_READER_INFO::KYR_LEN_READER_INFO;
constexpr int kOffDate = 2;  // offset of the date inside the reader information

// Bytes that mark a date field carrying a two-byte prefix.
constexpr uint8_t kDatePrefix0 = 126;  // '~'
constexpr uint8_t kDatePrefix1 = 99;   // 'c'

// Bit 7 of the memory byte. When it is clear, the two extension bytes count as 0 in both
// directions, whatever they hold.
constexpr uint8_t kMemoryExtended = 0x80;

// Reply codes are compared on their low 7 bits.
bool IsLowSevenBits(uint8_t rspType, KYR_RESPONSE_TYPE code) { return (rspType & 0x7F) == code; }

// The number the C library's atoi would read from `text`, looking at no more
// than `width` bytes: leading white space, an optional sign, then digits up
// to the first other byte. No digits give 0.
int32_t ParseBoundedInt(const uint8_t* text, int width) {
    // One index runs through all three scans and is tested against width before each access, so
    // the text needs no terminating zero. With width 5, "10960" gives 10960 and " -12x" gives -12.
    int i = 0;
    while (i < width && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < width && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    int64_t value = 0;  // at most `width` digits: no overflow for the widths used
    while (i < width && text[i] >= '0' && text[i] <= '9') {
        value = value * 10 + (text[i] - '0');
        ++i;
    }
    return static_cast<int32_t>(negative ? -value : value);
}

// The model a reader reports is refined by its configuration text.
KYR_MODEL CorrectModel(KYR_MODEL model, const uint8_t* config) {
    // Compares three bytes without a length check. The number read below reaches position 8, so
    // config must hold at least nine bytes.
    auto startsWith = [config](const char* three) {
        return config[0] == static_cast<uint8_t>(three[0]) &&
               config[1] == static_cast<uint8_t>(three[1]) &&
               config[2] == static_cast<uint8_t>(three[2]);
    };
    if (model == KYR_MODEL_ROBIN && startsWith("QVM")) return KYR_MODEL_SWIFT;
    if (model == KYR_MODEL_LARK && startsWith("JWN")) {
        // The number starts after the three letters and one further byte, which is not checked.
        constexpr int kNumberPos = 4;
        constexpr int kNumberWidth = 5;
        const int32_t number = ParseBoundedInt(config + kNumberPos, kNumberWidth);
        // Both limits are inclusive: "JWN-11126" gives PIPIT and "JWN-11127" gives TERN. Text
        // without digits parses as 0 and so gives TERN as well.
        return number >= 10960 && number <= 11126 ? KYR_MODEL_PIPIT : KYR_MODEL_TERN;
    }
    return model;
}

}  // namespace

// Reads the digits that follow the first dot: "AB.107C" gives 107. A zero byte ends the search for
// the dot, so a dot behind it is not found. The result is 0 both when there is no dot and when no
// digit follows it, and callers cannot tell the two apart. A number too long for 32 bits wraps
// around.
uint32_t KYR_READER_INFO::PromVersionOf(std::span<const uint8_t> config) noexcept {
    size_t i = 0;
    while (i < config.size() && config[i] != 0 && config[i] != '.') ++i;
    if (i >= config.size() || config[i] != '.') return 0;
    uint32_t version = 0;
    // The first ++i steps over the dot itself.
    for (++i; i < config.size() && config[i] >= '0' && config[i] <= '9'; ++i)
        version = version * 10u + static_cast<uint32_t>(config[i] - '0');
    return version;
}

// Worked out from the stored configuration text on each call, so it follows any change to pConfig.
uint32_t KYR_READER_INFO::GetPromVersion() const noexcept {
    return PromVersionOf(pConfig.str);
}

// ---------------------------------------------------------------------------
// Reader information

CKyrReaderInfo::CKyrReaderInfo(KYR_READER_INFO* record) noexcept
    : CKyrRspData(kInfoLen), s(record) {}

// The new object has no record, so FromBinary and ToBinary return 1 at once while s stays null.
std::unique_ptr<CKyrReaderInfo> CKyrReaderInfo::GetNewInstance() {
    return std::make_unique<CKyrReaderInfo>(nullptr);
}

int32_t CKyrReaderInfo::FromBinary(const uint8_t* buf) {
    if (s == nullptr) return 1;
    if (buf == nullptr) return _SetError(kModule, __LINE__, KYR_ERROR_NULLBUFFER);
    if (!IsLowSevenBits(rspType, KYR_RESP_HERE_IS_READER_INFO))
        return _SetError(kModule, __LINE__, KYR_ERROR_WRONGTYPE);
    // A longer reply is accepted; just its first kInfoLen bytes are read.
    if (rspLen < kInfoLen) return _SetError(kModule, __LINE__, KYR_ERROR_SHORTRSP);

    // Everything is read into locals first; the record changes only once the
    // whole payload has been read.
    std::array<uint8_t, kInfoLen> raw{};
    // The first pass takes the payload as one block. It fills raw and also lets the date prefix be
    // inspected before the field pass reaches it.
    InitRead(buf, kInfoLen);
    Get(raw.data(), kInfoLen);
    if (Overrun()) return _SetError(kModule, __LINE__, KYR_ERROR_SHORTRSP);

    InitRead(buf, kInfoLen);  // the fields, from the start again
    const auto model = static_cast<KYR_MODEL>(GetByte());
    const uint8_t memory = GetByte();
    std::array<uint8_t, kPromDateLen> date{};
    if (raw[kOffDate] == kDatePrefix0 && raw[kOffDate + 1] == kDatePrefix1) {
        // The prefix lies inside the date field: 2 bytes skipped plus kPromDateLen - 2 read equals
        // the full width, so the name starts at the same offset in both branches.
        Skip(2);
        Get(date.data(), kPromDateLen - 2);  // the last two bytes stay zero
    } else {
        Get(date.data(), kPromDateLen);
    }
    std::array<uint8_t, kPromNameLen> name{};
    Get(name.data(), kPromNameLen);
    // The reads from here on follow the payload order; swapping two of them would shift or
    // exchange fields without raising an error.
    const uint32_t sn = GetLong();
    const uint8_t snp = GetByte();
    const uint16_t userCap = GetWord();
    const uint16_t dlogCap = GetWord();
    const uint16_t usersEnrolled = GetWord();
    const uint16_t dlogsPresent = GetWord();
    std::array<uint8_t, kConfigLen> config{};
    Get(config.data(), kConfigLen);
    const uint8_t adaptor = GetByte();
    const uint8_t altProm = GetByte();
    const uint8_t ucapExt = GetByte();
    const uint8_t unumExt = GetByte();
    // The count must come to exactly the payload less its reserved tail. A field width changed in
    // one place only is caught here rather than filling the record with shifted values.
    if (Overrun() || GetCount() + kReservedLen != kInfoLen)
        return _SetError(kModule, __LINE__, KYR_ERROR_SHORTRSP);

    // Nothing below can fail, so the record is updated as a whole.
    KYR_READER_INFO& r = *s;
    r.raw = raw;
    // Refining needs the configuration text, which arrives long after the model byte; this is why
    // the model waits in a local.
    r.model = CorrectModel(model, config.data());
    r.memory = static_cast<KYR_MEMORY_OPTIONS>(memory);
    r.pPromDate.str = date;
    r.pPromName.str = name;
    r.sn = sn;
    r.snp = snp;
    r.userCap = userCap;
    r.dlogCap = dlogCap;
    r.usersEnrolled = usersEnrolled;
    r.dlogsPresent = dlogsPresent;
    r.pConfig.str = config;
    r.adaptorType = static_cast<KYR_ADAPTOR_TYPE>(adaptor);
    r.altProm = altProm;
    // The test uses the memory byte as received. raw still holds the original extension bytes even
    // when the two fields are set to 0.
    const bool extended = (memory & kMemoryExtended) != 0;
    r.UCapExtByte = extended ? ucapExt : 0;
    r.UNumExtByte = extended ? unumExt : 0;
    return 1;
}

// Writes the fields in the order FromBinary reads them; the two must be changed together. raw is
// not used as a source, so changes to the fields take effect.
int32_t CKyrReaderInfo::ToBinary(uint8_t* buf) {
    if (s == nullptr) return 1;
    if (buf == nullptr) return _SetError(kModule, __LINE__, KYR_ERROR_NULLBUFFER);
    Verify();
    const KYR_READER_INFO& r = *s;
    Init(buf, kInfoLen);
    // The model goes out as the record holds it, which after a decode is the refined one.
    Put(static_cast<uint8_t>(r.model));
    Put(static_cast<uint8_t>(r.memory));
    // A date that itself starts with the prefix bytes would lose them when
    // read back: such a date goes out behind the prefix, as it came in.
    const auto& date = r.pPromDate.str;
    if (date[0] == kDatePrefix0 && date[1] == kDatePrefix1) {
        Put(kDatePrefix0);
        Put(kDatePrefix1);
        // The prefix uses up two bytes of the field, so the last two bytes of the date are not
        // sent. In a date that was read from behind a prefix they are zero.
        Put(date.data(), kPromDateLen - 2);
    } else {
        Put(date.data(), kPromDateLen);
    }
    Put(r.pPromName.str.data(), kPromNameLen);
    Put(r.sn);
    Put(r.snp);
    Put(r.userCap);
    Put(r.dlogCap);
    Put(r.usersEnrolled);
    Put(r.dlogsPresent);
    Put(r.pConfig.str.data(), kConfigLen);
    Put(static_cast<uint8_t>(r.adaptorType));
    Put(r.altProm);
    // The same rule as in FromBinary: extension values left in the record are sent as 0 unless bit
    // 7 of the memory byte is set.
    const bool extended = (static_cast<uint32_t>(r.memory) & kMemoryExtended) != 0;
    Put(extended ? r.UCapExtByte : static_cast<uint8_t>(0));
    Put(extended ? r.UNumExtByte : static_cast<uint8_t>(0));
    // Moves past the reserved tail so that the written fields and the tail together span kInfoLen.
    Skip(kReservedLen);
    return 1;
}

// ---------------------------------------------------------------------------
// Small replies

CKyrResults::CKyrResults(KYR_RESULTS* record) noexcept : CKyrRspData(0), s(record) {
    // The payload names a user by ID, so it is marked as personal from the start.
    SetSensitivity(KYR_PAYLOAD_PERSONAL);
}

std::unique_ptr<CKyrResults> CKyrResults::GetNewInstance() {
    return std::make_unique<CKyrResults>(nullptr);
}

int32_t CKyrResults::FromBinary(const uint8_t* buf) {
    if (s == nullptr) return 1;
    if (buf == nullptr) return _SetError(kModule, __LINE__, KYR_ERROR_NULLBUFFER);
    if (!IsLowSevenBits(rspType, KYR_RESP_HERE_ARE_RESULTS))
        return _SetError(kModule, __LINE__, KYR_ERROR_WRONGTYPE);
    // Unlike the fixed-size reader information, this codec passes length 0 to its base; kMinLength
    // is the bound that counts, and bytes beyond it are ignored.
    if (rspLen < kMinLength) return _SetError(kModule, __LINE__, KYR_ERROR_SHORTRSP);
    InitRead(buf, kMinLength);
    std::array<uint8_t, kIdLen> id{};
    Get(id.data(), kIdLen);
    const uint16_t score = GetWord();
    if (Overrun()) return _SetError(kModule, __LINE__, KYR_ERROR_SHORTRSP);
    s->pID.pBCD = id;
    s->score = score;
    return 1;
}

CKyrLastTemplate::CKyrLastTemplate(KYR_LAST_TEMPLATE* record) noexcept
    : CKyrRspData(0), s(record) {
    SetSensitivity(KYR_PAYLOAD_PERSONAL);
}

std::unique_ptr<CKyrLastTemplate> CKyrLastTemplate::GetNewInstance() {
    return std::make_unique<CKyrLastTemplate>(nullptr);
}

int32_t CKyrLastTemplate::FromBinary(const uint8_t* buf) {
    if (s == nullptr) return 1;
    if (buf == nullptr) return _SetError(kModule, __LINE__, KYR_ERROR_NULLBUFFER);
    if (!IsLowSevenBits(rspType, KYR_RESP_HERE_IS_TEMPLATE_VECTOR))
        return _SetError(kModule, __LINE__, KYR_ERROR_WRONGTYPE);
    if (rspLen < kMinLength) return _SetError(kModule, __LINE__, KYR_ERROR_SHORTRSP);
    InitRead(buf, kMinLength);
    // The score comes before the vector here, whereas CKyrResults has it after the ID.
    const uint16_t score = GetWord();
    std::array<uint8_t, kTemplateLen> vec{};
    Get(vec.data(), kTemplateLen);
    if (Overrun()) return _SetError(kModule, __LINE__, KYR_ERROR_SHORTRSP);
    s->score = score;
    s->pTemplateVector.str = vec;
    return 1;
}

CKyrCalibrationData::CKyrCalibrationData(KYR_CALIBRATION_DATA* record) noexcept
    : CKyrRspData(0), s(record) {}

std::unique_ptr<CKyrCalibrationData> CKyrCalibrationData::GetNewInstance() {
    return std::make_unique<CKyrCalibrationData>(nullptr);
}

int32_t CKyrCalibrationData::FromBinary(const uint8_t* buf) {
    if (s == nullptr) return 1;
    if (buf == nullptr) return _SetError(kModule, __LINE__, KYR_ERROR_NULLBUFFER);
    if (!IsLowSevenBits(rspType, KYR_RESP_HERE_IS_CALIBRATION_DATA))
        return _SetError(kModule, __LINE__, KYR_ERROR_WRONGTYPE);
    if (rspLen < kMinLength) return _SetError(kModule, __LINE__, KYR_ERROR_SHORTRSP);
    InitRead(buf, kMinLength);
    const uint16_t exposure = GetWord();
    // GetWord yields an unsigned value; the cast restores the sign, so 0xFFFE becomes -2. The
    // exposure stays unsigned.
    const auto row = static_cast<int16_t>(GetWord());
    const auto col = static_cast<int16_t>(GetWord());
    if (Overrun()) return _SetError(kModule, __LINE__, KYR_ERROR_SHORTRSP);
    s->exposure = exposure;
    s->row = row;
    s->col = col;
    return 1;
}

CKyrOemCode::CKyrOemCode(KYR_OEM_CODE* record) noexcept : CKyrRspData(0), s(record) {}

std::unique_ptr<CKyrOemCode> CKyrOemCode::GetNewInstance() {
    return std::make_unique<CKyrOemCode>(nullptr);
}

int32_t CKyrOemCode::FromBinary(const uint8_t* buf) {
    if (s == nullptr) return 1;
    if (buf == nullptr) return _SetError(kModule, __LINE__, KYR_ERROR_NULLBUFFER);
    if (!IsLowSevenBits(rspType, KYR_RESP_HERE_IS_OEM_CODE))
        return _SetError(kModule, __LINE__, KYR_ERROR_WRONGTYPE);
    if (rspLen < kMinLength) return _SetError(kModule, __LINE__, KYR_ERROR_SHORTRSP);
    // One byte is the whole code; two or more carry it low byte first in the
    // first two.
    const uint16_t width = rspLen >= 2 ? 2 : 1;
    // Limits the read to the bytes of the code, so a third byte in the reply plays no part.
    InitRead(buf, width);
    // Bytes 0x34 0x12 give 0x1234, while a lone 0x34 gives 0x0034.
    const uint16_t oem = width == 2 ? GetWord() : GetByte();
    if (Overrun()) return _SetError(kModule, __LINE__, KYR_ERROR_SHORTRSP);
    s->oem = oem;
    return 1;
}

// ---------------------------------------------------------------------------
// Messages

CKyrDisplayMessage::CKyrDisplayMessage(KYR_DISPLAY_MESSAGE* record) noexcept
    : CKyrCmdData(kLength), s(record) {
    // The record may still change after construction, so ToBinary looks at userSpecific again and
    // can raise the mark then.
    if (s != nullptr && s->userSpecific != 0) SetSensitivity(KYR_PAYLOAD_PERSONAL);
}

int32_t CKyrDisplayMessage::ToBinary(uint8_t* buf) {
    if (s == nullptr) return 1;
    if (buf == nullptr) return _SetError(kModule, __LINE__, KYR_ERROR_NULLBUFFER);
    Verify();
    const KYR_DISPLAY_MESSAGE& m = *s;
    Init(buf, kLength);
    // userSpecific selects which member of the union is sent. The general form takes 1 + 1 + 3 = 5
    // bytes where the other form puts the user's ID, and the text follows directly after either.
    if (m.userSpecific == 0) {
        Put(static_cast<uint8_t>(0xFF));
        Put(m.pUserSpecificUnion.halfsecs);
        Skip(3);
    } else {
        // A message for one user names that user; the traffic log may hide it.
        SetSensitivity(KYR_PAYLOAD_PERSONAL);
        Put(m.pUserSpecificUnion.pID.pBCD.data(), kIdLen);
    }
    Put(m.pMsg.str.data(), kMessageLen);
    return 1;
}

CKyrUserMessage::CKyrUserMessage(KYR_USER_MESSAGE* record) noexcept
    : CKyrCmdData(kLength), s(record) {
    // This message carries a user ID in every case, so no condition is needed.
    SetSensitivity(KYR_PAYLOAD_PERSONAL);
}

int32_t CKyrUserMessage::ToBinary(uint8_t* buf) {
    if (s == nullptr) return 1;
    if (buf == nullptr) return _SetError(kModule, __LINE__, KYR_ERROR_NULLBUFFER);
    Verify();
    const KYR_USER_MESSAGE& m = *s;
    Init(buf, kLength);
    Put(m.pID.pBCD.data(), kIdLen);
    Put(m.pMsg.str.data(), kMessageLen);
    return 1;
}

namespace {
// Indexed by the model's numeric value, so the order must match the enumeration. A name too many
// fails to compile, but one too few leaves a null entry at the end.
constexpr std::array<const char*, KYR_MODEL_ERROR + 1> kModelNames = {
    "lark", "wren", "robin", "finch", "heron", "egret", "swift", "tern", "pipit",
    "model 9", "model 10", "model 11", "model 12", "model 13", "model 14", "special", "error"};
constexpr std::array<const char*, KYR_ETHERNET_INSTALLED + 1> kAdaptorNames = {"none", "modem", "ethernet"};
}  // namespace

const char* KyrModelName(int32_t model) noexcept {
    if (model < 0 || static_cast<size_t>(model) >= kModelNames.size()) return KyrUnknownName(model);
    return kModelNames[static_cast<size_t>(model)];
}

const char* KyrAdaptorName(int32_t adaptor) noexcept {
    if (adaptor < 0 || static_cast<size_t>(adaptor) >= kAdaptorNames.size()) return KyrUnknownName(adaptor);
    return kAdaptorNames[static_cast<size_t>(adaptor)];
}

}  // namespace Tarnwick::RdrAccess
