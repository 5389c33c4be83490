#include "core/json.h"

#include <cmath>
#include <string>
#include <vector>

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

// Objects keep nlohmann::ordered_json's behaviour on every size, below and above the size where
// they start indexing their keys: insertion order, the last value of a duplicate key at its first
// key's place, order-sensitive equality, order kept through erasing.
TEST(JsonObjects, BehaveAsOrderedJsonAtEverySize) {
  struct Case {
    std::string name;
    std::string text;
  };
  std::vector<Case> cases = {
      {"empty", "{}"},
      {"duplicate keys", R"({"b":1,"a":2,"b":3,"c":{"x":1,"x":[2]},"a":null})"},
      {"nested", R"({"z":{"y":{"x":[{"w":1,"v":2}]}},"a":0})"},
  };
  for (int n : {8, 9, 17, 1000, 20000}) {
    // Keys in an order far from sorted, a few repeated near the end.
    std::string text = "{";
    for (int i = 0; i < n; ++i) text += "\"k" + std::to_string((i * 7919) % n) + "\":" + std::to_string(i) + ",";
    text += "\"k" + std::to_string(n / 2) + "\":\"again\",\"k0\":[]}";
    cases.push_back({"n=" + std::to_string(n), text});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json ours = parse_json(c.text);
    nlohmann::ordered_json theirs = nlohmann::ordered_json::parse(c.text);
    EXPECT_EQ(ours.dump(), theirs.dump());
    EXPECT_EQ(ours.size(), theirs.size());
    for (const auto& [key, value] : theirs.items()) {
      ASSERT_TRUE(ours.contains(key)) << key;
      EXPECT_EQ(ours.at(key).dump(), value.dump());
    }
    EXPECT_FALSE(ours.contains("absent"));
    // Erase every third key: the others keep their order and are still found.
    std::vector<std::string> keys;
    for (const auto& [key, value] : theirs.items()) keys.push_back(key);
    for (std::size_t i = 0; i < keys.size(); i += 3) {
      EXPECT_EQ(ours.erase(keys[i]), theirs.erase(keys[i]));
    }
    EXPECT_EQ(ours.dump(), theirs.dump());
    for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(ours.contains(keys[i]), i % 3 != 0) << keys[i];
    // Keys added after erasing go last; operator[] on a known key keeps its place.
    ours["new"] = 1;
    theirs["new"] = 1;
    if (keys.size() > 1) {
      ours[keys[1]] = "changed";
      theirs[keys[1]] = "changed";
    }
    Json copy = ours;
    EXPECT_EQ(copy, ours);
    EXPECT_EQ(copy.dump(), theirs.dump());
  }
  EXPECT_NE(parse_json(R"({"a":1,"b":2})"), parse_json(R"({"b":2,"a":1})"));
  Json built = {{"z", 1}, {"a", 2}, {"z", 3}};
  nlohmann::ordered_json built_theirs = {{"z", 1}, {"a", 2}, {"z", 3}};
  EXPECT_EQ(built.dump(), built_theirs.dump());
}

}  // namespace
}  // namespace velmora
