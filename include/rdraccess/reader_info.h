// What a hand reader reports about itself, its small result replies (last
// verification, last template, calibration, OEM code) and the texts the host
// sends it to show.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <memory>

#include "rdraccess/identifiers.h"
#include "rdraccess/payload.h"
#include "rdraccess/protocol_codes.h"
#include "rdraccess/user.h"

namespace Tarnwick::RdrAccess {

// Reader model (one byte on the wire; a byte outside the list is kept as it came).
enum KYR_MODEL : int32_t {
    KYR_MODEL_LARK = 0,
    KYR_MODEL_WREN = 1,
    KYR_MODEL_ROBIN = 2,
    KYR_MODEL_FINCH = 3,
    KYR_MODEL_HERON = 4,
    KYR_MODEL_EGRET = 5,
    KYR_MODEL_SWIFT = 6,
    KYR_MODEL_TERN = 7,
    KYR_MODEL_PIPIT = 8,
    KYR_MODEL_9 = 9,
    KYR_MODEL_10 = 10,
    KYR_MODEL_11 = 11,
    KYR_MODEL_12 = 12,
    KYR_MODEL_13 = 13,
    KYR_MODEL_14 = 14,
    KYR_MODEL_SPECIAL = 15,
    KYR_MODEL_ERROR = 16,
};

// Memory option byte of the reader information. The byte is kept whole:
// bit 7 set means the two capacity extension bytes are present.
enum KYR_MEMORY_OPTIONS : int32_t {
    KYR_MEMORY_OPTION_A = 0,
    KYR_MEMORY_OPTION_B = 1,
    KYR_MEMORY_OPTION_C = 2,
    KYR_MEMORY_OPTION_D = 3,
    KYR_MEMORY_OPTION_ERROR = 4,
};

// Adaptor installed in the reader.
enum KYR_ADAPTOR_TYPE : int32_t {
    KYR_NO_ADAPTOR = 0,
    KYR_MODEM_INSTALLED = 1,
    KYR_ETHERNET_INSTALLED = 2,
};

// The name of a model ("lark", ... "model 9", ... "special", "error"), or
// "unknown (N)" for a byte outside the list.
const char* KyrModelName(int32_t model) noexcept;
// "none", "modem" or "ethernet", or "unknown (N)" for a byte outside the list.
const char* KyrAdaptorName(int32_t adaptor) noexcept;

// The reader's description: reply KYR_RESP_HERE_IS_READER_INFO, 102 bytes.
class KYR_READER_INFO {
public:
    static constexpr uint16_t KYR_LEN_READER_INFO = 102;

    KYR_READER_INFO() = default;

    // The firmware version number carried by the configuration text: the
    // decimal digits that follow its first full stop, read until a non-digit,
    // a zero byte or the end of the 14-byte text (wrapping modulo 2^32). 0 when
    // the text holds no full stop before a zero byte or its end, or no digit
    // follows it.
    uint32_t GetPromVersion() const noexcept;
    // The same reading of any configuration text (at most its span).
    static uint32_t PromVersionOf(std::span<const uint8_t> config) noexcept;

    KYR_MODEL model = KYR_MODEL_LARK;
    KYR_MEMORY_OPTIONS memory = KYR_MEMORY_OPTION_A;
    KYR_PROM_DATE pPromDate;
    KYR_PROM_NAME pPromName;
    uint32_t sn = 0;
    uint8_t snp = 0;
    uint16_t userCap = 0;
    uint16_t dlogCap = 0;
    uint16_t usersEnrolled = 0;
    uint16_t dlogsPresent = 0;
    KYR_CONFIG_TEXT pConfig;
    KYR_ADAPTOR_TYPE adaptorType = KYR_NO_ADAPTOR;
    uint8_t altProm = 0;
    uint8_t UCapExtByte = 0;  // 0 unless bit 7 of memory is set
    uint8_t UNumExtByte = 0;  // 0 unless bit 7 of memory is set
    // The last decoded payload, as received.
    std::array<uint8_t, KYR_LEN_READER_INFO> raw{};
};

// Identifier and score of the last verification.
class KYR_RESULTS {
public:
    KYR_ID pID;
    uint16_t score = 0;
};

// The last template the reader read, with its score.
class KYR_LAST_TEMPLATE {
public:
    uint16_t score = 0;
    KYR_TEMPLATE pTemplateVector;
};

// The reader's camera calibration.
class KYR_CALIBRATION_DATA {
public:
    uint16_t exposure = 0;
    int16_t row = 0;
    int16_t col = 0;
};

// The reader's OEM code.
class KYR_OEM_CODE {
public:
    uint16_t oem = 0;
};

// Target of a display message: a time in half seconds, or one user.
class USER_SPECIFIC {
public:
    uint8_t halfsecs = 0;
    KYR_ID pID;
};

// A text the reader shows: for `halfsecs` half seconds when userSpecific is
// 0, or to the user pID when it is not.
class KYR_DISPLAY_MESSAGE {
public:
    int32_t userSpecific = 0;
    USER_SPECIFIC pUserSpecificUnion;
    KYR_MESSAGE_TEXT pMsg;
};

// A message the reader keeps for one user.
class KYR_USER_MESSAGE {
public:
    static constexpr uint16_t KYR_LEN_UM = 37;

