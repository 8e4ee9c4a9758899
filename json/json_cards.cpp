#include "rdraccess/json/json_cards.h"

#include "json_support.h"

namespace Tarnwick::RdrAccess::Tool {

using namespace JsonDetail;

void CardFormatFromJson(const Json& j, KYR_ML_WIEGAND_FORMAT& f) {
    In in(j, "");
    WholeNumber(in.Require("number"), "number", 0, 0xFFFF);
    in.Num("number", f.formatNum);
    std::string name;
    if (in.Text("name", name, KYR_ML_WIEGAND_FORMAT_NAME_LEN - 1)) f.pFormatName.Set(name);
    in.Num("flags", f.flags);
    in.Num("bits", f.bitCount);
    for (const char* key : {"grid", "mapping"}) {
        const Json* v = in.Get(key);
        if (v == nullptr) continue;
        if (!v->is_string()) Fail(key, "must be hexadecimal text");
        const std::vector<uint8_t> bytes = FromHex(v->get<std::string>(), key);
        const bool ok = std::string(key) == "grid" ? f.SetGrid(bytes) : f.SetMapping(bytes);
        if (!ok) Fail(key, "must be at most " + std::to_string(KYR_MAX_WIEGAND_FORMAT_LEN) + " bytes");
    }
    in.Done();
}

}  // namespace Tarnwick::RdrAccess::Tool
