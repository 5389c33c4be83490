#include "customer/file_dialog.h"

#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "core/logging.h"
#include "core/text.h"
#include "platform/child_process.h"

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
std::vector<std::string> zenity_argv(const fs::path& zenity, const fs::path& folder, const std::string& title,
                                     const std::string& label, const std::string& spec) {
  std::vector<std::string> argv;
  argv.push_back(zenity.string());
  argv.push_back("--file-selection");
  argv.push_back("--title=" + title);
  // A trailing separator makes zenity open inside the folder rather than select it.
  argv.push_back("--filename=" + (folder / "").string());
  argv.push_back("--file-filter=" + zenity_filter(label, spec));
  return argv;
}

}  // namespace

FileDialogs::FileDialogs(ShellFilePicker shell, std::optional<fs::path> zenity, boost::asio::thread_pool& pool,
                         std::chrono::milliseconds zenity_limit)
    : shell_(std::move(shell)), zenity_(std::move(zenity)), pool_(pool), zenity_limit_(zenity_limit) {}

Task<DialogResult> FileDialogs::ask(const fs::path& folder, const std::string& title, const std::string& label,
                                    const std::string& spec) const {
  DialogResult out;
  const bool shell_runs = shell_.is_running && shell_.pick_file && shell_.is_running();
  if (shell_runs) {
    std::string failure;
    bool failed = false;
    try {
      out.path = co_await shell_.pick_file(folder.string(), title, label, spec);
    } catch (const std::exception& e) {
      failed = true;
      failure = e.what();
    }
    if (failed) {
      log()->warn("Choose: the dashboard shell refused the file dialog: {}", failure);
      out.refusal = Refusal{http::status::bad_gateway, "the file dialog could not be opened: " + failure};
    }
    co_return out;
  }
  if (!zenity_) {
    out.refusal = Refusal{http::status::service_unavailable, NO_DIALOG_TEXT};
    co_return out;
  }
  const std::vector<std::string> argv = zenity_argv(*zenity_, folder, title, label, spec);
  const auto limit = zenity_limit_;
  std::string failure;
  try {
    auto show = [argv, limit] { return platform::run_command(argv, limit); };
    const auto result = co_await run_blocking(pool_, show);
    if (result.exit_status == 0) {
      std::string chosen = result.out;
      while (!chosen.empty() && (chosen.back() == '\n' || chosen.back() == '\r')) chosen.pop_back();
      if (!chosen.empty()) out.path = chosen;
      co_return out;
    }
    // 1 is the operator's cancel, unless zenity could not reach a display at all.
    if (result.exit_status == 1 && result.err.find("cannot open display") == std::string::npos) co_return out;
    failure = py_strip(result.err);
    if (failure.empty()) failure = "zenity ended with status " + std::to_string(result.exit_status);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  log()->warn("Choose: zenity could not show the file dialog: {}", failure);
  out.refusal = Refusal{http::status::bad_gateway, "the file dialog could not be opened: " + failure};
  co_return out;
}

}  // namespace velmora::customer
