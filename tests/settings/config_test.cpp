/*
 * Checks the settings store through real files: a load merges the operator file with the shipped
 * tuning file, migrating the operator part first, and a save writes the operator part back
 * encrypted. Most tests build an install tree, write an operator file, load it, then compare the
 * merged mapping in memory, the bytes and time on disk, and the log text. A LogCapture has to
 * exist before the call whose messages are checked. The later tests cover access through
 * snapshots, a process killed while saving, several threads, and saves run from an event loop. The
 * last test loads the repository's own files instead of the small ones defined here.
 */
#include "settings/config.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/async_primitives.h"
#include "core/errors.h"
#include "core/logging.h"
#include "settings/secure_json.h"
#include "support/install_tree.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace velmora::settings {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using velmora::testing::LogCapture;
using velmora::testing::TempDir;

// A small but complete shipped operator file: every key added after shipping and its parents.
Json shipped_defaults() {
  // Used both as the shipped file and as the starting operator file. Dropping a key that migration
  // seeds would make loads that expect no migration fail, because the key would then be absent
  // from its source as well. Key order counts too: several tests compare positions or dumped text.
  return Json::parse(R"({
    "startup_mode": "kiosk",
    "kiosk_content_url": "/user/Content/welcome/index.html",
    "camera": {"index": 0, "width": 1920, "height": 1080, "fps": 60, "backend": "v4l2", "device": ""},
    "auth": {"remote_enabled": false, "code_length": 6},
    "output": {"osc_enabled": false, "osc_port": 9000, "spout_enabled": false, "spout_size": "1280x720", "spout_fps": 30},
    "public_display_monitor": "", "public_display_resolution": "native", "public_display_mode": "fullscreen",
    "public_display_window_size": "1280x720",
    "ptz_default_zoom": 100, "ptz_auto_framing": false, "ptz_framing_size": 0.5, "ptz_vertical_position": 0.4,
    "ptz_follow_speed": 20.0,
    "body_hand_landmarks_enabled": true, "cursor_scale": 1.0, "dashboard_window": {},
    "body_face_landmarks_enabled": true, "body_backend": "mediapipe", "body_3d_enabled": false,
    "audio_input_enabled": false, "audio_input_device": "", "audio_input_name": "", "audio_input_gain": 1.0,
    "audio_input_spout": false, "body_3d_rtmw_enabled": true
  })");
}

// Shares no top-level key with the operator literal. The value "tuning" under cursor.source marks
// where a merged value came from, so a test can tell this file's section from one in the operator
// file.
Json tuning_file() {
  return Json::parse(R"({
    "intro_fade_ms": 600,
    "cursor": {"source": "tuning"},
    "roi": {"acquiring_size_frac": 0.4},
    "diagnostics": {"enabled": true, "log_level": "INFO"},
    "ptz": {"loop_hz": 30}
  })");
}

// An install tree whose edge/config holds the small files above in place of the shipped ones;
// the operator file (data/config) is what each test writes.
struct InstallTree : velmora::testing::InstallTree {
  // The base lays out the tree first, then both shipped files are overwritten. No operator file is
  // written here, so a load without an earlier write_operator is a first run.
  explicit InstallTree(bool bench = false) : velmora::testing::InstallTree({.bench = bench, .home = {}}) {
    write_json(paths.tuning_config, tuning_file());
    write_json(paths.code_config, shipped_defaults());
  }
  void write_operator(const Json& v) const { write_json(paths.persistent_config, v); }
  std::string operator_bytes() const { return read(paths.persistent_config); }
  // Without a path the store uses the tree's operator file and may create it from the shipped
  // defaults. A path given explicitly must already exist.
  std::unique_ptr<EdgeConfig> load(std::optional<fs::path> p = std::nullopt) const { return load_config(paths, p); }
};

// Runs f and returns the message of the Err it throws. A different std::exception, or none at all,
// records a test failure and returns an empty string, so the caller's text comparison fails
// visibly too instead of the test aborting.
template <class Err>
std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const Err& e) {
    return e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "wrong error type: " << e.what();
    return {};
  }
  ADD_FAILURE() << "no error";
  return {};
}

// The encrypted round shows that the file is copied and not decoded and saved again: Fernet
// encryption uses a fresh random value each time, so a second encryption would give different
// bytes.
TEST(ConfigLoad, FirstRunCopiesTheShippedFileByteForByteAndWritesNothingElse) {
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted shipped file" : "plain shipped file");
    InstallTree tree;
    if (encrypted) {
      ASSERT_TRUE(encrypt_file(tree.paths.code_config));
    }
    // Moved five hours back so that a copy stamped with the current time cannot match by chance;
    // equality below then means the modification time was carried over.
    const auto shipped_time = fs::last_write_time(tree.paths.code_config) - std::chrono::hours(5);
    fs::last_write_time(tree.paths.code_config, shipped_time);
    LogCapture logs;

    auto cfg = tree.load();

    EXPECT_EQ(tree.operator_bytes(), TempDir::read(tree.paths.code_config));
    EXPECT_EQ(fs::last_write_time(tree.paths.persistent_config), shipped_time);
    EXPECT_EQ(cfg->config_path(), tree.paths.persistent_config.string());
    const std::string log = logs.text();
    EXPECT_THAT(log, HasSubstr("First run: created " + tree.paths.persistent_config.string() +
                               " from the shipped defaults"));
    // The absence of this message shows that the first-run copy does not pass through the normal
    // save, which would write the file in its own form.
    EXPECT_THAT(log, ::testing::Not(HasSubstr("Saved edge config")));
    EXPECT_EQ((*cfg->raw())["cursor"]["source"], "tuning");
  }
}

