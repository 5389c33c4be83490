#pragma once
// Shared helpers of the tracking tests: scripted fake landmarkers (recording what they were
// given), a builder for model outputs, and body results with chosen keypoints.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "body/body_result.h"
#include "core/errors.h"
#include "tracking/face_tracker.h"
#include "tracking/hand_tracker.h"
#include "vision/landmarker.h"

namespace velmora::tracking::testing {

// What a fake landmarker saw, and what it answers. Shared between the test and the fake the
// tracker owns. Like the real models, a fake refuses a timestamp that does not increase.
template <class Result>
struct Script {
  std::function<Result(const cv::Mat& rgb, std::int64_t ts)> respond = [](const cv::Mat&, std::int64_t) {
    return Result{};
  };
  std::vector<std::int64_t> timestamps;
  std::vector<cv::Mat> images;  // copies of the crops the model was given, as RGB (what it sees)
  int closes = 0;
  bool fail_close = false;
  std::atomic<int> in_call{0};
  std::atomic<bool> overlapped{false};
};

using HandScript = Script<vision::HandLandmarkerResult>;
using FaceScript = Script<vision::FaceLandmarkerResult>;

template <class Base, class Result>
class FakeLandmarker : public Base {
 public:
  FakeLandmarker(std::shared_ptr<Script<Result>> s, vision::ChannelOrder order) : s_(std::move(s)), order_(order) {}
  Result detect_for_video(const cv::Mat& rgb, std::int64_t ts) override {
    if (s_->in_call.fetch_add(1) != 0) s_->overlapped = true;
    struct Leave {
      std::atomic<int>& n;
      ~Leave() { n.fetch_sub(1); }
    } leave{s_->in_call};
    if (!s_->timestamps.empty() && ts <= s_->timestamps.back()) {
      throw ValueError("timestamp " + std::to_string(ts) + " does not increase");
    }
    s_->timestamps.push_back(ts);
    // The image in the channel order the tracker declared when it made the model.
    cv::Mat seen;
    if (order_ == vision::ChannelOrder::Bgr) {
      cv::cvtColor(rgb, seen, cv::COLOR_BGR2RGB);
    } else {
      seen = rgb.clone();
    }
    s_->images.push_back(seen);
    return s_->respond(rgb, ts);
  }
  void close() override {
    ++s_->closes;
    if (s_->fail_close) throw OsError("close failed on purpose");
  }

 private:
  std::shared_ptr<Script<Result>> s_;
  vision::ChannelOrder order_;
};

inline HandLandmarkerFactory fake_hand_factory(std::shared_ptr<HandScript> s) {
  return [s](const vision::HandLandmarkerOptions& o) -> std::unique_ptr<vision::HandLandmarker> {
    return std::make_unique<FakeLandmarker<vision::HandLandmarker, vision::HandLandmarkerResult>>(s, o.channel_order);
  };
}
inline FaceLandmarkerFactory fake_face_factory(std::shared_ptr<FaceScript> s) {
  return [s](const vision::FaceLandmarkerOptions& o) -> std::unique_ptr<vision::FaceLandmarker> {
    return std::make_unique<FakeLandmarker<vision::FaceLandmarker, vision::FaceLandmarkerResult>>(s, o.channel_order);
  };
}

// A hand model output: 21 crop-normalised points all at `fill` except the ones given.
struct HandOut {
  vision::NormalizedLandmark fill{0.5f, 0.5f, 0.0f, {}, {}};
  std::vector<std::pair<int, vision::NormalizedLandmark>> points;
  bool handedness = true;
  std::string label = "Left";
  float score = 0.9f;
  bool world = true;

  vision::HandLandmarkerResult build() const {
    vision::HandLandmarkerResult r;
    std::vector<vision::NormalizedLandmark> lm(21, fill);
    for (const auto& [i, p] : points) lm[static_cast<std::size_t>(i)] = p;
    r.hand_landmarks.push_back(lm);
    if (world) {
      std::vector<vision::Landmark> w;
      for (int i = 0; i < 21; ++i) w.push_back({0.01f * i, -0.02f * i, 0.005f, {}, {}});
      r.hand_world_landmarks.push_back(w);
    }
    if (handedness) r.handedness.push_back({vision::Category{0, score, label, label}});
    return r;
  }
};

// A body result with 33 keypoints at (0, 0, 0) except those given (slot -> x, y, visibility
// in raw pixels).
inline body::BodyResult body_with(std::vector<std::pair<int, body::PixelKeypoint>> points) {
  body::BodyResult b;
  b.keypoints_raw_px.assign(body::NUM_LANDMARKS, body::PixelKeypoint{0.0, 0.0, 0.0});
  for (const auto& [i, p] : points) b.keypoints_raw_px[static_cast<std::size_t>(i)] = p;
  return b;
}

}  // namespace velmora::tracking::testing
