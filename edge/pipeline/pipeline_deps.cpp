#include "pipeline/pipeline_deps.h"

#include <chrono>

#include <opencv2/videoio.hpp>

#include "camera/camera_stream.h"
#include "core/logging.h"
#include "ptz/ptz.h"

namespace velmora::pipeline {

namespace {

// The grabbed frame decoded into a buffer of its own (never written again).
std::optional<cv::Mat> retrieve_new_frame(cv::VideoCapture& cap) {
  cv::Mat frame;
  if (!cap.retrieve(frame) || frame.empty()) return std::nullopt;
  return frame;
}

class OpenCvCaptureSource : public CaptureSource {
 public:
  OpenCvCaptureSource(int index, int api) : cap_(index, api), ptz_(cap_) {}
  bool is_opened() override { return cap_.isOpened(); }
  bool set(int property, double value) override { return cap_.set(property, value); }
  double get(int property) override { return cap_.get(property); }
  // The device's buffer is dequeued by grab; the MJPG decode happens in retrieve.
  bool grab() override { return cap_.grab(); }
  std::optional<cv::Mat> retrieve() override { return retrieve_new_frame(cap_); }
  void release() override { cap_.release(); }
  ptz::PtzCapture* ptz() override { return &ptz_; }

 private:
  cv::VideoCapture cap_;
  ptz::OpenCvPtzCapture ptz_;
};

// Paced by deadline: each grab waits for its tick, the moment its frame arrives; the frame is
// then read and decoded in retrieve (the file's decoder decodes as it reads), so the decode
// neither stretches the interval nor hides from the latency.
class FileCaptureSource : public CaptureSource {
 public:
  FileCaptureSource(const std::string& path, std::function<void(double)> pace, std::function<double()> now_s,
                    double fps)
      : cap_(path, cv::CAP_ANY), pace_(std::move(pace)), now_s_(std::move(now_s)), fps_(fps) {
    if (!now_s_) {
      now_s_ = [] { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); };
    }
  }
  bool is_opened() override { return cap_.isOpened(); }
  // A recording has the mode it was made with.
  bool set(int, double) override { return false; }
  double get(int property) override {
    if (property == cv::CAP_PROP_FPS && fps_ > 0.0) return fps_;
    return cap_.get(property);
  }
  bool grab() override {
    const double fps = get(cv::CAP_PROP_FPS);
    if (pace_ && fps > 0.0) {
      const double period = 1.0 / fps;
      const double now = now_s_();
      // The first frame, or more than a period late: the ticks start again from now.
      if (!next_tick_ || now - *next_tick_ > period) next_tick_ = now;
      if (*next_tick_ > now) pace_(*next_tick_ - now);
      *next_tick_ += period;
    }
    return cap_.isOpened();
  }
  std::optional<cv::Mat> retrieve() override {
    if (auto frame = camera::read_new_frame(cap_)) return frame;
    // End of the file: a bench camera keeps running, from the start again.
    cap_.set(cv::CAP_PROP_POS_FRAMES, 0);
    return camera::read_new_frame(cap_);
  }
  void release() override { cap_.release(); }

 private:
  cv::VideoCapture cap_;
  std::function<void(double)> pace_;
  std::function<double()> now_s_;
  double fps_;
  std::optional<double> next_tick_;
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
  bool wait_for_frame(const StopEvent& stop, const FrameBell& bell, std::uint64_t seen, double seconds,
                      double) override {
    bell.wait_past(seen, seconds);
    return stop.is_set();
  }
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
  std::optional<std::string> init_error() const override {
    return std::string("the GPU body backend is not installed in this build; use body_backend \"mediapipe\"");
  }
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

std::unique_ptr<CaptureSource> open_file_capture(const std::string& path, std::function<void(double)> pace,
                                                 std::function<double()> now_s, double fps) {
  return std::make_unique<FileCaptureSource>(path, std::move(pace), std::move(now_s), fps);
}

std::shared_ptr<PipelineClock> system_pipeline_clock() { return std::make_shared<SystemClock>(); }

WholeBodyFactory unavailable_whole_body_factory() {
  return [](const Json& body_cfg, const Json&, body3d::PnPSolver&, const Json&) -> std::unique_ptr<WholeBodyBackend> {
    return std::make_unique<UnavailableWholeBody>(body_cfg);
  };
}

EngineBuildStatus no_engine_build() { return EngineBuildStatus{}; }

}  // namespace velmora::pipeline
