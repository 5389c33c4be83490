/*
 * Builds one merged settings mapping out of an operator file and a tuning file, then serves it as
 * immutable snapshots. Loading runs once, inside the constructor, and brings an older operator
 * file up to date before the tuning sections are laid over it. From then on a change copies the
 * current mapping and swaps the pointer, while a save takes a number and the newest mapping, so
 * that several waiting saves can share one write. Separate mutexes guard the snapshot pointer, the
 * writers, the file and the writer thread; where two are held, file_mutex_ comes before
 * write_mutex_, and write_mutex_ before current_mutex_.
 */
#include "settings/config.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include <boost/asio/thread_pool.hpp>

#include "core/async_primitives.h"
#include "core/atomic_file.h"
#include "core/errors.h"
#include "core/logging.h"
#include "core/printed.h"
#include "settings/secure_json.h"

namespace velmora::settings {
namespace fs = std::filesystem;

// Membership here decides three things: load strips these names from an operator file, load
// refuses a tuning file with a name outside the list, and save_snapshot leaves them out of what it
// writes. A name added here therefore disappears from an operator file at its next load.
const std::vector<std::string> TUNING_KEYS = {
    "body_3d",   "body_detection", "bone_solve",  "broadcast",     "camera_intrinsics",
    "camera_setup", "click",       "cursor",      "diagnostics",   "face",
    "gesture",   "hand_follow",    "intro_fade_ms", "pose_gate",   "ptz",
    "recording", "roi",            "rtmw",        "skeleton_fit",
};

// load seeds the absent ones in this order and write_path creates only the last step, so "output"
// has to stand before "output.spout_enabled". An entry also needs a value in the shipped defaults:
// when the operator file and the defaults both lack it, read_path throws and the load fails.
const std::vector<std::string> KEYS_ADDED_AFTER_SHIP = {
    "output",
    "public_display_monitor",
    "public_display_resolution",
    "public_display_mode",
    "public_display_window_size",
    "ptz_default_zoom",
    "ptz_auto_framing",
    "ptz_framing_size",
    "ptz_vertical_position",
    "ptz_follow_speed",
    "body_hand_landmarks_enabled",
    "cursor_scale",
    "auth.remote_enabled",
    "dashboard_window",
    "body_face_landmarks_enabled",
    "output.spout_enabled",
    "output.spout_size",
    "output.spout_fps",
    "body_backend",
    "camera.device",
    "audio_input_enabled",
    "audio_input_device",
    "audio_input_name",
    "audio_input_gain",
    "audio_input_spout",
    "body_3d_rtmw_enabled",
};

// Compares whole names, so "body_3d" matches while the operator key "body_3d_enabled" does not.
bool is_tuning_key(std::string_view key) {
  return std::find(TUNING_KEYS.begin(), TUNING_KEYS.end(), key) != TUNING_KEYS.end();
}

namespace {

const Logger& log() {
  static const Logger logger = get_logger("edge.config");
  return logger;
}

// "output.spout_fps" gives "output" and "spout_fps". An empty text still gives one empty step, so
// the result is never empty, which write_path relies on when it takes the last step. A key that
// itself contains a dot cannot be reached this way.
std::vector<std::string> split_path(std::string_view dotted) {
  std::vector<std::string> steps;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = dotted.find('.', start);
    steps.emplace_back(dotted.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return steps;
    start = dot + 1;
  }
}

// The value at a dotted path. A missing step is a key error naming that step; a step through a
// value that is not an object is a wrong-type error.
const Json& read_path(const Json& mapping, std::string_view dotted) {
  // Walks by pointer and copies nothing, so the returned reference is good only while `mapping`
  // lives and is not modified.
  const Json* cur = &mapping;
  for (const std::string& step : split_path(dotted)) {
    if (!cur->is_object()) {
      throw WrongTypeError("Cannot look up '" + step + "' of '" + std::string(dotted) + "': the value above it is " +
                           std::string(cur->type_name()) + ", not an object");
    }
    auto it = cur->find(step);
    if (it == cur->end()) throw ConfigError("'" + step + "'");
    cur = &*it;
  }
  return *cur;
}

// A key whose value is null is present.
bool has_path(const Json& mapping, std::string_view dotted) {
  // ConfigError is a KeyError, so both ways read_path fails end as false. With `"camera": "usb"`
  // the path "camera.device" counts as absent, load lists it as missing, and write_path then stops
  // with its error.
  try {
    read_path(mapping, dotted);
    return true;
  } catch (const KeyError&) {
    return false;
  } catch (const WrongTypeError&) {
    return false;
  }
}

// Sets a value at a dotted path whose parent sections already exist. Only the last step is ever
// created: a missing parent, or one that is there but is no object (`"camera": "usb"`, null),
// means the shipped file and the customer's have diverged in a way this migration cannot
// reconcile, and guessing would be worse than stopping.
void write_path(Json& mapping, std::string_view dotted, const Json& value) {
  std::vector<std::string> steps = split_path(dotted);
  Json* cur = &mapping;
  // Stops one short of the last step: for "camera.device" only "camera" must already be an object,
  // and a one-step path such as "cursor_scale" skips the loop and is set at the top level.
  for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
    auto it = cur->find(steps[i]);
    if (it == cur->end() || !it->is_object()) {
      throw ConfigError("Cannot seed '" + std::string(dotted) + "': section '" + steps[i] +
                        "' is missing from the existing config. The install is inconsistent; reinstall to fix it.");
    }
    cur = &*it;
  }
  (*cur)[steps.back()] = value;
}

// ['a', 'b']: how key lists appear in messages.
std::string key_list(const std::vector<std::string>& keys) {
  std::string out = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) out += ", ";
    out += "'" + keys[i] + "'";
  }
  return out + "]";
}

