#pragma once
// Shared inputs of the interaction engine tests: an epoch-like clock, a hand builder and a
// capture of the log lines the engines write.
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include <spdlog/sinks/ostream_sink.h>

#include "core/coords.h"
#include "core/logging.h"
#include "tracking/hand_result.h"

namespace velmora::interaction::testing {

// Frame times are epoch milliseconds in the product; tests start there too, never at 0.
inline constexpr std::int64_t T0 = 1'766'300'000'000;

// A hand with every point at `centre` (so the palm centre is `centre`), the index fingertip at
// `tip` when given.
inline tracking::HandLandmarks make_hand(Vec2 centre, std::optional<Vec2> tip = std::nullopt) {
  tracking::HandLandmarks lm{};
  for (auto& p : lm) p = {centre[0], centre[1], 0.0};
  if (tip) lm[tracking::INDEX_TIP] = {(*tip)[0], (*tip)[1], 0.0};
  return lm;
}

// Collects every log line written while it lives (one shared sink, added once).
class LogCapture {
 public:
  LogCapture() {
    static const bool added = [] {
      add_log_sink(std::make_shared<spdlog::sinks::ostream_sink_mt>(stream(), true));
      return true;
    }();
    (void)added;
    stream().str("");
  }
  std::string text() const { return stream().str(); }
  bool contains(const std::string& s) const { return text().find(s) != std::string::npos; }
  std::size_t count(const std::string& s) const {
    const std::string t = text();
    std::size_t n = 0;
    for (auto pos = t.find(s); pos != std::string::npos; pos = t.find(s, pos + 1)) ++n;
    return n;
  }

 private:
  static std::ostringstream& stream() {
    static std::ostringstream s;
    return s;
  }
};

}  // namespace velmora::interaction::testing
