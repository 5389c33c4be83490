// The camera's frames: buffers reused only once nobody holds them, and MJPEG frames decoded by
// our own decoder as OpenCV decodes them, on real photos made into camera-sized JPEG frames.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "camera/frame_pool.h"
#include "camera/damaged_jpeg.h"
#include "camera/mjpeg_decoder.h"

namespace velmora::camera {
namespace {

TEST(FramePool, AHeldFrameIsNeverHandedOutAgainAndALetGoOneIs) {
  FramePool pool(3);
  cv::Mat first = pool.acquire(48, 64, CV_8UC3);
  const uchar* first_pixels = first.data;
  first.setTo(cv::Scalar(1, 2, 3));
  // Held (the frame itself, or only a view into it, as a tracker's crop holds it): the next
  // frame gets other pixels and the held one keeps its content.
  cv::Mat view = first(cv::Rect(10, 10, 8, 8));
  first.release();
  cv::Mat second = pool.acquire(48, 64, CV_8UC3);
  EXPECT_NE(second.data, first_pixels);
  second.setTo(cv::Scalar(9, 9, 9));
  EXPECT_EQ(view.at<cv::Vec3b>(0, 0), cv::Vec3b(1, 2, 3));
  // Let go everywhere: the buffer comes back, with no new allocation.
  view.release();
  second.release();
  cv::Mat third = pool.acquire(48, 64, CV_8UC3);
  EXPECT_EQ(third.data, first_pixels);
  EXPECT_EQ(pool.size(), 2u);
  // Another size: a free buffer is resized, never a held one.
  cv::Mat wide = pool.acquire(48, 128, CV_8UC3);
  EXPECT_EQ(wide.size(), cv::Size(128, 48));
  EXPECT_EQ(third.size(), cv::Size(64, 48));
  // Every kept buffer held: frames of their own beyond the bound.
  cv::Mat fourth = pool.acquire(48, 64, CV_8UC3), fifth = pool.acquire(48, 64, CV_8UC3);
  EXPECT_EQ(pool.size(), 3u);
  EXPECT_FALSE(fifth.empty());
  for (const cv::Mat* m : {&wide, &fourth, &fifth}) EXPECT_NE(m->data, third.data);
}

// The capture thread filling frames while another thread holds some of them a while, as the
// pipeline's threads do: no frame changes while it is held (built under ThreadSanitizer too,
// which sees a write into a held frame as a race).
TEST(FramePool, FramesHeldOnAnotherThreadAreNeverWrittenWhileHeld) {
  FramePool pool(8);
  std::mutex mu;
  std::condition_variable cv;
  std::deque<cv::Mat> handed;  // guarded by mu
  bool done = false;
  std::size_t changed = 0, seen = 0;
  std::thread reader([&] {
    std::deque<cv::Mat> held;  // the last few frames, kept as a slow consumer keeps them
    for (;;) {
      cv::Mat frame;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return done || !handed.empty(); });
        if (handed.empty()) break;
        frame = std::move(handed.front());
        handed.pop_front();
      }
      cv.notify_all();
      held.push_back(frame);
      if (held.size() > 3) held.pop_front();
      ++seen;
      for (const cv::Mat& h : held) {
        const uchar stamp = h.at<uchar>(0, 0);
        changed += static_cast<std::size_t>(cv::countNonZero(h.reshape(1) != stamp));
      }
    }
  });
  std::set<const uchar*> buffers;
  for (int i = 0; i < 300; ++i) {
    cv::Mat frame = pool.acquire(24, 32, CV_8UC3);
    buffers.insert(frame.data);
    frame.setTo(cv::Scalar::all(i % 251));
    std::unique_lock lock(mu);
    handed.push_back(std::move(frame));
    cv.notify_all();
    // At most one frame waiting, so the buffers the reader lets go come round again.
    cv.wait(lock, [&] { return handed.size() < 2; });
  }
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_one();
  reader.join();
  EXPECT_EQ(seen, 300u);
  EXPECT_EQ(changed, 0u);
  // The pool's buffers served every frame, as many as were held at once (three kept, one being
  // read, one waiting, one being filled).
  EXPECT_EQ(buffers.size(), pool.size());
  EXPECT_LE(pool.size(), 6u);
}

// A photo (opencv-doc's) scaled to a camera's frame size, in BGR.
cv::Mat camera_picture(cv::Size size) {
  const cv::Mat photo = cv::imread("/usr/share/doc/opencv-doc/examples/data/messi5.jpg", cv::IMREAD_COLOR);
  if (photo.empty()) return {};
  cv::Mat out;
  cv::resize(photo, out, size, 0, 0, cv::INTER_LINEAR);
  return out;
}

