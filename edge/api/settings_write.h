#pragma once
// One write of operator settings by a route: stored into the running configuration, saved, and
// taken back again when the save fails, so that memory never holds settings the answer said
// were not saved. Used on the event loop under the configuration lock.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "settings/config.h"

namespace velmora::api {

// Applies `change` (which writes only the top-level settings named in `names`) and saves. When
// the save fails, each named setting gets back the value it had (or is removed again when it was
// absent), the failure is logged as "<what> not saved, change rolled back: <why>", and its text is
// given back; none when the settings were saved.
std::optional<std::string> write_settings(settings::EdgeConfig& cfg, const std::vector<std::string>& names,
                                          const std::function<void(Json&)>& change, const std::string& what);

}  // namespace velmora::api
