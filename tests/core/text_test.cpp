// The text helpers: the character-counted tail of UTF-8 text.
#include <gtest/gtest.h>

#include "core/text.h"

namespace velmora {
namespace {

TEST(Utf8Tail, CountsCharactersAndNeverCutsOneInTwo) {
  struct Case {
    std::string text;
    std::size_t count;
    std::string tail;
  };
  const std::string dash = "\xE2\x80\x94";      // one character, three bytes
  const std::string emoji = "\xF0\x9F\x98\x80";  // one character, four bytes
  for (const Case& c : std::vector<Case>{
           {"abcdef", 3, "def"},
           {"abc", 10, "abc"},
           {"", 5, ""},
           {"x" + dash + "yz", 3, dash + "yz"},
           {"x" + dash + "yz", 2, "yz"},
           {"a" + emoji + emoji, 2, emoji + emoji},
           {"\xC3\xA9t\xC3\xA9", 3, "\xC3\xA9t\xC3\xA9"},  // "été": 3 characters, 5 bytes
           {"ab\x80\x80", 2, "\x80\x80"},                 // stray continuation bytes count one each
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(utf8_tail(c.text, c.count), c.tail);
  }
  // 1,501 characters with a multi-byte one: the first character goes, the dash stays whole.
  const std::string report = "E" + dash + std::string(1499, 'r');
  EXPECT_EQ(utf8_tail(report, 1500), dash + std::string(1499, 'r'));
}

TEST(Text, ShortenedCutsLongTextBetweenCharacters) {
  const std::string dash = "\xE2\x80\x94";  // three bytes
  struct Case {
    std::string text;
    std::size_t limit;
    std::string out;
  };
  for (const Case& c : std::vector<Case>{
           {"abc", 3, "abc"},                       // at the limit: unchanged
           {"abcd", 3, "abc..."},
           {"a" + dash + "b", 2, "a..."},           // the dash would be split: it goes whole
           {"a" + dash + "b", 4, "a" + dash + "..."},
           {std::string(100'000, 'x'), QUOTED_VALUE_CHARS, std::string(QUOTED_VALUE_CHARS, 'x') + "..."},
       }) {
    SCOPED_TRACE(c.text.substr(0, 20));
    EXPECT_EQ(shortened(c.text, c.limit), c.out);
  }
}

TEST(Text, WellFormedUtf8AndItsReplacements) {
  // Well-formed as RFC 3629 has it; each byte that starts no well-formed sequence becomes U+FFFD.
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string in;
    bool well_formed;
    std::string replaced;
  };
  for (const Case& c : std::vector<Case>{
           {"ascii and multi-byte", "Gr\xC3\xBC\xC3\x9F \xF0\x9F\x91\x8B", true, "Gr\xC3\xBC\xC3\x9F \xF0\x9F\x91\x8B"},
           {"empty", "", true, ""},
           {"stray continuation byte", "a\x80" "b", false, "a" + fffd + "b"},
           {"cut off at the end", "ab\xE2\x9C", false, "ab" + fffd + fffd},
           {"overlong", "\xC0\xAF", false, fffd + fffd},
           {"surrogate half", "\xED\xA0\x80", false, fffd + fffd + fffd},
           {"above U+10FFFF", "\xF4\x90\x80\x80", false, fffd + fffd + fffd + fffd},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_utf8(c.in), c.well_formed);
    EXPECT_EQ(utf8_with_replacements(c.in), c.replaced);
  }
}

}  // namespace
}  // namespace velmora
