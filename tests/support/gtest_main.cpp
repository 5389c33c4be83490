// The main of every GoogleTest executable. A run whose cases all passed but some of which were
// skipped ends with SKIPPED_EXIT_CODE, which ctest shows as "Skipped" rather than "Passed": a
// skipped case is a case that did not run. A failure keeps its failing exit code, so a skip
// never hides it. With VELMORA_SKIP_REPORT naming a file, each skipped case also appends one
// line there ("<executable> <Suite.Case>: <reason>"), from which tools/test.sh lists the skips
// of all its passes at its end.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

constexpr int SKIPPED_EXIT_CODE = 77;  // the skip code of automake's test harness; ctest is told

std::string base_name(const char* path) {
  const std::string p = path ? path : "";
  const auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The reason GTEST_SKIP gave, on one line.
std::string skip_reason(const testing::TestResult& result) {
  std::string reason;
  for (int i = 0; i < result.total_part_count(); ++i) {
    const auto& part = result.GetTestPartResult(i);
    if (!part.skipped()) continue;
    if (!reason.empty()) reason += "; ";
    reason += part.message();
  }
  for (auto& c : reason)
    if (c == '\n' || c == '\r') c = ' ';
  return reason.empty() ? "(no reason given)" : reason;
}

void report_skips(const std::string& executable) {
  const char* path = std::getenv("VELMORA_SKIP_REPORT");
  if (!path || !*path) return;
  std::string lines;
  const auto& unit = *testing::UnitTest::GetInstance();
  for (int s = 0; s < unit.total_test_suite_count(); ++s) {
    const auto& suite = *unit.GetTestSuite(s);
    for (int t = 0; t < suite.total_test_count(); ++t) {
      const auto& info = *suite.GetTestInfo(t);
      if (!info.should_run() || !info.result()->Skipped()) continue;
      lines += executable + " " + suite.name() + "." + info.name() + ": " + skip_reason(*info.result()) + "\n";
    }
  }
  if (lines.empty()) return;
  // One append of the whole report: the executables of a parallel ctest run write to the same file.
  if (FILE* f = std::fopen(path, "a")) {
    std::fwrite(lines.data(), 1, lines.size(), f);
    std::fclose(f);
  }
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  if (rc != 0) return rc;
  if (testing::UnitTest::GetInstance()->skipped_test_count() == 0) return 0;
  report_skips(base_name(argv[0]));
  return SKIPPED_EXIT_CODE;
}
