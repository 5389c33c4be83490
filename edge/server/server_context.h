#pragma once
// What the server's assembly makes once and every handler of the server core (and of the
// operator and customer-file routes) shares: the configuration, the hub, the current pipeline,
// the window controllers, the Spout output, the event loop and its worker pool, the latest-frame
// buffers with the mask mode, the configuration lock and the shutdown event.
//
// Threads: the context is used on the event loop thread only, except the few values pipeline
// threads read (each an atomic: the content window's running flag, the buffers' stream counts,
// the hub's diagnostics subscription, the mask mode) and `on_loop`, the one thread-safe way in.
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "camera/detection.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/async_primitives.h"
#include "core/shared_read.h"
#include "server/picture_streams.h"
#include "server/web_app.h"
#include "server/ws_hub.h"
#include "pipeline/pipeline_seam.h"
#include "settings/config.h"

namespace velmora::pipeline {
class FrameRecorder;
}
namespace velmora::interaction {
class GestureDetector;
}

namespace velmora::server {

class HttpServer;

// The port every instance of the program uses.
inline constexpr unsigned short SERVER_PORT = 8080;

// ---- The frame pipeline as the server drives it ----------------------------------------

using pipeline::CameraChosenCallback;
using pipeline::ConsumerPredicate;
using pipeline::FrameSink;
using pipeline::MaskModeFn;
using pipeline::PipelineCallbacks;

// The seam between the server and the frame pipeline: the real `EdgePipeline` behind an
// adapter (edge/main), or a stand-in (a build without the pipeline, tests). Besides the life
// cycle, the snapshots and the stream wiring it carries the operations the operator routes
// call; a stand-in that does not override one answers as a pipeline without a camera would
// (empty snapshots, refusals with `NO_PIPELINE`).
class ServerPipeline {
 public:
  static constexpr const char* NO_PIPELINE = "The frame pipeline is not running";
  virtual ~ServerPipeline() = default;
  virtual void start() = 0;
  virtual void stop() = 0;  // synchronous; may take the pipeline's thread joins
  virtual Json get_health() const = 0;
  virtual Json get_model_stats() const = 0;
  virtual void set_diag_callbacks(FrameSink sink, ConsumerPredicate has_consumers) = 0;
  virtual void set_setup_callbacks(FrameSink sink, ConsumerPredicate has_consumers) = 0;
  virtual void set_camera_callbacks(FrameSink sink, ConsumerPredicate has_consumers, int stream_width, int quality) = 0;
  virtual void set_mask_callbacks(FrameSink sink, ConsumerPredicate has_consumers, MaskModeFn mode) = 0;
  virtual void set_camera_chosen_callback(CameraChosenCallback cb) = 0;

  // ---- Snapshots for the operator routes (plain reads, never blocking) ----
  virtual Json get_output_stats() const { return Json::object(); }
  virtual double delivered_fps() const { return 0.0; }
  // {device, name, remembered, choice, mode_choice, opened, modes_error, frame, since_open_s,
  // refused}: refused is the latest opening's refusal of the camera's size, or null
  virtual Json camera_state() const { return Json::object(); }
  // {width, height, fps, fourcc} of what the open camera really delivers.
  virtual Json get_live_capture() const { return Json{{"width", 0}, {"height", 0}, {"fps", 0.0}, {"fourcc", ""}}; }
  virtual bool camera_ok() const { return false; }
  virtual std::string backend() const { return ""; }
  virtual Json get_setup_metrics() const { return Json{{"ready", false}}; }

  // ---- Camera and body model control ----
  virtual void set_setup_profile(std::optional<camera::CameraProfile> profile) { (void)profile; }
  virtual std::optional<camera::CameraProfile> get_setup_camera_profile() const { return std::nullopt; }
  virtual void request_camera_reopen() {}
  virtual void reload_backend() {}

