// Fixed-width field types of the hand-reader records: the user identifier,
// packed digits, texts, the user data field and the IP address.
//
// Each type owns a buffer of exactly the width the wire uses; the record
// codecs copy it to and from payloads byte for byte. Texts are 8-bit: one
// byte per character, each byte read back as the character of the same code.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace Tarnwick::RdrAccess {

// The hand-reader user identifier: ten digits packed two to a byte, the most
// significant digit in the high nibble of byte 0. Nibbles 10 to 15 are kept
// and shown as a to f.
class KYR_ID {
public:
    static constexpr int32_t KYR_LEN_ID = 5;

    // Packs the text, right-aligned over leading zero digits: "123" gives
    // 00 00 00 01 23. The characters 0-9, a-f and A-F pack as the nibbles 0
    // to 15. A null text, one longer than 10 characters or one holding any
    // other character is refused: false, the identifier unchanged.
    bool SetID(const char* spID);
    bool SetID(std::string_view spID);
    // The ten nibbles as lower-case hexadecimal digits; with the flag set,
    // without leading zeros (an all-zero identifier gives "").
    std::string GetID(bool sbSurpressLeadingZeros = false) const;
    // True when at least one byte is non-zero.
    bool IsValid() const noexcept;
    KYR_ID Clone() const { return *this; }
    // Copies the bytes of pID; null changes nothing.
    void Copy(const KYR_ID* pID) noexcept;
    // The bytes at offset and offset + 1, low byte first. An offset outside
    // 0 to 3 is refused and gives 0.
    uint16_t GetWord(int32_t offset) const noexcept;

    bool operator==(const KYR_ID&) const = default;

    std::array<uint8_t, KYR_LEN_ID> pBCD{};
};

// Eight digits packed like KYR_ID into four bytes.
class KYR_BCD_4 {
public:
    static constexpr int32_t kLen = 4;

    // As KYR_ID::SetID, with at most 8 characters.
    bool Set(const char* spStr);
    bool Set(std::string_view spStr);
    // The eight nibbles as text, as KYR_ID::GetID(false).
    std::string Get() const;
    // Copies the bytes of pBCD4; null changes nothing.
    void Copy(const KYR_BCD_4* pBCD4) noexcept;
    // Copies bytes 1 to 4 of the identifier (its last eight digits); null
    // changes nothing.
    void CopyDataB(const KYR_ID* pID) noexcept;

    bool operator==(const KYR_BCD_4&) const = default;

    std::array<uint8_t, kLen> pBCD{};
};

// A user name: up to 16 characters, followed by a zero byte when shorter.
class KYR_NAME {
public:
    static constexpr int32_t KYR_LEN_USER_NAME = 16;

    // Stores the first 16 characters at most; bytes after the terminator
    // keep their values. A null text changes nothing.
    void Set(const char* s);
    void Set(std::string_view s);
    // The characters up to the first zero byte or the end of the buffer.
    std::string Get() const;
    // Equal byte for byte up to and including this name's first zero byte
    // (the whole width when there is none).
    bool IsEquivalentTo(const KYR_NAME& other) const noexcept;

    std::array<uint8_t, KYR_LEN_USER_NAME> str{};
};

// One password of the setup record: at most 10 characters, always followed
// by a zero byte. A password is a secret: this library offers no string form
// of it other than Get(), and the buffer is wiped when the object ends.
class KYR_PASSWORD {
public:
    static constexpr int32_t KYR_LEN_PASSWORD = 12;
    static constexpr int32_t kMaxChars = 10;

    KYR_PASSWORD() = default;
    KYR_PASSWORD(const KYR_PASSWORD&) = default;
    KYR_PASSWORD& operator=(const KYR_PASSWORD&) = default;
    ~KYR_PASSWORD();

    // Stores the first 10 characters at most and a zero byte after them;
    // later bytes keep their values. A null text changes nothing.
    void Set(const char* s);
    void Set(std::string_view s);
    std::string Get() const;
    bool IsEquivalentTo(const KYR_PASSWORD& other) const noexcept;

    std::array<uint8_t, KYR_LEN_PASSWORD> pwd{};
};

