/*
 * Drives a pose gate with timestamped synthetic hands and checks when a raw per-frame reading
 * becomes the reported hand_state. A pose is confirmed from "none" after enter_ms, released after
 * exit_ms of other readings or after hold_grace_ms without a hand, and a change of pose goes
 * through "none". Frames must be fed in time order, since the gate carries its timers and splay
 * flag from one update to the next. Tests that care only about the raw reading set enter_ms to 0.
 */
#include "palm/pose_gate.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "palm/hand_builder.h"

namespace velmora::palm {
namespace {

using testing::EPOCH_MS;
using testing::HandBuilder;

// The gap between the two fan angles is the hysteresis band; tests use 24.5 degrees to land inside
// it, where the flag keeps its earlier value.
Json gate_cfg() {
  return Json{{"extension_threshold", 0.5}, {"enter_ms", 150},          {"exit_ms", 200},
              {"hold_grace_ms", 300},       {"splay_fan_enter_deg", 26.0}, {"splay_fan_exit_deg", 23.0}};
}

// Drives one gate along a timeline of frames.
struct Script {
  PoseGate gate{gate_cfg()};
  std::int64_t now = EPOCH_MS;
  PoseResult at(std::int64_t t_rel, const std::vector<Vec3>& hand) {
    now = EPOCH_MS + t_rel;
    // Callers pass temporaries as hand, so the view is good only until this call returns.
    return gate.update(LandmarkSpan(hand), true, now, 1.0);
  }
  PoseResult lost(std::int64_t t_rel) {
    now = EPOCH_MS + t_rel;
    return gate.update(std::nullopt, false, now, 1.0);
  }
};

const std::vector<Vec3> POINTING = HandBuilder().pointing().build();
const std::vector<Vec3> OPEN = HandBuilder().open().build();
const std::vector<Vec3> SPLAYED = HandBuilder().open().splayed().build();
const std::vector<Vec3> FIST = HandBuilder().fist().build();

// A palm whose fan angle the test controls exactly: the pinky tip turned about the wrist.
std::vector<Vec3> palm_with_fan(double fan_deg) {
  auto lm = HandBuilder().open().build();
  const Vec3 w = lm[WRIST];
  const double len = 0.19;
  // Half the fan goes to either side of vertical: 24.5 degrees puts the tips 12.25 degrees left
  // and right of the wrist, still high enough above their knuckles to read as extended.
  const double a = (fan_deg / 2.0) * std::numbers::pi / 180.0;
  lm[INDEX_TIP] = {w[0] - len * std::sin(a), w[1] - len * std::cos(a), 0.0};
  lm[PINKY_TIP] = {w[0] + len * std::sin(a), w[1] - len * std::cos(a), 0.0};
  return lm;
}

TEST(PoseGate, SyntheticHandsReadAsTheirPoses) {
  // enter_ms 0 confirms the raw reading on the first frame.
  Json cfg = gate_cfg();
  cfg["enter_ms"] = 0;
  struct Case {
    const char* name;
    std::vector<Vec3> hand;
    std::string state;
    int count;
    bool splayed;
    double aspect = 1.0;
  };
  // The curled pinky gives the pointing hand a fan of about 43 degrees, above the 26 that sets the
  // flag, yet splayed is expected false: it is reported only with an open palm.
  const std::vector<Case> cases = {
      {"pointing", POINTING, "pointing", 1, false},
      {"open palm, fingers together", OPEN, "open_palm", 4, false},
      {"splayed palm", SPLAYED, "open_palm", 4, true},
      {"fist", FIST, "none", 0, false},
      {"rolled splayed palm on a wide frame", HandBuilder().open().splayed().roll(20).aspect(0.5625).build(),
       "open_palm", 4, true, 0.5625},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PoseGate gate(cfg);
    const PoseResult r = gate.update(LandmarkSpan(c.hand), true, EPOCH_MS, c.aspect);
    EXPECT_EQ(r.hand_state, c.state);
    EXPECT_EQ(r.extended_count, c.count);
    EXPECT_EQ(r.splayed, c.splayed);
  }
}

// Hands with exact tip heights: knuckles 5 and 17 at y 0.5 and 0.1 apart (palm width 0.1);
// each finger's extension is given in palm widths.
std::vector<Vec3> hand_with_extensions(double index, double middle, double ring, double pinky,
                                       bool coincident_knuckles = false) {
  std::vector<Vec3> lm(21, Vec3{0.5, 0.8, 0.0});
  const double ext[4] = {index, middle, ring, pinky};
  const double kx[4] = {0.45, 0.48, 0.51, 0.55};
  for (int f = 0; f < 4; ++f) {
    const int mcp = 5 + 4 * f;
    lm[mcp] = {kx[f], 0.5, 0.0};
    // y grows downward, so a positive extension lifts the tip: 1.5 palm widths puts it at 0.5 -
    // 0.15 = 0.35.
    lm[mcp + 3] = {kx[f], 0.5 - ext[f] * 0.1, 0.0};
  }
  // Index and pinky knuckles now coincide, so the palm width used as divisor is zero.
  if (coincident_knuckles) lm[17] = lm[5];
  return lm;
}

TEST(PoseGate, FingerScoresAndRawState) {
  Json cfg = gate_cfg();
  cfg["enter_ms"] = 0;
  struct Case {
    const char* name;
    std::vector<Vec3> hand;
    std::string raw;
    int count;
    double index_score;
    double curled_score;
  };
  // The threshold itself: 0.05 / 0.1 in doubles; set the config to exactly what the gate computes.
  const double at_threshold = (0.5 - (0.5 - 0.5 * 0.1)) / 0.1;
  // The index score is half the extension in palm widths, clamped to 0..1: 1.5 gives 0.75, 3.0
  // gives 1.0 and -0.8 gives 0. The curled score is the share of the other three fingers not
  // extended, so one raised middle finger leaves 2/3. The last row shows that a finger must exceed
  // the threshold, not just reach it.
  const std::vector<Case> cases = {
      {"palm narrower than 1e-6", hand_with_extensions(1.5, 1.5, 1.5, 1.5, true), "none", 0, 0.0, 1.0},
      {"index and middle", hand_with_extensions(1.5, 1.5, -0.7, -0.7), "none", 2, 0.75, 2.0 / 3.0},
      {"middle alone", hand_with_extensions(-0.7, 1.5, -0.7, -0.7), "none", 1, 0.0, 2.0 / 3.0},
      {"all four", hand_with_extensions(1.5, 1.5, 1.5, 1.5), "open_palm", 4, 0.75, 0.0},
      {"index 3 palm widths", hand_with_extensions(3.0, -0.7, -0.7, -0.7), "pointing", 1, 1.0, 1.0},
      {"index 1 palm width", hand_with_extensions(1.0, -0.7, -0.7, -0.7), "pointing", 1, 0.5, 1.0},
      {"index below its knuckle", hand_with_extensions(-0.8, 1.5, 1.5, 1.5), "none", 3, 0.0, 0.0},
      {"index exactly at the threshold", hand_with_extensions(0.5, -0.7, -0.7, -0.7), "none", 0, 0.25, 1.0},
  };
  cfg["extension_threshold"] = at_threshold;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PoseGate gate(cfg);
    const PoseResult r = gate.update(LandmarkSpan(c.hand), true, EPOCH_MS, 1.0);
    EXPECT_EQ(r.hand_state, c.raw);
    EXPECT_EQ(r.extended_count, c.count);
    EXPECT_NEAR(r.index_extended_score, c.index_score, 1e-9);
    EXPECT_NEAR(r.other_curled_score, c.curled_score, 1e-12);
  }
}

TEST(PoseGate, NewPoseWaitsEnterMsThenRestartsItsTimer) {
  Script s;
  for (std::int64_t t = 0; t < 150; t += 30) {
    const PoseResult r = s.at(t, POINTING);
    EXPECT_EQ(r.hand_state, "none");
    EXPECT_EQ(r.ms_in_pose, t);
  }
  // In "none", ms_in_pose shows the running entry timer; reaching exactly 150 is enough to
  // confirm, and the timer then starts again from this frame.
  PoseResult r = s.at(150, POINTING);
  EXPECT_EQ(r.hand_state, "pointing");
  EXPECT_EQ(r.ms_in_pose, 0);
  r = s.at(180, POINTING);
  EXPECT_EQ(r.ms_in_pose, 30);
  EXPECT_EQ(r.ms_out_pose, 0);
}

TEST(PoseGate, SteadyNoneLetsTheFirstPoseFrameConfirm) {
  Script s;
  for (std::int64_t t = 0; t <= 150; t += 30) EXPECT_EQ(s.at(t, FIST).hand_state, "none");
  // The entry timer counts time spent in "none" with a hand in view, not how long this pose has
  // lasted, so 180 ms of fist already satisfies enter_ms.
  EXPECT_EQ(s.at(180, POINTING).hand_state, "pointing");
}

TEST(PoseGate, ShortGapInThePoseIsBridged) {
  Script s;
  s.at(0, POINTING);
  ASSERT_EQ(s.at(150, POINTING).hand_state, "pointing");
  PoseResult r = s.at(180, FIST);
  EXPECT_EQ(r.hand_state, "pointing");
  EXPECT_EQ(r.ms_out_pose, 0);
  EXPECT_EQ(r.ms_in_pose, 0);
  r = s.at(330, FIST);
  EXPECT_EQ(r.hand_state, "pointing");
  EXPECT_EQ(r.ms_out_pose, 150);
  r = s.at(360, POINTING);
  EXPECT_EQ(r.hand_state, "pointing");
  EXPECT_EQ(r.ms_out_pose, 0);
  // Bridging keeps the state but not the elapsed time: ms_in_pose restarts at 360, hence 30 at
  // 390.
  EXPECT_EQ(r.ms_in_pose, 0);
  EXPECT_EQ(s.at(390, POINTING).ms_in_pose, 30);
}

TEST(PoseGate, ChangeOfPosePassesThroughNone) {
  Script s;
  s.at(0, POINTING);
  ASSERT_EQ(s.at(150, POINTING).hand_state, "pointing");
  EXPECT_EQ(s.at(160, OPEN).hand_state, "pointing");
  PoseResult r = s.at(350, OPEN);
  EXPECT_EQ(r.hand_state, "pointing");
  EXPECT_EQ(r.ms_out_pose, 190);
  r = s.at(360, OPEN);
  EXPECT_EQ(r.hand_state, "none");
  // The releasing frame still reports the full exit time, counted from the first open palm at 160.
  EXPECT_EQ(r.ms_out_pose, 200);
  // The next frame starts the open palm's own entry.
  r = s.at(370, OPEN);
  EXPECT_EQ(r.hand_state, "none");
  EXPECT_EQ(r.ms_out_pose, 0);
  EXPECT_EQ(r.ms_in_pose, 0);
  // Entry began at 370, so 519 is 149 ms in and 520 is the first frame to reach 150.
  EXPECT_EQ(s.at(519, OPEN).hand_state, "none");
  EXPECT_EQ(s.at(520, OPEN).hand_state, "open_palm");
}

TEST(PoseGate, ConfirmedPalmSurvivesShortTrackingLoss) {
  Script s;
  s.at(0, SPLAYED);
  ASSERT_TRUE(s.at(150, SPLAYED).splayed);
  // Grace runs from the last frame with a hand, at 150, not from the first lost one, so it ends at
  // 450. Meanwhile the pose and flag are held, but the per-frame measurements read 0.
  PoseResult r = s.lost(300);
  EXPECT_EQ(r.hand_state, "open_palm");
  EXPECT_TRUE(r.splayed);
  EXPECT_EQ(r.extended_count, 0);
  EXPECT_EQ(r.splay_fan_deg, 0.0);
  EXPECT_EQ(r.ms_in_pose, 0);
  EXPECT_EQ(s.lost(450).hand_state, "open_palm");  // exactly hold_grace_ms
  r = s.lost(451);
  EXPECT_EQ(r.hand_state, "none");
  EXPECT_FALSE(r.splayed);
  // The release cleared the flag: a palm between the two angles comes back unsplayed.
  const auto between = palm_with_fan(24.5);
  s.at(500, between);
  r = s.at(650, between);
  EXPECT_EQ(r.hand_state, "open_palm");
  EXPECT_FALSE(r.splayed);
}

TEST(PoseGate, LostHandInNoneChangesNothing) {
  Script s;
  s.at(0, FIST);  // none, enter timer starts
  // The spread index tip and curled pinky give a fan of about 55 degrees, enough to set the splay
  // flag although no pose is confirmed.
  PoseResult r = s.at(30, HandBuilder().pointing().splayed().build());
  ASSERT_EQ(r.hand_state, "none");
  for (std::int64_t t = 60; t < 5000; t += 500) {
    r = s.lost(t);
    EXPECT_EQ(r.hand_state, "none");
    EXPECT_FALSE(r.splayed);
  }
  // The flag set before the loss is still set (a fan between the two angles keeps it), and
  // the enter timer still runs from t = 0, so the palm confirms at once.
  r = s.at(5000, palm_with_fan(24.5));
  EXPECT_EQ(r.hand_state, "open_palm");
  EXPECT_TRUE(r.splayed);
}

TEST(PoseGate, SplayHysteresisIsInclusiveAtBothEnds) {
  const auto wide = palm_with_fan(40.0), mid = palm_with_fan(24.5), narrow = palm_with_fan(10.0);
  Json cfg = gate_cfg();
  cfg["enter_ms"] = 0;
  // Taking both limits from splay_fan_deg itself makes the comparisons exact equalities; typing
  // 40.0 and 24.5 could miss by a rounding error. The mid palm comes first and last to show that
  // the exit angle alone does not set the flag.
  cfg["splay_fan_enter_deg"] = splay_fan_deg(wide, 1.0);
  cfg["splay_fan_exit_deg"] = splay_fan_deg(mid, 1.0);
  PoseGate gate(cfg);
  std::int64_t t = EPOCH_MS;
  EXPECT_FALSE(gate.update(LandmarkSpan(mid), true, t += 30, 1.0).splayed);
  EXPECT_TRUE(gate.update(LandmarkSpan(wide), true, t += 30, 1.0).splayed);  // exactly enter: sets
  EXPECT_TRUE(gate.update(LandmarkSpan(mid), true, t += 30, 1.0).splayed);   // exactly exit: stays
  EXPECT_FALSE(gate.update(LandmarkSpan(narrow), true, t += 30, 1.0).splayed);
  EXPECT_FALSE(gate.update(LandmarkSpan(mid), true, t += 30, 1.0).splayed);
}

TEST(PoseGate, SplayFlagTracksWhilePointingAndShowsOnConfirmation) {
  Script s;
  s.at(0, POINTING);
  PoseResult r = s.at(150, HandBuilder().pointing().splayed().build());
  ASSERT_EQ(r.hand_state, "pointing");
  EXPECT_GT(r.splay_fan_deg, 26.0);
  EXPECT_FALSE(r.splayed);
  // The exit timer starts at 180 and reaches 200 ms on the last of these frames.
  for (std::int64_t t = 180; t <= 380; t += 20) r = s.at(t, SPLAYED);
  ASSERT_EQ(r.hand_state, "none");
  // Entry starts at 400, so in 20 ms steps the first frame past 150 ms is 560. The assertion keeps
  // a gate that doesn't confirm from looping forever.
  for (std::int64_t t = 400;; t += 20) {
    r = s.at(t, SPLAYED);
    if (r.hand_state != "none") break;
    ASSERT_LT(t, 1000);
  }
  EXPECT_EQ(r.hand_state, "open_palm");
  EXPECT_TRUE(r.splayed);
}

TEST(PoseGate, PresentFlagWithoutLandmarksIsNoHand) {
  Script s;
  s.at(0, OPEN);
  ASSERT_EQ(s.at(150, OPEN).hand_state, "open_palm");
  PoseResult r = s.gate.update(std::nullopt, true, EPOCH_MS + 151, 1.0);
  EXPECT_EQ(r.hand_state, "open_palm");
  EXPECT_EQ(r.extended_count, 0);
  // Landmarks with the flag off count as no hand either; 460 is 310 ms after the last real hand,
  // past the 300 ms grace.
  r = s.gate.update(LandmarkSpan(OPEN), false, EPOCH_MS + 460, 1.0);
  EXPECT_EQ(r.hand_state, "none");
}

TEST(PoseGate, ResetStartsAfresh) {
  Script s;
  s.at(0, SPLAYED);
  ASSERT_TRUE(s.at(150, SPLAYED).splayed);
  s.gate.reset();
  // Reset drops the old timer too: entry starts at this frame and completes at 330.
  PoseResult r = s.at(180, SPLAYED);
  EXPECT_EQ(r.hand_state, "none");
  EXPECT_EQ(r.ms_in_pose, 0);
  EXPECT_FALSE(r.splayed);
  EXPECT_EQ(s.at(330, SPLAYED).hand_state, "open_palm");
}

TEST(PoseGate, ShortLandmarkSetIsACallerError) {
  PoseGate gate(gate_cfg());
  const std::vector<Vec3> short_set(20, Vec3{0.5, 0.5, 0.0});
  EXPECT_THROW(gate.update(LandmarkSpan(short_set), true, EPOCH_MS, 1.0), ValueError);
}

TEST(PoseGate, MissingKeyIsNamed) {
  // Kept in a named variable because items() refers into it for the whole loop. Each pass erases
  // from a fresh config, so exactly one key is absent.
  const Json full = gate_cfg();
  for (const auto& item : full.items()) {
    const std::string key = item.key();
    SCOPED_TRACE(key);
    Json cfg = gate_cfg();
    cfg.erase(key);
    try {
      PoseGate gate(cfg);
      FAIL() << "built without " << key;
    } catch (const ConfigError& e) {
      // Searching with the quotes included requires the whole key to appear in the message.
      EXPECT_NE(std::string(e.what()).find("'" + key + "'"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace velmora::palm
