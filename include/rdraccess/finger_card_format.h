// Card formats: how a finger reader decodes the Wiegand data of a card.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "rdraccess/finger_reader_info.h"
#include "rdraccess/payload.h"

namespace Tarnwick::RdrAccess {

inline constexpr int32_t KYR_ML_WIEGAND_FORMAT_NAME_LEN = 21;
inline constexpr int32_t KYR_MAX_WIEGAND_FORMAT_LEN = 84;
inline constexpr int32_t KYR_WIEGAND_FORMAT_MSG_DATA_LEN = 194;

// The name of a card format: 21 bytes, zero-terminated, at most 20 characters.
class KYR_ML_WIEGAND_FORMAT_NAME : public KYR_ML_VERSION_ID {};

// One card format. The library does not interpret the flags, the grid or the
// mapping; it carries them to the reader.
class KYR_ML_WIEGAND_FORMAT {
public:
    // An array longer than 84 bytes changes nothing and returns false;
    // otherwise its bytes are copied from offset 0, the rest of the 84 bytes
    // set to 0, and the result is true (the zero padding is the layout).
    bool SetGrid(std::span<const uint8_t> grid);
    bool SetMapping(std::span<const uint8_t> mapping);
    // New 84-byte arrays.
    std::vector<uint8_t> GetGrid() const { return {grid.begin(), grid.end()}; }
    std::vector<uint8_t> GetMapping() const { return {mapping.begin(), mapping.end()}; }

    uint16_t formatNum = 0;
    KYR_ML_WIEGAND_FORMAT_NAME pFormatName;
    uint8_t flags = 0;
    uint8_t bitCount = 0;
    std::array<uint8_t, KYR_MAX_WIEGAND_FORMAT_LEN> grid{};
    std::array<uint8_t, KYR_MAX_WIEGAND_FORMAT_LEN> mapping{};
};

// Codec of the card format (194 bytes): 'W', the number high byte first, the
// 21 name bytes, the flags with bits 3 and 4 set, the bit count, the grid and
// the mapping.
class CKyrMLWiegandFormat : public CKyrRspData {
public:
    static constexpr uint16_t kLen = KYR_WIEGAND_FORMAT_MSG_DATA_LEN;
    // Bits the reader needs set in every format it is sent.
    static constexpr uint8_t kFlagsSent = 0x18;

    explicit CKyrMLWiegandFormat(KYR_ML_WIEGAND_FORMAT* rec) noexcept;
    // A codec on no record (it decodes nothing and cannot encode).
    static std::unique_ptr<CKyrMLWiegandFormat> GetNewInstance();

    // Needs a record: on none it fails with KYR_ERROR_INVALID_PARAMETER and
    // writes nothing, so no command sends an empty format.
    int32_t ToBinary(uint8_t* buf) override;
    // Reads the layout back (flags as received). Any reply code is taken; a
    // payload shorter than 194 bytes is refused with KYR_ERROR_SHORTRSP and
    // the record is left as it was.
    int32_t FromBinary(const uint8_t* buf) override;
    // Checks nothing.
    void Verify() const {}

    KYR_ML_WIEGAND_FORMAT* s;
};

}  // namespace Tarnwick::RdrAccess
