// Hands control a cursor, end to end: the whole pipeline on the real models, with a video file
// standing in for the camera (the bench file camera). The video is made here from real photos:
// a person (opencv-doc's messi5.jpg, scaled up) with a real open hand (opencv-doc's handSrc.jpg,
// turned upright) held up on his raised arm, the whole scene sliding left and right over the
// frames. The cursor the pages receive must be visible and follow the hand.
#include <filesystem>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "pipeline/pipeline_fixtures.h"

namespace velmora::pipeline::testing {
namespace {

const fs::path REPO = VELMORA_SOURCE_DIR;
const fs::path PERSON = "/usr/share/doc/opencv-doc/examples/data/messi5.jpg";
const fs::path HAND = "/usr/share/doc/opencv-doc/opencv4/html/handSrc.jpg";

// The scene: the person at twice the photo's size, his raised right hand replaced by the open
// hand (fingers up, 150 px tall) where his wrist ends.
cv::Mat scene() {
  cv::Mat person = cv::imread(PERSON.string(), cv::IMREAD_COLOR);
  cv::Mat hand = cv::imread(HAND.string(), cv::IMREAD_COLOR);
  if (person.empty() || hand.empty()) return {};
  cv::resize(person, person, {}, 2.0, 2.0);
  cv::rotate(hand, hand, cv::ROTATE_90_COUNTERCLOCKWISE);
  cv::resize(hand, hand, cv::Size(150 * hand.cols / hand.rows, 150));
  hand.copyTo(person(cv::Rect(200 - hand.cols / 2, 170 - hand.rows / 2, hand.cols, hand.rows)));
  return person;
}

// Horizontal shift of frame i: a triangle wave of +-30 px, period 60 frames.
int shift_of(int i) {
  const int k = i % 60;
  return (k < 30 ? k : 60 - k) * 2 - 30;
}

TEST(CursorEndToEnd, AHandHeldUpMovesTheCursor) {
  for (const char* m : {"models/pose_landmarker_lite.task", "models/hand_landmarker.task", "models/face_landmarker.task"}) {
    if (!fs::exists(REPO / m)) GTEST_SKIP() << "no " << m << " (run the install script)";
  }
  const cv::Mat base = scene();
  if (base.empty()) GTEST_SKIP() << "opencv-doc's photos are not installed";

  velmora::testing::TempDir tmp;
  const fs::path video = tmp / "hand.avi";
  {
    cv::VideoWriter writer(video.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 30.0, base.size());
    ASSERT_TRUE(writer.isOpened());
    for (int i = 0; i < 120; ++i) {
      const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, shift_of(i), 0, 1, 0);
      cv::Mat moved;
      cv::warpAffine(base, moved, shift, base.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
      writer.write(moved);
    }
  }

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
  std::vector<double> visible_x;  // pointer_fast cursor x while visible
  std::vector<std::string> shapes;
  int fast = 0, hand_present = 0;
  std::vector<std::pair<double, double>> moves;
  PipelineCallbacks cb;
  cb.on_broadcast = [&](const Json& m) {
    if (m.value("type", "") != "pointer_fast") return;
    std::lock_guard lock(mu);
    ++fast;
    const Json& p = m.at("payload");
    if (p.at("hand").at("present").get<bool>()) ++hand_present;
    if (p.at("pointer").at("visible").get<bool>()) {
      visible_x.push_back(p.at("pointer").at("xy").at(0).get<double>());
      shapes.push_back(p.at("pointer").at("cursor_shape").get<std::string>());
    }
  };
  cb.on_cursor_move = [&](double x, double y) {
    std::lock_guard lock(mu);
    moves.emplace_back(x, y);
  };
  EdgePipeline p(*cfg, cb, deps);
  p.start();
  const bool followed = eventually(
      [&] {
        std::lock_guard lock(mu);
        if (visible_x.size() < 40) return false;
        const auto [lo, hi] = std::minmax_element(visible_x.begin(), visible_x.end());
        return *hi - *lo > 0.03;
      },
      std::chrono::seconds(180));
  p.stop();
  std::lock_guard lock(mu);
  ASSERT_TRUE(followed) << fast << " fast messages, " << hand_present << " with a hand, " << visible_x.size()
                        << " with a visible cursor";
  // The scene moves +-30 px of 1096: the cursor (the open palm's centre) sweeps with it, a
  // sweep of about 0.05 of the screen.
  const auto [lo, hi] = std::minmax_element(visible_x.begin(), visible_x.end());
  EXPECT_LT(*hi - *lo, 0.2);
  EXPECT_GT(hand_present, 0);
  // An open palm shows the palm cursor; only an engaged pointing cursor moves the content
  // window's pointer, so every move dispatched lies on the screen.
  for (const auto& [x, y] : moves) {
    EXPECT_GE(x, 0.0);
    EXPECT_LE(x, 1.0);
    EXPECT_GE(y, 0.0);
    EXPECT_LE(y, 1.0);
  }
}

}  // namespace
}  // namespace velmora::pipeline::testing