// The text a hand reader shows when idle: 14 characters, centred between spaces.
class KYR_READY_STRING {
public:
    static constexpr int32_t KYR_LEN_READY_STR = 14;

    KYR_READY_STRING() noexcept;

    // Fills the buffer with spaces and copies the text from byte
    // (14 - length) / 2 (0 for longer texts), cut at byte 13. No terminator.
    // A null text changes nothing.
    void Set(const char* s);
    void Set(std::string_view s);
    std::string Get() const;
    bool IsEquivalentTo(const KYR_READY_STRING& other) const noexcept;

    std::array<uint8_t, KYR_LEN_READY_STR> str{};
};

// A display or user message: up to 32 characters, followed by a zero byte when shorter.
class KYR_MESSAGE_TEXT {
public:
    static constexpr int32_t KYR_LEN_MESSAGE = 32;

    void Set(const char* s);
    void Set(std::string_view s);
    std::string Get() const;

    std::array<uint8_t, KYR_LEN_MESSAGE> str{};
};

// Texts received from the reader; zero-filled until a reply fills them.
class KYR_PROM_DATE {
public:
    static constexpr int32_t KYR_LEN_PROM_DATE = 20;
    std::string Get() const;
    std::array<uint8_t, KYR_LEN_PROM_DATE> str{};
};

class KYR_PROM_NAME {
public:
    static constexpr int32_t KYR_LEN_PROM_NAME = 17;
    std::string Get() const;
    std::array<uint8_t, KYR_LEN_PROM_NAME> str{};
};

class KYR_CONFIG_TEXT {
public:
    static constexpr int32_t KYR_LEN_CONFIG_TEXT = 14;
    std::string Get() const;
    std::array<uint8_t, KYR_LEN_CONFIG_TEXT> str{};
};

// Plain buffers without accessors; zero-filled when new.
class KYR_RI_RESERVED {
public:
    static constexpr int32_t KYR_LEN_RI_RESERVED = 50;
    std::array<uint8_t, KYR_LEN_RI_RESERVED> str{};
};

class KYR_DATA_BANK {
public:
    static constexpr int32_t KYR_LEN_DATA_BANK = 4096;
    std::array<uint8_t, KYR_LEN_DATA_BANK> str{};
};

class KYR_FKEY_DATA {
public:
    static constexpr int32_t KYR_LEN_FKEY_DATA = 4096;
    std::array<uint8_t, KYR_LEN_FKEY_DATA> str{};
};

// The 24-byte user data field. Offsets are byte offsets; 16- and 32-bit
// values are stored little-endian whatever the host's byte order. An access
// that would reach outside the 24 bytes (or a negative offset) is refused:
// a setter writes nothing and returns false, a getter reads at offset 0.
class KYR_UDF {
public:
    static constexpr int32_t KYR_LEN_USER_DATA = 24;

    bool SetByte(uint8_t value, int32_t offset) noexcept;   // offset 0 to 23
    uint8_t GetByte(int32_t offset) const noexcept;
    bool SetWord(uint16_t value, int32_t offset) noexcept;  // offset 0 to 22
    uint16_t GetWord(int32_t offset) const noexcept;
    bool SetLong(int32_t value, int32_t offset) noexcept;   // offset 0 to 20
    int32_t GetLong(int32_t offset) const noexcept;

    bool operator==(const KYR_UDF&) const = default;

    std::array<uint8_t, KYR_LEN_USER_DATA> pData{};
};

// An IPv4 address, one byte per dotted component, first component first.
class KYR_IP_ADDR {
public:
    static constexpr int32_t KYR_LEN_IP_ADDR = 4;

    // Parses dotted decimal text of exactly four components, each of 1 to 3
    // digits and at most 255. Anything else returns false and leaves the
    // address unchanged. A null text returns true and changes nothing.
    bool Set(const char* spStr);
    bool Set(std::string_view spStr);
    // The four bytes as decimal numbers joined by "." ("192.168.0.10").
    std::string Get() const;
    bool IsEquivalentTo(const KYR_IP_ADDR& spAddr) const noexcept { return ipAddr == spAddr.ipAddr; }

    std::array<uint8_t, KYR_LEN_IP_ADDR> ipAddr{};
};

}  // namespace Tarnwick::RdrAccess
