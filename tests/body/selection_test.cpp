#include <gtest/gtest.h>

#include "body_fixtures.h"

namespace velmora::body {
namespace {

using testing::body_cfg;
using testing::body_section;
using testing::Script;
using testing::scripted_factory;
using testing::TestDetector;

// A candidate as the selection sees it: a track id and its (already rounded) scores.
// total = 0.4 center + 0.2 plant + 0.2 facing + 0.2 vis.
struct C {
  int track;
  double center, facing, vis, plant;
};
BodyCandidate cand(const C& c) {
  BodyCandidate b;
  b.track_id = c.track;
  b.scores.center = c.center;
  b.scores.facing = c.facing;
  b.scores.vis = c.vis;
  b.scores.plant = c.plant;
  return b;
}
const C strong(int id) { return {id, 1.0, 1.0, 0.9, 1.0}; }   // total 0.98
const C mid(int id) { return {id, 0.6, 0.6, 0.6, 0.6}; }      // total 0.6
const C leader(int id) { return {id, 0.75, 0.75, 0.75, 0.75}; }  // 0.75 = 0.6 + switch_margin
const C turned(int id) { return {id, 1.0, 0.2, 0.9, 1.0}; }   // facing below focus_exit
const C ineligible(int id) { return {id, 0.4, 1.0, 0.9, 1.0}; }  // centre below center_min

// One cycle of a script: the live tracks after the track update, the candidates, and the
// expected answer (the chosen candidate's track id, or 0 for none).
struct Cycle {
  std::int64_t ts;
  std::vector<int> live;
  std::vector<C> cands;
  int chosen_track;
  SelectAction action;
};

class Selection : public ::testing::Test {
 protected:
  explicit Selection(const Json& cfg = body_cfg()) : d(cfg, scripted_factory(std::make_shared<Script>())) {}
  void run(const std::vector<Cycle>& script) {
    for (std::size_t n = 0; n < script.size(); ++n) {
      const Cycle& c = script[n];
      SCOPED_TRACE("cycle " + std::to_string(n) + " at " + std::to_string(c.ts) + " ms");
      d.tracks_.clear();
      for (int id : c.live) d.tracks_.push_back({id, {}, {}, 0.0, 0, c.ts});
      std::vector<BodyCandidate> cands;
      for (const auto& x : c.cands) cands.push_back(cand(x));
      const auto sel = d.select_primary_pose(cands, c.ts);
      EXPECT_EQ(sel.action, c.action);
      if (c.chosen_track == 0) {
        EXPECT_FALSE(sel.chosen.has_value());
      } else {
        ASSERT_TRUE(sel.chosen.has_value());
        EXPECT_EQ(cands[*sel.chosen].track_id, c.chosen_track);
      }
    }
  }
  TestDetector d;
};

using A = SelectAction;

TEST_F(Selection, WritesGatesAndRoundedTotals) {
  std::vector<BodyCandidate> cands = {cand({1, 0.5, 0.5, 0.5, 0.0}), cand({2, 0.499, 1.0, 1.0, 1.0}),
                                      cand(leader(3))};
  d.tracks_ = {{1, {}, {}, 0, 0, 0}, {2, {}, {}, 0, 0, 0}, {3, {}, {}, 0, 0, 0}};
  d.select_primary_pose(cands, 0);
  EXPECT_TRUE(cands[0].eligible);  // centre exactly center_min, facing exactly focus_min
  EXPECT_DOUBLE_EQ(cands[0].scores.total, 0.4);
  EXPECT_FALSE(cands[1].eligible);
  EXPECT_DOUBLE_EQ(cands[1].scores.total, 0.8);  // 0.1996 + 0.2 + 0.2 + 0.2, rounded
  EXPECT_DOUBLE_EQ(cands[2].scores.total, 0.75);
}

TEST_F(Selection, IdleCases) {
  struct Case {
    const char* name;
    std::vector<C> cands;
    int chosen_track;
    A action;
  };
  const Case cases[] = {
      {"one eligible person", {strong(1)}, 1, A::select},
      {"none eligible", {ineligible(1), turned(2)}, 0, A::none},
      {"equal totals: the earlier one", {mid(4), mid(3)}, 4, A::select},
      {"the greater total wins", {mid(1), strong(2)}, 2, A::select},
      {"an empty list", {}, 0, A::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDetector fresh(body_cfg(), scripted_factory(std::make_shared<Script>()));
    std::vector<int> live;
    for (const auto& x : c.cands) live.push_back(x.track);
    for (int id : live) fresh.tracks_.push_back({id, {}, {}, 0.0, 0, 0});
    std::vector<BodyCandidate> cands;
    for (const auto& x : c.cands) cands.push_back(cand(x));
    const auto sel = fresh.select_primary_pose(cands, 0);
    EXPECT_EQ(sel.action, c.action);
    if (c.chosen_track != 0) {
      ASSERT_TRUE(sel.chosen.has_value());
      EXPECT_EQ(cands[*sel.chosen].track_id, c.chosen_track);
    } else {
      EXPECT_FALSE(sel.chosen.has_value());
    }
  }
}

TEST_F(Selection, FloorIsInclusiveAndBelowItNobodyIsChosen) {
  run({{0, {1}, {{1, 0.5, 0.5, 0.0, 0.0}}, 1, A::select}});  // total 0.3 == min_primary_score
  TestDetector fresh(body_cfg(), scripted_factory(std::make_shared<Script>()));
  fresh.tracks_ = {{1, {}, {}, 0, 0, 0}};
  std::vector<BodyCandidate> cands = {cand({1, 0.5, 0.5, 0.0, -0.01})};  // total 0.298
  EXPECT_EQ(fresh.select_primary_pose(cands, 0).action, A::none);
}

TEST_F(Selection, HeldWhileUndetectedUntilTheTrackExpires) {
  run({
      {0, {1}, {strong(1)}, 1, A::select},
      {100, {1, 2}, {strong(2)}, 0, A::hold},  // a stronger stranger cannot take over
      {200, {1, 2}, {ineligible(2)}, 0, A::hold},
      {300, {2}, {strong(2)}, 2, A::select},  // track 1 expired: acquire anew
  });
  EXPECT_EQ(d.primary_track_id_, 2);
}

TEST_F(Selection, EmptyListHoldsALivePrimary) {
  run({{0, {1}, {strong(1)}, 1, A::select}, {100, {1}, {}, 0, A::hold}, {200, {}, {}, 0, A::none}});
  EXPECT_FALSE(d.primary_track_id_.has_value());
}

TEST_F(Selection, ReleasedAfterFailingTheHoldTestForDisengageMs) {
  run({
      {0, {1, 2}, {strong(1), mid(2)}, 1, A::select},
      {100, {1, 2}, {turned(1), mid(2)}, 1, A::select},  // fails: release timer from 100
      {300, {1, 2}, {mid(2)}, 0, A::hold},                // hold cycles count towards it
      {599, {1, 2}, {turned(1), mid(2)}, 1, A::select},
      {600, {1, 2}, {turned(1), mid(2)}, 2, A::select},  // 500 ms: released, best eligible acquired
  });
  EXPECT_FALSE(d.disengage_since_.has_value());
}

TEST_F(Selection, ReleaseToNobody) {
  run({
      {0, {1}, {strong(1)}, 1, A::select},
      {100, {1}, {turned(1)}, 1, A::select},
      {600, {1}, {turned(1)}, 0, A::none},  // turned(1) is not eligible either
  });
}

TEST_F(Selection, RecoveryClearsTheReleaseTimer) {
  run({
      {0, {1}, {strong(1)}, 1, A::select},
      {100, {1}, {turned(1)}, 1, A::select},
      {400, {1}, {strong(1)}, 1, A::select},  // recovered: timer cleared
      {500, {1}, {turned(1)}, 1, A::select},  // fails again: timer from 500
      {900, {1}, {turned(1)}, 1, A::select},
      {1000, {1}, {turned(1)}, 0, A::none},
  });
}

TEST_F(Selection, ChallengerAtExactMarginSwitchesAfterExactDuration) {
  run({
      {0, {1, 2}, {mid(1)}, 1, A::select},
      {100, {1, 2}, {mid(1), leader(2)}, 1, A::select},  // armed at 100 (0.75 >= 0.6 + 0.15)
      {399, {1, 2}, {mid(1), leader(2)}, 1, A::select},
      {400, {1, 2}, {mid(1), leader(2)}, 2, A::select},  // 300 ms of leading
  });
  EXPECT_EQ(d.primary_track_id_, 2);
  EXPECT_FALSE(d.switch_candidate_id_.has_value());
}

TEST_F(Selection, ChallengerMissingOneCycleStartsAgain) {
  run({
      {0, {1, 2}, {mid(1)}, 1, A::select},
      {100, {1, 2}, {mid(1), leader(2)}, 1, A::select},  // armed
      {200, {1, 2}, {mid(1)}, 1, A::select},             // missing: dropped
      {300, {1, 2}, {mid(1), leader(2)}, 1, A::select},  // armed again at 300
      {500, {1, 2}, {mid(1), leader(2)}, 1, A::select},  // 400 ms since first arming, 200 since rearming
      {600, {1, 2}, {mid(1), leader(2)}, 2, A::select},
  });
}

TEST_F(Selection, HoldCycleDoesNotDropAChallenge) {
  run({
      {0, {1, 2}, {mid(1)}, 1, A::select},
      {100, {1, 2}, {mid(1), leader(2)}, 1, A::select},
      {200, {1, 2}, {leader(2)}, 0, A::hold},
      {400, {1, 2}, {mid(1), leader(2)}, 2, A::select},
  });
}

TEST_F(Selection, NoSwitchingDuringTheReleaseTime) {
  run({
      {0, {1, 2}, {mid(1)}, 1, A::select},
      {100, {1, 2}, {mid(1), leader(2)}, 1, A::select},          // armed
      {200, {1, 2}, {{1, 0.6, 0.2, 0.6, 0.6}, leader(2)}, 1, A::select},  // primary fails: challenge dropped
      {500, {1, 2}, {{1, 0.6, 0.2, 0.6, 0.6}, leader(2)}, 1, A::select},
      {700, {1, 2}, {{1, 0.6, 0.2, 0.6, 0.6}, leader(2)}, 2, A::select},  // released, 2 acquired
  });
}

TEST_F(Selection, ArmingAndSwitchingNeverInOneCall) {
  Json s = body_section();
  s["primary_selection"]["switch_duration_ms"] = 0;
  TestDetector zero(body_cfg(s), scripted_factory(std::make_shared<Script>()));
  auto step = [&](std::int64_t ts, std::vector<C> cs) {
    zero.tracks_ = {{1, {}, {}, 0, 0, 0}, {2, {}, {}, 0, 0, 0}};
    std::vector<BodyCandidate> b;
    for (auto& x : cs) b.push_back(cand(x));
    const auto sel = zero.select_primary_pose(b, ts);
    return b[*sel.chosen].track_id;
  };
  EXPECT_EQ(step(0, {mid(1)}), 1);
  EXPECT_EQ(step(100, {mid(1), leader(2)}), 1);
  EXPECT_EQ(step(200, {mid(1), leader(2)}), 2);
}

TEST_F(Selection, AcquireAndSwitchResetTheLandmarkFilters) {
  const std::vector<PixelKeypoint> a = {{10, 10, 0.9}};
  const std::vector<PixelKeypoint> b = {{200, 200, 0.9}};
  auto passes_unchanged = [&](std::int64_t ts) {
    auto [px, z] = d.smooth_keypoints(b, {0.0}, ts);
    return px[0][0] == 200.0;
  };
  // Prime the filters, then run a cycle; a reset makes the next value pass through unchanged.
  auto primed_then = [&](std::int64_t ts, const std::vector<int>& live, const std::vector<C>& cs) {
    d.smooth_keypoints(a, {0.0}, ts - 50);
    d.tracks_.clear();
    for (int id : live) d.tracks_.push_back({id, {}, {}, 0.0, 0, ts});
    std::vector<BodyCandidate> cands;
    for (const auto& x : cs) cands.push_back(cand(x));
    d.select_primary_pose(cands, ts);
    return passes_unchanged(ts);
  };
  EXPECT_TRUE(primed_then(1000, {1}, {ineligible(1)}));           // failed acquisition still resets
  EXPECT_TRUE(primed_then(2000, {1, 2}, {mid(1)}));               // acquisition
  EXPECT_FALSE(primed_then(3000, {1, 2}, {mid(1), leader(2)}));   // engaged: no reset
  EXPECT_FALSE(primed_then(3100, {1, 2}, {mid(1), leader(2)}));   // challenged: no reset
  EXPECT_TRUE(primed_then(3400, {1, 2}, {mid(1), leader(2)}));    // switch
}

}  // namespace
}  // namespace velmora::body
