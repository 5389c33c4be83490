#pragma once
// The load and temperature readers of the dashboard's system status card and of a bench test
// run: CPU load from the /proc time counters, GPU load from the amdgpu driver's sysfs files,
// sensor discovery in the hwmon and DRM folders of /sys, and the test-run sampler. Nothing is
// estimated: a value that was not measured is null and the record's `error` says why
// ("<Kind>: <message>").
//
// Every reader takes the root folders it reads under (`SystemRoots`), so tests run them on
// fixture trees; the program uses "/proc" and "/sys".
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/json.h"

namespace velmora::api {

struct SystemRoots {
  std::filesystem::path proc = "/proc";
  std::filesystem::path sys = "/sys";
};

// A field that is missing from its line (/proc/stat with fewer than five numbers).
class IndexError : public Error {
 public:
  using Error::Error;
};

// "<Kind>: <message>" for a reading's `error`: FileNotFoundError, PermissionError, OSError,
// ValueError, IndexError, or the exception's own kind otherwise.
std::string failure_text(const std::exception& e);

// One small text file whole, white space stripped at both ends. A file that cannot be opened or
// read throws FileNotFoundError / OsError naming the path and the system's reason.
std::string read_text(const std::filesystem::path& file);

// (total, idle) clock ticks from the first line of /proc/stat: every number after the label
// summed; idle = the 4th + the 5th (idle + iowait).
std::pair<std::int64_t, std::int64_t> cpu_jiffies(const std::filesystem::path& stat);
// utime + stime of a /proc/<pid>/stat text (found after its last ")").
std::int64_t self_jiffies(const std::filesystem::path& stat);

// The first hwmon folder (plain text order) under <sys>/class/hwmon whose "name" reads `name`.
std::optional<std::filesystem::path> hwmon_by_name(const SystemRoots& roots, const std::string& name);
// The temperature input labelled `label` in a hwmon folder (temp1_input when it has no labels).
std::optional<std::filesystem::path> temp_input_by_label(const std::filesystem::path& hwmon, const std::string& label);

// The sensor files of a bench test run, keys cpu_stat, server_stat, cpu_temp, gpu_busy,
// gpu_temp, gpu_power in that order. Throws ValueError "System metrics unavailable — missing
// sensors: ..." naming everything that is missing.
using SensorPaths = std::vector<std::pair<std::string, std::filesystem::path>>;
SensorPaths discover_sensors(const SystemRoots& roots);

// The CPU load since the previous reading of this reader: {busy_pct, process_pct, ncpu,
// interval_s[, error]}. Safe from any thread; cheap enough for the event loop.
class CpuLoadReader {
 public:
  using Clock = std::function<double()>;  // monotonic seconds
  explicit CpuLoadReader(SystemRoots roots = {}, Clock clock = {}, int ncpu = 0);
  Json read();

 private:
  struct Reading {
    double t;
    std::int64_t total, idle, process;
  };
  SystemRoots roots_;
  Clock clock_;
  int ncpu_;
  std::mutex mu_;  // guards prev_ only, for the swap
  std::optional<Reading> prev_;
};

// The GPU load as the amdgpu driver publishes it: {name, busy_pct, mem_busy_pct, mem_used_mb,
// mem_total_mb, temp_c, power_w, source "amdgpu sysfs"[, error]}, from the first DRM card device
// with gpu_busy_percent and its hwmon named "amdgpu" (the "edge" temperature, power1_average).
// name and the two memory fields are never measured here and stay null; a card without that
// hwmon gives busy_pct alone. Reads files (the worker pool runs it for the status route).
Json gpu_load(const SystemRoots& roots = {});

// How long a request waits for the GPU counters before it answers without them.
inline constexpr std::chrono::milliseconds GPU_READ_LIMIT{2000};
// The GPU load record of a read that has not answered in `seconds` (the driver's read hangs):
// every value null and `error` "TimeoutError: ..." saying so.
Json gpu_load_unanswered(double seconds);

// Samples the bench sensors once per interval during one test run, on its own thread
// ("system-metrics"), for at most `max_duration_s`. `start` and `collect` come from the event
// loop; the thread only appends samples.
class SystemMetricsSampler {
 public:
  explicit SystemMetricsSampler(double interval_s = 1.0, double max_duration_s = 40.0, SystemRoots roots = {});
  ~SystemMetricsSampler();
  SystemMetricsSampler(const SystemMetricsSampler&) = delete;
  SystemMetricsSampler& operator=(const SystemMetricsSampler&) = delete;

  bool running() const;
  // Throws OsError "System metrics sampler already running" or discover_sensors' error.
  void start();
  // Ends the run (waits at most interval + 2 s for the thread; one that takes longer is left to
  // end by itself, writing only into its own run's record) and gives the report:
  // {interval_s, ncpu, sample_count, samples, summary}. Never fails for lack of samples.
  Json collect();

  // The state one start shares with its sampling thread: a thread that outlives `collect` or
  // the sampler keeps it alive and touches nothing else.
  struct Run {
    std::mutex mu;  // every field
    std::condition_variable cv;
    bool stop = false;   // the one signal to the thread
    bool ended = false;  // the thread has ended
    std::vector<Json> samples;
  };

 private:
  // Sets the stop signal and waits at most interval + 2 s for the thread; forgets it either way.
  void end_thread();

  double interval_s_;
  double max_duration_s_;
  SystemRoots roots_;
  int ncpu_;
  std::shared_ptr<Run> run_ = std::make_shared<Run>();  // the last start's run
  std::thread thread_;
};

// {cpu_busy_pct, server_cpu_pct, cpu_temp_c, gpu_busy_pct, gpu_temp_c, gpu_power_w (each null
// or {mean, max, min}), error_count, first_error}.
Json summarize(const std::vector<Json>& samples);

}  // namespace velmora::api
