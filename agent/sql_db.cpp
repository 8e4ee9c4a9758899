// rdragent: what both SQL engines share.
#include "sql_db.h"

#include <cstdlib>

namespace Tarnwick::RdrAccess::Agent {

int64_t SqlRow::Int(size_t i) const {
    if (IsNull(i)) return 0;
    return std::strtoll(columns[i]->c_str(), nullptr, 10);
}

double SqlRow::Real(size_t i) const {
    if (IsNull(i)) return 0;
    return std::strtod(columns[i]->c_str(), nullptr);
}

std::string RedactUrl(const std::string& url) {
    const auto scheme = url.find("://");
    const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    const auto at = url.find('@', start);
    if (at == std::string::npos) return url;
    const auto colon = url.find(':', start);
    if (colon == std::string::npos || colon > at) return url;
    return url.substr(0, colon) + ":***" + url.substr(at);
}

}  // namespace Tarnwick::RdrAccess::Agent