// The picture as a camera's MJPEG frame: 4:2:2 chroma, as USB cameras send it (libjpeg-turbo's
// encoder, with the standard Huffman tables).
std::vector<std::uint8_t> mjpeg_frame(const cv::Mat& bgr, int subsampling = TJSAMP_422, int quality = 90) {
  tjhandle tj = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(tj, bgr.data, bgr.cols, static_cast<int>(bgr.step), bgr.rows, TJPF_BGR, &jpeg, &size,
                             subsampling, quality, 0);
  std::vector<std::uint8_t> out;
  if (rc == 0) out.assign(jpeg, jpeg + size);
  tjFree(jpeg);
  tjDestroy(tj);
  return out;
}

// The largest difference of two 8-bit pictures of one size, and how many values differ.
std::pair<int, std::size_t> difference(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat diff;
  cv::absdiff(a, b, diff);
  double worst = 0;
  cv::minMaxLoc(diff.reshape(1), nullptr, &worst);
  return {static_cast<int>(worst), static_cast<std::size_t>(cv::countNonZero(diff.reshape(1)))};
}

// Both decoders are libjpeg-turbo with the accurate integer IDCT and smooth chroma upsampling,
// so their pictures agree to the decoders' rounding: one level at most (here they are equal).
constexpr int DECODER_ROUNDING = 1;

TEST(MjpegDecoder, DecodesCameraFramesAsOpenCvDoes) {
  struct Case {
    cv::Size size;
    int subsampling;
    const char* name;
  };
  const Case cases[] = {{{1280, 720}, TJSAMP_422, "1280x720 4:2:2"},
                        {{1920, 1080}, TJSAMP_422, "1920x1080 4:2:2"},
                        {{1920, 1080}, TJSAMP_420, "1920x1080 4:2:0"},
                        {{1096, 684}, TJSAMP_444, "1096x684 4:4:4"}};
  MjpegDecoder decoder;
  FramePool pool;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const cv::Mat picture = camera_picture(c.size);
    if (picture.empty()) GTEST_SKIP() << "opencv-doc's photos are missing";
    const auto jpeg = mjpeg_frame(picture, c.subsampling);
    ASSERT_FALSE(jpeg.empty());
    const auto ours = decoder.decode(jpeg.data(), jpeg.size(), pool);
    ASSERT_TRUE(ours) << decoder.last_error();
    const cv::Mat opencv = cv::imdecode(jpeg, cv::IMREAD_COLOR);
    ASSERT_EQ(ours->size(), opencv.size());
    ASSERT_EQ(ours->type(), CV_8UC3);
    const auto [worst, count] = difference(*ours, opencv);
    EXPECT_LE(worst, DECODER_ROUNDING) << count << " values differ";
    // And the decode is the picture (JPEG's loss, not another image).
    EXPECT_LT(difference(*ours, picture).first, 128);
    EXPECT_LT(cv::norm(*ours, picture, cv::NORM_L1) / static_cast<double>(picture.total() * 3), 4.0);
  }
}

// The frame with its Huffman table segments (DHT, 0xFFC4) cut out, as many USB cameras send
// MJPEG: the standard tables are implied.
std::vector<std::uint8_t> without_huffman_tables(const std::vector<std::uint8_t>& jpeg) {
  std::vector<std::uint8_t> out(jpeg.begin(), jpeg.begin() + 2);  // SOI
  std::size_t i = 2;
  while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF) {
    const int marker = jpeg[i + 1];
    const std::size_t length = (static_cast<std::size_t>(jpeg[i + 2]) << 8) | jpeg[i + 3];
    if (marker == 0xDA) break;  // start of scan: the rest is the picture
    if (marker != 0xC4) out.insert(out.end(), jpeg.begin() + i, jpeg.begin() + i + 2 + length);
    i += 2 + length;
  }
  out.insert(out.end(), jpeg.begin() + i, jpeg.end());
  return out;
}

TEST(MjpegDecoder, FramesWithoutHuffmanTablesTakeTheStandardOnes) {
  const cv::Mat picture = camera_picture({640, 360});
  if (picture.empty()) GTEST_SKIP() << "opencv-doc's photos are missing";
  const auto jpeg = mjpeg_frame(picture);
  const auto bare = without_huffman_tables(jpeg);
  ASSERT_LT(bare.size(), jpeg.size());
  MjpegDecoder decoder;
  FramePool pool;
  const auto full = decoder.decode(jpeg.data(), jpeg.size(), pool);
  const auto from_bare = decoder.decode(bare.data(), bare.size(), pool);
  ASSERT_TRUE(full && from_bare) << decoder.last_error();
  EXPECT_EQ(difference(*full, *from_bare).second, 0u);
}

