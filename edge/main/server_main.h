#pragma once
// The web server's entry: a banner, the single-instance check on the port (a second launch of
// the same install asks the running one to show its dashboard and ends with code 0), the listen
// address (loopback unless Remote Access is on), then the server's run on a new event loop on
// this thread until it stops. A start-up or run error is reported (error stream, data/logs/
// startup_error.log, message box) and then passed on.
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/errors.h"
#include "core/paths.h"
#include "main/app.h"

namespace velmora::server {

// What the port check found.
enum class PortCheck { FREE, HANDED_OVER };

// The single-instance check's start error: the port is taken and this start cannot go on.
class StartError : public Error {
 public:
  using Error::Error;
};

// The start error text for "the port is held by `who`".
std::string port_in_use_message(const std::string& who, unsigned short port = SERVER_PORT);

// The program that listens on `port`, as "<name>, process <id>" from /proc (the kernel's socket
// tables and the processes' descriptors); none when it cannot be told (nothing listens, or it is
// another user's process, which only root may see).
std::optional<std::string> port_holder(unsigned short port);

// Returns FREE when nothing accepts on 127.0.0.1:`port`; HANDED_OVER when an instance of the
// same install (`install` equal to its GET /api/version `install`) took POST /api/kiosk/show;
// throws StartError `port_in_use_message` otherwise: who holds the port is "another Velmora
// (<software_id> v<version> in <install>)" from its GET /api/version answer (also for this
// install when it does not take the show request), else "another application", named with
// port_holder() where the system can tell.
PortCheck check_port_free(unsigned short port, const std::string& install);

// "0.0.0.0" when `auth.remote_enabled` is true in the configuration, else "127.0.0.1" (also
// when `cfg` is null: the configuration could not be loaded). The second form loads it first.
// The log line names `port`, the port the server is about to listen on.
std::string bind_host(const settings::EdgeConfig* cfg, unsigned short port = SERVER_PORT);
std::string bind_host(const InstallPaths& paths, unsigned short port = SERVER_PORT);

// Writes the failure report `report` (the error's kind and text, core/error_report.h): one ERROR line
// on the console (and in edge_server.log once logging is set up), an entry in
// <root>/data/logs/startup_error.log, the message box (caption "Velmora Server failed to
// start", the last 1,500 characters). Throws nothing.
void report_startup_failure(const std::filesystem::path& root, const std::string& report,
                            const std::function<void(const std::string&, const std::string&)>& message_box) noexcept;

struct ServerMainOptions {
  ServerOptions server;
  std::function<void(const std::string& caption, const std::string& text)> message_box;
};

// Runs the server; gives the exit code: 0 when it stopped, 1 after a start-up or run error
// (reported here, so the caller adds nothing). Ends the process with 0 itself for a hand-over
// and on the shutdown-event road.
int server_main(const ServerMainOptions& options);

}  // namespace velmora::server