  // ---- Bench recording (bench build); start and stop throw when refused ----
  virtual void start_recording(std::shared_ptr<pipeline::FrameRecorder> recorder, const std::string& path, int width,
                               int height, double fps) {
    (void)recorder, (void)path, (void)width, (void)height, (void)fps;
    throw OsError(NO_PIPELINE);
  }
  virtual Json stop_recording() { throw OsError(NO_PIPELINE); }
  virtual Json get_recording_state() const {
    return Json{{"recording", false}, {"frames_written", 0}, {"frames_dropped", 0}, {"writer_open", false}};
  }
  // The motion-stroke detector, for the bench test-save route; null without a pipeline.
  virtual interaction::GestureDetector* gesture_detector() { return nullptr; }

  // ---- Manual PTZ; a returned text is a refusal (the route answers 409 with it) ----
  // A re-centre that cannot start ends at once, answering why (no camera open, none that can be
  // aimed); none when the re-centre was started.
  virtual std::optional<std::string> request_home() { return std::nullopt; }
  virtual std::optional<std::string> ptz_manual_aim(double pan_deg, double tilt_deg) {
    (void)pan_deg, (void)tilt_deg;
    return NO_PIPELINE;
  }
  virtual std::optional<std::string> ptz_manual_center(double x, double y) {
    (void)x, (void)y;
    return NO_PIPELINE;
  }
  virtual std::optional<std::string> ptz_manual_zoom(double zoom) {
    (void)zoom;
    return NO_PIPELINE;
  }
  virtual std::optional<std::string> ptz_manual_velocity(double x, double y) {
    (void)x, (void)y;
    return NO_PIPELINE;
  }
  virtual void ptz_resume_follow() {}
};

using PipelineFactory =
    std::function<std::shared_ptr<ServerPipeline>(const settings::EdgeConfig& cfg, PipelineCallbacks callbacks)>;

// The pipeline of this build: the real frame pipeline when the build has it, else a stand-in
// that reports no camera and no running threads.
PipelineFactory default_pipeline_factory();

// ---- Window controllers and the Spout output ----------------------------------------------

// How a window is opened: the page, a kiosk window (borderless, covering its screen) or a
// titled one, where, how big, the page zoom and device scale, and an opening state
// ("maximized" or "fullscreen"; anything else is a normal window). `placement` is the restored
// rectangle (left, top, width, height) a controller that can place windows reopens at.
struct WindowStart {
  std::string url;
  bool kiosk_mode = true;
  std::optional<std::pair<int, int>> screen_position;
  double zoom_level = 1.0;
  std::optional<std::pair<int, int>> window_size;
  std::optional<double> device_scale;
  std::optional<std::string> window_state;
  std::optional<std::array<int, 4>> placement;
};

// A window's restored rectangle and its state ("minimized", "fullscreen", "maximized", "normal").
struct WindowPlace {
  int left = 0, top = 0, width = 0, height = 0;
  std::string window_state;
  bool operator==(const WindowPlace&) const = default;
};

// A window's start that failed and that its controller has reported in the log already, with
// the controller's text; the start-up path and the launch route each log their own line too.
class WindowStartFailed : public Error {
 public:
  using Error::Error;
};

// One browser window (dashboard or content) as the server core uses it. The window operations
// contain their failures (neutral answers); only `start` fails, with a text for the operator.
// The defaults are those of a window that never runs.
class WindowControl {
 public:
  virtual ~WindowControl() = default;
  virtual bool is_running() const = 0;  // safe from any thread
  virtual Task<void> stop() = 0;
  virtual Task<void> click(double x, double y) = 0;
  virtual Task<void> move_cursor(double x, double y) = 0;
  virtual Task<void> execute_gesture_action(std::string action) = 0;
  virtual void set_user_close_handler(std::function<void()> handler) = 0;
  // Runs on the loop each time the window opened again by itself after a crash; a controller
  // that does not reopen windows never calls it.
  virtual void set_reopened_handler(std::function<void()> handler) { (void)handler; }
  // Runs on the loop when a window that crashed too often in a row is given up for good.
  virtual void set_given_up_handler(std::function<void()> handler) { (void)handler; }
  // While `front` runs, this window opens again behind it (it never covers it on the way).
  virtual void open_behind(const WindowControl* front) { (void)front; }

