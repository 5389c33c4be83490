#include "server/server_logging.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <spdlog/sinks/stdout_sinks.h>

#include "core/errors.h"
#include "core/json.h"
#include "core/logging.h"
#include "settings/config.h"

namespace velmora::server {
namespace fs = std::filesystem;

RotatingLogFile::RotatingLogFile(fs::path file, std::size_t max_bytes, int backups)
    : file_(std::move(file)), max_bytes_(max_bytes), backups_(backups) {
  // "e": close-on-exec; the programs the server starts do not hold its log open.
  out_ = std::fopen(file_.c_str(), "abe");
  if (!out_) throw OsError(std::strerror(errno));
  std::error_code ec;
  size_ = static_cast<std::size_t>(fs::file_size(file_, ec));
  if (ec) size_ = 0;
}

RotatingLogFile::~RotatingLogFile() {
  if (out_) std::fclose(out_);
}

void RotatingLogFile::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  // A file that could not be opened again after a rollover (disk full, held by another
  // process) is retried with every line: only the lines written meanwhile are lost.
  if (!out_) reopen();
  if (size_ + line.size() >= max_bytes_ && size_ > 0) roll_over();
  if (!out_) return;
  if (std::fwrite(line.data(), 1, line.size(), out_) == line.size()) size_ += line.size();
  std::fflush(out_);
}

void RotatingLogFile::flush_() {
  if (out_) std::fflush(out_);
}

void RotatingLogFile::roll_over() {
  std::fclose(out_);
  out_ = nullptr;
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
  out_ = std::fopen(file_.c_str(), "abe");
  size_ = 0;
  if (out_) {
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
