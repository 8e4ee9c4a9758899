// JSON forms of the hand-reader records (see json_hand.h).
#include "rdraccess/json/json_hand.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <initializer_list>
#include <limits>
#include <set>
#include <sstream>
#include <utility>

#include "json_support.h"
#include "rdraccess/validators.h"

namespace Tarnwick::RdrAccess::Tool {

using namespace JsonDetail;

namespace {


uint8_t DaysFromJson(const Json& v, const std::string& field) {
    if (v.is_number()) return static_cast<uint8_t>(WholeNumber(v, field, 0, 255));
    if (!v.is_array()) Fail(field, "must be a list of day names (sun .. sat, holiday) or a mask");
    uint8_t mask = 0;
    for (size_t i = 0; i < v.size(); ++i) {
        const Json& d = v[i];
        const auto* name = d.is_string() ? d.get_ptr<const std::string*>() : nullptr;
        auto it = name == nullptr ? kDayNames.end()
                                  : std::find(kDayNames.begin(), kDayNames.end(), *name);
        if (it == kDayNames.end()) Fail(Index(field, i), "must be one of sun, mon, tue, wed, thu, fri, sat, holiday");
        mask = static_cast<uint8_t>(mask | (1u << (it - kDayNames.begin())));
    }
    return mask;
}

bool Days(In& in, const std::string& key, uint8_t& out) {
    const Json* v = in.Get(key);
    if (v == nullptr) return false;
    out = DaysFromJson(*v, in.Path(key));
    return true;
}

// Events of an auxiliary output, by name.
constexpr std::array<std::pair<const char*, int32_t KYR_AUX_EVENT_FLAGS::*>, 13> kAuxEvents = {{
    {"tamper", &KYR_AUX_EVENT_FLAGS::tamper},
    {"tzviol", &KYR_AUX_EVENT_FLAGS::tzviol},
    {"idref", &KYR_AUX_EVENT_FLAGS::idref},
    {"duress", &KYR_AUX_EVENT_FLAGS::duress},
    {"auxin1", &KYR_AUX_EVENT_FLAGS::auxin1},
    {"auxin2", &KYR_AUX_EVENT_FLAGS::auxin2},
    {"door", &KYR_AUX_EVENT_FLAGS::door},
    {"tryagain", &KYR_AUX_EVENT_FLAGS::tryagain},
    {"f1key", &KYR_AUX_EVENT_FLAGS::f1key},
    {"f2key", &KYR_AUX_EVENT_FLAGS::f2key},
    {"power", &KYR_AUX_EVENT_FLAGS::power},
    {"unlock", &KYR_AUX_EVENT_FLAGS::unlock},
    {"auxkpd", &KYR_AUX_EVENT_FLAGS::auxkpd},
}};

Json AuxEventsToJson(const KYR_AUX_EVENT_FLAGS& f) {
    Json a = Json::array();
    for (const auto& [name, member] : kAuxEvents) {
        if (f.*member != 0) a.push_back(name);
    }
    return a;
}

void AuxEventsFromJson(const Json& v, const std::string& field, KYR_AUX_EVENT_FLAGS& f) {
    if (v.is_number()) {
        f.SetMask(static_cast<uint16_t>(WholeNumber(v, field, 0, 0x1FFF)));
        return;
    }
    if (!v.is_array()) Fail(field, "must be a list of event names or a mask");
    KYR_AUX_EVENT_FLAGS out;
    for (size_t i = 0; i < v.size(); ++i) {
        const auto* name = v[i].is_string() ? v[i].get_ptr<const std::string*>() : nullptr;
        auto it = std::find_if(kAuxEvents.begin(), kAuxEvents.end(),
                               [&](const auto& e) { return name != nullptr && *name == e.first; });
        if (it == kAuxEvents.end()) {
            std::string list;
            for (const auto& e : kAuxEvents) list += (list.empty() ? "" : ", ") + std::string(e.first);
            Fail(Index(field, i), "must be one of " + list);
        }
        out.*(it->second) = 1;
    }
    f = out;
}

std::string TwoDigits(unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02u", v % 100u);
    return buf;
}

// "HH:MM" of a user's time interval.
std::string ClockText(uint8_t hour, uint8_t minute) {
    return TwoDigits(hour) + ":" + TwoDigits(minute);
}

// Hours and minutes of "HH:MM" (one or two digits each, nothing else).
bool ParseClock(const Json& v, unsigned& h, unsigned& m) {
    if (!v.is_string()) return false;
    const std::string& text = v.get_ref<const std::string&>();
    const auto colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || colon > 2 || text.size() - colon - 1 != 2) return false;
    if (text.find_first_not_of("0123456789:") != std::string::npos || text.find(':', colon + 1) != std::string::npos) {
        return false;
    }
    h = static_cast<unsigned>(std::stoul(text.substr(0, colon)));
    m = static_cast<unsigned>(std::stoul(text.substr(colon + 1)));
    return true;
}

void ClockFromText(const Json& v, const std::string& field, uint8_t& hour, uint8_t& minute) {
    unsigned h = 0, m = 0;
    if (!ParseClock(v, h, m)) Fail(field, "must be a time of day \"HH:MM\"");
    hour = static_cast<uint8_t>(h);
    minute = static_cast<uint8_t>(m);
    Check(field, [&] { VerifyHour(hour); });
    Check(field, [&] { VerifyMinute(minute); });
}

// A clock time kept as "time": "HH:MM"; the separate "hour" and "minute"
// numbers of older files are still read. Returns whether either was given.
bool ClockField(In& in, uint8_t& hour, uint8_t& minute) {
    const Json* time = in.Get("time");
    const Json* h = in.Get("hour");
    const Json* m = in.Get("minute");
    if (time != nullptr && (h != nullptr || m != nullptr)) {
        Fail(in.Path("time"), "give either \"time\" or \"hour\" and \"minute\"");
    }
    if (time != nullptr) {
        ClockFromText(*time, in.Path("time"), hour, minute);
        return true;
    }
    if (h != nullptr) {
        hour = static_cast<uint8_t>(WholeNumber(*h, in.Path("hour"), 0, 255));
        Check(in.Path("hour"), [&] { VerifyHour(hour); });
    }
    if (m != nullptr) {
        minute = static_cast<uint8_t>(WholeNumber(*m, in.Path("minute"), 0, 255));
        Check(in.Path("minute"), [&] { VerifyMinute(minute); });
    }
    return h != nullptr || m != nullptr;
}

// A time-zone interval's start or stop: the reader keeps tenths of an hour
// (0 to 240), shown as the clock time "HH:MM" ("24:00" for the end of the
// day). Input takes "HH:MM" on a tenth of an hour (a multiple of 6 minutes)
// or the number of tenths.
Json TimeByteToJson(uint8_t tenths) {
    if (tenths > 240) return tenths;  // not a time of day: shown as it came
    return ClockText(static_cast<uint8_t>(tenths / 10), static_cast<uint8_t>(tenths % 10 * 6));
}

void TimeByteFromJson(const Json& v, const std::string& field, uint8_t& out) {
    if (v.is_string()) {
        unsigned h = 0, m = 0;
        if (!ParseClock(v, h, m)) Fail(field, "must be a time of day \"HH:MM\" or tenths of an hour (0 to 240)");
        if (m > 59 || h * 60 + m > 24 * 60) Fail(field, "must be a time of day from \"00:00\" to \"24:00\"");
        if (m % 6 != 0) Fail(field, "must fall on a tenth of an hour (minutes a multiple of 6)");
        out = static_cast<uint8_t>(h * 10 + m / 6);
    } else {
        out = static_cast<uint8_t>(WholeNumber(v, field, 0, 255));
    }
    Check(field, [&] { VerifyTimeByte(out); });
}

// A month, day and clock time of a daylight-saving change.
Json DlsToJson(const KYR_TIME_DATE& t) {
    return Json{{"month", t.month}, {"day", t.day}, {"time", ClockText(t.hour, t.minute)}};
}

void DlsFromJson(const Json& v, const std::string& field, KYR_TIME_DATE& t) {
    In in(v, field);
    if (in.Num("month", t.month)) Check(in.Path("month"), [&] { VerifyMonth(t.month); });
    if (in.Num("day", t.day)) Check(in.Path("day"), [&] { VerifyDay(t.day); });
    ClockField(in, t.hour, t.minute);
    in.Done();
}

constexpr std::initializer_list<std::pair<const char*, KYR_BAUD>> kBauds = {
    {"38400", KYR_38400}, {"19200", KYR_19200}, {"9600", KYR_9600}, {"4800", KYR_4800},
    {"2400", KYR_2400},   {"1200", KYR_1200},   {"600", KYR_600},   {"300", KYR_300}};

Json BaudToJson(KYR_BAUD b) {
    for (const auto& [name, value] : kBauds) {
        if (value == b) return std::stoi(name);
    }
    return static_cast<int32_t>(b);
}

bool Baud(In& in, const std::string& key, KYR_BAUD& out) {
    const Json* v = in.Get(key);
    if (v == nullptr) return false;
    if (v->is_number_integer()) {
        const int64_t rate = v->get<int64_t>();
        for (const auto& [name, value] : kBauds) {
            if (std::to_string(rate) == name) {
                out = value;
                return true;
            }
        }
    }
    Fail(in.Path(key), "must be one of 38400, 19200, 9600, 4800, 2400, 1200, 600, 300");
}

constexpr std::initializer_list<std::pair<const char*, KYR_OPERATING_MODE>> kOperatingModes = {
    {"stand-alone", KYR_STAND_ALONE}, {"master", KYR_MASTER}, {"remote", KYR_REMOTE}};
constexpr std::initializer_list<std::pair<const char*, KYR_OUTPUT_MODE>> kOutputModes = {
    {"lock", KYR_LOCK}, {"card-reader-emulation", KYR_CARD_READER_EMULATION}};
constexpr std::initializer_list<std::pair<const char*, KYR_AUTHORITY_LEVEL>> kAuthorities = {
    {"none", KYR_AUTHORITY_NONE},         {"service", KYR_AUTHORITY_SERVICE},
    {"setup", KYR_AUTHORITY_SETUP},       {"management", KYR_AUTHORITY_MANAGEMENT},
    {"enrollment", KYR_AUTHORITY_ENROLLMENT}, {"security", KYR_AUTHORITY_SECURITY}};
// Setup fields of each plain type, by the record's own member names.
constexpr std::array<std::pair<const char*, int32_t KYR_SETUP_DATA::*>, 11> kSetupFlags = {{
    {"auxFlag", &KYR_SETUP_DATA::auxFlag},
    {"printFlag", &KYR_SETUP_DATA::printFlag},
    {"statusFlag", &KYR_SETUP_DATA::statusFlag},
    {"auxAlarmFlagD", &KYR_SETUP_DATA::auxAlarmFlagD},
    {"auxAlarmFlagA", &KYR_SETUP_DATA::auxAlarmFlagA},
    {"auxAlarmFlagI", &KYR_SETUP_DATA::auxAlarmFlagI},
    {"auxAlarmFlagT", &KYR_SETUP_DATA::auxAlarmFlagT},
    {"auxAlarmFlagP", &KYR_SETUP_DATA::auxAlarmFlagP},
    {"beeperFlag", &KYR_SETUP_DATA::beeperFlag},
    {"auxDuressFlag", &KYR_SETUP_DATA::auxDuressFlag},
    {"display12Hour", &KYR_SETUP_DATA::display12Hour},
}};

bool IdFromJson(In& in, const std::string& key, KYR_ID& id, bool required) {
    const Json* v = required ? &in.Require(key) : in.Get(key);
    if (v == nullptr) return false;
    KYR_ID out;
    if (!v->is_string() || !out.SetID(v->get<std::string>())) {
        Fail(in.Path(key), "must be a user identifier of 1 to 10 digits");
    }
    Check(in.Path(key), [&] { VerifyID(out); });
    id = out;
    return true;
}

}  // namespace

