#include "rdraccess/identifiers.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "rdraccess/digits.h"
#include "rdraccess/text_field.h"

namespace Tarnwick::RdrAccess {

namespace {


// Packs the text two digits to a byte, right-aligned over leading zero
// digits; the bytes change only when the whole text was accepted.
bool PackDigits(std::string_view s, std::span<uint8_t> out) { return KyrPackNibbles(s, out); }

std::string UnpackDigits(std::span<const uint8_t> in, bool suppressLeadingZeros) {
    std::string text = KyrUnpackNibbles(in);
    if (suppressLeadingZeros) {
        // Text made only of zeros has no first nonzero digit and becomes empty, not "0";
        // "0000001234" becomes "1234".
        const size_t first = text.find_first_not_of('0');
        text.erase(0, first == std::string::npos ? text.size() : first);
    }
    return text;
}

}  // namespace

// ---- KYR_ID

bool KYR_ID::SetID(const char* spID) { return spID != nullptr && SetID(std::string_view(spID)); }

bool KYR_ID::SetID(std::string_view spID) { return PackDigits(spID, pBCD); }

std::string KYR_ID::GetID(bool sbSurpressLeadingZeros) const {
    return UnpackDigits(pBCD, sbSurpressLeadingZeros);
}

bool KYR_ID::IsValid() const noexcept {
    // An identifier counts as valid once any byte is nonzero; whether its nibbles are decimal
    // digits is not checked.
    return std::any_of(pBCD.begin(), pBCD.end(), [](uint8_t b) { return b != 0; });
}

void KYR_ID::Copy(const KYR_ID* pID) noexcept {
    if (pID != nullptr) pBCD = pID->pBCD;
}

uint16_t KYR_ID::GetWord(int32_t offset) const noexcept {
    // A word needs two bytes, so the last usable offset is KYR_LEN_ID - 2. The 0 returned outside
    // that range looks the same as a stored zero word.
    if (offset < 0 || offset > KYR_LEN_ID - 2) return 0;
    const auto i = static_cast<size_t>(offset);
    return static_cast<uint16_t>(pBCD[i] | (pBCD[i + 1] << 8));
}

// ---- KYR_BCD_4

bool KYR_BCD_4::Set(const char* spStr) { return spStr != nullptr && Set(std::string_view(spStr)); }

bool KYR_BCD_4::Set(std::string_view spStr) { return PackDigits(spStr, pBCD); }

std::string KYR_BCD_4::Get() const { return UnpackDigits(pBCD, false); }

void KYR_BCD_4::Copy(const KYR_BCD_4* pBCD4) noexcept {
    if (pBCD4 != nullptr) pBCD = pBCD4->pBCD;
}

void KYR_BCD_4::CopyDataB(const KYR_ID* pID) noexcept {
    // Byte 0 is skipped because in a datalog's raw data 2 it holds the code, and the data follows
    // from byte 1.
    if (pID != nullptr) std::copy_n(pID->pBCD.begin() + 1, kLen, pBCD.begin());
}

// ---- texts

void KYR_NAME::Set(const char* s) {
    if (s != nullptr) Set(std::string_view(s));
}
void KYR_NAME::Set(std::string_view s) { KyrStoreText(str, s, KYR_LEN_USER_NAME); }
std::string KYR_NAME::Get() const { return KyrLoadText(str); }
bool KYR_NAME::IsEquivalentTo(const KYR_NAME& other) const noexcept { return KyrSameText(str, other.str); }

// Runs for every copy of a password as well, so each object passes its own buffer to KyrWipe.
KYR_PASSWORD::~KYR_PASSWORD() {
    KyrWipe(pwd);
}
void KYR_PASSWORD::Set(const char* s) {
    if (s != nullptr) Set(std::string_view(s));
}
void KYR_PASSWORD::Set(std::string_view s) { KyrStoreText(pwd, s, kMaxChars); }
std::string KYR_PASSWORD::Get() const { return KyrLoadText(pwd); }
bool KYR_PASSWORD::IsEquivalentTo(const KYR_PASSWORD& other) const noexcept {
    return KyrSameText(pwd, other.pwd);
}

KYR_READY_STRING::KYR_READY_STRING() noexcept {
    constexpr char kInitial[] = "    READY     ";
    // The literal must fill the field exactly, since memcpy takes str.size() bytes from it. It
    // equals what Set("READY") produces: four blanks, the word, five blanks.
    static_assert(sizeof(kInitial) - 1 == KYR_LEN_READY_STR);
    std::memcpy(str.data(), kInitial, str.size());
}
void KYR_READY_STRING::Set(const char* s) {
    if (s != nullptr) Set(std::string_view(s));
}
void KYR_READY_STRING::Set(std::string_view s) {
    constexpr size_t width = KYR_LEN_READY_STR;
    // An odd remainder puts the extra blank on the right: for "READY", (14 - 5) / 2 = 4 on the
    // left and 5 on the right. Text longer than the field gets no padding and is cut at the
    // field's width.
    const size_t pad = s.size() < width ? (width - s.size()) / 2 : 0;
    const size_t n = std::min(s.size(), width - pad);
    str.fill(' ');
    // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
    if (n != 0) std::memcpy(str.data() + pad, s.data(), n);
}
std::string KYR_READY_STRING::Get() const { return KyrLoadText(str); }
bool KYR_READY_STRING::IsEquivalentTo(const KYR_READY_STRING& other) const noexcept {
    return KyrSameText(str, other.str);
}

void KYR_MESSAGE_TEXT::Set(const char* s) {
    if (s != nullptr) Set(std::string_view(s));
}
void KYR_MESSAGE_TEXT::Set(std::string_view s) { KyrStoreText(str, s, KYR_LEN_MESSAGE); }
std::string KYR_MESSAGE_TEXT::Get() const { return KyrLoadText(str); }

std::string KYR_PROM_DATE::Get() const { return KyrLoadText(str); }
std::string KYR_PROM_NAME::Get() const { return KyrLoadText(str); }
std::string KYR_CONFIG_TEXT::Get() const { return KyrLoadText(str); }

// ---- KYR_UDF

namespace {
// True when `width` bytes starting at `offset` lie inside the field.
bool Inside(int32_t offset, int32_t width) noexcept {
    // The width is subtracted from the constant instead of being added to offset, so a very large
    // offset cannot overflow.
    return offset >= 0 && offset <= KYR_UDF::KYR_LEN_USER_DATA - width;
}
}  // namespace

bool KYR_UDF::SetByte(uint8_t value, int32_t offset) noexcept {
    if (!Inside(offset, 1)) return false;
    pData[static_cast<size_t>(offset)] = value;
    return true;
}

uint8_t KYR_UDF::GetByte(int32_t offset) const noexcept {
    // A bad offset reads from position 0 instead of failing, as in GetWord and GetLong; the
    // setters refuse it and return false.
    return pData[Inside(offset, 1) ? static_cast<size_t>(offset) : 0];
}

bool KYR_UDF::SetWord(uint16_t value, int32_t offset) noexcept {
    if (!Inside(offset, 2)) return false;
    const auto i = static_cast<size_t>(offset);
    pData[i] = static_cast<uint8_t>(value);
    pData[i + 1] = static_cast<uint8_t>(value >> 8);
    return true;
}

uint16_t KYR_UDF::GetWord(int32_t offset) const noexcept {
    const size_t i = Inside(offset, 2) ? static_cast<size_t>(offset) : 0;
    return static_cast<uint16_t>(pData[i] | (pData[i + 1] << 8));
}

bool KYR_UDF::SetLong(int32_t value, int32_t offset) noexcept {
    if (!Inside(offset, 4)) return false;
    const auto i = static_cast<size_t>(offset);
    const auto v = static_cast<uint32_t>(value);
    // Shifting the unsigned copy keeps negative values well defined: -2 is stored as FE FF FF FF.
    for (size_t k = 0; k < 4; ++k) pData[i + k] = static_cast<uint8_t>(v >> (8 * k));
    return true;
}

int32_t KYR_UDF::GetLong(int32_t offset) const noexcept {
    const size_t i = Inside(offset, 4) ? static_cast<size_t>(offset) : 0;
    uint32_t v = 0;
    // Starts at the highest byte and counts down; testing before the decrement lets the unsigned k
    // reach 0 and stop.
    for (size_t k = 4; k-- > 0;) v = (v << 8) | pData[i + k];
    return static_cast<int32_t>(v);
}

// ---- KYR_IP_ADDR

bool KYR_IP_ADDR::Set(const char* spStr) { return spStr == nullptr || Set(std::string_view(spStr)); }

bool KYR_IP_ADDR::Set(std::string_view spStr) {
    std::array<uint8_t, KYR_LEN_IP_ADDR> parsed{};
    size_t components = 0;
    uint32_t value = 0;
    size_t digits = 0;
    // Closes the component collected so far; false when it is not 1 to 3
    // digits of at most 255 or when it would be a fifth one.
    auto close = [&]() {
        // The component count is tested before the store below, so a fifth component cannot write
        // past parsed.
        if (digits == 0 || value > 255 || components == parsed.size()) return false;
        parsed[components++] = static_cast<uint8_t>(value);
        value = 0;
        digits = 0;
        return true;
    };
    for (char c : spStr) {
        if (c >= '0' && c <= '9') {
            // Three digits keep value at 999 or less, so it cannot overflow. Leading zeros are
            // read as decimal, so "010" is 10.
            if (++digits > 3) return false;
            value = value * 10 + static_cast<uint32_t>(c - '0');
        } else if (c != '.' || !close()) {
            return false;
        }
    }
    // No dot follows the last component, so it is closed here. "10.0.0." fails because its last
    // component has no digits, and "1.2.3" because only three were collected. ipAddr is assigned
    // only after this test, so a rejected text leaves the old address.
    if (!close() || components != parsed.size()) return false;
    ipAddr = parsed;
    return true;
}

std::string KYR_IP_ADDR::Get() const {
    std::string text;
    for (size_t i = 0; i < ipAddr.size(); ++i) {
        if (i != 0) text.push_back('.');
        text += std::to_string(ipAddr[i]);
    }
    return text;
}

}  // namespace Tarnwick::RdrAccess
