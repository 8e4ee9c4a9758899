// Base classes of the payload codecs: the part of a frame between the length
// bytes and the frame check.
#pragma once

#include <cstdint>
#include <span>

#include "rdraccess/errors.h"

namespace Tarnwick::RdrAccess {

// How much of a payload the traffic log and the console dumps may show.
// A codec whose payload carries passwords or keys marks itself SECRET (always
// masked); one that carries biometric or personal data marks itself PERSONAL
// (masked when the host asks the log to hide personal data).
enum KYR_PAYLOAD_SENSITIVITY : uint8_t {
    KYR_PAYLOAD_PUBLIC = 0,
    KYR_PAYLOAD_PERSONAL = 1,
    KYR_PAYLOAD_SECRET = 2,
};

// Base of every codec that produces a command payload.
//
// Encoding writes through a cursor `p` into a buffer of at least GetLen()
// bytes, little-endian. The cursor never moves past the end it was given by
// Init: a primitive that would run past it writes nothing and sets the
// overrun flag, so a codec cannot write outside the frame it is building.
//
// Internal for hosts: the command methods wrap a host's KYR_... records in
// these codecs (and the classes derived from them) themselves; a host uses
// the records, not the codecs.
class CKyrCmdData : public CKyrErrorBase {
public:
    explicit CKyrCmdData(uint16_t len = 0) noexcept;
    ~CKyrCmdData() override;

    static constexpr const char* kModule = "kyrdata";

    // Payload length in bytes.
    virtual uint16_t GetLen() { return len; }
    // Writes the payload into `buf` (at least GetLen() bytes). The base writes
    // nothing and returns 0.
    virtual int32_t ToBinary(uint8_t* buf);
    // ASCII digit of the number of fragments (48 + mTotalFragments).
    virtual uint8_t GetAsciiTotalFragments() { return static_cast<uint8_t>(48 + mTotalFragments); }
    uint8_t GetAsciiFragmentNum() const noexcept { return static_cast<uint8_t>(48 + mFragmentNum); }

    // Cursor for encoding: p = buf, count = 0, the end at buf + GetLen().
    void Init(uint8_t* buf);
    // The same with an explicit capacity.
    void Init(uint8_t* buf, uint32_t capacity) noexcept;

    void Put(uint8_t b) noexcept;
    void Put(uint16_t w) noexcept;
    void Put(int16_t w) noexcept;
    void Put(uint32_t dw) noexcept;
    void Put(const uint8_t* q, uint16_t n) noexcept;
    // High byte first, as the finger-reader records want their numbers.
    void PutBE16(uint16_t w) noexcept;
    void PutBE32(uint32_t dw) noexcept;
    // While encoding: writes n zero bytes. While decoding: moves the cursor
    // over n bytes without touching the received buffer.
    void Skip(uint16_t n) noexcept;

    uint32_t GetCount() const noexcept { return count; }
    int32_t GetIntCount() const noexcept { return static_cast<int32_t>(count); }
    uint8_t* GetP() const noexcept { return p; }
    // True when a primitive was asked to go past the end of the buffer.
    bool Overrun() const noexcept { return m_overrun; }

    static uint32_t FlipLong(uint32_t x) noexcept;

    // Which bytes of the payload a dump may show.
    KYR_PAYLOAD_SENSITIVITY GetSensitivity() const noexcept { return m_sensitivity; }
    void SetSensitivity(KYR_PAYLOAD_SENSITIVITY s) noexcept { m_sensitivity = s; }

    uint8_t mTotalFragments = 1;
    uint8_t mFragmentNum = 1;
    uint16_t len = 0;
    int32_t result = 0;
    uint8_t* p = nullptr;
    uint32_t count = 0;

protected:
    // Room left before the end set by Init (or by CKyrRspData::InitRead).
    uint32_t Remaining() const noexcept { return m_capacity > count ? m_capacity - count : 0; }
    bool Reserve(uint32_t n) noexcept;

    uint32_t m_capacity = 0;
    bool m_overrun = false;
    bool m_decoding = false;
    KYR_PAYLOAD_SENSITIVITY m_sensitivity = KYR_PAYLOAD_PUBLIC;
};

// Base of every codec that decodes replies (most of them also encode).
//
// Decoding reads through the same cursor from the received payload; it never
// writes into that buffer and never reads past rspLen bytes (a read past the
// end yields 0 and sets the overrun flag).
class CKyrRspData : public CKyrCmdData {
public:
    explicit CKyrRspData(uint16_t len = 0) noexcept;

    // Fills the host's record from a reply payload of rspLen bytes.
    virtual int32_t FromBinary(const uint8_t* buf) = 0;

    // For hosts that hold a reply payload in an array: decodes the first
    // min(size, len) bytes (the whole array, up to 4096 bytes, for a codec
    // whose length is not fixed), with rspLen set to that count. rspType is
    // used as the host set it.
    int32_t FromBinaryArray(std::span<const uint8_t> data);

    // Cursor for decoding: p = buf, count = 0, the end at buf + rspLen.
    void InitRead(const uint8_t* buf) noexcept;
    void InitRead(const uint8_t* buf, uint32_t length) noexcept;

    uint8_t GetByte() noexcept;
    uint16_t GetWord() noexcept;
    uint32_t GetLong() noexcept;
    // High byte first.
    uint16_t GetWordBE() noexcept;
    uint32_t GetLongBE() noexcept;

    static constexpr uint32_t kMaxPayload = 4096;

    uint8_t rspType = 0;
    uint16_t rspLen = 0;

protected:
    void Get(uint8_t* q, uint16_t n) noexcept;
    static int32_t IsPrintableData(const uint8_t* data, int32_t n) noexcept;
};

}  // namespace Tarnwick::RdrAccess
