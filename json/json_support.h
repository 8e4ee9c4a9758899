// Building blocks of the JSON forms shared by the record families' files
// (json_hand.cpp, json_finger.cpp, ...): field paths, errors, the
// checked reader of one input object, enumerations by name.
#pragma once

#include <array>
#include <initializer_list>
#include <limits>
#include <set>
#include <string>
#include <utility>

#include "rdraccess/json/json_common.h"
#include "rdraccess/errors.h"
#include "rdraccess/ext_setup.h"

namespace Tarnwick::RdrAccess::Tool::JsonDetail {

[[noreturn]] inline void Fail(const std::string& field, const std::string& reason) {
    throw JsonFieldError(field, reason);
}

inline std::string Join(const std::string& path, const std::string& key) {
    return path.empty() ? key : path + "." + key;
}

inline std::string Index(const std::string& path, size_t i) {
    return path + "[" + std::to_string(i) + "]";
}

// Overlays a JSON list of passwords onto `out` (a setup's passwords, any
// family): at most N texts of at most maxChars characters each; a null or the
// masked text keeps the password already there.
template <class Password, size_t N>
void PasswordsFromJson(const Json& v, const std::string& field, size_t maxChars,
                       std::array<Password, N>& out) {
    if (!v.is_array() || v.size() > N) {
        Fail(field, "must be a list of at most " + std::to_string(N) + " passwords");
    }
    for (size_t i = 0; i < v.size(); ++i) {
        const Json& p = v[i];
        if (p.is_null() || (p.is_string() && p == kMaskedSecret)) continue;  // keep the reader's
        if (!p.is_string()) Fail(Index(field, i), "must be a text");
        const std::string text = p.get<std::string>();
        if (text.size() > maxChars) {
            Fail(Index(field, i), "must be at most " + std::to_string(maxChars) + " characters");
        }
        Password pw;
        pw.Set(text);
        out[i] = pw;
    }
}

// Runs a library field validator and turns its refusal into a field error.
template <class F>
void Check(const std::string& field, F&& check) {
    try {
        check();
    } catch (const CKyrDataErrorException& e) {
        const int32_t v = e.GetDataError();
        Fail(field, std::string("refused by the reader's field check ") + KyrDataErrorName(v) + " (" +
                        std::to_string(v) + ")");
    }
}

// Whole number of a JSON value, within lo..hi.
inline int64_t WholeNumber(const Json& v, const std::string& field, int64_t lo, int64_t hi) {
    int64_t n = 0;
    if (v.is_number_unsigned()) {
        const uint64_t u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            Fail(field, "must be from " + std::to_string(lo) + " to " + std::to_string(hi));
        }
        n = static_cast<int64_t>(u);
    } else if (v.is_number_integer()) {
        n = v.get<int64_t>();
    } else {
        Fail(field, "must be a whole number");
    }
    if (n < lo || n > hi) {
        Fail(field, "must be from " + std::to_string(lo) + " to " + std::to_string(hi));
    }
    return n;
}

// Reader of one JSON object of an input file: tracks the fields used so that
// an unknown (misspelt) field is refused rather than silently ignored.
class In {
public:
    In(const Json& j, std::string path) : m_j(j), m_path(std::move(path)) {
        if (!j.is_object()) Fail(m_path.empty() ? "(file)" : m_path, "must be a JSON object");
    }

    std::string Path(const std::string& key) const { return Join(m_path, key); }

    // The value of `key`, or null when it is absent or null (keep the record's value).
    const Json* Get(const std::string& key) {
        m_used.insert(key);
        auto it = m_j.find(key);
        if (it == m_j.end() || it->is_null()) return nullptr;
        return &*it;
    }

    const Json& Require(const std::string& key) {
        const Json* v = Get(key);
        if (v == nullptr) Fail(Path(key), "is required");
        return *v;
    }

    template <class T>
    bool Num(const std::string& key, T& out, int64_t lo, int64_t hi) {
        const Json* v = Get(key);
        if (v == nullptr) return false;
        out = static_cast<T>(WholeNumber(*v, Path(key), lo, hi));
        return true;
    }

    template <class T>
    bool Num(const std::string& key, T& out) {
        return Num(key, out, static_cast<int64_t>(std::numeric_limits<T>::min()),
                   static_cast<int64_t>(std::numeric_limits<T>::max()));
    }

    // true/false, or 0/1.
    bool Flag(const std::string& key, int32_t& out) {
        const Json* v = Get(key);
        if (v == nullptr) return false;
        if (v->is_boolean()) {
            out = v->get<bool>() ? 1 : 0;
        } else if (v->is_number_integer() && (v->get<int64_t>() == 0 || v->get<int64_t>() == 1)) {
            out = static_cast<int32_t>(v->get<int64_t>());
        } else {
            Fail(Path(key), "must be true or false");
        }
        return true;
    }

    bool Text(const std::string& key, std::string& out, size_t maxLen) {
        const Json* v = Get(key);
        if (v == nullptr) return false;
        if (!v->is_string()) Fail(Path(key), "must be a text");
        out = v->get<std::string>();
        if (out.size() > maxLen) {
            Fail(Path(key), "must be at most " + std::to_string(maxLen) + " characters");
        }
        return true;
    }

    // One of the names, or (when `numbers` is set) the number of a member.
    template <class E>
    bool Enum(const std::string& key, E& out, std::initializer_list<std::pair<const char*, E>> names,
              bool numbers = true) {
        const Json* v = Get(key);
        if (v == nullptr) return false;
        if (v->is_string()) {
            const std::string s = v->get<std::string>();
            for (const auto& [name, value] : names) {
                if (s == name) {
                    out = value;
                    return true;
                }
            }
        } else if (numbers && v->is_number_integer()) {
            const int64_t n = v->get<int64_t>();
            for (const auto& [name, value] : names) {
                if (n == static_cast<int64_t>(value)) {
                    out = value;
                    return true;
                }
            }
        }
        std::string list;
        for (const auto& [name, value] : names) list += (list.empty() ? "" : ", ") + std::string(name);
        Fail(Path(key), "must be one of " + list);
    }

    // Refuses the fields that were never asked for.
    void Done() const {
        for (auto it = m_j.begin(); it != m_j.end(); ++it) {
            if (m_used.count(it.key()) == 0) Fail(Path(it.key()), "unknown field");
        }
    }

private:
    const Json& m_j;
    std::string m_path;
    std::set<std::string> m_used;
};

inline constexpr std::array<const char*, 8> kDayNames = {"sun", "mon", "tue", "wed",
                                                  "thu", "fri", "sat", "holiday"};

inline constexpr std::initializer_list<std::pair<const char*, KYR_LANGUAGE>> kLanguages = {
    {"lang0", KYR_LANG_0},           {"english", KYR_LANG_ENGLISH},
    {"japanese", KYR_LANG_JAPANESE}, {"french", KYR_LANG_FRENCH},
    {"italian", KYR_LANG_ITALIAN},   {"spanish", KYR_LANG_SPANISH},
    {"german", KYR_LANG_GERMAN},     {"russian", KYR_LANG_RUSSIAN},
    {"indonesian", KYR_LANG_INDONESIAN}, {"portuguese", KYR_LANG_PORTUGUESE},
    {"polish", KYR_LANG_POLISH},     {"dutch", KYR_LANG_DUTCH}};

template <class E>
Json EnumToJson(E value, std::initializer_list<std::pair<const char*, E>> names) {
    for (const auto& [name, v] : names) {
        if (v == value) return name;
    }
    return static_cast<int64_t>(value);
}

}  // namespace Tarnwick::RdrAccess::Tool::JsonDetail
