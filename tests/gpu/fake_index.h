#pragma once
// A scripted package index on a loopback port for the GPU stack tests: the public index's JSON
// release documents at /pypi/{name}/{version}/json, NVIDIA's HTML listing at /nvidia/{name}/,
// and the archives at /files/{filename}. Archives are real zip files made with libzip; a
// package can be given a wrong digest, no digest, another published size or address, or a
// body cut off midway or trickling in.
#include <zip.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/digest.h"
#include "gpu/stack_install.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"

namespace velmora::testing {

struct ZipMember {
  std::string name;
  std::string data;
  bool symlink = false;  // stored as a Unix symbolic link whose target is `data`
  bool store = false;    // stored uncompressed (large members)
};

// The bytes of a zip archive holding `members`.
inline std::string make_zip(const std::vector<ZipMember>& members) {
  TempDir dir;
  const auto path = dir / "a.zip";
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) throw std::runtime_error("zip_open failed");
  for (const auto& m : members) {
    zip_source_t* src = zip_source_buffer(z, m.data.data(), m.data.size(), 0);
    const zip_int64_t idx = zip_file_add(z, m.name.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_RAW);
    if (idx < 0) throw std::runtime_error("zip_file_add failed: " + m.name);
    if (m.store) zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
    if (m.symlink) zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX, (0120777u) << 16);
  }
  if (zip_close(z) != 0) throw std::runtime_error("zip_close failed");
  return TempDir::read(path);
}

inline std::string sha256_of(const std::string& bytes) {
  TempDir dir;
  return sha256_file_hex(dir.write("x", bytes));
}

class FakeIndex {
 public:
  struct Package {
    std::string filename;
    std::string bytes;
    std::string digest;  // published digest ("" = none published)
    bool cut = false;    // the archive's body stops halfway
    bool drip = false;   // the archive's body trickles in, a byte every 100 ms
    std::optional<std::int64_t> size;  // the published size (the real one when not given)
    std::string url;                   // the published address ("" = /files/{filename} here)
  };

  FakeIndex() : server_([this](const FakeRequest& r) { return answer_request(r); }) {}

  // Adds every pinned package with a small archive that unpacks to "<name>/<version>.txt"
  // (and, for the runtime, "onnxruntime/capi/lib.txt"); NVIDIA's packages hold their library
  // folder as the real ones do, "nvidia/<package>/lib" ("tensorrt_libs" for TensorRT).
  void add_pinned(const std::vector<ZipMember>& runtime_members = {{"onnxruntime/capi/lib.txt", "ort"}}) {
    for (const auto& p : gpu::pinned_packages()) {
      std::vector<ZipMember> members = {{p.name + "/" + p.version + ".txt", p.pin()}};
      if (p.name == "onnxruntime-gpu") members.insert(members.end(), runtime_members.begin(), runtime_members.end());
      if (const auto lib = library_folder(p.name)) members.push_back({*lib + "/" + p.name + ".txt", p.pin()});
      // Archive names spell the package with underscores, as wheel names do.
      std::string dist = p.name;
      std::replace(dist.begin(), dist.end(), '-', '_');
      const std::string stem = dist + "-" + p.version;
      set(p.name, stem + (gpu::from_nvidia(p.name) ? "-py3-none-" + gpu::StackSources{}.platform_tag + ".whl"
                                                    : "-py3-none-any.whl"),
          make_zip(members));
    }
  }

  void set(const std::string& name, const std::string& filename, const std::string& bytes) {
    std::lock_guard lock(mu_);
    Package p;
    p.filename = filename;
    p.bytes = bytes;
    p.digest = sha256_of(bytes);
    packages_[name] = p;
  }
  Package& package(const std::string& name) {
    std::lock_guard lock(mu_);
    return packages_.at(name);
  }
  // A hand-written release document or listing page for `path` (overrides the generated one).
  void page(const std::string& path, const std::string& body) {
    std::lock_guard lock(mu_);
    pages_[path] = body;
  }
  // A redirect from `path` to `location`.
  void redirect(const std::string& path, const std::string& location) {
    std::lock_guard lock(mu_);
    redirects_[path] = location;
  }

  // Where a real package of this name keeps its libraries: "nvidia-cuda-runtime-cu12" in
  // "nvidia/cuda_runtime/lib", "tensorrt-cu12-libs" in "tensorrt_libs"; none for the others.
  static std::optional<std::string> library_folder(const std::string& name) {
    if (name == "tensorrt-cu12-libs") return "tensorrt_libs";
    if (name.rfind("nvidia-", 0) != 0) return std::nullopt;
    std::string pkg = name.substr(7, name.size() - 7 - (name.size() > 12 && name.ends_with("-cu12") ? 5 : 0));
    std::replace(pkg.begin(), pkg.end(), '-', '_');
    return "nvidia/" + pkg + "/lib";
  }

  gpu::StackSources sources() const {
    gpu::StackSources s;
    s.package_index = server_.url("/pypi/");
    s.nvidia_index = server_.url("/nvidia/");
    return s;
  }
  std::vector<FakeRequest> requests() const { return server_.requests(); }
  int count(const std::string& method, const std::string& prefix) const {
    int n = 0;
    for (const auto& r : server_.requests()) n += r.method == method && r.target.rfind(prefix, 0) == 0;
    return n;
  }
  std::string url(const std::string& path) const { return server_.url(path); }

 private:
  FakeResponse answer_request(const FakeRequest& r) {
    std::lock_guard lock(mu_);
    if (auto it = pages_.find(r.target); it != pages_.end()) return answer(200, it->second);
    if (auto it = redirects_.find(r.target); it != redirects_.end()) return answer(302, "", {{"Location", it->second}});
    for (const auto& [name, p] : packages_) {
      const std::string version = version_of(name);
      if (r.target == "/pypi/" + name + "/" + version + "/json") {
        nlohmann::json rec = {{"packagetype", "bdist_wheel"}, {"filename", p.filename},
                              {"url", p.url.empty() ? server_.url("/files/" + p.filename) : p.url},
                              {"size", p.size.value_or(static_cast<std::int64_t>(p.bytes.size()))},
                              {"digests", nlohmann::json::object()}};
        if (!p.digest.empty()) rec["digests"]["sha256"] = p.digest;
        return answer(200, nlohmann::json{{"info", {{"name", name}}}, {"urls", {rec}}}.dump());
      }
      if (r.target == "/nvidia/" + name + "/") {
        std::string link = "../files/" + p.filename;
        if (!p.digest.empty()) link += "#sha256=" + p.digest;
        return answer(200, "<html><body><a href=\"" + link + "\">" + p.filename + "</a></body></html>");
      }
      const std::string file = "/files/" + p.filename;  // also reached from the listing's relative link
      if (r.target.size() >= file.size() && r.target.compare(r.target.size() - file.size(), file.size(), file) == 0) {
        FakeResponse resp = answer(200, p.bytes);
        if (p.cut) resp.cut_after = p.bytes.size() / 2;
        if (p.drip) resp.drip_every = std::chrono::milliseconds(100);
        return resp;
      }
    }
    return answer(404, "not found: " + r.target);
  }

  static std::string version_of(const std::string& name) {
    for (const auto& p : gpu::pinned_packages())
      if (p.name == name) return p.version;
    return "0";
  }

  std::mutex mu_;
  std::map<std::string, Package> packages_;
  std::map<std::string, std::string> pages_;
  std::map<std::string, std::string> redirects_;
  FakeHttpServer server_;  // last: stopped before the maps it reads go away
};

}  // namespace velmora::testing
