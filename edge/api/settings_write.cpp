/*
 * Copies the named settings, applies the change, then awaits the save; a save that throws leads to
 * a second update that writes the copies back.
 */
#include "api/settings_write.h"

#include <map>

#include "core/logging.h"

namespace velmora::api {
namespace {

const Logger& log() {
  static const Logger logger = get_logger("edge.server");
  return logger;
}

}  // namespace

// The by-value parameters live in the coroutine frame across the suspension; cfg is a reference
// and must outlive the task.
Task<std::optional<std::string>> write_settings(settings::EdgeConfig& cfg, std::vector<std::string> names,
                                                std::function<void(Json&)> change, std::string what) {
  // An empty optional marks a key that was absent, so the rollback erases it instead of storing
  // null.
  std::map<std::string, std::optional<Json>> before;
  {
    const auto raw = cfg.raw();
    for (const auto& name : names) {
      const auto it = raw->find(name);
      before.emplace(name, it == raw->end() ? std::nullopt : std::optional<Json>(*it));
    }
  }
  cfg.update(change);
  std::string failure;
  try {
    co_await cfg.save_async();
    co_return std::nullopt;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  cfg.update([&](Json& raw) {
    for (const auto& [name, old] : before) {
      if (old) {
        raw[name] = *old;
      } else {
        raw.erase(name);
      }
    }
  });
  log()->error("{} not saved, change rolled back: {}", what, failure);
  co_return failure;
}

}  // namespace velmora::api
