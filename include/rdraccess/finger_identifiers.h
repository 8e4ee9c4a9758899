// Finger-reader identifier and text fields: the user identifier with its
// payload codec, the setup's passwords and its ready text.
//
// Texts are 8-bit: one byte per character, each byte read back as the
// character of the same code. A setter copies its text from byte 0 and
// writes a zero byte after it; bytes after that zero byte keep their values.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "rdraccess/payload.h"

namespace Tarnwick::RdrAccess {

// A finger-reader user identifier: up to 25 characters in 26 bytes, followed
// by a zero byte when shorter. All zero when new.
class KYR_ML_ID {
public:
    static constexpr int32_t KYR_ML_LEN_ID = 26;
    static constexpr int32_t KYR_ML_LEN_ID_MAX = 25;

    // Stores the first 25 characters at most and a zero byte after them.
    // A null text changes nothing and gives false; an empty text stores a
    // zero byte at offset 0.
    bool SetID(const char* spID);
    bool SetID(std::string_view spID);
    // The characters up to the first zero byte (at most 26).
    std::string GetID() const;
    KYR_ML_ID Clone() const { return *this; }
    // Copies the 26 bytes of pID; null changes nothing.
    void Copy(const KYR_ML_ID* pID) noexcept;

    bool operator==(const KYR_ML_ID&) const = default;

    std::array<uint8_t, KYR_ML_LEN_ID> pStr{};
};

// One password of the finger-reader setup: at most 10 characters and a zero
// byte in 11 bytes. A secret: the buffer is wiped when the object ends.
class KYR_ML_PASSWORD {
public:
    static constexpr int32_t KYR_ML_LEN_PASSWORD = 11;
    static constexpr int32_t KYR_ML_MAX_PASSWORD_LEN = 10;
    static constexpr int32_t KYR_ML_MAX_PASSWORDS = 5;

    KYR_ML_PASSWORD() = default;
    KYR_ML_PASSWORD(const KYR_ML_PASSWORD&) = default;
    KYR_ML_PASSWORD& operator=(const KYR_ML_PASSWORD&) = default;
    ~KYR_ML_PASSWORD();

    // A null text changes nothing.
    void Set(const char* s);
    void Set(std::string_view s);
    // The characters up to the first zero byte (at most 11).
    std::string Get() const;
    // Equal byte for byte up to and including this field's first zero byte
    // (all 11 bytes when there is none).
    bool IsEquivalentTo(const KYR_ML_PASSWORD& other) const noexcept;

    std::array<uint8_t, KYR_ML_LEN_PASSWORD> pwd{};
};

// The text a finger reader shows when idle: at most 20 characters and a zero
// byte in 21 bytes; "READY" when new.
class KYR_ML_READY_STRING {
public:
    static constexpr int32_t KYR_ML_LEN_READY_STR = 21;
    static constexpr int32_t KYR_ML_MAX_READY_STR_LEN = 20;

    KYR_ML_READY_STRING() noexcept;

    // A null text changes nothing.
    void Set(const char* s);
    void Set(std::string_view s);
    // The characters up to the first zero byte (at most 21).
    std::string Get() const;
    bool IsEquivalentTo(const KYR_ML_READY_STRING& other) const noexcept;

    std::array<uint8_t, KYR_ML_LEN_READY_STR> str{};
};

// Payload of the commands that name a user (delete, enrol): the 26 bytes of
// the identifier as stored, the bytes after its terminating zero included.
class CKyrMerlinID : public CKyrCmdData {
public:
    static constexpr uint16_t kLen = KYR_ML_ID::KYR_ML_LEN_ID;

    explicit CKyrMerlinID(const KYR_ML_ID* id = nullptr) noexcept;
    static std::unique_ptr<CKyrMerlinID> GetNewInstance();

    // Writes the 26 bytes; 1, or 0 with KYR_ERROR_NULLBUFFER. Without a
    // record nothing is written (the frame carries zeros).
    int32_t ToBinary(uint8_t* buf) override;
    // The identifier's characters; raises a data error on refusal. Not
    // called by ToBinary.
    void Verify() const;

    const KYR_ML_ID* s = nullptr;
};

}  // namespace Tarnwick::RdrAccess
