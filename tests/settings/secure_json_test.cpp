#include "settings/secure_json.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "core/errors.h"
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

TEST(SecureJson, TamperedTruncatedOrForeignKeyFilesFailWithTheSameText) {
  TempDir dir;
  auto good = dir / "good.json";
  save(good, Json{{"k", "v"}}, test_key());
  const std::string bytes = TempDir::read(good);

  std::string edited = bytes;
  edited[20] = edited[20] == 'A' ? 'B' : 'A';
  const std::pair<std::string, std::string> files[] = {
      {"truncated.json", bytes.substr(0, bytes.size() - 10)},
      {"edited.json", edited},
      {"magic-only.json", "VQENC1\n"},
  };
  for (const auto& [name, content] : files) {
    SCOPED_TRACE(name);
    auto p = dir.write(name, content);
    try {
      load(p, test_key());
      FAIL() << "expected ValueError";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), different_key_text(p));
    }
  }
  auto other = FernetKey::from_text("Ttdeg2keFVVp3J7x0HRtQIB-z79uwBIH5BWt6Qt31g8=");
  try {
    load(good, other);
    FAIL() << "expected ValueError";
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

TEST(SecureJson, TheInstallKeyIsTheShippedKeyFileUnlessTheEnvironmentOverrides) {
  // The shipped key decodes to a valid key; files written with it read back.
  TempDir dir;
  ::unsetenv(CONFIG_KEY_ENV);
  save(dir / "k.json", Json{{"ok", true}});
  EXPECT_TRUE(load(dir / "k.json")["ok"].get<bool>());
  EXPECT_EQ(load(dir / "k.json", config_key())["ok"], true);
}

}  // namespace
}  // namespace velmora::settings