// A text as Python's repr writes it: single quotes unless the text holds one and no double one.
std::string quoted(const std::string& text) {
  // The text it's comes out in double quotes with nothing escaped; a text holding both kinds of
  // quote stays in single quotes and has its single ones escaped.
  const char q = (text.find('\'') != std::string::npos && text.find('"') == std::string::npos) ? '"' : '\'';
  std::string out(1, q);
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == q) out += std::string("\\") + q;
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else out += c;
  }
  return out + q;
}

// Matched anywhere inside the stored address, so the host and the page name around it do not
// matter.
const std::string MOVED_STUDIO_MARKER = "/user/Content/effects_studio/";
const std::string STUDIO_PAGE = "/ui/studio/index.html";

// Copies the shipped defaults byte for byte (through a temporary file, so a crash leaves no
// half file) and keeps their modification time.
void first_run_copy(const fs::path& shipped, const fs::path& target) {
  fs::create_directories(target.parent_path());
  write_file_atomic(target, read_file_bytes(shipped));
  // The modification time is a nicety: with an error code instead of an exception, a file system
  // that refuses it does not fail the first run.
  std::error_code ec;
  auto mtime = fs::last_write_time(shipped, ec);
  if (!ec) fs::last_write_time(target, mtime, ec);
}

// A save killed part-way leaves its temporary file beside the operator file; nothing else ever
// removes it. The program runs once per install (the single-instance check comes before the
// configuration is loaded), so no other process can be saving this file now.
void remove_interrupted_saves(const fs::path& operator_file) {
  for (const fs::path& stale : remove_stale_temp_files(operator_file)) {
    log()->info("Removed {}, left by a save that was interrupted", stale.string());
  }
}

}  // namespace

bool json_truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return v.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
    case Json::value_t::number_float: return v.get<double>() != 0.0;
    // Only the length counts, so the texts "false" and "0" are true.
    case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary: return !v.empty();
    default: return false;
  }
}

EdgeConfig::EdgeConfig(std::optional<fs::path> config_path) { load(install_paths(), std::move(config_path)); }