// ---------------------------------------------------------------- status, info

namespace {
struct StatusFlag {
    const char* name;
    int32_t KYR_STATUS::*member;
};
constexpr std::array<StatusFlag, 23> kStatusFlags = {{
    {"h_read", &KYR_STATUS::h_read},       {"led1", &KYR_STATUS::led1},
    {"led2", &KYR_STATUS::led2},           {"led3", &KYR_STATUS::led3},
    {"led4", &KYR_STATUS::led4},           {"any_key", &KYR_STATUS::any_key},
    {"aux_out1", &KYR_STATUS::aux_out1},   {"aux_out2", &KYR_STATUS::aux_out2},
    {"res_sys", &KYR_STATUS::res_sys},     {"verify_rdy", &KYR_STATUS::verify_rdy},
    {"rslts_rdy", &KYR_STATUS::rslts_rdy}, {"failed_cmd", &KYR_STATUS::failed_cmd},
    {"dlog_rdy", &KYR_STATUS::dlog_rdy},   {"id_nim", &KYR_STATUS::id_nim},
    {"cmd_bsy", &KYR_STATUS::cmd_bsy},     {"kp_id", &KYR_STATUS::kp_id},
    {"tmpr_st", &KYR_STATUS::tmpr_st},     {"aux_in2", &KYR_STATUS::aux_in2},
    {"door_st", &KYR_STATUS::door_st},     {"aux_in1", &KYR_STATUS::aux_in1},
    {"rex_st", &KYR_STATUS::rex_st},       {"auxo_st", &KYR_STATUS::auxo_st},
    {"lock_st", &KYR_STATUS::lock_st},
}};
}  // namespace

