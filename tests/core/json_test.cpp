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

}  // namespace
}  // namespace velmora
