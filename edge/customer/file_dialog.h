#pragma once
// The open-file dialog the operator picks customer files with. A web page cannot say where its
// own dialog opens, so the server shows one for the dashboard window: zenity (installed with the
// product), started from an argument vector and awaited without holding the event loop, and
// attached to the dashboard's X11 window, so that it stays above that window and belongs to it.
// zenity's own --attach is passed, and the dialog's window is made the dashboard's as well once
// it appears, because zenity's file selection does not apply --attach itself.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/thread_pool.hpp>
#include <boost/beast/http/status.hpp>

#include "core/async_primitives.h"

namespace velmora::platform {
class ChildProcess;
}

namespace velmora::customer {

// A ready plain-text refusal: the status and the text alone.
struct Refusal {
  boost::beast::http::status status;
  std::string text;
};

// The dashboard window as the dialogs need it.
struct DialogOwner {
  std::function<bool()> is_running;  // a dashboard window runs
  // The window system's id of the dashboard window (X11), none when it cannot be found.
  std::function<Task<std::optional<std::uint64_t>>()> window;
};

// One dialog's outcome: a refusal, or a path, or neither (cancelled).
struct DialogResult {
  std::optional<Refusal> refusal;
  std::optional<std::string> path;
};

// How long a dialog may stay open for the operator to choose (15 minutes).
inline constexpr std::chrono::milliseconds PICK_TIMEOUT = std::chrono::seconds(900);

inline constexpr const char* NO_DASHBOARD_TEXT =
    "the dashboard window is not running, so there is no window to own a file dialog";

class FileDialogs {
 public:
  // `zenity`: the zenity program (none: not installed); `limit`: how long a dialog may stay
  // open before it counts as failed.
  // `pool` runs the window system's calls that attach the dialog.
  FileDialogs(DialogOwner owner, std::optional<std::filesystem::path> zenity, boost::asio::thread_pool& pool,
              std::chrono::milliseconds limit = PICK_TIMEOUT);

  // Runs on the event loop and yields while the dialog is open. Refuses with 503 while the
  // dashboard window does not run, and with 502 naming what failed when it runs but the dialog
  // cannot be shown (zenity missing, the window not found on the display, zenity failing).
  Task<DialogResult> ask(const std::filesystem::path& folder, const std::string& title, const std::string& label,
                         const std::string& spec) const;

 private:
  Task<std::optional<int>> attach_when_shown(platform::ChildProcess& child, std::uint64_t owner) const;

  DialogOwner owner_;
  std::optional<std::filesystem::path> zenity_;
  boost::asio::thread_pool& pool_;
  std::chrono::milliseconds limit_;
};

}  // namespace velmora::customer
