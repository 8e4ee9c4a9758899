// JSON forms of the finger reader's setup and users (see json_finger_users.h).
#include "rdraccess/json/json_finger_users.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <set>

#include "json_support.h"
#include "rdraccess/validators.h"

namespace Tarnwick::RdrAccess::Tool {

using namespace JsonDetail;

// ---------------------------------------------------------------- base64

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int B64Value(char c) noexcept {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
}  // namespace

std::string Base64Encode(const uint8_t* data, size_t n) {
    std::string out;
    out.reserve((n + 2) / 3 * 4);
    for (size_t i = 0; i < n; i += 3) {
        const uint32_t v = static_cast<uint32_t>(data[i]) << 16 |
                           (i + 1 < n ? static_cast<uint32_t>(data[i + 1]) << 8 : 0) |
                           (i + 2 < n ? data[i + 2] : 0);
        out.push_back(kB64[v >> 18 & 63]);
        out.push_back(kB64[v >> 12 & 63]);
        out.push_back(i + 1 < n ? kB64[v >> 6 & 63] : '=');
        out.push_back(i + 2 < n ? kB64[v & 63] : '=');
    }
    return out;
}

std::vector<uint8_t> Base64Decode(const std::string& text, const std::string& field) {
    if (text.size() % 4 != 0) Fail(field, "is not base64: its length is not a multiple of 4");
    std::vector<uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        for (size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            // Padding only at the end, in the last one or two places.
            if (c == '=' && last && k >= 2 && (k == 3 || text[i + 3] == '=')) {
                v[k] = -2;
                continue;
            }
            v[k] = B64Value(c);
            if (v[k] < 0) Fail(field, "is not base64: character " + std::to_string(i + k + 1));
        }
        const uint32_t w = static_cast<uint32_t>(v[0]) << 18 | static_cast<uint32_t>(v[1]) << 12 |
                           (v[2] >= 0 ? static_cast<uint32_t>(v[2]) << 6 : 0) |
                           (v[3] >= 0 ? static_cast<uint32_t>(v[3]) : 0);
        out.push_back(static_cast<uint8_t>(w >> 16));
        if (v[2] >= 0) out.push_back(static_cast<uint8_t>(w >> 8));
        if (v[3] >= 0) out.push_back(static_cast<uint8_t>(w));
    }
    return out;
}

// ---------------------------------------------------------------- setup