// Each block removes one file that the load needs at a different stage: the shipped defaults on a
// first run, an explicitly given file, the tuning file, and the shipped defaults when keys must be
// seeded.
TEST(ConfigLoad, MissingFilesFailWithTextsThatSayReinstall) {
  {
    InstallTree tree;
    fs::remove(tree.paths.code_config);
    EXPECT_EQ(error_text<FileNotFoundError>([&] { tree.load(); }),
              "No config to start from.\nExpected the shipped defaults at " + tree.paths.code_config.string() +
                  "\nand no existing config at " + tree.paths.persistent_config.string() +
                  ".\nThe install is incomplete; reinstall to fix it.");
  }
  {
    InstallTree tree;
    const fs::path given = tree.dir / "elsewhere.json";
    EXPECT_EQ(error_text<FileNotFoundError>([&] { tree.load(given); }), "Edge config not found: " + given.string());
    EXPECT_FALSE(fs::exists(tree.paths.persistent_config)) << "an explicit path makes no first-run copy";
  }
  {
    InstallTree tree;
    tree.write_operator(shipped_defaults());
    fs::remove(tree.paths.tuning_config);
    EXPECT_EQ(error_text<FileNotFoundError>([&] { tree.load(); }),
              "Factory tuning file not found: " + tree.paths.tuning_config.string() +
                  "\nThe install is incomplete; reinstall to fix it.");
  }
  {
    InstallTree tree;
    Json op = shipped_defaults();
    op.erase("cursor_scale");
    op.erase("camera");
    // The section stays present but empty. Its width, height and other keys are gone too, yet only
    // camera.device is reported, because only keys on the added-after-ship list are looked for.
    // cursor_scale comes first in the message although camera stands earlier in the shipped file,
    // so the order is that of the list.
    op["camera"] = Json::object();
    tree.write_operator(op);
    fs::remove(tree.paths.code_config);
    EXPECT_EQ(error_text<FileNotFoundError>([&] { tree.load(); }),
              "Config at " + tree.paths.persistent_config.string() +
                  " is missing new key(s) ['cursor_scale', 'camera.device'] and the shipped defaults at " +
                  tree.paths.code_config.string() + " are absent. The install is incomplete; reinstall to fix it.");
  }
}

TEST(ConfigLoad, TuningKeysInTheOperatorFileAreRemovedAndSavedBeforeTheTuningFileIsRead) {
  InstallTree tree;
  Json op = shipped_defaults();
  op["roi"] = {{"stale", 1}};
  op["cursor"] = {{"source", "operator"}};
  tree.write_operator(op);
  // With the tuning file gone the load must fail, but only after the operator file has been
  // migrated and saved. The checks on the saved file below therefore prove the order of the two
  // steps.
  fs::remove(tree.paths.tuning_config);
  LogCapture logs;

  EXPECT_THROW(tree.load(), FileNotFoundError);

  EXPECT_THAT(logs.text(), HasSubstr("Config migration: ['cursor', 'roi'] moved to the shipped tuning file "
                                     "(edge/config/tuning.json); removed from the operator config"));
  // write_operator leaves plain JSON, so finding the file encrypted shows that the store saved it.
  ASSERT_TRUE(is_encrypted(tree.paths.persistent_config));
  // This is the free function that reads one file, not the member that merges; keys from the
  // tuning file cannot appear in its result.
  Json saved = load(tree.paths.persistent_config);
  EXPECT_FALSE(saved.contains("cursor"));
  EXPECT_FALSE(saved.contains("roi"));
  EXPECT_EQ(saved, shipped_defaults());

  // Putting the tuning file back makes the same tree loadable, which shows that the earlier failed
  // start left a usable operator file behind.
  tree.write_json(tree.paths.tuning_config, tuning_file());
  auto cfg = tree.load();
  EXPECT_EQ((*cfg->raw())["cursor"]["source"], "tuning");
  EXPECT_EQ((*cfg->raw())["roi"], tuning_file()["roi"]);
}

