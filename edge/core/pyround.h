#pragma once
// Rounding with Python's round() semantics, used wherever a value is rounded for a message,
// a file or a pixel size: ties go to the even neighbour, decided on the exact binary value
// (so 2.675 rounds to 2.67, because the double nearest 2.675 lies just below it).
#include <cstdint>

namespace velmora {

// round(x, ndigits) for ndigits >= 0 and < 0; NaN and infinities pass through unchanged. Fast:
// values clearly away from a half-way point are rounded arithmetically, and only near-ties (and
// large or unusual inputs) take the exact decimal route of py_round_exact.
double py_round(double x, int ndigits);

// The same through an exact decimal conversion (about 0.2 us a call).
double py_round_exact(double x, int ndigits);

// round(x) to a whole number, ties to even. x must be finite and within the int64 range.
std::int64_t py_round_int(double x);

// Python's floor modulo: the result has the sign of the divisor (-1 % 360 == 359).
double py_mod(double a, double b);

}  // namespace velmora