namespace {

constexpr std::initializer_list<std::pair<const char*, KYR_SEC_FINGER_MODE>> kSecFingerModes = {
    {"disabled", KYR_SEC_FINGER_MODE_DISABLED},
    {"alt-finger", KYR_SEC_FINGER_MODE_ALT_FINGER},
    {"duress-signal", KYR_SEC_FINGER_MODE_DURESS_SIGNAL}};
constexpr std::initializer_list<std::pair<const char*, KYR_EXT_LED_TYPE>> kLedControls = {
    {"internal", KYR_LED_CONTROL_INTERNAL}, {"external", KYR_LED_CONTROL_EXTERNAL}};
constexpr std::initializer_list<std::pair<const char*, KYR_EXT_BELL_TYPE>> kBellControls = {
    {"internal", KYR_BELL_CONTROL_INTERNAL}, {"external", KYR_BELL_CONTROL_EXTERNAL}};
constexpr std::initializer_list<std::pair<const char*, KYR_ML_COMM_TYPE>> kCommTypes = {
    {"none", KYR_ML_COMM_NONE}, {"rs232", KYR_ML_COMM_RS232},
    {"rs485", KYR_ML_COMM_RS485}, {"ethernet", KYR_ML_COMM_ETHERNET}};
constexpr std::initializer_list<std::pair<const char*, KYR_ML_BAUD_TYPE>> kBauds = {
    {"4800", KYR_ML_BAUD_4800},   {"9600", KYR_ML_BAUD_9600},   {"19200", KYR_ML_BAUD_19200},
    {"28800", KYR_ML_BAUD_28800}, {"38400", KYR_ML_BAUD_38400}, {"57600", KYR_ML_BAUD_57600}};
constexpr std::initializer_list<std::pair<const char*, KYR_ML_OUTPUT_MODE_TYPE>> kOutputModes = {
    {"disabled", KYR_ML_OUTPUT_DISABLED}, {"wiegand", KYR_ML_OUTPUT_TO_WEIGAND_DEVICE}};
constexpr std::initializer_list<std::pair<const char*, KYR_ML_DESFIRE_COMPRESSION>> kDesfireCompression = {
    {"none", DESFIRE_NO_COMPRESSION}, {"min", DESFIRE_MIN_COMPRESSION},
    {"mid", DESFIRE_MID_COMPRESSION}, {"max", DESFIRE_MAX_COMPRESSION}};
constexpr std::initializer_list<std::pair<const char*, KYR_ML_DESFIRE_COMMUNICATION>> kDesfireComm = {
    {"plain", DESFIRE_COMMUNICATION_PLAIN_TEXT}, {"ciphered", DESFIRE_COMMUNICATION_CIPHERED},
    {"maced", DESFIRE_COMMUNICATION_MACED}};
constexpr std::initializer_list<std::pair<const char*, KYR_ML_DESFIRE_CARDTYPE>> kDesfireCards = {
    {"standard", DESFIRE_KYR_CARD}, {"cac", DESFIRE_CAC_CARD}, {"twic", DESFIRE_TWIC_CARD}};
constexpr std::initializer_list<std::pair<const char*, KYR_ML_MIFARE_TYPE>> kMifareTypes = {
    {"desfire", MIFARE_TYPE_DESFIRE}, {"standard", MIFARE_TYPE_STANDARD}};
constexpr std::initializer_list<std::pair<const char*, KYR_ML_MIFARESTD_COMPRESSION>> kMifareCompression = {
    {"none", MIFARESTD_NO_COMPRESSION}, {"min", MIFARESTD_MIN_COMPRESSION},
    {"mid", MIFARESTD_MID_COMPRESSION}, {"max", MIFARESTD_MAX_COMPRESSION}};

// The one-byte and two-byte numbers of the setup, by their JSON names.
constexpr std::array<std::pair<const char*, uint8_t KYR_ML_SETUP::*>, 8> kSetupBytes = {{
    {"idOverflowOption", &KYR_ML_SETUP::idOverflowOption},
    {"idUnknownOption", &KYR_ML_SETUP::idUnknownOption},
    {"bioRejectOption", &KYR_ML_SETUP::bioRejectOption},
    {"duressOption", &KYR_ML_SETUP::duressOption},
    {"iClassFormat", &KYR_ML_SETUP::iClassFormat},
    {"iClassCompression", &KYR_ML_SETUP::iClassCompression},
    {"mifareUseMAD", &KYR_ML_SETUP::MifareUseMAD},
    {"idLength", &KYR_ML_SETUP::idLength},
}};
constexpr std::array<std::pair<const char*, uint16_t KYR_ML_SETUP::*>, 10> kSetupWords = {{
    {"facilityCode", &KYR_ML_SETUP::facilityCode},
    {"cardSynthFormat", &KYR_ML_SETUP::cardSynthFmt},
    {"cardOutFormat", &KYR_ML_SETUP::cardOutFmt},
    {"idUnknownValue", &KYR_ML_SETUP::idUnknownValue},
    {"bioRejectValue", &KYR_ML_SETUP::bioRejectValue},
    {"duressValue", &KYR_ML_SETUP::duressValue},
    {"siteCode", &KYR_ML_SETUP::siteCode},
    {"companyCode", &KYR_ML_SETUP::companyCode},
    {"issueCode", &KYR_ML_SETUP::issueCode},
    {"lockOpenTimeout", &KYR_ML_SETUP::lockOpenTimeout},
}};

void IpFromJson(In& in, const std::string& key, KYR_IP_ADDR& a) {
    std::string text;
    if (!in.Text(key, text, 15)) return;
    if (!a.Set(text)) Fail(in.Path(key), "must be a dotted address like 192.168.0.10");
}

template <size_t N>
void ScreenFromJson(In& in, const std::string& key, std::array<uint8_t, N>& out) {
    std::string text;
    if (!in.Text(key, text, 3 * N)) return;
    const std::vector<uint8_t> bytes = FromHex(text, in.Path(key));
    if (bytes.size() != N) Fail(in.Path(key), "must be " + std::to_string(N) + " bytes of hexadecimal");
    std::copy(bytes.begin(), bytes.end(), out.begin());
}

}  // namespace

