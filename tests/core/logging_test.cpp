#include "core/logging.h"

#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

namespace velmora {
namespace {

TEST(Logging, LinesCarryTimeNameAndPythonLevelNames) {
  std::ostringstream out;
  clear_log_sinks();
  add_log_sink(std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
  ASSERT_TRUE(set_log_level("DEBUG"));
  auto log = get_logger("edge.test");
  EXPECT_EQ(log, get_logger("edge.test"));
  log->warn("careful {}", 1);
  log->info("hello");
  log->debug("detail");
  log->error("bad");
  flush_logs();
  std::regex line(R"(\d\d:\d\d:\d\d \[edge\.test\] (WARNING: careful 1|INFO: hello|DEBUG: detail|ERROR: bad))");
  std::istringstream in(out.str());
  std::string l;
  int n = 0;
  while (std::getline(in, l)) {
    EXPECT_TRUE(std::regex_match(l, line)) << l;
    ++n;
  }
  EXPECT_EQ(n, 4);
  EXPECT_FALSE(set_log_level("LOUD"));
  ASSERT_TRUE(set_log_level("WARNING"));
  log->info("hidden");
  flush_logs();
  EXPECT_EQ(out.str().find("hidden"), std::string::npos);
}

}  // namespace
}  // namespace velmora