std::vector<std::string> StatusFlagNames(const KYR_STATUS& s) {
    std::vector<std::string> names;
    for (const auto& f : kStatusFlags) {
        if (s.*(f.member) != 0) names.emplace_back(f.name);
    }
    return names;
}

Json StatusToJson(const KYR_STATUS& s) {
    Json flags = Json::object();
    for (const auto& f : kStatusFlags) flags[f.name] = s.*(f.member) != 0;
    return Json{{"bytes", {s.sysStat0, s.sysStat1, s.monStat}},
                {"set", StatusFlagNames(s)},
                {"flags", flags}};
}

Json ReaderInfoToJson(const KYR_READER_INFO& i) {
    const char* model = KyrModelName(i.model);
    const char* adaptor = KyrAdaptorName(i.adaptorType);
    Json j;
    j["model"] = model != nullptr ? Json(model) : Json(static_cast<int32_t>(i.model));
    j["memory"] = static_cast<int32_t>(i.memory);
    j["promDate"] = Utf8Text(i.pPromDate.Get());
    j["promName"] = Utf8Text(i.pPromName.Get());
    j["config"] = Utf8Text(i.pConfig.Get());
    j["firmwareVersion"] = i.GetPromVersion();
    j["serialNumber"] = i.sn;
    j["serialNumberPrefix"] = i.snp;
    j["userCapacity"] = i.userCap;
    j["usersEnrolled"] = i.usersEnrolled;
    j["datalogCapacity"] = i.dlogCap;
    j["datalogsPresent"] = i.dlogsPresent;
    j["adaptor"] = adaptor != nullptr ? Json(adaptor) : Json(static_cast<int32_t>(i.adaptorType));
    j["altProm"] = i.altProm;
    return j;
}

