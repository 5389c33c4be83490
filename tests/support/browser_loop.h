#pragma once
// What the tests that drive Debian's Chromium share: whether the browser is installed, a way to
// run one awaitable on the test's own event loop, from the test's thread, to its end, and a
// fixture with both.
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace velmora::testing {

inline bool chromium_installed() { return ::access("/usr/bin/chromium", X_OK) == 0; }

// Runs `task` on `io` in 20 ms slices until it ends and gives its result (or throws its
// failure); a generous limit guards a hung test.
template <class T>
T run_to_end(boost::asio::io_context& io, boost::asio::awaitable<T> task,
             std::chrono::seconds limit = std::chrono::seconds(120)) {
  auto done = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("test task hung");
    io.restart();
    io.run_for(std::chrono::milliseconds(20));
  }
  return done.get();
}

// A test that drives Chromium: skipped where it is not installed; `run` runs a task on the
// test's loop, which lives longer than every member of the test that uses it.
class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!chromium_installed()) GTEST_SKIP() << "chromium is not installed (apt-get install chromium)";
  }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return run_to_end(io_, std::move(task));
  }
  // Runs the test's loop in 20 ms slices until `done` holds or `limit` has passed; whether it holds.
  bool loop_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      io_.restart();
      io_.run_for(std::chrono::milliseconds(20));
    }
    return done();
  }
  // Whether the page's `expression` (evaluated by `browser`, a DevToolsBrowser) becomes true
  // within `limit`, asked every 20 ms. A page on its way to another (a click that navigates)
  // cannot answer for a moment: that counts as not yet; any other failure is the test's.
  template <class Browser>
  bool page_eventually(Browser& browser, const std::string& expression,
                       std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      try {
        if (run(browser.evaluate(expression)) == true) return true;
      } catch (const std::exception& e) {
        const std::string why = e.what();
        if (why.find("navigated or closed") == std::string::npos &&
            why.find("context was destroyed") == std::string::npos) {
          throw;
        }
      }
      io_.restart();
      io_.run_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  boost::asio::io_context io_;
};

}  // namespace velmora::testing
