// The error report of a failed start: the error's kind, without namespaces, then its text.
#include "core/error_report.h"

#include "core/errors.h"

#include <system_error>

#include <boost/system/system_error.hpp>
#include <boost/throw_exception.hpp>
#include <gtest/gtest.h>

namespace velmora {
namespace {

struct NotAnException {};

TEST(ErrorReport, NamesTheKindThenTheText) {
  const auto report = [](auto&& raise) {
    try {
      raise();
    } catch (...) {
      return error_report(std::current_exception());
    }
    return std::string("nothing thrown");
  };
  EXPECT_EQ(report([] { throw FileNotFoundError("Version file not found: /x"); }),
            "FileNotFoundError: Version file not found: /x");
  EXPECT_EQ(report([] { throw std::runtime_error("boom"); }), "runtime_error: boom");
  // Boost's wrapper around what it throws is no kind of its own.
  EXPECT_EQ(report([] {
              boost::throw_exception(boost::system::system_error(make_error_code(std::errc::address_in_use), "bind"));
            }).rfind("system_error: bind: ", 0),
            0u);
  EXPECT_EQ(report([] { throw NotAnException{}; }), "unknown error");
}

}  // namespace
}  // namespace velmora