// ---------------------------------------------------------------- setup

Json SetupToJson(const KYR_SETUP_DATA& s, bool showSecrets) {
    Json j;
    j["threshold"] = s.threshold;
    j["auxTimeout"] = s.auxTimeout;
    j["lockTime"] = s.lockTime;
    j["shuntTime"] = s.shuntTime;
    for (const auto& [name, member] : kSetupFlags) j[name] = s.*member != 0;
    j["networkBaud"] = BaudToJson(s.networkBaudIndex);
    j["printerBaud"] = BaudToJson(s.printerBaudIndex);
    j["readerAddress"] = s.readerAddress;
    j["facilityCode"] = s.facilityCode;
    j["operatingMode"] = EnumToJson(s.operatingMode, kOperatingModes);
    j["outputMode"] = EnumToJson(s.outputMode, kOutputModes);
    j["idLength"] = s.idLength;
    j["accountingMode"] = s.accountingMode;
    j["unlockTimeZone"] = s.unlockTimeZone;
    j["auxTimeZone"] = s.auxTimeZone;
    j["duressCharacter"] = Utf8Text(std::string(1, static_cast<char>(s.duressCharacter)));
    j["numberOfTries"] = s.numberOfTries;
    j["dlsOn"] = DlsToJson(s.pDlsOn);
    j["dlsOff"] = DlsToJson(s.pDlsOff);
    Json pw = Json::array();
    for (const auto& p : s.passwords) pw.push_back(showSecrets ? Utf8Text(p.Get()) : std::string(kMaskedSecret));
    j["passwords"] = pw;
    return j;
}

bool SetupKeepsSomePassword(const Json& j) {
    if (!j.is_object()) return false;
    auto it = j.find("passwords");
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_array()) return false;
    if (it->size() < static_cast<size_t>(KYR_SETUP_DATA::KYR_NUM_PASSWORDS)) return true;
    return std::any_of(it->begin(), it->end(),
                       [](const Json& p) { return p.is_null() || (p.is_string() && p == kMaskedSecret); });
}

void SetupFromJson(const Json& j, KYR_SETUP_DATA& s) {
    In in(j, "");
    if (in.Num("threshold", s.threshold, 30, 250)) {}
    if (in.Num("auxTimeout", s.auxTimeout)) Check(in.Path("auxTimeout"), [&] { VerifyTime20K(s.auxTimeout); });
    if (in.Num("lockTime", s.lockTime)) Check(in.Path("lockTime"), [&] { VerifyTime20K(s.lockTime); });
    if (in.Num("shuntTime", s.shuntTime)) Check(in.Path("shuntTime"), [&] { VerifyTime20K(s.shuntTime); });
    for (const auto& [name, member] : kSetupFlags) in.Flag(name, s.*member);
    Baud(in, "networkBaud", s.networkBaudIndex);
    Baud(in, "printerBaud", s.printerBaudIndex);
    if (in.Num("readerAddress", s.readerAddress)) {
        Check(in.Path("readerAddress"), [&] { VerifyAddress(s.readerAddress); });
    }
    if (in.Num("facilityCode", s.facilityCode)) {
        Check(in.Path("facilityCode"), [&] { VerifyFacilityCode(s.facilityCode); });
    }
    in.Enum("operatingMode", s.operatingMode, kOperatingModes);
    in.Enum("outputMode", s.outputMode, kOutputModes);
    if (in.Num("idLength", s.idLength)) Check(in.Path("idLength"), [&] { VerifyIDLength(s.idLength); });
    in.Num("accountingMode", s.accountingMode);
    if (in.Num("unlockTimeZone", s.unlockTimeZone)) {
        Check(in.Path("unlockTimeZone"), [&] { VerifyTimeZone(s.unlockTimeZone); });
    }
    if (in.Num("auxTimeZone", s.auxTimeZone)) {
        Check(in.Path("auxTimeZone"), [&] { VerifyTimeZone(s.auxTimeZone); });
    }
    std::string duress;
    if (in.Text("duressCharacter", duress, 1)) {
        if (duress.size() != 1) Fail(in.Path("duressCharacter"), "must be one character");
        s.duressCharacter = static_cast<uint8_t>(duress[0]);
        Check(in.Path("duressCharacter"), [&] { VerifyDuress(s.duressCharacter); });
    }
    if (in.Num("numberOfTries", s.numberOfTries)) {
        Check(in.Path("numberOfTries"), [&] { VerifyNumTries(s.numberOfTries); });
    }
    if (const Json* v = in.Get("dlsOn")) DlsFromJson(*v, in.Path("dlsOn"), s.pDlsOn);
    if (const Json* v = in.Get("dlsOff")) DlsFromJson(*v, in.Path("dlsOff"), s.pDlsOff);
    if (const Json* v = in.Get("passwords")) {
        PasswordsFromJson(*v, in.Path("passwords"), KYR_PASSWORD::kMaxChars, s.passwords);
    }
    in.Done();
}

