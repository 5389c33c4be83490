/*
 * Pins down how square crop windows are placed around a hand or a head in a camera frame, and how
 * they move from one frame to the next. Small builders make keypoints, detections and settings,
 * and the tests pass these to the followers with explicit timestamps, so no real clock is
 * involved. A follower keeps its last detection, smoothed window and clock between calls; the
 * order of feed and crop calls within a test therefore matters, and a case that needs a clean
 * start builds a new follower. Expected values are literal boxes, or come from box_around, whose
 * own placement is tested first.
 */
#include <cmath>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/coords.h"
#include "core/pyround.h"
#include "tracking/face_crop.h"
#include "tracking/hand_crop.h"
#include "tracking/tracking_fixtures.h"

namespace velmora::tracking {
namespace {

using body::LEFT_EYE;
using body::LEFT_SHOULDER;
using body::LEFT_WRIST;
using body::NOSE;
using body::RIGHT_EYE;
using body::RIGHT_SHOULDER;
using body::RIGHT_WRIST;
using testing::body_with;

constexpr int W = 1920, H = 1080;

// With these defaults a palm of 60 px gives a tracking side of 5 * 60 = 300, the same as the
// acquiring side, so a test that must tell the two apart feeds another width, such as 80 px for
// 400.
Json roi_cfg(double acquiring = 300, double min = 224, double max = 600) {
  return Json{{"acquiring_size_px", acquiring}, {"tracking_scale_pw", 5.0}, {"min_size_px", min},
              {"max_size_px", max},             {"smoothing_tau_ms", 100},  {"hand_result_cache_ms", 500}};
}

body::BodyResult wrists(double lx, double ly, double rx, double ry, double vis = 0.9) {
  return body_with({{LEFT_WRIST, {lx, ly, vis}}, {RIGHT_WRIST, {rx, ry, vis}}});
}
// The left wrist sits at (0, 0) with the same visibility, so a follower that took the wrong wrist
// would put its window in the frame's top left corner.
body::BodyResult right_wrist(double x, double y, double vis = 0.9) { return wrists(0, 0, x, y, vis); }

// A present hand whose palm centre sits at raw pixel (x, y) of a W x H frame.
HandResult palm_at(double x, double y, double width_px) {
  HandResult h;
  h.hand_present = true;
  // The normalised x is mirrored while y is not: raw x 1440 of 1920 is stored as 0.25.
  h.palm_center_norm = Vec2{1.0 - x / W, y / H};
  h.palm_width_px = width_px;
  return h;
}

// Reads the settings file from the source tree itself, so the shipped values are what gets tested,
// not a copy kept in the test.
Json read_tuning() {
  std::ifstream in(std::string(VELMORA_SOURCE_DIR) + "/edge/config/tuning.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return parse_json(ss.str(), "tuning.json");
}

TEST(BoxAround, PlacesTheSquareInsideTheFrame) {
  struct Case {
    const char* name;
    double cx, cy;
    int size;
    CropWindow expected;
  };
  // The corner is the centre minus half the side, rounded half to even, then shifted to keep the
  // box inside. For example 112.5 - 112 = 0.5 gives 0 and 113.5 - 112 = 1.5 gives 2, while 1900 -
  // 112 = 1788 is pulled back to 1920 - 224 = 1696. A side longer than a frame dimension is cut to
  // it on that axis alone.
  const Case cases[] = {
      {"centred", 960.0, 540.0, 224, {848, 428, 224, 224}},
      {"left edge", 50.0, 540.0, 224, {0, 428, 224, 224}},
      {"bottom right", 1900.0, 1070.0, 224, {1696, 856, 224, 224}},
      {"half rounds to even 0", 112.5, 112.5, 224, {0, 0, 224, 224}},
      {"half rounds to even 2", 113.5, 113.5, 224, {2, 2, 224, 224}},
      {"centre outside the frame", -40.0, 540.0, 224, {0, 428, 224, 224}},
      {"side fills the height exactly", 960.0, 100.0, 1080, {420, 0, 1080, 1080}},
      {"taller than the frame: not square", 960.0, 540.0, 1200, {360, 0, 1200, 1080}},
      {"larger than both", 960.0, 540.0, 2000, {0, 0, 1920, 1080}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(box_around(c.cx, c.cy, c.size, W, H), c.expected);
  }
}

TEST(CropFollower, ReadsItsSettingsStrictly) {
  for (const char* key : {"acquiring_size_px", "tracking_scale_pw", "min_size_px", "max_size_px",
                          "smoothing_tau_ms", "hand_result_cache_ms"}) {
    // The same key is tried twice: first missing, then put back as text. The two mistakes must
    // raise different error types, and text that looks like a number is not converted.
    SCOPED_TRACE(key);
    Json cfg = roi_cfg();
    cfg.erase(key);
    EXPECT_THROW(CropFollower{cfg}, ConfigError);
    cfg[key] = "300";
    EXPECT_THROW(CropFollower{cfg}, WrongTypeError);
  }
  // The time constant must be above zero, since the easing depends on elapsed time divided by it.
  Json zero_tau = roi_cfg();
  zero_tau["smoothing_tau_ms"] = 0;
  EXPECT_THROW(CropFollower{zero_tau}, ValueError);
}

TEST(CropFollower, ShippedTuningResolvesAndBuildsBothFollowers) {
  const Json tuning = read_tuning();
  // The roi settings are resolved for a frame height before a follower can use them, so several
  // heights are tried. The width is whole-number arithmetic: 240 * 16 / 9 gives 426.
  for (int h : {240, 720, 1080}) {
    SCOPED_TRACE(h);
    const Json roi = resolve_roi_px(json_at(tuning, "roi"), h);
    CropFollower hand(roi);
    const auto box = hand.crop(right_wrist(320, h / 2.0), "Right", h * 16 / 9, h, 1000);
    ASSERT_TRUE(box);
    EXPECT_EQ((*box)[2], json_int(roi, "acquiring_size_px"));
  }
  // The face settings go to their follower as they stand, without the resolving step the roi
  // settings need.
  EXPECT_NO_THROW(FaceFollower{json_at(tuning, "face")});
  EXPECT_NO_THROW(json_number(json_at(tuning, "face"), "fresh_max_ms"));
  EXPECT_NO_THROW(json_number(json_at(tuning, "hand_follow"), "fresh_max_ms"));
}

TEST(CropFollower, AcquiresOnTheSidesWristWhenSeen) {
  struct Case {
    const char* name;
    std::string side;
    double vis;
    std::optional<CropWindow> expected;
  };
  // Left wrist at (400, 500), right wrist at (1500, 600); acquiring side 300.
  const Case cases[] = {
      {"left", "Left", 0.9, CropWindow{250, 350, 300, 300}},
      {"right", "Right", 0.9, CropWindow{1350, 450, 300, 300}},
      {"any other side follows the right wrist", "left", 0.9, CropWindow{1350, 450, 300, 300}},
      {"visibility exactly the floor", "Right", 0.5, CropWindow{1350, 450, 300, 300}},
      {"just under the floor", "Right", 0.49, std::nullopt},
      {"a visibility that is not a number", "Right", std::nan(""), std::nullopt},
  };
  // A new follower for each case keeps the windows unsmoothed: the left wrist gives 400 - 150 =
  // 250 and 500 - 150 = 350. The visibility floor of 0.5 is inclusive, and a NaN visibility counts
  // as unseen.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CropFollower f(roi_cfg());
    EXPECT_EQ(f.crop(wrists(400, 500, 1500, 600, c.vis), c.side, W, H, 1000), c.expected);
  }
  CropFollower f(roi_cfg());
  EXPECT_EQ(f.crop(body::BodyResult{}, "Right", W, H, 1000), std::nullopt);
  // A seen wrist whose place is not a number is no anchor (its rounding would throw).
  EXPECT_EQ(f.crop(right_wrist(std::nan(""), 600), "Right", W, H, 1010), std::nullopt);
}

TEST(CropFollower, NoKeypointsForgetsAYoungPalm) {
  CropFollower f(roi_cfg());
  // This palm would set a side of 5 * 80 = 400 and is well within its 500 ms lifetime in the calls
  // below, so a later side of 300 shows that it was dropped and did not expire.
  f.feed(palm_at(1000, 540, 80), 1000);
  EXPECT_EQ(f.crop(body::BodyResult{}, "Right", W, H, 1010), std::nullopt);
  // The window lands straight on the wrist at the acquiring side: 960 - 150 = 810 and 540 - 150 =
  // 390.
  EXPECT_EQ(f.crop(right_wrist(960, 540), "Right", W, H, 1020), (CropWindow{810, 390, 300, 300}));
  // An unseen wrist resets the same way.
  f.feed(palm_at(1000, 540, 80), 1030);
  EXPECT_EQ(f.crop(right_wrist(960, 540, 0.1), "Right", W, H, 1040), std::nullopt);
  EXPECT_EQ(f.crop(right_wrist(960, 540), "Right", W, H, 1050), (CropWindow{810, 390, 300, 300}));
}

TEST(CropFollower, TrackingTargetSizeAndPerAxisClamp) {
  struct Case {
    const char* name;
    Json cfg;
    HandResult palm;
    CropWindow expected;
  };
  // Wrist at (960, 540). Fed first, so the first window lands on the target unsmoothed.
  const Case cases[] = {
      {"60 px palm gives 300", roi_cfg(), palm_at(980, 560, 60), box_around(980, 560, 300, W, H)},
      {"30 px palm is floored at 224", roi_cfg(), palm_at(980, 560, 30), box_around(980, 560, 224, W, H)},
      {"200 px palm is ceilinged at 600", roi_cfg(), palm_at(980, 560, 200), box_around(980, 560, 600, W, H)},
      {"floor wins over a lower ceiling", roi_cfg(300, 400, 300), palm_at(980, 560, 10), box_around(980, 560, 400, W, H)},
      // Half a side (150) from the wrist on x only: (1110, 560), not along the line.
      {"far palm held per axis", roi_cfg(), palm_at(1500, 560, 60), CropWindow{960, 410, 300, 300}},
      {"far on both axes", roi_cfg(), palm_at(100, 100, 60), CropWindow{660, 240, 300, 300}},
  };
  // The side is five palm widths held between the two limits: 30 px gives 150, raised to 224, and
  // 200 px gives 1000, cut to 600. With a floor of 400 above a ceiling of 300, the floor decides.
  // The centre may then lie at most half that side from the wrist on each axis.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CropFollower f(c.cfg);
    f.feed(c.palm, 1000);
    EXPECT_EQ(f.crop(right_wrist(960, 540), "Right", W, H, 1000), c.expected);
  }
  // The fed centre is mirrored: x 0.25 of a 1920 frame is raw 1440.
  CropFollower f(roi_cfg());
  HandResult h = palm_at(0, 540, 60);
  h.palm_center_norm = Vec2{0.25, 0.5};
  f.feed(h, 1000);
  // Read without the mirroring, 0.25 would be raw 480, held at 1440 - 150 = 1290, and the window
  // would start at 1140 instead of 1290.
  EXPECT_EQ(f.crop(right_wrist(1440, 540), "Right", W, H, 1000), (CropWindow{1290, 390, 300, 300}));
}

TEST(CropFollower, FeedIgnoresResultsWithoutAPalm) {
  HandResult absent = palm_at(960, 540, 80);
  absent.hand_present = false;
  HandResult no_width = palm_at(960, 540, 0.0);
  HandResult no_centre = palm_at(960, 540, 80);
  no_centre.palm_center_norm.reset();
  // Each result lacks one thing: the hand, a width or a centre. An accepted 80 px palm would give
  // a side of 400 and a zero width the floor of 224, so 300 shows that the feed was ignored.
  for (const HandResult* h : {&absent, &no_width, &no_centre}) {
    CropFollower f(roi_cfg());
    f.feed(*h, 1000);
    EXPECT_EQ(f.crop(right_wrist(960, 540), "Right", W, H, 1000), (CropWindow{810, 390, 300, 300}));
  }
}

TEST(CropFollower, PalmTargetLastsExactlyTheCacheWindow) {
  CropFollower f(roi_cfg());
  ASSERT_TRUE(f.crop(right_wrist(960, 540), "Right", W, H, 1000));
  // The palm's age counts from its feed time, not from the last crop: at 2500 it is exactly 500 ms
  // old and still sets the target.
  f.feed(palm_at(960, 540, 80), 2000);  // tracking side 400
  // 1500 ms after the last step the easing has all but arrived: 300 + 100 * (1 - e^-15).
  EXPECT_EQ((*f.crop(right_wrist(960, 540), "Right", W, H, 2500))[2], 400);
  // One millisecond later the palm has aged out; the side eases back towards the 300 net.
  const double s1 = 300 + 100 * (1 - std::exp(-15.0));
  const double s2 = s1 + (1 - std::exp(-0.01)) * (300 - s1);
  // One millisecond of easing from about 400 towards 300 takes off 100 * (1 - e^-0.01), roughly 1
  // px, leaving 399.
  EXPECT_EQ((*f.crop(right_wrist(960, 540), "Right", W, H, 2501))[2], py_round_int(s2));
  EXPECT_EQ(py_round_int(s2), 399);
}

TEST(CropFollower, SmoothingHoldsJumpsAndTimeSteps) {
  // A repeated timestamp holds the window still.
  CropFollower f(roi_cfg());
  EXPECT_EQ(f.crop(right_wrist(960, 540), "Right", W, H, 1000), (CropWindow{810, 390, 300, 300}));
  // The target moved 40 px, less than the 300 px side, so it is eased and not jumped to; with no
  // time elapsed the eased step is zero.
  EXPECT_EQ(f.crop(right_wrist(1000, 540), "Right", W, H, 1000), (CropWindow{810, 390, 300, 300}));
  // Exactly one net away slides (63.2 % after one time constant)...
  EXPECT_EQ(f.crop(right_wrist(1260, 540), "Right", W, H, 1100),
            box_around(960 + 300 * (1 - std::exp(-1.0)), 540, 300, W, H));
  // ...a hair further jumps, and the jump restarts the clock at this frame.
  CropFollower g(roi_cfg());
  g.crop(right_wrist(960, 540), "Right", W, H, 1000);
  // The centre moved 300.5 px, more than the side, so the window takes the target at once. Its
  // corner, 1260.5 - 150 = 1110.5, rounds to the even 1110.
  EXPECT_EQ(g.crop(right_wrist(1260.5, 540), "Right", W, H, 1100), (CropWindow{1110, 390, 300, 300}));
  // Had the jump left the clock at 1000, this call would see 100 ms elapsed and slide towards
  // 1300.
  EXPECT_EQ(g.crop(right_wrist(1300, 540), "Right", W, H, 1100), (CropWindow{1110, 390, 300, 300}));

  // Timestamps 1000, 990, 1023: the backward step holds, the next is measured from 990.
  CropFollower t(roi_cfg());
  t.crop(right_wrist(1000, 540), "Right", W, H, 1000);
  EXPECT_EQ(t.crop(right_wrist(1100, 540), "Right", W, H, 990), (CropWindow{850, 390, 300, 300}));
  // From 990 the step is 33 ms, which puts the corner at 878; measured from 1000 it would be 23 ms
  // and the corner 871.
  EXPECT_EQ(t.crop(right_wrist(1100, 540), "Right", W, H, 1023),
            box_around(1000 + 100 * (1 - std::exp(-0.33)), 540, 300, W, H));
  EXPECT_EQ((*t.crop(right_wrist(1100, 540), "Right", W, H, 1023))[0], 878);

  // A first window at time 0 leaves the clock unset: the next step lands on its target.
  CropFollower z(roi_cfg());
  z.crop(right_wrist(960, 540), "Right", W, H, 0);
  // If 0 counted as a real time, 5 ms of easing would move the centre by about 2 px and the corner
  // would be 812, not 850.
  EXPECT_EQ(z.crop(right_wrist(1000, 540), "Right", W, H, 5), (CropWindow{850, 390, 300, 300}));
}

TEST(CropFollower, SmoothedSideRoundsHalfToEven) {
  // The acquiring side is not held to min_size_px: 200.5 stays below the 224 floor of these
  // settings and is merely rounded.
  CropFollower a(roi_cfg(200.5));
  EXPECT_EQ((*a.crop(right_wrist(960, 540), "Right", W, H, 1000))[2], 200);
  CropFollower b(roi_cfg(201.5));
  EXPECT_EQ((*b.crop(right_wrist(960, 540), "Right", W, H, 1000))[2], 202);
}

TEST(WristCrop, SizedFromTheShoulders) {
  struct Case {
    const char* name;
    double shoulder_px;
    double wrist_vis;
    std::optional<int> side;
  };
  // The side is 1.25 times the shoulder distance, kept between 160 and 800. The fraction is cut
  // after the multiplication: 129.9 * 1.25 = 162.375 gives 162, where cutting 129.9 to 129 first
  // would give 161.
  const Case cases[] = {
      {"1.25 shoulder widths", 200.0, 0.9, 250},
      {"whole pixels, truncated", 129.9, 0.9, 162},
      {"floored", 100.0, 0.9, 160},
      {"ceilinged", 1000.0, 0.9, 800},
      {"shoulders 1 px apart", 1.0, 0.9, std::nullopt},
      {"wrist not seen", 200.0, 0.4, std::nullopt},
      {"wrist visibility not a number", 200.0, std::nan(""), std::nullopt},
      {"shoulders not numbers", std::nan(""), 0.9, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The shoulders have a visibility of 0.1 and still give a size, so the visibility floor
    // applies to the wrist and not to them.
    const auto b = body_with({{LEFT_WRIST, {700, 500, c.wrist_vis}},
                              {LEFT_SHOULDER, {800, 300, 0.1}},
                              {RIGHT_SHOULDER, {800 + c.shoulder_px, 300, 0.1}}});
    const auto box = wrist_crop(b, "Left", W, H);
    if (!c.side) {
      EXPECT_EQ(box, std::nullopt);
    } else {
      EXPECT_EQ(box, box_around(700, 500, *c.side, W, H));
    }
  }
  EXPECT_EQ(wrist_crop(body::BodyResult{}, "Left", W, H), std::nullopt);
}

// ---- Head crop follower ------------------------------------------------------------------

constexpr int FW = 1280, FH = 720;

// Without a face the side is twice the shoulder distance, 2 * 200 = 400 for the default head; with
// a face it is twice the face size, 2 * 180 = 360. The two differ so that a test can tell from the
// side which one was used.
Json face_cfg(double min = 160, double max = 640) {
  return Json{{"acquiring_scale_sw", 2.0}, {"tracking_scale", 2.0}, {"min_size_px", min},
              {"max_size_px", max},         {"smoothing_tau_ms", 100}, {"detection_ttl_ms", 500}};
}

// Eyes at (690, 300) and (710, 300) (midpoint (700, 300)), nose at (720, 340), shoulders
// `sw` apart.
body::BodyResult head(double left_eye_vis = 0.9, double right_eye_vis = 0.9, double nose_vis = 0.9,
                      double sw = 200) {
  // The shoulders have visibility 0 on purpose: their distance sets the size even when they are
  // not marked as seen.
  return body_with({{LEFT_EYE, {690, 300, left_eye_vis}},
                    {RIGHT_EYE, {710, 300, right_eye_vis}},
                    {NOSE, {720, 340, nose_vis}},
                    {LEFT_SHOULDER, {600, 450, 0.0}},
                    {RIGHT_SHOULDER, {600 + sw, 450, 0.0}}});
}

FaceResult face_at(double x, double y, double size) {
  FaceResult f;
  f.face_present = true;
  // Mirrored on x like the palm centre, but for the 1280 x 720 frame of the head tests.
  f.face_center_norm = Vec2{1.0 - x / FW, y / FH};
  f.face_size_px = size;
  return f;
}

TEST(FaceFollower, ReadsItsSettingsStrictly) {
  for (const char* key : {"acquiring_scale_sw", "tracking_scale", "min_size_px", "max_size_px",
                          "smoothing_tau_ms", "detection_ttl_ms"}) {
    SCOPED_TRACE(key);
    Json cfg = face_cfg();
    cfg.erase(key);
    EXPECT_THROW(FaceFollower{cfg}, ConfigError);
  }
  Json neg = face_cfg();
  neg["smoothing_tau_ms"] = -1;
  EXPECT_THROW(FaceFollower{neg}, ValueError);
}

TEST(FaceFollower, HeadAnchorAndShoulderRefusal) {
  struct Case {
    const char* name;
    body::BodyResult body;
    Json cfg;
    std::optional<CropWindow> expected;
  };
  // The anchor is the midpoint of the eyes when both reach 0.5, otherwise the nose if it does.
  // Shoulders must be more than 1 px apart: 1.01 px gives a side of 2.02, raised to 160. With
  // limits of 240 and 600, a distance of 100 gives 200, raised to 240, and 400 gives 800, cut to
  // 600.
  const Case cases[] = {
      {"both eyes exactly at the floor", head(0.5, 0.5), face_cfg(), box_around(700, 300, 400, FW, FH)},
      {"one eye unseen: the nose", head(0.49, 0.9, 0.5), face_cfg(), box_around(720, 340, 400, FW, FH)},
      {"neither eyes nor nose", head(0.49, 0.9, 0.49), face_cfg(), std::nullopt},
      {"shoulders exactly 1 px apart", head(0.9, 0.9, 0.9, 1.0), face_cfg(), std::nullopt},
      {"shoulders 1.01 px apart: floored net", head(0.9, 0.9, 0.9, 1.01), face_cfg(), box_around(700, 300, 160, FW, FH)},
      {"net floored", head(0.9, 0.9, 0.9, 100), face_cfg(240, 600), box_around(700, 300, 240, FW, FH)},
      {"net ceilinged", head(0.9, 0.9, 0.9, 400), face_cfg(240, 600), box_around(700, 300, 600, FW, FH)},
      {"no keypoints", body::BodyResult{}, face_cfg(), std::nullopt},
      {"eyes and nose not numbers", head(std::nan(""), std::nan(""), std::nan("")), face_cfg(), std::nullopt},
      {"shoulders not numbers", head(0.9, 0.9, 0.9, std::nan("")), face_cfg(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaceFollower f(c.cfg);
    EXPECT_EQ(f.crop(c.body, FW, FH, 1000), c.expected);
  }
}

TEST(FaceFollower, WorkedExampleAndPerAxisClamp) {
  FaceFollower f(face_cfg());
  // A reset before any use must leave the follower working as if new.
  f.reset();
  FaceResult face = face_at(0, 0, 180);
  face.face_center_norm = Vec2{0.4375, 0.4444};
  f.feed(face, 1000);
  // The centre is raw x (1 - 0.4375) * 1280 = 720 and y 0.4444 * 720 = 319.97. Half the side of
  // 360 taken off gives 540 and 139.97, which rounds to 140.
  EXPECT_EQ(f.crop(head(), FW, FH, 1000), (CropWindow{540, 140, 360, 360}));

  // A face far from the anchor is held half a side (180) away on each axis separately.
  FaceFollower g(face_cfg());
  g.feed(face_at(1100, 310, 180), 1000);
  // On x the face is held at 700 + 180 = 880, while y stays at 310, just 10 px from the anchor.
  EXPECT_EQ(g.crop(head(), FW, FH, 1000), box_around(880, 310, 360, FW, FH));
}

TEST(FaceFollower, FaceTargetLifetimeAndFeedRules) {
  // Fed at 1000: the target at 1500 (inclusive), not at 1501.
  for (auto [ts, side] : {std::pair{1500, 360}, std::pair{1501, 400}}) {
    SCOPED_TRACE(ts);
    // A new follower for each time makes its crop a first window, so the side shows the chosen
    // target with no easing mixed in.
    FaceFollower f(face_cfg());
    f.feed(face_at(700, 300, 180), 1000);
    EXPECT_EQ((*f.crop(head(), FW, FH, ts))[2], side);
  }
  FaceResult absent = face_at(700, 300, 180);
  absent.face_present = false;
  FaceResult no_size = face_at(700, 300, 0.0);
  FaceResult no_centre = face_at(700, 300, 180);
  no_centre.face_center_norm.reset();
  for (const FaceResult* r : {&absent, &no_size, &no_centre}) {
    FaceFollower f(face_cfg());
    f.feed(*r, 1000);
    // A zero size, if accepted, would give the floor of 160, and either other face 360; 400 means
    // the shoulders set the side.
    EXPECT_EQ((*f.crop(head(), FW, FH, 1000))[2], 400);
  }
  // No keypoints forgets a young face.
  FaceFollower f(face_cfg());
  f.feed(face_at(700, 300, 180), 1000);
  EXPECT_EQ(f.crop(body::BodyResult{}, FW, FH, 1010), std::nullopt);
  // At 20 ms old the face would still count, and give 360, had the frame without keypoints not
  // cleared it.
  EXPECT_EQ((*f.crop(head(), FW, FH, 1020))[2], 400);
}

TEST(FaceFollower, SmoothingHoldsAndSnapsAtOneNet) {
  FaceFollower f(face_cfg());
  const CropWindow first = *f.crop(head(), FW, FH, 1000);
  EXPECT_EQ(first, box_around(700, 300, 400, FW, FH));
  // Same timestamp, target moved less than a net: held still.
  f.feed(face_at(760, 300, 180), 1000);
  // Both the centre and the side would have changed, to 760 and 360, so this checks that neither
  // eases when no time has passed.
  EXPECT_EQ(f.crop(head(), FW, FH, 1000), first);
  // A target exactly one net (400) away slides; a hair further jumps.
  auto moved = [](double dx) {
    // No eyes are given, so the anchor is the nose and moves by exactly dx, while the fixed
    // shoulders keep the side at 400.
    return body_with({{NOSE, {700 + dx, 300, 0.9}}, {LEFT_SHOULDER, {600, 450, 0}}, {RIGHT_SHOULDER, {800, 450, 0}}});
  };
  FaceFollower s(face_cfg());
  s.crop(moved(0), FW, FH, 1000);
  EXPECT_EQ(s.crop(moved(400), FW, FH, 1100), box_around(700 + 400 * (1 - std::exp(-1.0)), 300, 400, FW, FH));
  FaceFollower j(face_cfg());
  j.crop(moved(0), FW, FH, 1000);
  EXPECT_EQ(j.crop(moved(400.5), FW, FH, 1100), box_around(1100.5, 300, 400, FW, FH));
  // The target is now 100.5 px back, too near for a jump, and the clock already stands at 1100
  // from the jump before, so the window stays.
  EXPECT_EQ(j.crop(moved(300), FW, FH, 1100), box_around(1100.5, 300, 400, FW, FH));
}

TEST(FaceFollower, SmoothedSideRoundsHalfToEven) {
  // Equal limits force the side to 200.5 whatever the shoulders give, which puts the rounding on
  // an exact half.
  FaceFollower a(face_cfg(200.5, 200.5));
  EXPECT_EQ((*a.crop(head(), FW, FH, 1000))[2], 200);
  FaceFollower b(face_cfg(201.5, 201.5));
  EXPECT_EQ((*b.crop(head(), FW, FH, 1000))[2], 202);
}

}  // namespace
}  // namespace velmora::tracking
