// The camera's MJPEG decode: our own (TurboJPEG, into the capture's reused buffers) against
// cv::imdecode (what OpenCV's V4L2 back-end decodes an MJPEG camera's frames with), in one run,
// on camera-like frames: a photo (opencv-doc's) scaled to the frame size, encoded as USB cameras
// send MJPEG (4:2:2 chroma, quality 90). Run: build/bench/camera_decode_bench.
//   Decode/<width>x<height>/turbojpeg   camera::MjpegDecoder::decode into a camera::FramePool
//   Decode/<width>x<height>/imdecode    cv::imdecode to BGR
// Goal: at 1920x1080, turbojpeg at most 0.6 of imdecode's time.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "camera/frame_pool.h"
#include "camera/mjpeg_decoder.h"

namespace {

std::vector<std::uint8_t> camera_frame(int width, int height) {
  const cv::Mat photo = cv::imread("/usr/share/doc/opencv-doc/examples/data/messi5.jpg", cv::IMREAD_COLOR);
  if (photo.empty()) throw std::runtime_error("opencv-doc's photos are missing");
  cv::Mat picture;
  cv::resize(photo, picture, cv::Size(width, height), 0, 0, cv::INTER_LINEAR);
  tjhandle tj = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  if (tjCompress2(tj, picture.data, width, static_cast<int>(picture.step), height, TJPF_BGR, &jpeg, &size, TJSAMP_422,
                  90, 0) != 0) {
    throw std::runtime_error(tjGetErrorStr2(tj));
  }
  std::vector<std::uint8_t> out(jpeg, jpeg + size);
  tjFree(jpeg);
  tjDestroy(tj);
  return out;
}

void bm_turbojpeg(benchmark::State& state, std::vector<std::uint8_t> jpeg) {
  velmora::camera::MjpegDecoder decoder;
  velmora::camera::FramePool pool;
  for (auto _ : state) {
    auto frame = decoder.decode(jpeg.data(), jpeg.size(), pool);
    if (!frame) {
      state.SkipWithError(decoder.last_error().c_str());
      return;
    }
    benchmark::DoNotOptimize(frame->data);
  }
  state.counters["jpeg_kb"] = static_cast<double>(jpeg.size()) / 1024.0;
}

void bm_imdecode(benchmark::State& state, std::vector<std::uint8_t> jpeg) {
  for (auto _ : state) {
    cv::Mat frame = cv::imdecode(jpeg, cv::IMREAD_COLOR);
    benchmark::DoNotOptimize(frame.data);
  }
  state.counters["jpeg_kb"] = static_cast<double>(jpeg.size()) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (const auto& [w, h] : {std::pair{1280, 720}, std::pair{1920, 1080}}) {
    const auto jpeg = camera_frame(w, h);
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    benchmark::RegisterBenchmark(("Decode/" + size + "/turbojpeg").c_str(), bm_turbojpeg, jpeg)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("Decode/" + size + "/imdecode").c_str(), bm_imdecode, jpeg)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
}