// The missing keys are worked out before any are added: output is seeded whole, yet its three
// listed children are still named in the message. osc_enabled and osc_port come back with the
// section but are not named, as they are not on the list. A section can be restored like this only
// when it is on the list itself.
TEST(ConfigLoad, KeysAddedAfterShipAreSeededInListOrderWholeSectionsIncluded) {
  InstallTree tree;
  Json op = shipped_defaults();
  op.erase("output");
  op.erase("body_backend");
  op["auth"].erase("remote_enabled");
  op["mine"] = "kept";
  tree.write_operator(op);
  LogCapture logs;

  auto cfg = tree.load();

  EXPECT_THAT(logs.text(), HasSubstr("Config migration: seeded new key(s) ['output', 'auth.remote_enabled', "
                                     "'output.spout_enabled', 'output.spout_size', 'output.spout_fps', "
                                     "'body_backend'] from the shipped defaults"));
  Json saved = load(tree.paths.persistent_config);
  EXPECT_EQ(saved["output"], shipped_defaults()["output"]);
  EXPECT_EQ(saved["auth"]["remote_enabled"], false);
  EXPECT_EQ(saved["body_backend"], "mediapipe");
  EXPECT_EQ(saved["mine"], "kept");
  // Operator keys in file order, then the seeded ones, then the tuning sections.
  std::vector<std::string> keys;
  for (const auto& item : cfg->raw()->items()) keys.push_back(item.key());
  ASSERT_GE(keys.size(), 3u);
  EXPECT_EQ(keys.front(), "startup_mode");
  // Gives a key's position in the merged mapping. mine was added last to the operator file, so
  // output standing after it shows that seeded keys are appended and not put back at their shipped
  // position.
  const auto at = [&](const std::string& k) { return std::find(keys.begin(), keys.end(), k) - keys.begin(); };
  EXPECT_LT(at("mine"), at("output"));
  EXPECT_LT(at("output"), at("body_backend"));
  EXPECT_LT(at("body_backend"), at("intro_fade_ms"));
}

// A parent section that is missing, or is there with another JSON type, is an inconsistent
// install: seeding never invents or replaces it.
TEST(ConfigLoad, SeedingNeverInventsOrReplacesAParentSection) {
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    std::string path;
    std::string section;
  };
  // path is the first listed key whose parent cannot take it, and section is that parent. In the
  // null case output counts as present, so it is not seeded whole, and the failure falls on
  // output.spout_enabled, the first of its children on the list. The text, number and list cases
  // fail with the same message as a missing section.
  const std::vector<Case> cases = {
      {"no auth section", [](Json& op) { op.erase("auth"); }, "auth.remote_enabled", "auth"},
      {"camera is text", [](Json& op) { op["camera"] = "usb"; }, "camera.device", "camera"},
      {"camera is a number", [](Json& op) { op["camera"] = 3; }, "camera.device", "camera"},
      {"output is null", [](Json& op) { op["output"] = nullptr; }, "output.spout_enabled", "output"},
      {"auth is a list", [](Json& op) { op["auth"] = Json::array({false}); }, "auth.remote_enabled", "auth"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallTree tree;
    Json op = shipped_defaults();
    c.edit(op);
    tree.write_operator(op);
    EXPECT_EQ(error_text<KeyError>([&] { tree.load(); }),
              "Cannot seed '" + c.path + "': section '" + c.section +
                  "' is missing from the existing config. The install is inconsistent; reinstall to fix it.");
  }
}

// The key is taken out of both files: out of the operator file so that seeding is needed, and out
// of the shipped one so that seeding has no source. The shipped file is present here, which makes
// this a KeyError and not the missing-file error.
TEST(ConfigLoad, APathMissingFromTheShippedDefaultsIsAKeyErrorNamingTheStep) {
  InstallTree tree;
  Json shipped = shipped_defaults();
  shipped.erase("cursor_scale");
  tree.write_json(tree.paths.code_config, shipped);
  Json op = shipped_defaults();
  op.erase("cursor_scale");
  tree.write_operator(op);
  EXPECT_THAT(error_text<KeyError>([&] { tree.load(); }), HasSubstr("'cursor_scale'"));
}

TEST(ConfigLoad, ANullValueCountsAsPresentAndAFileNeedingNoMigrationIsNotWritten) {
  InstallTree tree;
  Json op = shipped_defaults();
  op["audio_input_device"] = nullptr;
  op["kiosk_content_url"] = nullptr;
  tree.write_operator(op);
  const std::string before = tree.operator_bytes();
  // An hour back, so that any rewrite would show in the modification time, even one that produced
  // the same bytes.
  const auto old_time = fs::last_write_time(tree.paths.persistent_config) - std::chrono::hours(1);
  fs::last_write_time(tree.paths.persistent_config, old_time);
  LogCapture logs;

  auto cfg = tree.load();

  EXPECT_TRUE((*cfg->raw())["audio_input_device"].is_null());
  EXPECT_EQ(tree.operator_bytes(), before);
  EXPECT_EQ(fs::last_write_time(tree.paths.persistent_config), old_time);
  EXPECT_THAT(logs.text(), ::testing::Not(HasSubstr("Config migration")));
  EXPECT_THAT(logs.text(), HasSubstr("Loaded edge config: operator " + tree.paths.persistent_config.string() +
                                     " + tuning tuning.json"));
}

