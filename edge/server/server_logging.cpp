#include "server/server_logging.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>

#include <spdlog/sinks/stdout_sinks.h>

#include "core/errors.h"
#include "core/json.h"
#include "core/logging.h"
#include "settings/config.h"

namespace velmora::server {
namespace fs = std::filesystem;

void log_in_bursts(spdlog::logger& logger, std::string_view kind, spdlog::level::level_enum level,
                   const std::string& text) {
  struct Burst {
    std::chrono::steady_clock::time_point written_at;  // the last line written
    std::uint64_t held = 0;                            // lines since then, not written
  };
  // Kinds are the callers' fixed names: a handful.
  thread_local std::map<std::string, Burst, std::less<>> bursts;
  const auto now = std::chrono::steady_clock::now();
  auto it = bursts.find(kind);
  if (it == bursts.end()) {
    bursts.emplace(std::string(kind), Burst{now, 0});
    logger.log(level, text);
    return;
  }
  Burst& b = it->second;
  if (now - b.written_at < LOG_BURST_GAP) {
    ++b.held;
    return;
  }
  if (b.held > 0) {
    logger.log(level, "{}; {} more like it in the last {:.0f} s", text, b.held,
               std::chrono::duration<double>(now - b.written_at).count());
  } else {
    logger.log(level, text);
  }
  b = Burst{now, 0};
}

RotatingLogFile::RotatingLogFile(fs::path file, std::size_t max_bytes, int backups)
    : file_(std::move(file)), max_bytes_(max_bytes), backups_(backups) {
  // Close-on-exec: the programs the server starts do not hold its log open.
  fd_ = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) throw OsError(std::strerror(errno));
  std::error_code ec;
  size_ = static_cast<std::size_t>(fs::file_size(file_, ec));
  if (ec) size_ = 0;
}

RotatingLogFile::~RotatingLogFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool RotatingLogFile::append_whole(const char* data, std::size_t size) {
  const off_t before = ::lseek(fd_, 0, SEEK_END);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd_, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done == size) return true;
  // A torn line (the disk filled part-way) is taken back off, so that the next one starts a line.
  if (done > 0 && before >= 0 && ::ftruncate(fd_, before) != 0) {
    // The piece stays; end it so that the next line still starts on a line of its own.
    const char end = '\n';
    [[maybe_unused]] const ssize_t n = ::write(fd_, &end, 1);
  }
  return false;
}

void RotatingLogFile::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  // A file that could not be opened again after a rollover (disk full, held by another
  // process) is retried with every line: only the lines written meanwhile are lost.
  if (fd_ < 0) reopen();
  if (size_ + line.size() >= max_bytes_ && size_ > 0) roll_over();
  if (fd_ < 0) return;
  if (append_whole(line.data(), line.size())) size_ += line.size();
}

void RotatingLogFile::flush_() {}  // every line is written through at once

void RotatingLogFile::roll_over() {
  ::close(fd_);
  fd_ = -1;
  std::error_code ec;
  const auto numbered = [&](int n) { return fs::path(file_.string() + "." + std::to_string(n)); };
  fs::remove(numbered(backups_), ec);
  for (int n = backups_ - 1; n >= 1; --n) {
    if (fs::exists(numbered(n), ec)) fs::rename(numbered(n), numbered(n + 1), ec);
  }
  fs::rename(file_, numbered(1), ec);
  reopen();
}

void RotatingLogFile::reopen() {
  fd_ = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  size_ = 0;
  if (fd_ >= 0) {
    std::error_code ec;
    size_ = static_cast<std::size_t>(fs::file_size(file_, ec));
    if (ec) size_ = 0;
  }
}

std::string normalise_level_name(const std::string& name) {
  std::string upper = name;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  if (upper == "CRITICAL" || upper == "FATAL") return "CRITICAL";
  if (upper == "ERROR") return "ERROR";
  if (upper == "WARNING" || upper == "WARN") return "WARNING";
  if (upper == "DEBUG" || upper == "NOTSET") return "DEBUG";  // the lowest level any line uses
  return "INFO";
}

void configure_logging(const settings::EdgeConfig& cfg, const fs::path& project_root) {
  const auto diagnostics = cfg.section("diagnostics");
  const std::string level = json_string(*diagnostics, "log_level", "tuning section 'diagnostics'");

  clear_log_sinks();
  set_log_level(normalise_level_name(level));
  add_log_sink(std::make_shared<spdlog::sinks::stderr_sink_mt>());

  const fs::path folder = project_root / "data" / "logs";
  const fs::path file = folder / "edge_server.log";
  const Logger root = get_logger("root");
  try {
    fs::create_directories(folder);
    add_log_sink(std::make_shared<RotatingLogFile>(file));
    root->info("Logging to {}", file.string());
  } catch (const std::exception& e) {
    std::string why = e.what();
    if (auto* fe = dynamic_cast<const fs::filesystem_error*>(&e)) why = fe->code().message();
    root->error(
        "FILE LOGGING DISABLED - could not open {} ({}). Console logging is unaffected and on Linux journald still "
        "has everything. Fix: sudo chown -R velmora:velmora {}",
        file.string(), why, folder.string());
  }
}

}  // namespace velmora::server