EdgeConfig::EdgeConfig(const InstallPaths& paths, std::optional<fs::path> config_path) {
  load(paths, std::move(config_path));
}

// Works on a local mapping and publishes it at the very end, so a failure at any step leaves
// through the constructor and no object exists. The operator file may already have been created or
// migrated by then; the next start carries on from that state.
void EdgeConfig::load(const InstallPaths& paths, std::optional<fs::path> explicit_path) {
  project_root_ = paths.project_root;
  main_app_ = paths.main_app;
  const fs::path& persistent = paths.persistent_config;
  const fs::path& shipped = paths.code_config;
  const fs::path& tuning_path = paths.tuning_config;

  fs::path path;
  if (explicit_path) {
    path = *explicit_path;
  } else {
    remove_interrupted_saves(persistent);
    // Only an absent operator file is seeded; one that exists is kept and goes through the
    // migrations below.
    if (!fs::exists(persistent)) {
      if (!fs::exists(shipped)) {
        throw FileNotFoundError("No config to start from.\nExpected the shipped defaults at " + shipped.string() +
                                "\nand no existing config at " + persistent.string() +
                                ".\nThe install is incomplete; reinstall to fix it.");
      }
      first_run_copy(shipped, persistent);
      log()->info("First run: created {} from the shipped defaults", persistent.string());
    }
    path = persistent;
  }
  if (!fs::exists(path)) throw FileNotFoundError("Edge config not found: " + path.string());
  // Left until the explicit file is known to exist, so a mistyped path fails above before anything
  // beside it is removed.
  if (explicit_path) remove_interrupted_saves(path);

  config_path_ = path.string();
  // The namespace is spelled out because the member function `load` hides the free function of the
  // same name.
  Json mapping = settings::load(path);
  if (!mapping.is_object()) {
    throw WrongTypeError(config_path_ + " must hold a JSON object, found " + std::string(mapping.type_name()));
  }
  bool must_save = false;

  std::vector<std::string> moved;
  // Names are collected first and erased afterwards, since erasing inside the loop would
  // invalidate its iterator.
  for (const auto& item : mapping.items()) {
    if (is_tuning_key(item.key())) moved.push_back(item.key());
  }
  if (!moved.empty()) {
    std::sort(moved.begin(), moved.end());
    for (const auto& key : moved) mapping.erase(key);
    log()->info(
        "Config migration: {} moved to the shipped tuning file (edge/config/tuning.json); removed from the operator "
        "config",
        key_list(moved));
    must_save = true;
  }

  // The list is complete before anything is seeded. A file without "output" therefore lists it and
  // the three "output.spout_..." keys: the whole shipped section goes in first, then the same
  // three values are written into it again.
  std::vector<std::string> missing;
  for (const auto& dotted : KEYS_ADDED_AFTER_SHIP) {
    if (!has_path(mapping, dotted)) missing.push_back(dotted);
  }
  if (!missing.empty()) {
    // The shipped defaults are needed only when a key is missing, so an up-to-date operator file
    // loads without them.
    if (!fs::exists(shipped)) {
      throw FileNotFoundError("Config at " + config_path_ + " is missing new key(s) " + key_list(missing) +
                              " and the shipped defaults at " + shipped.string() +
                              " are absent. The install is incomplete; reinstall to fix it.");
    }
    const Json defaults = settings::load(shipped);
    for (const auto& dotted : missing) write_path(mapping, dotted, read_path(defaults, dotted));
    log()->info("Config migration: seeded new key(s) {} from the shipped defaults", key_list(missing));
    must_save = true;
  }

  // Looked up only after the erasures and insertions above, which could invalidate an iterator
  // taken earlier. A missing or non-text value is left alone.
  auto url = mapping.find("kiosk_content_url");
  if (url != mapping.end() && url->is_string()) {
    const std::string old = url->get<std::string>();
    if (old.find(MOVED_STUDIO_MARKER) != std::string::npos) {
      *url = STUDIO_PAGE;
      log()->info(
          "Config migration: kiosk_content_url {} -> /ui/studio/index.html (the Design Studio is part of the "
          "application now)",
          quoted(old));
      must_save = true;
    }
  }

  // Saved before the tuning file is looked at, so a migrated operator file stays written even
  // when the tuning file then fails.
  if (must_save) save_snapshot(mapping);

  if (!fs::exists(tuning_path)) {
    throw FileNotFoundError("Factory tuning file not found: " + tuning_path.string() +
                            "\nThe install is incomplete; reinstall to fix it.");
  }
  Json tuning = settings::load(tuning_path);
  if (!tuning.is_object()) {
    throw WrongTypeError(tuning_path.string() + " must hold a JSON object, found " + std::string(tuning.type_name()));
  }
  // A foreign key has to stop the load: merged below, it would replace the operator's value of
  // that name, and the next save would write it into the operator file.
  std::vector<std::string> foreign;
  for (const auto& item : tuning.items()) {
    if (!is_tuning_key(item.key())) foreign.push_back(item.key());
  }
  if (!foreign.empty()) {
    std::sort(foreign.begin(), foreign.end());
    throw ConfigError(tuning_path.string() + " contains key(s) " + key_list(foreign) +
                      " that are not in config._TUNING_KEYS. Add them to the list (they will be excluded from the "
                      "persistent operator file) or move them to the operator defaults.");
  }
  // No operator value can be overwritten here: tuning names were erased from the mapping above,
  // and other names were just refused.
  for (auto& item : tuning.items()) mapping[item.key()] = std::move(item.value());

  publish(std::make_shared<const Json>(std::move(mapping)));
  log()->info("Loaded edge config: operator {} + tuning {}", config_path_, tuning_path.filename().string());
}

