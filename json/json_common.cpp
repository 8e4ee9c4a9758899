// The JSON helpers every record family uses (see json_common.h).
#include "rdraccess/json/json_common.h"

#include "core/local_time.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <sstream>

#include "json_support.h"
#include "rdraccess/time.h"

namespace Tarnwick::RdrAccess::Tool {

using namespace JsonDetail;

Json ParseJsonText(const std::string& text) {
    try {
        return Json::parse(text);
    } catch (const Json::exception& e) {
        // A syntax error, or a number too large for a double (1e400).
        // "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
        std::string what = e.what();
        const auto pos = what.find("] ");
        Fail("(file)", "is not valid JSON: " + (pos == std::string::npos ? what : what.substr(pos + 2)));
    }
}

namespace {

// The length of the valid UTF-8 sequence at the start of `s`, or 0 when
// its first byte starts none (a stray continuation byte, a sequence cut
// short, an overlong form, a surrogate or a code point above U+10FFFF).
size_t Utf8Sequence(std::string_view s) {
    const auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
    const uint8_t c = b(0);
    if (c < 0x80) return 1;
    size_t n = 0;
    uint8_t lo = 0x80;
    uint8_t hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (s.size() < n || b(1) < lo || b(1) > hi) return 0;
    for (size_t i = 2; i < n; ++i) {
        if (b(i) < 0x80 || b(i) > 0xBF) return 0;
    }
    return n;
}

}  // namespace

std::string Utf8Text(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        const size_t n = Utf8Sequence(bytes.substr(i));
        if (n != 0) {
            out.append(bytes.substr(i, n));
            i += n;
            continue;
        }
        const auto c = static_cast<uint8_t>(bytes[i++]);
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

std::string TimeToText(const KYR_TIME_DATE& t) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02u:%02u:%02u", t.FullYear() % 10000, t.month % 100u,
                  t.day % 100u, t.hour % 100u, t.minute % 100u, t.second % 100u);
    return buf;
}

KYR_TIME_DATE TimeFromText(const std::string& text, const std::string& field) {
    unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    char sep = 0, tail = 0;
    const int n = std::sscanf(text.c_str(), "%4u-%2u-%2u%c%2u:%2u:%2u%c", &y, &mo, &d, &sep, &h, &mi,
                              &s, &tail);
    if (n != 7 || (sep != ' ' && sep != 'T') || text.size() != 19) {
        Fail(field, "must be a time \"YYYY-MM-DD HH:MM:SS\"");
    }
    if (y < 2000 || y > 2099) Fail(field, "the year must be from 2000 to 2099");
    if (mo < 1 || mo > 12) Fail(field, "the month must be from 1 to 12");
    if (d < 1 || d > 31) Fail(field, "the day must be from 1 to 31");
    // The calendar of the year: 30 days hath September, and February 29
    // only in a leap year (every fourth year from 2000 to 2099).
    static constexpr unsigned kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const unsigned monthDays = mo == 2 && y % 4 != 0 ? 28 : kDays[mo - 1];
    if (d > monthDays) {
        Fail(field, std::to_string(y) + "-" + (mo < 10 ? "0" : "") + std::to_string(mo) + " has " +
                        std::to_string(monthDays) + " days");
    }
    KYR_TIME_DATE t;
    t.year = static_cast<uint8_t>(y - 2000);
    t.month = static_cast<uint8_t>(mo);
    t.day = static_cast<uint8_t>(d);
    t.hour = static_cast<uint8_t>(h);
    t.minute = static_cast<uint8_t>(mi);
    t.second = static_cast<uint8_t>(s);
    Check(field, [&] { CKyrTimeDate(&t).Verify(); });
    return t;
}

KYR_TIME_DATE LocalTimeNow() {
    const std::time_t now = std::time(nullptr);
    const std::tm tm = local_time::Of(now);
    const auto t = KYR_TIME_DATE::FromTm(tm);
    if (!t) Fail("--now", "the host's clock is outside the years a reader keeps (2000 to 2099)");
    return *t;
}

Json DaysToJson(uint8_t mask) {
    Json a = Json::array();
    for (size_t i = 0; i < kDayNames.size(); ++i) {
        if (mask & (1u << i)) a.push_back(kDayNames[i]);
    }
    return a;
}
// ---------------------------------------------------------------- helpers

std::string ToHex(const uint8_t* data, size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 15];
    }
    return out;
}

std::vector<uint8_t> FromHex(const std::string& text, const std::string& field) {
    std::vector<uint8_t> out;
    int hi = -1;
    for (char c : text) {
        if (c == ' ' && hi < 0) continue;
        int v = -1;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        if (v < 0) Fail(field, "must be hexadecimal digits, two per byte");
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    if (hi >= 0) Fail(field, "must be hexadecimal digits, two per byte");
    return out;
}

namespace {
std::string Scalar(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return v.get<bool>() ? "yes" : "no";
    return v.dump();
}

bool AllScalars(const Json& a) {
    return std::all_of(a.begin(), a.end(), [](const Json& v) { return !v.is_structured(); });
}

void ToText(const Json& j, const std::string& indent, std::ostringstream& out) {
    for (auto it = j.begin(); it != j.end(); ++it) {
        const Json& v = it.value();
        out << indent << it.key() << ":";
        if (v.is_object()) {
            out << "\n";
            ToText(v, indent + "  ", out);
        } else if (v.is_array() && AllScalars(v)) {
            std::string joined;
            for (const auto& e : v) joined += (joined.empty() ? "" : ", ") + Scalar(e);
            out << (joined.empty() ? "" : " ") << joined << "\n";
        } else if (v.is_array()) {
            out << "\n";
            for (const auto& e : v) {
                if (e.is_object()) {
                    std::ostringstream item;
                    ToText(e, indent + "    ", item);
                    std::string s = item.str();
                    s.replace(indent.size() + 2, 2, "- ");
                    out << s;
                } else {
                    out << indent << "  - " << Scalar(e) << "\n";
                }
            }
        } else {
            out << " " << Scalar(v) << "\n";
        }
    }
}
}  // namespace

std::string JsonToText(const Json& j) {
    if (!j.is_object()) return Scalar(j) + "\n";
    std::ostringstream out;
    ToText(j, "", out);
    return out.str();
}

}  // namespace Tarnwick::RdrAccess::Tool
