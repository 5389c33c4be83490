#pragma once
// The application assembly: `create_app` builds the whole web application once, in a fixed
// order (configuration, logging, hub, window controllers, Spout output, picture buffers,
// pipeline, every route, the response hook and the start and stop hooks) and returns the
// context that owns it.
#include <functional>
#include <memory>
#include <string>

#include "core/paths.h"
#include "api/bench_rtmw.h"
#include "device/device_identity.h"
#include "api/operator_routes.h"
#include "server/server_context.h"

namespace velmora::server {

struct ServerOptions {
  InstallPaths paths;                 // the install (its configuration, ui, data, customer folders)
  unsigned short port = SERVER_PORT;  // the product always uses 8080; tests pass a free port
  PipelineFactory pipeline_factory;   // the program passes default_pipeline_factory()
  std::function<void(int code)> exit_process;  // empty: end the process at once
  // Gives the configuration the assembly starts from; empty: settings::load_config(paths). The
  // server's main hands over the one it already loaded to choose the listen address, so one
  // start loads (and logs) the configuration once.
  std::function<std::unique_ptr<settings::EdgeConfig>()> load_config;
  // The window controllers (by profile: "dashboard_profile", "content_profile") and the Spout
  // output; empty: this build's own (no browser control, no Spout renderer).
  std::function<std::unique_ptr<WindowControl>(const std::string& profile)> window_factory;
  std::function<std::unique_ptr<SpoutOutput>()> spout_factory;
  // The window operations over the two controllers; empty: openings refuse (no browser control).
  std::function<WindowOperations(ServerContext& ctx)> window_operations;
  // The operator routes' outside services; empty: this machine's (tests hand in fakes where
  // hardware is missing).
  api::ThemeLoader theme_loader;                       // empty: the install's Themes folder
  std::optional<api::CameraServices> camera_services;  // the camera system
  std::optional<api::OutputServices> output_services;  // the screens, the content refresh
  api::BrowserOpener browser_opener;                   // empty: xdg-open
  std::shared_ptr<api::RtmwBackend> rtmw_backend;      // empty: no GPU runtime in this build
  // Fills the status routes' GPU readers (probe, TensorRT, engine builds); empty: the stand-ins.
  std::function<void(StatusServices& status)> gpu_status;
  api::SystemRoots system_roots;                       // where the load readers read /proc and /sys
  std::chrono::milliseconds gpu_read_limit = api::GPU_READ_LIMIT;  // a stats request's wait for the GPU counters
  HubLimits hub_limits;  // the live channel's queue limits (tests shorten the age)
  // The machine's identity for the version, update and feedback routes; empty: its SMBIOS UUID
  // read through dmidecode.
  std::shared_ptr<device::DeviceIdentity> device_identity;
};

// Assembles the application on `loop` (which must be the loop that will serve it). Throws the
// first error of any step; nothing is started then.
std::unique_ptr<ServerContext> create_app(asio::io_context& loop, asio::thread_pool& pool, HttpServer& server,
                                          const ServerOptions& options);

}  // namespace velmora::server
