#include "pipeline/pipeline_deps.h"

#include <chrono>

#include <opencv2/videoio.hpp>

#include "camera/frame_pool.h"
#include "camera/mjpeg_decoder.h"
#include "core/logging.h"
#include "ptz/ptz.h"

namespace velmora::pipeline {

namespace {

bool is_mjpeg(double fourcc) {
  const auto code = static_cast<std::int64_t>(fourcc);
  return code == cv::VideoWriter::fourcc('M', 'J', 'P', 'G') || code == cv::VideoWriter::fourcc('J', 'P', 'E', 'G');
}

// A capture's grabbed frames into reused buffers (camera/frame_pool.h: a buffer is written
// again only once nobody holds it). MJPEG frames are taken compressed, as the capture was asked
// to hand them over, and decoded by our own decoder; any other format as OpenCV converts it.
class FrameReader {
 public:
  void set_compressed(bool compressed) { compressed_ = compressed; }

  std::optional<cv::Mat> retrieve(cv::VideoCapture& cap) {
    if (compressed_) {
      if (!cap.retrieve(bytes_) || bytes_.empty() || !bytes_.isContinuous() || bytes_.depth() != CV_8U) {
        return std::nullopt;
      }
      auto frame = decoder_.decode(bytes_.data, bytes_.total() * bytes_.elemSize(), pool_);
      // The first failure of a run is worth a line; the read-failure count does the rest.
      if (!frame && !failing_) get_logger("edge.pipeline")->warn("Camera frame dropped: {}", decoder_.last_error());
      failing_ = !frame;
      return frame;
    }
    // Into a buffer of the last frame's size (OpenCV writes into a buffer of the right size).
    cv::Mat frame = last_size_.empty() ? cv::Mat() : pool_.acquire(last_size_.height, last_size_.width, last_type_);
    if (!cap.retrieve(frame) || frame.empty()) return std::nullopt;
    last_size_ = frame.size();
    last_type_ = frame.type();
    return frame;
  }

 private:
  bool compressed_ = false;
  bool failing_ = false;
  camera::FramePool pool_;
  camera::MjpegDecoder decoder_;
  cv::Mat bytes_;  // the compressed frame, reused
  cv::Size last_size_;
  int last_type_ = CV_8UC3;
};

class OpenCvCaptureSource : public CaptureSource {
 public:
  explicit OpenCvCaptureSource(std::unique_ptr<cv::VideoCapture> cap) : cap_(std::move(cap)), ptz_(*cap_) {}
  bool is_opened() override { return cap_->isOpened(); }
  bool set(int property, double value) override { return cap_->set(property, value); }
  double get(int property) override { return cap_->get(property); }
  // The device's buffer is dequeued by grab; the decode happens in retrieve.
  bool grab() override { return cap_->grab(); }
  std::optional<cv::Mat> retrieve() override {
    if (!road_chosen_) {
      // The format is settled once the device streams (from the first grab on): an MJPEG
      // camera's frames are then taken as the camera sends them, when the capture agrees.
      const bool mjpeg = is_mjpeg(cap_->get(cv::CAP_PROP_FOURCC));
      reader_.set_compressed(mjpeg && cap_->set(cv::CAP_PROP_CONVERT_RGB, 0));
      road_chosen_ = true;
    }
    return reader_.retrieve(*cap_);
  }
  void release() override { cap_->release(); }
  ptz::PtzCapture* ptz() override { return &ptz_; }

 private:
  std::unique_ptr<cv::VideoCapture> cap_;
  ptz::OpenCvPtzCapture ptz_;
  bool road_chosen_ = false;
  FrameReader reader_;
};

// Paced by deadline: each grab waits for its tick, the moment its frame arrives; the frame is
// then read and decoded in retrieve, so the decode neither stretches the interval nor hides
// from the latency. An MJPEG file is read as its frames' bytes and decoded as an MJPEG camera's
// frames are.
class FileCaptureSource : public CaptureSource {
 public:
  FileCaptureSource(const std::string& path, std::function<void(double)> pace, std::function<double()> now_s,
                    double fps)
      : cap_(path, cv::CAP_ANY), pace_(std::move(pace)), now_s_(std::move(now_s)), fps_(fps) {
    if (!now_s_) {
      now_s_ = [] { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); };
    }
    // The frames' bytes must be asked for before the first read.
    if (cap_.isOpened()) {
      reader_.set_compressed(is_mjpeg(cap_.get(cv::CAP_PROP_FOURCC)) && cap_.set(cv::CAP_PROP_FORMAT, -1));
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
  // A frame that cannot be decoded is one lost frame (none), as on a camera; the file goes on
  // with the next one. Only at the end of the file does a bench camera start again from the top.
  std::optional<cv::Mat> retrieve() override {
    if (cap_.grab()) return reader_.retrieve(cap_);
    cap_.set(cv::CAP_PROP_POS_FRAMES, 0);
    if (!cap_.grab()) return std::nullopt;
    return reader_.retrieve(cap_);
  }
  void release() override { cap_.release(); }

 private:

  cv::VideoCapture cap_;
  std::function<void(double)> pace_;
  std::function<double()> now_s_;
  double fps_;
  std::optional<double> next_tick_;
  FrameReader reader_;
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
  return [](int index, int api) { return video_capture_source(std::make_unique<cv::VideoCapture>(index, api)); };
}

std::unique_ptr<CaptureSource> video_capture_source(std::unique_ptr<cv::VideoCapture> cap) {
  return std::make_unique<OpenCvCaptureSource>(std::move(cap));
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
