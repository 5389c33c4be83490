#include "core/pyround.h"

#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace velmora {
namespace {

struct Case {
  double x;
  int n;
  double expected;
};

TEST(PyRound, MatchesPythonIncludingTiesAndBinaryRepresentation) {
  // Expected values are what CPython's round(x, n) gives.
  const Case cases[] = {
      {0.5, 0, 0.0},      {1.5, 0, 2.0},      {2.5, 0, 2.0},     {-0.5, 0, -0.0},  {-1.5, 0, -2.0},
      {0.125, 2, 0.12},   {0.375, 2, 0.38},   {2.675, 2, 2.67},  {1.005, 2, 1.0},  {0.0005, 3, 0.001},
      {1234.5678, 1, 1234.6}, {-2.675, 2, -2.67}, {1e-20, 3, 0.0}, {123.456, 5, 123.456},
      {1250.0, -2, 1200.0}, {1350.0, -2, 1400.0}, {-1250.0, -2, -1200.0}, {0.1 + 0.2, 1, 0.3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "round(" << c.x << ", " << c.n << ")");
    double r = py_round(c.x, c.n);
    EXPECT_EQ(r, c.expected);
    EXPECT_EQ(std::signbit(r), std::signbit(c.expected));
  }
  EXPECT_TRUE(std::isnan(py_round(NAN, 2)));
  EXPECT_EQ(py_round(INFINITY, 2), INFINITY);
}

TEST(PyRound, WholeNumbersTieToEven) {
  EXPECT_EQ(py_round_int(0.5), 0);
  EXPECT_EQ(py_round_int(1.5), 2);
  EXPECT_EQ(py_round_int(2.5), 2);
  EXPECT_EQ(py_round_int(-2.5), -2);
  EXPECT_EQ(py_round_int(2.5000001), 3);
  EXPECT_THROW(py_round_int(NAN), std::domain_error);
}

TEST(PyMod, HasTheSignOfTheDivisor) {
  EXPECT_EQ(py_mod(-1.0, 360.0), 359.0);
  EXPECT_EQ(py_mod(370.0, 360.0), 10.0);
  EXPECT_EQ(py_mod(1.0, -360.0), -359.0);
  EXPECT_EQ(py_mod(-720.0, 360.0), 0.0);
}

TEST(PyRound, FastPathAgreesWithTheExactRouteEverywhere) {
  // Ties and near-ties on the exact binary value, signed zeros, and values past the fast path.
  const std::vector<double> fixed = {0.25, 0.35, 0.45, -0.25, 12.25, 2.675, 12.345, 137.25, 0.5, 1.5, 2.5, -2.5,
                                     1e15 + 0.5, 4.5e15, -0.04, -0.0, 0.0, 1e-300, 0.0005, 0.12345, 2.6908328,
                                     655.7999999999999, 1179.95, -0.123456, 0.98764};
  for (double x : fixed) {
    for (int places = 0; places <= 8; ++places) {
      const double want = py_round_exact(x, places);
      const double got = py_round(x, places);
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
    if (py_round(x, places) != py_round_exact(x, places)) ++mismatches;
  }
  EXPECT_EQ(mismatches, 0);
  EXPECT_TRUE(std::isnan(py_round(std::nan(""), 2)));
}

}  // namespace
}  // namespace velmora