// ---------------------------------------------------------------- extended setup

namespace {
constexpr std::array<std::pair<const char*, uint8_t KYR_EXT_SETUP_DATA::*>, 17> kExtBytes = {{
    {"timeScale", &KYR_EXT_SETUP_DATA::timeScale},
    {"auxKpdCtrl", &KYR_EXT_SETUP_DATA::auxKpdCtrl},
    {"ringCount", &KYR_EXT_SETUP_DATA::ringCount},
    {"ringTimeout", &KYR_EXT_SETUP_DATA::ringTimeout},
    {"ringDelay", &KYR_EXT_SETUP_DATA::ringDelay},
    {"ruleFlag", &KYR_EXT_SETUP_DATA::ruleFlag},
    {"enableTAStandoff", &KYR_EXT_SETUP_DATA::enableTAStandoff},
    {"enable_PwL5Menu", &KYR_EXT_SETUP_DATA::enable_PwL5Menu},
    {"out4C1", &KYR_EXT_SETUP_DATA::out4C1},
    {"out4C2", &KYR_EXT_SETUP_DATA::out4C2},
    {"out4C3", &KYR_EXT_SETUP_DATA::out4C3},
    {"taSO1", &KYR_EXT_SETUP_DATA::taSO1},
    {"taSO2", &KYR_EXT_SETUP_DATA::taSO2},
    {"taSO3", &KYR_EXT_SETUP_DATA::taSO3},
    {"taBC1", &KYR_EXT_SETUP_DATA::taBC1},
    {"taBC2", &KYR_EXT_SETUP_DATA::taBC2},
    {"taBC3", &KYR_EXT_SETUP_DATA::taBC3},
}};

Json AuxOutputToJson(const KYR_AUX_OUTPUT_SETUP& a) {
    return Json{{"events", AuxEventsToJson(a.pFlags)},
                {"time", a.time},
                {"clearOnVerify", a.pClear.onverified != 0},
                {"tz", a.tz}};
}

void AuxOutputFromJson(const Json& v, const std::string& field, KYR_AUX_OUTPUT_SETUP& a) {
    In in(v, field);
    if (const Json* e = in.Get("events")) AuxEventsFromJson(*e, in.Path("events"), a.pFlags);
    if (in.Num("time", a.time)) Check(in.Path("time"), [&] { VerifyTime20K(a.time); });
    in.Flag("clearOnVerify", a.pClear.onverified);
    if (in.Num("tz", a.tz)) Check(in.Path("tz"), [&] { VerifyTimeZone(a.tz); });
    in.Done();
}
}  // namespace

Json ExtSetupToJson(const KYR_EXT_SETUP_DATA& s) {
    Json j;
    j["readyText"] = Utf8Text(s.pReadyStr.Get());
    j["serMode"] = s.serMode;
    j["aux0Events"] = AuxEventsToJson(s.pAux0Flags);
    j["aux1"] = AuxOutputToJson(s.pAux1);
    j["aux2"] = AuxOutputToJson(s.pAux2);
    j["orDlogFlag"] = s.orDlogFlag != 0;
    j["langType"] = EnumToJson(s.langType, kLanguages);
    j["dateFmt"] = static_cast<int32_t>(s.dateFmt);
    j["defFKMasks"] = s.defFKMasks;
    for (const auto& [name, member] : kExtBytes) j[name] = s.*member;
    return j;
}

void ExtSetupFromJson(const Json& j, KYR_EXT_SETUP_DATA& s) {
    In in(j, "");
    std::string ready;
    if (in.Text("readyText", ready, KYR_READY_STRING::KYR_LEN_READY_STR)) s.pReadyStr.Set(ready);
    if (in.Num("serMode", s.serMode)) Check(in.Path("serMode"), [&] { VerifySerialMode(s.serMode); });
    if (const Json* e = in.Get("aux0Events")) AuxEventsFromJson(*e, in.Path("aux0Events"), s.pAux0Flags);
    if (const Json* a = in.Get("aux1")) AuxOutputFromJson(*a, in.Path("aux1"), s.pAux1);
    if (const Json* a = in.Get("aux2")) AuxOutputFromJson(*a, in.Path("aux2"), s.pAux2);
    in.Flag("orDlogFlag", s.orDlogFlag);
    in.Enum("langType", s.langType, kLanguages);
    int32_t fmt = 0;
    if (in.Num("dateFmt", fmt, 0, 7)) s.dateFmt = static_cast<KYR_DATE_FORMAT>(fmt);
    in.Num("defFKMasks", s.defFKMasks);
    for (const auto& [name, member] : kExtBytes) in.Num(name, s.*member);
    in.Done();
}

// ---------------------------------------------------------------- time zones, bells

