#pragma once
// The configuration store: the one source of the main program's settings.
//
// It joins two JSON files with different owners into one merged mapping: the factory tuning
// file (edge/config/tuning.json, owned by the maker, replaced by every install, never written)
// and the operator settings file (data/config/edge_settings.json, owned by the customer, seeded
// once from the shipped copy in edge/config). While loading it migrates an operator file written
// by an older version and saves it when anything changed; `save` writes back only operator keys.
//
// Threads: the merged mapping is an immutable snapshot behind a shared pointer. Readers
// (pipeline threads, every frame) take one snapshot with `raw()` (one pointer copy) and read it
// strictly for as long as they like; nothing ever changes under them. Writers (the server's
// event loop, under its configuration lock) go through `update`, which copies the mapping,
// applies the change and publishes the copy; then they call `save_async` (the event loop) or
// `save`. No call hands out a reference into a mapping that a writer could change. The file work
// of `save_async` runs on the store's own writer thread, started by the first such save and
// joined when the store goes.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json.h"
#include "core/paths.h"

namespace boost::asio {
class thread_pool;
}

namespace velmora::settings {

// The 19 top-level keys owned by the factory tuning file.
extern const std::vector<std::string> TUNING_KEYS;

// The dotted operator key paths added after customers' files were first seeded, in seeding
// order (a section before the keys inside it).
extern const std::vector<std::string> KEYS_ADDED_AFTER_SHIP;

// Whether a top-level key belongs to the tuning file.
bool is_tuning_key(std::string_view key);

// An immutable merged mapping; hold one per frame and read it as often as needed.
using ConfigSnapshot = std::shared_ptr<const Json>;

class EdgeConfig {
 public:
  // Loads from this run's install (core's install_paths()). Without a path: the operator file
  // in data/config, copied from the shipped defaults on first run. With a path: that file, no
  // first-run copy. Throws FileNotFoundError, ConfigError (a KeyError), WrongTypeError or
  // ValueError; there is no half-loaded object.
  explicit EdgeConfig(std::optional<std::filesystem::path> config_path = std::nullopt);

  // The same from explicit locations (install folder, operator file, shipped defaults, tuning
  // file, bench switch), e.g. compute_install_paths() of another install tree.
  explicit EdgeConfig(const InstallPaths& paths,
                      std::optional<std::filesystem::path> config_path = std::nullopt);

  EdgeConfig(const EdgeConfig&) = delete;
  EdgeConfig& operator=(const EdgeConfig&) = delete;
  // Waits for the saves still being written.
  ~EdgeConfig();

  // The merged mapping as it stands now: operator keys in file order, then keys seeded while
  // loading, then the tuning sections. Never changes once returned. Thread-safe and cheap:
  // take one per frame rather than one per key.
  ConfigSnapshot raw() const;

  // One top-level value of the current mapping (whatever its type), kept alive by the pointer.
  // A missing name throws ConfigError "Config section missing: '<name>' not found in <path>".
  std::shared_ptr<const Json> section(std::string_view name) const;

  // Writers: applies `change` to a copy of the current mapping and publishes the copy. Meant for
  // the server's event loop; concurrent writers are serialised, never lost. A change that
  // throws publishes nothing. Tuning sections changed here stay in memory only.
  void update(const std::function<void(Json&)>& change);

  // Writes every top-level key that is not a tuning key, in mapping order, to the operator file,
  // encrypted and atomically, before returning. A write error is passed on; the in-memory
  // mapping keeps the change.
  void save();
  // The same save for the event loop: the mapping is taken now, the encryption, the write, the
  // flush and the replace run on the writer thread, and the caller resumes on its own executor
  // once the file holds that mapping (or a newer one), with the write's error if it failed.
  // Saves reach the file in the order they were asked for, never an older mapping after a
  // newer one; the saves asked for while one is written are served by one write of the newest.
  boost::asio::awaitable<void> save_async();

  // The install folder joined with a path (an absolute path stays as it is).
  std::string project_path(std::string_view relative) const;

  // The one switch of the bench diagnostics: false in a product run without reading any key,
  // else `diagnostics.enabled` read strictly now.
  bool diagnostics_enabled() const;

  // The operator file this object loaded and saves to.
  const std::string& config_path() const { return config_path_; }

 private:
  void load(const InstallPaths& paths, std::optional<std::filesystem::path> explicit_path);
  void save_snapshot(const Json& merged);
  // Takes the current mapping as the newest save asked for; its number.
  std::uint64_t ask_save();
  // Writes the newest mapping asked for, unless a save numbered `number` or later is written.
  void write_saved(std::uint64_t number);
  boost::asio::thread_pool& writer();

  std::filesystem::path project_root_;
  bool main_app_ = false;
  std::string config_path_;
  // The published snapshot. Its mutex is held only to copy or replace the pointer, never while
  // a mapping is built or a file written, so a reader never waits for a writer's work.
  // (libstdc++ 12's std::atomic<std::shared_ptr> is not ThreadSanitizer-clean; this is the
  // same contract.)
  ConfigSnapshot load_current() const;
  void publish(ConfigSnapshot next);
  mutable std::mutex current_mutex_;
  ConfigSnapshot current_;
  std::mutex write_mutex_;  // one writer at a time; readers never take it
  // The saves: the newest mapping asked for and its number (under write_mutex_), the number
  // of the last one written (under file_mutex_, held while the file is written).
  ConfigSnapshot save_asked_;
  std::uint64_t asked_ = 0;
  std::mutex file_mutex_;
  std::uint64_t written_ = 0;
  std::mutex writer_mutex_;
  std::unique_ptr<boost::asio::thread_pool> writer_;  // one thread; made by the first save_async
};

// Builds an EdgeConfig (see the constructors).
std::unique_ptr<EdgeConfig> load_config(std::optional<std::filesystem::path> config_path = std::nullopt);
std::unique_ptr<EdgeConfig> load_config(const InstallPaths& paths,
                                        std::optional<std::filesystem::path> config_path = std::nullopt);

// Whether the metric 3D solve is on for the body model that the `body_backend` setting names:
// `body_3d_rtmw_enabled` when it is "rtmw", else `body_3d_enabled`; both read strictly on every
// call.
bool body_3d_on(const Json& raw);

// The start-up mode rule, which the start checks and the settings write checks before it stores
// a value: none when `value` is the text "public" or "kiosk" (exact), else the reason, such as
// "startup_mode='Public' must be 'public' or 'kiosk'".
std::optional<std::string> startup_mode_refusal(const Json& value);

// Why a start refused the stored `startup_mode` of the operator file `config_path` (the rule's
// reason, or that the key is missing), with what the operator can do about it: the file is
// encrypted, so it cannot be edited by hand; removing it starts again from the shipped settings.
std::string startup_mode_failure(const std::string& reason, const std::string& config_path);

// JSON truth as Python has it: null, false, 0, "" and empty containers are false.
bool json_truthy(const Json& value);

}  // namespace velmora::settings
