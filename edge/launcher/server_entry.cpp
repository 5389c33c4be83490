// The normal start runs the web server's main (edge/server). A build without the web server
// library runs a stand-in instead: it writes the server's banner, loads the configuration
// exactly as the server will (first-run copy and migrations included), then waits for SIGINT or
// SIGTERM and stops cleanly.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "core/logging.h"
#include "core/paths.h"
#include "core/text.h"
#include "launcher/entries.h"
#include "launcher/platform_dialogs.h"
#include "settings/config.h"
#if VELMORA_HAVE_WEBSERVER
#include "server/server_main.h"
#endif

namespace velmora::launcher {
namespace fs = std::filesystem;

namespace {

#if !VELMORA_HAVE_WEBSERVER
const Logger& log() {
  static const Logger logger = get_logger("edge.server");
  return logger;
}
#endif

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

#if !VELMORA_HAVE_WEBSERVER
int placeholder_server_main(const fs::path& root) {
  const std::string rule(60, '=');
  std::cout << rule << "\nEdge V5 \xE2\x80\x94 Velmora Server\n" << rule << std::endl;

  // Blocked before anything else can start a thread, so that sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto config = settings::load_config(paths_for(root));
  log()->info("The web server is not part of this build yet; configuration loaded from {}. Waiting for SIGINT or "
              "SIGTERM.",
              config->config_path());
  flush_logs();
  int received = 0;
  sigwait(&stop_signals, &received);
  log()->info("Stopped. Exiting.");
  flush_logs();
  return 0;
}

#endif

}  // namespace

ServerMain load_server_main(const fs::path& root) {
#if VELMORA_HAVE_WEBSERVER
  return [root]() -> int {
    // The server reports its own start-up failures (error stream, startup_error.log, box).
    server::ServerMainOptions options;
    options.server.paths = paths_for(root);
    options.server.port = server::SERVER_PORT;
    options.server.pipeline_factory = server::default_pipeline_factory();
    options.message_box = show_error_box;
    return server::server_main(options);
  };
#else
  return [root]() -> int {
    try {
      return placeholder_server_main(root);
    } catch (...) {
      Services report_to;
      report_to.err = &std::cerr;
      report_to.message_box = show_error_box;
      report_server_startup_failure(root, describe_current_exception(), report_to);
      throw;
    }
  };
#endif
}

void report_server_startup_failure(const fs::path& root, const std::string& trace,
                                   const Services& services) noexcept {
  try {
    if (services.err) *services.err << trace << std::endl;
  } catch (...) {
  }
  try {
    const fs::path logs = root / "data" / "logs";
    fs::create_directories(logs);
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    localtime_r(&now, &local);
    std::ofstream out(logs / "startup_error.log", std::ios::app);
    out << "\n===== " << std::put_time(&local, "%Y-%m-%d %H:%M:%S") << " =====\n" << trace << "\n";
  } catch (...) {
  }
  try {
    const std::string tail = utf8_tail(trace, 1500);  // characters, not bytes
    if (services.message_box) services.message_box("Velmora Server failed to start", tail);
  } catch (...) {
  }
}

}  // namespace velmora::launcher
