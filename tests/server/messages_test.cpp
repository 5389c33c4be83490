// The stateless messages (status, theme_changed) and the text guard every builder uses.
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "core/pyround.h"

#include "server/live_fixture.h"
#include "server/messages.h"
#include "server/wire_values.h"

namespace velmora::server {
namespace {


TEST(StatusMessage, Golden) {
  EXPECT_GOLDEN(build_status(true, false, 1700000000000),
                R"({"type": "status", "ts": 1700000000000,
                    "payload": {"runtime": {"camera_ok": true, "ptz_connected": false}}})");
  // The hub's greeting to a new connection.
  EXPECT_GOLDEN(build_status(false, false, 5),
                R"({"type": "status", "ts": 5, "payload": {"runtime": {"camera_ok": false, "ptz_connected": false}}})");
}

TEST(ThemeChangedMessage, PassesTheLoadedThemeThrough) {
  const Json package = parse_json(R"({"schema": 1, "name": "Dusk", "description": "Dark blue"})");
  const Json tokens = parse_json(R"({"ui": {"bg": "#001"}, "cursor": {"size": 48}})");
  const Json assets = parse_json(R"({"fonts": [{"family": "Inter", "url": "/api/themes/dusk/fonts/a.woff2"}],
                                    "images": {}})");
  const Json msg = build_theme_changed("dusk", package, tokens, assets, 99);
  EXPECT_GOLDEN(msg, R"({"type": "theme_changed", "ts": 99, "payload": {"visual_theme": "dusk",
      "package": {"schema": 1, "name": "Dusk", "description": "Dark blue"},
      "tokens": {"ui": {"bg": "#001"}, "cursor": {"size": 48}},
      "assets": {"fonts": [{"family": "Inter", "url": "/api/themes/dusk/fonts/a.woff2"}], "images": {}}}})");
}

TEST(WireText, KeepsValidUtf8AndReplacesWhatIsNot) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"ascii", "open_palm", "open_palm"},
      {"multi-byte", "Gr\xC3\xBC\xC3\x9F \xE2\x9C\x8B \xF0\x9F\x91\x8B", "Gr\xC3\xBC\xC3\x9F \xE2\x9C\x8B \xF0\x9F\x91\x8B"},
      {"stray continuation byte", "a\x80" "b", "a" + fffd + "b"},
      {"truncated sequence at the end", "ab\xE2\x9C", "ab" + fffd + fffd},
      {"overlong slash", "\xC0\xAF", fffd + fffd},
      {"surrogate half", "\xED\xA0\x80", fffd + fffd + fffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = wire_text(c.in);
    EXPECT_EQ(got, c.out);
    EXPECT_NO_THROW(Json(got).dump(-1, ' ', false, Json::error_handler_t::strict));
  }
}

TEST(RoundPlaces, AgreesWithPythonRoundingEverywhere) {
  // Ties and near-ties on the exact binary value, signed zeros, and values past the fast path.
  const std::vector<double> fixed = {0.25, 0.35, 0.45, -0.25, 12.25, 2.675, 12.345, 137.25, 0.5, 1.5, 2.5, -2.5,
                                     1e15 + 0.5, 4.5e15, -0.04, -0.0, 0.0, 1e-300, 0.0005, 0.12345, 2.6908328,
                                     655.7999999999999, 1179.95, -0.123456, 0.98764};
  for (double x : fixed) {
    for (int places = 0; places <= 8; ++places) {
      const double want = py_round(x, places);
      const double got = round_places(x, places);
      EXPECT_EQ(got, want) << x << " to " << places;
      EXPECT_EQ(std::signbit(got), std::signbit(want)) << x << " to " << places;
    }
  }
  // Random values across the magnitudes the messages carry, and exact halves of each place.
  std::mt19937_64 rng(20261221);
  std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
  std::uniform_int_distribution<int> exponent(-6, 5);
  std::uniform_int_distribution<int> digits(0, 8);
  int mismatches = 0;
  for (int i = 0; i < 200000; ++i) {
    const int places = digits(rng);
    double x = mantissa(rng) * std::pow(10.0, exponent(rng));
    if (i % 4 == 0) x = (std::round(x * std::pow(10.0, places)) + 0.5) / std::pow(10.0, places);
    if (round_places(x, places) != py_round(x, places)) ++mismatches;
  }
  EXPECT_EQ(mismatches, 0);
  EXPECT_TRUE(std::isnan(round_places(std::nan(""), 2)));
}

}  // namespace
}  // namespace velmora::server
