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

}  // namespace
}  // namespace velmora