TEST(ConfigLoad, MovedDesignStudioAddressIsRewrittenOnlyForText) {
  struct Case {
    const char* name;
    Json value;
    Json expected;
    bool saved;
  };
  // The first row has a host and a query, and both vanish: the whole value is replaced, not just
  // the path part. Numbers and null pass through without an error and cause no save.
  const std::vector<Case> cases = {
      {"studio address", "http://127.0.0.1:8080/user/Content/effects_studio/index.html?x=1",
       "/ui/studio/index.html", true},
      {"other page", "/user/Content/welcome/index.html", "/user/Content/welcome/index.html", false},
      {"number", 5, 5, false},
      {"null", nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallTree tree;
    Json op = shipped_defaults();
    op["kiosk_content_url"] = c.value;
    tree.write_operator(op);
    LogCapture logs;
    auto cfg = tree.load();
    EXPECT_EQ((*cfg->raw())["kiosk_content_url"], c.expected);
    // The file starts out plain and a save encrypts it, so this one check tells whether the load
    // wrote the file.
    EXPECT_EQ(is_encrypted(tree.paths.persistent_config), c.saved);
    if (c.saved) {
      EXPECT_THAT(logs.text(), HasSubstr("Config migration: kiosk_content_url '" + c.value.get<std::string>() +
                                         "' -> /ui/studio/index.html (the Design Studio is part of the application "
                                         "now)"));
      EXPECT_EQ(load(tree.paths.persistent_config)["kiosk_content_url"], c.expected);
    }
  }
}

TEST(ConfigLoad, TheTuningFileMayHoldOnlyTuningKeys) {
  InstallTree tree;
  tree.write_operator(shipped_defaults());
  Json tuning = tuning_file();
  // Added as zeta and then alpha, while the message names alpha first: the offending keys are
  // reported sorted.
  tuning["zeta"] = 1;
  tuning["alpha"] = {};
  tree.write_json(tree.paths.tuning_config, tuning);
  EXPECT_EQ(error_text<KeyError>([&] { tree.load(); }),
            tree.paths.tuning_config.string() +
                " contains key(s) ['alpha', 'zeta'] that are not in config._TUNING_KEYS. Add them to the list (they "
                "will be excluded from the persistent operator file) or move them to the operator defaults.");
}

TEST(ConfigLoad, EncryptedFilesLoadAndAForeignKeyStopsTheLoad) {
  InstallTree tree;
  tree.write_operator(shipped_defaults());
  ASSERT_TRUE(encrypt_file(tree.paths.persistent_config));
  ASSERT_TRUE(encrypt_file(tree.paths.tuning_config));
  auto cfg = tree.load();
  EXPECT_EQ((*cfg->raw())["intro_fade_ms"], 600);
  EXPECT_EQ((*cfg->raw())["startup_mode"], "kiosk");

  // The file's own error passes on unchanged: a foreign key, a damaged file.
  save(tree.paths.persistent_config, shipped_defaults(),
       FernetKey::from_text("cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4="));
  EXPECT_EQ(error_text<ValueError>([&] { tree.load(); }),
            tree.paths.persistent_config.string() +
                " is encrypted with a different key than this build carries. It cannot be read, and guessing at its "
                "contents would be worse than stopping.");
  // The cut file was written with the foreign key, but the error is now about damage, so a broken
  // body is recognised before the difference in keys is reported.
  const std::string bytes = tree.operator_bytes();
  tree.dir.write("data/config/edge_settings.json", bytes.substr(0, bytes.size() / 2 + 1));
  const std::string damaged = error_text<ValueError>([&] { load(tree.paths.persistent_config); });
  EXPECT_THAT(damaged, HasSubstr(tree.paths.persistent_config.string() + " is damaged: "));
  // The text must equal that of reading the file directly, so the loader may neither wrap nor
  // reword the error.
  EXPECT_EQ(error_text<ValueError>([&] { tree.load(); }), damaged);
}

// A kill during a save leaves its temporary file beside the operator file; the next start
// removes exactly those, whatever else the folder holds.
TEST(ConfigLoad, TemporaryFilesOfInterruptedSavesAreRemovedAtStart) {
  InstallTree tree;
  tree.write_operator(shipped_defaults());
  const fs::path folder = tree.paths.persistent_config.parent_path();
  // Carries this process's own pid, so the start-up cleanup must leave it alone even though it has
  // the full temporary-name form.
  const std::string own = ".edge_settings.json.tmp." + std::to_string(::getpid()) + ".0";
  const std::vector<std::string> stale = {".edge_settings.json.tmp.4242.0", ".edge_settings.json.tmp.1.17"};
  const std::vector<std::string> kept = {
      "edge_settings.json.bak",          ".edge_settings.json.tmp.4242",      ".edge_settings.json.tmp.x.1",
      ".edge_settings.json.tmp.1.2.old", ".feedback_state.json.tmp.4242.0",  "edge_settings.json.tmp.4242.0",
      own};
  for (const auto& name : stale) tree.dir.write("data/config/" + name, "VQENC1\ngAAAA");
  for (const auto& name : kept) tree.dir.write("data/config/" + name, "keep");
  fs::create_directories(folder / ".edge_settings.json.tmp.7.7");  // a folder, not a file of ours
  // The link's name matches the pattern, but only regular files may go. The kept list also checks
  // that the link's target still has its content.
  fs::create_symlink(folder / "edge_settings.json.bak", folder / ".edge_settings.json.tmp.8.8");
  LogCapture logs;

  auto cfg = tree.load();

  for (const auto& name : stale) {
    EXPECT_FALSE(fs::exists(folder / name)) << name;
    EXPECT_THAT(logs.text(), HasSubstr("Removed " + (folder / name).string() + ", left by a save that was interrupted"));
  }
  for (const auto& name : kept) EXPECT_EQ(TempDir::read(folder / name), "keep") << name;
  EXPECT_TRUE(fs::is_directory(folder / ".edge_settings.json.tmp.7.7"));
  EXPECT_TRUE(fs::is_symlink(folder / ".edge_settings.json.tmp.8.8"));
  EXPECT_EQ((*cfg->raw())["startup_mode"], "kiosk");

  // Beside a file given by path too, and before a first-run copy.
  tree.dir.write("elsewhere/.mine.json.tmp.5.0", "x");
  // Shows that the cleanup pattern is built from the loaded file's own name and folder, not from
  // the fixed operator file name.
  tree.dir.write("elsewhere/mine.json", TempDir::read(tree.paths.persistent_config));
  tree.load(tree.dir / "elsewhere" / "mine.json");
  EXPECT_FALSE(fs::exists(tree.dir / "elsewhere" / ".mine.json.tmp.5.0"));
  // With the operator file gone, the half-written leftover must not stand in for it: the load
  // removes it and makes a normal first-run copy.
  fs::remove(tree.paths.persistent_config);
  tree.dir.write("data/config/.edge_settings.json.tmp.6.0", "half");
  tree.load();
  EXPECT_FALSE(fs::exists(folder / ".edge_settings.json.tmp.6.0"));
}

// An operator file as an older version left it: plain, with a section that moved to the tuning
// file, without the keys added since, and pointing at the old Design Studio address.
TEST(ConfigLoad, AFileWrittenByAnOlderVersionIsMigratedOnceAndThenLeftAlone) {
  InstallTree tree;
  // auth and camera are present as objects, so their new keys can be added inside them; output is
  // absent and is seeded whole. All the migrations, removal, seeding and address rewrite, have to
  // work together in this one load.
  tree.dir.write("data/config/edge_settings.json", R"({
  "startup_mode": "public",
  "kiosk_content_url": "/user/Content/effects_studio/scene.html",
  "camera": {"index": 1, "width": 1280, "height": 720, "fps": 30, "backend": "v4l2"},
  "auth": {"code_length": 8},
  "click": {"threshold": 0.3},
  "legacy_note": "\u00e9t\u00e9"
}
)");
  auto cfg = tree.load();
  Json saved = load(tree.paths.persistent_config);
  EXPECT_FALSE(saved.contains("click"));
  EXPECT_EQ(saved["kiosk_content_url"], "/ui/studio/index.html");
  EXPECT_EQ(saved["camera"]["device"], "");
  EXPECT_EQ(saved["camera"]["index"], 1);
  EXPECT_EQ(saved["auth"], Json({{"code_length", 8}, {"remote_enabled", false}}));
  EXPECT_EQ(saved["legacy_note"], "\xC3\xA9t\xC3\xA9");
  for (const auto& dotted : KEYS_ADDED_AFTER_SHIP) {
    SCOPED_TRACE(dotted);
    EXPECT_NO_THROW(json_path(saved, dotted));
  }

  // Equal bytes after the second load mean that nothing was written, since saving the same content
  // again would encrypt to different bytes.
  const std::string after_first = tree.operator_bytes();
  LogCapture logs;
  auto again = tree.load();
  EXPECT_EQ(tree.operator_bytes(), after_first);
  EXPECT_THAT(logs.text(), ::testing::Not(HasSubstr("Saved edge config")));
}

