#include "gpu/runtime.h"

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "core/logging.h"

namespace velmora::gpu {
namespace fs = std::filesystem;

namespace {

Logger log() {
  static Logger l = get_logger("edge.rtmw_runtime");
  return l;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

#ifdef _WIN32
constexpr const char* LIBRARY_SUBFOLDER = "bin";
#else
constexpr const char* LIBRARY_SUBFOLDER = "lib";
#endif

// Whether a file name is a shared library's: "libx.so", "libx.so.12", "libx.so.12.9".
bool shared_library_name(const std::string& n) {
  const auto at = n.find(".so");
  return at != std::string::npos && at > 0 && (at + 3 == n.size() || n[at + 3] == '.');
}

// NVIDIA's drop-in replacements for the BLAS and FFTW interfaces: nothing here links them, and
// loading one only runs its start-up and brings those interfaces in under its own.
bool drop_in_replacement(const std::string& n) { return n.rfind("libnvblas.so", 0) == 0 || n.rfind("libcufftw.so", 0) == 0; }

// Linux keeps no list of added library directories, so this layer keeps its own: the shared
// libraries of every registered folder are loaded by their full paths, each after the ones it
// names by soname, so that a library loaded later that names one of them (ONNX Runtime's CUDA
// provider naming cuBLAS and cuDNN, say) finds it already loaded instead of searching for it.
// Loaded locally: they lend their symbols only to what names them.
class PosixLibraryLoader : public LibraryLoader {
 public:
  bool has_dll_directories() const override { return true; }
  void add_dll_directory(const fs::path& folder) override {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
      throw OsError("cannot register " + folder.string() + " with the library loader: " +
                    (ec ? ec.message() : std::string("it is not a folder")));
    }
    std::lock_guard lock(mu_);
    const fs::path key = fs::weakly_canonical(folder, ec);
    if (std::find(folders_.begin(), folders_.end(), key) == folders_.end()) folders_.push_back(key);
    load_registered();
  }
  void prepend_to_path(const fs::path& folder) override {
    static std::mutex mu;  // one read-modify-write at a time: no thread's change is lost
    std::lock_guard lock(mu);
    const char* old = std::getenv("PATH");
    const std::string value = folder.string() + (old && *old ? ":" + std::string(old) : "");
    setenv("PATH", value.c_str(), 1);
  }
  // Every library of the folders is loaded now; one that will not load is named once, with
  // the loader's reason (the CUDA provider then fails for want of it, and says which it wants).
  void preload_cuda_libraries(const std::vector<fs::path>& folders) override {
    std::lock_guard lock(mu_);
    load_registered();
    std::error_code ec;
    for (const auto& f : folders) {
      const fs::path key = fs::weakly_canonical(f, ec);
      for (auto& [file, lib] : libraries_) {
        if (lib.handle || lib.told || file.parent_path() != key) continue;
        lib.told = true;
        log()->warn("GPU library {} could not be loaded: {}", file.string(), lib.error);
      }
    }
  }

 private:
  struct Library {
    void* handle = nullptr;  // kept for the process's life
    std::string error;       // the latest failure's reason
    bool told = false;
  };

  // Loads what is not loaded yet, again and again while a round loads anything: a library
  // that names another by soname loads once that one has (a failed load leaves nothing behind).
  void load_registered() {
    std::error_code ec;
    for (const auto& folder : folders_) {
      for (const auto& e : fs::directory_iterator(folder, ec)) {
        const std::string n = e.path().filename().string();
        if (shared_library_name(n) && !drop_in_replacement(n) && e.is_regular_file(ec)) libraries_.try_emplace(e.path());
      }
    }
    for (bool loaded_any = true; loaded_any;) {
      loaded_any = false;
      for (auto& [file, lib] : libraries_) {
        if (lib.handle) continue;
        lib.handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (lib.handle) {
          loaded_any = true;
        } else {
          const char* why = dlerror();
          lib.error = why ? why : "unknown reason";
        }
      }
    }
  }

  std::mutex mu_;
  std::vector<fs::path> folders_;            // registered, first to last
  std::map<fs::path, Library> libraries_;    // by full path
};

// The ONNX Runtime library file inside one folder of the search path: the runtime package's
// own library folder ("onnxruntime/capi"), or the library lying in the folder itself.
std::optional<fs::path> runtime_in(const fs::path& folder) {
  std::error_code ec;
  for (const fs::path& dir : {folder / "onnxruntime" / "capi", folder}) {
    if (!fs::is_directory(dir, ec)) continue;
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      const std::string n = e.path().filename().string();
      if (n.rfind("libonnxruntime.so", 0) == 0 && e.is_regular_file(ec)) found.push_back(e.path());
    }
    std::sort(found.begin(), found.end());
    if (!found.empty()) return found.front();
  }
  return std::nullopt;
}

}  // namespace