Json MLSetupToJson(const KYR_ML_SETUP& s, bool showSecrets) {
    Json j;
    Json pw = Json::array();
    for (const auto& p : s.passwords) pw.push_back(showSecrets ? Utf8Text(p.Get()) : std::string(kMaskedSecret));
    j["passwords"] = pw;
    j["threshold"] = s.threshold;
    j["secondaryFingerMode"] = EnumToJson(s.secondaryFingerMode, kSecFingerModes);
    j["numberOfTries"] = s.numberOfTries;
    j["autoResumeTimeout"] = s.autoResumeTimeout;
    j["readyString"] = Utf8Text(s.readyStr.Get());
    j["beeper"] = s.beeperEnable == KYR_BEEPER_ENABLED;
    j["ledControl"] = EnumToJson(s.extLED, kLedControls);
    j["bellControl"] = EnumToJson(s.extBell, kBellControls);
    j["readerAddress"] = s.readerAddr;
    j["commType"] = EnumToJson(s.commType, kCommTypes);
    j["baudRate"] = EnumToJson(s.baudRate, kBauds);
    j["ipAddress"] = Utf8Text(s.ipAddress.Get());
    j["subnetMask"] = Utf8Text(s.subnetMask.Get());
    j["gateway"] = Utf8Text(s.pGatewayAddr.Get());
    j["outputMode"] = EnumToJson(s.outputMode, kOutputModes);
    j["cardInFormats"] = s.pCardInFmts.pCardFmt;
    for (const auto& [name, member] : kSetupBytes) j[name] = s.*member;
    for (const auto& [name, member] : kSetupWords) j[name] = s.*member;
    j["expiry"] = s.expiry;
    j["iClassApp16Screen"] = ToHex(s.piClassApp16Screen.pScreen.data(), s.piClassApp16Screen.pScreen.size());
    j["iClassApp2Screen"] = ToHex(s.piClassApp2Screen.pScreen.data(), s.piClassApp2Screen.pScreen.size());
    j["desfireCompression"] = EnumToJson(s.DESFireCompression, kDesfireCompression);
    j["desfireCommunication"] = EnumToJson(s.DESFireCommunication, kDesfireComm);
    j["desfireCardType"] = EnumToJson(s.DESFireCardType, kDesfireCards);
    j["mifareType"] = EnumToJson(s.B5Type, kMifareTypes);
    j["mifareStdCompression"] = EnumToJson(s.MifareStdCompression, kMifareCompression);
    return j;
}

