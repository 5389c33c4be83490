/*
 * Runs the shell's JSON commands in arrival order and answers them by id. A command is posted to
 * io_ and queued, and a single drain coroutine awaits execute for each, so a command that waits on
 * the browser holds back those behind it. Navigation and frame capture continue as detached
 * coroutines, and the file opener and file dialog block detached threads that write their own
 * replies. An exception that escapes a command becomes its failed reply, and the queue goes on.
 * The window fitting at the end shares one flag between the fit and the coroutines that wait for
 * it.
 */
#include "shell.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/child_process.h"
#include "platform/monitors.h"
#include "shellctl/devtools_browser.h"
#include "shellctl/devtools_client.h"

namespace velmora::shell {
namespace {

using namespace std::chrono_literals;
using shellctl::DevToolsError;

// Turns a fraction of the view into a pixel index from 0 to size - 1. With size 1280, 0.5 gives
// 640, 1.0 gives 1280 and is clamped to 1279, and -0.1 gives 0. NaN and infinity must be caught
// before the cast, which is undefined for them.
int clamp_point(double fraction, int size) {
  if (size <= 0) return 0;
  const double scaled = std::trunc(fraction * size);
  if (!std::isfinite(scaled)) return 0;
  return static_cast<int>(std::clamp(scaled, 0.0, static_cast<double>(size - 1)));
}

// A missing key and a value of another type both read as 0.0, so a move without x goes to the left
// edge; a number sent as a string counts as missing too.
double number(const Json& c, const char* key) {
  const auto it = c.find(key);
  return it != c.end() && it->is_number() ? it->get<double>() : 0.0;
}
// Absent and non-string values come back empty, which is why the ops below test for empty to find
// a missing argument.
std::string text(const Json& c, const char* key) {
  const auto it = c.find(key);
  return it != c.end() && it->is_string() ? it->get<std::string>() : std::string();
}

struct GestureKey {
  const char* action;
  const char* key;
};
// Several actions may share a key, but action names must stay distinct: the lookup runs through
// the whole table and the last match wins.
constexpr GestureKey GESTURE_KEYS[] = {{"navigate_forward", "ArrowRight"}, {"navigate_back", "ArrowLeft"},
                                       {"next_slide", "ArrowRight"},       {"prev_slide", "ArrowLeft"},
                                       {"escape", "Escape"},               {"dial_up", "ArrowUp"},
                                       {"dial_down", "ArrowDown"}};

}  // namespace

// The queue and the draining flag are touched inside the posted handler and not in the caller. The
// flag keeps a second drain from starting, since two of them would interleave their commands at
// every co_await.
void Shell::enqueue(Json command) {
  asio::post(io_, [this, command = std::move(command)]() mutable {
    queue_.push_back(std::move(command));
    if (!draining_) {
      draining_ = true;
      asio::co_spawn(io_, drain(), asio::detached);
    }
  });
}

asio::awaitable<void> Shell::drain() {
  while (!queue_.empty()) {
    // Moved into the coroutine's own frame and popped before it runs: execute reads it by
    // reference across suspensions, and a command that throws is not tried again.
    const Json command = std::move(queue_.front());
    queue_.pop_front();
    try {
      co_await execute(command);
    } catch (const std::exception& e) {
      // The engine failed the op (a hung page, a closed connection): the op's own refusal.
      write_reply(command_id(command), false, std::string(text(command, "op")) + " failed: " + e.what());
    }
  }
  // Nothing suspends between the empty check and this reset, so a handler on the same thread
  // cannot add a command that would find the flag still set and be left waiting.
  draining_ = false;
}

// An empty result covers offscreen mode, no client and a DevTools error alike; callers treat all
// three as having no window.
asio::awaitable<std::optional<Json>> Shell::window_info() {
  if (opt_.mode == ShellMode::offscreen || !client_) co_return std::nullopt;
  try {
    Json params{{"targetId", target_id_}};
    const Json w = co_await client_->call("Browser.getWindowForTarget", std::move(params), {}, CALL_LIMIT);
    co_return w;
  } catch (const DevToolsError&) {
    co_return std::nullopt;
  }
}

// Replies that depend on an awaited call are written after it, so a call that throws leaves the
// one reply to drain. Keep that order in new ops, or a failure would answer the same id twice.
asio::awaitable<void> Shell::execute(const Json& c) {
  const std::int64_t id = command_id(c);
  const std::string op = text(c, "op");
  if (!browser_ || closing_) {
    write_reply(id, false, "no browser");
    co_return;
  }
  if (op == "navigate") {
    // Cleared before the navigation is spawned, so a ping queued right behind it does not report
    // the previous page as loaded. The reply means the command was accepted, not that the page
    // arrived.
    page_loaded_ = pdf_pages_ = gpu_reported_ = false;
    write_reply(id, true);
    asio::co_spawn(io_, navigate(text(c, "url")), asio::detached);
  } else if (op == "move" || op == "click") {
    const auto [w, h] = view_size();
    const int px = clamp_point(number(c, "x"), w), py = clamp_point(number(c, "y"), h);
    // The pointer is moved first for a click too, so the page sees it at the point before the
    // button goes down; press and release reuse the same pixel.
    Json move{{"type", "mouseMoved"}, {"x", px}, {"y", py}};
    co_await page("Input.dispatchMouseEvent", std::move(move));
    if (op == "click") {
      static constexpr const char* BUTTON_EVENTS[] = {"mousePressed", "mouseReleased"};
      for (const char* type : BUTTON_EVENTS) {
        Json button{{"type", type}, {"x", px}, {"y", py}, {"button", "left"}, {"clickCount", 1}};
        co_await page("Input.dispatchMouseEvent", std::move(button));
      }
    }
    write_reply(id, true, std::nullopt, Json{{"x", px}, {"y", py}});
  } else if (op == "gesture") {
    const std::string action = text(c, "action");
    const GestureKey* g = nullptr;
    for (const auto& k : GESTURE_KEYS) {
      if (action == k.action) g = &k;
    }
    if (!g) {
      write_reply(id, false, "unknown gesture action: " + action);
      co_return;
    }
    // Only the navigate pair turns PDF pages through the viewer's own functions; next_slide and
    // prev_slide still go out as arrow keys. The script is not awaited, so the reply does not
    // confirm that a page turned.
    if (pdf_pages_ && (action == "navigate_forward" || action == "navigate_back")) {
      const std::string js = std::string("document.getElementById('contentFrame').contentWindow.") +
                             (action == "navigate_forward" ? "nextPage" : "prevPage") + "()";
      page_detached("Runtime.evaluate", Json{{"expression", js}});
      write_reply(id, true, std::nullopt, Json{{"via", "pdf"}});
      co_return;
    }
    // The result of gesture_key is dereferenced directly, so every key in the table has to be a
    // name it knows.
    for (Json& key : shellctl::key_press_events(*shellctl::gesture_key(g->key))) {
      co_await page("Input.dispatchKeyEvent", std::move(key));
    }
    write_reply(id, true, std::nullopt, Json{{"via", "key"}});
  } else if (op == "eval") {
    // Sent without waiting: neither the script's value nor an error it throws reaches the reply.
    page_detached("Runtime.evaluate", Json{{"expression", text(c, "js")}});
    write_reply(id, true);
  } else if (op == "ping") {
    write_reply(id, true, std::nullopt, Json{{"loaded", page_loaded_}});
  } else if (op == "bounds") {
    const auto w = co_await window_info();
    if (!w) {
      write_reply(id, false, "no window");
      co_return;
    }
    const Json b = (*w)["bounds"];
    std::string state = b.value("windowState", "normal");
    // Minimized wins over the shell's own fullscreen flag: with the flag set, a browser state of
    // normal is reported as fullscreen, but minimized stays minimized.
    if (state != "minimized" && fullscreen_) state = "fullscreen";
    write_reply(id, true, std::nullopt,
                Json{{"left", b.value("left", 0)},
                     {"top", b.value("top", 0)},
                     {"width", b.value("width", 0)},
                     {"height", b.value("height", 0)},
                     {"windowState", state}});
  } else if (op == "shot") {
    if (!opt_.shot) {
      write_reply(id, false, "not started with --shot");
      co_return;
    }
    const std::string path = text(c, "path");
    if (path.empty()) {
      write_reply(id, false, "shot needs a path");
      co_return;
    }
    if (opt_.mode != ShellMode::offscreen) {
      write_reply(id, false, "no client");  // window shells render no offscreen frames
      co_return;
    }
    // No reply is written here; the id is kept with the path so the shot can be answered later.
    pending_shot_ = PendingShot{path, id};  // replaces a shot still waiting for its paint
    if (!shot_capturing_) asio::co_spawn(io_, shot_capture(), asio::detached);
  } else if (op == "minimize" || op == "restore") {
    const auto w = co_await window_info();
    if (w) {
      // Restore returns to fullscreen when the shell's flag says so, not to whatever state the
      // browser had before.
      Json params{{"windowId", (*w)["windowId"]},
                  {"bounds", {{"windowState", op == "minimize" ? "minimized" : (fullscreen_ ? "fullscreen" : "normal")}}}};
      try {
        co_await client_->call("Browser.setWindowBounds", std::move(params), {}, CALL_LIMIT);
      } catch (const DevToolsError&) {
        // the window manager decides; the answer only says whether there is a window
      }
    }
    write_reply(id, w.has_value());
  } else if (op == "front") {
    const auto w = co_await window_info();
    if (!w) {
      write_reply(id, false, "no window");
      co_return;
    }
    // Only a minimized window is changed, so one in another state is left as it is. Unlike in
    // minimize and restore, an error here is not swallowed and becomes the op's refusal.
    if ((*w)["bounds"].value("windowState", "") == "minimized") {
      Json params{{"windowId", (*w)["windowId"]}, {"bounds", {{"windowState", "normal"}}}};
      co_await client_->call("Browser.setWindowBounds", std::move(params), {}, CALL_LIMIT);
    }
    co_await page("Page.bringToFront");
    // The window system says whether the window is in front now (the page would always say yes:
    // its focus is emulated).
    const bool front = platform::raise_window_for_pid(client_->pid());
    write_reply(id, true, std::nullopt, Json{{"front", front}});
  } else if (op == "open") {
    std::string path = text(c, "path");
    if (path.empty()) {
      write_reply(id, false, "open needs a path");
      co_return;
    }
    // A path that starts with "-" would read as an option of the opener.
    if (path[0] == '-') path = "./" + path;
    const std::string opener = platform::find_program("xdg-open");
    // Waiting for the opener on io_ would stall every other command for up to a minute. The thread
    // captures copies and not this, so it does not depend on the Shell's lifetime, and its reply
    // may come after those of later commands.
    std::thread([id, path, opener] {
      bool ok = false;
      if (!opener.empty()) {
        // An exception that left the thread's function would end the whole process.
        try {
          ok = platform::run_command({opener, path}, 60s).exit_status == 0;
        } catch (const std::exception&) {
          ok = false;
        }
      }
      if (ok) write_reply(id, true);
      else write_reply(id, false, "the shell would not open that path");
    }).detach();
  } else if (op == "pickfile") {
    const std::string zenity = platform::find_program("zenity");
    if (opt_.mode == ShellMode::offscreen) {
      write_reply(id, false, "no window to own the dialog");
      co_return;
    }
    if (zenity.empty()) {
      write_reply(id, false, "the file dialog could not be shown or returned no file");
      co_return;
    }
    std::vector<std::string> argv{zenity, "--file-selection"};
    if (!text(c, "title").empty()) argv.push_back("--title=" + text(c, "title"));
    // The trailing slash makes zenity start inside the folder instead of preselecting an entry of
    // that name.
    if (!text(c, "folder").empty()) argv.push_back("--filename=" + text(c, "folder") + "/");
    if (!text(c, "filter").empty()) {
      // zenity separates patterns with spaces: a filter of "*.png;*.jpg" labelled Images becomes
      // "--file-filter=Images | *.png *.jpg". Without a label the raw filter text serves as one.
      std::string patterns = text(c, "filter");
      std::replace(patterns.begin(), patterns.end(), ';', ' ');
      const std::string label = text(c, "filter_label").empty() ? text(c, "filter") : text(c, "filter_label");
      argv.push_back("--file-filter=" + label + " | " + patterns);
    }
    std::thread([id, argv] {
      try {
        const auto r = platform::run_command(argv, std::chrono::hours(1));
        std::string path = r.out;
        while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
        // zenity exits with 1 when the user cancels, which is a successful answer without a path;
        // other codes, or an empty path, are failures.
        if (r.exit_status == 0 && !path.empty()) write_reply(id, true, std::nullopt, Json{{"path", path}});
        else if (r.exit_status == 1) write_reply(id, true, std::nullopt, Json{{"cancelled", true}});
        else write_reply(id, false, "the file dialog could not be shown or returned no file");
      } catch (const std::exception&) {
        write_reply(id, false, "the file dialog could not be shown or returned no file");
      }
    }).detach();
  } else if (op == "quit") {
    write_reply(id, true);
    // Cleared before the close begins, so the flag is already down when the closing acts on it.
    report_close_ = false;
    close_browser();
  } else {
    write_reply(id, false, "unknown op: " + op);
  }
}

asio::awaitable<std::pair<int, int>> Shell::inner_size() {
  // Without returnByValue the answer would carry a reference to the array, not its two numbers.
  Json expr{{"expression", "[innerWidth, innerHeight]"}, {"returnByValue", true}};
  const Json r = co_await page("Runtime.evaluate", std::move(expr));
  co_return std::pair{r["result"]["value"].at(0).get<int>(), r["result"]["value"].at(1).get<int>()};
}

asio::awaitable<void> Shell::fit_client_area(std::pair<int, int> inner) {
  // --width and --height give a titled window's client area; Chromium's window size is the
  // outer one, so the frame it draws (its bars above the page) is added to it. Chromium answers
  // the size it was asked for at once and the page takes it later: until the page has taken it,
  // a measurement is stale, and a window fitted from it would get that frame twice. Each fit is
  // therefore waited out, and one that never lands ends the fitting.
  if (!fit_wanted_ || fitting_ || fit_attempts_ >= MAX_FITS) co_return;
  const std::pair want{opt_.width, opt_.height};
  const auto w = co_await window_info();
  // fitting_ is tested again because window_info suspends, and another fit may have begun
  // meanwhile. No suspension lies between this test and setting the flag.
  if (!w || inner == want || fitting_) co_return;
  const Json b = (*w)["bounds"];
  const int outer_w = b.value("width", 0), outer_h = b.value("height", 0);
  // A page not laid out yet (no size, or more than its window) tells nothing of the frame.
  if (inner.first <= 0 || inner.second <= 0 || inner.first > outer_w || inner.second > outer_h) co_return;
  fitting_ = true;
  ++fit_attempts_;
  try {
    // The frame is the outer size minus the inner one, added to the wanted size. For a wanted
    // height of 720, an outer 720 and an inner 633, the new outer height is 720 + 720 - 633 = 807.
    Json params{{"windowId", (*w)["windowId"]},
                {"bounds", {{"width", outer_w + want.first - inner.first}, {"height", outer_h + want.second - inner.second}}}};
    co_await client_->call("Browser.setWindowBounds", std::move(params), {}, CALL_LIMIT);
    asio::steady_timer pause(io_);
    // The size is compared before the deadline, so a fit that lands on the last measurement still
    // counts.
    for (const auto deadline = std::chrono::steady_clock::now() + FIT_LIMIT;;) {
      inner = co_await inner_size();
      if (inner == want) break;
      if (std::chrono::steady_clock::now() > deadline) {
        fit_wanted_ = false;  // the window system keeps another size: no fit from here on
        break;
      }
      pause.expires_after(20ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    page_w_ = inner.first;
    page_h_ = inner.second;
  } catch (const std::exception&) {
    fit_wanted_ = false;  // a page that does not answer: the window keeps the size it has
  }
  // Reached after success, timeout and caught errors alike; fit_settled would keep looping if the
  // flag stayed set.
  fitting_ = false;
}

// Returns at once when no fit is running; otherwise it polls every 20 ms, with no deadline of its
// own.
asio::awaitable<void> Shell::fit_settled() {
  asio::steady_timer pause(io_);
  while (fitting_) {
    pause.expires_after(20ms);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

}  // namespace velmora::shell
