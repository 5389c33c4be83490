#pragma once
// The seams between the frame pipeline and the platform: the camera device, the camera listing,
// the driver's mode list, the landmark models, the GPU body backend, the GPU engine-build status
// and the clocks. The defaults are the real ones; tests put scripted stand-ins behind them.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "body/body_detector.h"
#include "camera/camera.h"
#include "camera/modes.h"
#include "pipeline/stop_event.h"
#include "tracking/face_tracker.h"
#include "tracking/hand_result.h"
#include "tracking/hand_tracker.h"

namespace velmora::body3d {
class PnPSolver;
}
namespace velmora::ptz {
class PtzCapture;
class PanTiltControlProbe;
}

namespace velmora::pipeline {

// One open capture: a camera device, or a video file standing in for one. Used by the capture
// thread only (and released by whoever ends the pipeline once that thread has ended).
class CaptureSource {
 public:
  virtual ~CaptureSource() = default;
  virtual bool is_opened() = 0;
  // A capture property (cv::CAP_PROP_*); set answers whether the device took it. Either may
  // throw when the device fails.
  virtual bool set(int property, double value) = 0;
  virtual double get(int property) = 0;
  // A frame is read in two steps, so the capture thread stamps it when it arrives, before its
  // decode: grab takes the next frame from the device (false: none came), retrieve decodes it
  // (8-bit BGR; none: the decode failed) into a buffer nobody else holds, which is not written
  // again while anyone holds the frame. Both may throw.
  virtual bool grab() = 0;
  virtual std::optional<cv::Mat> retrieve() = 0;
  virtual void release() = 0;
  // The pan/tilt/zoom properties of this capture, or null when it has none (a file).
  virtual ptz::PtzCapture* ptz() { return nullptr; }
};

// Opens the capture at a capture index with an explicit back-end (cv::CAP_V4L2, ...). May throw
// (a construction failure); answers a source that may report !is_opened().
using CaptureOpener = std::function<std::unique_ptr<CaptureSource>(int index, int api_preference)>;
// The real device through OpenCV's VideoCapture.
CaptureOpener opencv_capture_opener();
// A capture source over an OpenCV capture (the opener's device, or a stand-in for one). Its
// frames come in buffers reused once nobody holds them; a camera that delivers MJPEG is asked
// for the frames' bytes (CAP_PROP_CONVERT_RGB off) and they are decoded by our own decoder,
// any other format as OpenCV converts it.
std::unique_ptr<CaptureSource> video_capture_source(std::unique_ptr<cv::VideoCapture> cap);
// A video file read as if it were a camera, starting again at the end (an MJPEG file decoded as
// an MJPEG camera's frames are, into reused buffers): each grab waits (by
// `pace`, which waits the given seconds; empty: no pacing) for the next tick of the monotonic
// clock `now_s` (empty: the steady clock), one tick per 1/fps seconds (fps 0: the file's own
// rate): the moment its frame arrives; retrieve then reads and decodes that frame, as a camera's
// frame is decoded after it arrives. Ticks are deadlines: the decode does not stretch the
// interval. Geometry and rate read back from the file (the rate as paced); property writes
// are refused.
std::unique_ptr<CaptureSource> open_file_capture(const std::string& path,
                                                 std::function<void(double seconds)> pace = {},
                                                 std::function<double()> now_s = {}, double fps = 0.0);

// The wall clock, the monotonic clock and the waits of every pipeline thread.
class PipelineClock {
 public:
  virtual ~PipelineClock() = default;
  // Wall-clock milliseconds since the epoch (truncated).
  virtual std::int64_t wall_ms() = 0;
  // Monotonic seconds.
  virtual double mono_s() = 0;
  // Waits up to `seconds` or until `stop` is set; true when it is set.
  virtual bool wait(const StopEvent& stop, double seconds) = 0;
};
std::shared_ptr<PipelineClock> system_pipeline_clock();

// The whole-body GPU body backend as the pipeline uses it: a body detector (the inherited
// update) with a matte path of its own and hands tracked inside its own cycle.
class WholeBodyBackend : public body::BodyDetector {
 public:
  using BodyDetector::BodyDetector;
  using MatteSink = std::function<void(const cv::Mat& alpha, std::int64_t ts_ms)>;
  virtual void set_matte_sink(MatteSink sink) = 0;
  // Returns at once; does nothing unless the silhouette is on and a sink is set.
  virtual void offer_matte_frame(const cv::Mat& frame, std::int64_t ts_ms) = 0;
  // Both hands as tracked in the last update ("Left", "Right"; present hands only).
  virtual std::map<std::string, tracking::HandResult> hands() const = 0;
  // Mattes in the last 1.0 s and the longest gap in ms since the previous call; none while the
  // silhouette is off.
  virtual std::optional<std::pair<int, double>> matte_stats() = 0;
  // Root-distance counters since the previous call (ok, fail, spans_used, rej_score,
  // rej_degenerate, rej_no_root).
  virtual std::map<std::string, double> root_stats() = 0;
};
// Builds the whole-body backend from the resolved body settings, the `rtmw` section, the
// pipeline's pose solver and the resolved `roi` settings; loads no model.
using WholeBodyFactory = std::function<std::unique_ptr<WholeBodyBackend>(
    const Json& body_cfg, const Json& rtmw_cfg, body3d::PnPSolver& pnp, const Json& roi_cfg)>;
// The whole-body backend of this build: none is installed yet, so the factory makes a detector
// whose initialize logs "RTMW3D init failed: ..." and answers false.
WholeBodyFactory unavailable_whole_body_factory();

// A TensorRT engine build in progress, as the stall watch reports it.
struct EngineBuildStatus {
  bool building = false;
  std::optional<std::string> label;
  double seconds = 0.0;
  int step = 0;
  int of = 2;
};
// This build has no GPU runtime: never building.
EngineBuildStatus no_engine_build();

struct PipelineDeps {
  CaptureOpener open_capture;
  std::function<std::vector<camera::Camera>()> list_cameras;
  std::function<std::vector<camera::CameraMode>(int index, const std::string& key)> list_modes;
  body::PoseLandmarkerFactory pose_factory;
  tracking::HandLandmarkerFactory hand_factory;
  tracking::FaceLandmarkerFactory face_factory;
  WholeBodyFactory whole_body_factory;
  std::function<EngineBuildStatus()> engine_build_status;
  std::shared_ptr<PipelineClock> clock;
  // Checks a V4L2 camera for the pan/tilt controls before PTZ counts as connected; none: no
  // check (a scripted camera).
  std::shared_ptr<ptz::PanTiltControlProbe> ptz_probe;
  // Bench build: a video file that stands in for the camera (VELMORA_CAMERA_FILE).
  std::optional<std::string> camera_file;
  // The rate the file camera delivers (frames per second); 0: the file's own.
  double camera_file_fps = 0.0;
  // After a body model failed to load, it is tried again after this many seconds, then after
  // twice as long on each further failure, up to body_retry_max_s.
  double body_retry_s = 5.0;
  double body_retry_max_s = 300.0;
  // What the whole-body backend's model files fetch is fetching, off the body thread; none while
  // no fetch runs (or without such a fetch). While one runs the backend is not tried again; once
  // it ends it is tried at once.
  std::function<std::optional<std::string>()> whole_body_fetching;
  // Ends the model downloads under way (the whole-body files, the matting model): the first
  // step of `stop`, so that no join waits for a download.
  std::function<void()> cancel_downloads;
  // How long `stop` waits for each of the capture, body and main loop threads (seconds).
  double join_timeout_s = 5.0;
};

// The real seams: V4L2 capture, the system's camera listing and mode lists, the real models
// (when this build has the model runner), no GPU backend, the system clocks, and in the bench
// build the camera file named by VELMORA_CAMERA_FILE.
PipelineDeps default_pipeline_deps();

}  // namespace velmora::pipeline