Json TimeZonesToJson(const KYR_TIME_ZONE_TABLE& t) {
    Json holidays = Json::array();
    for (int32_t m = 0; m < KYR_TIME_ZONE_TABLE::KYR_NUM_MONTHS; ++m) {
        Json days = Json::array();
        for (int32_t d = 0; d < KYR_HOLIDAY_ELEMENT::KYR_NUM_DAYS; ++d) {
            if (t.holiday[static_cast<size_t>(m)].day[static_cast<size_t>(d)] != 0) days.push_back(d + 1);
        }
        if (!days.empty()) holidays.push_back(Json{{"month", m + 1}, {"days", days}});
    }
    Json zones = Json::array();
    for (int32_t z = 0; z < KYR_TIME_ZONE_TABLE::KYR_NUM_TIME_ZONE_TABLE_ITEMS; ++z) {
        const auto& e = t.timeZone[static_cast<size_t>(z)];
        const bool used = std::any_of(e.ptzInterval.begin(), e.ptzInterval.end(), [](const auto& i) {
            return i.start != 0 || i.stop != 0 || i.dowMask != 0;
        });
        if (!used) continue;
        Json intervals = Json::array();
        for (const auto& i : e.ptzInterval) {
            intervals.push_back(Json{
                {"start", TimeByteToJson(i.start)}, {"stop", TimeByteToJson(i.stop)}, {"days", DaysToJson(i.dowMask)}});
        }
        zones.push_back(Json{{"zone", z + 1}, {"intervals", intervals}});
    }
    return Json{{"holidays", holidays}, {"zones", zones}};
}

void TimeZonesFromJson(const Json& j, KYR_TIME_ZONE_TABLE& t) {
    In in(j, "");
    if (const Json* h = in.Get("holidays")) {
        if (!h->is_array()) Fail("holidays", "must be a list");
        for (size_t i = 0; i < h->size(); ++i) {
            In month(h->at(i), Index("holidays", i));
            int32_t m = 0;
            month.Num("month", m, 1, 12);
            if (m == 0) Fail(month.Path("month"), "is required");
            const Json& days = month.Require("days");
            if (!days.is_array()) Fail(month.Path("days"), "must be a list of days 1 to 31");
            for (size_t k = 0; k < days.size(); ++k) {
                const auto d = WholeNumber(days[k], Index(month.Path("days"), k), 1, 31);
                t.SetHoliday(m, static_cast<int32_t>(d));
            }
            month.Done();
        }
    }
    if (const Json* zs = in.Get("zones")) {
        if (!zs->is_array()) Fail("zones", "must be a list");
        for (size_t i = 0; i < zs->size(); ++i) {
            In zone(zs->at(i), Index("zones", i));
            int32_t z = 0;
            zone.Num("zone", z, 1, KYR_TIME_ZONE_TABLE::KYR_NUM_TIME_ZONE_TABLE_ITEMS);
            if (z == 0) Fail(zone.Path("zone"), "is required");
            const Json& list = zone.Require("intervals");
            if (!list.is_array() || list.size() > 4) Fail(zone.Path("intervals"), "must be a list of at most 4 intervals");
            KYR_TIME_ZONE_ELEMENT* e = t.GetTimezoneElement(z);
            *e = KYR_TIME_ZONE_ELEMENT{};
            for (size_t k = 0; k < list.size(); ++k) {
                In iv(list[k], Index(zone.Path("intervals"), k));
                auto& out = e->ptzInterval[k];
                if (const Json* v = iv.Get("start")) TimeByteFromJson(*v, iv.Path("start"), out.start);
                if (const Json* v = iv.Get("stop")) TimeByteFromJson(*v, iv.Path("stop"), out.stop);
                Days(iv, "days", out.dowMask);
                iv.Done();
            }
            zone.Done();
        }
    }
    in.Done();
}

Json BellsToJson(const KYR_BELL_SCHEDULE_TABLE& t) {
    Json bells = Json::array();
    for (const auto& b : t.bell) {
        if (b.min == 0 && b.hour == 0 && b.dur == 0 && b.dowMask == 0) continue;
        bells.push_back(Json{{"time", ClockText(b.hour, b.min)}, {"duration", b.dur}, {"days", DaysToJson(b.dowMask)}});
    }
    return Json{{"bells", bells}};
}

void BellsFromJson(const Json& j, KYR_BELL_SCHEDULE_TABLE& t) {
    In in(j, "");
    const Json& list = in.Require("bells");
    if (!list.is_array() || list.size() > static_cast<size_t>(KYR_BELL_SCHEDULE_TABLE::KYR_NUM_BELL_SCHEDULE_ITEMS)) {
        Fail("bells", "must be a list of at most 100 bells");
    }
    KYR_BELL_SCHEDULE_TABLE out;
    for (size_t i = 0; i < list.size(); ++i) {
        In b(list[i], Index("bells", i));
        auto& e = out.bell[i];
        ClockField(b, e.hour, e.min);
        if (b.Num("duration", e.dur, 0, 31)) Check(b.Path("duration"), [&] { VerifyBellDuration(e.dur); });
        Days(b, "days", e.dowMask);
        b.Done();
    }
    in.Done();
    t = out;
}

// ---------------------------------------------------------------- users