// The real thing: a process killed with SIGKILL while it saves, 40 times. The operator file is
// always whole (one of the saved values), and the next load leaves no temporary file of the
// store's behind, whichever ones the kills left.
TEST(ConfigSave, AKillDuringASaveNeverTearsTheFileAndTheNextStartClearsItsLeftovers) {
  InstallTree tree;
  Json op = shipped_defaults();
  op["bulk"] = std::string(400000, 'x');  // long enough that a kill often lands mid-write
  op["n"] = 0;
  tree.write_operator(op);
  const fs::path folder = tree.paths.persistent_config.parent_path();
  // Counts names that begin with the temporary prefix, whatever pid they carry; rfind with
  // position 0 acts as a starts-with test.
  const auto leftovers = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(folder)) {
      n += e.path().filename().string().rfind(".edge_settings.json.tmp.", 0) == 0;
    }
    return n;
  };
  // highest is the counter value last found on disk, and each round's child continues from there.
  int highest = 0, left_behind = 0;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    // Loading also clears what the previous kill left, so each count taken after a kill covers
    // that round alone and left_behind is a true sum.
    auto cfg = tree.load();
    // The child says each save is done and waits for a go before the next one, so however late
    // the kill lands, it finds at most one more save begun. A child that ended by itself makes
    // the go's write fail (not raise SIGPIPE).
    int progress[2], go[2];
    ASSERT_EQ(::pipe(progress), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, go), 0);
    // The child gets a copy of the loaded store. It never leaves its loop except by _exit or the
    // kill, so it cannot run the rest of the test or the destructor of the shared tree.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(progress[0]);
      ::close(go[1]);
      for (int i = highest + 1;; ++i) {
        cfg->update([i](Json& raw) { raw["n"] = i; });
        cfg->save();
        char byte = 1;
        if (::write(progress[1], &byte, 1) != 1 || ::read(go[0], &byte, 1) != 1) ::_exit(1);
      }
    }
    ::close(progress[1]);
    ::close(go[0]);
    char done = 0;
    // Gives 1, 2, 3, 1 and so on over the rounds.
    const int saves = 1 + round % 3;  // kill at varying points of the save after these
    bool saved_all = true;
    // Each pass waits for one finished save and then allows the next. With highest 0 and saves 1,
    // the child reports n=1, gets its go and starts on n=2; the kill then finds 1 or 2 on disk.
    // After n=2 it would block waiting for another go, which gives the bounds checked below.
    for (int k = 0; k < saves && saved_all; ++k) {
      saved_all = ::read(progress[0], &done, 1) == 1 && ::send(go[1], &done, 1, MSG_NOSIGNAL) == 1;
    }
    ::kill(child, SIGKILL);  // also when the child failed, so that it never outlives the test
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(progress[0]);
    ::close(go[1]);
    // Checked only after the child is reaped and the descriptors are closed, because ASSERT
    // returns from the test at once.
    ASSERT_TRUE(saved_all) << "the saving process stopped by itself";
    // Has to be counted before the next load, which removes these files.
    left_behind += leftovers();

    const Json saved = load(tree.paths.persistent_config);
    const int n = saved["n"].get<int>();
    EXPECT_GE(n, highest + saves);
    EXPECT_LE(n, highest + saves + 1);
    EXPECT_EQ(saved["bulk"].get_ref<const std::string&>().size(), 400000u);
    highest = n;
  }
  // Recorded and not asserted, since how many kills land inside a write depends on timing.
  RecordProperty("temporary_files_left_by_kills", left_behind);
  tree.load();
  EXPECT_EQ(leftovers(), 0) << left_behind << " temporary files were left by the kills";
}

