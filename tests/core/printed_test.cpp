// The printed form of received values: each kind as its literal, and the cut that bounds the
// form of a value of any size or depth.
#include <limits>

#include <gtest/gtest.h>

#include "core/printed.h"

namespace velmora {
namespace {

TEST(PrintedForm, ReadsLikeTheLiteralOfTheValue) {
  struct Case {
    Json value;
    std::string out;
  };
  for (const Case& c : std::vector<Case>{{nullptr, "None"},
                                         {"a/b", "'a/b'"},
                                         {"it's", "\"it's\""},
                                         {5, "5"},
                                         {-7, "-7"},
                                         {4.0, "4.0"},
                                         {0.25, "0.25"},
                                         {true, "True"},
                                         {false, "False"},
                                         {Json::parse(R"([1, "x", null])"), "[1, 'x', None]"},
                                         {Json::parse(R"({"a": false, "b": [2.5]})"), "{'a': False, 'b': [2.5]}"},
                                         {Json::array(), "[]"},
                                         {Json::object(), "{}"}}) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(printed(c.value), c.out);
  }
  EXPECT_EQ(printed(static_cast<const Json*>(nullptr)), "None");
  EXPECT_EQ(printed_number(std::numeric_limits<double>::quiet_NaN()), "nan");
  EXPECT_EQ(printed_number(-std::numeric_limits<double>::infinity()), "-inf");
  EXPECT_EQ(printed_list({".glb", ".gltf"}), "['.glb', '.gltf']");
}

TEST(QuotedLiteral, WritesTextsAsPythonDoes) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{{"raw", "'raw'"},
                                         {"", "''"},
                                         {"it's", "\"it's\""},
                                         {"a'b\"c", "'a\\'b\"c'"},
                                         {"tab\there\n", "'tab\\there\\n'"},
                                         {"back\\slash", "'back\\\\slash'"},
                                         {"\x01", "'\\x01'"},
                                         {"caf\xC3\xA9", "'caf\xC3\xA9'"},
                                         {"\xE2\x80\x8B", "'\\u200b'"},
                                         {"\xFF", "'\\xff'"}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(quoted_literal(c.in), c.out);
  }
  EXPECT_EQ(quoted_literal("it's", PRINTED_MAX, '\''), "'it\\'s'");
}

TEST(PrintedForm, ALongOrDeepValueIsCutAtTheBound) {
  // A long text: the first PRINTED_MAX bytes of its literal, then "...".
  const std::string cut = printed(Json(std::string(1'000'000, 'a')));
  EXPECT_EQ(cut, "'" + std::string(PRINTED_MAX - 1, 'a') + "...");
  // Never inside a character or an escape: "é" is two bytes, "\n" prints as two.
  for (const std::string& unit : {std::string("\xC3\xA9"), std::string("\n")}) {
    std::string text;
    for (int i = 0; i < 500; ++i) text += unit;
    const std::string form = quoted_literal(text);
    ASSERT_LE(form.size(), PRINTED_MAX + 3);
    const std::string body = form.substr(1, form.size() - 4);
    EXPECT_EQ(body.size() % 2, 0u) << form;
    EXPECT_EQ(form.substr(form.size() - 3), "...");
  }
  // A value nested far deeper than the bound is printed down to the bound only.
  Json deep = 1;
  for (int i = 0; i < 5000; ++i) deep = Json::array({deep});
  EXPECT_EQ(printed(deep), std::string(PRINTED_MAX, '[') + "...");
  // A wide array ends after the last whole element that fits.
  Json wide = Json::array();
  for (int i = 0; i < 10'000; ++i) wide.push_back(123456789);
  const std::string w = printed(wide, 30);
  EXPECT_EQ(w, "[123456789, 123456789, ...");
  EXPECT_EQ(joined_names({"zeta", "Alpha", "beta"}), "Alpha, beta, zeta");
  EXPECT_EQ(joined_names({std::string(100'000, 'k'), "a"}), "a, " + std::string(PRINTED_MAX - 3, 'k') + "...");
  EXPECT_EQ(printed(Json::parse("[1, 2]"), 6), "[1, 2]");
  EXPECT_EQ(printed(Json::parse("[1, 2]"), 5), "[1, 2...");
}

}  // namespace
}  // namespace velmora
