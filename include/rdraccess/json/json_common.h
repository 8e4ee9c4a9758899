// JSON helpers that every record family uses: the JSON type, the
// field error of an input file, clock texts, day masks, hexadecimal text and
// the readable text form of a JSON value.
//
// Reading a record from JSON overlays the file onto a record the caller
// supplies: a field the file leaves out keeps the record's value. Every field
// is checked for its type, its range and, where the library has one, its
// field validator, before anything goes near a reader. A refused file raises
// JsonFieldError naming the field (as a dotted path) and the reason; the
// record may then hold part of the file and must be dropped.
//
// Secrets (passwords, keys) are written as kMaskedSecret unless the caller
// asks for them in clear. Reading kMaskedSecret (or null) back leaves the
// record's value in place: overlaid on the record read from the reader, it
// keeps the reader's own secret.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "rdraccess/time.h"
#include "rdraccess/validators.h"

namespace Tarnwick::RdrAccess::Tool {

using Json = nlohmann::ordered_json;

// What a masked secret looks like in output, and what means "keep" in input.
inline constexpr const char* kMaskedSecret = "********";

// A field of an input file that cannot be used.
class JsonFieldError : public std::runtime_error {
public:
    JsonFieldError(std::string field, std::string reason)
        : std::runtime_error("field \"" + field + "\": " + reason),
          m_field(std::move(field)), m_reason(std::move(reason)) {}
    const std::string& Field() const noexcept { return m_field; }
    const std::string& Reason() const noexcept { return m_reason; }

private:
    std::string m_field;
    std::string m_reason;
};

// Parses JSON text; a syntax error is reported as a JsonFieldError of the
// field "(file)" with the parser's position.
Json ParseJsonText(const std::string& text);

// A text field of a record (8-bit characters, whatever host or keypad
// wrote them) as a JSON string, which must be UTF-8: a run of bytes that
// is valid UTF-8 stands as it is (what a file put there comes back the
// same), and every other byte is read as the character of its value,
// U+0080 to U+00FF, so that a name a Latin-1 host stored ("M\xFCller")
// reads as "Müller" and no field of a reader makes the output fail.
std::string Utf8Text(std::string_view bytes);

// Clock: "2024-03-14 09:26:53" (the century rule of KYR_TIME_DATE).
std::string TimeToText(const KYR_TIME_DATE& t);
// Accepts "YYYY-MM-DD HH:MM:SS" or with a "T" between date and time, year
// 2000 to 2099, and checks the fields as the clock codec does. Throws
// JsonFieldError for `field`.
KYR_TIME_DATE TimeFromText(const std::string& text, const std::string& field = "time");
// The host's local time now.
KYR_TIME_DATE LocalTimeNow();

// Day masks as a list of day names: "sun" .. "sat", "holiday".
Json DaysToJson(uint8_t mask);

// Hexadecimal text of bytes ("0a1b") and back; FromHex accepts upper and
// lower case, optional blanks between bytes, and throws for `field`.
std::string ToHex(const uint8_t* data, size_t n);
std::vector<uint8_t> FromHex(const std::string& text, const std::string& field);

// A readable text form of a JSON value: objects as "key: value" lines,
// nested objects indented, arrays of plain values joined with ", ".
std::string JsonToText(const Json& j);

}  // namespace Tarnwick::RdrAccess::Tool
