#pragma once
// Makes a downloaded GPU stack usable inside this process: `activate` puts the stack folder
// first on the library search path from which ONNX Runtime is loaded (and registers it with the
// platform's library loader where there is one), `setup_cuda_dlls` also registers NVIDIA's
// library folders beside ONNX Runtime and preloads the primary CUDA and cuDNN libraries, and
// `setup_tensorrt_dlls` does the same for TensorRT's folder and says whether it is there.
// Every road into the stack (the whole-body detector and matting model start, the download
// thread, the capability probe, the engine-build tool) calls one of them first. Without them
// ONNX Runtime drops to the CPU without an error. Safe to call from several threads.
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.h"
#include "gpu/onnx_runtime.h"

namespace velmora::gpu {

// No ONNX Runtime library in any folder of the search path.
class LibraryNotFoundError : public OsError {
 public:
  using OsError::OsError;
};

// What the platform's library loader offers. Windows keeps a list of added DLL directories and
// finds libraries through PATH; Linux has neither (a library is found through the search path
// fixed at the program's start, or by its full path), so there the loader of this program keeps
// the list itself and loads a registered folder's libraries by full path, each after those it
// names, which a library loaded later then finds by soname.
class LibraryLoader {
 public:
  virtual ~LibraryLoader() = default;
  virtual bool has_dll_directories() const = 0;
  // Registers a library folder with the loader; throws OsError with the system's reason.
  virtual void add_dll_directory(const std::filesystem::path& folder) = 0;
  // Puts `folder` first on PATH in one step (a concurrent change of PATH is not lost).
  virtual void prepend_to_path(const std::filesystem::path& folder) = 0;
  // Loads the primary CUDA and cuDNN libraries from the registered folders ahead of any session.
  virtual void preload_cuda_libraries(const std::vector<std::filesystem::path>& folders) = 0;
  // Forgets what the loader cached of the search path's contents.
  virtual void forget_cached_lookups() {}
};

// The loader of the platform this program runs on.
std::shared_ptr<LibraryLoader> system_library_loader();

class GpuRuntime {
 public:
  // `stack_folder` is RTMW_PACKAGES; `fallback_folders` are consulted after everything the
  // stack puts on the search path (a development copy of ONNX Runtime, say).
  GpuRuntime(std::filesystem::path stack_folder, std::shared_ptr<LibraryLoader> loader = system_library_loader(),
             std::vector<std::filesystem::path> fallback_folders = {});

  // Whether a stack is active now. Answers false, changing nothing, while the stack folder
  // holds no "onnxruntime" folder; throws OsError when the loader refuses the folder.
  bool activate();
  // Activates, loads ONNX Runtime, registers every library folder under "nvidia" beside it and
  // preloads CUDA and cuDNN. Throws on the first step that fails. Repeatable.
  void setup_cuda_dlls();
  // Registers TensorRT's folder ("tensorrt_libs" on the search path); false, with an info line,
  // when it is not there or cannot be registered. Never throws.
  bool setup_tensorrt_dlls();

  // ONNX Runtime from the first folder of the search path that holds it (loaded once per
  // library file). Throws LibraryNotFoundError when none does, OsError when it will not load.
  std::shared_ptr<OnnxRuntime> load_onnxruntime();
  // The library file load_onnxruntime() would load, or none.
  std::optional<std::filesystem::path> find_onnxruntime() const;

  // The search path, first to last.
  std::vector<std::string> search_path() const;
  bool activated() const { return activated_.load(); }
  const std::filesystem::path& stack_folder() const { return stack_; }
  LibraryLoader& loader() { return *loader_; }

 private:
  // What runs without TensorRT, for its info line: "using CUDA" only when the ONNX Runtime on
  // the search path offers CUDA, else why CUDA is not there either.
  std::string without_tensorrt();

  std::filesystem::path stack_;
  std::shared_ptr<LibraryLoader> loader_;
  std::atomic<bool> activated_{false};
  mutable std::mutex mu_;
  std::vector<std::string> search_;  // stack entries, first to last
  std::vector<std::filesystem::path> fallback_;
  std::map<std::string, std::shared_ptr<OnnxRuntime>> loaded_;
};

}  // namespace velmora::gpu
