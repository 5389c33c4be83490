/*
 * Runs the download on a background thread and reports through one JSON record guarded by mu_.
 * start() claims the record by setting running, then launches run(), which calls fetch() for the
 * work and turns its exceptions into the error field. fetch() goes through libraries, CUDA setup,
 * weights, probe reset and engines in that order, since later steps rely on what earlier ones put
 * in place. Clearing running comes last and wakes wait_idle().
 */
#include "gpu/rtmw_download.h"

#include <pthread.h>

#include "core/logging.h"
#include "core/pyround.h"

namespace velmora::gpu {

namespace {
Logger log() {
  static Logger l = get_logger("edge.api");
  return l;
}
}  // namespace

RtmwDownload::RtmwDownload(GpuRuntime& runtime, const StackInstaller& installer, CapabilityProbe* probe,
                           RunnerCheck runner, RtmwDownloadSteps steps)
    : runtime_(runtime), installer_(installer), probe_(probe), runner_(std::move(runner)), steps_(std::move(steps)) {
  state_ = Json::object();
  state_["running"] = false;
  state_["done"] = false;
  state_["error"] = nullptr;
  state_["step"] = "";
  state_["index"] = 0;
  state_["total"] = 0;
}

RtmwDownload::~RtmwDownload() {
  if (thread_.joinable()) {
    // The stop request reaches only the installer calls in fetch(); a weight fetch or engine build
    // under way is waited for to its end.
    thread_.request_stop();
    thread_.join();
  }
}

std::string RtmwDownload::connection_message(const std::string& what) {
  return "could not reach the package servers to download the RTMW libraries (" + what +
         "). Check the machine's internet connection, then press Download RTMW again.";
}

void RtmwDownload::update(const std::function<void(Json&)>& change) {
  std::lock_guard lock(mu_);
  // The callback runs with mu_ held, so it must not call update() or status(): the mutex is not
  // recursive.
  change(state_);
}

Json RtmwDownload::status() const {
  std::lock_guard lock(mu_);
  return state_;
}

bool RtmwDownload::wait_idle(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, limit, [this] { return !state_.at("running").get<bool>(); });
}

Json RtmwDownload::start() {
  {
    std::lock_guard lock(mu_);
    if (state_["running"].get<bool>()) return Json{{"ok", true}, {"already", true}};
    // Set under the same lock as the test above, so of two calls at once only one starts a thread
    // and the other answers already.
    state_["running"] = true;
    state_["error"] = nullptr;
    state_["done"] = false;
    state_["step"] = "starting";
    state_["phase"] = "download";
    state_["optimized"] = nullptr;
    state_["index"] = 0;
    state_["total"] = 0;
  }
  // The previous run has cleared `running` as its last action: its thread is ending.
  if (thread_.joinable()) thread_.join();
  try {
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  } catch (const std::exception& e) {
    update([&](Json& s) {
      s["running"] = false;
      s["error"] = std::string("could not start the download: ") + e.what();
    });
    idle_.notify_all();
  }
  return Json{{"ok", true}, {"started", true}};
}

void RtmwDownload::run(std::stop_token stop) {
  pthread_setname_np(pthread_self(), "RtmwDownload");
  try {
    fetch(stop);
    update([](Json& s) {
      s["done"] = true;
      s["step"] = "done";
    });
    log()->info("RTMW models downloaded");
  } catch (const std::exception& e) {
    const std::string text = e.what();
    // done stays false and step keeps the last one reached, which shows where the run failed.
    update([&](Json& s) { s["error"] = text; });
    log()->error("RTMW download failed: {}", text);
  }
  update([](Json& s) { s["running"] = false; });  // the very last action of the run
  idle_.notify_all();
}

void RtmwDownload::fetch(const std::stop_token& stop) {
  runtime_.activate();
  const auto note = [this](const std::string& step, int index, int total) {
    update([&](Json& s) {
      s["step"] = step;
      s["index"] = index;
      s["total"] = total;
    });
  };
  const auto set_total_mb = [this](std::int64_t bytes) {
    // Decimal megabytes: 2,345,678,901 bytes give 2345.68, shown as 2346.
    const auto mb = static_cast<std::int64_t>(py_round(static_cast<double>(bytes) / 1e6, 0));
    update([&](Json& s) { s["total_mb"] = mb; });
  };
  const std::filesystem::path& stack = runtime_.stack_folder();
  try {
    if (!libraries_present(runtime_, runner_)) {
      set_total_mb(installer_.total_bytes());
      installer_.install(stack, note, stop);
      // On a first install the earlier activate() found no onnxruntime folder in the stack and
      // returned false; now that the folder exists, this call registers it.
      runtime_.activate();
    } else if (const auto missing = installer_.missing_packages(stack); !missing.empty()) {
      set_total_mb(installer_.total_bytes(missing));
      installer_.add_missing(stack, note, stop);
    }
  } catch (const OsError& e) {  // the network client's errors included
    throw OsError(connection_message(e.what()));
  } catch (const std::filesystem::filesystem_error& e) {
    throw OsError(connection_message(e.what()));
  }
  update([](Json& s) {
    s["step"] = "model weights";
    s["index"] = 0;
    s["total"] = 0;
  });
  runtime_.setup_cuda_dlls();
  if (steps_.fetch_weights) steps_.fetch_weights();
  if (probe_) probe_->forget_probe();
  update([](Json& s) {
    s["step"] = "optimizing";
    s["phase"] = "optimizing";
    s["index"] = 0;
    s["total"] = 0;
  });
  const std::string optimized = steps_.prepare_engines ? steps_.prepare_engines() : "no-tensorrt";
  update([&](Json& s) { s["optimized"] = optimized; });
  // A throw here still counts as a failed run, since done is set only after fetch() returns.
  if (steps_.finished) steps_.finished(optimized);
}

}  // namespace velmora::gpu
