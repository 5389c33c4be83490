// The capture step over an OpenCV capture: an MJPEG camera's frames are asked for as the camera
// sends them and decoded by our own decoder, any other format is taken as OpenCV converts it;
// either way into buffers reused only once nobody holds them. The camera is a scripted OpenCV
// capture that answers as OpenCV's V4L2 back-end does.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "camera/damaged_jpeg.h"
#include "pipeline/pipeline_deps.h"

namespace velmora::pipeline {
namespace {

// A camera behind OpenCV's capture interface: its format, and per frame the JPEG it sent. With
// CAP_PROP_CONVERT_RGB on (OpenCV's default) a frame is handed over decoded by OpenCV, into the
// caller's buffer when it has the frame's size, as OpenCV's V4L2 back-end does; with it off, an
// MJPEG camera's frame as its bytes (one row of CV_8U).
class ScriptedCamera : public cv::VideoCapture {
 public:
  ScriptedCamera(const char* fourcc, std::vector<std::vector<std::uint8_t>> frames)
      : fourcc_(cv::VideoWriter::fourcc(fourcc[0], fourcc[1], fourcc[2], fourcc[3])), frames_(std::move(frames)) {}

  bool isOpened() const override { return true; }
  bool grab() override {
    ++grabs;
    return true;
  }
  bool retrieve(cv::OutputArray out, int = 0) override {
    const auto& bytes = frames_[static_cast<std::size_t>(grabs - 1) % frames_.size()];
    if (convert_rgb) {
      cv::imdecode(bytes, cv::IMREAD_COLOR).copyTo(out);
    } else {
      cv::Mat(1, static_cast<int>(bytes.size()), CV_8U, const_cast<std::uint8_t*>(bytes.data())).copyTo(out);
    }
    return true;
  }
  bool set(int property, double value) override {
    if (property == cv::CAP_PROP_CONVERT_RGB) {
      convert_rgb = value != 0;
      ++convert_rgb_sets;
    }
    return true;
  }
  double get(int property) const override { return property == cv::CAP_PROP_FOURCC ? fourcc_ : 0.0; }
  void release() override {}

  int grabs = 0;
  bool convert_rgb = true;
  int convert_rgb_sets = 0;

 private:
  double fourcc_;
  std::vector<std::vector<std::uint8_t>> frames_;
};

// Frames of a camera: textured pictures, each with a level of its own in its top-left corner.
std::vector<cv::Mat> pictures(int count) {
  std::vector<cv::Mat> out;
  cv::RNG rng(3);
  for (int i = 0; i < count; ++i) {
    cv::Mat p(120, 160, CV_8UC3);
    rng.fill(p, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(p, p, cv::Size(9, 9), 0);
    p(cv::Rect(0, 0, 32, 32)).setTo(cv::Scalar::all(40 + 50 * i));
    out.push_back(p);
  }
  return out;
}

std::vector<std::vector<std::uint8_t>> as_jpeg(const std::vector<cv::Mat>& pics) {
  std::vector<std::vector<std::uint8_t>> out;
  for (const cv::Mat& p : pics) {
    std::vector<std::uint8_t> jpeg;
    cv::imencode(".jpg", p, jpeg, {cv::IMWRITE_JPEG_QUALITY, 90});
    out.push_back(std::move(jpeg));
  }
  return out;
}

int corner_level(const cv::Mat& frame) { return static_cast<int>(cv::mean(frame(cv::Rect(4, 4, 24, 24)))[0] + 0.5); }

TEST(CaptureSource, EachRoadDecodesAsOpenCvAndNeverWritesAFrameStillHeld) {
  const auto jpegs = as_jpeg(pictures(3));
  struct Road {
    const char* fourcc;
    bool compressed;  // the frames' bytes asked for and decoded by our decoder
  };
  for (const Road& road : {Road{"MJPG", true}, Road{"YUYV", false}}) {
    SCOPED_TRACE(road.fourcc);
    auto owned = std::make_unique<ScriptedCamera>(road.fourcc, jpegs);
    ScriptedCamera& camera = *owned;
    auto source = video_capture_source(std::move(owned));
    // The first frame, held (as the latest-frame slot and the trackers hold one).
    ASSERT_TRUE(source->grab());
    const auto held = source->retrieve();
    ASSERT_TRUE(held);
    EXPECT_EQ(camera.convert_rgb, !road.compressed);
    EXPECT_EQ(camera.convert_rgb_sets, road.compressed ? 1 : 0);
    const cv::Mat held_copy = held->clone();
    // Later frames, each let go at once: one buffer serves them all, never the held one's.
    std::set<const uchar*> buffers;
    for (int i = 1; i < 12; ++i) {
      ASSERT_TRUE(source->grab());
      const auto frame = source->retrieve();
      ASSERT_TRUE(frame);
      ASSERT_EQ(frame->type(), CV_8UC3);
      // Every frame is OpenCV's decode of what the camera sent (the same libjpeg-turbo here).
      EXPECT_EQ(cv::norm(*frame, cv::imdecode(jpegs[static_cast<std::size_t>(i) % 3], cv::IMREAD_COLOR),
                         cv::NORM_INF),
                0)
          << i;
      buffers.insert(frame->data);
    }
    EXPECT_EQ(buffers.size(), 1u);
    EXPECT_EQ(buffers.count(held->data), 0u);
    EXPECT_EQ(cv::norm(*held, held_copy, cv::NORM_INF), 0) << "the held frame was written";
    EXPECT_EQ(corner_level(*held), 40);
  }
}

TEST(CaptureSource, AnMjpegFrameThatIsNotAJpegIsAFailedReadAndTheNextOneDecodes) {
  auto jpegs = as_jpeg(pictures(2));
  jpegs.insert(jpegs.begin() + 1, std::vector<std::uint8_t>(3000, 0x33));
  auto source = video_capture_source(std::make_unique<ScriptedCamera>("MJPG", jpegs));
  std::vector<int> levels;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(source->grab());
    const auto frame = source->retrieve();
    levels.push_back(frame ? corner_level(*frame) : -1);
  }
  EXPECT_EQ(levels, (std::vector<int>{40, -1, 90}));
}

// Real damaged frames between whole ones: the frames OpenCV cannot read either are failed reads,
// one each, and every frame after them decodes (a decoder left unable to read any later frame
// made one bad frame cost every frame until the capture was reopened).
TEST(CaptureSource, ADamagedMjpegFrameIsOneFailedReadAndTheFramesAfterItDecode) {
  const auto jpegs = as_jpeg(pictures(3));
  for (const auto& kind : camera::testing::jpeg_damages()) {
    SCOPED_TRACE(kind.name);
    const std::vector<std::vector<std::uint8_t>> sent = {jpegs[0], kind.damage(jpegs[1]), jpegs[2], jpegs[0], jpegs[2]};
    auto source = video_capture_source(std::make_unique<ScriptedCamera>("MJPG", sent));
    // -1: a failed read; the damaged frame, when given, is what libjpeg makes of it (0 here).
    std::vector<int> levels;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      ASSERT_TRUE(source->grab());
      const auto frame = source->retrieve();
      levels.push_back(!frame ? -1 : i == 1 ? 0 : corner_level(*frame));
    }
    EXPECT_EQ(levels, (std::vector<int>{40, kind.opencv_decodes ? 0 : -1, 140, 40, 140}));
  }
}

}  // namespace
}  // namespace velmora::pipeline
