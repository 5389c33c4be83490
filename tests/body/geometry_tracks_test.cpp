#include <gtest/gtest.h>

#include "body_fixtures.h"
#include "core/pyround.h"

namespace velmora::body {
namespace {

using testing::body_cfg;
using testing::body_section;
using testing::FRAME_H;
using testing::FRAME_W;
using testing::LogCapture;
using testing::Person;
using testing::Script;
using testing::scripted_factory;
using testing::TestDetector;

TestDetector make(const Json& cfg = body_cfg()) { return TestDetector(cfg, scripted_factory(std::make_shared<Script>())); }

// ---- candidate geometry ---------------------------------------------------------------------

// Shoulders at raw x 0.546875 / 0.453125 (exact in float): 60 px apart, midpoint 320 mirrored.
Person centred() {
  Person p(0.5);
  p.set(MP_LEFT_SHOULDER, 0.546875, 0.25).set(MP_RIGHT_SHOULDER, 0.453125, 0.25);
  p.set(MP_LEFT_HIP, 0.546875, 0.75).set(MP_RIGHT_HIP, 0.453125, 0.75);
  return p;
}

TEST(CandidateGeometry, CentringFacingMidpointAndYaw) {
  struct Case {
    const char* name;
    Person person;
    double center, facing, mid_x, mid_y, yaw;
  };
  // Hips both at raw x 0.6875 (mirrored 200): averaged in, centre x = (290+350+200+200)/4 = 260.
  const auto hips_left = [](std::optional<float> lv, std::optional<float> rv) {
    Person p = centred();
    p.set(MP_LEFT_HIP, 0.6875, 0.75).set(MP_RIGHT_HIP, 0.6875, 0.75).vis(MP_LEFT_HIP, lv).vis(MP_RIGHT_HIP, rv);
    return p;
  };
  const auto shoulders_at = [](double raw_mid) {
    Person p = centred();
    p.set(MP_LEFT_SHOULDER, raw_mid + 0.046875, 0.25).set(MP_RIGHT_SHOULDER, raw_mid - 0.046875, 0.25);
    p.vis(MP_LEFT_HIP, 0.1f);  // shoulders alone decide
    return p;
  };
  Person tilted = centred();
  tilted.set(MP_RIGHT_SHOULDER, 0.453125, 0.375);  // right shoulder 60 px lower: 45 degrees
  Person away = centred();
  away.set(MP_LEFT_SHOULDER, 0.453125, 0.25).set(MP_RIGHT_SHOULDER, 0.546875, 0.25);
  Person coincident = centred();
  coincident.set(MP_RIGHT_SHOULDER, 0.546875, 0.25);

  const Case cases[] = {
      {"centred and square", centred(), 1.0, 1.0, 320.0, 120.0, 0.0},
      {"both hips at exactly 0.5 count", hips_left(0.5f, 0.5f), 0.8125, 1.0, 320.0, 120.0, 0.0},
      {"one hip below 0.5: shoulders only", hips_left(0.5f, 0.49f), 1.0, 1.0, 320.0, 120.0, 0.0},
      {"a hip without visibility: shoulders only", hips_left(std::nullopt, 0.9f), 1.0, 1.0, 320.0, 120.0, 0.0},
      {"on the left edge (mirrored x 0)", shoulders_at(1.0), 0.0, 1.0, 0.0, 120.0, 0.0},
      {"on the right edge (mirrored x w)", shoulders_at(0.0), 0.0, 1.0, 640.0, 120.0, 0.0},
      {"outside the picture", shoulders_at(-0.25), 0.0, 1.0, 800.0, 120.0, 0.0},
      {"a quarter off centre", shoulders_at(0.75), 0.5, 1.0, 160.0, 120.0, 0.0},
      {"tilted by exactly yaw_span_deg", tilted, 1.0, 0.0, 320.0, 150.0, 45.0},
      {"facing away", away, 1.0, 0.0, 320.0, 120.0, 180.0},
      // Hips count: centre x = (290 + 290 + 290 + 350) / 4 = 305.
      {"coincident shoulders", coincident, 1.0 - 15.0 / 320.0, 1.0, 290.0, 120.0, 0.0},
  };
  const TestDetector d = make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CandidateGeometry g = d.candidate_geometry(c.person.slots(), FRAME_W, FRAME_H);
    EXPECT_NEAR(g.center_score, c.center, 1e-9);
    EXPECT_NEAR(g.facing_score, c.facing, 1e-9);
    EXPECT_NEAR(g.mid[0], c.mid_x, 1e-4);
    EXPECT_NEAR(g.mid[1], c.mid_y, 1e-4);
    EXPECT_NEAR(g.yaw_deg, c.yaw, 1e-9);
  }
}

TEST(CandidateGeometry, NegativeYawSpanClampsFacingToOne) {
  Json s = body_section();
  s["primary_selection"]["yaw_span_deg"] = -45.0;
  const TestDetector d = make(body_cfg(s));
  Person p = centred();
  p.set(MP_RIGHT_SHOULDER, 0.453125, 0.375);
  EXPECT_DOUBLE_EQ(d.candidate_geometry(p.slots(), FRAME_W, FRAME_H).facing_score, 1.0);
}

TEST(CandidateGeometry, BadInputRaises) {
  const TestDetector d = make();
  std::vector<ModelLandmark> short_list = centred().slots();
  short_list.pop_back();
  EXPECT_THROW(d.candidate_geometry(short_list, FRAME_W, FRAME_H), ValueError);
  EXPECT_THROW(d.candidate_geometry(centred().slots(), 0, FRAME_H), ValueError);

  Json zero = body_section();
  zero["primary_selection"]["yaw_span_deg"] = 0;
  EXPECT_THROW(make(body_cfg(zero)).candidate_geometry(centred().slots(), FRAME_W, FRAME_H), ValueError);
  Json missing = body_section();
  missing["primary_selection"].erase("yaw_span_deg");
  EXPECT_THROW(make(body_cfg(missing)).candidate_geometry(centred().slots(), FRAME_W, FRAME_H), ConfigError);
}

// ---- person tracks ---------------------------------------------------------------------------

TEST(PersonTracks, BoxOverlap) {
  struct Case {
    const char* name;
    std::array<double, 4> a, b;
    double iou;
  };
  const Case cases[] = {
      {"identical", {10, 10, 4, 4}, {10, 10, 4, 4}, 1.0},
      {"half shifted", {0, 0, 2, 2}, {1, 0, 2, 2}, 1.0 / 3.0},
      {"touching", {0, 0, 2, 2}, {2, 0, 2, 2}, 0.0},
      {"disjoint", {0, 0, 2, 2}, {10, 10, 2, 2}, 0.0},
      {"zero area", {0, 0, 0, 0}, {0, 0, 0, 0}, 0.0},
      {"contained", {0, 0, 4, 4}, {0, 0, 2, 2}, 0.25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(TestDetector::bbox_iou(c.a, c.b), c.iou);
  }
}

BodyCandidate box(double cx, double cy = 200, double w = 100, double h = 200) {
  BodyCandidate c;
  c.bbox_cx = cx;
  c.bbox_cy = cy;
  c.bbox_w = w;
  c.bbox_h = h;
  c.mid = {cx, cy - 50};
  return c;
}

TEST(PersonTracks, FirstCallNumbersTracksInCandidateOrder) {
  LogCapture logs;
  TestDetector d = make();
  std::vector<BodyCandidate> cands = {box(100), box(300), box(500)};
  d.update_tracks(cands, 1000);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(cands[i].track_id, static_cast<int>(i) + 1);
    EXPECT_EQ(cands[i].vel_pxps, 0.0);
    EXPECT_EQ(cands[i].scores.plant, 0.0);  // younger than min_track_age_ms
  }
  EXPECT_EQ(d.tracks_.size(), 3u);
  EXPECT_EQ(logs.count("Body track dt"), 0);
}

TEST(PersonTracks, SpeedIsSmoothedAndHeldOverTooShortSteps) {
  LogCapture logs;
  TestDetector d = make();
  std::vector<BodyCandidate> c = {box(100)};
  d.update_tracks(c, 0);
  c = {box(124)};  // midpoint moved 24 px in 100 ms: 240 px/s
  d.update_tracks(c, 100);
  const double alpha = 1.0 - std::exp(-100.0 / 200.0);
  EXPECT_NEAR(d.tracks_[0].velocity_ema, alpha * 240.0, 1e-9);
  EXPECT_DOUBLE_EQ(c[0].vel_pxps, py_round(alpha * 240.0, 1));
  EXPECT_EQ(c[0].track_id, 1);

  // A step of exactly min_dt_ms is not valid: speed held, position still taken over.
  const double held = d.tracks_[0].velocity_ema;
  c = {box(130)};
  d.update_tracks(c, 105);
  EXPECT_EQ(logs.count("Body track dt 5 ms <= min_dt_ms 5; holding velocity"), 1);
  EXPECT_DOUBLE_EQ(d.tracks_[0].velocity_ema, held);
  EXPECT_DOUBLE_EQ(d.tracks_[0].mid[0], 130.0);
  EXPECT_DOUBLE_EQ(d.tracks_[0].bbox[0], 130.0);
}

// Every too-short step is logged, also in a run of them and in empty cycles; the first call
// (no step yet) and valid steps log nothing.
TEST(PersonTracks, EveryShortStepIsLogged) {
  LogCapture logs;
  TestDetector d = make();
  std::vector<BodyCandidate> none;
  std::int64_t t = 0;
  d.update_tracks(none, t);
  EXPECT_EQ(logs.count("holding velocity"), 0);
  for (int i = 0; i < 100; ++i) d.update_tracks(none, t += 1);
  EXPECT_EQ(logs.count("Body track dt 1 ms <= min_dt_ms 5; holding velocity"), 100);
  d.update_tracks(none, t += 6);  // a valid step: no warning
  d.update_tracks(none, t += 1);
  EXPECT_EQ(logs.count("holding velocity"), 101);
}

TEST(PersonTracks, MatchingPrefersLargerOverlapThenOrder) {
  {
    SCOPED_TRACE("two candidates with equal overlap: the lower index takes the track");
    TestDetector d = make();
    std::vector<BodyCandidate> c = {box(100)};
    d.update_tracks(c, 0);
    c = {box(120), box(80)};  // both overlap track 1 equally
    d.update_tracks(c, 100);
    EXPECT_EQ(c[0].track_id, 1);
    EXPECT_EQ(c[1].track_id, 2);
  }
  {
    SCOPED_TRACE("one candidate over two tracks: larger overlap, then the older track");
    TestDetector d = make();
    std::vector<BodyCandidate> c = {box(100), box(180)};
    d.update_tracks(c, 0);
    c = {box(170)};
    d.update_tracks(c, 100);
    EXPECT_EQ(c[0].track_id, 2);
    d.tracks_[0].bbox = {110, 200, 100, 200};  // track 1 at 110, track 2 now at 170
    c = {box(140)};                            // 30 px from each: equal overlap
    d.update_tracks(c, 200);
    EXPECT_EQ(c[0].track_id, 1);
  }
  {
    SCOPED_TRACE("an overlap exactly at the threshold matches");
    Json s = body_section();
    s["primary_selection"]["iou_match_threshold"] = 1.0 / 3.0;
    TestDetector d = make(body_cfg(s));
    std::vector<BodyCandidate> c = {box(0, 0, 2, 2)};
    d.update_tracks(c, 0);
    c = {box(1, 0, 2, 2)};
    d.update_tracks(c, 100);
    EXPECT_EQ(c[0].track_id, 1);
    c = {box(2.01, 0, 2, 2)};
    d.update_tracks(c, 200);
    EXPECT_EQ(c[0].track_id, 2);
  }
}

TEST(PersonTracks, PlantScoreAfterWarmUp) {
  struct Case {
    const char* name;
    double velocity;
    std::int64_t age_ms;
    double plant;
  };
  // vel_span_pxps = 0.5 * 480 = 240; min_track_age_ms = 300.
  const Case cases[] = {
      {"still", 0.0, 1000, 1.0},        {"half the span", 120.0, 1000, 0.5},
      {"at the span", 240.0, 1000, 0.0}, {"beyond the span", 480.0, 1000, 0.0},
      {"exactly warm", 0.0, 300, 1.0},   {"one ms too young", 0.0, 299, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDetector d = make();
    BodyCandidate cand = box(100);
    d.tracks_.push_back({7, {cand.bbox_cx, cand.bbox_cy, cand.bbox_w, cand.bbox_h}, cand.mid, c.velocity,
                         10'000 - c.age_ms, 10'000});
    std::vector<BodyCandidate> cands = {cand};
    d.update_tracks(cands, 10'000);  // first call: no time step, the speed is held
    EXPECT_EQ(cands[0].track_id, 7);
    EXPECT_DOUBLE_EQ(cands[0].scores.plant, c.plant);
  }
}

TEST(PersonTracks, ExpiryAfterTtlAndRevivalBeforeIt) {
  TestDetector d = make();
  std::vector<BodyCandidate> c = {box(100)};
  d.update_tracks(c, 0);
  std::vector<BodyCandidate> none;
  d.update_tracks(none, 1000);  // exactly track_ttl_ms old: kept
  ASSERT_EQ(d.tracks_.size(), 1u);
  c = {box(100)};
  d.update_tracks(c, 1500);  // matched before expiry runs: revived
  EXPECT_EQ(c[0].track_id, 1);
  d.update_tracks(none, 2501);  // one ms past the ttl: dropped
  EXPECT_TRUE(d.tracks_.empty());
  c = {box(100)};
  d.update_tracks(c, 2600);
  EXPECT_EQ(c[0].track_id, 2);  // ids are never reused
}

}  // namespace
}  // namespace velmora::body
