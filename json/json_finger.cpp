// JSON forms of the finger-reader records (see json_finger.h).
#include "rdraccess/json/json_finger.h"

#include <array>

#include "json_support.h"

namespace Tarnwick::RdrAccess::Tool {

using namespace JsonDetail;

// ---------------------------------------------------------------- status, info

namespace {
struct MLStatusFlag {
    const char* name;
    bool KYR_ML_STATUS::*member;
};
constexpr std::array<MLStatusFlag, 9> kMLStatusFlags = {{
    {"fpt_coldBoot", &KYR_ML_STATUS::fpt_coldBoot},
    {"fpt_hostLocked", &KYR_ML_STATUS::fpt_hostLocked},
    {"tamper", &KYR_ML_STATUS::tamper},
    {"dbase_full", &KYR_ML_STATUS::dbase_full},
    {"dbase_empty", &KYR_ML_STATUS::dbase_empty},
    {"user_rec_mod", &KYR_ML_STATUS::user_rec_mod},
    {"duress_detected", &KYR_ML_STATUS::duress_detected},
    {"setups_modified", &KYR_ML_STATUS::setups_modified},
    {"cmd_bsy", &KYR_ML_STATUS::cmd_bsy},
}};

constexpr std::initializer_list<std::pair<const char*, KYR_ML_ACCESS_OUTPUT_TYPE>> kMLOutputTypes = {
    {"door-module", KYR_ML_DOOR_MODULE_OUTPUT_TYPE},
    {"card-format", KYR_ML_WIEGAND_FORMAT_OUTPUT_TYPE},
    {"mag-stripe", KYR_ML_MAG_STRIPE_OUTPUT_TYPE}};
}  // namespace

std::vector<std::string> MLStatusFlagNames(const KYR_ML_STATUS& s) {
    std::vector<std::string> names;
    for (const auto& f : kMLStatusFlags) {
        if (s.*(f.member)) names.emplace_back(f.name);
    }
    return names;
}

Json MLStatusToJson(const KYR_ML_STATUS& s) {
    Json flags = Json::object();
    for (const auto& f : kMLStatusFlags) flags[f.name] = s.*(f.member);
    return Json{{"bytes", {s.sysStat0, s.sysStat1, s.sysStat2}}, {"set", MLStatusFlagNames(s)}, {"flags", flags}};
}

Json MLReaderInfoToJson(const KYR_ML_READER_INFO& i) {
    const char* model = KyrMLModelName(i.mlModel);
    Json j;
    j["model"] = model != nullptr ? Json(model) : Json(static_cast<int32_t>(i.mlModel));
    j["modelName"] = Utf8Text(i.pmlModelName.Get());
    j["memoryConfig"] = static_cast<int32_t>(i.memoryConfig);
    j["promDate"] = Utf8Text(i.pPromDate.Get());
    j["flashVersion"] = i.GetFlashVersion();
    j["serialNumber"] = i.serialNumber;
    j["userCapacity"] = i.userCapacity;
    j["usersEnrolled"] = i.usersEnrolled;
    j["sensorType"] = static_cast<int32_t>(i.sensorType);
    j["maxUserTemplateCount"] = i.maxUserTemplateCount;
    j["templateSize"] = i.templateSize;
    j["sensorMemoryConfig"] = static_cast<int32_t>(i.sensorMemoryConfig);
    j["sensorFirmwareVersion"] = Utf8Text(i.pSensorFirmwareVersion.Get());
    j["macAddress"] = Utf8Text(i.pMACAddress.Get());
    j["boardRevision"] = i.boardRevison;
    j["userDatabaseVersion"] = i.userDatabaseVersion;
    j["ethernetEnabled"] = i.ethernetEnabled != 0;
    j["bootLoaderVersion"] = Utf8Text(i.pBootLoaderVersion.Get());
    j["language"] = EnumToJson(i.language, kLanguages);
    j["accessOutputType"] = EnumToJson(i.accessOuputType, kMLOutputTypes);
    return j;
}

}  // namespace Tarnwick::RdrAccess::Tool
