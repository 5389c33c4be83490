#pragma once
// What keeps the show's browser on its one page, with a live content frame: every other page
// the browser opens (a link to a new window, window.open, a popup of any size, a new tab or
// window of a key, History or Downloads) is closed as soon as the browser reports it, and where
// a visitor's click asked for it and its address is an http: or https: one, that address is
// loaded in the show's content frame (the element "contentFrame" of the show's page; in the
// page itself where it has none), the way the kiosk shell's main frame takes a popup's address.
// Each refusal is logged, a repeating one once with its count. The frames of other sites in the
// show's page (the content frame among them) are watched: one whose renderer crashed, or that
// has stopped answering (its renderer is then ended), is loaded again, at once the first time and
// after a growing pause when it keeps dying, and each death is logged once. No frame takes the
// element full screen or the pointer lock (exclusive_access_guard_script). Everything runs on
// the event loop.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "shellctl/devtools_client.h"

namespace velmora::shellctl {

class DevToolsBrowser;

struct ShowPageLimits {
  // How often the frames are asked whether they answer, and the other pages looked for.
  std::chrono::milliseconds watch{1000};
  // A frame that has not answered a trivial question within this time has stopped answering.
  std::chrono::milliseconds answer{6000};
  // The pause before a frame that died is loaded again: none the first time, then `first`,
  // doubled at each death up to `most`; a frame that stays up for `stable` starts afresh.
  std::chrono::milliseconds first{1000};
  std::chrono::milliseconds most{30000};
  std::chrono::milliseconds stable{60000};
};

// The address a page asked to open in a new window, when the show loads it in its content frame:
// an http: or https: address with a host and without control characters or a backslash; none
// for any other (javascript:, data:, file:, chrome:, a scheme of a desktop program).
std::optional<std::string> loadable_address(const std::string& url);

// The pause before a frame's next load after `deaths` deaths in a row (1 for the first).
std::chrono::milliseconds reload_pause(int deaths, const ShowPageLimits& limits);

// The script run in the show's page that loads `url` in its content frame: true when the page
// has one (its address is then `url`), false when it has none.
std::string content_frame_load_script(const std::string& url);

// The document-start script that refuses every frame's requests for the element full screen and
// the pointer lock (the show is full screen already; either would stand the browser's notice
// "Press Esc to exit" over the show): the request fails as a refused one does (a rejected
// promise, the "fullscreenerror" or "pointerlockerror" event), and the page runs on.
std::string exclusive_access_guard_script();

class ShowPageKeeper {
 public:
  explicit ShowPageKeeper(boost::asio::any_io_executor ex, ShowPageLimits limits = {});
  ~ShowPageKeeper();
  ShowPageKeeper(const ShowPageKeeper&) = delete;
  ShowPageKeeper& operator=(const ShowPageKeeper&) = delete;

  // Takes over the pages and frames of the browser `browser` has just launched (its page
  // session is attached), and adds the exclusive-access guard to its frames' scripts. Ends the watch of any earlier launch. Throws DevToolsError when the
  // browser refuses to report its targets.
  boost::asio::awaitable<void> attach(DevToolsBrowser& browser);
  // Ends the watch (before the browser stops, or goes).
  void release();
  // One look at the browser's pages now: any page but the show's is closed, and when one was,
  // the show's page is made the visible one again. True when the show's page was the only one.
  boost::asio::awaitable<bool> sweep();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace velmora::shellctl
