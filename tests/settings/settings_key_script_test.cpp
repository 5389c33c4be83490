// tools/settings-key.sh on real git checkouts: the checkout's own key (made once, the old key
// put back only for settings written with it, a clear stop where no key can read the settings)
// and the release key's check (never a key that has been public).
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/child_process.h"
#include "settings/fernet.h"
#include "settings/secure_json.h"
#include "support/temp_dir.h"

namespace velmora::settings {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using velmora::platform::ChildProcess;
using velmora::testing::TempDir;

const std::string SCRIPT = std::string(VELMORA_SOURCE_DIR) + "/tools/settings-key.sh";
// The key the repository carried in its first versions (public: it is in the history).
const std::string PUBLISHED = "Ttdeg2keFVVp3J7x0HRtQIB-z79uwBIH5BWt6Qt31g8=";
// Settings as the program writes them, with the key given.
std::string encrypted_settings(const std::string& key) {
  return std::string(SECURE_JSON_MAGIC) + fernet_encrypt(FernetKey::from_text(key), R"({"startup_mode": "kiosk"})");
}
// Settings another key wrote (one of this test's own).
const std::string OTHER_KEY = "OImF-8dPX3sfrhn0ISkTZoLAJ1ZlZfJuGvmyrTj1_Ak=";

struct ScriptRun {
  int rc;
  std::string out, err;
};

ScriptRun sh(const std::string& script) {
  ChildProcess child({"/bin/bash", "-c", "set -e; " + script});
  const int rc = child.finish();
  return {rc, child.out(), child.err()};
}

std::string git(const fs::path& repo) { return "git -C '" + repo.string() + "' -c user.name=t -c user.email=t@t "; }

// A repository whose first commit carried `key` at edge/config/config.key and whose second
// removed it, as this project's history does.
void make_history(const fs::path& repo, const std::string& key) {
  const ScriptRun r = sh("git init -q '" + repo.string() + "' && mkdir -p '" + repo.string() + "/edge/config' && printf '" +
                   key + "\\n' >'" + repo.string() + "/edge/config/config.key' && " + git(repo) + "add -A && " +
                   git(repo) + "commit -qm one && " + git(repo) + "rm -q edge/config/config.key && " + git(repo) +
                   "commit -qm two && echo a >'" + repo.string() + "/a' && " + git(repo) + "add a && " + git(repo) +
                   "commit -qm three && mkdir -p '" + repo.string() + "/edge/config'");
  ASSERT_EQ(r.rc, 0) << r.err;
}

ScriptRun checkout_key(const fs::path& root) { return sh("bash '" + SCRIPT + "' checkout '" + root.string() + "'"); }

TEST(SettingsKeyScript, TheCheckoutsKeyIsMadeOnceAndTheOldKeyOnlyForSettingsWrittenWithIt) {
  TempDir dir;
  const fs::path repo = dir / "repo";
  make_history(repo, PUBLISHED);
  const fs::path key = repo / "edge/config/config.key";

  // No encrypted settings: a new key of its own, made once and then kept.
  ScriptRun r = checkout_key(repo);
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out, "install: made this checkout's settings key at edge/config/config.key\n");
  const std::string made = TempDir::read(key);
  EXPECT_THAT(made, ::testing::MatchesRegex("[A-Za-z0-9_-]{43}=\n"));
  EXPECT_NE(made, PUBLISHED + "\n");
  r = checkout_key(repo);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(TempDir::read(key), made);

  // Settings written with the key the repository carried: that key comes back from the history.
  fs::remove(key);
  dir.write("repo/data/config/edge_settings.json", encrypted_settings(PUBLISHED));
  r = checkout_key(repo);
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(TempDir::read(key), PUBLISHED + "\n");
}

TEST(SettingsKeyScript, SettingsThatNoKeyOfTheCheckoutReadsStopWithTheRemedy) {
  TempDir dir;
  const fs::path repo = dir / "repo";
  make_history(repo, PUBLISHED);
  struct Case {
    const char* name;
    std::string prepare;  // makes the checkout at dir/c
    std::string why, fix;
  };
  const fs::path c = dir / "c";
  const std::vector<Case> cases = {
      {"a shallow clone", "git clone -q --depth 1 'file://" + repo.string() + "' '" + c.string() + "'",
       "the key they were written with is the one the repository carried before, and this shallow clone's history "
       "does not reach it.",
       "Fetch the history (git fetch --unshallow) and run tools/install.sh again"},
      {"a history without a key", "git init -q '" + c.string() + "'",
       "edge/config/config.key, the key they were written with, is gone and the history holds none.",
       "Put back the key file they were written with at edge/config/config.key"},
      {"a full clone whose settings another key wrote", "git clone -q 'file://" + repo.string() + "' '" + c.string() + "'",
       "the key the repository carried before does not open them, so they were written with another key.",
       "Put back the key file they were written with at edge/config/config.key"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fs::remove_all(c);
    ASSERT_EQ(sh(k.prepare).rc, 0);
    fs::create_directories(c / "edge/config");
    dir.write("c/data/config/edge_settings.json", encrypted_settings(OTHER_KEY));
    const ScriptRun r = checkout_key(c);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.err, "install: data/config/edge_settings.json is encrypted, but this checkout has no settings key "
                     "that reads it: " + k.why + " " + k.fix +
                     "; or move data/config/*.json aside (the settings start again from the shipped defaults) and "
                     "run tools/install.sh again. No key was made.\n");
    EXPECT_FALSE(fs::exists(c / "edge/config/config.key"));
  }
}

