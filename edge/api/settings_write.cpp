#include "api/settings_write.h"

#include <map>
#include <optional>

namespace velmora::api {

void write_settings(settings::EdgeConfig& cfg, const std::vector<std::string>& names,
                    const std::function<void(Json&)>& change) {
  std::map<std::string, std::optional<Json>> before;
  {
    const auto raw = cfg.raw();
    for (const auto& name : names) {
      const auto it = raw->find(name);
      before.emplace(name, it == raw->end() ? std::nullopt : std::optional<Json>(*it));
    }
  }
  cfg.update(change);
  try {
    cfg.save();
  } catch (...) {
    cfg.update([&](Json& raw) {
      for (const auto& [name, old] : before) {
        if (old) {
          raw[name] = *old;
        } else {
          raw.erase(name);
        }
      }
    });
    throw;
  }
}

}  // namespace velmora::api
