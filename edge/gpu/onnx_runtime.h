#pragma once
// ONNX Runtime, loaded at run time from a shared library file (never linked in): the CPU build
// that the install script places under third_party/ for development and tests, or the GPU
// build of a downloaded stack. Only its C API is used; the build needs the C API header, which
// the install script fetches beside the library (without it, load() fails with a clear error
// and no real session can be made). Sessions record which providers of their chain were really
// added, so a CUDA or TensorRT provider that could not be added shows in providers() instead
// of the session silently running on the CPU.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "gpu/session.h"

namespace velmora::gpu {

class OnnxRuntime : public std::enable_shared_from_this<OnnxRuntime> {
 public:
  // Loads the library file and its C API. Throws OsError when the file cannot be loaded or is
  // not ONNX Runtime, or when this build carries no C API header.
  static std::shared_ptr<OnnxRuntime> load(const std::filesystem::path& library);
  // Whether this build can load ONNX Runtime at all (it was built with the C API header).
  static bool supported();

  ~OnnxRuntime();
  OnnxRuntime(const OnnxRuntime&) = delete;
  OnnxRuntime& operator=(const OnnxRuntime&) = delete;

  const std::filesystem::path& library() const { return library_; }
  std::string version() const;
  // The providers this build of the runtime offers ("CPUExecutionProvider", ...): what it was
  // built with, not what can run on this machine. Throws RuntimeError when the runtime fails.
  std::vector<std::string> available_providers() const;

  // A session on `model` with `chain` (best first). A provider of the chain that cannot be
  // added is skipped with a warning and left out of the session's providers(); the CPU is
  // always the last. Throws RuntimeError when the model cannot be loaded.
  std::unique_ptr<InferenceSession> create_session(const std::filesystem::path& model, const ProviderChain& chain);

  struct Impl;

 private:
  explicit OnnxRuntime(std::filesystem::path library);
  std::filesystem::path library_;
  std::unique_ptr<Impl> impl_;
};

// The session factory on one loaded runtime.
class OnnxSessionFactory : public SessionFactory {
 public:
  explicit OnnxSessionFactory(std::shared_ptr<OnnxRuntime> runtime) : runtime_(std::move(runtime)) {}
  std::unique_ptr<InferenceSession> create(const std::filesystem::path& model, const ProviderChain& chain) override {
    return runtime_->create_session(model, chain);
  }

 private:
  std::shared_ptr<OnnxRuntime> runtime_;
};

}  // namespace velmora::gpu
