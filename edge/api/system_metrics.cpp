/*
 * Reads CPU, GPU, temperature and power figures from procfs and sysfs, both as single readings and
 * as a timed series. Small helpers read and parse the files and throw typed errors; the single
 * readings put such an error in a field beside the values, while the sampler looks for its sensors
 * first and does not start when discovery reports one missing. Each sampler run has its own thread
 * and a shared Run record, whose mutex guards the samples, the stop request and the end signal.
 * CPU loads are differences between two counter readings, so one reading alone yields none.
 */
#include "api/system_metrics.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/logging.h"
#include "core/pyround.h"
#include "core/text.h"

namespace velmora::api {
namespace fs = std::filesystem;
namespace {

const Logger& log() {
  static const Logger logger = get_logger("edge.system_metrics");
  return logger;
}

// A permission failure keeps its own kind, as the readings name it.
class PermissionError : public OsError {
 public:
  using OsError::OsError;
};

// Accepts an optional sign followed by digits only, after stripping: "42" passes, while an empty
// text, "-" and "4.5" throw ValueError. The limit of 19 characters counts the sign.
std::int64_t parse_int(const std::string& text) {
  const std::string t = py_strip(text);
  std::size_t i = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? 1 : 0;
  if (i >= t.size() || t.size() > 19 || t.find_first_not_of("0123456789", i) != std::string::npos) {
    throw ValueError("invalid literal for int() with base 10: '" + t + "'");
  }
  return std::stoll(t);
}

// stod stops at the first character it cannot use, so the used count must cover the whole text:
// "37.5" is accepted, "37 %" is not. Exceptions from stod itself end in the same ValueError.
double parse_float(const std::string& text) {
  const std::string t = py_strip(text);
  try {
    std::size_t used = 0;
    const double d = std::stod(t, &used);
    if (used == t.size()) return d;
  } catch (const std::exception&) {
  }
  throw ValueError("could not convert string to float: '" + t + "'");
}

// The result is sorted because directory iteration has no defined order. A folder that cannot be
// opened gives an empty list, not an exception.
std::vector<fs::path> sorted_glob(const fs::path& dir, const std::string& prefix, const std::string& suffix = {}) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The length test keeps prefix and suffix from overlapping and the subtraction in the suffix
    // comparison from wrapping around on a short name.
    if (name.rfind(prefix, 0) == 0 && name.size() >= prefix.size() + suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      out.push_back(it->path());
    }
  }
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) { return a.string() < b.string(); });
  return out;
}

// Looks at the entry itself without following a symlink, so a dangling link counts as present; a
// failed status query counts as absent.
bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec)) && !ec;
}

int logical_cpus() {
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf gives -1 when the count is not known; 1 stands in, so the result is at least 1.
  return n > 0 ? static_cast<int>(n) : 1;
}

// Steady clock, so the time between two polls does not jump when the system time is set.
double monotonic_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::int64_t wall_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Derived kinds must be tested before their base: a PermissionError is also an OsError and would
// otherwise be labelled OSError. A type that matches none of the tests reads as Exception.
std::string failure_text(const std::exception& e) {
  std::string kind = "Exception";
  if (dynamic_cast<const FileNotFoundError*>(&e)) {
    kind = "FileNotFoundError";
  } else if (dynamic_cast<const PermissionError*>(&e)) {
    kind = "PermissionError";
  } else if (dynamic_cast<const OsError*>(&e)) {
    kind = "OSError";
  } else if (dynamic_cast<const ValueError*>(&e)) {
    kind = "ValueError";
  } else if (dynamic_cast<const IndexError*>(&e)) {
    kind = "IndexError";
  }
  return kind + ": " + e.what();
}

// Strips surrounding whitespace, so a sysfs value compares and parses without its trailing
// newline. The exception type follows errno, which is what lets failure_text name the kind.
std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    // Copied first, because building the message may change errno.
    const int err = errno;
    const std::string why = std::string("[Errno ") + std::to_string(err) + "] " + std::strerror(err) + ": '" +
                            file.string() + "'";
    if (err == ENOENT || err == ENOTDIR) throw FileNotFoundError(why);
    if (err == EACCES || err == EPERM) throw PermissionError(why);
    throw OsError(why);
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw OsError("could not read '" + file.string() + "'");
  return py_strip(text.str());
}

