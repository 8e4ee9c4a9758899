#include "rdraccess/finger_identifiers.h"

#include "rdraccess/text_field.h"
#include "rdraccess/validators.h"

namespace Tarnwick::RdrAccess {

// ---- KYR_ML_ID

bool KYR_ML_ID::SetID(const char* spID) { return spID != nullptr && SetID(std::string_view(spID)); }

bool KYR_ML_ID::SetID(std::string_view spID) {
    KyrStoreText(pStr, spID, KYR_ML_LEN_ID_MAX);
    return true;
}

std::string KYR_ML_ID::GetID() const { return KyrLoadText(pStr); }

// A null source leaves the current ID in place.
void KYR_ML_ID::Copy(const KYR_ML_ID* pID) noexcept {
    if (pID != nullptr) pStr = pID->pStr;
}

// ---- KYR_ML_PASSWORD

KYR_ML_PASSWORD::~KYR_ML_PASSWORD() { KyrWipe(pwd); }

void KYR_ML_PASSWORD::Set(const char* s) {
    // The explicit string_view picks the other overload; passing s directly would call this
    // function again without end. Null keeps the old password.
    if (s != nullptr) Set(std::string_view(s));
}

void KYR_ML_PASSWORD::Set(std::string_view s) { KyrStoreText(pwd, s, KYR_ML_MAX_PASSWORD_LEN); }

std::string KYR_ML_PASSWORD::Get() const { return KyrLoadText(pwd); }

bool KYR_ML_PASSWORD::IsEquivalentTo(const KYR_ML_PASSWORD& other) const noexcept {
    return KyrSameText(pwd, other.pwd);
}

// ---- KYR_ML_READY_STRING

KYR_ML_READY_STRING::KYR_ML_READY_STRING() noexcept { Set(std::string_view("READY")); }

void KYR_ML_READY_STRING::Set(const char* s) {
    if (s != nullptr) Set(std::string_view(s));
}

void KYR_ML_READY_STRING::Set(std::string_view s) { KyrStoreText(str, s, KYR_ML_MAX_READY_STR_LEN); }

std::string KYR_ML_READY_STRING::Get() const { return KyrLoadText(str); }

bool KYR_ML_READY_STRING::IsEquivalentTo(const KYR_ML_READY_STRING& other) const noexcept {
    return KyrSameText(str, other.str);
}

// ---- CKyrMerlinID

CKyrMerlinID::CKyrMerlinID(const KYR_ML_ID* id) noexcept : CKyrCmdData(kLen), s(id) {}

std::unique_ptr<CKyrMerlinID> CKyrMerlinID::GetNewInstance() { return std::make_unique<CKyrMerlinID>(); }

int32_t CKyrMerlinID::ToBinary(uint8_t* buf) {
    if (s == nullptr) return 1;
    if (buf == nullptr) return _SetError(kModule, __LINE__, KYR_ERROR_NULLBUFFER);
    Init(buf, kLen);
    // Copies the whole fixed field rather than just the text, so pStr must hold at least kLen
    // bytes.
    Put(s->pStr.data(), kLen);
    return 1;
}

void CKyrMerlinID::Verify() const {
    // The span has a fixed extent, so pStr must be exactly kMLIDBytes long.
    if (s != nullptr) VerifyMLID(std::span<const uint8_t, kMLIDBytes>(s->pStr));
}

}  // namespace Tarnwick::RdrAccess
