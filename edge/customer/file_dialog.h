#pragma once
// The open-file dialog the operator picks customer files with. A web page cannot say where its
// own dialog opens, so the server asks for one: through the dashboard shell's `pickfile` command
// when a dashboard shell runs (the assembly wires `ShellFilePicker`), else through `zenity` when
// it is installed (run off the event loop, from an argument vector), else it refuses with 503.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/thread_pool.hpp>
#include <boost/beast/http/status.hpp>

#include "core/async_primitives.h"

namespace velmora::customer {

// A ready plain-text refusal: the status and the text alone.
struct Refusal {
  boost::beast::http::status status;
  std::string text;
};

// What the dashboard shell offers for dialogs; both empty while no shell is wired.
struct ShellFilePicker {
  std::function<bool()> is_running;  // a dashboard window runs and can own a dialog
  // Shows the dialog in `folder` with `title` and one filter (`label`, patterns joined by ";"):
  // the chosen file's full path, or none when the operator cancelled. Throws with the shell's
  // words when it refuses or gives no answer in time.
  std::function<Task<std::optional<std::string>>(std::string folder, std::string title, std::string label,
                                                 std::string spec)>
      pick_file;
};

// One dialog's outcome: a refusal, or a path, or neither (cancelled).
struct DialogResult {
  std::optional<Refusal> refusal;
  std::optional<std::string> path;
};

inline constexpr const char* NO_DIALOG_TEXT =
    "no file dialog is available: the dashboard window is not running and zenity is not installed, so there is "
    "no window to own a file dialog";

class FileDialogs {
 public:
  // `zenity`: the zenity program to fall back on (none: no fallback); `zenity_limit`: how long
  // a zenity dialog may stay open before it counts as failed.
  FileDialogs(ShellFilePicker shell, std::optional<std::filesystem::path> zenity, boost::asio::thread_pool& pool,
              std::chrono::milliseconds zenity_limit = std::chrono::minutes(30));

  // Runs on the event loop and yields while the dialog is open.
  Task<DialogResult> ask(const std::filesystem::path& folder, const std::string& title, const std::string& label,
                         const std::string& spec) const;

 private:
  ShellFilePicker shell_;
  std::optional<std::filesystem::path> zenity_;
  boost::asio::thread_pool& pool_;
  std::chrono::milliseconds zenity_limit_;
};


}  // namespace velmora::customer
