#include "main/app.h"

#include <cstdlib>

#include "api/operator_routes.h"
#include "audio/audio_routes.h"
#include "core/errors.h"
#include "customer/customer_files.h"
#include "customer/customer_routes.h"
#include "core/logging.h"
#include "device/feedback.h"
#include "device/remote_access.h"
#include "device/update_check.h"
#include "device/update_routes.h"
#include "server/body_spool.h"
#include "server/lifecycle.h"
#include "server/page_routes.h"
#include "server/pipeline_wiring.h"
#include "server/request_gate.h"
#include "server/server_logging.h"
#include "server/status_routes.h"
#include "server/web_server.h"
#include "settings/config.h"

namespace velmora::server {
namespace fs = std::filesystem;

namespace {

const Logger& log() {
  static const Logger logger = get_logger("edge.server");
  return logger;
}

WindowOperations unavailable_window_operations(ServerContext& ctx) {
  WindowOperations w;
  const std::string why = "browser window control is not available yet (open http://127.0.0.1:" +
                          std::to_string(ctx.port) + "/kiosk in a browser)";
  w.launch_dashboard = [why]() -> Task<void> {
    throw OsError("Dashboard window not opened: " + why);
    co_return;
  };
  w.launch_content = [why](std::string) -> Task<void> {
    throw OsError("Content window not opened: " + why);
    co_return;
  };
  w.show_dashboard = w.launch_dashboard;
  w.remember_dashboard_window = []() -> Task<void> { co_return; };
  w.refresh_content_window = []() -> Task<bool> { co_return false; };
  return w;
}

}  // namespace

std::unique_ptr<ServerContext> create_app(asio::io_context& loop, asio::thread_pool& pool, HttpServer& server,
                                          const ServerOptions& options) {
  auto owner = std::make_unique<ServerContext>(loop, pool, server, options.paths);
  ServerContext& ctx = *owner;
  ctx.port = options.port;
  ctx.exit_process = options.exit_process ? options.exit_process : [](int code) { std::_Exit(code); };
  if (!options.pipeline_factory) throw ValueError("create_app needs a pipeline factory");
  ctx.pipeline_factory = options.pipeline_factory;
  const fs::path root = ctx.paths.project_root;

  // 1-2. Configuration, then logging.
  ctx.cfg = options.load_config ? options.load_config() : settings::load_config(ctx.paths);
  configure_logging(*ctx.cfg, root);
  // 3. The application (its body limit is the session's, MAX_REQUEST_BODY_BYTES).
  App& app = ctx.app;
  app.set_file_pool(&ctx.pool);
  const auto get = http::verb::get;
  const auto route = [&app](http::verb m, const char* path, Handler h) { app.add_route(m, path, std::move(h)); };
  // 4-7. Hub, window controllers, Spout output.
  ctx.hub = std::make_unique<WebSocketHub>(ctx.cfg.get(), options.hub_limits);
  ctx.hub->set_parse_pool(&ctx.pool);
  // Its connections run on the hub's own thread; the server closes them with its own.
  ctx.server.add_connection_owner(
      [hub = ctx.hub.get()](const PeerFilter& from) { return hub->close_connections(from); },
      [hub = ctx.hub.get()](const asio::ip::address& peer) { return hub->pages_open(peer); });
  const auto window = [&options](const char* profile) -> std::unique_ptr<WindowControl> {
    if (options.window_factory) return options.window_factory(profile);
    return std::make_unique<UnavailableWindowControl>(profile);
  };
  ctx.dashboard_ctrl = window("dashboard_profile");
  ctx.content_ctrl = window("content_profile");
  ctx.spout = options.spout_factory ? options.spout_factory() : std::make_unique<SpoutOutput>();
  ctx.windows = options.window_operations ? options.window_operations(ctx) : unavailable_window_operations(ctx);
  ctx.status = default_status_services();
  if (options.gpu_status) options.gpu_status(ctx.status);
  {
    auto cpu = std::make_shared<api::CpuLoadReader>(options.system_roots);
    ctx.status.cpu_load = [cpu] { return cpu->read(); };
    ctx.status.gpu_load = [roots = options.system_roots] { return api::gpu_load(roots); };
  }
  ctx.gpu_reading = std::make_unique<SharedRead<Json>>(ctx.status.gpu_load, api::gpu_load_unanswered,
                                                      options.gpu_read_limit, "gpu-load");
  // 8. Picture buffers.
  ctx.diagnostics_enabled = ctx.cfg->diagnostics_enabled();
  if (ctx.diagnostics_enabled) ctx.diag_jpeg = std::make_unique<DiagnosticJPEG>(loop.get_executor());
  (void)ctx.cfg->section("camera_setup");
  // 9-10. Pipeline.
  set_current_pipeline(ctx, build_pipeline(ctx));
  if (ctx.diag_jpeg) log()->info("Diagnostic MJPEG enabled at /api/diagnostic/mjpeg");
  log()->info("Camera Setup MJPEG wired at /api/camera/setup/mjpeg");
  log()->info("Content camera stream wired at /api/camera/mjpeg (on demand, off the main loop)");
  log()->info("Body mask stream wired at /api/body/mask/mjpeg (on demand)");
  // 11. State entries.
  // 12. The live channel.
  WebSocketHub* hub = ctx.hub.get();
  route(get, "/ws", [hub](RequestContext& rc) { return hub->handle(rc); });
  // 13. Pages and install folders.
  ctx.ui_path = root / "ui";
  ctx.content_zoom = 1.0;
  ctx.pages_dir = root / "ui" / "pages";
  ctx.studio_page = root / "ui" / "studio" / "index.html";
  route(get, "/ui/pages/{name}.html", dashboard_page_handler(ctx));
  route(get, "/ui/studio/index.html", studio_page_handler(ctx));
  app.add_response_hook(no_store);
  app.add_static({"/ui", ctx.ui_path, true, false}, true);
  ctx.data_path = root / "data";
  app.add_static({"/data", ctx.data_path, false, false}, true);
  // Bodies read whole arrive into files of their own here (unnamed: never served, gone with
  // their request); a name that a killed run left is removed.
  app.set_body_folder(ctx.data_path / "request_bodies");
  for (const fs::path& stale : remove_stale_body_files(app.body_folder())) {
    log()->info("Removed {}, left by a request body that was interrupted", stale.string());
  }
  route(get, "/edge/public.html", edge_public_handler(ctx));
  // 14. Test suite.
  ctx.test_suite_present = ctx.paths.main_app && fs::is_regular_file(root / "edge" / "test.html");
  if (ctx.paths.main_app && !ctx.test_suite_present) {
    throw FileNotFoundError(
        "VELMORA_MAIN=1 but edge/test.html is missing \xE2\x80\x94 this tree does not contain the Test Suite. Run "
        "without VELMORA_MAIN for the product feature set, or restore the file.");
  }
  if (ctx.test_suite_present) {
    route(get, "/edge/test.html", edge_test_handler(ctx));
    log()->info("Velmora Main: /edge/test.html and /api/test/* registered");
  } else {
    log()->info("Product feature set: Test Suite not registered");
  }
  // 15. Customer folders (served as soon as they exist, also when created later); a fresh install
  // gets them from the seed copy now, so its theme and intro lists work from the first page.
  fs::create_directories(ctx.paths.user_root);
  customer::restore_customer_folders_at_first_start(ctx.paths);
  app.add_static({"/user/Content", ctx.paths.user_content, false, true}, false);
  app.add_static({"/user/Intro", ctx.paths.user_intro, false, true}, false);
  app.add_static({"/user/Studio", ctx.paths.user_studio, false, true}, false);
  // 16. Routes 11 to 22.
  route(get, "/", index_handler());
  route(get, "/kiosk", kiosk_handler());
  route(get, "/api/status", status_handler(ctx));
  route(get, "/api/tensorrt/status", tensorrt_status_handler(ctx));
  route(get, "/api/health", health_handler(ctx));
  route(get, "/api/kiosk/status", kiosk_status_handler(ctx));
  api::setup_ptz_routes(ctx);
  // 17. Customer files (routes 23 to 38).
  customer::CustomerRoutesOptions customer_options;
  customer_options.paths = ctx.paths;
  customer_options.pool = &ctx.pool;
  customer_options.config_raw = [&ctx] { return ctx.cfg_raw(); };
  // File dialogs belong to the dashboard window: zenity shows them attached to its X11 window.
  WindowControl* dashboard = ctx.dashboard_ctrl.get();
  customer_options.dashboard.is_running = [dashboard] { return dashboard->is_running(); };
  customer_options.dashboard.window = [dashboard] { return dashboard->os_window(); };
  const auto customer_routes = customer::make_customer_routes(std::move(customer_options));
  customer::add_customer_file_routes(app, customer_routes);
  // 18-19. The configuration lock and the kiosk settings write.
  api::setup_kiosk_config_route(ctx, options.theme_loader ? options.theme_loader
                                                         : [themes = ctx.paths.user_themes](const std::string& id) {
                                                             return customer::load_theme_package(themes, id);
                                                           });
  // 20. Route groups of other parts: audio, output, remote access, updates, feedback. The audio
  // keys are read by routes and pages only, so they are checked as their group starts: a
  // missing or mistyped one stops the start.
  audio::check_audio_settings(*ctx.cfg);
  audio::setup_audio_routes(app, *ctx.cfg, *ctx.hub);
  api::OutputServices output_services = options.output_services ? *options.output_services : api::system_output_services();
  // The refresh points an open content window at the content address again.
  if (!output_services.refresh_content && ctx.windows.refresh_content_window) {
    output_services.refresh_content = [&ctx] { return ctx.windows.refresh_content_window(); };
  }
  api::setup_output_routes(ctx, std::move(output_services));
  // The same-origin gate first (its refusals say what is wrong with the request), then the
  // remote-access gate, then the check of JSON bodies' content type.
  app.add_middleware(same_origin_gate(server));
  device::setup_auth_routes(app, *ctx.cfg, server);
  app.add_middleware(json_body_gate());
  device::DeviceServices services;
  services.install_root = root;
  services.cfg = ctx.cfg.get();
  services.pool = &ctx.pool;
  services.shutdown_event = &ctx.shutdown_event;
  if (options.device_identity) services.identity = options.device_identity;
  auto device_services = std::make_shared<device::DeviceServices>(device::with_defaults(std::move(services)));
  device::setup_update_routes(app, device_services);
  device::setup_update_check_routes(app, device_services);
  device::setup_feedback_routes(app, device_services);
  // 21-22. The shutdown event and the dashboard close handler.
  if (json_bool(*ctx.cfg_raw(), "exit_on_browser_close", ctx.cfg->config_path())) {
    AsyncEvent* event = &ctx.shutdown_event;
    ctx.dashboard_ctrl->set_user_close_handler([event] { event->set(); });
  }
  // 23-26.
  api::setup_launch_route(ctx);
  if (ctx.test_suite_present) {
    api::setup_bench_routes(ctx, options.system_roots);
  }
  api::setup_exit_show_routes(ctx);
  api::setup_help_route(ctx, options.browser_opener ? options.browser_opener
                                                    : api::xdg_open_opener(ctx.loop.get_executor()));
  api::setup_rtmw_routes(ctx, options.rtmw_backend ? options.rtmw_backend : api::unavailable_rtmw_backend());
  customer::add_intro_videos_route(app, customer_routes);
  api::setup_camera_status_route(ctx);
  route(get, "/api/live", live_handler(ctx));
  route(get, "/api/system/stats", system_stats_handler(ctx));
  api::setup_browser_routes(ctx);
  // 27-28. Picture streams and the camera routes.
  if (ctx.diagnostics_enabled && ctx.diag_jpeg) {
    DiagnosticJPEG* diag = ctx.diag_jpeg.get();
    route(get, "/api/diagnostic/mjpeg", [diag, &ctx](RequestContext& rc) {
      return stream_parts(rc, *diag, "image/jpeg", false, false, ctx.send_timeout);
    });
  }
  api::setup_camera_routes(ctx, options.camera_services ? *options.camera_services : api::system_camera_services());
  DiagnosticJPEG* setup = &ctx.setup_jpeg;
  route(get, "/api/camera/setup/mjpeg",
        [setup, &ctx](RequestContext& rc) { return stream_parts(rc, *setup, "image/jpeg", true, false, ctx.send_timeout); });
  DiagnosticJPEG* camera = &ctx.camera_jpeg;
  route(get, "/api/camera/mjpeg",
        [camera, &ctx](RequestContext& rc) {
          return stream_parts(rc, *camera, "image/jpeg", true, true, ctx.send_timeout);
        });
  route(get, "/api/body/mask/mjpeg", [&ctx](RequestContext& rc) -> Task<std::optional<Response>> {
    const std::string mode = rc.query("mode").value_or("clean");
    if (mode != "clean" && mode != "raw") {
      co_return text_response(rc.req, http::status::bad_request, "mode must be clean or raw, not " + quoted_literal(mode));
    }
    ctx.mask_mode.set(mode);
    co_return co_await stream_parts(rc, ctx.mask_png, "image/png", true, true, ctx.send_timeout);
  });
  // 29. Hooks.
  app.add_startup_hook([&ctx](App&) { return on_startup(ctx); });
  app.add_shutdown_hook([&ctx](App&) { return on_shutdown(ctx); });
  return owner;
}

}  // namespace velmora::server