void MLSetupFromJson(const Json& j, KYR_ML_SETUP& s) {
    In in(j, "");
    if (const Json* v = in.Get("passwords")) {
        PasswordsFromJson(*v, in.Path("passwords"), KYR_ML_PASSWORD::KYR_ML_MAX_PASSWORD_LEN, s.passwords);
    }
    if (in.Num("threshold", s.threshold)) Check(in.Path("threshold"), [&] { VerifyThreshold(s.threshold); });
    in.Enum("secondaryFingerMode", s.secondaryFingerMode, kSecFingerModes);
    if (in.Num("numberOfTries", s.numberOfTries)) {
        Check(in.Path("numberOfTries"), [&] { VerifyMLNumTries(s.numberOfTries); });
    }
    if (in.Num("autoResumeTimeout", s.autoResumeTimeout)) {
        Check(in.Path("autoResumeTimeout"), [&] { VerifyAutoResume(s.autoResumeTimeout); });
    }
    std::string ready;
    if (in.Text("readyString", ready, static_cast<size_t>(KYR_ML_READY_STRING::KYR_ML_MAX_READY_STR_LEN))) {
        s.readyStr.Set(ready);
    }
    int32_t beeper = s.beeperEnable;
    if (in.Flag("beeper", beeper)) s.beeperEnable = static_cast<KYR_BEEPER_ENABLE_TYPE>(beeper);
    in.Enum("ledControl", s.extLED, kLedControls);
    in.Enum("bellControl", s.extBell, kBellControls);
    if (in.Num("readerAddress", s.readerAddr)) {
        Check(in.Path("readerAddress"), [&] { VerifyMLReaderAddr(s.readerAddr); });
    }
    in.Enum("commType", s.commType, kCommTypes);
    in.Enum("baudRate", s.baudRate, kBauds);
    IpFromJson(in, "ipAddress", s.ipAddress);
    IpFromJson(in, "subnetMask", s.subnetMask);
    IpFromJson(in, "gateway", s.pGatewayAddr);
    in.Enum("outputMode", s.outputMode, kOutputModes);
    if (const Json* v = in.Get("cardInFormats")) {
        const std::string field = in.Path("cardInFormats");
        if (!v->is_array() || v->size() != s.pCardInFmts.pCardFmt.size()) Fail(field, "must be a list of 5 numbers");
        for (size_t i = 0; i < v->size(); ++i) {
            s.pCardInFmts.pCardFmt[i] = static_cast<uint16_t>(WholeNumber((*v)[i], Index(field, i), 0, 65535));
        }
    }
    for (const auto& [name, member] : kSetupBytes) in.Num(name, s.*member);
    for (const auto& [name, member] : kSetupWords) in.Num(name, s.*member);
    in.Num("expiry", s.expiry);
    ScreenFromJson(in, "iClassApp16Screen", s.piClassApp16Screen.pScreen);
    ScreenFromJson(in, "iClassApp2Screen", s.piClassApp2Screen.pScreen);
    in.Enum("desfireCompression", s.DESFireCompression, kDesfireCompression);
    in.Enum("desfireCommunication", s.DESFireCommunication, kDesfireComm);
    in.Enum("desfireCardType", s.DESFireCardType, kDesfireCards);
    in.Enum("mifareType", s.B5Type, kMifareTypes);
    in.Enum("mifareStdCompression", s.MifareStdCompression, kMifareCompression);
    in.Done();
    // The whole record once more, in the reader's own order of checks.
    try {
        CKyrMLSetup(&s).Verify();
    } catch (const CKyrDataErrorException& e) {
        Fail("(file)", std::string("refused by the reader's field check ") + KyrDataErrorName(e.GetDataError()));
    }
}

// ---------------------------------------------------------------- users

namespace {

// A date as "YYYY-MM-DD HH:MM:SS" when it is a whole second of the years 1
// to 9999, else its tick count, so that every value comes back unchanged.
Json DateToJson(const KYR_ML_DATE_TIME& d) {
    using namespace std::chrono;
    constexpr int64_t kTicksPerSecond = 10'000'000;
    constexpr int64_t kMaxTicks = 3'155'378'975'999'999'999LL;  // 9999-12-31 23:59:59.9999999
    const int64_t t = d.GetTicks();
    if (t < 0 || t > kMaxTicks || t % kTicksPerSecond != 0) return t;
    const auto when = d.GetDateTime();
    const auto day = floor<days>(when);
    const year_month_day ymd{day};
    const hh_mm_ss<seconds> hms{duration_cast<seconds>(when - day)};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u %02ld:%02ld:%02ld", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()),
                  static_cast<long>(hms.seconds().count()));
    return text;
}

void DateFromJson(In& in, const std::string& key, KYR_ML_DATE_TIME& d) {
    const Json* v = in.Get(key);
    if (v == nullptr) return;
    const std::string field = in.Path(key);
    if (v->is_number_integer()) {
        d.SetTicks(static_cast<int64_t>(WholeNumber(*v, field, INT64_MIN, INT64_MAX)));
        return;
    }
    if (!v->is_string()) Fail(field, "must be a date \"YYYY-MM-DD HH:MM:SS\" or a tick count");
    const std::string text = v->get<std::string>();
    int y = 0;
    unsigned mo = 0, da = 0, h = 0, mi = 0, se = 0;
    char sep = 0;
    int used = 0;
    if (std::sscanf(text.c_str(), "%4d-%2u-%2u%c%2u:%2u:%2u%n", &y, &mo, &da, &sep, &h, &mi, &se, &used) != 7 ||
        static_cast<size_t>(used) != text.size() || (sep != ' ' && sep != 'T') ||
        !d.SetDateTime(y, mo, da, h, mi, se)) {
        Fail(field, "must be a date \"YYYY-MM-DD HH:MM:SS\" or a tick count");
    }
}

}  // namespace

