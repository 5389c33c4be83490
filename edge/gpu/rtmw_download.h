#pragma once
// The GPU backend download behind POST /api/models/rtmw/download and GET /api/models/rtmw/status:
// one background run at a time, on its own thread "RtmwDownload", that fetches the GPU stack's
// libraries (a full install, or only the packages pinned since the last one), then the model
// weights, then builds this machine's TensorRT engines, and keeps a progress record the status
// route copies. The route handlers call start() and status() on the event loop; both answer at
// once. The weights, the engine preparation and the backend reload belong to other parts and
// come in as steps.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "core/json.h"
#include "gpu/probe.h"
#include "gpu/runtime.h"
#include "gpu/stack_install.h"

namespace velmora::gpu {

struct RtmwDownloadSteps {
  // Fetches the whole-body runner's weights and the matting model when absent (after the
  // libraries are in place and set up). Throws with a message for the operator.
  std::function<void()> fetch_weights;
  // Builds the TensorRT engines: "built", "failed" or "no-tensorrt".
  std::function<std::string()> prepare_engines;
  // Called with the engine result at the end of a run that got that far (the pipeline reloads
  // a running GPU backend on "built").
  std::function<void(const std::string& optimized)> finished;
};

class RtmwDownload {
 public:
  // `probe` may be null (nothing cached to drop). All references must outlive this object.
  RtmwDownload(GpuRuntime& runtime, const StackInstaller& installer, CapabilityProbe* probe, RunnerCheck runner,
               RtmwDownloadSteps steps);
  // Stops a run under way (its archive download is cancelled) and waits for its thread.
  ~RtmwDownload();
  RtmwDownload(const RtmwDownload&) = delete;
  RtmwDownload& operator=(const RtmwDownload&) = delete;

  // The POST's answer: {"ok": true, "started": true}, or {"ok": true, "already": true} while a
  // run goes on (nothing changes then).
  Json start();
  // A copy of the progress record: running, done, error, step, index, total, and from the
  // first run on phase, optimized (and total_mb once a run downloaded libraries).
  Json status() const;
  // Waits until no run goes on; false when `limit` passed first.
  bool wait_idle(std::chrono::milliseconds limit) const;

  // The text that replaces a network or file failure of the library step.
  static std::string connection_message(const std::string& what);

 private:
  void run(std::stop_token stop);
  void fetch(const std::stop_token& stop);
  void update(const std::function<void(Json&)>& change);

  GpuRuntime& runtime_;
  const StackInstaller& installer_;
  CapabilityProbe* probe_;
  RunnerCheck runner_;
  RtmwDownloadSteps steps_;
  mutable std::mutex mu_;
  mutable std::condition_variable idle_;
  Json state_;
  std::jthread thread_;
};

}  // namespace velmora::gpu