Json UserToJson(const KYR_EXT_USER_RECORD& u, bool extended) {
    Json j;
    j["id"] = u.pID.GetID();
    j["template"] = ToHex(u.pTemplateVector.str.data(), u.pTemplateVector.str.size());
    j["authorityLevel"] = EnumToJson(u.authorityLevel, kAuthorities);
    j["rejectThreshold"] = u.rejectThreshold;
    j["timeZone"] = u.timeZone;
    if (!extended) return j;
    Json ti = Json::array();
    for (const auto& i : u.pXUD.pTI) {
        ti.push_back(Json{{"begin", ClockText(i.hour_beg, i.minute_beg)},
                          {"end", ClockText(i.hour_end, i.minute_end)},
                          {"days", DaysToJson(i.dow)}});
    }
    j["timeIntervals"] = ti;
    j["fkmask"] = u.pXUD.fkmask;
    j["name"] = Utf8Text(u.pXUD.pName.Get());
    j["userData"] = ToHex(u.pXUD.pUDF.pData.data(), u.pXUD.pUDF.pData.size());
    j["amnesty"] = u.pXUD.amnesty;
    j["standoffEnd"] = u.pXUD.standoffEnd;
    return j;
}

void UserFromJson(const Json& j, KYR_EXT_USER_RECORD& u, bool extended, const std::string& field) {
    In in(j, field);
    IdFromJson(in, "id", u.pID, true);
    if (const Json* v = in.Get("template")) {
        const auto bytes = FromHex(v->is_string() ? v->get<std::string>() : std::string("?"), in.Path("template"));
        if (!u.pTemplateVector.Set(bytes)) Fail(in.Path("template"), "must hold 9 bytes (18 hexadecimal digits)");
    }
    if (in.Enum("authorityLevel", u.authorityLevel, kAuthorities)) {
        Check(in.Path("authorityLevel"), [&] { VerifyAuthority(u.authorityLevel); });
    }
    if (in.Num("rejectThreshold", u.rejectThreshold, 0, 250)) {
        Check(in.Path("rejectThreshold"), [&] { VerifyThreshold(u.rejectThreshold); });
    }
    if (in.Num("timeZone", u.timeZone)) Check(in.Path("timeZone"), [&] { VerifyTimeZone(u.timeZone); });
    if (extended) {
        if (const Json* ti = in.Get("timeIntervals")) {
            const std::string path = in.Path("timeIntervals");
            if (!ti->is_array() || ti->size() > 3) Fail(path, "must be a list of at most 3 intervals");
            for (size_t i = 0; i < ti->size(); ++i) {
                In iv(ti->at(i), Index(path, i));
                auto& out = u.pXUD.pTI[i];
                if (const Json* b = iv.Get("begin")) ClockFromText(*b, iv.Path("begin"), out.hour_beg, out.minute_beg);
                if (const Json* e = iv.Get("end")) ClockFromText(*e, iv.Path("end"), out.hour_end, out.minute_end);
                Days(iv, "days", out.dow);
                iv.Done();
            }
        }
        in.Num("fkmask", u.pXUD.fkmask, 0, 0x3FF);
        std::string name;
        if (in.Text("name", name, KYR_NAME::KYR_LEN_USER_NAME)) {
            u.pXUD.pName = KYR_NAME{};
            u.pXUD.pName.Set(name);
        }
        if (const Json* v = in.Get("userData")) {
            const auto bytes = FromHex(v->is_string() ? v->get<std::string>() : std::string("?"), in.Path("userData"));
            if (bytes.size() != u.pXUD.pUDF.pData.size()) {
                Fail(in.Path("userData"), "must hold 24 bytes (48 hexadecimal digits)");
            }
            std::copy(bytes.begin(), bytes.end(), u.pXUD.pUDF.pData.begin());
        }
        in.Num("amnesty", u.pXUD.amnesty);
        in.Num("standoffEnd", u.pXUD.standoffEnd);
    }
    in.Done();
}

Json UserDatabaseToJson(const UserDatabase& db) {
    Json users = Json::array();
    for (const auto& u : db.users) users.push_back(UserToJson(u, db.extended));
    return Json{{"format", "rdrctl users"}, {"version", 1}, {"extended", db.extended},
                {"count", db.users.size()}, {"users", users}};
}

UserDatabase UserDatabaseFromJson(const Json& j) {
    In in(j, "");
    UserDatabase db;
    if (const Json* f = in.Get("format")) {
        if (*f != "rdrctl users") Fail("format", "must be \"rdrctl users\"");
    }
    int32_t version = 1;
    in.Num("version", version, 1, 1);
    int32_t ext = 0;
    in.Flag("extended", ext);
    db.extended = ext != 0;
    size_t count = 0;
    const bool hasCount = in.Num("count", count, 0, 65535);
    const Json& list = in.Require("users");
    if (!list.is_array()) Fail("users", "must be a list");
    if (hasCount && count != list.size()) Fail("count", "does not match the number of users listed");
    std::set<std::string> ids;
    for (size_t i = 0; i < list.size(); ++i) {
        KYR_EXT_USER_RECORD u;
        UserFromJson(list[i], u, db.extended, Index("users", i));
        if (!ids.insert(u.pID.GetID()).second) Fail(Index("users", i) + ".id", "appears twice");
        db.users.push_back(u);
    }
    in.Done();
    return db;
}

