#pragma once
// Named loggers. Every unit takes its logger once by the name it is known by ("edge.server",
// "edge.config"); all loggers write through one shared set of sinks in the line format
// "HH:MM:SS [name] LEVEL: message" with the level names INFO, WARNING, ERROR, DEBUG, CRITICAL.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

namespace velmora {

using Logger = std::shared_ptr<spdlog::logger>;

// The logger of one unit; created on first use with the shared sinks (console by default).
Logger get_logger(const std::string& name);

// The line pattern every sink uses.
inline constexpr const char* LOG_PATTERN = "%H:%M:%S [%n] %*: %v";

// Applies the shared pattern to a sink (for sinks a caller adds itself).
void apply_log_format(spdlog::sinks::sink& sink);

// Adds a sink to every logger, now and later. Thread-safe.
void add_log_sink(std::shared_ptr<spdlog::sinks::sink> sink);

// Removes every sink (console included) and adds none: for tests and for the server's own setup.
void clear_log_sinks();

// Sets the level of every logger from a Python level name ("DEBUG", "INFO", "WARNING",
// "ERROR", "CRITICAL"); returns false for an unknown name and leaves the level unchanged.
bool set_log_level(const std::string& python_level_name);

// Python's name of a spdlog level ("WARNING" for warn).
const char* python_level_name(spdlog::level::level_enum level);

// Flushes every sink.
void flush_logs();

// The cause of the last failure of one kind that was reported, so that a failure repeating for
// the same cause (a retry that cannot succeed yet) is logged once at its own level and then at
// DEBUG; a new cause is logged at its level again. Thread-safe.
class RepeatedFailure {
 public:
  // The level to report `cause` at: `first` unless `cause` is the last one reported.
  spdlog::level::level_enum level(const std::string& cause, spdlog::level::level_enum first = spdlog::level::err);
  // The failure is over: the next cause is new whatever it is.
  void clear();

 private:
  std::mutex mu_;
  std::optional<std::string> last_;
};

}  // namespace velmora
