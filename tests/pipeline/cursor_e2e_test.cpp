// Hands control a cursor, end to end: the whole pipeline on the real models, with a video file
// standing in for the camera (the bench file camera) and a person holding up a real hand in it
// (see hand_scene.h). The cursor the pages receive must be visible and follow the hand; a
// pointing hand engages it and the content window's pointer follows it.
#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/hand_scene.h"
#include "pipeline/pipeline_fixtures.h"

namespace velmora::pipeline::testing {
namespace {

const fs::path REPO = VELMORA_SOURCE_DIR;

// What the pipeline told the pages and the content window while the video played.
struct Seen {
  int fast = 0;                          // pointer_fast messages
  int hand_present = 0;                  // ... with a hand
  std::vector<double> visible_x;         // ... their cursor x while visible
  std::vector<std::string> shapes;       // ... and its shape
  int engaged = 0;                       // ... with an engaged cursor
  std::vector<std::pair<double, double>> moves;  // on_cursor_move calls
};

double spread(const std::vector<double>& v) {
  if (v.empty()) return 0.0;
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return *hi - *lo;
}

// Plays the scene through the real pipeline until `done` holds (or three minutes pass; then
// *satisfied is false).
Seen play(bool pointing, const std::function<bool(const Seen&)>& done, bool* satisfied) {
  Seen seen;
  const cv::Mat base = velmora::testing::hand_scene(pointing);
  velmora::testing::TempDir tmp;
  const fs::path video = tmp / "hand.avi";
  EXPECT_TRUE(velmora::testing::write_scene_video(base, video, 120));

  InstallTree tree([&](Json&, Json& s) {
    s["camera"]["width"] = base.cols;
    s["camera"]["height"] = base.rows;
    s["body_landmarks_enabled"] = false;  // the interaction road
    s["ptz_follow_enabled"] = false;
  });
  fs::create_directory_symlink(REPO / "models", tree.dir.path() / "models");
  auto cfg = tree.load();

  PipelineDeps deps = default_pipeline_deps();
  deps.camera_file = video.string();  // the bench file camera

  std::mutex mu;
  PipelineCallbacks cb;
  cb.on_broadcast = [&](const Json& m) {
    if (m.value("type", "") != "pointer_fast") return;
    std::lock_guard lock(mu);
    ++seen.fast;
    const Json& p = m.at("payload");
    if (p.at("hand").at("present").get<bool>()) ++seen.hand_present;
    const Json& ptr = p.at("pointer");
    if (ptr.at("visible").get<bool>()) {
      seen.visible_x.push_back(ptr.at("xy").at(0).get<double>());
      seen.shapes.push_back(ptr.at("cursor_shape").get<std::string>());
      if (ptr.at("engaged").get<bool>()) ++seen.engaged;
    }
  };
  cb.on_cursor_move = [&](double x, double y) {
    std::lock_guard lock(mu);
    seen.moves.emplace_back(x, y);
  };
  EdgePipeline p(*cfg, cb, deps);
  p.start();
  *satisfied = eventually(
      [&] {
        std::lock_guard lock(mu);
        return done(seen);
      },
      std::chrono::seconds(180));
  p.stop();
  std::lock_guard lock(mu);
  return seen;
}

class CursorEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* m :
         {"models/pose_landmarker_lite.task", "models/hand_landmarker.task", "models/face_landmarker.task"}) {
      if (!fs::exists(REPO / m)) GTEST_SKIP() << "no " << m << " (run the install script)";
    }
    if (velmora::testing::hand_scene(false).empty()) GTEST_SKIP() << "opencv-doc's photos are not installed";
  }
};

std::string describe(const Seen& s) {
  return std::to_string(s.fast) + " fast messages, " + std::to_string(s.hand_present) + " with a hand, " +
         std::to_string(s.visible_x.size()) + " with a visible cursor, " + std::to_string(s.engaged) +
         " engaged, " + std::to_string(s.moves.size()) + " cursor moves";
}

TEST_F(CursorEndToEnd, AnOpenHandHeldUpShowsAVisibleCursorThatFollowsIt) {
  bool ok = false;
  const Seen s = play(
      false, [](const Seen& s) { return s.visible_x.size() >= 40 && spread(s.visible_x) > 0.03; }, &ok);
  ASSERT_TRUE(ok) << describe(s);
  // The scene moves +-30 px of 1096: the cursor (the open palm's centre) sweeps with it, a
  // sweep of about 0.05 of the screen.
  EXPECT_LT(spread(s.visible_x), 0.2) << ::testing::PrintToString(s.visible_x);
  EXPECT_GT(s.hand_present, 0);
  // An open palm is not a pointing hand: the content window's pointer never moves.
  EXPECT_TRUE(s.moves.empty()) << describe(s);
}

// Steps to the right and to the left in a run of x positions.
std::pair<int, int> steps_right_left(const std::vector<double>& xs) {
  int right = 0, left = 0;
  for (std::size_t i = 1; i < xs.size(); ++i) {
    if (xs[i] > xs[i - 1] + 1e-4) ++right;
    if (xs[i] < xs[i - 1] - 1e-4) ++left;
  }
  return {right, left};
}

TEST_F(CursorEndToEnd, APointingHandMovesTheContentPointer) {
  bool ok = false;
  std::vector<double> xs;
  // Done once the pointer has swept with the hand both ways.
  const Seen s = play(
      true,
      [&](const Seen& s) {
        if (s.moves.size() < 30) return false;
        xs.clear();
        for (const auto& m : s.moves) xs.push_back(m.first);
        const auto [right, left] = steps_right_left(xs);
        return spread(xs) > 0.03 && right > 3 && left > 3;
      },
      &ok);
  ASSERT_TRUE(ok) << describe(s) << ", spread " << spread(xs);
  EXPECT_GT(s.engaged, 0) << describe(s);
  // Every move lies on the screen and follows the +-30 px sweep, not a jump across it.
  for (const auto& [x, y] : s.moves) {
    EXPECT_GE(x, 0.0);
    EXPECT_LE(x, 1.0);
    EXPECT_GE(y, 0.0);
    EXPECT_LE(y, 1.0);
  }
  EXPECT_LT(spread(xs), 0.2) << ::testing::PrintToString(xs);
}

}  // namespace
}  // namespace velmora::pipeline::testing
