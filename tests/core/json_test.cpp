#include "core/json.h"

#include <cmath>

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(JsonHelpers, StrictPathNamesTheMissingKeyAndTheWrongStep) {
  Json cfg = Json::parse(R"({"roi": {"min_size_frac": 0.2}, "flat": 3})");
  EXPECT_EQ(json_path(cfg, "roi.min_size_frac").get<double>(), 0.2);
  try {
    json_path(cfg, "roi.max_size_frac", "tuning.json");
    FAIL() << "expected ConfigError";
  } catch (const ConfigError& e) {
    EXPECT_NE(std::string(e.what()).find("'roi.max_size_frac'"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("tuning.json"), std::string::npos);
  }
  EXPECT_THROW(json_path(cfg, "flat.x"), WrongTypeError);
  EXPECT_THROW(json_number(cfg["roi"], "missing"), ConfigError);
  EXPECT_THROW(json_bool(cfg, "flat"), WrongTypeError);
  EXPECT_EQ(json_int(cfg, "flat"), 3);
}

TEST(JsonHelpers, WireTextNeverCarriesNanOrInvalidUtf8) {
  Json msg = Json::object();
  msg["a"] = NAN;
  msg["b"] = INFINITY;
  msg["c"] = number_or_null(std::optional<double>());
  msg["d"] = std::string("caf\xC3\xA9 \xFF");
  EXPECT_EQ(to_wire(msg), "{\"a\":null,\"b\":null,\"c\":null,\"d\":\"caf\xC3\xA9 \xEF\xBF\xBD\"}");
}

TEST(JsonHelpers, FileTextIsIndentedAsciiWithTrailingNewlineAndKeepsOrder) {
  Json v = Json::object();
  v["z"] = 1;
  v["a"] = "\xC3\xA9";
  EXPECT_EQ(to_file_text(v), "{\n  \"z\": 1,\n  \"a\": \"\\u00e9\"\n}\n");
}

TEST(JsonHelpers, ParseErrorsSayWhere) {
  try {
    parse_json("{\"a\": ", "x.json");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("x.json"), std::string::npos);
  }
}

// Arrays and objects opened by turns, `depth` of them, around one number.
std::string nested(int depth) {
  std::string open, close;
  for (int i = 0; i < depth; ++i) {
    open += i % 2 ? "{\"k\":" : "[";
    close.insert(0, i % 2 ? "}" : "]");
  }
  return open + "1" + close;
}

TEST(JsonHelpers, NestingBeyondTheLimitIsRefusedWhileReading) {
  struct Case {
    int depth;
    bool read;
  };
  for (const Case& c : std::vector<Case>{{0, true}, {1, true}, {MAX_JSON_DEPTH - 1, true}, {MAX_JSON_DEPTH, true},
                                         {MAX_JSON_DEPTH + 1, false}, {80'000, false}}) {
    SCOPED_TRACE(c.depth);
    if (c.read) {
      EXPECT_EQ(to_wire(parse_json(nested(c.depth))), nested(c.depth));
    } else {
      try {
        parse_json(nested(c.depth), "the request body");
        FAIL() << "read";
      } catch (const JsonLimitError& e) {
        EXPECT_EQ(std::string(e.what()), "JSON nested more than " + std::to_string(MAX_JSON_DEPTH) +
                                             " levels deep in the request body is not read");
      }
    }
  }
  // Brackets inside texts (escaped quotes among them) are no nesting.
  const std::string brackets(2 * MAX_JSON_DEPTH, '[');
  const std::string text = R"({"a": "\")" + brackets + R"(", "b": [")" + brackets + R"("]})";
  EXPECT_EQ(parse_json(text)["b"][0], brackets);
}

TEST(JsonHelpers, NumbersBeyondADoubleAreRefusedAndTheRestReadsAsBefore) {
  for (const char* text : {"1e999", "[-1e999]", "{\"audio_volume\": 1e999}"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(parse_json(text), JsonLimitError);
  }
  EXPECT_EQ(parse_json("[1e308, -1e-999, 18446744073709551615]").dump(), "[1e+308,-0.0,18446744073709551615]");
  EXPECT_EQ(parse_json(R"({"z": 1, "a": {"y": 2, "b": 3}})").dump(), R"({"z":1,"a":{"y":2,"b":3}})");
  try {
    parse_json("{", "x.json");
    FAIL();
  } catch (const JsonLimitError&) {
    FAIL() << "a syntax error is not a limit";
  } catch (const ValueError&) {
  }
}

}  // namespace
}  // namespace velmora