ConfigSnapshot EdgeConfig::load_current() const {
  std::lock_guard lock(current_mutex_);
  return current_;
}

void EdgeConfig::publish(ConfigSnapshot next) {
  ConfigSnapshot old;
  {
    // Only the pointer swap happens under the lock. A reader that already holds the old snapshot
    // keeps it alive and goes on reading it.
    std::lock_guard lock(current_mutex_);
    old = std::exchange(current_, std::move(next));
  }
  // `old` is released here, outside the lock: freeing a large mapping never delays a reader.
}

ConfigSnapshot EdgeConfig::raw() const { return load_current(); }

std::shared_ptr<const Json> EdgeConfig::section(std::string_view name) const {
  ConfigSnapshot snap = load_current();
  auto it = snap->find(name);
  if (it == snap->end()) {
    throw ConfigError("Config section missing: '" + std::string(name) + "' not found in " + config_path_);
  }
  // Shares ownership of the whole snapshot, so the section lives as long as the pointer does.
  return std::shared_ptr<const Json>(snap, &*it);
}

void EdgeConfig::update(const std::function<void(Json&)>& change) {
  // Held from the copy to the publication. If two writers copied the same snapshot, the later
  // publication would drop the earlier change. `change` must not call update or save on this
  // object, as both take this mutex again.
  std::lock_guard lock(write_mutex_);
  auto next = std::make_shared<Json>(*load_current());
  change(*next);
  publish(std::move(next));
}

EdgeConfig::~EdgeConfig() {
  // Joining lets queued saves finish; the pool's own destructor would stop it and drop those not
  // yet started. They use this object's members, so the wait has to come before the members are
  // destroyed.
  if (writer_) writer_->join();
}

std::uint64_t EdgeConfig::ask_save() {
  // The lock update() publishes under also pairs the mapping with its number, so a higher number
  // never stands for an older mapping.
  std::lock_guard lock(write_mutex_);
  save_asked_ = load_current();
  return ++asked_;
}

