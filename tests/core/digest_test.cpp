#include "core/digest.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "support/temp_dir.h"

namespace velmora {
namespace {

TEST(Sha256, PublishedVectorsInMemoryAndFromAFile) {
  // FIPS 180-2's examples, and a text longer than the file's read block (1 MiB).
  const std::string million(1'000'000, 'a');
  struct Case {
    std::string data;
    const char* hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {million + million, "bcf7f9d1b4311c3352e60502255ce09a6744df84e8f2c89f79c4b5d74933a95a"},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.size());
    EXPECT_EQ(sha256_hex(c.data), c.hex);
    EXPECT_EQ(sha256_file_hex(dir.write("data", c.data)), c.hex);
    EXPECT_EQ(sha256(c.data).size(), 32u);
  }
  EXPECT_THROW(sha256_file_hex(dir.path() / "missing"), OsError);
}

TEST(Base64, EachVariantRoundTripsAndDecodesStrictly) {
  for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\xfb\xff\x00", 3)}) {
    SCOPED_TRACE(s);
    for (const Base64 v : {Base64::standard, Base64::url_safe, Base64::url_safe_unpadded}) {
      EXPECT_EQ(base64_decode(base64_encode(s, v), v).value(), s);
    }
  }
  const std::string bytes("\xfb\xff", 2);
  EXPECT_EQ(base64_encode(bytes, Base64::standard), "+/8=");
  EXPECT_EQ(base64_encode(bytes, Base64::url_safe), "-_8=");
  EXPECT_EQ(base64_encode(bytes, Base64::url_safe_unpadded), "-_8");
  struct Bad {
    const char* text;
    Base64 variant;
  };
  const Bad bad[] = {
      {"abc", Base64::url_safe},          // padding missing
      {"ab=c", Base64::url_safe},         // padding inside
      {"-_8=", Base64::standard},         // the other alphabet
      {"+/8=", Base64::url_safe},
      {"-_8=", Base64::url_safe_unpadded},  // padding where there is none
      {"-_9=", Base64::url_safe},         // unused bits set
      {"Zm9v ", Base64::standard},        // white space
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.text);
    EXPECT_FALSE(base64_decode(b.text, b.variant).has_value());
  }
}

}  // namespace
}  // namespace velmora