// Every encrypted settings file counts: the old key comes back only when it opens them all, and
// a file cut short is named as damaged (no key reads it), never as written with another key.
TEST(SettingsKeyScript, EverySettingsFileIsLookedAtAndOneCutShortIsNamedDamaged) {
  TempDir dir;
  const fs::path repo = dir / "repo";
  make_history(repo, PUBLISHED);
  const fs::path key = repo / "edge/config/config.key";
  const std::string written = encrypted_settings(PUBLISHED);
  const std::string cut = written.substr(0, written.size() - 10);
  const std::string damaged_alone =
      "install: data/config/edge_settings.json is damaged: its encrypted text is cut short or changed, so no key can "
      "read it. Put back a good copy from a backup; or move data/config/*.json aside (the settings start again from "
      "the shipped defaults) and run tools/install.sh again. No key was made.\n";
  const std::string damaged_beside =
      "install: data/config/edge_settings.json is damaged: its encrypted text is cut short or changed, so no key can "
      "read it and the start stops at it. Put back a good copy from a backup, or move it aside (its settings start "
      "again from the shipped defaults).\n";
  const std::string another_key =
      "install: data/config/tuning.json is encrypted, but this checkout has no settings key that reads it: the key "
      "the repository carried before does not open them, so they were written with another key. Put back the key "
      "file they were written with at edge/config/config.key; or move data/config/*.json aside (the settings start "
      "again from the shipped defaults) and run tools/install.sh again. No key was made.\n";
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;  // data/config/<name>
    int rc;
    std::string err;
    bool old_key_back;
  };
  const std::vector<Case> cases = {
      {"the old key's settings cut short", {{"edge_settings.json", cut}}, 1, damaged_alone, false},
      {"cut short in the base64", {{"edge_settings.json", written.substr(0, 60)}}, 1, damaged_alone, false},
      {"the first file the old key's, the next another key's",
       {{"audio.json", written}, {"tuning.json", encrypted_settings(OTHER_KEY)}}, 1, another_key, false},
      {"one file cut short beside the old key's", {{"audio.json", written}, {"edge_settings.json", cut}}, 0,
       damaged_beside, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(key);
    fs::remove_all(repo / "data");
    for (const auto& [name, bytes] : c.files) dir.write("repo/data/config/" + name, bytes);
    const ScriptRun r = checkout_key(repo);
    EXPECT_EQ(r.rc, c.rc);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(fs::exists(key), c.rc == 0);
    if (c.old_key_back) {
      EXPECT_EQ(TempDir::read(key), PUBLISHED + "\n");
    }
  }
}

TEST(SettingsKeyScript, AReleaseKeyIsNeverOneThatHasBeenPublic) {
  TempDir dir;
  const fs::path repo = dir / "repo";
  const std::string committed = "c2VjcmV0LWtleS1mb3ItdGVzdHMtb25seS0zMmJ5dGU=";
  make_history(repo, committed);
  const fs::path bare = dir / "bare";  // a checkout without history (a shallow clone, a tarball)
  fs::create_directories(bare);
  const std::string refused_public = "is one this repository has carried, so it is public";
  struct Case {
    const char* name;
    std::string key;
    fs::path root;
    std::string refusal;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"the key the repository carried", PUBLISHED, bare, refused_public},
      {"a key in this checkout's history", committed, repo, refused_public},
      {"no Fernet key", "release", repo, "holds no Fernet key (44 characters of URL-safe base64)"},
      {"a key of its own", OTHER_KEY, repo, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir.write("release.key", c.key + "\n");
    const ScriptRun r = sh("bash '" + SCRIPT + "' check-release '" + file.string() + "' '" + c.root.string() + "'");
    if (c.refusal.empty()) {
      EXPECT_EQ(r.rc, 0) << r.err;
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.rc, 1);
      EXPECT_THAT(r.err, HasSubstr("build-package: the release key " + file.string() + " " + c.refusal));
    }
  }
}

}  // namespace
}  // namespace velmora::settings
