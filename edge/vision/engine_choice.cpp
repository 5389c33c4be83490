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
  if (!fs::exists(*library, ec))
    throw OsError("ONNX Runtime's CPU build is not at " + library->string() + " (run tools/install.sh)");
  return OrtLibrary::load(*library);
}

void say_xnnpack_road(const std::string& reason, const std::string& who) {
  static std::mutex mu;
  static std::set<std::string> said;
  const std::string line = reason + "; " + who + " on XNNPACK";
  {
    std::lock_guard lock(mu);
    if (!said.insert(line).second) return;
  }
  static const Logger log = get_logger("edge.vision");
  log->warn("{}", line);
}

}  // namespace velmora::vision
