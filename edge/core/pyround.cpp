#include "core/pyround.h"

#include <cfenv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace velmora {

double py_round(double x, int ndigits) {
  if (!std::isfinite(x)) return x;
  if (ndigits >= 0) {
    if (ndigits > 330) return x;
    // glibc's printf rounds the exact binary value to the requested digits, ties to even,
    // which is exactly what CPython's round() does through its correctly rounded dtoa.
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.*f", ndigits, x);
    return std::strtod(buf, nullptr);
  }
  if (ndigits < -308) return std::copysign(0.0, x);
  // Negative digits: round x / 10^k to a whole number, ties to even, and scale back.
  double pow10 = std::pow(10.0, -ndigits);
  double y = std::nearbyint(x / pow10);  // default rounding mode is to-nearest-even
  double r = y * pow10;
  return r == 0.0 ? std::copysign(0.0, x) : r;
}

std::int64_t py_round_int(double x) {
  if (!std::isfinite(x)) throw std::domain_error("cannot round a non-finite value to a whole number");
  return static_cast<std::int64_t>(std::nearbyint(x));
}

double py_mod(double a, double b) {
  double r = std::fmod(a, b);
  if (r != 0.0 && ((r < 0.0) != (b < 0.0))) r += b;
  return r == 0.0 ? std::copysign(0.0, b) : r;
}

}  // namespace velmora
