// What a finger reader tells about itself: the 256-byte reader information
// with its texts, and the flash version its firmware text gives.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "rdraccess/ext_setup.h"
#include "rdraccess/payload.h"

namespace Tarnwick::RdrAccess {

enum KYR_ML_MODEL : int32_t {
    KYR_ML_A1 = 0,
    KYR_ML_A2 = 1,
    KYR_ML_A3 = 2,
    KYR_ML_A4 = 3,
    KYR_ML_A5 = 4,
    KYR_ML_A6 = 5,
    KYR_ML_A7 = 6,
    KYR_ML_B1 = 7,
    KYR_ML_B2 = 8,
    KYR_ML_B3 = 9,
    KYR_ML_B4 = 10,
    KYR_ML_B5 = 11,
    KYR_ML_B6 = 12,
    KYR_ML_B7 = 13,
};

// The name of a finger-reader model ("A1" ... "B7"), or "unknown (N)" for a value
// outside the list.
const char* KyrMLModelName(int32_t model) noexcept;

enum KYR_ML_MEM_CONFIG : int32_t { KYR_ML_512K_FLASH_512K_SRAM = 0 };
enum KYR_ML_SENSOR_TYPE : int32_t { KYR_ML_SENSOR_SECUGEN = 0 };
enum KYR_ML_SENSOR_MEMORY_CONFIG : int32_t { KYR_ML_SENSOR_MEMORY_4MEG = 0 };
enum KYR_ML_SENSOR_VERSION_TYPE : int32_t {};

enum KYR_ML_ACCESS_OUTPUT_TYPE : int32_t {
    KYR_ML_DOOR_MODULE_OUTPUT_TYPE = 1,
    KYR_ML_WIEGAND_FORMAT_OUTPUT_TYPE = 2,
    KYR_ML_MAG_STRIPE_OUTPUT_TYPE = 3,
};

// A 21-byte text field of the reader information: at most 20 characters and
// a zero byte, all zero when new.
class KYR_ML_INFO_TEXT {
public:
    static constexpr int32_t kLen = 21;
    static constexpr int32_t kMaxChars = 20;

    // The characters up to the first zero byte (at most 21).
    std::string Get() const;
    // Stores the first 20 characters at most and a zero byte after them;
    // later bytes keep their values. A null text changes nothing.
    void Set(const char* s);
    void Set(std::string_view s);

    bool operator==(const KYR_ML_INFO_TEXT&) const = default;

    std::array<uint8_t, kLen> str{};
};

// The firmware text; its first characters give the flash version.
class KYR_ML_PROM_DATE : public KYR_ML_INFO_TEXT {
public:
    static constexpr int32_t KYR_ML_PROM_DATE_LEN = kLen;

    // major * 100 + minor from the text's first five bytes (fewer when a
    // zero byte comes first): decimal digits before the first '.' make the
    // major number, digits after it the minor one, every other character is
    // skipped. "00.20" gives 20, "01.05" 105, "V1.2" 102, "" 0.
    int32_t GetFlashVersion() const noexcept;
    static int32_t FlashVersionOf(std::span<const uint8_t> text) noexcept;
};

class KYR_ML_MODEL_NAME : public KYR_ML_INFO_TEXT {
public:
    static constexpr int32_t KYR_ML_MODEL_NAME_LEN = kLen;
};

class KYR_ML_VERSION_ID : public KYR_ML_INFO_TEXT {
public:
    static constexpr int32_t KYR_ML_VERSION_ID_LEN = kLen;
};
class KYR_ML_SENSOR_VERSION_ID : public KYR_ML_VERSION_ID {};
class KYR_ML_BOOT_LOADER_VERSION_ID : public KYR_ML_VERSION_ID {};

// A network hardware address, first byte first.
class KYR_ML_MAC_ADDR {
public:
    static constexpr int32_t KYR_ML_MAC_ADDR_LEN = 6;

    // Two upper-case hexadecimal digits per byte, joined by hyphens:
    // "00-1A-2B-3C-4D-5E".
    std::string Get() const;

    bool operator==(const KYR_ML_MAC_ADDR&) const = default;

    std::array<uint8_t, KYR_ML_MAC_ADDR_LEN> addr{};
};

// The reader information (256 bytes on the wire). A new record holds empty
// texts, a zero address and zero numbers.
class KYR_ML_READER_INFO {
public:
    static constexpr uint16_t KYR_ML_LEN_READER_INFO = 256;

    // The flash version of the firmware text (see KYR_ML_PROM_DATE).
    int32_t GetFlashVersion() const noexcept { return pPromDate.GetFlashVersion(); }

    uint16_t readerInfoLen = 0;
    KYR_ML_MODEL mlModel = KYR_ML_A1;
    KYR_ML_MEM_CONFIG memoryConfig = KYR_ML_512K_FLASH_512K_SRAM;
    KYR_ML_PROM_DATE pPromDate;
    KYR_ML_MODEL_NAME pmlModelName;
    uint32_t serialNumber = 0;
    uint16_t userCapacity = 0;
    uint16_t usersEnrolled = 0;
    KYR_ML_SENSOR_TYPE sensorType = KYR_ML_SENSOR_SECUGEN;
    uint8_t maxUserTemplateCount = 0;
    uint16_t templateSize = 0;
    KYR_ML_SENSOR_MEMORY_CONFIG sensorMemoryConfig = KYR_ML_SENSOR_MEMORY_4MEG;
    KYR_ML_SENSOR_VERSION_ID pSensorFirmwareVersion;
    KYR_ML_MAC_ADDR pMACAddress;
    uint8_t boardRevison = 0;
    uint16_t userDatabaseVersion = 0;
    int32_t ethernetEnabled = 0;  // one byte on the wire
    KYR_ML_BOOT_LOADER_VERSION_ID pBootLoaderVersion;
    KYR_LANGUAGE language = KYR_LANG_0;
    KYR_ML_ACCESS_OUTPUT_TYPE accessOuputType = static_cast<KYR_ML_ACCESS_OUTPUT_TYPE>(0);
};

// Codec of the reader information (reply 59, bit 7 ignored). Numbers travel
// high byte first, texts and the address as raw bytes, enumerations and the
// network flag as one byte; 143 reserved bytes close the layout.
class CKyrMLReaderInfo : public CKyrRspData {
public:
    static constexpr uint16_t kLen = KYR_ML_READER_INFO::KYR_ML_LEN_READER_INFO;

    explicit CKyrMLReaderInfo(KYR_ML_READER_INFO* s = nullptr) noexcept;
    static std::unique_ptr<CKyrMLReaderInfo> GetNewInstance();

    // No record 1; no buffer KYR_ERROR_NULLBUFFER; a code other than 59
    // KYR_ERROR_WRONGTYPE; fewer than 256 bytes KYR_ERROR_SHORTRSP. A
    // refusal leaves the record unchanged. No field is validated.
    int32_t FromBinary(const uint8_t* buf) override;
    // The same layout from the record (no command sends it; simulated
    // readers answer with it).
    int32_t ToBinary(uint8_t* buf) override;
    // Checks nothing.
    void Verify() const noexcept {}

    KYR_ML_READER_INFO* s = nullptr;
};

}  // namespace Tarnwick::RdrAccess
