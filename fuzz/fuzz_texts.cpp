// Fuzz harness of the setters that parse or store host texts: identifiers,
// packed digits, IP addresses, the fixed-width texts, the user data field and
// the template; and of the 8-bit text and ASCII-hex helpers.
//
// Input: byte 0 picks the setter, the rest is the text (or the argument
// bytes). Each setter is checked against a plain model of what it must do:
// which texts it accepts, what Get gives back afterwards, and that a refusal
// (or a null text) leaves the object exactly as it was.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "rdraccess/channel.h"
#include "rdraccess/containers.h"
#include "rdraccess/identifiers.h"
#include "rdraccess/user.h"

namespace {

using namespace Tarnwick::RdrAccess;

// A pattern for the buffers before a setter runs.
template <size_t N>
void Pattern(std::array<uint8_t, N>& a, uint8_t seed) {
    for (size_t i = 0; i < N; ++i) a[i] = static_cast<uint8_t>(seed + 29 * i);
}

bool IsHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Runs a setter on the text, in its string-view form or in its C-string form
// (which sees the text up to its first zero byte). Returns the text the
// setter saw; `owned` holds the C-string copy.
template <class Set>
std::string_view CallSetter(std::string_view text, bool viaCString, std::string& owned, Set set) {
    owned.assign(text);
    if (!viaCString) {
        set(text);
        return text;
    }
    set(owned.c_str());
    return std::string_view(owned.c_str());
}

char Lower(char c) { return (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c; }

// The packed-digit setters: KYR_ID (10 digits) and KYR_BCD_4 (8 digits).
template <class T, size_t Digits, class Set, class Get>
void CheckDigits(std::string_view text, bool viaCString, Set set, Get get, const char* name) {
    T value;
    Pattern(value.pBCD, static_cast<uint8_t>(text.size()));
    const T before = value;
    std::string owned;
    bool ok = false;
    const std::string_view seen =
        CallSetter(text, viaCString, owned, [&](auto s) { ok = set(value, s); });
    const bool expected = seen.size() <= Digits && std::all_of(seen.begin(), seen.end(), IsHex);
    FUZZ_CHECK(ok == expected, name);
    if (!ok) {
        FUZZ_CHECK(value == before, name);
        return;
    }
    std::string want(Digits - seen.size(), '0');
    for (char c : seen) want.push_back(Lower(c));
    const std::string got = get(value);
    FUZZ_CHECK(got == want, name);
    // The text it gives back sets the same bytes.
    T again;
    FUZZ_CHECK(set(again, std::string_view(got)) && again == value, name);
}

// What the IP address setter must accept: four dot-separated components of
// one to three decimal digits, each at most 255.
bool ModelIp(std::string_view s, std::array<uint8_t, 4>& out) {
    size_t part = 0;
    size_t start = 0;
    for (size_t i = 0; i <= s.size(); ++i) {
        if (i < s.size() && s[i] != '.') {
            if (s[i] < '0' || s[i] > '9') return false;
            continue;
        }
        const size_t n = i - start;
        if (n == 0 || n > 3 || part == 4) return false;
        unsigned v = 0;
        for (size_t k = start; k < i; ++k) v = v * 10 + static_cast<unsigned>(s[k] - '0');
        if (v > 255) return false;
        out[part++] = static_cast<uint8_t>(v);
        start = i + 1;
    }
    return part == 4;
}

void CheckIp(std::string_view text, bool viaCString) {
    KYR_IP_ADDR ip;
    Pattern(ip.ipAddr, 7);
    const auto before = ip.ipAddr;
    std::string owned;
    bool ok = false;
    const std::string_view seen =
        CallSetter(text, viaCString, owned, [&](auto s) { ok = ip.Set(s); });
    std::array<uint8_t, 4> want{};
    const bool expected = ModelIp(seen, want);
    FUZZ_CHECK(ok == expected, "ip address");
    if (!ok) {
        FUZZ_CHECK(ip.ipAddr == before, "ip address");
        return;
    }
    FUZZ_CHECK(ip.ipAddr == want, "ip address");
    KYR_IP_ADDR again;
    FUZZ_CHECK(again.Set(ip.Get()) && again.IsEquivalentTo(ip), "ip address text");
}

// The stored texts: the first maxChars characters, a zero byte after them
// when there is room, later bytes untouched.
template <class T, size_t N>
void CheckStoredText(std::string_view text, bool viaCString, size_t maxChars,
                     std::array<uint8_t, N> T::*buffer, const char* name) {
    T value;
    Pattern(value.*buffer, static_cast<uint8_t>(0x41 + text.size()));
    const auto before = value.*buffer;
    std::string owned;
    const std::string_view seen =
        CallSetter(text, viaCString, owned, [&](auto s) { value.Set(s); });
    const size_t n = std::min({seen.size(), maxChars, N});
    const auto& b = value.*buffer;
    FUZZ_CHECK(n == 0 || std::memcmp(b.data(), seen.data(), n) == 0, name);
    size_t rest = n;
    if (n < N) {
        FUZZ_CHECK(b[n] == 0, name);
        rest = n + 1;
    }
    FUZZ_CHECK(std::equal(b.begin() + static_cast<std::ptrdiff_t>(rest), b.end(),
                          before.begin() + static_cast<std::ptrdiff_t>(rest)),
               name);
    const std::string got = value.Get();
    const std::string_view stored(reinterpret_cast<const char*>(b.data()), n);
    FUZZ_CHECK(got == stored.substr(0, std::min(stored.find('\0'), n)), name);

    // A null text changes nothing.
    const auto afterSet = value.*buffer;
    value.Set(static_cast<const char*>(nullptr));
    FUZZ_CHECK(value.*buffer == afterSet, name);
}

void CheckReadyString(std::string_view text, bool viaCString) {
    constexpr size_t W = KYR_READY_STRING::KYR_LEN_READY_STR;
    KYR_READY_STRING value;
    std::string owned;
    const std::string_view seen =
        CallSetter(text, viaCString, owned, [&](auto s) { value.Set(s); });
    std::array<uint8_t, W> want;
    want.fill(' ');
    const size_t pad = seen.size() < W ? (W - seen.size()) / 2 : 0;
    const size_t n = std::min(seen.size(), W - pad);
    std::memcpy(want.data() + pad, seen.data(), n);
    FUZZ_CHECK(value.str == want, "ready string");
    const auto afterSet = value.str;
    value.Set(static_cast<const char*>(nullptr));
    FUZZ_CHECK(value.str == afterSet, "ready string");
}

// The user data field: accessors at offsets taken from the input.
void CheckUdf(const uint8_t* data, size_t size) {
    KYR_UDF udf;
    Pattern(udf.pData, 3);
    size_t i = 0;
    // Bounded by the input: each step uses six bytes.
    while (i + 6 <= size) {
        const uint8_t op = data[i];
        const auto offset = static_cast<int32_t>(static_cast<int8_t>(data[i + 1]));
        uint32_t value = 0;
        std::memcpy(&value, data + i + 2, 4);
        i += 6;
        const int32_t width = op % 3 == 0 ? 1 : op % 3 == 1 ? 2 : 4;
        const bool inside = offset >= 0 && offset + width <= KYR_UDF::KYR_LEN_USER_DATA;
        const auto before = udf.pData;
        bool ok = false;
        if (width == 1) ok = udf.SetByte(static_cast<uint8_t>(value), offset);
        if (width == 2) ok = udf.SetWord(static_cast<uint16_t>(value), offset);
        if (width == 4) ok = udf.SetLong(static_cast<int32_t>(value), offset);
        FUZZ_CHECK(ok == inside, "user data field");
        if (!ok) {
            FUZZ_CHECK(udf.pData == before, "user data field");
            continue;
        }
        // Little-endian whatever the host's order; nothing else changes.
        for (int32_t k = 0; k < KYR_UDF::KYR_LEN_USER_DATA; ++k) {
            const bool mine = k >= offset && k < offset + width;
            const uint8_t want = mine ? static_cast<uint8_t>(value >> (8 * (k - offset)))
                                      : before[static_cast<size_t>(k)];
            FUZZ_CHECK(udf.pData[static_cast<size_t>(k)] == want, "user data field");
        }
        const uint32_t mask = width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
        uint32_t got = 0;
        if (width == 1) got = udf.GetByte(offset);
        if (width == 2) got = udf.GetWord(offset);
        if (width == 4) got = static_cast<uint32_t>(udf.GetLong(offset));
        FUZZ_CHECK(got == (value & mask), "user data field");
    }
    // Getters outside the field read at offset 0.
    FUZZ_CHECK(udf.GetByte(KYR_UDF::KYR_LEN_USER_DATA) == udf.pData[0], "user data field");
    FUZZ_CHECK(udf.GetLong(-1) == udf.GetLong(0), "user data field");
}

void CheckTemplate(const uint8_t* data, size_t size) {
    KYR_TEMPLATE t;
    Pattern(t.str, 9);
    const auto before = t.str;
    const bool ok = t.Set(std::span<const uint8_t>(data, size));
    FUZZ_CHECK(ok == (size == KYR_TEMPLATE::KYR_LEN_TEMPLATE), "template");
    if (!ok) {
        FUZZ_CHECK(t.str == before, "template");
        return;
    }
    FUZZ_CHECK(t.Get() == std::vector<uint8_t>(data, data + size), "template");
}

// The 8-bit C-text helpers: leading decimal digits, first occurrence of a byte.
void CheckCText(std::string_view text) {
    const std::string owned(text);
    const char* c = owned.c_str();
    uint32_t want = 0;
    for (const char* q = c; *q >= '0' && *q <= '9'; ++q) want = want * 10u + static_cast<uint32_t>(*q - '0');
    FUZZ_CHECK(CKyrStr::atoi(c) == want, "atoi");
    FUZZ_CHECK(CKyrStr::atoi(nullptr) == 0, "atoi");
    const char find = text.empty() ? 'x' : text.back();
    const char* found = CKyrStr::strchr(c, find);
    const size_t at = std::string_view(c).find(find);
    if (find == 0 || at == std::string_view::npos) {
        FUZZ_CHECK(found == nullptr, "strchr");
    } else {
        FUZZ_CHECK(found == c + at, "strchr");
    }
}

// Bytes to ASCII hex over arrays: refused (0, nothing written) unless the
// range lies inside the source and the result fits the target.
void CheckAsciiHex(const uint8_t* data, size_t size) {
    if (size < 3) return;
    const size_t toSize = data[0];
    const auto start = static_cast<int32_t>(static_cast<int8_t>(data[1]));
    const auto length = static_cast<int32_t>(data[2]);
    const std::span<const uint8_t> from(data + 3, size - 3);
    std::vector<uint8_t> to(toSize, 0x5A);
    const int32_t r = CKyrComBase::ToAsciiHex(std::span<uint8_t>(to), from, start, length);
    const bool inRange = start >= 0 && length >= start && static_cast<size_t>(length) <= from.size();
    const size_t produced = inRange ? static_cast<size_t>(start + 2 * (length - start)) : 0;
    if (!inRange || produced > toSize) {
        FUZZ_CHECK(r == 0, "ascii hex");
        FUZZ_CHECK(std::all_of(to.begin(), to.end(), [](uint8_t b) { return b == 0x5A; }), "ascii hex");
        return;
    }
    FUZZ_CHECK(r == static_cast<int32_t>(produced), "ascii hex");
    for (int32_t i = 0; i < start; ++i) FUZZ_CHECK(to[static_cast<size_t>(i)] == from[static_cast<size_t>(i)], "ascii hex");
    for (int32_t i = start; i < length; ++i) {
        const size_t o = static_cast<size_t>(start + 2 * (i - start));
        const uint8_t b = from[static_cast<size_t>(i)];
        FUZZ_CHECK(CKyrComBase::FromAsciiHex(to[o]) == (b >> 4), "ascii hex");
        FUZZ_CHECK(CKyrComBase::FromAsciiHex(to[o + 1]) == (b & 0x0F), "ascii hex");
    }
    for (size_t i = produced; i < toSize; ++i) FUZZ_CHECK(to[i] == 0x5A, "ascii hex");
    // A dump of any length stays inside the array.
    (void)CKyrComBase::DumpBufToString(from, length - start);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t which = data[0];
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    const bool viaCString = (which & 0x80) != 0;
    auto setId = [](KYR_ID& v, auto s) { return v.SetID(s); };
    auto getId = [](const KYR_ID& v) { return v.GetID(); };
    auto setBcd = [](KYR_BCD_4& v, auto s) { return v.Set(s); };
    auto getBcd = [](const KYR_BCD_4& v) { return v.Get(); };
    switch ((which & 0x7F) % 12) {
    case 0:
        CheckDigits<KYR_ID, 10>(text, viaCString, setId, getId, "identifier");
        break;
    case 1:
        CheckDigits<KYR_BCD_4, 8>(text, viaCString, setBcd, getBcd, "packed digits");
        break;
    case 2:
        CheckIp(text, viaCString);
        break;
    case 3:
        CheckStoredText(text, viaCString, KYR_NAME::KYR_LEN_USER_NAME, &KYR_NAME::str, "name");
        break;
    case 4:
        CheckStoredText(text, viaCString, KYR_PASSWORD::kMaxChars, &KYR_PASSWORD::pwd, "password");
        break;
    case 5:
        CheckStoredText(text, viaCString, KYR_MESSAGE_TEXT::KYR_LEN_MESSAGE, &KYR_MESSAGE_TEXT::str,
                        "message");
        break;
    case 6:
        CheckReadyString(text, viaCString);
        break;
    case 7:
        CheckUdf(data + 1, size - 1);
        break;
    case 8:
        CheckTemplate(data + 1, size - 1);
        break;
    case 10:
        CheckCText(text);
        break;
    case 11:
        CheckAsciiHex(data + 1, size - 1);
        break;
    default: {
        // The identifier text without leading zeros, and its word view.
        KYR_ID id;
        if (id.SetID(text)) {
            const std::string full = id.GetID();
            const std::string shortForm = id.GetID(true);
            const size_t first = full.find_first_not_of('0');
            FUZZ_CHECK(shortForm == (first == std::string::npos ? "" : full.substr(first)),
                       "identifier without leading zeros");
            FUZZ_CHECK(id.IsValid() == !shortForm.empty(), "identifier validity");
        }
        for (int32_t off = -2; off <= 5; ++off) {
            const uint16_t w = id.GetWord(off);
            if (off < 0 || off > 3) FUZZ_CHECK(w == 0, "identifier word");
        }
        break;
    }
    }
    return 0;
}