std::shared_ptr<LibraryLoader> system_library_loader() {
  static auto loader = std::make_shared<PosixLibraryLoader>();
  return loader;
}

GpuRuntime::GpuRuntime(fs::path stack_folder, std::shared_ptr<LibraryLoader> loader, std::vector<fs::path> fallback)
    : stack_(std::move(stack_folder)), loader_(std::move(loader)), fallback_(std::move(fallback)) {}

bool GpuRuntime::activate() {
  if (activated_.load()) return true;
  std::error_code ec;
  if (!fs::is_directory(stack_ / "onnxruntime", ec)) return false;
  const std::string text = stack_.string();
  {
    std::lock_guard lock(mu_);
    if (std::find(search_.begin(), search_.end(), text) == search_.end()) search_.insert(search_.begin(), text);
  }
  if (loader_->has_dll_directories()) {
    try {
      loader_->add_dll_directory(stack_);
    } catch (const std::exception& e) {
      throw OsError("RTMW stack at " + text + " could not be registered for the DLL loader: " + e.what());
    }
  }
  activated_.store(true);
  log()->info("RTMW stack activated from {}", text);
  return true;
}

std::vector<std::string> GpuRuntime::search_path() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out = search_;
  for (const auto& f : fallback_) out.push_back(f.string());
  return out;
}

std::optional<fs::path> GpuRuntime::find_onnxruntime() const {
  for (const auto& folder : search_path())
    if (auto lib = runtime_in(folder)) return lib;
  return std::nullopt;
}

std::shared_ptr<OnnxRuntime> GpuRuntime::load_onnxruntime() {
  const auto lib = find_onnxruntime();
  if (!lib) {
    std::string where;
    for (const auto& f : search_path()) where += (where.empty() ? "" : ", ") + f;
    throw LibraryNotFoundError("no ONNX Runtime library on the library search path (" +
                               (where.empty() ? std::string("empty") : where) + ")");
  }
  std::lock_guard lock(mu_);
  auto& slot = loaded_[lib->string()];
  if (!slot) slot = OnnxRuntime::load(*lib);
  return slot;
}

void GpuRuntime::setup_cuda_dlls() {
  activate();
  const auto rt = load_onnxruntime();
  // The folder that holds the runtime's files is "onnxruntime" (or the library's own folder);
  // NVIDIA's packages sit beside it.
  fs::path own = fs::canonical(rt->library()).parent_path();
  if (own.filename() == "capi" && own.parent_path().filename() == "onnxruntime") own = own.parent_path();
  const fs::path nvidia = own.parent_path() / "nvidia";
  std::vector<fs::path> folders;
  std::error_code ec;
  if (fs::is_directory(nvidia, ec)) {
    for (const auto& e : fs::directory_iterator(nvidia, ec))
      if (fs::is_directory(e.path() / LIBRARY_SUBFOLDER, ec)) folders.push_back(e.path() / LIBRARY_SUBFOLDER);
  }
  std::sort(folders.begin(), folders.end(),
            [](const fs::path& a, const fs::path& b) { return lower(a.string()) < lower(b.string()); });
  for (const auto& f : folders) {
    loader_->add_dll_directory(f);
    loader_->prepend_to_path(f);
  }
  loader_->preload_cuda_libraries(folders);
}

bool GpuRuntime::setup_tensorrt_dlls() {
  try {
    std::optional<fs::path> trt;
    std::error_code ec;
    for (const auto& folder : search_path()) {
      if (fs::is_directory(fs::path(folder) / "tensorrt_libs", ec)) {
        trt = fs::path(folder) / "tensorrt_libs";
        break;
      }
    }
    if (!trt) throw OsError("no tensorrt_libs package on the library search path");
    loader_->add_dll_directory(*trt);
    loader_->prepend_to_path(*trt);
    return true;
  } catch (const std::exception& e) {
    log()->info("TensorRT not available ({}); {}", e.what(), without_tensorrt());
    return false;
  }
}

std::string GpuRuntime::without_tensorrt() {
  try {
    const auto providers = load_onnxruntime()->available_providers();
    if (std::find(providers.begin(), providers.end(), "CUDAExecutionProvider") != providers.end()) return "using CUDA";
    return "CUDA is not available either (this ONNX Runtime build has no CUDA execution provider)";
  } catch (const std::exception& e) {
    return std::string("CUDA is not available either (") + e.what() + ")";
  }
}

}  // namespace velmora::gpu
