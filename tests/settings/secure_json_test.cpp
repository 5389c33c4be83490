#include "settings/secure_json.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/atomic_file.h"
#include "core/digest.h"
#include "core/errors.h"
#include "platform/child_process.h"
#include "support/temp_dir.h"

namespace velmora::settings {
namespace {

using velmora::testing::TempDir;

const FernetKey& test_key() {
  static const FernetKey k = FernetKey::from_text("cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=");
  return k;
}

std::string different_key_text(const std::filesystem::path& p) {
  return p.string() +
         " is encrypted with a different key than this build carries. It cannot be read, and guessing at its "
         "contents would be worse than stopping.";
}

TEST(SecureJson, PlainFileLoadsThenSaveEncryptsAndRoundTrips) {
  TempDir dir;
  auto p = dir.write("s.json", "{\"b\": 1, \"a\": [true, null, \"\xC3\xA9\"]}");
  EXPECT_FALSE(is_encrypted(p));
  Json v = load(p, test_key());
  EXPECT_EQ(v.dump(), "{\"b\":1,\"a\":[true,null,\"\xC3\xA9\"]}");
  save(p, v, test_key());
  EXPECT_TRUE(is_encrypted(p));
  std::string bytes = TempDir::read(p);
  EXPECT_EQ(bytes.substr(0, 7), "VQENC1\n");
  EXPECT_NE(bytes.back(), '\n');  // nothing follows the token
  EXPECT_EQ(load(p, test_key()), v);
  // The plaintext is indent-2, ASCII-escaped JSON with a trailing line feed.
  EXPECT_EQ(fernet_decrypt(test_key(), bytes.substr(7)).value(),
            "{\n  \"b\": 1,\n  \"a\": [\n    true,\n    null,\n    \"\\u00e9\"\n  ]\n}\n");
}

TEST(SecureJson, SavingTheSameValueTwiceGivesDifferentBytes) {
  TempDir dir;
  Json v = {{"k", 1}};
  save(dir / "a", v, test_key());
  save(dir / "b", v, test_key());
  EXPECT_NE(TempDir::read(dir / "a"), TempDir::read(dir / "b"));
  EXPECT_EQ(load(dir / "a", test_key()), load(dir / "b", test_key()));
}

// Encrypted files as they turn up on disk: touched by an editor, cut short, edited, or written
// by another install. Each either loads, or fails with the text of its own cause.
TEST(SecureJson, EncryptedFilesLoadWithTrailingWhiteSpaceAndEachFaultHasItsOwnText) {
  TempDir dir;
  auto good = dir / "good.json";
  const Json value = {{"k", std::string(40, 'v')}};  // four cipher blocks
  save(good, value, test_key());
  const std::string bytes = TempDir::read(good);
  const std::string token = bytes.substr(7);
  std::string raw = base64_decode(token, Base64::url_safe).value();
  raw[0] = '\x81';
  const std::string other_version = "VQENC1\n" + base64_encode(raw, Base64::url_safe);
  std::string edited = bytes;
  edited[20] = edited[20] == 'A' ? 'B' : 'A';
  std::string stray = bytes;
  stray[30] = '*';
  const auto other_key = FernetKey::from_text("Ttdeg2keFVVp3J7x0HRtQIB-z79uwBIH5BWt6Qt31g8=");

  const std::string damaged_tail =
      ". It was cut short or changed after it was written, so it cannot be read; the key is not the problem. Put "
      "back a good copy from a backup, or reinstall to restore a file the install ships.";
  struct Case {
    const char* name;
    std::string content;
    std::string damage;  // empty: loads; "key": the different-key text; else the damaged text's cause
  };
  const Case cases[] = {
      {"line feed after the token", bytes + "\n", ""},
      {"CR LF after the token", bytes + "\r\n", ""},
      {"spaces, a tab and blank lines after the token", bytes + "  \t\n\n", ""},
      {"cut short mid-quantum", bytes.substr(0, bytes.size() - 10),
       "its encrypted text is not valid base64 (cut short, or holding a character that does not belong in it)"},
      {"cut short at a quantum boundary", bytes.substr(0, bytes.size() - 4 * ((token.back() == '=') ? 1 : 2)),
       "its encrypted text ends part-way through a cipher block (cut short)"},
      {"cut to a few characters", bytes.substr(0, 7 + 40), "its encrypted text is too short to be a whole token (cut short)"},
      {"a stray character", stray,
       "its encrypted text is not valid base64 (cut short, or holding a character that does not belong in it)"},
      {"another token version", other_version,
       "its encrypted text does not begin with the token version this program writes"},
      {"only the header", "VQENC1\n", "it holds no encrypted text after its header"},
      {"only the header and a line feed", "VQENC1\n\n", "it holds no encrypted text after its header"},
      {"edited inside its base64", edited, "key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = dir.write(std::string(c.name) + ".json", c.content);
    if (c.damage.empty()) {
      EXPECT_EQ(load(p, test_key()), value);
      continue;
    }
    try {
      load(p, test_key());
      ADD_FAILURE() << "expected ValueError";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()),
                c.damage == "key" ? different_key_text(p) : p.string() + " is damaged: " + c.damage + damaged_tail);
    }
  }
  SCOPED_TRACE("another key");
  try {
    load(good, other_key);
    ADD_FAILURE() << "expected ValueError";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), different_key_text(good));
  }
}

