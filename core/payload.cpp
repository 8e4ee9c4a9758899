/*
 * Encodes and decodes binary records through a cursor that moves over a caller's buffer, low byte
 * first unless a BE method is used. Init() starts encoding and InitRead() starts decoding; one of
 * them must run before any Put or Get. Each access asks Reserve() for its bytes, and a refusal
 * sets m_overrun, which stays set until the next start. A sequence of accesses can therefore run
 * to its end and be checked once.
 */
#include "rdraccess/payload.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace Tarnwick::RdrAccess {

CKyrCmdData::CKyrCmdData(uint16_t length) noexcept : len(length) { ClearError(); }

CKyrCmdData::~CKyrCmdData() = default;

int32_t CKyrCmdData::ToBinary(uint8_t*) { return 0; }

void CKyrCmdData::Init(uint8_t* buf) { Init(buf, GetLen()); }

void CKyrCmdData::Init(uint8_t* buf, uint32_t capacity) noexcept {
    p = buf;
    count = 0;
    // A null buffer has no room, so later accesses are refused instead of writing through null.
    m_capacity = buf ? capacity : 0;
    m_overrun = false;
    m_decoding = false;
}

bool CKyrCmdData::Reserve(uint32_t n) noexcept {
    // An item is refused whole: neither the cursor nor `count` moves, and no part of it is
    // written.
    if (p == nullptr || n > Remaining()) {
        m_overrun = true;
        return false;
    }
    return true;
}

void CKyrCmdData::Put(uint8_t b) noexcept {
    if (!Reserve(1)) return;
    *p++ = b;
    count += 1;
}

void CKyrCmdData::Put(uint16_t w) noexcept {
    if (!Reserve(2)) return;
    // Low byte first: 0x1234 is stored as 34 12.
    p[0] = static_cast<uint8_t>(w);
    p[1] = static_cast<uint8_t>(w >> 8);
    p += 2;
    count += 2;
}

void CKyrCmdData::Put(int16_t w) noexcept { Put(static_cast<uint16_t>(w)); }

void CKyrCmdData::Put(uint32_t dw) noexcept {
    if (!Reserve(4)) return;
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(dw >> (8 * i));
    p += 4;
    count += 4;
}

void CKyrCmdData::Put(const uint8_t* q, uint16_t n) noexcept {
    // Tested before the pointer, so an empty block with a null pointer is not an overrun.
    if (n == 0) return;
    if (q == nullptr || !Reserve(n)) {
        m_overrun = true;
        return;
    }
    std::memcpy(p, q, n);
    p += n;
    count += n;
}

// Swapped first because Put() writes the low byte first: 0x1234 becomes 0x3412 and is stored as 12
// 34.
void CKyrCmdData::PutBE16(uint16_t w) noexcept { Put(static_cast<uint16_t>((w >> 8) | (w << 8))); }

void CKyrCmdData::PutBE32(uint32_t dw) noexcept { Put(FlipLong(dw)); }

void CKyrCmdData::Skip(uint16_t n) noexcept {
    if (n == 0) return;
    if (!Reserve(n)) return;
    // Encoding fills the gap with zeros; decoding must leave it alone, since the buffer is the
    // caller's constant input.
    if (!m_decoding) std::memset(p, 0, n);
    p += n;
    count += n;
}

uint32_t CKyrCmdData::FlipLong(uint32_t x) noexcept {
    // Reverses the four bytes: 0x11223344 becomes 0x44332211. Applying it twice gives the first
    // value back.
    return ((x & 0xFFu) << 24) | ((x & 0xFF00u) << 8) | ((x >> 8) & 0xFF00u) | (x >> 24);
}

CKyrRspData::CKyrRspData(uint16_t length) noexcept : CKyrCmdData(length) {}

void CKyrRspData::InitRead(const uint8_t* buf) noexcept { InitRead(buf, rspLen); }

void CKyrRspData::InitRead(const uint8_t* buf, uint32_t length) noexcept {
    // The cursor type is shared with encoding; while decoding nothing is
    // written through it (m_decoding guards Skip, and Put is not used).
    p = const_cast<uint8_t*>(buf);
    count = 0;
    m_capacity = buf ? length : 0;
    m_overrun = false;
    m_decoding = true;
}

uint8_t CKyrRspData::GetByte() noexcept {
    if (!Reserve(1)) return 0;
    const uint8_t b = *p++;
    count += 1;
    return b;
}

uint16_t CKyrRspData::GetWord() noexcept {
    if (!Reserve(2)) return 0;
    const uint16_t w = static_cast<uint16_t>(p[0] | (p[1] << 8));
    p += 2;
    count += 2;
    return w;
}

uint32_t CKyrRspData::GetLong() noexcept {
    if (!Reserve(4)) return 0;
    uint32_t v = 0;
    // Starts at the highest byte, so 78 56 34 12 gives 0x12345678.
    for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
    p += 4;
    count += 4;
    return v;
}

uint16_t CKyrRspData::GetWordBE() noexcept {
    // A refused read returns 0, which is still 0 after the swap.
    const uint16_t w = GetWord();
    return static_cast<uint16_t>((w >> 8) | (w << 8));
}

uint32_t CKyrRspData::GetLongBE() noexcept { return FlipLong(GetLong()); }

void CKyrRspData::Get(uint8_t* q, uint16_t n) noexcept {
    if (n == 0) return;
    // On refusal `q` keeps its old contents; only m_overrun tells the caller.
    if (q == nullptr || !Reserve(n)) {
        m_overrun = true;
        return;
    }
    std::memcpy(q, p, n);
    p += n;
    count += n;
}

int32_t CKyrRspData::IsPrintableData(const uint8_t* data, int32_t n) noexcept {
    // Accepts printable ASCII, line feed and carriage return; a tab is rejected. With no bytes to
    // test the answer is 1.
    for (int32_t i = 0; i < n; ++i) {
        const uint8_t c = data[i];
        if (!((c >= 0x20 && c <= 0x7E) || c == 0x0A || c == 0x0D)) return 0;
    }
    return 1;
}

int32_t CKyrRspData::FromBinaryArray(std::span<const uint8_t> data) {
    const uint16_t fixed = GetLen();
    // A length of 0 means variable size, bounded by kMaxPayload. With a fixed length of 8, ten
    // bytes are cut to 8, while five are passed on as 5.
    const size_t limit = fixed != 0 ? fixed : kMaxPayload;
    const size_t n = std::min(data.size(), limit);
    std::vector<uint8_t> copy(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    // Set before FromBinary(), because InitRead(buf) takes its limit from rspLen.
    rspLen = static_cast<uint16_t>(n);
    // A zero-length payload still gets a valid (empty) buffer, never null.
    const uint8_t empty = 0;
    return FromBinary(copy.empty() ? &empty : copy.data());
}

}  // namespace Tarnwick::RdrAccess
