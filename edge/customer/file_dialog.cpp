#include "customer/file_dialog.h"

#include <csignal>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "core/logging.h"
#include "core/text.h"
#include "platform/child_process.h"
#include "platform/monitors.h"

namespace velmora::customer {
namespace fs = std::filesystem;
namespace http = boost::beast::http;

namespace {

const Logger& log() {
  static const Logger logger = get_logger("edge.server");
  return logger;
}

// zenity's filter: "label | *.html *.htm" from the patterns joined by ";".
std::string zenity_filter(const std::string& label, const std::string& spec) {
  std::string patterns;
  std::size_t start = 0;
  while (start <= spec.size()) {
    const auto end = spec.find(';', start);
    const std::string one = spec.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!one.empty()) patterns += (patterns.empty() ? "" : " ") + one;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return label + " | " + patterns;
}

// Built outside the coroutine: g++ 12 mishandles a braced list of temporaries inside one.
std::vector<std::string> zenity_argv(const fs::path& zenity, std::uint64_t window, const fs::path& folder,
                                     const std::string& title, const std::string& label, const std::string& spec) {
  std::vector<std::string> argv;
  argv.push_back(zenity.string());
  argv.push_back("--file-selection");
  // The dialog is the dashboard window's: kept above it and moved with it.
  argv.push_back("--attach=" + std::to_string(window));
  argv.push_back("--title=" + title);
  // A trailing separator makes zenity open inside the folder rather than select it.
  argv.push_back("--filename=" + (folder / "").string());
  argv.push_back("--file-filter=" + zenity_filter(label, spec));
  return argv;
}

// How long the dialog's window may take to appear before it is left unattached, and how often
// the desktop is asked for it meanwhile.
constexpr auto ATTACH_WITHIN = std::chrono::seconds(10);
constexpr auto ATTACH_EVERY = std::chrono::milliseconds(50);

Refusal not_opened(const std::string& why) {
  log()->warn("Choose: the dashboard shell refused the file dialog: {}", why);
  return Refusal{http::status::bad_gateway, "the file dialog could not be opened: " + why};
}

}  // namespace

// Waits for the dialog's window and makes it the dashboard window's; gives zenity's exit code
// when it ends first (a failure, or a choice made at once), else none.
Task<std::optional<int>> FileDialogs::attach_when_shown(platform::ChildProcess& child, std::uint64_t owner) const {
  const std::int64_t pid = child.pid();
  const auto attach = [pid, owner] { return platform::attach_window_for_pid(pid, owner); };
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  const auto until = std::chrono::steady_clock::now() + ATTACH_WITHIN;
  while (std::chrono::steady_clock::now() < until) {
    if (const auto code = child.wait_for_exit(std::chrono::milliseconds(0))) co_return code;
    const bool attached = co_await run_blocking(pool_, attach);
    if (attached) co_return std::nullopt;
    timer.expires_after(ATTACH_EVERY);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  log()->warn("Choose: the file dialog did not appear on the display within {} s; it is shown unattached",
              std::chrono::duration_cast<std::chrono::seconds>(ATTACH_WITHIN).count());
  co_return std::nullopt;
}

FileDialogs::FileDialogs(DialogOwner owner, std::optional<fs::path> zenity, boost::asio::thread_pool& pool,
                         std::chrono::milliseconds limit)
    : owner_(std::move(owner)), zenity_(std::move(zenity)), pool_(pool), limit_(limit) {}

Task<DialogResult> FileDialogs::ask(const fs::path& folder, const std::string& title, const std::string& label,
                                    const std::string& spec) const {
  DialogResult out;
  if (!owner_.is_running || !owner_.is_running()) {
    out.refusal = Refusal{http::status::service_unavailable, NO_DASHBOARD_TEXT};
    co_return out;
  }
  if (!zenity_) {
    out.refusal = not_opened("zenity is not installed (the zenity package shows the file dialogs)");
    co_return out;
  }
  const std::optional<std::uint64_t> window = owner_.window ? co_await owner_.window() : std::nullopt;
  if (!window) {
    out.refusal = not_opened("the dashboard window was not found on the display, so no dialog can belong to it");
    co_return out;
  }
  const std::vector<std::string> argv = zenity_argv(*zenity_, *window, folder, title, label, spec);
  std::string failure;
  try {
    // The dialog waits for the operator on the loop, without a thread of the pool: the child's
    // end is awaited on its pidfd. It never outlives the server.
    platform::ChildOptions options;
    options.parent_death_signal = SIGTERM;
    platform::ChildProcess child(argv, options);
    std::optional<int> ended = co_await attach_when_shown(child, *window);
    if (!ended) ended = co_await child.async_wait_for_exit(limit_);
    if (!ended) {
      failure = "no choice was made within " + std::to_string(limit_.count() / 60000) + " minutes";
    } else {
      child.finish();
      std::string chosen = child.out();
      while (!chosen.empty() && (chosen.back() == '\n' || chosen.back() == '\r')) chosen.pop_back();
      if (*ended == 0) {
        if (!chosen.empty()) out.path = chosen;
        co_return out;
      }
      // 1 is the operator's cancel, unless zenity could not reach a display at all.
      if (*ended == 1 && child.err().find("cannot open display") == std::string::npos) co_return out;
      failure = py_strip(child.err());
      if (failure.empty()) failure = "zenity ended with status " + std::to_string(*ended);
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  out.refusal = not_opened(failure);
  co_return out;
}

}  // namespace velmora::customer
