#pragma once
// The main program's one log: every logger writes to the console (standard error) and to the
// size-rotated file data/logs/edge_server.log under the install folder, in one line format, at
// the level named by `diagnostics.log_level` of the factory tuning.
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

namespace velmora::settings {
class EdgeConfig;
}

namespace velmora::server {

inline constexpr std::size_t LOG_FILE_MAX_BYTES = 5'242'880;
inline constexpr int LOG_FILE_BACKUPS = 3;

// A log file rolled over by size: before a line would bring the file to `max_bytes` or more,
// the file becomes <name>.1 (.1 moves to .2, .2 to .3, the old .3 is deleted) and a new file
// takes the line. Opened for appending, so a restart continues the same file. Each line goes to
// the file in one write, whole or not at all: a line the disk has no room for is cut back off
// the file, so it never glues onto the next. Write failures lose the lines concerned and
// nothing else.
class RotatingLogFile : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Throws OsError when the file cannot be opened.
  RotatingLogFile(std::filesystem::path file, std::size_t max_bytes = LOG_FILE_MAX_BYTES,
                  int backups = LOG_FILE_BACKUPS);
  ~RotatingLogFile() override;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  void roll_over();
  // Opens the file for appending (fd_ stays -1 when it cannot) and reads its size.
  void reopen();
  // Appends `size` bytes in one piece, or none of them; false when they are not in the file.
  bool append_whole(const char* data, std::size_t size);

  std::filesystem::path file_;
  std::size_t max_bytes_;
  int backups_;
  int fd_ = -1;
  std::size_t size_ = 0;
};

// Lines that clients cause as often as they like (their connections, refusals, bodies that are
// not JSON) are written in bursts, so that no client can roll the log's history: of the lines of
// one kind, one is written per LOG_BURST_GAP; the others are only counted, and the next line
// written after them says how many ("<line>; N more like it in the last S s"). The first line of
// a kind, and the first after a quiet LOG_BURST_GAP, is written at once. `kind` is a fixed name
// (never text from a client); each thread keeps its own counts (each loop runs on one thread).
inline constexpr std::chrono::seconds LOG_BURST_GAP{10};
void log_in_bursts(spdlog::logger& logger, std::string_view kind, spdlog::level::level_enum level,
                   const std::string& text);

// Level name to the level that is written: upper-cased; CRITICAL/FATAL, ERROR, WARNING/WARN,
// INFO, DEBUG, NOTSET (everything); any other name INFO.
std::string normalise_level_name(const std::string& name);

// Sets up the console and the file (under `project_root`/data/logs). A missing or non-text
// `diagnostics.log_level` throws before anything changes; a file that cannot be opened leaves
// console logging alone, with an ERROR line saying so.
void configure_logging(const settings::EdgeConfig& cfg, const std::filesystem::path& project_root);

}  // namespace velmora::server