    KYR_ID pID;
    KYR_MESSAGE_TEXT pMsg;
};

// Codec of the reader information (both directions).
//
// Layout (little-endian): model, memory, date (20; when it starts with the
// bytes '~' 'c' those two are dropped and the 18 bytes after them fill the
// date, whose last two bytes become zeros), name (17), sn (4), snp, userCap,
// dlogCap, usersEnrolled, dlogsPresent (2 each), configuration text (14),
// adaptorType, altProm, the two extension bytes (meaningful only when bit 7 of
// memory is set), 32 reserved bytes.
//
// After decoding, the model is corrected from the configuration text: a
// ROBIN whose text starts with "QVM" is a SWIFT; a LARK whose text starts
// with "JWN" is a PIPIT when the number in text positions 4 to 8 is 10960 to
// 11126 and a TERN otherwise. That number is read within those five positions
// only.
class CKyrReaderInfo : public CKyrRspData {
public:
    explicit CKyrReaderInfo(KYR_READER_INFO* record) noexcept;

    int32_t FromBinary(const uint8_t* buf) override;
    int32_t ToBinary(uint8_t* buf) override;
    void Verify() {}

    static std::unique_ptr<CKyrReaderInfo> GetNewInstance();

    KYR_READER_INFO* s = nullptr;
};

// Codec of the last verification's result: identifier (5), score (2).
// Identifiers are personal data: the payload is marked so for the traffic log.
class CKyrResults : public CKyrRspData {
public:
    static constexpr uint16_t kMinLength = 7;

    explicit CKyrResults(KYR_RESULTS* record) noexcept;

    int32_t FromBinary(const uint8_t* buf) override;

    static std::unique_ptr<CKyrResults> GetNewInstance();

    KYR_RESULTS* s = nullptr;
};

// Codec of the last template: score (2), template (9). The template is
// biometric data: the payload is marked personal for the traffic log.
class CKyrLastTemplate : public CKyrRspData {
public:
    static constexpr uint16_t kMinLength = 11;

    explicit CKyrLastTemplate(KYR_LAST_TEMPLATE* record) noexcept;

    int32_t FromBinary(const uint8_t* buf) override;

    static std::unique_ptr<CKyrLastTemplate> GetNewInstance();

    KYR_LAST_TEMPLATE* s = nullptr;
};

// Codec of the calibration data: exposure, row, col (2 bytes each; row and
// col two's complement).
class CKyrCalibrationData : public CKyrRspData {
public:
    static constexpr uint16_t kMinLength = 6;

    explicit CKyrCalibrationData(KYR_CALIBRATION_DATA* record) noexcept;

    int32_t FromBinary(const uint8_t* buf) override;

    static std::unique_ptr<CKyrCalibrationData> GetNewInstance();

    KYR_CALIBRATION_DATA* s = nullptr;
};

// Codec of the OEM code: one byte, or two bytes low byte first. A longer
// reply gives the value of its first two bytes.
class CKyrOemCode : public CKyrRspData {
public:
    static constexpr uint16_t kMinLength = 1;

    explicit CKyrOemCode(KYR_OEM_CODE* record) noexcept;

    int32_t FromBinary(const uint8_t* buf) override;

    static std::unique_ptr<CKyrOemCode> GetNewInstance();

    KYR_OEM_CODE* s = nullptr;
};

// Codec of a display message (command only, 37 bytes): a 5-byte head, then
// the 32 message bytes. The head is 255, halfsecs, 0, 0, 0 when userSpecific
// is 0, and the 5 identifier bytes otherwise (any non-zero userSpecific
// addresses the message to that one user).
class CKyrDisplayMessage : public CKyrCmdData {
public:
    static constexpr uint16_t kLength = 37;

    explicit CKyrDisplayMessage(KYR_DISPLAY_MESSAGE* record) noexcept;

    int32_t ToBinary(uint8_t* buf) override;
    void Verify() {}

    KYR_DISPLAY_MESSAGE* s = nullptr;
};

// Codec of a user message (command only, 37 bytes): identifier (5), the 32
// message bytes. Marked personal for the traffic log.
class CKyrUserMessage : public CKyrCmdData {
public:
    static constexpr uint16_t kLength = KYR_USER_MESSAGE::KYR_LEN_UM;

    explicit CKyrUserMessage(KYR_USER_MESSAGE* record) noexcept;

    int32_t ToBinary(uint8_t* buf) override;
    void Verify() {}

    KYR_USER_MESSAGE* s = nullptr;
};

}  // namespace Tarnwick::RdrAccess