  virtual Task<void> start(WindowStart request) {
    (void)request;
    throw OsError("browser window control is not part of this build");
    co_return;
  }
  virtual Task<bool> navigate(std::string url) {
    (void)url;
    co_return false;
  }
  // The window runs and answers within its limit.
  virtual Task<bool> is_healthy() { throw OsError(not_available("check the window's health")); }
  virtual bool is_kiosk() const { return true; }
  // The device name of the screen the window is on (the names list_monitors gives), or none.
  virtual Task<std::optional<std::string>> window_monitor() { co_return std::nullopt; }
  virtual Task<std::optional<WindowPlace>> window_bounds() { co_return std::nullopt; }
  virtual Task<void> minimize() { throw OsError(not_available("minimize the window")); }
  // Full screen for a kiosk window (a titled window only warns).
  virtual Task<void> fullscreen() { throw OsError(not_available("switch the window to full screen")); }
  // The window system's id of the window (an X11 window id), none when it is not found; a file
  // dialog is attached to it so that it belongs to this window.
  virtual Task<std::optional<std::uint64_t>> os_window() { co_return std::nullopt; }
  // True only when the window really is minimised / restored afterwards.
  virtual Task<bool> minimize_os_window() { co_return false; }
  virtual Task<bool> restore_os_window() { co_return false; }
  virtual Task<void> bring_to_front() { throw OsError(not_available("bring the window to the front")); }
  // The new zoom level of the content pages.
  virtual Task<double> zoom_in() { co_return 1.0; }
  virtual Task<double> zoom_out() { co_return 1.0; }

 protected:
  // The operations above that a controller cannot carry out throw an OsError with this text,
  // which the window routes answer as their failure.
  static std::string not_available(const std::string& what) {
    return "The window controller of this build cannot " + what;
  }
};

// The window controller of a build without browser control: never running; every operation
// does nothing (the operations that open windows refuse, see WindowOperations).
class UnavailableWindowControl : public WindowControl {
 public:
  explicit UnavailableWindowControl(std::string profile) : profile_(std::move(profile)) {}
  bool is_running() const override { return false; }
  Task<void> stop() override { co_return; }
  Task<void> click(double, double) override { co_return; }
  Task<void> move_cursor(double, double) override { co_return; }
  Task<void> execute_gesture_action(std::string) override { co_return; }
  void set_user_close_handler(std::function<void()> handler) override { close_handler_ = std::move(handler); }
  Task<bool> is_healthy() override { co_return false; }
  Task<void> minimize() override { co_return; }
  Task<void> fullscreen() override { co_return; }
  Task<void> bring_to_front() override { co_return; }
  const std::string& profile() const { return profile_; }
  bool has_close_handler() const { return static_cast<bool>(close_handler_); }

