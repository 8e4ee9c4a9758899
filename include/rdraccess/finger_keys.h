// Smart-card keys a finger reader loads from the host (iCLASS, DESFire,
// MIFARE Standard) and the smart-card auto-update setting, with their payload
// codecs.
//
// Keys are secrets. A key value takes exactly its size: a shorter or longer
// array is refused, so that a short key is never padded with known bytes and
// loaded into every reader of a site. Key values wipe their bytes when they
// end; the key codecs mark their payloads secret, so the traffic log and the
// channel dumps never show them. No string form of a key exists.
//
// The codecs' Verify() runs the field checks; ToBinary does not call it, so a
// host may send unchecked values. Callers that take values from outside (the
// command-line tool) call Verify() first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "rdraccess/payload.h"

namespace Tarnwick::RdrAccess {

// A key value of S bytes, every byte 0 when new.
template <size_t S>
class KYR_ML_KEY_VALUE {
public:
    static constexpr size_t kSize = S;

    KYR_ML_KEY_VALUE() = default;
    KYR_ML_KEY_VALUE(const KYR_ML_KEY_VALUE&) = default;
    KYR_ML_KEY_VALUE& operator=(const KYR_ML_KEY_VALUE&) = default;
    ~KYR_ML_KEY_VALUE() { Dispose(); }

    // Takes exactly S bytes; any other length returns false and leaves the
    // key as it was.
    bool SetValue(std::span<const uint8_t> value) noexcept;
    // A new array of the S bytes.
    std::vector<uint8_t> GetValue() const { return {pArray.begin(), pArray.end()}; }
    // True when all S bytes are equal.
    bool IsEquivalentTo(const KYR_ML_KEY_VALUE& other) const noexcept;
    // Zeroes the bytes. Idempotent.
    void Dispose() noexcept;

    std::array<uint8_t, S> pArray{};
};

extern template class KYR_ML_KEY_VALUE<8>;
extern template class KYR_ML_KEY_VALUE<16>;
extern template class KYR_ML_KEY_VALUE<6>;

class KYR_ML_ICLASS_KEY_VALUE : public KYR_ML_KEY_VALUE<8> {
public:
    static constexpr int32_t KYR_ML_LEN_ICLASS_KEY_VALUE = 8;
};
class KYR_ML_DESFIRE_KEY_VALUE : public KYR_ML_KEY_VALUE<16> {
public:
    static constexpr int32_t KYR_ML_LEN_DESFIRE_KEY_VALUE = 16;
};
class KYR_ML_MIFARE_KEY_VALUE : public KYR_ML_KEY_VALUE<6> {
public:
    static constexpr int32_t KYR_ML_LEN_MIFARE_KEY_VALUE = 6;
};

// An iCLASS key: designator (1 or 2) and 8 key bytes.
class KYR_ML_ICLASS_KEY {
public:
    static constexpr int32_t KYR_ML_LEN_ICLASS_KEY = 9;
    uint8_t keyDesignator = 1;
    KYR_ML_ICLASS_KEY_VALUE pKeyValue;
};

// A DESFire key: designator (1 or 2), key level and 16 key bytes.
class KYR_ML_DESFIRE_KEY {
public:
    static constexpr int32_t KYR_ML_LEN_DESFIRE_KEY = 18;
    uint8_t keyDesignator = 1;
    uint8_t keyLevel = 1;
    KYR_ML_DESFIRE_KEY_VALUE pKeyValue;
};

enum KYR_ML_MIFARE_KEY_TYPE : int32_t {
    MIFARE_READ_KEY_A = 1,
    MIFARE_WRITE_KEY_B = 2,
    MIFARE_MAD_WRITE_KEY = 3,
    MIFARE_CARD_ISSUER_KEY_AB = 4,
};

// A MIFARE Standard key: designator (1 or 2), key type and 6 key bytes.
class KYR_ML_MIFARE_KEY {
public:
    static constexpr int32_t KYR_ML_LEN_MIFARE_KEY = 8;
    uint8_t keyDesignator = 1;
    KYR_ML_MIFARE_KEY_TYPE keyType = MIFARE_READ_KEY_A;
    KYR_ML_MIFARE_KEY_VALUE pKeyValue;
};

// Whether the reader updates smart cards by itself, and its card and day
// counts (0 to 500 cards, 0 to 60 days).
class KYR_ML_SMARTCARD_AUTO_UPDATES {
public:
    static constexpr int32_t KYR_ML_LEN_SMARTCARD_AUTO_UPDATES = 5;
    uint8_t enable = 1;
    uint16_t cardCount = 0;
    uint16_t dayCount = 0;
};

// Codec of the iCLASS key (9 bytes: designator, then the key bytes in order).
// Payload marked SECRET. On no record it writes nothing and returns 1.
class CKyrMLiClassKey : public CKyrCmdData {
public:
    static constexpr uint16_t kLen = 9;
    explicit CKyrMLiClassKey(KYR_ML_ICLASS_KEY* rec) noexcept;
    static std::unique_ptr<CKyrMLiClassKey> GetNewInstance();
    int32_t ToBinary(uint8_t* buf) override;
    // The designator is 1 or 2.
    void Verify() const;
    KYR_ML_ICLASS_KEY* s;
};

// Codec of the DESFire key (18 bytes: designator, level, the key bytes).
// Payload marked SECRET.
class CKyrMLDESFireKey : public CKyrCmdData {
public:
    static constexpr uint16_t kLen = 18;
    explicit CKyrMLDESFireKey(KYR_ML_DESFIRE_KEY* rec) noexcept;
    static std::unique_ptr<CKyrMLDESFireKey> GetNewInstance();
    int32_t ToBinary(uint8_t* buf) override;
    // The designator is 1 or 2.
    void Verify() const;
    KYR_ML_DESFIRE_KEY* s;
};

// Codec of the MIFARE key (8 bytes: designator, the low byte of the key type,
// the key bytes). Payload marked SECRET.
class CKyrMLMifareKey : public CKyrCmdData {
public:
    static constexpr uint16_t kLen = 8;
    explicit CKyrMLMifareKey(KYR_ML_MIFARE_KEY* rec) noexcept;
    static std::unique_ptr<CKyrMLMifareKey> GetNewInstance();
    int32_t ToBinary(uint8_t* buf) override;
    // The designator is 1 or 2.
    void Verify() const;
    KYR_ML_MIFARE_KEY* s;
};

// Codec of the auto-update setting (5 bytes: enable, then the card and day
// counts high byte first).
class CKyrMLSmartCardAutoUpdates : public CKyrCmdData {
public:
    static constexpr uint16_t kLen = 5;
    explicit CKyrMLSmartCardAutoUpdates(KYR_ML_SMARTCARD_AUTO_UPDATES* rec) noexcept;
    static std::unique_ptr<CKyrMLSmartCardAutoUpdates> GetNewInstance();
    int32_t ToBinary(uint8_t* buf) override;
    // Enable 0 or 1, then card count 0 to 500, then day count 0 to 60.
    void Verify() const;
    KYR_ML_SMARTCARD_AUTO_UPDATES* s;
};

}  // namespace Tarnwick::RdrAccess
