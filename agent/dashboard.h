// rdragent: the dashboard page served at /, its script and its style.
#pragma once

namespace Tarnwick::RdrAccess::Agent {

extern const char* const kDashboardHtml;
extern const char* const kDashboardJs;
extern const char* const kDashboardCss;

}  // namespace Tarnwick::RdrAccess::Agent
