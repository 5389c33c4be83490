#include "vision/ort_library.h"

#include <dlfcn.h>

#include <map>

#if VELMORA_HAVE_ONNXRUNTIME_HEADER
#include <onnxruntime_c_api.h>
#endif

namespace velmora::vision {
namespace fs = std::filesystem;

fs::path cpu_runtime_folder(const fs::path& install_folder) {
  return install_folder / "third_party" / "onnxruntime" / "lib";
}

#if VELMORA_HAVE_ONNXRUNTIME_HEADER

bool OrtLibrary::supported() { return true; }

std::shared_ptr<OrtLibrary> OrtLibrary::load(const fs::path& file) {
  static std::mutex mu;
  static std::map<fs::path, std::shared_ptr<OrtLibrary>> loaded;
  std::error_code ec;
  fs::path key = fs::weakly_canonical(file, ec);
  if (ec) key = file;
  std::lock_guard lock(mu);
  if (auto it = loaded.find(key); it != loaded.end()) return it->second;
  // RTLD_GLOBAL: the runtime's provider libraries look its symbols up when it loads them.
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (!handle) throw OsError("ONNX Runtime could not be loaded from " + file.string() + ": " + dlerror());
  using GetApiBase = const OrtApiBase* (*)();
  auto get = reinterpret_cast<GetApiBase>(dlsym(handle, "OrtGetApiBase"));
  if (!get) throw OsError(file.string() + " is not ONNX Runtime (no OrtGetApiBase)");
  const OrtApiBase* base = get();
  const OrtApi* api = base ? base->GetApi(ORT_API_VERSION) : nullptr;
  const std::string version = base && base->GetVersionString() ? base->GetVersionString() : "?";
  if (!api)
    throw OsError("ONNX Runtime at " + file.string() + " (version " + version + ") is older than this program needs (C API " +
                  std::to_string(ORT_API_VERSION) + ")");
  std::shared_ptr<OrtLibrary> lib(new OrtLibrary(file, handle, api, version));
  loaded.emplace(key, lib);
  return lib;
}

std::string OrtLibrary::message(OrtStatus* st) const {
  if (!st) return {};
  std::string msg = api_->GetErrorMessage(st);
  api_->ReleaseStatus(st);
  return msg.empty() ? "failed" : msg;
}

OrtEnv* OrtLibrary::environment() {
  std::lock_guard lock(env_mu_);
  if (!env_) {
    const std::string err = message(api_->CreateEnv(ORT_LOGGING_LEVEL_ERROR, "velmora", &env_));
    if (!err.empty()) {
      env_ = nullptr;
      throw OsError("ONNX Runtime could not start: " + err);
    }
  }
  return env_;
}

#else  // built without the C API header

bool OrtLibrary::supported() { return false; }

std::shared_ptr<OrtLibrary> OrtLibrary::load(const fs::path& file) {
  throw OsError("ONNX Runtime cannot be loaded from " + file.string() +
                ": this build has no ONNX Runtime C API header (run tools/install.sh, then build again)");
}
std::string OrtLibrary::message(OrtStatus*) const { return {}; }
OrtEnv* OrtLibrary::environment() { throw OsError("this build has no ONNX Runtime"); }

#endif

}  // namespace velmora::vision