// ---------------------------------------------------------------- datalog

namespace {
struct DatalogFlag {
    const char* name;
    int32_t KYR_DATALOG::*member;
};
constexpr std::array<DatalogFlag, 19> kDatalogFlags = {{
    {"languageChanged", &KYR_DATALOG::languageChanged},
    {"dateFormatChanged", &KYR_DATALOG::dateFormatChanged},
    {"linePowerLost", &KYR_DATALOG::linePowerLost},
    {"linePowerRestored", &KYR_DATALOG::linePowerRestored},
    {"switchedToDaylightSavings", &KYR_DATALOG::switchedToDaylightSavings},
    {"switchedFromDaylightSavings", &KYR_DATALOG::switchedFromDaylightSavings},
    {"unitWasReset", &KYR_DATALOG::unitWasReset},
    {"forcedColdBoot", &KYR_DATALOG::forcedColdBoot},
    {"forcedWarmBoot", &KYR_DATALOG::forcedWarmBoot},
    {"forcedReboot", &KYR_DATALOG::forcedReboot},
    {"warmBoot", &KYR_DATALOG::warmBoot},
    {"coldBoot", &KYR_DATALOG::coldBoot},
    {"auxIn1Asserted", &KYR_DATALOG::auxIn1Asserted},
    {"auxIn2Asserted", &KYR_DATALOG::auxIn2Asserted},
    {"globalRestrictionsTurnedOn", &KYR_DATALOG::globalRestrictionsTurnedOn},
    {"globalRestrictionsTurnedOff", &KYR_DATALOG::globalRestrictionsTurnedOff},
    {"userDatabaseSaved", &KYR_DATALOG::userDatabaseSaved},
    {"userDatabaseRestored", &KYR_DATALOG::userDatabaseRestored},
    {"lockSetupChanged", &KYR_DATALOG::lockSetupChanged},
}};

std::string CsvField(const std::string& s) {
    if (s.find_first_of(",\"\n") == std::string::npos) return s;
    std::string out = "\"";
    for (char c : s) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}
}  // namespace

Json DatalogToJson(const KYR_DATALOG& d) {
    Json j;
    j["address"] = d.address;
    j["time"] = TimeToText(d.pTimestamp);
    j["format"] = static_cast<int32_t>(d.format);
    j["event"] = KyrDatalogFormatName(d.format);
    j["raw1"] = ToHex(d.pRawData1.pBCD.data(), d.pRawData1.pBCD.size());
    j["raw2"] = ToHex(d.pRawData2.pBCD.data(), d.pRawData2.pBCD.size());
    if (d.pOperand.IsValid()) j["operand"] = d.pOperand.GetID();
    if (d.pOperator.IsValid()) j["operator"] = d.pOperator.GetID();
    if (d.newThreshold != 0) j["newThreshold"] = d.newThreshold;
    if (d.taCode != 0) j["taCode"] = d.taCode;
    if (d.pDepartment.pBCD != KYR_BCD_4{}.pBCD) j["department"] = d.pDepartment.Get();
    if (d.pMenuData.pBCD != KYR_BCD_4{}.pBCD) j["menuData"] = d.pMenuData.Get();
    if (d.bitNumber != 0) j["bitNumber"] = d.bitNumber;
    if (d.pResetCause.pBCD != KYR_BCD_4{}.pBCD) j["resetCause"] = d.pResetCause.Get();
    if (d.bootStatus != 0) j["bootStatus"] = d.bootStatus;
    Json flags = Json::array();
    for (const auto& f : kDatalogFlags) {
        if (d.*(f.member) != 0) flags.push_back(f.name);
    }
    if (!flags.empty()) j["flags"] = flags;
    return j;
}

std::string DatalogToText(const KYR_DATALOG& d) {
    std::string line = TimeToText(d.pTimestamp) + "  reader " + std::to_string(d.address) + "  " +
                       KyrDatalogFormatName(d.format);
    if (d.pOperand.IsValid()) line += "  user " + d.pOperand.GetID();
    if (d.pOperator.IsValid()) line += "  by " + d.pOperator.GetID();
    if (d.newThreshold != 0) line += "  threshold " + std::to_string(d.newThreshold);
    if (d.taCode != 0) line += "  code " + std::to_string(d.taCode);
    return line;
}

std::string DatalogCsvHeader() {
    return "address,time,format,event,operand,operator,raw1,raw2";
}

std::string DatalogToCsv(const KYR_DATALOG& d) {
    return std::to_string(d.address) + "," + TimeToText(d.pTimestamp) + "," +
           std::to_string(static_cast<int32_t>(d.format)) + "," + CsvField(KyrDatalogFormatName(d.format)) + "," +
           (d.pOperand.IsValid() ? d.pOperand.GetID() : "") + "," +
           (d.pOperator.IsValid() ? d.pOperator.GetID() : "") + "," +
           ToHex(d.pRawData1.pBCD.data(), d.pRawData1.pBCD.size()) + "," +
           ToHex(d.pRawData2.pBCD.data(), d.pRawData2.pBCD.size());
}

}  // namespace Tarnwick::RdrAccess::Tool
