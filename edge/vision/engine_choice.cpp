#include "vision/engine_choice.h"

#include <mutex>
#include <set>

#include "core/errors.h"
#include "core/logging.h"
#include "core/paths.h"

namespace velmora::vision {
namespace fs = std::filesystem;

namespace {

std::mutex g_mu;
bool g_named = false;                // set_model_runtime_library() was called
std::optional<fs::path> g_library;  // what it named, guarded by g_mu

}  // namespace

// bench/vision_bench's Invoke rows put every model here faster on ONNX Runtime at one thread:
// the landmark models in 0.58-0.81 of XNNPACK's time, the detectors in 0.47-0.71. A model that
// measures slower there would be named here to stay on XNNPACK.
Engine chosen_engine(const TfliteModel&) { return Engine::OnnxRuntime; }

std::optional<fs::path> model_runtime_library() {
  std::lock_guard lock(g_mu);
  if (g_named) return g_library;
  return cpu_runtime_folder(install_paths().project_root) / "libonnxruntime.so.1";
}

void set_model_runtime_library(std::optional<fs::path> library) {
  std::lock_guard lock(g_mu);
  g_named = true;
  g_library = std::move(library);
}

std::shared_ptr<OrtLibrary> model_runtime() {
  const std::optional<fs::path> library = model_runtime_library();
  if (!library) throw OsError("ONNX Runtime is switched off");
  std::error_code ec;
  if (!fs::exists(*library, ec)) {
    throw OsError("ONNX Runtime's CPU build is not at " + library->string() + " (" +
                  (install_paths().compiled ? "reinstalling will fix this" : "run tools/install.sh, which fetches it") +
                  ")");
  }
  return OrtLibrary::load(*library);
}

namespace {

std::mutex g_said_mu;
std::set<std::string> g_said;  // reasons already said, guarded by g_said_mu

bool first_saying(const std::string& reason) {
  std::lock_guard lock(g_said_mu);
  return g_said.insert(reason).second;
}

}  // namespace

std::shared_ptr<OrtLibrary> model_runtime_reported() {
  try {
    return model_runtime();
  } catch (const std::exception& e) {
    first_saying(e.what());
    throw;
  }
}

void say_xnnpack_road(const std::string& reason, const std::string& who) {
  if (!first_saying(reason)) return;
  static const Logger log = get_logger("edge.vision");
  log->warn("{}; {} on XNNPACK", reason, who);
}

}  // namespace velmora::vision
