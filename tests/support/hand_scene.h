#pragma once
// A bench video made from real photos, for the tests that run the whole system on the real
// models without a camera: a person (opencv-doc's messi5.jpg, scaled up) with a real hand
// (opencv-doc's handSrc.jpg, turned upright) held up on his raised arm, the whole scene sliding
// left and right over the frames. Held open, the hand shows the palm cursor; with only the
// index finger up (the other three erased from the photo) it points.
#include <filesystem>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

namespace velmora::testing {

inline const std::filesystem::path SCENE_PERSON = "/usr/share/doc/opencv-doc/examples/data/messi5.jpg";
inline const std::filesystem::path SCENE_HAND = "/usr/share/doc/opencv-doc/opencv4/html/handSrc.jpg";

// The photo's hand lies with its fingers to the right; middle, ring and little finger start at
// the knuckle line this outline follows. Painting everything past it with the wall behind (the
// photo's rightmost columns are wall on every row) leaves the index finger alone: a hand that
// points.
inline void erase_three_fingers(cv::Mat& hand) {
  const std::vector<cv::Point> past_knuckles = {{326, 212}, {640, 212}, {640, 480}, {250, 480},
                                                {262, 412}, {295, 372}, {308, 300}, {318, 240}};
  cv::Mat mask = cv::Mat::zeros(hand.size(), CV_8U);
  cv::fillPoly(mask, std::vector<std::vector<cv::Point>>{past_knuckles}, 255);
  const int wall_x = hand.cols - 5;
  for (int y = 0; y < hand.rows; ++y) {
    for (int x = 0; x < hand.cols; ++x) {
      if (mask.at<uchar>(y, x)) hand.at<cv::Vec3b>(y, x) = hand.at<cv::Vec3b>(y, wall_x);
    }
  }
}

// The person at twice the photo's size, his raised right hand replaced by the hand (fingers up,
// 150 px tall) where his wrist ends. Empty when opencv-doc's photos are not installed.
inline cv::Mat hand_scene(bool pointing) {
  cv::Mat person = cv::imread(SCENE_PERSON.string(), cv::IMREAD_COLOR);
  cv::Mat hand = cv::imread(SCENE_HAND.string(), cv::IMREAD_COLOR);
  if (person.empty() || hand.empty() || hand.size() != cv::Size(640, 480)) return {};
  if (pointing) erase_three_fingers(hand);
  cv::resize(person, person, {}, 2.0, 2.0);
  cv::rotate(hand, hand, cv::ROTATE_90_COUNTERCLOCKWISE);
  cv::resize(hand, hand, cv::Size(150 * hand.cols / hand.rows, 150));
  hand.copyTo(person(cv::Rect(200 - hand.cols / 2, 170 - hand.rows / 2, hand.cols, hand.rows)));
  return person;
}

// Horizontal shift of frame i: a triangle wave of +-30 px, period 60 frames.
inline int scene_shift(int i) {
  const int k = i % 60;
  return (k < 30 ? k : 60 - k) * 2 - 30;
}

// Writes `frames` frames of the sliding scene as MJPEG at 30 fps; false when it cannot.
inline bool write_scene_video(const cv::Mat& base, const std::filesystem::path& path, int frames) {
  cv::VideoWriter writer(path.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 30.0, base.size());
  if (!writer.isOpened()) return false;
  for (int i = 0; i < frames; ++i) {
    const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, scene_shift(i), 0, 1, 0);
    cv::Mat moved;
    cv::warpAffine(base, moved, shift, base.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    writer.write(moved);
  }
  return true;
}

}  // namespace velmora::testing
