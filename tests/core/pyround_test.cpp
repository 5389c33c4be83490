#include "core/pyround.h"

#include <cmath>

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

}  // namespace
}  // namespace velmora
