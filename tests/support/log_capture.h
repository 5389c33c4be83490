#pragma once
// Collects the lines the program's loggers write during one test.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "core/logging.h"

namespace velmora::testing {

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) {
    velmora::apply_log_format(*sink_);
    velmora::add_log_sink(sink_);
  }
  ~LogCapture() { velmora::clear_log_sinks(); }

  std::vector<std::string> lines() const {
    std::lock_guard lock(sink_->lines_mu);
    return sink_->lines;
  }
  std::string text() const {
    std::string all;
    for (const auto& l : lines()) all += l;
    return all;
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    mutable std::mutex lines_mu;
    std::vector<std::string> lines;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      spdlog::memory_buf_t buf;
      formatter_->format(msg, buf);
      std::lock_guard lock(lines_mu);
      lines.emplace_back(buf.data(), buf.size());
    }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace velmora::testing
