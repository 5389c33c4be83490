#pragma once
// Conversions every live-message builder shares: numbers that never carry NaN or Infinity,
// rounding to a fixed number of places (halves to even on the exact double), text that is always
// valid UTF-8, and the common {type, ts, payload} envelope.
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.h"
#include "core/pyround.h"

namespace velmora::server {

// A measured number as it goes on the wire: NaN and infinities become null.
inline Json wire_number(double v) { return number_or_null(v); }

// py_round(x, places) with a fast path: the live messages round a few hundred values per
// message, and py_round's exact decimal conversion costs about 0.2 us each. When x * 10^places
// lies clearly away from a half-way point (further than its rounding error could reach), the
// nearest whole number of the computed product is the one the exact product rounds to, and
// dividing it by the exact power of ten gives the double nearest the decimal result, which is
// what py_round returns. Near a half-way point, and for large or unusual inputs, py_round
// decides.
inline double round_places(double x, int places) {
  static constexpr double POW10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
  if (places < 0 || places > 8 || !std::isfinite(x)) return py_round(x, places);
  const double p = POW10[places];
  const double y = x * p;
  if (!(std::fabs(y) < 4503599627370496.0)) return py_round(x, places);  // 2^52
  const double whole = std::floor(y);
  const double frac = y - whole;
  // The product's error and that of `frac` together stay below |y| * 2^-52.
  if (std::fabs(frac - 0.5) <= std::fabs(y) * 0x1p-51) return py_round(x, places);
  const double r = frac < 0.5 ? whole : whole + 1.0;
  if (r == 0.0) return std::copysign(0.0, x);
  return r / p;
}

// Rounded to `places` decimals the way Python's round() does (ties to even, decided on the
// exact binary value), then as wire_number.
inline Json wire_round(double v, int places) { return number_or_null(round_places(v, places)); }

// [items...] built in place (an initializer list would copy every element).
template <class... T>
Json wire_array(T&&... items) {
  Json::array_t arr;
  arr.reserve(sizeof...(items));
  (arr.emplace_back(std::forward<T>(items)), ...);
  return Json(std::move(arr));
}

// The text unchanged when it is valid UTF-8; otherwise each byte that does not start a valid
// sequence is replaced by U+FFFD, so a serialiser never meets invalid text.
std::string wire_text(std::string_view text);

// {type, ts, payload}: the envelope of every message without extra envelope keys.
Json envelope(const char* type, std::int64_t ts, Json payload);

}  // namespace velmora::server
