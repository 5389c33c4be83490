// A model that gives values that are not numbers: copies of the real bundles with NaN weights
// (every weight, so the score is NaN too, or only the bias behind the points, so the score is a
// number) give no detection from each landmarker on both engines, and the log says so once per
// model. NaN fails every comparison, so a score test written "below the threshold: skip" let
// NaN scores through with NaN points.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>

#include "fixtures.h"
#include "nan_model.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "vision/landmarker_impl.h"

namespace velmora::vision {
namespace {

using testing::load_rgb;
using testing::model_path;
using testing::NanWeights;

const std::string NOT_A_NUMBER = "gave a value that is not a number";

// What three frames of one landmarker found: detections over all frames, and the presence
// scores its landmark model gave on the last one.
struct Seen {
  std::size_t detections = 0;
  std::vector<float> last_presence;
};

template <class Impl, class Options>
Seen three_frames(Options options, const std::string& bundle, const cv::Mat& image) {
  options.model_asset_path = bundle;
  options.num_threads = 1;
  Impl lm(options);
  Seen seen;
  for (std::int64_t ts = 1; ts <= 3; ++ts) {
    const auto r = lm.detect_for_video(image, ts);
    if constexpr (std::is_same_v<Impl, PoseLandmarkerImpl>) {
      seen.detections += r.pose_landmarks.size() + r.pose_world_landmarks.size();
    } else if constexpr (std::is_same_v<Impl, HandLandmarkerImpl>) {
      seen.detections += r.hand_landmarks.size() + r.hand_world_landmarks.size() + r.handedness.size();
    } else {
      seen.detections += r.face_landmarks.size();
    }
  }
  seen.last_presence = lm.last_presence();
  return seen;
}

struct Case {
  const char* name;
  const char* bundle;
  const char* member;
  NanWeights weights;
  const char* output;                // for OutputBias: the points' output
  std::function<Seen(const std::string&)> run;
};

// The pictures are the ones the landmarker tests find a body, a hand and a face in with the real
// bundles.
TEST(NotANumber, AModelThatGivesNaNFindsNothingOnEitherEngineAndSaysSoOnce) {
  const cv::Mat photo = load_rgb("messi5.jpg");
  const cv::Mat hand = photo(cv::Rect(300, 110, 100, 100)).clone();  // Messi's left hand
  const cv::Mat face = load_rgb("astronaut.png")(cv::Rect(120, 0, 220, 220)).clone();
  const auto pose = [&](const std::string& b) { return three_frames<PoseLandmarkerImpl>(PoseLandmarkerOptions{}, b, photo); };
  const auto hands = [&](const std::string& b) { return three_frames<HandLandmarkerImpl>(HandLandmarkerOptions{}, b, hand); };
  const auto faces = [&](const std::string& b) { return three_frames<FaceLandmarkerImpl>(FaceLandmarkerOptions{}, b, face); };
  const Case cases[] = {
      {"pose, every weight", "pose_landmarker_lite.task", "pose_landmarks_detector.tflite", NanWeights::All, "", pose},
      {"pose, the points", "pose_landmarker_lite.task", "pose_landmarks_detector.tflite", NanWeights::OutputBias,
       "Identity", pose},
      {"pose detector", "pose_landmarker_lite.task", "pose_detector.tflite", NanWeights::All, "", pose},
      {"hand, every weight", "hand_landmarker.task", "hand_landmarks_detector.tflite", NanWeights::All, "", hands},
      {"hand, the points", "hand_landmarker.task", "hand_landmarks_detector.tflite", NanWeights::OutputBias,
       "Identity", hands},
      {"palm detector", "hand_landmarker.task", "hand_detector.tflite", NanWeights::All, "", hands},
      {"face, every weight", "face_landmarker.task", "face_landmarks_detector.tflite", NanWeights::All, "", faces},
      {"face, the points", "face_landmarker.task", "face_landmarks_detector.tflite", NanWeights::OutputBias,
       "conv2d_21", faces},
      {"face detector", "face_landmarker.task", "face_detector.tflite", NanWeights::All, "", faces},
  };
  const bool have_ort = OrtLibrary::supported() && std::filesystem::exists(*model_runtime_library());
  for (const bool on_ort : {true, false}) {
    if (on_ort && !have_ort) continue;
    SCOPED_TRACE(on_ort ? "ONNX Runtime" : "XNNPACK");
    const testing::RuntimeLibrary engine(on_ort ? model_runtime_library() : std::nullopt);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      velmora::testing::TempDir dir;
      const auto bundle = testing::nan_bundle(model_path(c.bundle), c.member, dir.path(), c.weights, c.output);
      velmora::testing::LogCapture logs;
      const Seen seen = c.run(bundle.string());
      EXPECT_EQ(seen.detections, 0u);
      // Once over the frames. ONNX Runtime carries NaN through every layer; XNNPACK's clamps
      // make numbers of it (its RELU6 of NaN is 0), so there a model with every weight NaN may
      // give a low score that is a number instead, and nothing to say.
      if (on_ort || c.weights == NanWeights::OutputBias) {
        EXPECT_EQ(logs.count(NOT_A_NUMBER), 1) << logs.text();
        EXPECT_EQ(logs.count(bundle.string() + ":" + c.member), 1) << logs.text();
      } else {
        EXPECT_LE(logs.count(NOT_A_NUMBER), 1) << logs.text();
      }
      if (c.weights == NanWeights::OutputBias) {
        // The score was a number that passed: it is the points that were refused.
        ASSERT_EQ(seen.last_presence.size(), 1u);
        EXPECT_GE(seen.last_presence[0], 0.5f);
      }
    }
  }
}

}  // namespace
}  // namespace velmora::vision
