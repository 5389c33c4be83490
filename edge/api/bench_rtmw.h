#pragma once
// Two background jobs the dashboard starts and then polls: the GPU body backend download (its
// state machine; the GPU stack itself is behind `RtmwBackend`) and the bench test run's load
// sampling with its result file.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/system_metrics.h"
#include "core/errors.h"
#include "core/json.h"
#include "api/operator_routes.h"

namespace velmora::api {

// ---- The GPU body backend download ----------------------------------------------------------

// A network or file failure while fetching the GPU runtime libraries (connection, name look-up,
// time-out, HTTP status, file read or write). The run reports it as "could not reach the package
// servers ..." with this text inside.
class DownloadError : public OsError {
 public:
  using OsError::OsError;
};

// What the download run needs of the GPU runtime (edge/gpu builds the real one). Every call
// blocks and runs on the download thread only; a failure is thrown with a text that says what
// is wrong.
class RtmwBackend {
 public:
  using Package = std::pair<std::string, std::string>;  // name, version
  // (step text, 1-based index, count): before each package is fetched or found already there.
  using Progress = std::function<void(const std::string& step, int index, int total)>;
  virtual ~RtmwBackend() = default;
  // Takes the run's settings before its first step: the `rtmw` tuning section, whose
  // "package_index" and "nvidia_index" name the base addresses the libraries are looked up at.
  // Throws ValueError for an address that cannot be one.
  virtual void use_settings(const Json& rtmw_section) { (void)rtmw_section; }
  // Makes a stack downloaded earlier loadable; false when there is none.
  virtual bool activate() = 0;
  // The whole-body runner and the inference runtime can be loaded now.
  virtual bool libraries_present() = 0;
  // Pinned packages a complete earlier download lacks (empty without one).
  virtual std::vector<Package> missing_packages() = 0;
  // Download size in bytes of the given packages (none: every pinned package).
  virtual std::int64_t total_bytes(const std::optional<std::vector<Package>>& packages) = 0;
  // Fetches every pinned package (resumable), or only the missing ones.
  virtual void install(const Progress& note) = 0;
  virtual void add_missing(const Progress& note) = 0;
  // Makes the stack's CUDA and cuDNN libraries loadable in this process, once the libraries are
  // in place and before the weights step builds anything on the runtime; throws its error.
  virtual void setup_cuda_dlls() = 0;
  // Fetches the model weights the GPU backend loads (the whole-body runner's and the matting
  // model's) for the `rtmw` tuning section, building nothing that stays loaded.
  virtual void fetch_weights(const Json& rtmw_section) = 0;
  // Drops the kept answers of "can the GPU backend run here" and "is TensorRT present".
  virtual void forget_probe() = 0;
  // Builds this machine's TensorRT engines: "built", "failed" or "no-tensorrt".
  virtual std::string prepare_engines(const Json& rtmw_section) = 0;
  // Called from the server's stop, from the loop, while a run goes on: ends a download under way
  // (the run then fails with the cancelled transfer's text) and makes every later download step
  // stop at once. Must not block.
  virtual void cancel() = 0;
};

// A build without the GPU runtime: every run fails at once with a text that says so.
std::shared_ptr<RtmwBackend> unavailable_rtmw_backend();

// POST /api/models/rtmw/download and GET /api/models/rtmw/status. One run at a time on the
// thread "RtmwDownload"; the status route copies the progress record. The server's stop cancels
// a run under way and joins its thread (waiting at most 5 s). When a run has built the
// engines and the GPU backend is the one running, the current pipeline is asked (on the loop) to
// reload it.
void setup_rtmw_routes(ServerContext& ctx, std::shared_ptr<RtmwBackend> backend);

// ---- The bench test routes ------------------------------------------------------------------

// POST /api/test/metrics/start and POST /api/test/save (registered only with the test suite).
// The sampler reads the sensors under `roots`.
void setup_bench_routes(ServerContext& ctx, SystemRoots roots = {}, double interval_s = 1.0,
                        double max_duration_s = 40.0);

// A test id's text as the result file name's first part, or none unless it is a plain name:
// ASCII letters, digits, "_" and "-" only (no separator, no space, no character that a file
// system or a listing could read otherwise).
std::optional<std::string> test_file_stem(const Json& test_id);

}  // namespace velmora::api
