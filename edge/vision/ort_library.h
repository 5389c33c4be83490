#pragma once
// ONNX Runtime, loaded at run time from its shared library file (never linked in), once per
// library file for the whole process, with the process's one runtime environment. Both roads
// that run models on it stand on this: the model runner's second engine (ort_engine.h) and the
// whole-body backend's sessions (gpu/onnx_runtime.h), so a process that runs both holds one
// loaded library and one environment. Only the C API is used; the build needs its header, which
// the install script fetches beside the library (without it, load() fails with a clear error).
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "core/errors.h"

struct OrtApi;
struct OrtEnv;
struct OrtStatus;

namespace velmora::vision {

class OrtLibrary {
 public:
  // The library at `file`, loaded at the first call for that file and kept for the life of the
  // process (its threads and static state may outlive any user). Throws OsError when the file
  // cannot be loaded or is not ONNX Runtime, or when this build carries no C API header. A
  // damaged file is refused before it is loaded (check_library_file), never handed to the
  // loader, which would crash the process on one cut short.
  static std::shared_ptr<OrtLibrary> load(const std::filesystem::path& file);
  // Whether this build can load ONNX Runtime at all (it was built with the C API header).
  static bool supported();

  OrtLibrary(const OrtLibrary&) = delete;
  OrtLibrary& operator=(const OrtLibrary&) = delete;

  const std::filesystem::path& file() const { return file_; }
  const OrtApi& api() const { return *api_; }
  const std::string& version() const { return version_; }

  // The process's runtime environment on this library, made at the first call. Throws OsError
  // when the runtime cannot start.
  OrtEnv* environment();

  // The message of a failed call (the status is released), or "" when it succeeded.
  std::string message(OrtStatus* status) const;

 private:
  OrtLibrary(std::filesystem::path file, void* handle, const OrtApi* api, std::string version)
      : file_(std::move(file)), handle_(handle), api_(api), version_(std::move(version)) {}

  const std::filesystem::path file_;
  void* const handle_;
  const OrtApi* const api_;
  const std::string version_;
  std::mutex env_mu_;
  OrtEnv* env_ = nullptr;  // guarded by env_mu_; never released, like the library
};

// The digest file the install step writes beside a library it fetched: "<library>.sha256",
// holding the library's SHA-256 as 64 hexadecimal digits (sha256sum's line).
std::filesystem::path library_digest_file(const std::filesystem::path& library);

// Throws OsError "ONNX Runtime at <file> is damaged: ..." when the library's bytes are not the
// ones its digest file names, or, with or without a digest file, when it is a 64-bit ELF file
// whose program headers or segments reach past its end (a file cut short). A file that is not
// ELF at all passes: the loader refuses it with its own words.
void check_library_file(const std::filesystem::path& file);

// The folder of ONNX Runtime's CPU build in an install folder or a checkout (the install step
// puts it there): "third_party/onnxruntime/lib".
std::filesystem::path cpu_runtime_folder(const std::filesystem::path& install_folder);

}  // namespace velmora::vision
