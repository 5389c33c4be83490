// The whole pipeline on the real models: a video file made from a real photograph (the person
// moved a few pixels per frame) stands in for the camera, and the body thread must publish a
// present person.
#include <filesystem>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "pipeline/pipeline_fixtures.h"

namespace velmora::pipeline::testing {
namespace {

const fs::path REPO = VELMORA_SOURCE_DIR;
const fs::path PHOTO = "/usr/share/doc/opencv-doc/examples/data/messi5.jpg";

TEST(PipelineRealModels, AVideoOfARealPersonGivesPresentBodyResults) {
  for (const char* m : {"models/pose_landmarker_lite.task", "models/hand_landmarker.task", "models/face_landmarker.task"}) {
    if (!fs::exists(REPO / m)) GTEST_SKIP() << "no " << m << " (run the install script)";
  }
  const cv::Mat photo = cv::imread(PHOTO.string(), cv::IMREAD_COLOR);
  ASSERT_FALSE(photo.empty()) << "cannot read " << PHOTO << " (package opencv-doc)";

  velmora::testing::TempDir tmp;
  const fs::path video = tmp / "walk.avi";
  {
    cv::VideoWriter writer(video.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 30.0, photo.size());
    ASSERT_TRUE(writer.isOpened());
    for (int i = 0; i < 60; ++i) {
      const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, (i % 20) - 10, 0, 1, 0);
      cv::Mat moved;
      cv::warpAffine(photo, moved, shift, photo.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
      writer.write(moved);
    }
  }

  InstallTree tree([&](Json&, Json& s) {
    s["camera"]["width"] = photo.cols;
    s["camera"]["height"] = photo.rows;
  });
  // The install tree has no models: point it at the repository's.
  fs::create_directory_symlink(REPO / "models", tree.dir.path() / "models");
  auto cfg = tree.load();

  PipelineDeps deps = default_pipeline_deps();
  deps.list_cameras = [] { return std::vector<camera::Camera>{{"046d", "0825", "Video file", 0, std::nullopt}}; };
  deps.list_modes = [](int, const std::string&) -> std::vector<camera::CameraMode> { return {}; };
  deps.open_capture = [&](int, int) { return open_file_capture(video.string(), [](double s) {
                                        std::this_thread::sleep_for(std::chrono::duration<double>(s));
                                      }); };
  std::mutex mu;
  int body_states = 0;
  PipelineCallbacks cb;
  cb.on_broadcast = [&](const Json& m) {
    if (m.value("type", "") == "body_state") {
      std::lock_guard lock(mu);
      ++body_states;
    }
  };
  EdgePipeline p(*cfg, cb, deps);
  p.start();
  ASSERT_TRUE(eventually([&] { return p.body_result()->person_present; }, std::chrono::seconds(120)))
      << p.get_health().to_json().dump();
  const auto r = p.body_result();
  EXPECT_EQ(r->keypoints_px.size(), 33u);
  EXPECT_GT(r->confidence, 0.5);
  EXPECT_TRUE(p.camera_ok());
  EXPECT_GT(p.get_health().frames_processed, 0);
  {
    std::lock_guard lock(mu);
    EXPECT_GT(body_states, 0);
  }
  p.stop();
  EXPECT_FALSE(p.get_health().body.alive);
}

}  // namespace
}  // namespace velmora::pipeline::testing
