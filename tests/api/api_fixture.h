#pragma once
// Shared fixtures of the operator route tests: the real server on a loopback port with fakes
// only where hardware is missing (the browser windows, the camera, the screens, the operator's
// browser) and a pipeline stand-in that records what the routes ask of it.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "api/operator_routes.h"
#include "output/osc_output.h"
#include "server/server_fixture.h"
#include "settings/config.h"

namespace velmora::api::testing {

using namespace velmora::server::testing;
using server::ServerPipeline;

// A browser window: running and answering as the test says; records every call.
struct FakeWindow : server::WindowControl {
  std::atomic<bool> running{false};
  std::atomic<bool> healthy{false};
  std::atomic<std::uint64_t> window_id{0};  // the window system's id; 0: not found on the display
  mutable std::mutex mu;
  std::vector<std::string> calls;
  void note(std::string c) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(c));
  }
  std::vector<std::string> log() const {
    std::lock_guard lock(mu);
    return calls;
  }
  bool is_running() const override { return running; }
  Task<void> stop() override {
    note("stop");
    running = false;
    co_return;
  }
  Task<void> click(double, double) override { co_return; }
  Task<void> move_cursor(double, double) override { co_return; }
  Task<void> execute_gesture_action(std::string) override { co_return; }
  void set_user_close_handler(std::function<void()>) override {}
  Task<bool> is_healthy() override {
    note("is_healthy");
    co_return healthy.load();
  }
  Task<void> minimize() override {
    note("minimize");
    co_return;
  }
  Task<void> fullscreen() override {
    note("fullscreen");
    co_return;
  }
  Task<void> bring_to_front() override {
    note("bring_to_front");
    co_return;
  }
  Task<std::optional<std::uint64_t>> os_window() override {
    if (window_id == 0) co_return std::nullopt;
    co_return window_id.load();
  }
};

// The pipeline as the operator routes see it, with settable answers.
struct ApiPipeline : FakePipeline {
  using FakePipeline::FakePipeline;
  mutable std::mutex mu;
  std::optional<std::string> ptz_refusal;   // what every hand move answers
  std::optional<std::string> home_refusal;  // what a re-centre answers
  std::vector<std::string> ptz_calls;  // "aim 10.0 -5.0"
  Json live{{"width", 1280}, {"height", 720}, {"fps", 30.0}, {"fourcc", "MJPG"}};
  Json state = Json::object();
  bool ok = false;
  double fps = 0.0;
  std::optional<camera::CameraProfile> profile;
  Json output_stats = output::OutputStats{}.to_json();  // what a transmitter that sent nothing reports
  std::atomic<int> reopens{0};
  const settings::EdgeConfig* cfg = nullptr;  // what the pipeline reads its settings from

  std::optional<std::string> record(std::string call) {
    std::lock_guard lock(mu);
    ptz_calls.push_back(std::move(call));
    return ptz_refusal;
  }
  std::optional<std::string> request_home() override {
    record("home");
    std::lock_guard lock(mu);
    return home_refusal;
  }
  void ptz_resume_follow() override { record("resume"); }
  std::optional<std::string> ptz_manual_aim(double p, double t) override {
    return record("aim " + Json(p).dump() + " " + Json(t).dump());
  }
  std::optional<std::string> ptz_manual_center(double x, double y) override {
    return record("center " + Json(x).dump() + " " + Json(y).dump());
  }
  std::optional<std::string> ptz_manual_zoom(double z) override { return record("zoom " + Json(z).dump()); }
  std::optional<std::string> ptz_manual_velocity(double x, double y) override {
    return record("velocity " + Json(x).dump() + " " + Json(y).dump());
  }
  Json get_live_capture() const override {
    std::lock_guard lock(mu);
    return live;
  }
  Json camera_state() const override {
    std::lock_guard lock(mu);
    return state;
  }
  bool camera_ok() const override {
    std::lock_guard lock(mu);
    return ok;
  }
  double delivered_fps() const override {
    std::lock_guard lock(mu);
    return fps;
  }
  void set_setup_profile(std::optional<camera::CameraProfile> p) override {
    std::lock_guard lock(mu);
    profile = std::move(p);
  }
  std::optional<camera::CameraProfile> get_setup_camera_profile() const override {
    std::lock_guard lock(mu);
    return profile;
  }
  Json get_setup_metrics() const override {
    std::lock_guard lock(mu);
    return profile ? Json{{"ready", true}, {"fps", fps}} : Json{{"ready", false}};
  }
  Json get_output_stats() const override {
    std::lock_guard lock(mu);
    return output_stats;
  }
  void request_camera_reopen() override { ++reopens; }