Json MLUserToJson(const KYR_ML_USER& u, bool withTemplates) {
    const KYR_ML_USER_HEADER& h = u.pUserHeader;
    Json j;
    j["id"] = Utf8Text(h.pID.GetID());
    j["seqNum"] = h.seqNum;
    j["dirty"] = h.bIsDirty;
    j["noFingerEnroll"] = h.bIsNoFingerEnroll;
    j["secondFingerIsDuress"] = h.bSecondFingerIsDuress;
    j["templateCount"] = h.templateCount;
    j["threshold"] = h.threshold;
    j["authority"] = h.authority;
    j["timezone"] = h.timezone;
    j["effective"] = DateToJson(h.pEffective);
    j["expires"] = DateToJson(h.pExpires);
    if (withTemplates) {
        Json t = Json::array();
        for (const KYR_ML_TEMPLATE& tp : u.pUserTemplate) t.push_back(Base64Encode(tp.str.data(), tp.str.size()));
        j["templates"] = t;
    }
    return j;
}

void MLUserFromJson(const Json& j, KYR_ML_USER& u, const std::string& path) {
    In in(j, path);
    KYR_ML_USER_HEADER& h = u.pUserHeader;
    std::string id;
    if (in.Text("id", id, static_cast<size_t>(KYR_ML_ID::KYR_ML_LEN_ID_MAX))) {
        h.pID = KYR_ML_ID{};
        h.pID.SetID(id);
    }
    Check(in.Path("id"), [&] { VerifyMLID(h.pID.pStr); });
    in.Num("seqNum", h.seqNum);  // the reader's own number; a put does not send it
    int32_t flag = 0;
    if (in.Flag("dirty", flag)) h.bIsDirty = flag != 0;
    if (in.Flag("noFingerEnroll", flag)) h.bIsNoFingerEnroll = flag != 0;
    if (in.Flag("secondFingerIsDuress", flag)) h.bSecondFingerIsDuress = flag != 0;
    in.Num("templateCount", h.templateCount, 0, 3);
    in.Num("threshold", h.threshold);
    in.Num("authority", h.authority);
    in.Num("timezone", h.timezone);
    DateFromJson(in, "effective", h.pEffective);
    DateFromJson(in, "expires", h.pExpires);
    if (const Json* v = in.Get("templates")) {
        const std::string field = in.Path("templates");
        if (!v->is_array() || v->size() != u.pUserTemplate.size()) Fail(field, "must be a list of 2 templates");
        for (size_t i = 0; i < v->size(); ++i) {
            if (!(*v)[i].is_string()) Fail(Index(field, i), "must be base64 text");
            const std::vector<uint8_t> bytes = Base64Decode((*v)[i].get<std::string>(), Index(field, i));
            if (!u.pUserTemplate[i].Set(bytes)) Fail(Index(field, i), "must hold exactly 800 bytes");
        }
    }
    in.Done();
}

Json MLUsersToJson(const std::vector<KYR_ML_USER>& users, bool withTemplates) {
    Json list = Json::array();
    for (const KYR_ML_USER& u : users) list.push_back(MLUserToJson(u, withTemplates));
    return Json{{"family", "merlin"}, {"users", list}};
}

std::vector<MLUserEntry> MLUsersFromJson(const Json& j) {
    const Json* list = &j;
    std::string path;
    if (j.is_object() && j.contains("users")) {
        In in(j, "");
        std::string family;
        if (in.Text("family", family, 16) && family != "merlin") {
            Fail("family", "must be \"merlin\" for a finger reader");
        }
        list = &in.Require("users");
        in.Done();
        path = "users";
        if (!list->is_array()) Fail(path, "must be a list of users");
    }
    std::vector<MLUserEntry> users;
    std::set<std::string> ids;
    const auto add = [&](const Json& one, const std::string& where) {
        MLUserEntry e;
        MLUserFromJson(one, e.user, where);
        if (!ids.insert(e.user.pUserHeader.pID.GetID()).second) Fail(Join(where, "id"), "is given twice");
        e.withTemplates = one.is_object() && one.contains("templates") && !one["templates"].is_null();
        users.push_back(std::move(e));
    };
    if (list->is_array()) {
        for (size_t i = 0; i < list->size(); ++i) add((*list)[i], Index(path, i));
    } else {
        add(*list, "");
    }
    return users;
}

}  // namespace Tarnwick::RdrAccess::Tool
