#include "vision/ort_library.h"

#include <dlfcn.h>
#include <elf.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <tuple>
#include <vector>

#include "core/digest.h"

#if VELMORA_HAVE_ONNXRUNTIME_HEADER
#include <onnxruntime_c_api.h>
#endif

namespace velmora::vision {
namespace fs = std::filesystem;

fs::path cpu_runtime_folder(const fs::path& install_folder) {
  return install_folder / "third_party" / "onnxruntime" / "lib";
}

fs::path library_digest_file(const fs::path& library) {
  fs::path out = library;
  out += ".sha256";
  return out;
}

namespace {

OsError damaged(const fs::path& file, const std::string& why) {
  return OsError("ONNX Runtime at " + file.string() + " is damaged: " + why +
                 " (reinstall Velmora; in a development checkout run tools/install.sh again)");
}

// The loader maps every segment from the file: a segment past the file's end is a page that
// cannot be read, and reading it ends the process (SIGBUS).
void check_elf_extent(const fs::path& file, std::uintmax_t size) {
  std::ifstream in(file, std::ios::binary);
  Elf64_Ehdr eh{};
  if (!in.read(reinterpret_cast<char*>(&eh), sizeof eh)) return;
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) return;
  if (eh.e_phentsize != sizeof(Elf64_Phdr)) throw damaged(file, "its ELF header is not one of a 64-bit library");
  const std::uintmax_t headers_end = eh.e_phoff + std::uintmax_t{eh.e_phnum} * sizeof(Elf64_Phdr);
  if (eh.e_phoff > size || headers_end > size) {
    throw damaged(file, "it is cut short (" + std::to_string(size) + " bytes, its program headers end at " +
                            std::to_string(headers_end) + ")");
  }
  std::vector<Elf64_Phdr> ph(eh.e_phnum);
  in.seekg(static_cast<std::streamoff>(eh.e_phoff));
  if (!in.read(reinterpret_cast<char*>(ph.data()), static_cast<std::streamsize>(ph.size() * sizeof(Elf64_Phdr)))) {
    throw damaged(file, "its program headers cannot be read");
  }
  for (const Elf64_Phdr& p : ph) {
    if (p.p_filesz == 0) continue;
    if (p.p_offset > size || p.p_filesz > size - p.p_offset) {
      throw damaged(file, "it is cut short (" + std::to_string(size) + " bytes, a segment ends at " +
                              std::to_string(p.p_offset + p.p_filesz) + ")");
    }
  }
}

// The 64 hexadecimal digits at the start of a digest file, lower-cased, or "" when it does not
// start with them.
std::string recorded_digest(const fs::path& digest_file) {
  std::ifstream in(digest_file);
  std::string word;
  in >> word;
  if (word.size() != 64) return {};
  for (char& ch : word) {
    if (!std::isxdigit(static_cast<unsigned char>(ch))) return {};
    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  return word;
}

}  // namespace

void check_library_file(const fs::path& file) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(file, ec);
  if (ec) return;  // the loader says why it cannot open it
  // Hashing the whole library takes tens of milliseconds: a verdict is kept for the file as it
  // is (its size and time), since every model that opens asks for the runtime again.
  static std::mutex mu;
  static std::map<fs::path, std::tuple<std::uintmax_t, fs::file_time_type, std::string>> refused;
  const fs::file_time_type mtime = fs::last_write_time(file, ec);
  {
    std::lock_guard lock(mu);
    if (auto it = refused.find(file); it != refused.end() && std::get<0>(it->second) == size &&
                                      std::get<1>(it->second) == mtime) {
      throw OsError(std::get<2>(it->second));
    }
  }
  try {
    const fs::path digest_file = library_digest_file(file);
    if (fs::exists(digest_file, ec)) {
      const std::string expected = recorded_digest(digest_file);
      if (expected.empty()) throw damaged(file, digest_file.filename().string() + " holds no SHA-256 digest");
      const std::string got = sha256_file_hex(file);
      if (got != expected) {
        throw damaged(file, "its SHA-256 is " + got + ", not the " + expected + " it was installed with");
      }
    }
    check_elf_extent(file, size);
  } catch (const OsError& e) {
    std::lock_guard lock(mu);
    refused[file] = {size, mtime, e.what()};
    throw;
  }
}

#if VELMORA_HAVE_ONNXRUNTIME_HEADER

bool OrtLibrary::supported() { return true; }

// The runtime's telemetry component opens a debug log named for the process in the temporary
// folder ($TMPDIR, else /tmp) when the environment is made: one more file for every run, empty
// with its tracing off, or holding the telemetry store's own complaints (its database is shared
// by every process of the user and is often locked). It is removed as soon as it is made; what
// the component still writes goes into the removed file. Anything that is not a plain file is
// left alone.
namespace {
void remove_debug_log() {
  const char* tmp = std::getenv("TMPDIR");
  const fs::path log = fs::path(tmp && *tmp ? tmp : "/tmp") / ("mat-debug-" + std::to_string(::getpid()) + ".log");
  std::error_code ec;
  if (fs::symlink_status(log, ec).type() == fs::file_type::regular) fs::remove(log, ec);
}
}  // namespace

std::shared_ptr<OrtLibrary> OrtLibrary::load(const fs::path& file) {
  static std::mutex mu;
  static std::map<fs::path, std::shared_ptr<OrtLibrary>> loaded;
  std::error_code ec;
  fs::path key = fs::weakly_canonical(file, ec);
  if (ec) key = file;
  std::lock_guard lock(mu);
  if (auto it = loaded.find(key); it != loaded.end()) return it->second;
  check_library_file(file);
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
    remove_debug_log();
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