  // What the frame loop does for the Camera Setup view: while a profile is bound and somebody
  // watches, each picture goes to the set-up stream with one "camera_setup_state" message.
  bool emit_setup_picture(std::vector<std::uint8_t> jpeg, std::int64_t ts) {
    {
      std::lock_guard lock(mu);
      if (!profile) return false;
    }
    if (!setup.second || !setup.second()) return false;
    setup.first(std::move(jpeg), ts);
    hooks.on_broadcast(Json{{"type", "camera_setup_state"}, {"ts", ts}, {"payload", {{"frame_ts", ts}}}});
    return true;
  }
};

// The camera system: a scripted list of cameras and their modes.
struct FakeCameras {
  std::mutex mu;
  std::vector<camera::Camera> cameras;
  std::map<int, std::vector<camera::CameraMode>> modes;  // a camera without an entry fails
  std::atomic<int> mode_reads{0};
  std::atomic<bool> loop_thread_used{false};
  std::thread::id loop_thread;

  CameraServices services() {
    CameraServices s;
    s.enumerate = [this] {
      check_thread();
      std::lock_guard lock(mu);
      return cameras;
    };
    s.list_modes = [this](int index, const std::string&) {
      check_thread();
      ++mode_reads;
      std::lock_guard lock(mu);
      if (!modes.count(index)) throw OsError("VIDIOC_ENUM_FMT failed on /dev/video" + std::to_string(index));
      return modes[index];
    };
    s.detect = [this](std::optional<std::int64_t> index, std::int64_t w, std::int64_t h, double fps,
                      const std::string& device) {
      check_thread();
      camera::DetectionSources src;
      src.list_cameras = [this] {
        std::lock_guard lock(mu);
        return cameras;
      };
      src.link = [](const std::string&, const std::string&, const std::optional<std::string>&) {
        return Json{{"speed", "5000"}};
      };
      return camera::detect_camera(index, w, h, fps, device, src);
    };
    return s;
  }
  void check_thread() {
    if (std::this_thread::get_id() == loop_thread) loop_thread_used = true;
  }
};

// The server with the fakes above. The windows, screens, cameras and browser opener are the
// fixture's; `tweak` may change the install before the server starts.
class ApiServer {
 public:
  explicit ApiServer(const std::function<void(Json& settings)>& settings = {},
                     std::function<void(server::ServerOptions&)> more = {}, bool bench = false) {
    if (bench) {  // a bench build whose install holds the test suite
      PathInputs in;
      in.system_name = "Linux";
      in.install_folder = install.root;
      in.home = install.root / "home";
      in.velmora_main = "1";
      install.paths = compute_install_paths(in);
      install.dir.write("edge/test.html", "<html><body>tests</body></html>");
    }
    if (settings) install.edit_settings(settings);
    start(std::move(more));
  }

  // Stops the server and starts it again on the same install (a program restart).
  void restart() {
    server.reset();
    start(more_);
  }