// Sums the counters of the first line for the total and returns the idle part beside it. The line
// "cpu 100 0 50 800 50" gives 1000 and 850.
std::pair<std::int64_t, std::int64_t> cpu_jiffies(const fs::path& stat) {
  const std::string text = read_text(stat);
  std::istringstream lines(text);
  std::string first;
  std::getline(lines, first);
  std::istringstream tokens(first);
  std::string label, tok;
  tokens >> label;
  std::vector<std::int64_t> values;
  while (tokens >> tok) values.push_back(parse_int(tok));
  // The idle part is the fourth and fifth counters, idle and iowait, so fewer than five values
  // cannot be used.
  if (values.size() < 5) throw IndexError("list index out of range (" + stat.string() + " first line: " + first + ")");
  std::int64_t total = 0;
  for (auto v : values) total += v;
  return {total, values[3] + values[4]};
}

// User plus system time of the process in clock ticks, as counted since it started; callers take
// differences.
std::int64_t self_jiffies(const fs::path& stat) {
  const std::string text = read_text(stat);
  // The command name stands in parentheses and may itself contain spaces or a ')', so the fields
  // are counted from the last ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) throw ValueError("no ')' in " + stat.string());
  // Skips the ')' and the space after it. A text that ends there gives an empty stream, and the
  // item count check then throws.
  std::istringstream rest(close + 2 <= text.size() ? text.substr(close + 2) : std::string());
  std::vector<std::string> items;
  std::string item;
  while (rest >> item) items.push_back(item);
  if (items.size() < 13) throw IndexError("list index out of range (" + stat.string() + ")");
  // With the process state as item 0, items 11 and 12 are utime and stime, fields 14 and 15 of the
  // full line.
  return parse_int(items[11]) + parse_int(items[12]);
}

