#include "rdraccess/finger_keys.h"

#include <algorithm>

#include "rdraccess/text_field.h"
#include "rdraccess/validators.h"

namespace Tarnwick::RdrAccess {

// ---------------------------------------------------------------- key values

template <size_t S>
bool KYR_ML_KEY_VALUE<S>::SetValue(std::span<const uint8_t> value) noexcept {
    // The length must match exactly, with no padding or truncation: a 7-byte value offered to an
    // 8-byte key is refused and the old key stays.
    if (value.size() != S) return false;
    std::copy(value.begin(), value.end(), pArray.begin());
    return true;
}

template <size_t S>
bool KYR_ML_KEY_VALUE<S>::IsEquivalentTo(const KYR_ML_KEY_VALUE& other) const noexcept {
    return pArray == other.pArray;
}

// Wipes the bytes in place. The object remains usable, and SetValue can load a new key afterwards.
template <size_t S>
void KYR_ML_KEY_VALUE<S>::Dispose() noexcept {
    KyrWipe(pArray);
}

// The member templates are defined in this source file, so other sources can link only against the
// sizes instantiated here. These lines must stay below the definitions, because an explicit
// instantiation covers only members already defined. A new key size needs its own line.
template class KYR_ML_KEY_VALUE<8>;
template class KYR_ML_KEY_VALUE<16>;
template class KYR_ML_KEY_VALUE<6>;

// ---------------------------------------------------------------- iCLASS

CKyrMLiClassKey::CKyrMLiClassKey(KYR_ML_ICLASS_KEY* rec) noexcept : CKyrCmdData(kLen), s(rec) {
    // Set during construction so the mark is in place before ToBinary can write any key bytes,
    // even for an instance that starts without a record.
    SetSensitivity(KYR_PAYLOAD_SECRET);
}

std::unique_ptr<CKyrMLiClassKey> CKyrMLiClassKey::GetNewInstance() {
    return std::make_unique<CKyrMLiClassKey>(nullptr);
}

int32_t CKyrMLiClassKey::ToBinary(uint8_t* buf) {
    if (s == nullptr) return 1;
    if (buf == nullptr) return _SetError(kModule, __LINE__, KYR_ERROR_NULLBUFFER);
    const KYR_ML_ICLASS_KEY& k = *s;
    Init(buf, kLen);
    Put(k.keyDesignator);
    Put(k.pKeyValue.pArray.data(), static_cast<uint16_t>(k.pKeyValue.pArray.size()));
    return 1;
}

// Nothing is returned, so any complaint about the designator has to come from the validator
// itself. ToBinary does not call this, so the check is a separate step.
void CKyrMLiClassKey::Verify() const {
    if (s != nullptr) VerifyMLIClassKeyDesignator(s->keyDesignator);
}

// ---------------------------------------------------------------- DESFire

CKyrMLDESFireKey::CKyrMLDESFireKey(KYR_ML_DESFIRE_KEY* rec) noexcept : CKyrCmdData(kLen), s(rec) {
    SetSensitivity(KYR_PAYLOAD_SECRET);
}

std::unique_ptr<CKyrMLDESFireKey> CKyrMLDESFireKey::GetNewInstance() {
    return std::make_unique<CKyrMLDESFireKey>(nullptr);
}

int32_t CKyrMLDESFireKey::ToBinary(uint8_t* buf) {
    if (s == nullptr) return 1;
    if (buf == nullptr) return _SetError(kModule, __LINE__, KYR_ERROR_NULLBUFFER);
    const KYR_ML_DESFIRE_KEY& k = *s;
    Init(buf, kLen);
    Put(k.keyDesignator);
    // The level sits between the designator and the key, a field the iCLASS layout lacks; kLen has
    // to account for it.
    Put(k.keyLevel);
    Put(k.pKeyValue.pArray.data(), static_cast<uint16_t>(k.pKeyValue.pArray.size()));
    return 1;
}

void CKyrMLDESFireKey::Verify() const {
    if (s != nullptr) VerifyMLDESFireKeyDesignator(s->keyDesignator);
}

// ---------------------------------------------------------------- MIFARE

CKyrMLMifareKey::CKyrMLMifareKey(KYR_ML_MIFARE_KEY* rec) noexcept : CKyrCmdData(kLen), s(rec) {
    SetSensitivity(KYR_PAYLOAD_SECRET);
}

std::unique_ptr<CKyrMLMifareKey> CKyrMLMifareKey::GetNewInstance() {
    return std::make_unique<CKyrMLMifareKey>(nullptr);
}

int32_t CKyrMLMifareKey::ToBinary(uint8_t* buf) {
    if (s == nullptr) return 1;
    if (buf == nullptr) return _SetError(kModule, __LINE__, KYR_ERROR_NULLBUFFER);
    const KYR_ML_MIFARE_KEY& k = *s;
    Init(buf, kLen);
    Put(k.keyDesignator);
    // The key type is narrowed to a single byte, so its values must fit in 0 to 255 to arrive
    // unchanged.
    Put(static_cast<uint8_t>(k.keyType));
    Put(k.pKeyValue.pArray.data(), static_cast<uint16_t>(k.pKeyValue.pArray.size()));
    return 1;
}

void CKyrMLMifareKey::Verify() const {
    if (s != nullptr) VerifyMLMifareKeyDesignator(s->keyDesignator);
}

// ---------------------------------------------------------------- auto updates

CKyrMLSmartCardAutoUpdates::CKyrMLSmartCardAutoUpdates(KYR_ML_SMARTCARD_AUTO_UPDATES* rec) noexcept
    : CKyrCmdData(kLen), s(rec) {}

std::unique_ptr<CKyrMLSmartCardAutoUpdates> CKyrMLSmartCardAutoUpdates::GetNewInstance() {
    return std::make_unique<CKyrMLSmartCardAutoUpdates>(nullptr);
}

int32_t CKyrMLSmartCardAutoUpdates::ToBinary(uint8_t* buf) {
    if (s == nullptr) return 1;
    if (buf == nullptr) return _SetError(kModule, __LINE__, KYR_ERROR_NULLBUFFER);
    const KYR_ML_SMARTCARD_AUTO_UPDATES& a = *s;
    Init(buf, kLen);
    Put(a.enable);
    // Both counts go out high byte first: a cardCount of 300 is 0x012C and is sent as 0x01, 0x2C.
    PutBE16(a.cardCount);
    PutBE16(a.dayCount);
    return 1;
}

void CKyrMLSmartCardAutoUpdates::Verify() const {
    if (s == nullptr) return;
    VerifyMLSmartCardAutoUpdateEnable(s->enable);
    VerifyMLSmartCardCardCount(s->cardCount);
    VerifyMLSmartCardDayCount(s->dayCount);
}

}  // namespace Tarnwick::RdrAccess
