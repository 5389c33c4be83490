// The launcher's entries of the program: the web server's main (which reports its own start-up
// failures) and the services bundle that main.cpp hands to the launcher.
#include <cstdlib>
#include <iostream>

#include "core/paths.h"
#include "launcher/platform_dialogs.h"
#include "launcher/version_record.h"
#include "main/entries.h"
#include "main/browser_windows.h"
#include "main/gpu_wiring.h"
#include "main/window_operations.h"
#include "main/server_main.h"
#include "main/shell_spout_output.h"

namespace velmora::launcher {
namespace fs = std::filesystem;

namespace {

InstallPaths paths_for(const fs::path& root) {
  PathInputs in;
  in.system_name = "Linux";
  in.compiled = is_compiled();
  in.install_folder = root;
  const char* home = std::getenv("HOME");
  in.home = home ? fs::path(home) : fs::path("/");
  if (const char* v = std::getenv("VELMORA_MAIN")) in.velmora_main = std::string(v);
  return compute_install_paths(in);
}

}  // namespace

ServerMain load_server_main(const fs::path& root) {
  return [root]() -> int {
    // The server reports its own start-up failures (error stream, startup_error.log, box).
    server::ServerMainOptions options;
    options.server.paths = paths_for(root);
    options.server.port = server::SERVER_PORT;
    options.server.pipeline_factory = server::default_pipeline_factory();
    // The dashboard and content windows: Chromium driven over the DevTools Protocol.
    options.server.window_factory = server::browser_window_factory(options.server.paths);
    options.server.window_operations = [](server::ServerContext& ctx) { return server::browser_window_operations(ctx); };
    options.server.spout_factory = [paths = options.server.paths] {
      return server::make_shell_spout_output(paths, server::find_shell_program());
    };
    // The process's one GPU runtime behind the status routes and the GPU backend download.
    server::GpuWiring& gpu = server::process_gpu();
    options.server.gpu_status = [&gpu](server::StatusServices& s) { s = gpu.status_services(std::move(s)); };
    options.server.rtmw_backend = gpu.rtmw_backend();
    options.message_box = show_error_box;
    return server::server_main(options);
  };
}

Services default_services() {
  Services s;
  s.engine_build_main = engine_build_main;
  s.load_server_main = load_server_main;
  s.get_version = get_version;
  s.try_pose_landmarker = try_pose_landmarker;
  s.try_hand_landmarker = try_hand_landmarker;
  s.shell_program = server::find_shell_program;
  s.landmark_runner_version = landmark_runner_version;
  s.message_box = show_error_box;
  s.out = &std::cout;
  s.err = &std::cerr;
  return s;
}

}  // namespace velmora::launcher