TEST(ConfigSave, WritesOnlyOperatorKeysInOrderEncryptedAndRoundTrips) {
  InstallTree tree;
  Json op = shipped_defaults();
  // An unknown key whose children are not in alphabetical order, so the save must keep both the
  // key and the nested order.
  op["zz_unread_by_anyone"] = {{"b", 2}, {"a", 1}};
  tree.write_operator(op);
  auto cfg = tree.load();
  LogCapture logs;

  cfg->update([](Json& m) {
    m["cursor_scale"] = 2.5;
    m["ptz"] = {{"replaced", true}};  // a tuning section changed in memory only
  });
  cfg->save();

  Json expected = op;
  expected["cursor_scale"] = 2.5;
  ASSERT_TRUE(is_encrypted(tree.paths.persistent_config));
  Json saved = load(tree.paths.persistent_config);
  // Comparing dumped text makes key order count as well as values. cursor_scale is changed in
  // place and therefore keeps its position.
  EXPECT_EQ(saved.dump(), expected.dump()) << "same keys, same order, only the change differs";
  EXPECT_THAT(logs.text(), HasSubstr("Saved edge config to " + tree.paths.persistent_config.string() + " (" +
                                     std::to_string(op.size()) + " operator keys)"));
  // The save leaves tuning sections out of the file without taking them from memory. The next line
  // shows that such a change lasts only as long as this store: a new load reads ptz from the
  // tuning file again.
  EXPECT_EQ((*cfg->raw())["ptz"]["replaced"], true);
  EXPECT_EQ(tree.load()->raw()->at("ptz"), tuning_file()["ptz"]);
}

TEST(ConfigSave, AFailedWriteIsReportedAndTheMemoryKeepsTheChange) {
  InstallTree tree;
  tree.write_operator(shipped_defaults());
  auto cfg = tree.load();
  fs::remove(tree.paths.persistent_config);
  fs::create_directories(tree.paths.persistent_config);  // a folder where the file should be
  cfg->update([](Json& m) { m["startup_mode"] = "public"; });
  // The change was published by update before the write was tried, and a failed save does not roll
  // it back.
  EXPECT_ANY_THROW(cfg->save());
  EXPECT_EQ((*cfg->raw())["startup_mode"], "public");
}

