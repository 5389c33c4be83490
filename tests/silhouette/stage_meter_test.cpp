// The stage meter on an injected monotonic clock.
#include <gtest/gtest.h>

#include "silhouette/stage_meter.h"

namespace velmora::silhouette {
namespace {

// The function from fn() reads `now` through `this`, so a test moves the meter's time by changing
// the field. The clock must outlive the meter and stay where it is, hence it is declared first in
// each test.
struct Clock {
  double now = 100.0;
  std::function<double()> fn() {
    return [this] { return now; };
  }
};

TEST(StageMeter, NeverTickedReadsNone) {
  Clock c;
  StageMeter m(c.fn());
  // Before the first tick there is no reading at all, as distinct from a reading that says not
  // running.
  EXPECT_FALSE(m.read().has_value());
}

TEST(StageMeter, OneTickHalfASecondAgo) {
  Clock c;
  StageMeter m(c.fn());
  m.tick(2, 1, 12.34);
  c.now += 0.5;
  const auto r = m.read();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->running);
  EXPECT_EQ(r->cycles_total, 1);
  EXPECT_EQ(r->cycles_per_s, 1);
  EXPECT_EQ(r->in_per_s, 2);
  EXPECT_EQ(r->out_per_s, 1);
  // The tick's 12.34 ms is read back rounded to one decimal.
  EXPECT_DOUBLE_EQ(*r->ms_mean, 12.3);
  EXPECT_DOUBLE_EQ(*r->ms_max, 12.3);
  // Comparing the dumped text pins the order of the keys as well as their values.
  EXPECT_EQ(r->to_json().dump(),
            R"({"running":true,"cycles_total":1,"cycles_per_s":1,"in_per_s":2,"out_per_s":1,"ms_mean":12.3,"ms_max":12.3})");
}

TEST(StageMeter, MeanAndMaxOverTheWindowAndFractionalCountsTruncate) {
  Clock c;
  StageMeter m(c.fn());
  m.tick(2.9, 1.9, 12.0);
  c.now += 0.1;
  m.tick(1, 1, 15.0);
  c.now += 0.1;
  m.tick(1, 0, 18.0);
  const auto r = m.read();
  ASSERT_TRUE(r);
  // The inputs add up to 2.9 + 1 + 1 = 4.9 and the outputs to 1.9 + 1 + 0 = 2.9; rounding would
  // give 5 and 3.
  EXPECT_EQ(r->in_per_s, 4);
  EXPECT_EQ(r->out_per_s, 2);
  EXPECT_DOUBLE_EQ(*r->ms_mean, 15.0);
  EXPECT_DOUBLE_EQ(*r->ms_max, 18.0);
}

TEST(StageMeter, WindowEdgesAndStaleness) {
  struct Case {
    const char* name;
    double age_s;
    bool running;
    std::int64_t cycles_per_s;
  };
  // Two limits are at work, both inclusive: 1 s for the window and 2 s for running. Between them
  // the stage runs with zero rates. These ages and the start of 100.0 are exact in binary, so the
  // edge cases fall exactly on the edge.
  const Case cases[] = {
      {"exactly one window old is inside", 1.0, true, 1},
      {"1.5 s old: running with an empty window", 1.5, true, 0},
      {"exactly 2.0 s old still runs", 2.0, true, 0},
      {"3.0 s old is not running", 3.0, false, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Clock c;
    StageMeter m(c.fn());
    m.tick(1, 1, 5.0);
    c.now += k.age_s;
    const auto r = m.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->running, k.running);
    EXPECT_EQ(r->cycles_total, 1);
    if (k.running) {
      EXPECT_EQ(r->cycles_per_s, k.cycles_per_s);
      if (k.cycles_per_s == 0) {
        EXPECT_FALSE(r->ms_mean);
        EXPECT_FALSE(r->ms_max);
        EXPECT_TRUE(r->to_json()["ms_mean"].is_null());
      }
    } else {
      // A stale reading carries only the total and the age of the last tick; rates and times are
      // left out of the JSON.
      EXPECT_DOUBLE_EQ(*r->last_seen_s, 3.0);
      EXPECT_EQ(r->to_json().dump(), R"({"running":false,"cycles_total":1,"last_seen_s":3.0})");
    }
  }
}

TEST(StageMeter, RingKeepsTheNewest512AndTotalsNeverReset) {
  Clock c;
  StageMeter m(c.fn());
  // The clock stands still, so all 600 ticks are inside the window and only the ring's size limits
  // the rate to 512; the total is counted apart from the ring.
  for (int i = 0; i < 600; ++i) m.tick(1, 1, 1.0);
  auto r = m.read();
  EXPECT_EQ(r->cycles_per_s, 512);
  EXPECT_EQ(r->cycles_total, 600);
  // Ten seconds put every earlier tick outside the window, so the next one counts alone while the
  // total goes on to 601.
  c.now += 10.0;
  m.tick(1, 1, 1.0);
  r = m.read();
  EXPECT_TRUE(r->running);
  EXPECT_EQ(r->cycles_total, 601);
  EXPECT_EQ(r->cycles_per_s, 1);
}

}  // namespace
}  // namespace velmora::silhouette
