// The whole pipeline on the real models: a video file made from a real photograph (the person
// moved a few pixels per frame) stands in for the camera, and the body thread must publish a
// present person.
#include <filesystem>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "pipeline/pipeline_fixtures.h"
#include "vision/nan_model.h"

namespace velmora::pipeline::testing {
namespace {

const fs::path REPO = VELMORA_SOURCE_DIR;
const fs::path PHOTO = "/usr/share/doc/opencv-doc/examples/data/messi5.jpg";

// The photo as a 60-frame MJPEG video, the person moved a few pixels per frame.
fs::path walk_video(const cv::Mat& photo, const fs::path& folder) {
  const fs::path video = folder / "walk.avi";
  cv::VideoWriter writer(video.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 30.0, photo.size());
  EXPECT_TRUE(writer.isOpened());
  for (int i = 0; i < 60; ++i) {
    const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, (i % 20) - 10, 0, 1, 0);
    cv::Mat moved;
    cv::warpAffine(photo, moved, shift, photo.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    writer.write(moved);
  }
  return video;
}

// The video as the pipeline's camera.
PipelineDeps file_camera(const fs::path& video) {
  PipelineDeps deps = default_pipeline_deps();
  deps.list_cameras = [] { return std::vector<camera::Camera>{{"046d", "0825", "Video file", 0, std::nullopt}}; };
  deps.list_modes = [](int, const std::string&) -> std::vector<camera::CameraMode> { return {}; };
  deps.open_capture = [video](int, int) {
    return open_file_capture(video.string(), [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); });
  };
  return deps;
}

TEST(PipelineRealModels, AVideoOfARealPersonGivesPresentBodyResults) {
  for (const char* m : {"models/pose_landmarker_lite.task", "models/hand_landmarker.task", "models/face_landmarker.task"}) {
    if (!fs::exists(REPO / m)) GTEST_SKIP() << "no " << m << " (run the install script)";
  }
  const cv::Mat photo = cv::imread(PHOTO.string(), cv::IMREAD_COLOR);
  ASSERT_FALSE(photo.empty()) << "cannot read " << PHOTO << " (package opencv-doc)";

  velmora::testing::TempDir tmp;
  const fs::path video = walk_video(photo, tmp.path());

  InstallTree tree([&](Json&, Json& s) {
    s["camera"]["width"] = photo.cols;
    s["camera"]["height"] = photo.rows;
  });
  // The install tree has no models: point it at the repository's.
  fs::create_directory_symlink(REPO / "models", tree.dir.path() / "models");
  auto cfg = tree.load();

  PipelineDeps deps = file_camera(video);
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

// A landmark model whose points are not numbers (its score is one), copied from the real bundle:
// its detections are dropped and said once, and the frame loop runs on (a NaN wrist reached the
// hand crop's rounding and ended it). The pose model's, then the hand's and the face's, with
// body, hand and face tracking on.
TEST(PipelineRealModels, AModelThatGivesNaNCostsItsDetectionsNotTheFrameLoop) {
  const char* BUNDLES[] = {"pose_landmarker_lite.task", "hand_landmarker.task", "face_landmarker.task"};
  for (const char* m : BUNDLES) {
    if (!fs::exists(REPO / "models" / m)) GTEST_SKIP() << "no models/" << m << " (run the install script)";
  }
  const cv::Mat photo = cv::imread(PHOTO.string(), cv::IMREAD_COLOR);
  ASSERT_FALSE(photo.empty()) << "cannot read " << PHOTO << " (package opencv-doc)";
  velmora::testing::TempDir tmp;
  const fs::path video = walk_video(photo, tmp.path());
  const struct {
    const char* bundle;  // "": every bundle the real one, the road the others are compared with
    const char* member;
    const char* points;
  } cases[] = {{"", "", ""},
               {"pose_landmarker_lite.task", "pose_landmarks_detector.tflite", "Identity"},
               {"hand_landmarker.task", "hand_landmarks_detector.tflite", "Identity"},
               {"face_landmarker.task", "face_landmarks_detector.tflite", "conv2d_21"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(*c.bundle ? c.bundle : "the real bundles");
    const std::string nan_bundle = c.bundle;
    InstallTree tree([&](Json&, Json& s) {
      s["camera"]["width"] = photo.cols;
      s["camera"]["height"] = photo.rows;
      s["body_landmarks_enabled"] = true;
      s["body_hand_landmarks_enabled"] = true;
      s["body_face_landmarks_enabled"] = true;
    });
    const fs::path models = tree.dir.path() / "models";
    fs::create_directories(models);
    for (const char* m : BUNDLES) {
      if (m == nan_bundle) {
        vision::testing::nan_bundle(REPO / "models" / m, c.member, models, vision::testing::NanWeights::OutputBias,
                                    c.points);
      } else {
        fs::create_symlink(REPO / "models" / m, models / m);
      }
    }
    auto cfg = tree.load();
    velmora::testing::LogCapture logs;
    std::mutex mu;
    int hands_seen = 0;  // body_state messages that carry a hand
    PipelineCallbacks cb;
    cb.on_broadcast = [&](const Json& m) {
      if (m.value("type", "") != "body_state" || m["payload"]["hands"].empty()) return;
      std::lock_guard lock(mu);
      ++hands_seen;
    };
    EdgePipeline p(*cfg, cb, file_camera(video));
    p.start();
    // A body cycle ran on every kind of frame: 90 frames through the frame loop, 3 s of video.
    const auto past = [&] { return p.get_health().frames_processed >= 90 || !p.get_health().main.alive; };
    ASSERT_TRUE(eventually(past, std::chrono::seconds(120))) << p.get_health().to_json().dump();
    const PipelineHealth h = p.get_health();
    EXPECT_TRUE(h.main.alive && h.body.alive) << h.to_json().dump();
    EXPECT_EQ(logs.count("THREAD DIED"), 0) << logs.text();
    EXPECT_EQ(logs.count("gave a value that is not a number"), nan_bundle.empty() ? 0 : 1) << logs.text();
    if (!nan_bundle.empty()) {
      EXPECT_EQ(logs.count(nan_bundle + ":" + c.member + " gave a value that is not a number"), 1);
    }
    EXPECT_EQ(p.body_result()->person_present, nan_bundle != "pose_landmarker_lite.task");
    p.stop();
    std::lock_guard lock(mu);
    if (nan_bundle.empty()) {
      EXPECT_GT(hands_seen, 0);
    } else if (nan_bundle != "face_landmarker.task") {
      EXPECT_EQ(hands_seen, 0);
    }
  }
}

}  // namespace
}  // namespace velmora::pipeline::testing
