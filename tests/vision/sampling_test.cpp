// How model inputs are sampled from a frame (edge rule per crop kind, letterbox padding, float
// bilinear sampling) and how pose points are refined from the heatmap, on synthetic data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <limits>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "vision/landmarker_common.h"
#include "vision/roi.h"

namespace velmora::vision {
namespace {

std::vector<float> warp(const cv::Mat& rgb, const cv::Matx23d& m, int w, int h, float lo, float hi, CropKind kind) {
  std::vector<float> out(static_cast<std::size_t>(w) * h * 3, std::numeric_limits<float>::quiet_NaN());
  warp_to_input(rgb, m, w, h, lo, hi, kind, out.data());
  return out;
}

TEST(Sampling, OutsideTheFrameLandmarkCropsRepeatTheEdgeAndDetectorsPadBlack) {
  // Column 0 is (200, 100, 50), the rest mid grey.
  cv::Mat rgb(30, 40, CV_8UC3, cv::Scalar(128, 128, 128));
  rgb.col(0).setTo(cv::Scalar(200, 100, 50));
  // A 20x20 crop centred on the left edge: its left half lies outside the frame.
  const Roi roi{0, 15, 20, 20, 0};
  const cv::Matx23d m = roi_input_to_image(roi, 20, 20);
  struct Case {
    CropKind kind;
    float lo, hi;
    cv::Vec3f outside;
  };
  for (const Case& c : {Case{CropKind::Landmark, 0, 1, {200 / 255.f, 100 / 255.f, 50 / 255.f}},
                        Case{CropKind::Detector, -1, 1, {-1, -1, -1}}}) {
    SCOPED_TRACE(c.kind == CropKind::Landmark ? "landmark" : "detector");
    const auto in = warp(rgb, m, 20, 20, c.lo, c.hi, c.kind);
    for (int v : {0, 10, 19}) {
      for (int u : {0, 5, 8}) {  // sample points at x = -9.5 .. -1.5 image pixels
        for (int ch = 0; ch < 3; ++ch) EXPECT_FLOAT_EQ(in[(v * 20 + u) * 3 + ch], c.outside[ch]) << u << "," << v;
      }
      // Inside the frame both kinds sample the image: input column 10 falls on pixel 0's centre.
      EXPECT_NEAR(in[(v * 20 + 10) * 3], c.lo + (c.hi - c.lo) * 200 / 255.f, 1e-5);
      EXPECT_NEAR(in[(v * 20 + 15) * 3 + 1], c.lo + (c.hi - c.lo) * 128 / 255.f, 1e-5);
    }
  }
}

TEST(Sampling, FractionalLetterboxBlendsNoBlackIntoTheImagesEdgeColumns) {
  // A 320x480 portrait frame into a 224x224 detector input: 37.33 input pixels of padding on
  // each side. Edge columns bright, the rest dark.
  cv::Mat rgb(480, 320, CV_8UC3, cv::Scalar(60, 60, 60));
  rgb.col(0).setTo(cv::Scalar(255, 255, 255));
  rgb.col(319).setTo(cv::Scalar(255, 255, 255));
  const Letterbox box = make_letterbox(320, 480, 224, 224);
  ASSERT_NEAR(box.pad_x, 37.333, 1e-3);
  const auto in = warp(rgb, box.input_to_image(), 224, 224, -1, 1, CropKind::Detector);
  auto at = [&](int u, int v) { return in[(v * 224 + u) * 3]; };
  for (int v : {0, 100, 223}) {
    SCOPED_TRACE(v);
    // Padding: exactly black (the model's -1), up to the last column whose sample point lies
    // outside the image.
    for (int u : {0, 20, 36, 187, 200, 223}) EXPECT_EQ(at(u, v), -1.0f) << u;
    // The first and last image columns sample the bright edge pixels at full strength (a
    // black border would have blended 14 % black into them).
    EXPECT_FLOAT_EQ(at(37, v), 1.0f);
    EXPECT_FLOAT_EQ(at(186, v), 1.0f);
    // Further in: the dark interior.
    EXPECT_NEAR(at(112, v), -1 + 2 * 60 / 255.f, 1e-5);
  }
}

// Bilinear at continuous pixel index (x, y), edge pixels repeated, in double precision.
double reference_sample(const cv::Mat& rgb, double x, double y, int ch) {
  auto px = [&](int xi, int yi) {
    xi = std::clamp(xi, 0, rgb.cols - 1);
    yi = std::clamp(yi, 0, rgb.rows - 1);
    return static_cast<double>(rgb.at<cv::Vec3b>(yi, xi)[ch]);
  };
  const int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
  const double ax = x - x0, ay = y - y0;
  const double top = px(x0, y0) * (1 - ax) + px(x0 + 1, y0) * ax;
  const double bottom = px(x0, y0 + 1) * (1 - ax) + px(x0 + 1, y0 + 1) * ax;
  return top * (1 - ay) + bottom * ay;
}

TEST(Sampling, CropsAreSampledInFloatNotRoundedTo8Bits) {
  // A textured frame and a rotated, scaled crop reaching past two edges.
  cv::Mat rgb(90, 120, CV_8UC3);
  cv::RNG rng(7);
  rng.fill(rgb, cv::RNG::UNIFORM, 0, 256);
  const Roi roi{100, 20, 70, 50, 0.37};
  const int w = 33, h = 29;
  const cv::Matx23d m = roi_input_to_image(roi, w, h);
  const auto in = warp(rgb, m, w, h, 0, 1, CropKind::Landmark);
  double worst = 0;
  for (int v = 0; v < h; ++v) {
    for (int u = 0; u < w; ++u) {
      const double x = m(0, 0) * u + m(0, 1) * v + m(0, 2), y = m(1, 0) * u + m(1, 1) * v + m(1, 2);
      for (int ch = 0; ch < 3; ++ch) {
        worst = std::max(worst, std::abs(in[(v * w + u) * 3 + ch] - reference_sample(rgb, x, y, ch) / 255));
      }
    }
  }
  // Rounding the sample to 8 bits would be off by up to 0.5 / 255 = 2e-3.
  EXPECT_LT(worst, 2e-5);
}

TEST(Sampling, CameraFramesAreSampledAsTheyComeWithTheSameResult) {
  // The landmarkers sample the camera's 8-bit BGR frame, or a view into it, with no converted
  // copy: every way in gives exactly the input a compact RGB copy gives.
  cv::Mat rgb(90, 120, CV_8UC3);
  cv::RNG rng(11);
  rng.fill(rgb, cv::RNG::UNIFORM, 0, 256);
  cv::Mat bgr;
  cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
  const Roi roi{30, 25, 50, 44, -0.6};  // reaching past the window's edges
  const int w = 31, h = 27;
  const cv::Matx23d m = roi_input_to_image(roi, w, h);
  // A window inside the frame, and one that ends at the frame's last pixel (the last bytes of
  // its buffer).
  struct Case {
    cv::Rect window;
    CropKind kind;
  };
  for (const Case& c : {Case{{17, 9, 70, 60}, CropKind::Landmark}, Case{{17, 9, 70, 60}, CropKind::Detector},
                        Case{{50, 30, 70, 60}, CropKind::Landmark}, Case{{50, 30, 70, 60}, CropKind::Detector}}) {
    SCOPED_TRACE(c.kind == CropKind::Landmark ? "landmark" : "detector");
    SCOPED_TRACE(c.window.x);
    auto run = [&](const cv::Mat& frame, ChannelOrder order) {
      std::vector<float> out(static_cast<std::size_t>(w) * h * 3, std::numeric_limits<float>::quiet_NaN());
      warp_to_input(frame, m, w, h, -1, 1, c.kind, out.data(), order);
      return out;
    };
    const auto expected = run(rgb(c.window).clone(), ChannelOrder::Rgb);
    EXPECT_EQ(run(rgb(c.window), ChannelOrder::Rgb), expected) << "a view into an RGB frame";
    EXPECT_EQ(run(bgr(c.window), ChannelOrder::Bgr), expected) << "a view into a BGR frame";
  }
}

TEST(Sampling, TheEightPixelStepGivesThePixelStepsFloatsBitForBit) {
  if (!warp_avx2_available()) GTEST_SKIP() << "this processor has no AVX2";
  cv::Mat rgb(90, 120, CV_8UC3);
  cv::RNG rng(5);
  rng.fill(rgb, cv::RNG::UNIFORM, 0, 256);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    cv::Mat frame;
    cv::Matx23d map;
    int w, h;
  };
  const Case cases[] = {
      // Rotated and scaled past two edges, a width that leaves a tail of seven columns.
      {"rotated crop past the edges", rgb, roi_input_to_image({100, 20, 70, 50, 0.37}, 31, 27), 31, 27},
      // A view whose last rows are the buffer's last bytes: the steps there cannot gather.
      {"view ending at the buffer's end", rgb(cv::Rect(50, 30, 70, 60)),
       roi_input_to_image({40, 45, 60, 50, -0.6}, 40, 24), 40, 24},
      {"view inside the frame", rgb(cv::Rect(17, 9, 70, 60)), roi_input_to_image({30, 25, 50, 44, 1.2}, 24, 24), 24,
       24},
      {"letterboxed whole frame", rgb, make_letterbox(120, 90, 64, 64).input_to_image(), 64, 64},
      {"enlarged, many samples per pixel", rgb, roi_input_to_image({60, 45, 8, 8, 0.1}, 48, 48), 48, 48},
      {"one-pixel frame", rgb(cv::Rect(119, 89, 1, 1)).clone(), roi_input_to_image({0.5, 0.5, 3, 3, 0}, 16, 8), 16, 8},
      {"points that are not numbers", rgb, cv::Matx23d(1, 0, nan, 0, 1, nan), 16, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const CropKind kind : {CropKind::Landmark, CropKind::Detector}) {
      for (const ChannelOrder order : {ChannelOrder::Rgb, ChannelOrder::Bgr}) {
        SCOPED_TRACE((kind == CropKind::Landmark ? "landmark " : "detector ") +
                     std::string(order == ChannelOrder::Rgb ? "RGB" : "BGR"));
        auto run = [&](WarpPath path) {
          std::vector<float> out(static_cast<std::size_t>(c.w) * c.h * 3, -7.0f);
          warp_to_input(c.frame, c.map, c.w, c.h, -1, 1, kind, out.data(), order, path);
          return out;
        };
        const auto scalar = run(WarpPath::Scalar), vector = run(WarpPath::Avx2);
        ASSERT_EQ(scalar.size(), vector.size());
        std::size_t differ = 0;
        for (std::size_t i = 0; i < scalar.size(); ++i) differ += std::memcmp(&scalar[i], &vector[i], sizeof(float)) != 0;
        EXPECT_EQ(differ, 0u) << "floats that differ";
        EXPECT_EQ(std::count(vector.begin(), vector.end(), -7.0f), 0) << "output left unwritten";
      }
    }
  }
}

// A heatmap of rows x cols cells and `channels` points, every score a very low logit.
std::vector<float> quiet_heatmap(int rows, int cols, int channels, float logit = -20) {
  return std::vector<float>(static_cast<std::size_t>(rows) * cols * channels, logit);
}
float& cell(std::vector<float>& hm, int cols, int channels, int row, int col, int ch) {
  return hm[(static_cast<std::size_t>(row) * cols + col) * channels + ch];
}

TEST(HeatmapRefinement, APeakWithinTheWindowMovesThePointToThatCell) {
  auto hm = quiet_heatmap(64, 64, 2);
  cell(hm, 64, 2, 30, 20, 0) = 10;  // point 0: a confident peak at row 30, column 20
  cell(hm, 64, 2, 5, 50, 1) = 10;   // point 1: one at row 5, column 50
  std::vector<cv::Point2f> pts{{21.7f / 64, 32.2f / 64}, {48.1f / 64, 7.9f / 64}};
  refine_from_heatmap(pts, hm.data(), 64, 64, 2, 7, 0.5f);
  // The cell index itself, no half-cell shift.
  EXPECT_NEAR(pts[0].x * 64, 20, 1e-3);
  EXPECT_NEAR(pts[0].y * 64, 30, 1e-3);
  EXPECT_NEAR(pts[1].x * 64, 50, 1e-3);
  EXPECT_NEAR(pts[1].y * 64, 5, 1e-3);
}

TEST(HeatmapRefinement, WhatMovesAndWhatStays) {
  struct Case {
    const char* name;
    float peak_logit;   // at row 30, column 20
    cv::Point2f point;  // normalised
    bool moves;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {"a score of exactly 0.5 refines", 0.0f, {22.5f / 64, 31.5f / 64}, true},
      {"below 0.5 nothing moves", -0.2f, {22.5f / 64, 31.5f / 64}, false},
      {"the peak outside the 7x7 window", 10.0f, {24.5f / 64, 31.5f / 64}, false},
      {"a point off the heatmap", 10.0f, {1.2f, 31.5f / 64}, false},
      {"a point that is not a number", 10.0f, {nan, 31.5f / 64}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto hm = quiet_heatmap(64, 64, 1);
    cell(hm, 64, 1, 30, 20, 0) = c.peak_logit;
    std::vector<cv::Point2f> pts{c.point};
    refine_from_heatmap(pts, hm.data(), 64, 64, 1, 7, 0.5f);
    if (c.moves) {
      EXPECT_NEAR(pts[0].x * 64, 20, 1e-3);
      EXPECT_NEAR(pts[0].y * 64, 30, 1e-3);
    } else if (std::isnan(c.point.x)) {
      EXPECT_TRUE(std::isnan(pts[0].x));
    } else {
      EXPECT_EQ(pts[0].x, c.point.x);
      EXPECT_EQ(pts[0].y, c.point.y);
    }
  }
}

TEST(HeatmapRefinement, TheWindowShrinksAtTheHeatmapsBorder) {
  // Every score 0.5: the point moves to the middle of the part of its window on the heatmap.
  auto hm = quiet_heatmap(64, 64, 1, 0.0f);
  struct Case {
    cv::Point2f point;
    cv::Point2f expected_cell;
  };
  for (const Case& c : {Case{{0.5f / 64, 0.5f / 64}, {1.5f, 1.5f}},       // corner: cells 0..3
                        Case{{63.5f / 64, 40.5f / 64}, {61.5f, 40.0f}},   // right edge: 60..63
                        Case{{-0.4f / 64, 10.5f / 64}, {1.5f, 10.0f}}}) {  // just left of it: cell 0
    std::vector<cv::Point2f> pts{c.point};
    refine_from_heatmap(pts, hm.data(), 64, 64, 1, 7, 0.5f);
    EXPECT_NEAR(pts[0].x * 64, c.expected_cell.x, 1e-4) << c.point;
    EXPECT_NEAR(pts[0].y * 64, c.expected_cell.y, 1e-4) << c.point;
  }
}

}  // namespace
}  // namespace velmora::vision
