#pragma once
// The owner of the one offscreen velmora-shell that renders the content page into the frame
// sender "Velmora" (the shared-memory sender on Linux, where the shell stands in for Spout): it
// starts the shell with the output settings, reads its merged output on a reader thread (frame
// rate, errors), restarts it when the settings change and stops it. It never writes a command to
// the shell. The caller's thread (the web server's event loop) runs every public operation; the
// state the reader thread also writes is guarded by one lock, and stop() joins the reader.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/json.h"
#include "core/logging.h"

namespace velmora::shellctl {

struct SpoutOutputOptions {
  std::optional<std::filesystem::path> shell_exe;  // none: this build has no offscreen shell
  std::filesystem::path shell_cache;               // the shell's cache folder (created on start)
  std::uint32_t parent_pid = 0;                    // 0: this process
  std::chrono::milliseconds stop_wait{5000};       // stop()'s wait for an orderly end, then a kill
};

class SpoutOutput {
 public:
  static constexpr const char* SENDER_NAME = "Velmora";

  explicit SpoutOutput(SpoutOutputOptions options);
  ~SpoutOutput();  // stop()
  SpoutOutput(const SpoutOutput&) = delete;
  SpoutOutput& operator=(const SpoutOutput&) = delete;

  bool available() const { return options_.shell_exe.has_value(); }
  // A shell was started and has not ended (asked without waiting).
  bool running() const;
  // Brings the shell in line with the settings: stops it when disabled, leaves a running shell
  // with the same url, size and fps alone, else restarts it. Throws what start() throws.
  void apply(bool enabled, const std::string& url, const std::string& size, std::int64_t fps);
  // Starts a new shell; expects none to run. Throws FileNotFoundError for a missing program,
  // ValueError for a size that is not "<width>x<height>", OsError when it cannot be started.
  void start(const std::string& url, const std::string& size, std::int64_t fps);
  // Ends the shell (SIGTERM and up to stop_wait for its orderly end, then SIGKILL without
  // waiting again) and joins its reader. The last error stays. Idempotent.
  void stop();
  // {spout_available, spout_running, spout_fps, spout_error}
  Json stats() const;
  std::optional<std::string> error() const;
  // How many shells start() has started; a caller that keeps its own error text clears it when
  // this moves.
  std::uint64_t starts() const;

  // The shell's command line for these settings (argv[0] is the program).
  std::vector<std::string> arguments(const std::string& url, const std::string& width, const std::string& height,
                                     std::int64_t fps) const;

 private:
  struct Run;
  void pump(std::shared_ptr<Run> run);
  void handle_line(const std::string& line);

  SpoutOutputOptions options_;
  Logger log_;
  mutable std::mutex mutex_;
  std::shared_ptr<Run> proc_;
  std::optional<std::tuple<std::string, std::string, std::int64_t>> args_;
  std::optional<std::int64_t> fps_;
  std::optional<std::string> error_;
  std::uint64_t starts_ = 0;
  std::vector<std::thread> readers_;  // one per started shell, joined in stop()
};

}  // namespace velmora::shellctl
