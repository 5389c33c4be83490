// Runtimes with more than one thread share one worker pool: several pipeline threads invoking
// their own models through it at once each get their model's own answer (the answer of a
// one-thread runtime). Landmarkers of one model share its runtimes: trackers running side by
// side give the landmarks each gives alone. Built under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <algorithm>
#include <opencv2/imgproc.hpp>
#include <cmath>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "vision/interpreter.h"
#include "vision/landmarker_common.h"
#include "vision/landmarker_impl.h"
#include "vision/tflite_model.h"

namespace velmora::vision {
namespace {

using testing::load_rgb;
using testing::model_path;
using testing::to_input;

struct Job {
  const char* file;
  float lo, hi;
  const char* image;
};

std::vector<std::vector<float>> outputs_of(Interpreter& interp) {
  std::vector<std::vector<float>> out;
  for (int o = 0; o < interp.output_count(); ++o) {
    out.emplace_back(interp.output(o), interp.output(o) + interp.output_size(o));
  }
  return out;
}

TEST(SharedPool, ModelsOnSeveralThreadsAtOnceGiveTheirOneThreadAnswers) {
  const Job jobs[] = {
      {"face_detection_short_range.tflite", -1, 1, "astronaut.png"},
      {"face_landmark.tflite", 0, 1, "astronaut.png"},
      {"palm_detection_lite.tflite", 0, 1, "messi5.jpg"},
      {"face_landmark.tflite", 0, 1, "messi5.jpg"},
  };
  constexpr int RUNS = 8;
  struct Lane {
    std::unique_ptr<Interpreter> pooled;
    std::vector<float> input;
    std::vector<std::vector<float>> expected;
    double worst = 0;  // largest difference relative to the output's scale
  };
  std::vector<Lane> lanes;
  for (const Job& j : jobs) {
    auto model = TfliteModel::load_file(model_path(j.file));
    Lane lane;
    lane.pooled = std::make_unique<Interpreter>(model, InterpreterOptions{.num_threads = 3, .outputs = {}});
    const auto& shape = lane.pooled->input_shape();
    lane.input = to_input(load_rgb(j.image), shape[2], shape[1], j.lo, j.hi);
    Interpreter alone(model, {.num_threads = 1, .outputs = {}});
    std::copy(lane.input.begin(), lane.input.end(), alone.input());
    alone.invoke();
    lane.expected = outputs_of(alone);
    lanes.push_back(std::move(lane));
  }
  std::vector<std::thread> threads;
  for (Lane& lane : lanes) {
    threads.emplace_back([&lane] {
      for (int r = 0; r < RUNS; ++r) {
        std::copy(lane.input.begin(), lane.input.end(), lane.pooled->input());
        lane.pooled->invoke();
        for (int o = 0; o < lane.pooled->output_count(); ++o) {
          double scale = 1e-6;
          for (float e : lane.expected[o]) scale = std::max(scale, std::abs(static_cast<double>(e)));
          for (std::size_t k = 0; k < lane.expected[o].size(); ++k) {
            const double d = std::abs(static_cast<double>(lane.pooled->output(o)[k]) - lane.expected[o][k]);
            lane.worst = std::max(lane.worst, std::isfinite(d) ? d / scale : 1e300);
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    SCOPED_TRACE(jobs[i].file);
    EXPECT_LE(lanes[i].worst, 1e-4);
  }
}

// Everything a hand landmarker answered over a stream, as numbers.
std::vector<float> hand_stream(HandLandmarkerImpl& lm, const std::vector<cv::Mat>& frames) {
  std::vector<float> out;
  std::int64_t ts = 1;
  for (const cv::Mat& f : frames) {
    const auto r = lm.detect_for_video(f, ts++);
    out.push_back(static_cast<float>(r.hand_landmarks.size()));
    for (std::size_t h = 0; h < r.hand_landmarks.size(); ++h) {
      for (const auto& p : r.hand_landmarks[h]) out.insert(out.end(), {p.x, p.y, p.z});
      for (const auto& p : r.hand_world_landmarks[h]) out.insert(out.end(), {p.x, p.y, p.z});
      out.push_back(r.handedness[h][0].score);
    }
    out.insert(out.end(), lm.last_presence().begin(), lm.last_presence().end());
  }
  return out;
}

// The three hand trackers of the pipeline (the cursor hand and the two body hands) share one
// palm detector and the hand model's runtimes: side by side, on three threads at once, each
// gives exactly the landmarks it gives with runtimes of its own.
TEST(SharedRuntimes, TrackersOfOneModelGiveTogetherTheLandmarksTheyGiveApart) {
  const cv::Mat messi = load_rgb("messi5.jpg");
  // Two hand streams (Messi's hand sliding in its crop; the other hand of the photo turned
  // upright and framed the other way round) and one with no hand, whose tracker runs the palm
  // detector on every frame while the other two track.
  std::vector<std::vector<cv::Mat>> streams(3);
  for (int k = 0; k < 5; ++k) {
    streams[0].push_back(messi(cv::Rect(296 + 2 * k, 108, 104, 104)).clone());
    cv::Mat turned;
    cv::rotate(messi(cv::Rect(280 + k, 95, 130, 130)), turned, cv::ROTATE_90_COUNTERCLOCKWISE);
    streams[1].push_back(turned);
    streams[2].push_back(load_rgb("fruits.jpg")(cv::Rect(40 + 5 * k, 40, 200, 200)).clone());
  }
  HandLandmarkerOptions o;
  o.model_asset_path = model_path("hand_landmarker.task");
  o.num_threads = 1;
  o.newcomer_interval_ms = 0;  // every detector run on the caller's thread, so the runs are alike
  std::vector<std::vector<float>> apart;
  for (const auto& frames : streams) {
    HandLandmarkerImpl alone(o);
    apart.push_back(hand_stream(alone, frames));
  }
  ASSERT_GT(apart[0][0], 0) << "the first stream's hand is found";
  ASSERT_EQ(apart[2], std::vector<float>(5, 0.0f)) << "the third stream has no hand";

  std::vector<std::unique_ptr<HandLandmarkerImpl>> together;
  for (int i = 0; i < 3; ++i) together.push_back(std::make_unique<HandLandmarkerImpl>(o));
  std::vector<std::vector<float>> got(3);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&, i] { got[i] = hand_stream(*together[i], streams[i]); });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(got[i], apart[i]) << "stream " << i;
  // What they share: one palm detector; the hand model's runtimes, one per tracker running it
  // at the same moment (two here), not one per tracker.
  EXPECT_EQ(&together[0]->landmark_runtimes(), &together[2]->landmark_runtimes());
  EXPECT_LE(together[0]->landmark_runtimes().built(), 2);
  EXPECT_EQ(SharedRuntimes::of(load_bundle_model(o.model_asset_path, "hand_detector.tflite"), {1, {}}, 1)->built(), 1);
}

}  // namespace
}  // namespace velmora::vision
