#include "pipeline/pipeline_deps.h"

#include <chrono>

#include <opencv2/videoio.hpp>

#include "camera/camera_stream.h"
#include "core/logging.h"
#include "ptz/ptz.h"

namespace velmora::pipeline {

namespace {

class OpenCvCaptureSource : public CaptureSource {
 public:
  OpenCvCaptureSource(int index, int api) : cap_(index, api), ptz_(cap_) {}
  bool is_opened() override { return cap_.isOpened(); }
  bool set(int property, double value) override { return cap_.set(property, value); }
  double get(int property) override { return cap_.get(property); }
  std::optional<cv::Mat> read() override { return camera::read_new_frame(cap_); }
  void release() override { cap_.release(); }
  ptz::PtzCapture* ptz() override { return &ptz_; }

 private:
  cv::VideoCapture cap_;
  ptz::OpenCvPtzCapture ptz_;
};

class FileCaptureSource : public CaptureSource {
 public:
  FileCaptureSource(const std::string& path, std::function<void(double)> pace)
      : cap_(path, cv::CAP_ANY), pace_(std::move(pace)) {}
  bool is_opened() override { return cap_.isOpened(); }
  // A recording has the mode it was made with.
  bool set(int, double) override { return false; }
  double get(int property) override { return cap_.get(property); }
  std::optional<cv::Mat> read() override {
    if (pace_) {
      const double fps = cap_.get(cv::CAP_PROP_FPS);
      if (fps > 0.0) pace_(1.0 / fps);
    }
    std::optional<cv::Mat> frame = camera::read_new_frame(cap_);
    if (!frame) {
      // End of the file: a bench camera keeps running, from the start again.
      cap_.set(cv::CAP_PROP_POS_FRAMES, 0);
      frame = camera::read_new_frame(cap_);
    }
    return frame;
  }
  void release() override { cap_.release(); }

 private:
  cv::VideoCapture cap_;
  std::function<void(double)> pace_;
};

class SystemClock : public PipelineClock {
 public:
  std::int64_t wall_ms() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  double mono_s() override {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
  bool wait(const StopEvent& stop, double seconds) override { return stop.wait_for(seconds); }
};

// Stands in for the whole-body backend while this build has none: every load fails, saying so.
class UnavailableWholeBody : public WholeBodyBackend {
 public:
  explicit UnavailableWholeBody(const Json& body_cfg) : WholeBodyBackend(body_cfg, {}) {}
  bool initialize(const std::string& = {}, bool segmentation = false) override {
    segmentation_ = segmentation;
    get_logger("edge.rtmw")->error("RTMW3D init failed: {}",
                                   "the GPU body backend is not installed in this build; use body_backend "
                                   "\"mediapipe\"");
    return false;
  }
  void set_matte_sink(MatteSink sink) override { sink_ = std::move(sink); }
  void offer_matte_frame(const cv::Mat&, std::int64_t) override {}
  std::map<std::string, tracking::HandResult> hands() const override { return {}; }
  std::optional<std::pair<int, double>> matte_stats() override { return std::nullopt; }
  std::map<std::string, double> root_stats() override { return {}; }

 private:
  MatteSink sink_;
};

}  // namespace

CaptureOpener opencv_capture_opener() {
  return [](int index, int api) -> std::unique_ptr<CaptureSource> {
    return std::make_unique<OpenCvCaptureSource>(index, api);
  };
}

std::unique_ptr<CaptureSource> open_file_capture(const std::string& path, std::function<void(double)> pace) {
  return std::make_unique<FileCaptureSource>(path, std::move(pace));
}

std::shared_ptr<PipelineClock> system_pipeline_clock() { return std::make_shared<SystemClock>(); }

WholeBodyFactory unavailable_whole_body_factory() {
  return [](const Json& body_cfg, const Json&, body3d::PnPSolver&, const Json&) -> std::unique_ptr<WholeBodyBackend> {
    return std::make_unique<UnavailableWholeBody>(body_cfg);
  };
}

EngineBuildStatus no_engine_build() { return EngineBuildStatus{}; }

}  // namespace velmora::pipeline
