/*
 * Hands out named spdlog loggers that all write to one shared distributing sink, in one format
 * with Python's level names. Because each logger holds that sink and not its outputs, adding or
 * clearing outputs also affects loggers made earlier. The level is kept beside the sink, so a
 * change reaches existing loggers at once and later ones when they are made.
 */
#include "core/logging.h"

#include <mutex>

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace velmora {
namespace {

// Writes the level as Python's logging module names it.
class PythonLevelFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const char* name = python_level_name(msg.level);
    dest.append(name, name + std::char_traits<char>::length(name));
  }
  // The pattern formatter clones its custom flags when it is cloned itself; this one has no state
  // to carry over.
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<PythonLevelFlag>();
  }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  // The flag must be added before the pattern is set, because set_pattern compiles the pattern
  // with the flags known by then.
  f->add_flag<PythonLevelFlag>('*').set_pattern(LOG_PATTERN);
  return f;
}

// `mu` guards `level` and the making of loggers; the sink list has a lock of its own inside
// dist_sink_mt. Output goes to stderr from the start.
struct Registry {
  std::mutex mu;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
  spdlog::level::level_enum level = spdlog::level::info;
  Registry() {
    auto console = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    console->set_formatter(make_formatter());
    sinks->add_sink(console);
  }
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

// Only the latest cause is remembered: A, A, B, A gives `first`, debug, `first`, `first`. After
// clear() the same cause is reported at `first` again.
spdlog::level::level_enum RepeatedFailure::level(const std::string& cause, spdlog::level::level_enum first) {
  std::lock_guard lock(mu_);
  if (last_ == cause) return spdlog::level::debug;
  last_ = cause;
  return first;
}

void RepeatedFailure::clear() {
  std::lock_guard lock(mu_);
  last_.reset();
}

const char* python_level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "DEBUG";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARNING";
    case spdlog::level::err: return "ERROR";
    case spdlog::level::critical: return "CRITICAL";
    default: return "NOTSET";
  }
}

Logger get_logger(const std::string& name) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  // Lookup and registration share one lock: otherwise two threads could both miss the name, and
  // register_logger throws on a duplicate.
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = std::make_shared<spdlog::logger>(name, r.sinks);
  logger->set_level(r.level);
  logger->flush_on(spdlog::level::warn);
  spdlog::register_logger(logger);
  return logger;
}

void apply_log_format(spdlog::sinks::sink& sink) { sink.set_formatter(make_formatter()); }

void add_log_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  // Formatted before it is added, so no line reaches it in another format.
  sink->set_formatter(make_formatter());
  registry().sinks->add_sink(std::move(sink));
}

// Removes the stderr output too; loggers stay usable and write nowhere until a sink is added.
void clear_log_sinks() { registry().sinks->set_sinks({}); }

bool set_log_level(const std::string& name) {
  spdlog::level::level_enum level;
  // Names are case-sensitive, and an unknown one returns false before anything changes.
  if (name == "DEBUG") level = spdlog::level::debug;
  else if (name == "INFO") level = spdlog::level::info;
  else if (name == "WARNING" || name == "WARN") level = spdlog::level::warn;
  else if (name == "ERROR") level = spdlog::level::err;
  else if (name == "CRITICAL") level = spdlog::level::critical;
  else return false;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.level = level;
  // Still under the lock, so a logger being made meanwhile cannot keep the old level.
  spdlog::apply_all([level](const Logger& l) { l->set_level(level); });
  return true;
}

void flush_logs() { registry().sinks->flush(); }

}  // namespace velmora
