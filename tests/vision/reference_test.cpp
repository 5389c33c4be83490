// The landmarkers against Google's published web solutions on the same photographs: the
// reference landmarks in golden/reference_landmarks.json come from tools/reference-landmarks.sh
// (the same models, run by the published solutions in a browser). Per photo and model, our
// landmarkers must find the same targets, and their points must lie on average within 0.5 % of
// the image diagonal of the reference points (1.5 % for the body on a photo where it runs out
// of the frame). Each comparison prints its measured error, so a change can be judged by it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fixtures.h"
#include "vision/landmarker.h"

namespace velmora::vision {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const fs::path GOLDEN = fs::path(VELMORA_SOURCE_DIR) / "tests/vision/golden/reference_landmarks.json";
constexpr double WITHIN = 0.005;          // of the image diagonal, on average over the points
constexpr double WITHIN_PARTIAL = 0.015;  // the body on a photo that cuts it off

struct Point {
  double x, y;
};
using Target = std::vector<Point>;  // one person, hand or face, normalised to the photo

struct Found {
  std::vector<Target> targets;
  std::vector<std::string> labels;  // handedness, per target (hands only)
};

const Json& golden() {
  static const Json g = [] {
    std::ifstream in(GOLDEN);
    if (!in) throw std::runtime_error(GOLDEN.string() + " is missing: run tools/reference-landmarks.sh");
    return Json::parse(in);
  }();
  return g;
}

Found reference(const Json& photo, const char* model) {
  Found f;
  for (const Json& t : photo.at(model)) {
    Target points;
    for (const Json& p : t.at("landmarks")) points.push_back({p.at(0).get<double>(), p.at(1).get<double>()});
    f.targets.push_back(std::move(points));
    f.labels.push_back(t.value("handedness", ""));
  }
  return f;
}

Target points_of(const std::vector<NormalizedLandmark>& list) {
  Target t;
  for (const auto& l : list) t.push_back({l.x, l.y});
  return t;
}

// Mean and largest point distance, as fractions of the image diagonal.
struct Error {
  double mean = 0, max = 0;
};
Error error(const Target& ours, const Target& ref, int w, int h) {
  Error e;
  const double diag = std::hypot(w, h);
  for (std::size_t i = 0; i < ref.size(); ++i) {
    const double d = std::hypot((ours[i].x - ref[i].x) * w, (ours[i].y - ref[i].y) * h) / diag;
    e.mean += d;
    e.max = std::max(e.max, d);
  }
  e.mean /= static_cast<double>(ref.size());
  return e;
}

// What is missing of the bundle and the photographs, if anything. The test skips on it itself:
// GTEST_SKIP in a helper would end only the helper, and the test would run on without its inputs.
std::optional<std::string> missing_input(const std::string& bundle) {
  if (!fs::exists(fs::path(VELMORA_SOURCE_DIR) / "models" / bundle))
    return "no models/" + bundle + " (run tools/install.sh)";
  for (const Json& photo : golden().at("photos")) {
    const std::string file = photo.at("file");
    const fs::path p = file == "astronaut.png" ? fs::path(VELMORA_SOURCE_DIR) / "models/.cache/fixtures" / file
                                               : fs::path("/usr/share/doc/opencv-doc/examples/data") / file;
    if (!fs::exists(p)) return "no photograph " + p.string() + " (run tools/install.sh)";
  }
  return std::nullopt;
}

cv::Mat photo_pixels(const Json& photo) {
  cv::Mat img = testing::load_rgb(photo.at("file"));
  if (photo.contains("crop")) {
    const auto c = photo.at("crop").get<std::vector<int>>();
    img = img(cv::Rect(c[0], c[1], c[2], c[3])).clone();
  }
  return img;
}

// Runs `detect` (a fresh landmarker on one frame) on every photograph and compares with the
// reference of `model`; prints one line per photo.
void compare_all(const char* model, bool body, const std::function<Found(const cv::Mat&)>& detect) {
  std::printf("%-20s %-9s %5s %5s %9s %9s %7s\n", "photo", "model", "ref", "ours", "mean %", "max %",
              "limit %");
  for (const Json& photo : golden().at("photos")) {
    const std::string name = photo.at("name");
    SCOPED_TRACE(name);
    const cv::Mat img = photo_pixels(photo);
    ASSERT_EQ(img.cols, photo.at("width").get<int>());
    ASSERT_EQ(img.rows, photo.at("height").get<int>());
    // The browser decoded the same pixels (a different decoder would make the comparison moot).
    const cv::Scalar mean = cv::mean(img);
    for (int c = 0; c < 3; ++c) ASSERT_NEAR(mean[c], photo.at("rgb_mean").at(c).get<double>(), 0.5) << "channel " << c;

    const Found ref = reference(photo, model);
    const Found ours = detect(img);
    const double limit = body && photo.at("partial_body").get<bool>() ? WITHIN_PARTIAL : WITHIN;
    EXPECT_EQ(ours.targets.size(), ref.targets.size()) << model << " found a different number of targets";

    // Each reference target is paired with the closest of ours not yet taken.
    std::vector<bool> taken(ours.targets.size(), false);
    for (std::size_t r = 0; r < ref.targets.size(); ++r) {
      int best = -1;
      Error best_error{1e9, 1e9};
      for (std::size_t o = 0; o < ours.targets.size(); ++o) {
        if (taken[o]) continue;
        ASSERT_EQ(ours.targets[o].size(), ref.targets[r].size());
        const Error e = error(ours.targets[o], ref.targets[r], img.cols, img.rows);
        if (e.mean < best_error.mean) best = static_cast<int>(o), best_error = e;
      }
      const std::string tag = ref.targets.size() > 1 ? name + "#" + std::to_string(r) : name;
      if (best < 0) {
        std::printf("%-20s %-9s %5zu %5zu %9s %9s %7.2f\n", tag.c_str(), model, ref.targets.size(),
                    ours.targets.size(), "-", "-", limit * 100);
        continue;
      }
      taken[best] = true;
      std::printf("%-20s %-9s %5zu %5zu %9.3f %9.3f %7.2f\n", tag.c_str(), model, ref.targets.size(),
                  ours.targets.size(), best_error.mean * 100, best_error.max * 100, limit * 100);
      EXPECT_LE(best_error.mean, limit) << model << " target " << r << ": mean error " << best_error.mean * 100
                                        << " % of the diagonal (largest " << best_error.max * 100 << " %)";
      if (!ref.labels[r].empty()) {
        EXPECT_EQ(ours.labels[best], ref.labels[r]) << "handedness of hand " << r;
      }
    }
    if (ref.targets.empty()) {
      std::printf("%-20s %-9s %5d %5zu %9s %9s %7.2f\n", name.c_str(), model, 0, ours.targets.size(), "-", "-",
                  limit * 100);
    }
  }
  std::fflush(stdout);
}

TEST(ReferenceLandmarks, PoseAgreesWithThePublishedSolution) {
  if (const auto missing = missing_input("pose_landmarker_lite.task")) GTEST_SKIP() << *missing;
  compare_all("pose", true, [](const cv::Mat& img) {
    PoseLandmarkerOptions o;
    o.model_asset_path = testing::model_path("pose_landmarker_lite.task");
    o.num_threads = 1;
    auto lm = create_pose_landmarker(o);
    Found f;
    for (const auto& p : lm->detect_for_video(img, 1).pose_landmarks) {
      f.targets.push_back(points_of(p));
      f.labels.emplace_back();
    }
    return f;
  });
}

TEST(ReferenceLandmarks, HandsAgreeWithThePublishedSolution) {
  if (const auto missing = missing_input("hand_landmarker.task")) GTEST_SKIP() << *missing;
  compare_all("hands", false, [](const cv::Mat& img) {
    HandLandmarkerOptions o;
    o.model_asset_path = testing::model_path("hand_landmarker.task");
    o.num_hands = 2;
    o.num_threads = 1;
    auto lm = create_hand_landmarker(o);
    const auto r = lm->detect_for_video(img, 1);
    Found f;
    for (std::size_t i = 0; i < r.hand_landmarks.size(); ++i) {
      f.targets.push_back(points_of(r.hand_landmarks[i]));
      f.labels.push_back(r.handedness.at(i).at(0).category_name);
    }
    return f;
  });
}

TEST(ReferenceLandmarks, FacesAgreeWithThePublishedSolution) {
  if (const auto missing = missing_input("face_landmarker.task")) GTEST_SKIP() << *missing;
  compare_all("face_mesh", false, [](const cv::Mat& img) {
    FaceLandmarkerOptions o;
    o.model_asset_path = testing::model_path("face_landmarker.task");
    o.num_faces = 2;
    o.num_threads = 1;
    auto lm = create_face_landmarker(o);
    Found f;
    for (const auto& p : lm->detect_for_video(img, 1).face_landmarks) {
      f.targets.push_back(points_of(p));
      f.labels.emplace_back();
    }
    return f;
  });
}

}  // namespace
}  // namespace velmora::vision
