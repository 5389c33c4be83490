#pragma once
// Fixtures of the pipeline tests: a manual clock that only moves when the test moves it, a
// scripted camera rig (cameras listed, opens, reads, failures), scripted landmark models with
// counters, a scripted whole-body backend, a temporary install tree with the shipped
// configuration, and a log capture. Every piece is thread-safe: the pipeline's real threads
// drive them.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/videoio.hpp>

#include "body/body_fixtures.h"
#include "core/logging.h"
#include "pipeline/edge_pipeline.h"
#include "pipeline/pipeline_deps.h"
#include "ptz/ptz.h"
#include "settings/config.h"
#include "support/install_tree.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace velmora::pipeline::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Virtual time: stands still until the test advances it; every wait of the pipeline sleeps
// until virtual time reaches its deadline or its stop event is set.
class ManualClock : public PipelineClock {
 public:
  std::int64_t wall_ms() override {
    std::lock_guard lock(mu_);
    return wall0_ms_ + static_cast<std::int64_t>((mono_ - MONO0) * 1000.0) + wall_step_ms_;
  }
  double mono_s() override {
    std::lock_guard lock(mu_);
    const double now = mono_;
    if (read_step_s_ > 0.0 && thread_name() == read_thread_) mono_ += read_step_s_;
    return now;
  }
  // From now on each read of the monotonic clock on the named thread lets `step_s` pass, so
  // the work between two of that thread's time marks takes a measurable time.
  void tick_on_read(const std::string& thread, double step_s) {
    std::lock_guard lock(mu_);
    read_thread_ = thread;
    read_step_s_ = step_s;
  }
  bool wait(const StopEvent& stop, double seconds) override {
    std::unique_lock lock(mu_);
    const double deadline = mono_ + seconds;
    waiting_[std::this_thread::get_id()] = {thread_name(), deadline};
    while (true) {
      if (stop.is_set() || mono_ >= deadline - 1e-9) break;
      cv_.wait_for(lock, 1ms);
    }
    waiting_.erase(std::this_thread::get_id());
    return stop.is_set();
  }
  // The deadline the named thread waits for, while it sits in `wait`.
  std::optional<double> waiting_until(const std::string& thread) {
    std::lock_guard lock(mu_);
    for (const auto& [id, wait] : waiting_) {
      if (wait.first == thread) return wait.second;
    }
    return std::nullopt;
  }
  // Waits until virtual time reaches `t` or `abort` becomes true.
  void sleep_until(double t, const std::atomic<bool>& abort) {
    std::unique_lock lock(mu_);
    while (mono_ < t - 1e-9 && !abort.load()) cv_.wait_for(lock, 1ms);
  }
  void advance(double seconds) {
    {
      std::lock_guard lock(mu_);
      mono_ += seconds;
    }
    cv_.notify_all();
  }
  // Steps the wall clock (not the monotonic one), e.g. back by a few seconds.
  void step_wall(std::int64_t ms) {
    std::lock_guard lock(mu_);
    wall_step_ms_ += ms;
  }

  static constexpr double MONO0 = 1000.0;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  double mono_ = MONO0;
  std::int64_t wall0_ms_ = 1'700'000'000'000;
  std::int64_t wall_step_ms_ = 0;
  std::string read_thread_;
  double read_step_s_ = 0.0;
  std::map<std::thread::id, std::pair<std::string, double>> waiting_;  // name and deadline of each wait

  static std::string thread_name() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
  }
};

// Advances virtual time in small steps until `pred` holds (a generous real-time limit).
inline bool pump_until(ManualClock& clock, const std::function<bool()>& pred, double step_s = 0.005,
                       std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    clock.advance(step_s);
    std::this_thread::sleep_for(100us);
  }
  return pred();
}

// Advances virtual time only while the named thread sits in a wait, and never past that wait's
// deadline, until `pred` holds: the thread then sees each of its waits end exactly on time
// however late it is scheduled, so the times it records do not depend on the machine's load.
inline bool pump_following(ManualClock& clock, const std::string& thread, const std::function<bool()>& pred,
                           double step_s = 0.005, std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    const std::optional<double> until = clock.waiting_until(thread);
    const double now = clock.mono_s();
    if (until && now < *until - 1e-9) clock.advance(std::min(step_s, *until - now));
    std::this_thread::sleep_for(100us);
  }
  return pred();
}

// Lets `seconds` of virtual time pass in small steps, giving the threads a moment at each.
inline void pump_for(ManualClock& clock, double seconds, double step_s = 0.005) {
  for (double t = 0.0; t < seconds; t += step_s) {
    clock.advance(step_s);
    std::this_thread::sleep_for(100us);
  }
}