TEST(MjpegDecoder, WhatIsNotAFrameIsRefusedAndAFrameCutShortDecodesAsOpenCvDecodesIt) {
  const cv::Mat picture = camera_picture({320, 240});
  if (picture.empty()) GTEST_SKIP() << "opencv-doc's photos are missing";
  const auto jpeg = mjpeg_frame(picture);
  MjpegDecoder decoder;
  FramePool pool;

  const std::vector<std::uint8_t> garbage(5000, 0x5A);
  EXPECT_FALSE(decoder.decode(garbage.data(), garbage.size(), pool));
  EXPECT_NE(decoder.last_error().find("not a JPEG"), std::string::npos) << decoder.last_error();
  EXPECT_FALSE(decoder.decode(jpeg.data(), 0, pool));

  // A header that claims 30000 x 30000 pixels: refused before any buffer is sized from it.
  auto huge = jpeg;
  for (std::size_t i = 2; i + 9 < huge.size(); ++i) {
    if (huge[i] == 0xFF && huge[i + 1] == 0xC0) {  // start of frame: length, precision, height, width
      huge[i + 5] = huge[i + 7] = 30000 >> 8;
      huge[i + 6] = huge[i + 8] = 30000 & 0xFF;
      break;
    }
  }
  EXPECT_FALSE(decoder.decode(huge.data(), huge.size(), pool));
  EXPECT_NE(decoder.last_error().find("30000x30000"), std::string::npos) << decoder.last_error();
  EXPECT_EQ(pool.size(), 0u);

  // Cut short (a frame the USB transfer lost the end of): given as OpenCV gives it, the part
  // that came decoded alike; the part that did not is libjpeg's grey here (OpenCV leaves it
  // black).
  const std::vector<std::uint8_t> cut(jpeg.begin(), jpeg.begin() + jpeg.size() / 2);
  const auto ours = decoder.decode(cut.data(), cut.size(), pool);
  ASSERT_TRUE(ours) << decoder.last_error();
  const cv::Mat opencv = cv::imdecode(cut, cv::IMREAD_COLOR);
  ASSERT_EQ(opencv.size(), ours->size());
  const cv::Rect came(0, 0, 320, 60), lost(0, 200, 320, 40);
  EXPECT_LE(difference((*ours)(came), opencv(came)).first, DECODER_ROUNDING);
  EXPECT_EQ(cv::mean((*ours)(lost)), cv::Scalar(128, 128, 128, 0));

  // The decoder goes on with whole frames after all of that.
  EXPECT_TRUE(decoder.decode(jpeg.data(), jpeg.size(), pool));
  EXPECT_TRUE(decoder.last_error().empty());
}

// A damaged frame between whole ones, one decoder for the stream, as a capture has it: the
// frames OpenCV cannot read either are lost, and nothing else. Every frame decodes as it would on
// a decoder of its own, the whole ones as OpenCV decodes them.
TEST(MjpegDecoder, ADamagedFrameCostsThatFrameOnly) {
  const cv::Mat picture = camera_picture({320, 240});
  if (picture.empty()) GTEST_SKIP() << "opencv-doc's photos are missing";
  cv::Mat flipped;
  cv::flip(picture, flipped, 1);
  const auto a = mjpeg_frame(picture), b = mjpeg_frame(flipped);
  for (const auto& kind : testing::jpeg_damages()) {
    SCOPED_TRACE(kind.name);
    const auto bad = kind.damage(a);
    ASSERT_EQ(cv::imdecode(bad, cv::IMREAD_COLOR).empty(), !kind.opencv_decodes) << "the damage is not what it says";
    const std::vector<std::vector<std::uint8_t>> stream = {a, bad, b, a, b, a};
    MjpegDecoder decoder;
    FramePool pool;
    std::vector<std::size_t> lost;
    for (std::size_t i = 0; i < stream.size(); ++i) {
      SCOPED_TRACE("frame " + std::to_string(i));
      const auto frame = decoder.decode(stream[i].data(), stream[i].size(), pool);
      if (!frame) {
        EXPECT_FALSE(decoder.last_error().empty());
        lost.push_back(i);
        continue;
      }
      ASSERT_EQ(frame->size(), picture.size());
      MjpegDecoder alone;
      FramePool alone_pool;
      const auto fresh = alone.decode(stream[i].data(), stream[i].size(), alone_pool);
      ASSERT_TRUE(fresh) << alone.last_error();
      EXPECT_EQ(difference(*frame, *fresh).second, 0u);
      if (i != 1) {
        EXPECT_LE(difference(*frame, cv::imdecode(stream[i], cv::IMREAD_COLOR)).first, DECODER_ROUNDING);
      }
    }
    EXPECT_EQ(lost, kind.opencv_decodes ? std::vector<std::size_t>{} : std::vector<std::size_t>{1});
  }
}

}  // namespace
}  // namespace velmora::camera