void EdgeConfig::write_saved(std::uint64_t number) {
  // Held through the whole write, so writes never overlap. write_mutex_ is taken only briefly
  // inside it, which lets updates go on while the file is written.
  std::lock_guard file(file_mutex_);
  // Suppose saves 2 and 3 are asked for while 1 is being written. The call for 2 then finds 3 as
  // the newest, writes that mapping and sets written_ to 3, and the call for 3 returns here
  // without a write.
  if (written_ >= number) return;
  ConfigSnapshot newest;
  std::uint64_t newest_number = 0;
  {
    std::lock_guard lock(write_mutex_);
    newest = save_asked_;
    newest_number = asked_;
  }
  save_snapshot(*newest);
  // Reached only when the write succeeded. After a throw the old number stays, so the next waiting
  // save tries again instead of taking the file as up to date.
  written_ = newest_number;
}

void EdgeConfig::save() { write_saved(ask_save()); }

asio::thread_pool& EdgeConfig::writer() {
  std::lock_guard lock(writer_mutex_);
  // A single thread is enough, since file_mutex_ lets one write run at a time anyway.
  if (!writer_) writer_ = std::make_unique<asio::thread_pool>(1);
  return *writer_;
}

Task<void> EdgeConfig::save_async() {
  // Number and mapping are taken before the wait, so later updates cannot take this save's change
  // out of the file's order.
  const std::uint64_t number = ask_save();
  const auto write = [this, number] { write_saved(number); };
  co_await run_blocking(writer(), write);
}

void EdgeConfig::save_snapshot(const Json& merged) {
  // Filters a copy, so the tuning sections stay in the merged mapping while only operator keys
  // reach the disk.
  Json operator_keys = Json::object();
  for (const auto& item : merged.items()) {
    if (!is_tuning_key(item.key())) operator_keys[item.key()] = item.value();
  }
  settings::save(config_path_, operator_keys);
  log()->info("Saved edge config to {} ({} operator keys)", config_path_, operator_keys.size());
}

std::string EdgeConfig::project_path(std::string_view relative) const {
  return (project_root_ / fs::path(relative)).string();
}

bool EdgeConfig::diagnostics_enabled() const {
  if (!main_app_) return false;
  ConfigSnapshot snap = load_current();
  // Truth, not type, decides: 1 switches the diagnostics on, and so does the text "false", because
  // it is not empty.
  return json_truthy(json_at(json_at(*snap, "diagnostics"), "enabled", "tuning section 'diagnostics'"));
}

std::unique_ptr<EdgeConfig> load_config(std::optional<fs::path> config_path) {
  return std::make_unique<EdgeConfig>(std::move(config_path));
}

std::unique_ptr<EdgeConfig> load_config(const InstallPaths& paths, std::optional<fs::path> config_path) {
  return std::make_unique<EdgeConfig>(paths, std::move(config_path));
}

bool body_3d_on(const Json& raw) {
  const Json& backend = json_at(raw, "body_backend");
  // Exact text only: "RTMW", null or a number selects body_3d_enabled.
  const bool rtmw = backend.is_string() && backend.get_ref<const std::string&>() == "rtmw";
  return json_truthy(json_at(raw, rtmw ? "body_3d_rtmw_enabled" : "body_3d_enabled"));
}

std::optional<std::string> startup_mode_refusal(const Json& value) {
  if (value.is_string() && (value == "public" || value == "kiosk")) return std::nullopt;
  return "startup_mode=" + printed(value) + " must be 'public' or 'kiosk'";
}

std::string startup_mode_failure(const std::string& reason, const std::string& config_path) {
  // `reason` should come without a closing full stop, as one is added here.
  return reason + ". The settings are encrypted in " + config_path +
         " and cannot be edited by hand: remove that file and start again, and the start writes it anew from the "
         "shipped settings (every setting goes back to its shipped value); then choose the start-up mode on the "
         "dashboard's Content page.";
}

}  // namespace velmora::settings