TEST(SecureJson, EmptyAndMissingFiles) {
  TempDir dir;
  auto empty = dir.write("empty.json", "");
  EXPECT_FALSE(is_encrypted(empty));
  EXPECT_THROW(load(empty, test_key()), ValueError);
  EXPECT_THROW(load(dir / "absent.json", test_key()), FileNotFoundError);
  EXPECT_THROW(is_encrypted(dir / "absent.json"), FileNotFoundError);
}

TEST(SecureJson, EncryptFileKeepsTheOriginalBytesInsideTheToken) {
  TempDir dir;
  const std::string hand_formatted = "{ \"a\" :1,\n\n   \"b\":2 }";
  auto p = dir.write("t.json", hand_formatted);
  EXPECT_TRUE(encrypt_file(p, test_key()));
  std::string after = TempDir::read(p);
  EXPECT_EQ(fernet_decrypt(test_key(), after.substr(7)).value(), hand_formatted);
  EXPECT_FALSE(encrypt_file(p, test_key()));
  EXPECT_EQ(TempDir::read(p), after);

  auto bad = dir.write("bad.json", "{not json");
  EXPECT_THROW(encrypt_file(bad, test_key()), ValueError);
  EXPECT_EQ(TempDir::read(bad), "{not json");
}

TEST(SecureJson, ReadsByteOrderMarksAndUtf16) {
  TempDir dir;
  auto bom = dir.write("bom.json", "\xEF\xBB\xBF{\"a\": 1}");
  EXPECT_EQ(load(bom, test_key())["a"], 1);
  // "{"a":"é"}" in UTF-16 LE with a byte-order mark, and UTF-16 BE without one.
  const std::string le("\xFF\xFE{\0\"\0a\0\"\0:\0\"\0\xE9\0\"\0}\0", 20);
  const std::string be("\0{\0\"\0a\0\"\0:\0\"\0\xE9\0\"\0}", 18);
  EXPECT_EQ(load(dir.write("le.json", le), test_key())["a"], "\xC3\xA9");
  EXPECT_EQ(load(dir.write("be.json", be), test_key())["a"], "\xC3\xA9");
}

TEST(SecureJson, ConcurrentSaveAndLoadNeverSeeATornFile) {
  TempDir dir;
  auto p = dir / "live.json";
  Json small = {{"v", 1}};
  Json large = Json::object();
  for (int i = 0; i < 2000; ++i) large["key" + std::to_string(i)] = i;
  save(p, small, test_key());
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 60; ++i) save(p, i % 2 ? small : large, test_key());
    done = true;
  });
  int reads = 0;
  while (!done || reads < 5) {
    Json got = load(p, test_key());
    ASSERT_TRUE(got == small || got == large);
    ++reads;
  }
  writer.join();
}

// A file that an operator's plain copy and the program's encrypted save replace in turn: each
// load sees one whole file, told plain or encrypted from the bytes it parses (the first save of
// a first-run install turns the shipped plain file into an encrypted one while pages read it).
TEST(SecureJson, LoadsWhileTheFileTurnsFromPlainToEncryptedSeeOneWholeFile) {
  TempDir dir;
  auto p = dir / "turning.json";
  const Json plain = {{"form", "plain"}};
  const Json encrypted = {{"form", "encrypted"}};
  write_file_atomic(p, plain.dump());
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 400; ++i) {
      if (i % 2) {
        save(p, encrypted);
      } else {
        write_file_atomic(p, plain.dump());
      }
    }
    done = true;
  });
  int reads = 0;
  std::string failure;
  while ((!done || reads < 5) && failure.empty()) {
    try {
      const Json got = load(p);
      if (got != plain && got != encrypted) failure = "read " + got.dump();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    ++reads;
  }
  writer.join();
  EXPECT_EQ(failure, "") << "after " << reads << " reads";
}

