#include "server/version_route.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/atomic_file.h"
#include "core/errors.h"
#include "core/logging.h"

extern char** environ;

namespace velmora::server {
namespace {

const Logger& log() {
  static const Logger logger = get_logger("edge.server");
  return logger;
}

std::string trim(std::string s) {
  const auto not_space = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_space));
  s.erase(std::find_if(s.rbegin(), s.rend(), not_space).base(), s.end());
  return s;
}

struct CommandResult {
  int exit_status = 0;
  std::string out, err;
};

// Runs `argv` (looked up on PATH) without a shell, capturing both streams; kills it after
// `limit`. Throws OsError("not found") when the program does not exist, OsError("timed out").
CommandResult run_command(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw OsError(std::strerror(errno));
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    throw OsError(std::strerror(errno));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, err[1], STDERR_FILENO);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    throw OsError(rc == ENOENT ? "not found" : std::strerror(rc));
  }
  CommandResult result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool timed_out = false;
  int open_fds = 2;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  while (open_fds > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (auto& f : fds) {
      if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t got = read(f.fd, buf, sizeof buf);
      if (got > 0) {
        (f.fd == out[0] ? result.out : result.err).append(buf, static_cast<std::size_t>(got));
      } else {
        close(f.fd);
        f.fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  if (timed_out) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (timed_out) throw OsError("timed out");
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// The device id as read so far: the cached text, or whether a read is running now.
struct DeviceIdState {
  std::optional<std::string> cached;
  bool reading = false;
};

}  // namespace

std::string read_device_id() {
  CommandResult r;
  try {
    r = run_command({"sudo", "-n", "dmidecode", "-s", "system-uuid"}, std::chrono::seconds(5));
  } catch (const OsError& e) {
    if (std::string(e.what()) == "timed out") {
      throw OsError(
          "dmidecode timed out after 5s. With sudo -n this should never happen; if it did, the system is overloaded "
          "or dmidecode is blocked on something below the kernel.");
    }
    throw OsError("dmidecode not installed. Fix: sudo apt install dmidecode");
  }
  if (r.exit_status != 0) {
    const std::string err = trim(r.err);
    throw OsError("dmidecode failed (exit " + std::to_string(r.exit_status) + "): " + (err.empty() ? "no stderr" : err) +
                  ". Most likely the velmora NOPASSWD sudoers entry for '/usr/bin/dmidecode -s system-uuid' is missing "
                  "or the path doesn't match \xE2\x80\x94 check /etc/sudoers.d/velmora.");
  }
  std::string id = trim(r.out);
  std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::tolower(c); });
  if (id.empty()) {
    throw OsError("dmidecode returned empty output for system-uuid. Check `sudo dmidecode -s system-uuid` manually.");
  }
  return id;
}

Handler version_handler(ServerContext& ctx) {
  auto state = std::make_shared<DeviceIdState>();
  return [&ctx, state](RequestContext& rc) -> Task<std::optional<Response>> {
    if (!state->cached && !state->reading) {
      // Read in the background; this answer, and any before the read ends, carries null.
      state->reading = true;
      asio::co_spawn(
          ctx.loop,
          [&ctx, state]() -> Task<void> {
            try {
              const auto read = [] { return read_device_id(); };
              state->cached = co_await run_blocking(ctx.pool, read);
            } catch (const std::exception& e) {
              log()->error("Device id unavailable (GET /api/version answers device_id null): {}", e.what());
            }
            state->reading = false;
          },
          asio::detached);
    }
    const Json record = parse_json(read_file_bytes(ctx.paths.project_root / "edge" / "config" / "version.json"),
                                   "version.json");
    Json body = Json::object();
    body["ok"] = true;
    for (const char* key : {"version", "software_id", "build_date", "channel"}) {
      body[key] = json_at(record, key, "edge/config/version.json");
    }
    body["device_id"] = state->cached ? Json(*state->cached) : Json(nullptr);
    body["install"] = ctx.paths.project_root.string();
    co_return json_response(rc.req, http::status::ok, body);
  };
}

}  // namespace velmora::server
