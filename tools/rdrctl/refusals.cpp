// rdrctl: what a refused field was given and what it allows. The library's
// field checks name the check that refused a value (a KYR_DATA_ERROR); the
// tool adds the value from the file and the values the check allows.
#include <cctype>

#include "tools/rdrctl/app.h"
#include "rdraccess/validators.h"

namespace Tarnwick::RdrAccess::Tool {
namespace {

// Builds the explanation for a refused field: what the file gave and what the check allows.
// FieldRefusal follows the error's field path through the parsed file with ValueAt, hides the
// value if IsSecretField matches the path, and takes the number of the check from the wording of
// the reason. AllowedValues turns that number into text from the table, and MakeFailure uses the
// same lookup for errors that a reader object reports.
struct Allowed {
    KYR_DATA_ERROR check;
    const char* values;
};

// The values each check allows, as the validators take them.
constexpr Allowed kAllowed[] = {
    {KYR_DATA_ERROR_THRESHOLD, "0, or 10 to 310"},
    {KYR_DATA_ERROR_TIME_20K, "0 to 20000"},
    {KYR_DATA_ERROR_ADDRESS, "0 to 254 except 170"},
    {KYR_DATA_ERROR_FACILITY_CODE, "0 to 4095"},
    {KYR_DATA_ERROR_ID_LENGTH, "0 to 11"},
    {KYR_DATA_ERROR_DURESS, "a digit 0 to 9, * or #"},
    {KYR_DATA_ERROR_NUM_TRIES, "0 to 250"},
    {KYR_DATA_ERROR_SECOND, "seconds 0 to 59"},
    {KYR_DATA_ERROR_MINUTE, "minutes 0 to 59"},
    {KYR_DATA_ERROR_HOUR, "hours 0 to 23"},
    {KYR_DATA_ERROR_DAY, "days 0 to 31"},
    {KYR_DATA_ERROR_MONTH, "months 0 to 12"},
    {KYR_DATA_ERROR_SERIAL_MODE, "0 or 1"},
    {KYR_DATA_ERROR_AUTHORITY, "none, service, setup, management, enrollment or security (0 to 5)"},
    {KYR_DATA_ERROR_ID, "1 to 10 digits, not all zero"},
    {KYR_DATA_ERROR_BELL_DURATION, "0 to 32"},
    {KYR_DATA_ERROR_TIME_BYTE, "0 to 240 (quarter hours, 00:00 to 24:00)"},
    {KYR_DATA_ERROR_TIME_ZONE, "0 to 61"},
    {KYR_DATA_ERROR_PASSWORD, "at most 10 characters"},
    {KYR_DATA_ERROR_MLID, "1 to 25 digits and ASCII letters"},
    {KYR_DATA_ERROR_ML_ID_LENGTH, "0 to 25"},
    {KYR_DATA_ERROR_SEC_FINGER_MODE, "0 to 2"},
    {KYR_DATA_ERROR_ML_NUM_TRIES, "0 to 5"},
    {KYR_DATA_ERROR_AUTO_RESUME, "60 to 65535"},
    {KYR_DATA_ERROR_BEEPER_ENABLE, "0 or 1"},
    {KYR_DATA_ERROR_EXT_LED, "0 or 1"},
    {KYR_DATA_ERROR_EXT_BELL, "0 or 1"},
    {KYR_DATA_ERROR_ML_READER_ADDR, "0 to 32"},
    {KYR_DATA_ERROR_ML_COMM, "0 to 3"},
    {KYR_DATA_ERROR_ML_BAUD, "0 to 5"},
    {KYR_DATA_ERROR_ML_OUTPUT_MODE, "0 or 1"},
    {KYR_DATA_ERROR_ML_READY_STRING, "at most 20 characters"},
    {KYR_DATA_ERROR_ML_BEEP_DURATION, "0 to 7"},
    {KYR_DATA_ERROR_ML_NUM_BEEPS, "0 to 15"},
    {KYR_DATA_ERROR_ML_LED_OPER, "0 to 3"},
    {KYR_DATA_ERROR_ML_ID_OVERFLOW_OPTION, "0 to 2"},
    {KYR_DATA_ERROR_ML_ID_UNKNOWN_OPTION, "0 to 3"},
    {KYR_DATA_ERROR_ML_BIO_REJECT_OPTION, "0 to 3"},
    {KYR_DATA_ERROR_ML_DURESS_OPTION, "0 to 3"},
    {KYR_DATA_ERROR_ML_ICLASS_FORMAT, "0 or 1"},
    {KYR_DATA_ERROR_ML_ICLASS_COMPRESSION, "0 to 4"},
    {KYR_DATA_ERROR_ML_ICLASS_KEY_DESIGNATOR, "1 or 2"},
    {KYR_DATA_ERROR_ML_SMARTCARD_AUTO_UPDATE_ENABLE, "0 or 1"},
    {KYR_DATA_ERROR_ML_SMARTCARD_CARD_COUNT, "0 to 500"},
    {KYR_DATA_ERROR_ML_SMARTCARD_DAY_COUNT, "0 to 60"},
    {KYR_DATA_ERROR_ML_DESFIRE_KEY_DESIGNATOR, "1 or 2"},
    {KYR_DATA_ERROR_ML_MIFARE_KEY_DESIGNATOR, "1 or 2"},
};

// The value at a field path of the file ("zones[0].intervals[1].start",
// "[2].timeZone"), or null when the path leads nowhere.
const Json* ValueAt(const Json& root, const std::string& path) {
    // The path is consumed piece by piece while `at` moves down the file. For "zones[0].start" the
    // steps are the member "zones", element 0, the dot, which is only skipped, and the member
    // "start". An empty path gives the root itself.
    const Json* at = &root;
    size_t i = 0;
    while (i < path.size() && at != nullptr) {
        if (path[i] == '.') {
            ++i;
        } else if (path[i] == '[') {
            const size_t close = path.find(']', i);
            // An index needs its closing bracket and an array to apply to; otherwise the path does
            // not fit the file and there is no value to show.
            if (close == std::string::npos || !at->is_array()) return nullptr;
            size_t index = 0;
            for (size_t k = i + 1; k < close; ++k) {
                if (std::isdigit(static_cast<unsigned char>(path[k])) == 0) return nullptr;
                index = index * 10 + static_cast<size_t>(path[k] - '0');
            }
            if (index >= at->size()) return nullptr;
            at = &(*at)[index];
            i = close + 1;
        } else {
            // A name runs to the next dot or bracket, or to the end of the path.
            const size_t end = path.find_first_of(".[", i);
            const std::string name = path.substr(i, end == std::string::npos ? std::string::npos : end - i);
            // The test must come first: on a const Json, operator[] with a name that is not there
            // is undefined behaviour rather than an error.
            if (!at->is_object() || !at->contains(name)) return nullptr;
            at = &(*at)[name];
            i = end == std::string::npos ? path.size() : end;
        }
    }
    return at;
}

// Fields whose values are secrets: named, never shown.
bool IsSecretField(const std::string& path) {
    std::string lower;
    for (char c : path) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The whole path is searched, not just its last name, so everything below a member called
    // "keys" is hidden as well. Case does not matter, and a harmless name that contains "key" is
    // hidden too.
    return lower.find("password") != std::string::npos || lower.find("key") != std::string::npos;
}

}  // namespace

std::string AllowedValues(int32_t dataError) {
    // A check without an entry gives an empty string; callers test for that and leave the part
    // about allowed values out.
    for (const Allowed& a : kAllowed) {
        if (a.check == dataError) return a.values;
    }
    return {};
}

std::string FieldRefusal(const JsonFieldError& e, const Json& file) {
    std::string text = e.what();
    const Json* value = ValueAt(file, e.Field());
    // A record, or the whole file, is not one value to show.
    const bool one = value != nullptr && !value->is_object() && !value->is_array();
    if (one) text += "; given " + (IsSecretField(e.Field()) ? std::string("(a secret, not shown)") : value->dump());
    const std::string mark = "field check ";
    // The number exists only in the text of the reason, so this depends on its wording: after the
    // mark, the digits behind the next bracket are read. From "field check X (12)" atoi takes 12
    // and stops at the closing bracket.
    const size_t at = e.Reason().find(mark);
    if (at != std::string::npos) {
        const size_t open = e.Reason().find('(', at);
        const int32_t check = open == std::string::npos ? 0 : std::atoi(e.Reason().c_str() + open + 1);
        const std::string allowed = AllowedValues(check);
        // The comma continues the "given" part; without that part a semicolon starts a new one.
        if (!allowed.empty()) text += std::string(one ? ", " : "; ") + "allowed " + allowed;
    }
    return text;
}

}  // namespace Tarnwick::RdrAccess::Tool