TEST(ConfigAccess, SectionsReadStrictlyAndSnapshotsNeverChange) {
  InstallTree tree;
  tree.write_operator(shipped_defaults());
  auto cfg = tree.load();

  // A section may be a plain value and not only an object.
  EXPECT_EQ(*cfg->section("intro_fade_ms"), 600);
  EXPECT_EQ((*cfg->section("camera"))["width"], 1920);
  for (const char* name : {"nope", "gesture"}) {
    EXPECT_EQ(error_text<ConfigError>([&] { cfg->section(name); }),
              std::string("Config section missing: '") + name + "' not found in " + cfg->config_path());
  }

  // Both handles are taken before the change and must keep showing 1920 after it, so update has to
  // edit a copy and publish that, never the mapping that readers already hold.
  ConfigSnapshot before = cfg->raw();
  auto camera_before = cfg->section("camera");
  cfg->update([](Json& m) { m["camera"]["width"] = 640; });
  EXPECT_EQ((*before)["camera"]["width"], 1920);
  EXPECT_EQ((*camera_before)["width"], 1920);
  EXPECT_EQ((*cfg->section("camera"))["width"], 640);

  // A change that throws publishes nothing.
  EXPECT_THROW(cfg->update([](Json& m) {
    m["camera"]["width"] = 1;
    throw ValueError("refused");
  }),
               ValueError);
  EXPECT_EQ((*cfg->section("camera"))["width"], 640);
}

TEST(ConfigAccess, ProjectPathAndDiagnosticsSwitch) {
  InstallTree product;
  product.write_operator(shipped_defaults());
  auto cfg = product.load();
  EXPECT_EQ(cfg->project_path("models/x.task"), (product.root / "models" / "x.task").string());
  EXPECT_EQ(cfg->project_path("/opt/abs.task"), "/opt/abs.task");
  // The tuning file had switched diagnostics on, and now the section is gone altogether; a product
  // run must answer false in either case without throwing.
  cfg->update([](Json& m) { m.erase("diagnostics"); });
  EXPECT_FALSE(cfg->diagnostics_enabled()) << "a product run reads no key";

  InstallTree bench(/*bench=*/true);
  bench.write_operator(shipped_defaults());
  auto bcfg = bench.load();
  EXPECT_TRUE(bcfg->diagnostics_enabled());
  bcfg->update([](Json& m) { m["diagnostics"]["enabled"] = false; });
  EXPECT_FALSE(bcfg->diagnostics_enabled());
  bcfg->update([](Json& m) { m.erase("diagnostics"); });
  // In a bench run the key is required, so a missing section is an error and not a quiet false.
  EXPECT_THROW(bcfg->diagnostics_enabled(), KeyError);
}

TEST(Body3dOn, FollowsTheSwitchOfTheBodyModelTheSettingNames) {
  struct Case {
    const char* name;
    Json raw;
    bool expected;
  };
  // Rows that leave out the other model's switch show that it is not read, as a missing key would
  // throw. The number 1 counts as on. With a null backend the result follows body_3d_enabled, so
  // it is false although the rtmw switch is true.
  const std::vector<Case> cases = {
      {"rtmw reads only its switch", {{"body_backend", "rtmw"}, {"body_3d_rtmw_enabled", true}}, true},
      {"rtmw off", {{"body_backend", "rtmw"}, {"body_3d_rtmw_enabled", false}, {"body_3d_enabled", true}}, false},
      {"mediapipe reads only its switch", {{"body_backend", "mediapipe"}, {"body_3d_enabled", 1}}, true},
      {"any other value counts as the standard model",
       {{"body_backend", nullptr}, {"body_3d_enabled", false}, {"body_3d_rtmw_enabled", true}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(body_3d_on(c.raw), c.expected);
  }
  EXPECT_THROW(body_3d_on(Json{{"body_3d_enabled", true}}), KeyError);
  // The named model's own switch is missing, and the other model's switch must not stand in for
  // it.
  EXPECT_THROW(body_3d_on(Json{{"body_backend", "rtmw"}, {"body_3d_enabled", true}}), KeyError);
}

// Pipeline threads read snapshots every frame while the event loop writes and saves: a reader
// must always see a whole mapping (both counters from the same write), never a torn one.
TEST(ConfigThreads, ReadersSeeWholeSnapshotsWhileAWriterChangesAndSaves) {
  InstallTree tree;
  Json op = shipped_defaults();
  op["counter_a"] = 0;
  op["counter_b"] = 0;
  tree.write_operator(op);
  auto cfg = tree.load();
  clear_log_sinks();

  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<long> reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        // Both counters must come from this one snapshot. Two separate raw() calls could fall on
        // either side of a write and differ with nothing being wrong.
        ConfigSnapshot snap = cfg->raw();
        if ((*snap)["counter_a"] != (*snap)["counter_b"]) ++torn;
        (void)body_3d_on(*snap);
        (void)cfg->section("camera")->at("width");
        ++reads;
      }
    });
  }
  constexpr int WRITES = 200;
  for (int i = 1; i <= WRITES; ++i) {
    cfg->update([i](Json& m) {
      m["counter_a"] = i;
      m["counter_b"] = i;
    });
    // Saves at 20, 40 and so on up to 200. The last save falls on the last write, and the final
    // check of the file relies on that: WRITES has to stay a multiple of 20.
    if (i % 20 == 0) cfg->save();
  }
  done = true;
  for (auto& r : readers) r.join();

  EXPECT_EQ(torn.load(), 0);
  // Shows that the readers really ran; without any reads, zero torn snapshots would prove nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(load(tree.paths.persistent_config)["counter_a"], WRITES);
}