  void start(std::function<void(server::ServerOptions&)> more) {
    more_ = more;
    server = std::make_unique<RunningServer>(install, [this, more](server::ServerOptions& o) {
      o.pipeline_factory = [this](const settings::EdgeConfig& cfg, server::PipelineCallbacks hooks) {
        auto p = std::make_shared<ApiPipeline>(std::move(hooks));
        p->cfg = &cfg;
        std::lock_guard lock(mu);
        pipelines.push_back(p);
        return p;
      };
      o.window_factory = [this](const std::string& profile) -> std::unique_ptr<server::WindowControl> {
        auto w = std::make_unique<FakeWindow>();
        (profile == "dashboard_profile" ? dashboard : content) = w.get();
        return w;
      };
      o.camera_services = cameras.services();
      OutputServices out;
      out.list_monitors = [this] {
        std::lock_guard lock(mu);
        return monitors;
      };
      o.output_services = out;
      o.browser_opener = [this](const std::string& url) {
        std::lock_guard lock(mu);
        opened.push_back(url);
      };
      o.theme_loader = [](const std::string& id) -> ThemeBundle {
        if (id == "missing") throw FileNotFoundError("theme package directory not found: missing");
        if (id.find_first_not_of("abcdefghijklmnopqrstuvwxyz_-") != std::string::npos) {
          throw ValueError("theme_id '" + id + "' contains invalid characters (only a-z A-Z 0-9 _ - allowed)");
        }
        return ThemeBundle{Json{{"schema", 1}, {"name", id}, {"description", ""}}, Json{{"color", {{"bg", "#000"}}}},
                           Json{{"fonts", Json::array()}, {"images", Json::object()}}};
      };
      if (more) more(o);
    });
    if (!server->ready()) throw std::runtime_error("server did not start");
    cameras.loop_thread = server->on_loop([] { return std::this_thread::get_id(); });
    // The window operations as recorded calls.
    server->on_loop([this] {
      auto& w = server->ctx().windows;
      w.launch_content = [this](std::string url) -> Task<void> {
        {
          std::lock_guard lock(mu);
          window_ops.push_back("launch_content " + url);
          // Set by the test between requests: a start the window controller has reported already.
          if (launch_error) throw server::WindowStartFailed(*launch_error);
        }
        content->running = true;
        co_return;
      };
      w.show_dashboard = [this]() -> Task<void> {
        std::lock_guard lock(mu);
        window_ops.push_back("show_dashboard");
        co_return;
      };
      return 0;
    });
  }

  unsigned short port() const { return server->port(); }
  server::ServerContext& ctx() { return server->ctx(); }
  std::shared_ptr<ApiPipeline> pipeline(std::size_t i) {
    std::lock_guard lock(mu);
    return i < pipelines.size() ? pipelines[i] : nullptr;
  }
  std::shared_ptr<ApiPipeline> current() {
    return std::static_pointer_cast<ApiPipeline>(server->on_loop([this] { return server->ctx().pipeline; }));
  }
  std::size_t pipeline_count() {
    std::lock_guard lock(mu);
    return pipelines.size();
  }
  std::vector<std::string> ops() {
    std::lock_guard lock(mu);
    return window_ops;
  }
  std::vector<std::string> opened_urls() {
    std::lock_guard lock(mu);
    return opened;
  }
  Json stored() { return *server->on_loop([this] { return server->ctx().cfg_raw(); }); }
  Json saved() { return *settings::load_config(install.paths)->raw(); }

  HttpAnswer post(const std::string& target, const std::string& body = {}) {
    return http_request(port(), http::verb::post, target, body);
  }
  HttpAnswer get(const std::string& target) { return http_get(port(), target); }

  InstallTree install;
  FakeCameras cameras;
  FakeWindow* dashboard = nullptr;
  FakeWindow* content = nullptr;
  std::mutex mu;
  std::vector<std::shared_ptr<ApiPipeline>> pipelines;
  std::vector<platform::MonitorEntry> monitors;
  std::vector<std::string> opened;
  std::vector<std::string> window_ops;
  std::optional<std::string> launch_error;
  std::function<void(server::ServerOptions&)> more_;
  std::unique_ptr<RunningServer> server;
};

inline Json json_of(const HttpAnswer& a) { return Json::parse(a.body); }

}  // namespace velmora::api::testing
