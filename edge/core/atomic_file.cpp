#include "core/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "core/errors.h"

namespace velmora {
namespace fs = std::filesystem;

namespace {

std::string os_error(const std::string& what, const fs::path& p) {
  return what + " " + p.string() + ": " + std::strerror(errno);
}

// The temporary file name of one write: ".<name>.tmp.<pid>.<n>".
fs::path temp_name(const fs::path& path, long pid, unsigned n) {
  return "." + path.filename().string() + ".tmp." + std::to_string(pid) + "." + std::to_string(n);
}

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

AtomicFileWriter::AtomicFileWriter(fs::path target) : target_(std::move(target)) {
  static std::atomic<unsigned> counter{0};
  const fs::path dir = target_.parent_path().empty() ? fs::path(".") : target_.parent_path();
  tmp_ = dir / temp_name(target_, ::getpid(), counter.fetch_add(1));
  fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd_ < 0) throw OsError(os_error("Cannot create temporary file", tmp_));
}

AtomicFileWriter::~AtomicFileWriter() {
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(tmp_.c_str());
  }
}

void AtomicFileWriter::write(std::string_view data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OsError(os_error("Cannot write", tmp_));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void AtomicFileWriter::commit() {
  if (::fsync(fd_) != 0) throw OsError(os_error("Cannot flush", tmp_));
  ::close(fd_);
  fd_ = -1;
  if (::rename(tmp_.c_str(), target_.c_str()) != 0) {
    const std::string msg = os_error("Cannot replace", target_);
    ::unlink(tmp_.c_str());
    throw OsError(msg);
  }
  // Make the rename itself durable.
  const fs::path dir = target_.parent_path().empty() ? fs::path(".") : target_.parent_path();
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

void write_file_atomic(const fs::path& path, std::string_view data) {
  AtomicFileWriter writer(path);
  writer.write(data);
  writer.commit();
}

namespace {

// The target of a temporary file name ".<target>.tmp.<pid>.<n>" left by another process, or
// none (not such a name, or one of this process: a write of another thread may be under way).
std::optional<std::string_view> stale_temp_target(std::string_view name) {
  const std::size_t tmp = name.rfind(".tmp.");
  if (name.size() < 2 || name.front() != '.' || tmp == std::string_view::npos || tmp < 2) return std::nullopt;
  const std::string_view rest = name.substr(tmp + 5);
  const std::size_t dot = rest.find('.');
  if (dot == std::string_view::npos || !all_digits(rest.substr(0, dot)) || !all_digits(rest.substr(dot + 1))) {
    return std::nullopt;
  }
  if (rest.substr(0, dot) == std::to_string(::getpid())) return std::nullopt;
  return name.substr(1, tmp - 1);
}

// Removes the regular files of `dir` (never links) whose name is a stale temporary name and
// whose target `wanted` accepts.
std::vector<fs::path> remove_stale(const fs::path& dir, const std::function<bool(std::string_view)>& wanted) {
  std::vector<fs::path> removed;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto target = stale_temp_target(name);
    if (!target || !wanted(*target)) continue;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    std::error_code rm_ec;
    if (fs::remove(it->path(), rm_ec)) removed.push_back(it->path());
  }
  return removed;
}

}  // namespace

std::vector<fs::path> remove_stale_temp_files(const fs::path& path) {
  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  const std::string own = path.filename().string();
  return remove_stale(dir, [&own](std::string_view target) { return target == own; });
}

std::vector<fs::path> remove_stale_temp_files_in(const fs::path& folder, std::string_view target_suffix) {
  return remove_stale(folder, [target_suffix](std::string_view target) {
    return target.size() > target_suffix.size() && target.substr(target.size() - target_suffix.size()) == target_suffix;
  });
}

std::string read_file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (!fs::exists(path, ec)) throw FileNotFoundError("File not found: " + path.string());
    throw OsError(os_error("Cannot read", path));
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw OsError(os_error("Cannot read", path));
  return ss.str();
}

std::optional<std::string> try_read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

}  // namespace velmora
