#include "core/pyround.h"

#include <cfenv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace velmora {

double py_round_exact(double x, int ndigits) {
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

double py_round(double x, int ndigits) {
  // When x * 10^n lies clearly away from a half-way point (further than its rounding error could
  // reach), the nearest whole number of the computed product is the one the exact product rounds
  // to, and dividing it by the exact power of ten gives the double nearest the decimal result,
  // which is what the exact route returns.
  static constexpr double POW10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
  if (ndigits < 0 || ndigits > 8 || !std::isfinite(x)) return py_round_exact(x, ndigits);
  const double p = POW10[ndigits];
  const double y = x * p;
  if (!(std::fabs(y) < 4503599627370496.0)) return py_round_exact(x, ndigits);  // 2^52
  const double whole = std::floor(y);
  const double frac = y - whole;
  // The product's error and that of `frac` together stay below |y| * 2^-52.
  if (std::fabs(frac - 0.5) <= std::fabs(y) * 0x1p-51) return py_round_exact(x, ndigits);
  const double r = frac < 0.5 ? whole : whole + 1.0;
  if (r == 0.0) return std::copysign(0.0, x);
  return r / p;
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