namespace {

// The first hwmon folder in `parent` (plain text order) whose "name" reads `name`; a folder
// whose name cannot be read is skipped.
std::optional<fs::path> hwmon_in(const fs::path& parent, const std::string& name) {
  // A parent that cannot be listed yields no folders, so the caller gets an empty result rather
  // than an exception.
  for (const fs::path& dir : sorted_glob(parent, "hwmon")) {
    try {
      if (read_text(dir / "name") == name) return dir;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

// The device folder of the first DRM card (plain text order, so card10 before card2) that
// publishes the amdgpu busy percentage.
std::optional<fs::path> amdgpu_device(const SystemRoots& roots) {
  for (const fs::path& card : sorted_glob(roots.sys / "class" / "drm", "card")) {
    // Only the presence of the file is tested here; a failure to read it appears when the caller
    // reads it.
    if (entry_exists(card / "device" / "gpu_busy_percent")) return card / "device";
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> hwmon_by_name(const SystemRoots& roots, const std::string& name) {
  return hwmon_in(roots.sys / "class" / "hwmon", name);
}

// Label and input files pair up by number. A label that cannot be read is skipped, and the
// returned input path is not itself checked for presence.
std::optional<fs::path> temp_input_by_label(const fs::path& hwmon, const std::string& label) {
  const auto labels = sorted_glob(hwmon, "temp", "_label");
  for (const fs::path& file : labels) {
    try {
      if (read_text(file) == label) {
        std::string name = file.filename().string();
        // "_label" is six characters long, and the glob guarantees the ending, so temp2_label
        // becomes temp2_input.
        name.replace(name.size() - 6, 6, "_input");
        return file.parent_path() / name;
      }
    } catch (const std::exception&) {
    }
  }
  // The fallback applies only when there are no label files. If labels exist but none matches, the
  // result is empty, so a different sensor is not reported under this label.
  if (labels.empty() && entry_exists(hwmon / "temp1_input")) return hwmon / "temp1_input";
  return std::nullopt;
}

// Collects the gaps it finds before throwing, so one error lists them together. A list that is
// returned therefore holds every key sample_run looks up.
SensorPaths discover_sensors(const SystemRoots& roots) {
  SensorPaths found;
  std::vector<std::string> missing;
  if (entry_exists(roots.proc / "stat")) {
    found.emplace_back("cpu_stat", roots.proc / "stat");
  } else {
    missing.push_back("/proc/stat (CPU load)");
  }
  // Added without a presence test; if the file cannot be read, that shows when sample_run takes
  // its starting values.
  found.emplace_back("server_stat", roots.proc / "self" / "stat");
  if (const auto k10 = hwmon_by_name(roots, "k10temp")) {
    if (const auto tctl = temp_input_by_label(*k10, "Tctl")) {
      found.emplace_back("cpu_temp", *tctl);
    } else {
      missing.push_back("Tctl temp input under " + k10->string());
    }
  } else {
    missing.push_back("hwmon named 'k10temp' (CPU temperature)");
  }
  const std::optional<fs::path> device = amdgpu_device(roots);
  if (!device) {
    // Without a device there is nowhere to look for temperature and power, so only this gap is
    // reported for the GPU.
    missing.push_back("drm card device with gpu_busy_percent (GPU load)");
  } else {
    found.emplace_back("gpu_busy", *device / "gpu_busy_percent");
    const std::optional<fs::path> gpu_hwmon = hwmon_in(*device / "hwmon", "amdgpu");
    if (!gpu_hwmon) {
      missing.push_back("amdgpu hwmon under " + device->string());
    } else {
      if (const auto edge = temp_input_by_label(*gpu_hwmon, "edge")) {
        found.emplace_back("gpu_temp", *edge);
      } else {
        missing.push_back("edge temp input under " + gpu_hwmon->string());
      }
      if (entry_exists(*gpu_hwmon / "power1_average")) {
        found.emplace_back("gpu_power", *gpu_hwmon / "power1_average");
      } else {
        missing.push_back("power1_average under " + gpu_hwmon->string());
      }
    }
  }
  if (!missing.empty()) {
    std::string text = "System metrics unavailable \xE2\x80\x94 missing sensors: ";
    for (std::size_t i = 0; i < missing.size(); ++i) text += (i ? "; " : "") + missing[i];
    throw ValueError(text);
  }
  return found;
}

// ---- CPU load --------------------------------------------------------------------------------

CpuLoadReader::CpuLoadReader(SystemRoots roots, Clock clock, int ncpu)
    : roots_(std::move(roots)), clock_(clock ? std::move(clock) : Clock(monotonic_s)),
      ncpu_(ncpu > 0 ? ncpu : logical_cpus()) {}

// Gives the load since the previous successful reading. The first one has nothing to compare with
// and returns null percentages without an error. A failed read returns before prev_ is touched, so
// the next call still compares with the last good reading.
Json CpuLoadReader::read() {
  Json out{{"busy_pct", nullptr}, {"process_pct", nullptr}, {"ncpu", ncpu_}, {"interval_s", nullptr}};
  Reading now{};
  try {
    const auto [total, idle] = cpu_jiffies(roots_.proc / "stat");
    now.total = total;
    now.idle = idle;
    now.process = self_jiffies(roots_.proc / "self" / "stat");
  } catch (const std::exception& e) {
    out["error"] = failure_text(e);
    return out;
  }
  now.t = clock_();
  std::optional<Reading> prev;
  {
    // The lock covers only the exchange of prev_; the files are read and the percentages computed
    // outside it.
    std::lock_guard lock(mu_);
    prev = prev_;
    prev_ = now;
  }
  if (!prev) return out;
  const double d_t = now.t - prev->t;
  const auto d_total = now.total - prev->total;
  const auto d_idle = now.idle - prev->idle;
  const auto d_proc = now.process - prev->process;
  out["interval_s"] = py_round(d_t, 2);
  // Keeps the divisions below from a zero or negative divisor. The new reading has already
  // replaced the old one, so the next call starts from it.
  if (d_total <= 0 || d_t <= 0) {
    out["error"] = "the CPU counters did not advance between polls";
    return out;
  }
  // If the total grows by 400 ticks and idle by 300, busy_pct is 25.0; 20 ticks of this process
  // give a process_pct of 5.0. The total spans all CPUs, so process_pct is a share of the whole
  // machine.
  out["busy_pct"] = py_round((1.0 - static_cast<double>(d_idle) / static_cast<double>(d_total)) * 100.0, 1);
  out["process_pct"] = py_round(static_cast<double>(d_proc) / static_cast<double>(d_total) * 100.0, 1);
  return out;
}

// ---- GPU load --------------------------------------------------------------------------------

Json gpu_load(const SystemRoots& roots) {
  // The name and the three memory fields are not filled by this reading and stay null.
  Json out{{"name", nullptr},         {"busy_pct", nullptr}, {"mem_busy_pct", nullptr},
           {"mem_used_mb", nullptr},  {"mem_total_mb", nullptr}, {"temp_c", nullptr},
           {"power_w", nullptr},      {"source", "amdgpu sysfs"}};
  const std::optional<fs::path> device = amdgpu_device(roots);
  if (!device) {
    out["error"] = "no drm card publishes gpu_busy_percent";
    return out;
  }
  // A file that cannot be read or holds no number ends the reading; what was read stays.
  try {
    out["busy_pct"] = parse_float(read_text(*device / "gpu_busy_percent"));
    const std::optional<fs::path> hwmon = hwmon_in(*device / "hwmon", "amdgpu");
    // A card without an amdgpu hwmon folder still reports its load; temperature and power stay
    // null and no error is set.
    if (!hwmon) return out;
    if (const auto edge = temp_input_by_label(*hwmon, "edge")) {
      // sysfs gives thousandths of a degree: 54321 becomes 54.3.
      out["temp_c"] = py_round(static_cast<double>(parse_int(read_text(*edge))) / 1000.0, 1);
    }
    if (entry_exists(*hwmon / "power1_average")) {
      // The file holds microwatts: 35250000 becomes 35.25.
      out["power_w"] = py_round(static_cast<double>(parse_int(read_text(*hwmon / "power1_average"))) / 1'000'000.0, 2);
    }
  } catch (const std::exception& e) {
    out["error"] = failure_text(e);
  }
  return out;
}

// Touches no file, so it can answer while a read is stuck. It carries the same keys as gpu_load,
// so both answers have one shape; keep the two lists alike.
Json gpu_load_unanswered(double seconds) {
  Json out{{"name", nullptr},         {"busy_pct", nullptr}, {"mem_busy_pct", nullptr},
           {"mem_used_mb", nullptr},  {"mem_total_mb", nullptr}, {"temp_c", nullptr},
           {"power_w", nullptr},      {"source", "amdgpu sysfs"}};
  out["error"] = fmt::format(
      "TimeoutError: the GPU counters have not answered for {:.1f} s (the driver's read of them hangs, as it does "
      "while the GPU hangs); they are read again once that read returns",
      seconds);
  return out;
}

// ---- The test-run sampler --------------------------------------------------------------------

SystemMetricsSampler::SystemMetricsSampler(double interval_s, double max_duration_s, SystemRoots roots)
    : interval_s_(interval_s), max_duration_s_(max_duration_s), roots_(std::move(roots)), ncpu_(logical_cpus()) {
  // The negated comparisons refuse NaN as well, which a plain "<= 0" test would let through.
  if (!(interval_s > 0) || !(max_duration_s > 0)) throw ValueError("the sampler's interval and duration must be > 0");
}

// Destroying a std::thread that is still joinable terminates the program, so the thread must be
// joined or detached first.
SystemMetricsSampler::~SystemMetricsSampler() { end_thread(); }

// A thread that has finished stays joinable until it is joined, so the run's ended flag has to be
// asked as well.
bool SystemMetricsSampler::running() const {
  if (!thread_.joinable()) return false;
  std::lock_guard lock(run_->mu);
  return !run_->ended;
}

namespace {

// The sampling thread of one run: takes a sample every interval until it is told to stop or
// `max_duration_s` has passed, into `run` only.
void sample_run(const std::shared_ptr<SystemMetricsSampler::Run>& run, const SensorPaths& paths, double interval_s,
                double max_duration_s, std::int64_t started_ms) {
  // Linux allows 15 characters for a thread name; this one has 14.
  pthread_setname_np(pthread_self(), "system-metrics");
  const auto path = [&paths](const char* key) {
    for (const auto& [k, p] : paths) {
      if (k == key) return p;
    }
    return fs::path();
  };
  try {
    // Starting values for the first difference. A failure here goes to the outer catch and ends
    // the run without samples.
    auto [prev_total, prev_idle] = cpu_jiffies(path("cpu_stat"));
    std::int64_t prev_self = self_jiffies(path("server_stat"));
    const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
    const auto interval = std::chrono::duration<double>(interval_s);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                                  std::chrono::duration<double>(max_duration_s));
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::unique_lock lock(run->mu);
        // The wait comes before the reading, so the first sample is taken one interval into the
        // run. The predicate is checked before waiting too, so a stop request set earlier is not
        // missed.
        if (run->cv.wait_for(lock, interval, [&run] { return run->stop; })) break;
      }
      // Every value starts as null, so whatever a failed read leaves unfilled is skipped by
      // summarize.
      Json s{{"t_ms", wall_ms_now() - started_ms}, {"cpu_busy_pct", nullptr}, {"server_cpu_pct", nullptr},
             {"cpu_temp_c", nullptr}, {"gpu_busy_pct", nullptr},           {"gpu_temp_c", nullptr},
             {"gpu_power_w", nullptr}};
      try {
        const auto [total, idle] = cpu_jiffies(path("cpu_stat"));
        const auto d_total = total - prev_total;
        // Without progress in the counters the percentage stays null instead of being divided by
        // zero.
        if (d_total > 0) {
          s["cpu_busy_pct"] =
              py_round((1.0 - static_cast<double>(idle - prev_idle) / static_cast<double>(d_total)) * 100.0, 1);
        }
        prev_total = total;
        prev_idle = idle;
        const std::int64_t cur_self = self_jiffies(path("server_stat"));
        // Ticks divided by hz are CPU seconds, and divided by the interval they are a share of one
        // core, so several busy threads can exceed 100. At 100 ticks per second and a 2 s
        // interval, 50 ticks give 25.0. process_pct in CpuLoadReader uses a different scale.
        s["server_cpu_pct"] = py_round(static_cast<double>(cur_self - prev_self) / hz / interval_s * 100.0, 1);
        prev_self = cur_self;
        s["cpu_temp_c"] = py_round(static_cast<double>(parse_int(read_text(path("cpu_temp")))) / 1000.0, 1);
        s["gpu_busy_pct"] = parse_int(read_text(path("gpu_busy")));
        s["gpu_temp_c"] = py_round(static_cast<double>(parse_int(read_text(path("gpu_temp")))) / 1000.0, 1);
        s["gpu_power_w"] = py_round(static_cast<double>(parse_int(read_text(path("gpu_power")))) / 1000000.0, 2);
      } catch (const OsError& e) {
        s["error"] = failure_text(e);
      } catch (const FileNotFoundError& e) {
        s["error"] = failure_text(e);
      } catch (const ValueError& e) {
        s["error"] = failure_text(e);
      }
      if (s.contains("error")) log()->warn("System metrics sample failed: {}", s["error"].get<std::string>());
      // A sample with an error is stored too, with the values read before the failure. The lock is
      // taken only now, so a sensor read that hangs does not hold the mutex end_thread needs.
      std::lock_guard lock(run->mu);
      run->samples.push_back(std::move(s));
    }
  } catch (const std::exception& e) {
    log()->error("System metrics sampling ended: {}", failure_text(e));
  }
  // Reached after a normal end and after the outer catch alike. running and end_thread rely on
  // this flag, so it has to be set last, on both paths.
  std::lock_guard lock(run->mu);
  run->ended = true;
  run->cv.notify_all();
}

}  // namespace

void SystemMetricsSampler::start() {
  if (running()) throw OsError("System metrics sampler already running");
  // Comes before any member is changed: if a sensor is missing, the throw leaves the earlier run
  // and its samples in place.
  SensorPaths paths = discover_sensors(roots_);
  if (thread_.joinable()) thread_.join();  // one that ended by itself
  const std::int64_t started = wall_ms_now();
  // A new run: a thread of an earlier one that is still finishing writes only into its own.
  run_ = std::make_shared<Run>();
  const auto path_of = [&paths](const char* key) {
    for (const auto& [k, p] : paths) {
      if (k == key) return p.string();
    }
    return std::string();
  };
  // Captures copies and the shared Run but not this, because end_thread may detach the thread and
  // it can then outlive the sampler.
  thread_ = std::thread([run = run_, paths, interval = interval_s_, longest = max_duration_s_, started] {
    sample_run(run, paths, interval, longest, started);
  });
  log()->info("System metrics sampling started ({:.1f}s interval, cpu_temp={} gpu_busy={})", interval_s_,
              path_of("cpu_temp"), path_of("gpu_busy"));
}

// Locks the run before looking at the thread, so run_ must not be null even when nothing was
// started. Once the thread has been joined or detached, a further call returns early.
void SystemMetricsSampler::end_thread() {
  std::unique_lock lock(run_->mu);
  run_->stop = true;
  run_->cv.notify_all();
  if (!thread_.joinable()) return;
  // A sample in progress is finished first; a reading that hangs (a stuck sysfs file) is not
  // waited for beyond the bound: the thread is let go with its own run.
  const bool ended = run_->cv.wait_for(lock, std::chrono::duration<double>(interval_s_ + 2.0), [this] { return run_->ended; });
  lock.unlock();
  // The flag is the last thing the thread sets, so this join has next to nothing left to wait for.
  if (ended) {
    thread_.join();
  } else {
    log()->warn("System metrics sampling did not end within {:.1f} s; it is left to end by itself", interval_s_ + 2.0);
    thread_.detach();
  }
}

// Ends the run, then reports on it. run_ is kept, so a second call before the next start reports
// the same run again.
Json SystemMetricsSampler::collect() {
  end_thread();
  std::vector<Json> copy;
  {
    // The lock is still needed: a thread that end_thread let go may yet add a sample.
    std::lock_guard lock(run_->mu);
    copy = run_->samples;
  }
  Json report = Json::object();
  report["interval_s"] = interval_s_;
  report["ncpu"] = ncpu_;
  report["sample_count"] = copy.size();
  report["samples"] = copy;
  report["summary"] = summarize(copy);
  return report;
}

// Works on each field separately and leaves out samples where it is null. The mean divides by the
// number of values found, not by the number of samples, and a field without values is reported as
// null.
Json summarize(const std::vector<Json>& samples) {
  Json out = Json::object();
  for (const char* key : {"cpu_busy_pct", "server_cpu_pct", "cpu_temp_c", "gpu_busy_pct", "gpu_temp_c", "gpu_power_w"}) {
    std::vector<Json> values;
    for (const Json& s : samples) {
      if (s.contains(key) && !s[key].is_null()) values.push_back(s[key]);
    }
    if (values.empty()) {
      out[key] = nullptr;
      continue;
    }
    double sum = 0;
    for (const Json& v : values) sum += v.get<double>();
    const auto [lo, hi] = std::minmax_element(values.begin(), values.end(),
                                              [](const Json& a, const Json& b) { return a.get<double>() < b.get<double>(); });
    // Whole numbers pass through unchanged and others are rounded to one place. GPU loads of 10,
    // 20 and 60 give mean 30.0, max 60 and min 10, while a highest power of 35.27 is shown as
    // 35.3.
    const auto one_place = [](const Json& v) { return v.is_number_integer() ? v : Json(py_round(v.get<double>(), 1)); };
    out[key] = Json{{"mean", py_round(sum / static_cast<double>(values.size()), 1)},
                    {"max", one_place(*hi)},
                    {"min", one_place(*lo)}};
  }
  int errors = 0;
  Json first = nullptr;
  for (const Json& s : samples) {
    if (!s.contains("error")) continue;
    // The comparison uses the count before the increment, so only the first error text is kept
    // while every failed sample is counted.
    if (errors++ == 0) first = s["error"];
  }
  out["error_count"] = errors;
  out["first_error"] = first;
  return out;
}

}  // namespace velmora::api
