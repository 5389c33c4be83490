/*
 * Moves model sessions onto a provider chain, having a child process compile the TensorRT engine
 * first when no marker file records it. retarget_session runs the whole path: marker check, child
 * build under a program-wide lock, marker write, then a new session that replaces the old one only
 * once it is open. The label, start time and count behind the status sit under a second mutex that
 * is held only briefly, so the status can be read during a build. run_engine_build_tool is the
 * child's half, and its exit code decides whether the marker is written.
 */
#include "gpu/engine_build.h"

#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <ostream>

#include "core/atomic_file.h"
#include "core/errors.h"
#include "core/logging.h"
#include "core/pyround.h"
#include "gpu/runtime.h"
#include "platform/child_process.h"

namespace velmora::gpu {
namespace fs = std::filesystem;

namespace {

Logger log() {
  static Logger l = get_logger("edge.rtmw_runtime");
  return l;
}

// The one lock of the whole program around a child build: at most one compile at a time.
std::mutex& build_lock() {
  // A function-local static is created once, even when threads race to the first call, and is
  // shared by every EngineBuilder.
  static std::mutex m;
  return m;
}

// Only the exact texts "true" and "false" become booleans; a number such as "1" stays a JSON
// string.
Json option_value(const std::string& v) {
  if (v == "true") return true;
  if (v == "false") return false;
  return v;
}

// Compact JSON with ", " between the elements of arrays (the marker key's form).
std::string key_text(const Json& v) {
  // A value that is not an array is dumped without indentation and with non-ASCII characters
  // escaped; arrays are joined here because dump would put no space after the comma.
  if (!v.is_array()) return v.dump(-1, ' ', true);
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + key_text(v[i]);
  return out + "]";
}

std::string sha1_hex(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha1(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n\v\f") - b + 1);
}

// The first entry of that name wins; an absent option gives the same empty text as one set to
// nothing.
std::string option(const ProviderOptions& opts, const std::string& name) {
  for (const auto& [k, v] : opts)
    if (k == name) return v;
  return {};
}

std::string first_provider(const InferenceSession& s) {
  const auto p = s.providers();
  return p.empty() ? std::string("no provider") : p.front();
}

}  // namespace

Json EngineBuildStatus::to_json() const {
  Json j = Json::object();
  j["building"] = building;
  j["label"] = label ? Json(*label) : Json(nullptr);
  if (building) {
    j["seconds"] = seconds;
  } else {
    j["seconds"] = 0;  // idle: a whole number
  }
  j["step"] = step;
  j["of"] = of;
  return j;
}

std::string engine_marker_key(const fs::path& model, const ProviderOptions& trt_options) {
  struct stat st {};
  if (::stat(model.c_str(), &st) != 0) throw FileNotFoundError("Model file not found: " + model.string());
  ProviderOptions sorted = trt_options;
  // Sorting keeps the order in which the caller lists the options from changing the key, which
  // would start another build for the same engine.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json pairs = Json::array();
  for (const auto& [k, v] : sorted) pairs.push_back(Json::array({k, option_value(v)}));
  // A changed size or modification time gives another key and so another marker name, which makes
  // a replaced model file build again.
  const Json key = Json::array({model.filename().string(), static_cast<std::int64_t>(st.st_size),
                                static_cast<std::int64_t>(st.st_mtime), pairs});
  return key_text(key);
}

fs::path engine_marker_path(const fs::path& model, const ProviderOptions& trt_options) {
  const std::string digest = sha1_hex(engine_marker_key(model, trt_options)).substr(0, 16);
  return fs::path(option(trt_options, "trt_engine_cache_path")) / (model.stem().string() + "." + digest + ".built");
}

std::string engine_marker_content(const std::string& label, const fs::path& model) {
  return label + "\n" + model.string() + "\n";
}

std::string options_json(const ProviderOptions& options) {
  Json j = Json::object();
  for (const auto& [k, v] : options) j[k] = option_value(v);
  return j.dump();
}

ProviderOptions options_from_json(const std::string& text) {
  Json j;
  try {
    j = Json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    throw ValueError(std::string("TensorRT options are not JSON: ") + e.what());
  }
  if (!j.is_object()) throw ValueError("TensorRT options must be a JSON object, got: " + text);
  ProviderOptions out;
  // Undoes option_value: "true" travels as the boolean true and is dumped back to "true", while
  // "1" travels as a string and returns without quotes.
  for (const auto& [k, v] : j.items()) out.emplace_back(k, v.is_string() ? v.get<std::string>() : v.dump());
  return out;
}

EngineBuilder::EngineBuilder(EngineBuildOptions options, SessionFactory& factory, Clock clock)
    : options_(std::move(options)), factory_(factory), clock_(std::move(clock)) {}

double EngineBuilder::now() const {
  if (clock_) return clock_();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void EngineBuilder::begin_builds() {
  std::lock_guard lock(state_mu_);
  done_ = 0;
}

EngineBuildStatus EngineBuilder::trt_build_status() const {
  std::lock_guard lock(state_mu_);
  EngineBuildStatus s;
  // Idle answers with the defaults, step 0 of 2.
  if (!label_ || label_->empty()) return s;
  s.building = true;
  s.label = label_;
  s.seconds = py_round(now() - since_, 1);
  // done_ counts finished builds, so the first build shows step 1 and the next, with done_ at 1,
  // step 2. The cap keeps a further build without begin_builds at 2 of 2.
  s.step = std::min(done_ + 1, BUILDS_PER_START);
  return s;
}

bool EngineBuilder::build_engine_apart(const fs::path& model, const ProviderChain& chain, const std::string& label) {
  log()->info("{}: building its TensorRT engine for this GPU, once; this takes a few minutes", label);
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::string> argv = options_.command;
  argv.push_back(model.string());
  // Only the first entry's options are sent. The caller gets here only with a chain that starts
  // with TensorRT, so front() exists.
  argv.push_back(options_json(chain.front().options));
  platform::ChildOptions co;
  co.cwd = options_.working_dir;
  platform::ChildProcess child(argv, co);  // failing to start is an error for the caller
  // The deadline counts from before the child was started, so its start-up time is part of the
  // limit.
  const bool ended = child.read_to_end(started + options_.limit);
  if (!ended) {
    child.signal(SIGKILL);
    child.finish();
    log()->warn("{}: the TensorRT build ran past 30 minutes and was stopped", label);
    return false;
  }
  const int code = child.finish();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (code != 0) {
    std::string report = trim(child.err());
    if (report.empty()) report = trim(child.out());
    // The tail is kept because run_engine_build_tool writes its error last, after whatever the
    // libraries printed.
    if (report.size() > 600) report = report.substr(report.size() - 600);
    log()->warn("{}: the TensorRT build failed (exit {}, {:.0f} s): {}", label, code, secs, report);
    return false;
  }
  log()->info("{}: TensorRT engine built in {:.0f} s", label, secs);
  return true;
}

bool EngineBuilder::retarget_session(ModelTool& tool, const ProviderChain& chain, const std::string& label) {
  std::optional<fs::path> marker;
  // Computed outside the try blocks, so a missing model file throws to the caller instead of
  // returning false. On other chains the marker stays empty and the build is skipped.
  if (chain_on_tensorrt(chain)) marker = engine_marker_path(tool.onnx_model, chain.front().options);
  std::error_code ec;
  if (marker && !fs::exists(*marker, ec)) {
    // Held from the second marker check until the marker is written, so a thread that waited finds
    // the marker and goes straight to its session.
    std::unique_lock lock(build_lock());
    if (!fs::exists(*marker, ec)) {  // another thread may have built it while this one waited
      {
        std::lock_guard s(state_mu_);
        label_ = label;
        // The clock runs under state_mu_, so it must not ask this builder for its status.
        since_ = now();
      }
      bool ok = false;
      try {
        ok = build_engine_apart(tool.onnx_model, chain, label);
      } catch (...) {
        std::lock_guard s(state_mu_);
        // Without this, an exception would leave the status reporting a build that is no longer
        // running.
        label_.reset();
        throw;
      }
      {
        std::lock_guard s(state_mu_);
        label_.reset();
      }
      if (!ok) {
        log()->warn("{} keeps its CUDA session; the build is tried again on the next start", label);
        return false;
      }
      write_file_atomic(*marker, engine_marker_content(label, tool.onnx_model));
      std::lock_guard s(state_mu_);
      ++done_;
    }
  }
  try {
    const auto t0 = std::chrono::steady_clock::now();
    // The new session is opened beside the old one. If this throws, tool.session has not been
    // touched and the tool goes on with what it had.
    auto session = factory_.create(tool.onnx_model, chain);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const std::string first = first_provider(*session);
    tool.session = std::move(session);
    // "engine compiled" is inferred from an opening time above 10 seconds alone.
    log()->info("{} session on {} ({:.1f}s{})", label, first, secs, secs > 10 ? ", engine compiled" : "");
    // A session that came up on another provider proves nothing about the engine, so it does not
    // write the marker.
    if (marker && first == "TensorrtExecutionProvider")
      write_file_atomic(*marker, engine_marker_content(label, tool.onnx_model));
    return true;
  } catch (const std::exception& e) {
    log()->warn("{} could not use {} ({}); keeping the existing session", label,
                chain.empty() ? std::string("no provider") : chain.front().name, e.what());
    return false;
  }
}

std::string EngineBuilder::prepare_engines(ModelTool& pose_model, ModelTool& det_model, const ProviderChain& chain) {
  if (!chain_on_tensorrt(chain)) return "no-tensorrt";
  begin_builds();
  const bool pose = retarget_session(pose_model, chain, POSE_LABEL);
  // Called as its own statement, not inside the `&&` below, which would skip the detector after a
  // failed pose model. An exception from the pose model still ends the sequence.
  const bool det = retarget_session(det_model, detector_providers(chain), DETECTOR_LABEL);
  return pose && det ? "built" : "failed";
}

int run_engine_build_tool(const std::vector<std::string>& args, GpuRuntime& runtime, std::ostream& err) {
  try {
    if (args.size() < 2) throw ValueError("usage: --build-tensorrt-engine MODEL OPTIONS_JSON");
    const fs::path model = args[0];
    const ProviderOptions options = options_from_json(args[1]);
    runtime.setup_cuda_dlls();
    if (!runtime.setup_tensorrt_dlls()) {
      err << "TensorRT is not available in this process\n";
      return 2;
    }
    auto rt = runtime.load_onnxruntime();
    // Opening the session is what compiles the engine. The session is dropped on return; the
    // engine cache named in the options is what outlasts this process.
    auto session = rt->create_session(model, {{"TensorrtExecutionProvider", options}, {"CUDAExecutionProvider", {}}});
    const std::string first = first_provider(*session);
    // create_session can succeed without TensorRT when that provider could not be added, so the
    // first provider is checked. Any code but 0 makes the parent leave the marker unwritten.
    if (first != "TensorrtExecutionProvider") {
      err << "the session came up on " << first << ", not TensorRT\n";
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    err << e.what() << "\n";
    return 1;
  }
}

}  // namespace velmora::gpu