TEST(ConfigThreads, ConcurrentWritersLoseNoUpdate) {
  InstallTree tree;
  Json op = shipped_defaults();
  op["count"] = 0;
  tree.write_operator(op);
  auto cfg = tree.load();
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      // The read and the write both happen inside the callback, so update must run callbacks one
      // after another. If two worked on the same starting value, say 7, both would publish 8 and
      // the total would fall short of 4 x 100 = 400.
      for (int i = 0; i < 100; ++i) cfg->update([](Json& m) { m["count"] = m["count"].get<int>() + 1; });
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ((*cfg->raw())["count"], 400);
}

TEST(ConfigThreads, SavesOffTheLoopReachTheFileInOrder) {
  InstallTree tree;
  Json op = shipped_defaults();
  op["count"] = 0;
  tree.write_operator(op);
  asio::io_context loop;  // outlives the store, whose writer thread posts to it
  auto cfg = tree.load();
  clear_log_sinks();
  std::vector<int> done;
  int older_on_disk = 0, failed = 0;
  constexpr int SAVES = 100;
  for (int i = 1; i <= SAVES; ++i) {
    // The bodies run later, inside loop.run(), so i is captured by value; the for loop's variable
    // is gone by then. The locals taken by reference outlive that run.
    asio::co_spawn(
        loop,
        [&, i]() -> Task<void> {
          cfg->update([i](Json& m) { m["count"] = i; });
          co_await cfg->save_async();
          // Once a save has returned, the file holds it or a newer one, never an older one.
          if (load(tree.paths.persistent_config)["count"].get<int>() < i) ++older_on_disk;
          // A plain vector and plain counters are enough, because the coroutines all resume on the
          // one thread that runs the loop.
          done.push_back(i);
        },
        [&](std::exception_ptr e) { failed += e ? 1 : 0; });
  }
  loop.run();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(older_on_disk, 0);
  EXPECT_EQ(done.size(), static_cast<std::size_t>(SAVES));
  EXPECT_EQ(load(tree.paths.persistent_config)["count"], SAVES);
  // A failed write reaches the save that asked for it.
  fs::remove(tree.paths.persistent_config);
  fs::create_directories(tree.paths.persistent_config);
  bool refused = false;
  // The error has to be caught and noted inside the coroutine, since detached discards the
  // outcome.
  asio::co_spawn(
      loop,
      [&]() -> Task<void> {
        try {
          co_await cfg->save_async();
        } catch (const std::exception&) {
          refused = true;
        }
      },
      asio::detached);
  // The first run() ended for lack of work and left the context stopped; without restart() the
  // next run() would return at once and the save would never be tried.
  loop.restart();
  loop.run();
  EXPECT_TRUE(refused);
}

// The files this repository ships must load as an install would load them.
TEST(ShippedConfig, TheShippedFilesLoadThroughTheStore) {
  // The support library's tree is named in full, because the local InstallTree would replace the
  // shipped files with the small ones above.
  velmora::testing::InstallTree tree;
  tree.copy_shipped_config();
  const InstallPaths& paths = tree.paths;

  auto cfg = load_config(paths);

  EXPECT_EQ(TempDir::read(paths.persistent_config), TempDir::read(paths.code_config)) << "no migration on a fresh copy";
  Json tuning = load(paths.tuning_config);
  std::vector<std::string> tuning_keys;
  for (const auto& item : tuning.items()) tuning_keys.push_back(item.key());
  // Works in both directions: the shipped tuning file must hold every tuning key and nothing
  // besides, in any order.
  EXPECT_THAT(tuning_keys, ::testing::UnorderedElementsAreArray(TUNING_KEYS));
  for (const auto& item : tuning.items()) {
    // The one tuning entry that is a plain number; the others must be objects.
    if (item.key() != "intro_fade_ms") {
      EXPECT_TRUE(item.value().is_object()) << item.key();
    }
  }
  Json shipped = load(paths.code_config);
  for (const auto& dotted : KEYS_ADDED_AFTER_SHIP) {
    SCOPED_TRACE(dotted);
    EXPECT_NO_THROW(json_path(shipped, dotted));
  }
  // This throws when the backend setting or the switch it selects is missing, so it checks that
  // the shipped files contain both.
  EXPECT_NO_THROW(body_3d_on(*cfg->raw()));
  EXPECT_NO_THROW(cfg->section("diagnostics")->at("enabled"));
}

}  // namespace
}  // namespace velmora::settings