 private:
  std::string profile_;
  std::function<void()> close_handler_;
};

// The offscreen Spout renderer's owner. Spout is a Windows texture-sharing kit: this build has
// no renderer, so `apply` does nothing and the statistics say it is not available here.
class SpoutOutput {
 public:
  static constexpr const char* NOT_AVAILABLE = "Spout output is not available on this platform";
  virtual ~SpoutOutput() = default;
  virtual bool available() const { return false; }
  virtual void apply(bool enabled, const std::string& url, const std::string& size, std::int64_t fps) {
    (void)enabled, (void)url, (void)size, (void)fps;
  }
  virtual void stop() {}
  virtual bool running() const { return false; }
  // {spout_available, spout_running, spout_fps, spout_error}
  virtual Json stats() const;
  std::optional<std::string> error;  // the last error, shown by the Output page
};

// The window operations of the operator API: opening the dashboard and content windows, the
// dashboard's placement memory and pointing an open content window at the public page again.
// A build without browser control refuses the openings with a clear error, which the start-up
// task logs.
struct WindowOperations {
  std::function<Task<void>()> launch_dashboard;
  std::function<Task<void>(std::string url)> launch_content;
  std::function<Task<void>()> show_dashboard;
  std::function<Task<void>()> remember_dashboard_window;
  // True when a running content window loaded the public page; never opens a window.
  std::function<Task<bool>()> refresh_content_window;
};

// The public page address for the saved `kiosk_content_url`: loopback, `port`,
// "/edge/public.html?content_url=" + the setting percent-encoded with only RFC 3986's unreserved
// characters kept.
std::string content_public_url(const Json& raw, unsigned short port = SERVER_PORT);

// The readers of other subsystems that the status routes report (GPU runtime, load counters).
// The defaults are this build's stand-ins: no GPU runtime, and load readings not available yet.
struct StatusServices {
  std::function<std::pair<bool, std::string>()> probe;  // can the GPU body backend run here, and why
  std::function<bool()> tensorrt_present;
  std::function<Json()> trt_build_status;  // {building, label, seconds, step, of}
  std::function<Json()> cpu_load;
  std::function<Json()> gpu_load;          // may block, even hang: read through `gpu_reading`
};
StatusServices default_status_services();

// ---- The context ----------------------------------------------------------------------------

// The workers of the server's pool (a `WorkerPool`: each kind of blocking work holds at most its
// share of them, so a kind whose tasks hang leaves the others free workers).
inline constexpr std::size_t WORKER_THREADS = 8;

struct ServerContext {
  ServerContext(asio::io_context& loop_, asio::thread_pool& pool_, HttpServer& server_, InstallPaths paths_)
      : loop(loop_), pool(pool_), server(server_), paths(std::move(paths_)), door(std::make_shared<LoopDoor>(loop_)),
        setup_jpeg(loop_.get_executor()), camera_jpeg(loop_.get_executor()), mask_png(loop_.get_executor()),
        kiosk_config_lock(loop_.get_executor()), restart_lock(loop_.get_executor()),
        shutdown_event(loop_.get_executor()) {}

  asio::io_context& loop;
  asio::thread_pool& pool;  // blocking work leaves the loop through `run_blocking(pool, ...)`; the
                            // server's is a `WorkerPool`, no task waits on it for what may not come
  HttpServer& server;
  InstallPaths paths;
  unsigned short port = SERVER_PORT;
  // Shared with every pipeline callback, so a late call from a thread that outlived its join
  // still finds the door (closed) rather than a destroyed context.
  std::shared_ptr<LoopDoor> door;

  std::unique_ptr<settings::EdgeConfig> cfg;
  std::shared_ptr<const Json> cfg_raw() const { return cfg->raw(); }  // the configuration's current mapping
  App app;
  std::unique_ptr<WebSocketHub> hub;
  std::unique_ptr<WindowControl> dashboard_ctrl;
  std::unique_ptr<WindowControl> content_ctrl;
  std::unique_ptr<SpoutOutput> spout;
  WindowOperations windows;
  StatusServices status;
  // The GPU counters as the status route reads them: `status.gpu_load` one read at a time, off
  // the worker pool, each wait bounded (a driver read that hangs holds one thread, not a worker
  // per request).
  std::unique_ptr<SharedRead<Json>> gpu_reading;

  bool diagnostics_enabled = false;
  std::unique_ptr<DiagnosticJPEG> diag_jpeg;  // only with diagnostics on
  DiagnosticJPEG setup_jpeg;
  DiagnosticJPEG camera_jpeg;
  DiagnosticJPEG mask_png;
  MaskMode mask_mode;
  // How long a picture stream's send may take before its client counts as gone (tests shorten it).
  std::chrono::milliseconds send_timeout = SEND_TIMEOUT;

  PipelineFactory pipeline_factory;
  std::shared_ptr<ServerPipeline> pipeline;  // the current one; replaced whole by a restart

  std::filesystem::path ui_path, data_path, pages_dir, studio_page;
  double content_zoom = 1.0;
  bool test_suite_present = false;

  AsyncMutex kiosk_config_lock;
  AsyncMutex restart_lock;  // one capture-mode restart at a time
  AsyncEvent shutdown_event;
  // What ends the process on the shutdown-event road (tests replace it).
  std::function<void(int code)> exit_process;
  bool watcher_cancelled = false;
  bool shutting_down = false;
};

}  // namespace velmora::server
