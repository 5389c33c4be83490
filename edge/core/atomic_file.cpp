#include "core/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>

#include "core/errors.h"

namespace velmora {
namespace fs = std::filesystem;

namespace {

std::string os_error(const std::string& what, const fs::path& p) {
  return what + " " + p.string() + ": " + std::strerror(errno);
}

// The temporary file names of one write (".<name>.tmp.<pid>.<n>") and of one copy
// (".<name>.part.<pid>.<n>").
constexpr std::string_view WRITE_MARK = ".tmp.";
constexpr std::string_view COPY_MARK = ".part.";
fs::path temp_name(const fs::path& path, long pid, unsigned n, std::string_view mark = WRITE_MARK) {
  return "." + path.filename().string() + std::string(mark) + std::to_string(pid) + "." + std::to_string(n);
}

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The rest of an open file, read with plain reads; none when a read fails (errno says why). A file
// stream would not do: its buffer reports a failed read (a folder, an I/O error, a process under
// /proc that ended meanwhile) by throwing, and copying the buffer out swallows that, so the
// failure read as an empty or shortened file.
std::optional<std::string> read_rest(int fd) {
  std::string text;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) text.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace

AtomicFileWriter::AtomicFileWriter(fs::path target) : target_(std::move(target)) {
  static std::atomic<unsigned> counter{0};
  const fs::path dir = target_.parent_path().empty() ? fs::path(".") : target_.parent_path();
  tmp_ = dir / temp_name(target_, ::getpid(), counter.fetch_add(1));
  fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    const int error = errno;
    throw_write_error(os_error("Cannot create temporary file", tmp_), error);
  }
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
      const int error = errno;
      throw_write_error(os_error("Cannot write", tmp_), error);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void AtomicFileWriter::commit() {
  if (::fsync(fd_) != 0) {
    const int error = errno;
    throw_write_error(os_error("Cannot flush", tmp_), error);
  }
  ::close(fd_);
  fd_ = -1;
  if (::rename(tmp_.c_str(), target_.c_str()) != 0) {
    const int error = errno;
    const std::string msg = os_error("Cannot replace", target_);
    ::unlink(tmp_.c_str());
    throw_write_error(msg, error);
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

// The target of a temporary file name ".<target><mark><pid>.<n>" left by another process, or
// none (not such a name, or one of this process: a write of another thread may be under way).
std::optional<std::string_view> stale_temp_target(std::string_view name, std::string_view mark) {
  const std::size_t at = name.rfind(mark);
  if (name.size() < 2 || name.front() != '.' || at == std::string_view::npos || at < 2) return std::nullopt;
  const std::string_view rest = name.substr(at + mark.size());
  const std::size_t dot = rest.find('.');
  if (dot == std::string_view::npos || !all_digits(rest.substr(0, dot)) || !all_digits(rest.substr(dot + 1))) {
    return std::nullopt;
  }
  if (rest.substr(0, dot) == std::to_string(::getpid())) return std::nullopt;
  return name.substr(1, at - 1);
}

// Removes the regular files of `dir` (never links) whose name is a stale temporary name of `mark`
// and whose target `wanted` accepts.
std::vector<fs::path> remove_stale(const fs::path& dir, std::string_view mark,
                                   const std::function<bool(std::string_view)>& wanted) {
  std::vector<fs::path> removed;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto target = stale_temp_target(name, mark);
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
  return remove_stale(dir, WRITE_MARK, [&own](std::string_view target) { return target == own; });
}

std::vector<fs::path> remove_stale_temp_files_in(const fs::path& folder, std::string_view target_suffix) {
  return remove_stale(folder, WRITE_MARK, [target_suffix](std::string_view target) {
    return target.size() > target_suffix.size() && target.substr(target.size() - target_suffix.size()) == target_suffix;
  });
}

void copy_file_atomic(const fs::path& from, const fs::path& to) {
  static std::atomic<unsigned> counter{0};
  const fs::path tmp = to.parent_path() / temp_name(to, ::getpid(), counter.fetch_add(1), COPY_MARK);
  try {
    fs::copy_file(from, tmp, fs::copy_options::overwrite_existing);
    fs::permissions(tmp, fs::status(from).permissions(), fs::perm_options::replace);
    struct stat st {};
    if (::stat(from.c_str(), &st) == 0) {
      const struct timespec times[2] = {st.st_atim, st.st_mtim};
      ::utimensat(AT_FDCWD, tmp.c_str(), times, 0);
    }
    fs::rename(tmp, to);
  } catch (const fs::filesystem_error& e) {
    std::error_code ec;
    fs::remove(tmp, ec);
    throw OsError("Could not copy " + from.string() + " to " + to.string() + ": " + e.code().message());
  }
}

std::vector<fs::path> remove_stale_copies_in(const fs::path& folder) {
  return remove_stale(folder, COPY_MARK, [](std::string_view target) { return !target.empty(); });
}

std::string read_file_bytes(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) throw FileNotFoundError("File not found: " + path.string());
    throw OsError(os_error("Cannot read", path));
  }
  std::optional<std::string> text = read_rest(fd);
  const int read_errno = errno;
  ::close(fd);
  if (!text) {
    errno = read_errno;
    throw OsError(os_error("Cannot read", path));
  }
  return std::move(*text);
}

std::optional<std::string> try_read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> text = read_rest(fd);
  ::close(fd);
  return text;
}

}  // namespace velmora