// Python's cryptography package is an independent Fernet implementation: it reads what this
// program saves, and this program reads what it writes, with the line feed that tools and
// editors put after the token.
TEST(SecureJson, FilesInteroperateWithAnIndependentFernetImplementation) {
  if (std::system("python3 -c 'import cryptography.fernet' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3-cryptography is not installed (tools/install.sh installs it)";
  }
  TempDir dir;
  const Json value = {{"n", Json::array({1, 2.5, nullptr})}, {"name", "caf\xC3\xA9"}};  // sorted, as printed
  save(dir / "ours.json", value, test_key());
  dir.write("interop.py",
            "import json, sys\n"
            "from cryptography.fernet import Fernet\n"
            "key, ours, theirs = sys.argv[1:4]\n"
            "f = Fernet(key)\n"
            "data = open(ours, 'rb').read()\n"
            "assert data.startswith(b'VQENC1\\n')\n"
            "print(json.dumps(json.loads(f.decrypt(data[7:])), sort_keys=True))\n"
            "token = f.encrypt(json.dumps({'from': 'python', 'v': [1, 2]}).encode())\n"
            "open(theirs, 'wb').write(b'VQENC1\\n' + token + b'\\r\\n')\n");
  const std::string cmd = "python3 " + (dir / "interop.py").string() + " cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4= " +
                          (dir / "ours.json").string() + " " + (dir / "theirs.json").string();
  std::FILE* pipe = ::popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ASSERT_EQ(::pclose(pipe), 0) << out;
  EXPECT_EQ(Json::parse(out), value);
  EXPECT_EQ(load(dir / "theirs.json", test_key()), (Json{{"from", "python"}, {"v", Json::array({1, 2})}}));
}

// In a development run the install's key is the key file the build was configured with.
TEST(SecureJson, TheInstallKeyIsTheBuildsKeyFileUnlessTheEnvironmentOverrides) {
  TempDir dir;
  ::unsetenv(CONFIG_KEY_ENV);
  save(dir / "k.json", Json{{"ok", true}});
  EXPECT_TRUE(load(dir / "k.json")["ok"].get<bool>());
  std::string text = TempDir::read(VELMORA_CONFIG_KEY_FILE);
  text.erase(text.find_last_not_of(" \t\r\n") + 1);
  const auto build_key = FernetKey::from_text(text);
  EXPECT_EQ(load(dir / "k.json", build_key)["ok"], true);
}

// The install's key from the variable or the file: each way it cannot be had says which of the
// two it came from and what mends it.
TEST(SecureJson, TheInstallKeyNamesWhereItCameFromWhenItCannotBeHad) {
  TempDir dir;
  const std::string good = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
  const auto file = dir.path() / "config.key";
  const std::string f = file.string();
  struct Case {
    const char* name;
    std::optional<std::string> file_text;  // none: no file
    std::optional<std::string> environment;
    bool installed;
    std::string error;  // empty: the good key is read
    bool folder = false;  // the key file's place holds a folder
  };
  const std::string not_a_key = "A Fernet key must be 32 bytes as URL-safe base64 (44 characters); got ";
  const std::vector<Case> cases = {
      {"the file", good + "\n", std::nullopt, true, ""},
      {"the variable over a missing file", std::nullopt, " " + good + "\n", true, ""},
      {"an installed tree without the file", std::nullopt, std::nullopt, true,
       "The settings key file is missing: " + f + ". Reinstalling will restore it."},
      {"a development run without the file", std::nullopt, std::nullopt, false,
       "The settings key file is missing: " + f + ". Put back the key file this build was configured with."},
      {"a file holding no key", "not a key\n", std::nullopt, true, "The settings key file " + f + " holds no key: "},
      {"a variable holding no key", good, "short", true,
       "The settings key in the environment variable VELMORA_CONFIG_KEY is not a key: "},
      {"a key with a byte-order mark", "\xEF\xBB\xBF" + good + "\n", std::nullopt, true,
       "The settings key file " + f + " holds no key: " + not_a_key +
           "45 characters that do not decode to 32 bytes (the first is a byte-order mark: save the key as plain "
           "text without one). Reinstalling will restore it."},
      {"a folder in an installed tree", std::nullopt, std::nullopt, true,
       "The settings key file " + f + " is a folder, not a file. Move the folder aside; reinstalling will restore "
       "the key file.", true},
      {"a folder in a development run", std::nullopt, std::nullopt, false,
       "The settings key file " + f + " is a folder, not a file. Move the folder aside; then put back the key file "
       "this build was configured with.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(file);
    if (c.file_text) dir.write("config.key", *c.file_text);
    if (c.folder) std::filesystem::create_directories(file / "inside");
    try {
      const FernetKey key = read_config_key(file, c.environment, c.installed);
      EXPECT_EQ(c.error, "");
      EXPECT_EQ(key.signing_key, FernetKey::from_text(good).signing_key);
    } catch (const Error& e) {
      EXPECT_NE(c.error, "") << e.what();
      EXPECT_EQ(std::string(e.what()).substr(0, c.error.size()), c.error);
      if (c.environment) {
        EXPECT_NE(std::string(e.what()).find(not_a_key), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("Set it to this install's key (the text of " + f + ") or unset it"),
                  std::string::npos) << e.what();
      }
    }
  }
}

// A key file this user may not read (the README's root:velmora 0640 for a user outside the
// group) names the file, the system's reason and the remedy. Root reads every file, so the read
// runs in a process of its own as nobody.
TEST(SecureJsonDeathTest, AKeyFileThisUserCannotReadNamesTheRemedy) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  const auto file = dir.write("config.key", "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=\n");
  ::chmod(file.c_str(), 0640);
  ::chmod(dir.path().c_str(), 0755);
  const std::string expected = "The settings key file " + file.string() + " cannot be read by this user (Cannot read " +
                               file.string() + ": Permission denied). Run Velmora as a user who may read it, or give the "
                               "file to the group it runs as (chgrp GROUP " + file.string() + "; mode 0640).";
  EXPECT_EXIT(
      {
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                                 ::setresuid(65534, 65534, 65534) != 0)) {
          std::exit(4);
        }
        if (::geteuid() != 0) ::chmod(file.c_str(), 0);
        try {
          read_config_key(file, std::nullopt, true);
        } catch (const OsError& e) {
          std::fputs(e.what(), stderr);
          std::exit(e.what() == expected ? 3 : 2);
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(3), "");
}

// VELMORA_CONFIG_KEY takes the place of the build's key: a file written with it loads, and one
// written with another key fails with the different-key text. The install's key is read once per
// process, so the loads run in a process of their own.
TEST(SecureJsonDeathTest, AKeyFromTheEnvironmentReplacesTheBuildsKey) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  const char* env_key = "OImF-8dPX3sfrhn0ISkTZoLAJ1ZlZfJuGvmyrTj1_Ak=";  // neither the build's key nor the test key
  const auto mine = dir / "mine.json";
  const auto other = dir / "other.json";
  save(mine, Json{{"k", 1}}, FernetKey::from_text(env_key));
  save(other, Json{{"k", 2}}, test_key());
  EXPECT_EXIT(
      {
        ::setenv(CONFIG_KEY_ENV, env_key, 1);
        if (load(mine)["k"] != 1) std::exit(1);
        try {
          load(other);
        } catch (const ValueError& e) {
          std::fputs(e.what(), stderr);
          // The key that does not open the file is the variable's: the text names it.
          const std::string expected =
              other.string() + " is encrypted with a different key than the one in the environment variable "
                               "VELMORA_CONFIG_KEY. It cannot be read, and guessing at its contents would be worse "
                               "than stopping. Set the variable to the key it was written with, or unset it so that "
                               "the key file is read.";
          std::exit(e.what() == expected ? 3 : 2);
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(3), "");
}

TEST(EncryptJsonTool, HelpPrintsTheUsageAndTouchesNoFile) {
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    platform::ChildProcess tool({VELMORA_ENCRYPT_JSON_PROGRAM, flag});
    ASSERT_TRUE(tool.read_to_end(platform::ChildProcess::Clock::now() + std::chrono::seconds(30)));
    EXPECT_EQ(tool.finish(), 0);
    EXPECT_EQ(tool.out().rfind("usage: velmora-encrypt-json FILE...\n", 0), 0u) << tool.out();
    EXPECT_EQ(tool.err(), "");
  }
}

}  // namespace
}  // namespace velmora::settings