// Waits in real time (no virtual time passes) until `pred` holds.
inline bool eventually(const std::function<bool()>& pred, std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

// The cameras and the device behind them.
struct CameraRig {
  explicit CameraRig(ManualClock& c) : clock(c) {}
  ManualClock& clock;
  mutable std::mutex mu;
  std::vector<camera::Camera> cameras{camera::Camera{"046d", "0825", "Test Cam", 0, std::string("1-1")}};
  bool list_throws = false;
  bool modes_throw = false;
  int width = 160, height = 120;  // what the device delivers
  int fail_opens = 0;             // the next N opens report not opened
  int fail_reads = 0;             // the next N reads fail
  bool dead = false;              // every read fails while set
  double frame_interval_s = 1.0 / 30.0;
  // counters
  int lists = 0, opens = 0, releases = 0, reads_ok = 0, watch_lists = 0;
  std::vector<double> list_times;
  std::vector<std::pair<int, double>> props_set;
  std::atomic<bool> free_run{false};  // reads stop waiting for virtual time (for shutdown)
  // A motorised camera: the opened sources expose it as their pan/tilt/zoom; none: no PTZ.
  std::shared_ptr<ptz::PtzCapture> gimbal;
  std::atomic<int> live_sources{0};

  template <class F>
  auto locked(F f) {
    std::lock_guard lock(mu);
    return f();
  }

  class Source : public CaptureSource {
   public:
    Source(CameraRig& r, bool opened) : rig_(r), opened_(opened) { rig_.live_sources.fetch_add(1); }
    ~Source() override { rig_.live_sources.fetch_sub(1); }
    bool is_opened() override { return opened_; }
    bool set(int p, double v) override {
      std::lock_guard lock(rig_.mu);
      rig_.props_set.emplace_back(p, v);
      return true;
    }
    double get(int p) override {
      std::lock_guard lock(rig_.mu);
      if (p == cv::CAP_PROP_FRAME_WIDTH) return rig_.width;
      if (p == cv::CAP_PROP_FRAME_HEIGHT) return rig_.height;
      if (p == cv::CAP_PROP_FPS) return 30.0;
      if (p == cv::CAP_PROP_FOURCC) return cv::VideoWriter::fourcc('M', 'J', 'P', 'G');
      return 0.0;
    }
    bool grab() override {
      // A camera read blocks until its next frame is due.
      next_ = std::max(next_, rig_.clock.mono_s()) + rig_.frame_interval_s;
      if (!rig_.free_run.load()) rig_.clock.sleep_until(next_, rig_.free_run);
      std::lock_guard lock(rig_.mu);
      if (rig_.dead) return false;
      if (rig_.fail_reads > 0) {
        --rig_.fail_reads;
        return false;
      }
      ++rig_.reads_ok;
      return true;
    }
    std::optional<cv::Mat> retrieve() override {
      std::lock_guard lock(rig_.mu);
      return cv::Mat(rig_.height, rig_.width, CV_8UC3, cv::Scalar(rig_.reads_ok % 255, 80, 120));
    }
    void release() override {
      std::lock_guard lock(rig_.mu);
      ++rig_.releases;
    }
    ptz::PtzCapture* ptz() override { return rig_.gimbal.get(); }

   private:
    CameraRig& rig_;
    bool opened_;
    double next_ = 0.0;
  };

  void install(PipelineDeps& d) {
    d.list_cameras = [this] {
      std::lock_guard lock(mu);
      ++lists;
      // The hot-plug watch lists too; list_times keeps the capture thread's own listings.
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      if (std::string(name) == "CameraWatch") {
        ++watch_lists;
      } else {
        list_times.push_back(clock.mono_s());
      }
      if (list_throws) throw OsError("no video4linux class folder");
      return cameras;
    };
    d.list_modes = [this](int, const std::string&) -> std::vector<camera::CameraMode> {
      std::lock_guard lock(mu);
      if (modes_throw) throw ValueError("the driver listed no video modes");
      return {camera::CameraMode{width, height, 30, 30, {"MJPG"}}};
    };
    d.open_capture = [this](int, int) -> std::unique_ptr<CaptureSource> {
      bool ok = true;
      {
        std::lock_guard lock(mu);
        ++opens;
        if (fail_opens > 0) {
          --fail_opens;
          ok = false;
        }
      }
      return std::make_unique<Source>(*this, ok);
    };
  }
};

// Scripted landmark models: the pose model sees one standing person; hands and faces none.
struct ModelRig {
  std::mutex mu;
  std::condition_variable cv;
  int pose_builds = 0, pose_closes = 0, pose_detects = 0, pose_builds_with_masks = 0;
  int fail_pose_builds = 0;  // -1: every build fails
  int pose_build_failures = 0;
  bool block_detect = false;
  bool in_detect = false;
  std::vector<std::int64_t> pose_timestamps;
  int hand_builds = 0, hand_closes = 0, face_builds = 0, face_closes = 0, hand_detects = 0, face_detects = 0;
  // What every hand and face model call answers (crop-normalised points); empty: nothing found.
  vision::HandLandmarkerResult hand_result;
  vision::FaceLandmarkerResult face_result;
  // The pose model's person.
  body::testing::Person person;
  bool fail_face = false;
  bool fail_hand = false;  // every hand model build fails
  // The scripted whole-body backend.
  bool whole_body_loads = true;
  int whole_body_inits = 0, whole_body_closes = 0, matte_offers = 0;

  void unblock() {
    {
      std::lock_guard lock(mu);
      block_detect = false;
    }
    cv.notify_all();
  }

  struct Pose : vision::PoseLandmarker {
    explicit Pose(ModelRig& r) : rig(r) {}
    ModelRig& rig;
    std::optional<std::int64_t> last;
    vision::PoseLandmarkerResult detect_for_video(const cv::Mat&, std::int64_t ts) override {
      std::unique_lock lock(rig.mu);
      if (last && ts <= *last) throw ValueError("timestamp must increase");
      last = ts;
      ++rig.pose_detects;
      rig.pose_timestamps.push_back(ts);
      rig.in_detect = true;
      rig.cv.notify_all();
      rig.cv.wait(lock, [this] { return !rig.block_detect; });
      rig.in_detect = false;
      return body::testing::frame_of({rig.person});
    }
    void close() override {
      std::lock_guard lock(rig.mu);
      ++rig.pose_closes;
    }
  };
  struct Hand : vision::HandLandmarker {
    explicit Hand(ModelRig& r) : rig(r) {}
    ModelRig& rig;
    vision::HandLandmarkerResult detect_for_video(const cv::Mat&, std::int64_t) override {
      std::lock_guard lock(rig.mu);
      ++rig.hand_detects;
      return rig.hand_result;
    }
    void close() override {
      std::lock_guard lock(rig.mu);
      ++rig.hand_closes;
    }
  };
  struct Face : vision::FaceLandmarker {
    explicit Face(ModelRig& r) : rig(r) {}
    ModelRig& rig;
    vision::FaceLandmarkerResult detect_for_video(const cv::Mat&, std::int64_t) override {
      std::lock_guard lock(rig.mu);
      ++rig.face_detects;
      return rig.face_result;
    }
    void close() override {
      std::lock_guard lock(rig.mu);
      ++rig.face_closes;
    }
  };
  struct WholeBody : WholeBodyBackend {
    WholeBody(ModelRig& r, const Json& cfg) : WholeBodyBackend(cfg, {}), rig(r) {}
    ModelRig& rig;
    bool initialize(const std::string& = {}, bool = false) override {
      std::lock_guard lock(rig.mu);
      ++rig.whole_body_inits;
      initialized_ = rig.whole_body_loads;
      return rig.whole_body_loads;
    }
    void close() override {
      std::lock_guard lock(rig.mu);
      ++rig.whole_body_closes;
    }
    void set_matte_sink(MatteSink) override {}
    void offer_matte_frame(const cv::Mat&, std::int64_t) override {
      std::lock_guard lock(rig.mu);
      ++rig.matte_offers;
    }
    std::map<std::string, tracking::HandResult> hands() const override { return {}; }
    std::optional<std::pair<int, double>> matte_stats() override { return std::nullopt; }
    std::map<std::string, double> root_stats() override { return {}; }
  };

  void install(PipelineDeps& d) {
    d.pose_factory = [this](const vision::PoseLandmarkerOptions& o) -> std::unique_ptr<vision::PoseLandmarker> {
      std::lock_guard lock(mu);
      if (fail_pose_builds != 0) {
        if (fail_pose_builds > 0) --fail_pose_builds;
        ++pose_build_failures;
        throw FileNotFoundError("model bundle not found: pose");
      }
      ++pose_builds;
      if (o.output_segmentation_masks) ++pose_builds_with_masks;
      return std::make_unique<Pose>(*this);
    };
    d.hand_factory = [this](const vision::HandLandmarkerOptions&) -> std::unique_ptr<vision::HandLandmarker> {
      std::lock_guard lock(mu);
      if (fail_hand) throw FileNotFoundError("model bundle not found: hand");
      ++hand_builds;
      return std::make_unique<Hand>(*this);
    };
    d.face_factory = [this](const vision::FaceLandmarkerOptions&) -> std::unique_ptr<vision::FaceLandmarker> {
      std::lock_guard lock(mu);
      if (fail_face) throw FileNotFoundError("model bundle not found: face");
      ++face_builds;
      return std::make_unique<Face>(*this);
    };
    d.whole_body_factory = [this](const Json& body_cfg, const Json&, body3d::PnPSolver&,
                                  const Json&) -> std::unique_ptr<WholeBodyBackend> {
      return std::make_unique<WholeBody>(*this, body_cfg);
    };
  }

  template <class F>
  auto locked(F f) {
    std::lock_guard lock(mu);
    return f();
  }
};

using velmora::testing::LogCapture;

// An install tree holding the shipped configuration and the gesture templates, its camera set to
// what the scripted rig serves (160x120 on "v4l2", quick supervisor numbers); `edit` changes the
// files before they load.
struct InstallTree : velmora::testing::InstallTree {
  explicit InstallTree(const std::function<void(Json& tuning, Json& settings)>& edit = {}) {
    copy_shipped_config({"tuning.json", "edge_settings.json"});
    copy_shipped_gestures();
    edit_config([&](Json& tuning, Json& settings) {
      Json& cam = settings["camera"];
      cam["width"] = 160;
      cam["height"] = 120;
      cam["fps"] = 30;
      cam["backend"] = "v4l2";
      cam["device"] = "046d:0825";
      cam["supervisor"] = Json{{"read_fail_threshold", 3},
                               {"failed_reopen_reset_threshold", 2},
                               {"open_backoff_initial_s", 0.5},
                               {"open_backoff_max_s", 2.0},
                               {"read_timeout_ms", 2000}};
      settings["body_backend"] = "mediapipe";
      settings["body_landmarks_enabled"] = true;
      if (edit) edit(tuning, settings);
    });
  }
  std::unique_ptr<settings::EdgeConfig> load() const { return settings::load_config(paths); }
};

// A pipeline on the scripted rigs, with its broadcasts recorded.
struct Harness {
  explicit Harness(const std::function<void(Json&, Json&)>& edit = {},
                   const std::function<void(PipelineDeps&)>& tweak = {})
      : tree(edit), cfg(tree.load()), cameras(clock_) {
    // Shared, as in a real run: the camera-watch thread is never joined and may still be in its
    // last wait for a moment after the pipeline (and this harness) are gone.
    deps.clock = clock_owner_;
    cameras.install(deps);
    models.install(deps);
    deps.engine_build_status = no_engine_build;
    deps.body_retry_s = 1.0;
    deps.join_timeout_s = 5.0;
    if (tweak) tweak(deps);
  }
  ~Harness() { stop(); }

  EdgePipeline& make() {
    PipelineCallbacks cb;
    cb.on_broadcast = [this](const Json& m) {
      std::lock_guard lock(msg_mu);
      messages.push_back(m);
    };
    pipeline = std::make_unique<EdgePipeline>(*cfg, cb, deps);
    return *pipeline;
  }
  EdgePipeline& started() {
    make().start();
    return *pipeline;
  }
  // Lets the scripted camera run free so the capture thread sees the stop at once.
  void stop() {
    cameras.free_run.store(true);
    clock_.advance(1.0);
    if (pipeline) pipeline->stop();
  }
  int messages_of(const std::string& type) {
    std::lock_guard lock(msg_mu);
    int n = 0;
    for (const auto& m : messages) n += m.value("type", "") == type ? 1 : 0;
    return n;
  }
  void set_operator(const std::string& key, Json value) {
    cfg->update([&](Json& raw) { raw[key] = value; });
  }
  bool pump(const std::function<bool()>& pred, double step = 0.005) { return pump_until(clock_, pred, step); }

  std::shared_ptr<ManualClock> clock_owner_ = std::make_shared<ManualClock>();
  ManualClock& clock_ = *clock_owner_;
  LogCapture logs;
  InstallTree tree;
  std::unique_ptr<settings::EdgeConfig> cfg;
  CameraRig cameras;
  ModelRig models;
  PipelineDeps deps;
  std::unique_ptr<EdgePipeline> pipeline;
  std::mutex msg_mu;
  std::vector<Json> messages;
};

// A gimbal behind the capture properties, safe to read from the test while the capture thread
// drives it: stores what was written, in the backend's units.
class LockedGimbal : public ptz::PtzCapture {
 public:
  double get(ptz::PtzProperty p) override {
    std::lock_guard lock(mu_);
    return values_[p];
  }
  bool set(ptz::PtzProperty p, double v) override {
    std::lock_guard lock(mu_);
    values_[p] = v;
    ++writes_;
    return true;
  }
  double value(ptz::PtzProperty p) {
    std::lock_guard lock(mu_);
    return values_[p];
  }
  int writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  std::mutex mu_;
  std::map<ptz::PtzProperty, double> values_{
      {ptz::PtzProperty::pan, 0.0}, {ptz::PtzProperty::tilt, 0.0}, {ptz::PtzProperty::zoom, 100.0}};
  int writes_ = 0;
};

}  // namespace velmora::pipeline::testing
