#include "shell.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "page_scripts.h"
#include "platform/monitors.h"
#include "shellctl/devtools_browser.h"
#include "shellctl/devtools_client.h"
#include "shellctl/page_refusals.h"
#include "shellctl/show_guard.h"

namespace velmora::shell {
namespace {

using namespace std::chrono_literals;
using shellctl::DevToolsError;

// The monitor-covering rectangle: the monitor nearest to (x, y), or none when the desktop
// reports no monitor.
std::optional<platform::MonitorEntry> nearest_monitor(int x, int y) {
  std::optional<platform::MonitorEntry> best;
  long best_d = 0;
  for (const auto& m : platform::list_monitors()) {
    const long dx = x < m.x ? m.x - x : (x >= m.x + m.width ? x - (m.x + m.width - 1) : 0);
    const long dy = y < m.y ? m.y - y : (y >= m.y + m.height ? y - (m.y + m.height - 1) : 0);
    const long d = dx * dx + dy * dy;
    if (!best || d < best_d) best = m, best_d = d;
  }
  return best;
}

// How the engine's process ended, from its exit code (128 + the signal that ended it).
std::string how_it_ended(std::optional<int> code) {
  if (!code) return "did not end when its connection closed";
  if (*code > 128) return "was killed by signal " + std::to_string(*code - 128);
  return "exited with code " + std::to_string(*code);
}

// 128 random bits in hexadecimal.
std::string random_token() {
  std::random_device random;
  std::string token;
  for (int i = 0; i < 4; ++i) {
    char part[9];
    std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(random()));
    token += part;
  }
  return token;
}

bool touches_a_monitor(int l, int t, int w, int h) {
  const auto monitors = platform::list_monitors();
  if (monitors.empty()) return true;  // nothing to judge by: take the placement as given
  for (const auto& m : monitors) {
    if (l < m.x + m.width && m.x < l + w && t < m.y + m.height && m.y < t + h) return true;
  }
  return false;
}

}  // namespace

Shell::Shell(ShellOptions options)
    : opt_(std::move(options)), io_(*new asio::io_context(1)), guard_token_(random_token()) {
  // The loop is never destroyed: detached threads (the input reader, the parent watch) may
  // still post to it while the process ends.
}

Shell::~Shell() {
  dialogs_.reset();
  refusals_.reset();
  stop_frames();
}

void Shell::post_quit() {
  asio::post(io_, [this] { quit_task(); });
}

int Shell::run() {
  asio::signal_set signals(io_, SIGINT, SIGTERM, SIGHUP);
  std::function<void(const boost::system::error_code&, int)> on_signal;
  on_signal = [&](const boost::system::error_code& ec, int) {
    if (ec) return;
    quit_task();
    signals.async_wait(on_signal);
  };
  signals.async_wait(on_signal);
  asio::co_spawn(io_, startup(), [this](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "start-up failed: %s\n", ex.what());
    }
    exit_code_ = exit_code_ ? exit_code_ : 1;
    io_.stop();
  });
  io_.run();
  signals.cancel();
  keeper_.reset();
  client_.reset();  // ends a browser that is still running
  stop_frames();
  if (sender_) sender_->release();
  return exit_code_;
}

asio::awaitable<void> Shell::startup() {
  std::optional<std::string> failure;
  try {
    co_await launch_engine();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    // Chromium that ended at once (no display, a broken installation) says why in its log.
    if (client_ && !client_->connected()) {
      co_await client_->wait_for_exit(5s);
      *failure += "; Chromium " + how_it_ended(client_->exit_code()) + ", its log is " +
                  (std::filesystem::path(opt_.cache) / "chromium" / "chromium.log").string();
    }
    std::fprintf(stderr, "FATAL: CefInitialize failed: %s\n", failure->c_str());
    exit_code_ = 1;
    io_.stop();
    co_return;
  }
  if (opt_.parent_pid != 0) start_parent_watch();

  Json started{{"mode", mode_name(opt_.mode)}, {"url", opt_.url}, {"pid", static_cast<int>(::getpid())}};
  if (!opt_.app_id.empty()) {
    started["app_id"] = opt_.app_id;
    started["relaunch"] = opt_.relaunch_cmd;
  }
  write_event("started", std::move(started));

  if (opt_.mode == ShellMode::offscreen) {
    if (!opt_.shot) {
      try {
        sender_ = std::make_unique<FrameSender>(opt_.sender);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "FATAL: frame sender set-up failed: %s\n", e.what());
        exit_code_ = 2;
        io_.stop();
        co_return;
      }
      std::fprintf(stderr, "frame sender '%s' publishing at %s\n", sender_->name().c_str(),
                   frame_segment_name(sender_->name()).c_str());
    }
    frames_ = std::make_unique<FrameWorker>(sender_.get(), [this] { asio::post(io_, [this] { count_frame(); }); });
  }

  // The browser exists from here on: commands are carried out, --seconds counts from now.
  browser_ = true;
  if (opt_.seconds > 0) {
    seconds_timer_ = std::make_unique<asio::steady_timer>(io_, std::chrono::seconds(opt_.seconds));
    seconds_timer_->async_wait([this](const boost::system::error_code& ec) {
      if (!ec) quit_task();
    });
  }
  std::thread([this] { read_commands(STDIN_FILENO, [this](Json c) { enqueue(std::move(c)); }); }).detach();

  if (fit_wanted_) {
    // Fitted on the blank page, before the first load, so that the page loads at its size.
    try {
      const auto inner = co_await inner_size();
      page_w_ = inner.first;
      page_h_ = inner.second;
      co_await fit_client_area(inner);
    } catch (const std::exception&) {
      // the window keeps Chromium's size
    }
  }
  if (cover_) co_await cover_monitor();
  co_await navigate(opt_.url);
}

asio::awaitable<void> Shell::cover_monitor() {
  // Unless a window manager makes it full screen, Chromium keeps its window a pixel short of the
  // screen in both directions: the window system places it on the monitor, and the first page
  // waits until the view has taken that size.
  const platform::Rect want = *cover_;
  asio::steady_timer pause(io_);
  // A loaded machine may map the window late: it is awaited as long as the engine's first page;
  // once it is there, placing it and the view following take moments.
  auto deadline = std::chrono::steady_clock::now() + START_LIMIT;
  const auto wait = [&]() -> asio::awaitable<bool> {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    pause.expires_after(50ms);
    co_await pause.async_wait(asio::use_awaitable);
    co_return true;
  };
  while (!platform::window_for_pid(client_->pid())) {
    if (!co_await wait()) co_return;  // its window never showed: it keeps Chromium's size
  }
  deadline = std::chrono::steady_clock::now() + 5s;
  while (!platform::place_window_for_pid(client_->pid(), want)) {
    if (!co_await wait()) co_return;  // the window system keeps another size
  }
  deadline = std::chrono::steady_clock::now() + 5s;
  do {
    try {
      Json expr{{"expression", "[innerWidth, innerHeight].map((v) => Math.round(v * devicePixelRatio))"},
                {"returnByValue", true}};
      const Json r = co_await page("Runtime.evaluate", std::move(expr));
      if (r["result"]["value"] == Json::array({want.width, want.height})) co_return;
    } catch (const std::exception&) {
      // the page answers at the next try
    }
  } while (co_await wait());
}

asio::awaitable<void> Shell::launch_engine() {
  std::vector<std::string> switches = shellctl::base_switches();
  switches.push_back("--deny-permission-prompts");
  // Every popup reaches the popup rule below (its address loads in the page), as with a click.
  switches.push_back("--disable-popup-blocking");
  // The page's profile (cookies, local storage, caches) lives in memory and ends with the run;
  // only the engine's own installation data and its log stay under --cache.
  switches.push_back("--incognito");
  if (opt_.scale > 0) {
    // Fixed notation with six decimals: 1.5 gives 1.500000.
    switches.push_back("--force-device-scale-factor=" + std::to_string(opt_.scale));
  }
  const bool covering = opt_.mode == ShellMode::kiosk || (opt_.mode == ShellMode::window && opt_.state == "fullscreen");
  if (opt_.mode == ShellMode::offscreen) {
    switches.push_back("--window-size=" + std::to_string(opt_.width) + "," + std::to_string(opt_.height));
    switches.push_back("--hide-scrollbars");
  } else {
    if (shellctl::wayland_session()) {
      switches.push_back("--ozone-platform=wayland");
    }
    switches.push_back("--class=" + (opt_.app_id.empty() ? std::string("VelmoraShellWindow") : opt_.app_id));
    if (covering) {
      int px = 0, py = 0;
      if (opt_.has_position) px = opt_.x, py = opt_.y;
      else if (opt_.has_placement) px = opt_.left, py = opt_.top;
      const auto m = nearest_monitor(px, py);
      const int mx = m ? m->x : px, my = m ? m->y : py;
      const int mw = m ? m->width : opt_.width, mh = m ? m->height : opt_.height;
      switches.push_back("--window-position=" + std::to_string(mx) + "," + std::to_string(my));
      switches.push_back("--window-size=" + std::to_string(mw) + "," + std::to_string(mh));
      switches.push_back("--kiosk");
      switches.push_back("--start-fullscreen");
      fullscreen_ = true;
      // A Wayland compositor places its windows itself; on X the shell does (cover_monitor).
      if (m && !shellctl::wayland_session()) cover_ = platform::Rect{m->x, m->y, m->width, m->height};
    } else {
      if (opt_.has_placement &&
          touches_a_monitor(opt_.left, opt_.top, opt_.placement_width, opt_.placement_height)) {
        switches.push_back("--window-position=" + std::to_string(opt_.left) + "," + std::to_string(opt_.top));
        switches.push_back("--window-size=" + std::to_string(opt_.placement_width) + "," +
                           std::to_string(opt_.placement_height));
      } else {
        if (opt_.has_position) {
          switches.push_back("--window-position=" + std::to_string(opt_.x) + "," + std::to_string(opt_.y));
        }
        switches.push_back("--window-size=" + std::to_string(opt_.width) + "," + std::to_string(opt_.height));
        fit_wanted_ = opt_.state != "maximized";
      }
      if (opt_.state == "maximized") switches.push_back("--start-maximized");
      // An app window (no tab strip, no address bar) opens only on a page Chromium takes for an
      // app's: about:blank would give a tabbed browser window. The real page follows.
      switches.push_back("--app=data:text/html,<title>Velmora</title>");
    }
  }
  for (const auto& s : opt_.engine_switches) switches.push_back(s);

  client_ = std::make_unique<shellctl::DevToolsClient>(io_.get_executor());
  dialogs_ = std::make_unique<shellctl::DialogLog>(
      io_.get_executor(), std::chrono::seconds(10),
      [this](const Json& dialog, std::size_t more, std::chrono::milliseconds) { write_dialog(dialog, more); });
  refusals_ = std::make_unique<shellctl::DialogLog>(
      io_.get_executor(), std::chrono::seconds(10),
      [this](const Json& refusal, std::size_t more, std::chrono::milliseconds) { write_refusal(refusal, more); });
  frame_addresses_ = std::make_unique<shellctl::FrameAddresses>();
  shellctl::BrowserProcessOptions po;
  po.user_data_dir = std::filesystem::path(opt_.cache) / "chromium";
  // A kiosk's or offscreen browser hands no address to the desktop and answers no page with a
  // sign-in or a device chooser of its own.
  po.env = shellctl::refuse_desktop_and_prompts(po.user_data_dir, refusing());
  // Only a window (where the operator's dashboard prints) has a browser that prints at all; the
  // print script keeps its other pages from it. A kiosk's or offscreen browser prints nothing,
  // by any road of any page.
  shellctl::set_profile_printing(po.user_data_dir, opt_.mode == ShellMode::window);
  // Nor has it a PDF viewer, whose print button would (a PDF is a download, refused).
  shellctl::set_profile_pdf_viewer(po.user_data_dir, opt_.mode == ShellMode::window);
  if (const char* program = std::getenv("VELMORA_SHELL_CHROMIUM"); program && *program) po.program = program;
  po.switches = std::move(switches);
  po.headless = opt_.mode == ShellMode::offscreen;
  po.first_url = opt_.mode == ShellMode::window && !covering ? "" : "about:blank";
  client_->launch(po);
  client_->set_disconnect_handler([this] { engine_ended(); });
  client_->add_event_handler([this](const std::string& m, const Json& p, const std::string& s) {
    on_devtools_event(m, p, s);
  });

  shellctl::PageSession first = co_await shellctl::attach_first_page(
      [this]() -> shellctl::DevToolsClient& { return *client_; }, START_LIMIT, CALL_LIMIT);
  target_id_ = std::move(first.target_id);
  session_id_ = std::move(first.session_id);
  if (covering && opt_.mode == ShellMode::kiosk && !shellctl::wayland_session()) {
    // A window the browser could still open of its own over the kiosk is put away at once, and
    // the focus comes back to the kiosk.
    keeper_ = std::make_unique<platform::KeepInFront>(client_->pid());
  }
  Json discover{{"discover", true}};
  co_await client_->call("Target.setDiscoverTargets", std::move(discover), {}, CALL_LIMIT);
  // Downloads are refused (and reported) until the operator's dashboard loads in a window.
  Json no_downloads{{"behavior", "deny"}, {"eventsEnabled", true}};
  co_await client_->call("Browser.setDownloadBehavior", std::move(no_downloads), {}, CALL_LIMIT);
  co_await install_bridge(session_id_);
  if (refusing()) {
    // A security key's request that the page guard misses meets a virtual environment without
    // authenticators, which draws nothing over the page.
    try {
      Json no_ui{{"enableUI", false}};
      co_await page("WebAuthn.enable", std::move(no_ui));
    } catch (const DevToolsError&) {
      // a browser without the environment: the page guard's refusal stands alone
    }
  }
  // The page's profile is the run's incognito one, which the browser-wide refusal above does not
  // reach: without the page's own, a refused download still went to the disk whole, behind a
  // save dialog.
  Json page_downloads{{"behavior", "deny"}};
  co_await page("Page.setDownloadBehavior", std::move(page_downloads));
  // A failed main-document load and a renderer that crashes are reported as they happen, also
  // when the page itself caused them.
  co_await page("Network.enable");
  co_await page("Inspector.enable");
  // A frame of another site (the visitor's content in the public page) runs in a process of its
  // own: it gets the bridge on a session of its own, so its keys reach the top page too.
  frame_sessions_ = co_await shellctl::attach_frames(
      [this]() -> shellctl::DevToolsClient& { return *client_; }, session_id_,
      [this](std::string frame) { return attach_frame(std::move(frame)); }, CALL_LIMIT);
  // Keys go to the page's focused element even while the desktop gives the window no focus
  // (a kiosk without a window manager, a window behind another): the shell's input comes from
  // the main program, not from the keyboard.
  Json focus{{"enabled", true}};
  co_await page("Emulation.setFocusEmulationEnabled", std::move(focus));
  if (opt_.mode == ShellMode::offscreen) {
    Json metrics{{"width", opt_.width}, {"height", opt_.height},
                 {"deviceScaleFactor", opt_.scale > 0 ? opt_.scale : 1.0}, {"mobile", false}};
    co_await page("Emulation.setDeviceMetricsOverride", std::move(metrics));
    Json transparent{{"color", {{"r", 0}, {"g", 0}, {"b", 0}, {"a", 0}}}};
    co_await page("Emulation.setDefaultBackgroundColorOverride", std::move(transparent));
  }
  const Json tree = co_await page("Page.getFrameTree");
  main_frame_id_ = tree["frameTree"]["frame"].value("id", "");
}

asio::awaitable<void> Shell::install_bridge(std::string session) {
  co_await client_->call("Page.enable", Json::object(), session, CALL_LIMIT);
  co_await client_->call("Runtime.enable", Json::object(), session, CALL_LIMIT);
  // The bridge and its binding live in a world of their own: the page shares its document but
  // cannot reach the binding, so it cannot forge a report.
  Json binding{{"name", BRIDGE_BINDING}, {"executionContextName", BRIDGE_WORLD}};
  co_await client_->call("Runtime.addBinding", std::move(binding), session, CALL_LIMIT);
  Json bridge{{"source", std::string(KEY_BRIDGE) + "(\"" + mode_name(opt_.mode) + "\");"},
              {"worldName", BRIDGE_WORLD}};
  co_await client_->call("Page.addScriptToEvaluateOnNewDocument", std::move(bridge), session, CALL_LIMIT);
  // The guard's binding is in the page's world, where the guard takes it before the page runs;
  // its reports carry the token.
  Json guard_binding{{"name", GUARD_BINDING}};
  co_await client_->call("Runtime.addBinding", std::move(guard_binding), session, CALL_LIMIT);
  Json guard{{"source", std::string(PAGE_GUARD) + "(\"" + guard_token_ + "\", " + (refusing() ? "true" : "false") +
                            ", " + shellctl::prompt_refusal_script() + ");"}};
  co_await client_->call("Page.addScriptToEvaluateOnNewDocument", std::move(guard), session, CALL_LIMIT);
  // A kiosk's or offscreen page gets no file chooser (a file input, the file-system pickers):
  // each is cancelled before it opens, and the page sees the person's cancel. A window keeps
  // them for the operator's dashboard (its upload's file input).
  if (opt_.mode != ShellMode::window) {
    Json refuse{{"enabled", true}, {"cancel", true}};
    co_await client_->call("Page.setInterceptFileChooserDialog", std::move(refuse), session, CALL_LIMIT);
  }
  // A kiosk's or offscreen page's dialogs are answered inside the page, before the browser is
  // asked to draw one (which would dim the kiosk for a moment each time).
  if (opt_.mode != ShellMode::window) {
    Json dialog_binding{{"name", shellctl::DIALOG_BINDING}};
    co_await client_->call("Runtime.addBinding", std::move(dialog_binding), session, CALL_LIMIT);
    Json dialogs{{"source", shellctl::dialog_guard_script()}};
    co_await client_->call("Page.addScriptToEvaluateOnNewDocument", std::move(dialogs), session, CALL_LIMIT);
  }
  // window.print opens nothing, except on the dashboard in a window.
  Json print{{"source", shellctl::print_guard_script(opt_.mode == ShellMode::window)}};
  co_await client_->call("Page.addScriptToEvaluateOnNewDocument", std::move(print), session, CALL_LIMIT);
}

asio::awaitable<void> Shell::attach_frame(std::string session) {
  co_await install_bridge(session);
  // A frame of another site has a widget of its own, which the page's focus emulation does not
  // cover: without its own, keys sent while the window has no focus of the desktop's stay out
  // of it even when it holds the focus (seen on a loaded machine, where the window's focus
  // comes late).
  try {
    Json focus{{"enabled", true}};
    co_await client_->call("Emulation.setFocusEmulationEnabled", std::move(focus), session, CALL_LIMIT);
  } catch (const shellctl::DevToolsError&) {
    // a session without the emulation: it takes the keys as the window's focus decides
  }
}

asio::awaitable<Json> Shell::page(const char* method, Json params) {
  if (!client_ || session_id_.empty()) throw DevToolsError(std::string(method) + ": no page session");
  co_return co_await client_->call(method, std::move(params), session_id_, CALL_LIMIT);
}

void Shell::page_detached(const char* method, Json params) {
  asio::co_spawn(
      io_,
      [this, method, params = std::move(params)]() mutable -> asio::awaitable<void> {
        try {
          co_await page(method, std::move(params));
        } catch (const std::exception& e) {
          // A call that nothing waits for: its failure changes nothing; shown when debugging.
          if (std::getenv("VELMORA_SHELL_DEBUG")) std::fprintf(stderr, "%s failed: %s\n", method, e.what());
        }
      },
      asio::detached);
}

std::pair<int, int> Shell::view_size() const {
  if (opt_.mode == ShellMode::offscreen) return {opt_.width, opt_.height};
  if (page_w_ > 0 && page_h_ > 0) return {page_w_, page_h_};
  return {opt_.width, opt_.height};
}

double Shell::device_scale() const {
  if (opt_.scale > 0) return opt_.scale;
  if (opt_.mode != ShellMode::offscreen && page_scale_ > 0) return page_scale_;
  return 1.0;
}

void Shell::quit_task() {
  report_close_ = false;
  if (!browser_) {
    io_.stop();  // no browser (yet, or any more): the loop ends at once
    return;
  }
  close_browser();
}

void Shell::close_browser() {
  if (closing_) return;  // the close already under way ends the process
  // Set before anything else runs: the engine's end that follows the close is no crash.
  closing_ = true;
  asio::co_spawn(io_, finish_close(), asio::detached);
}

asio::awaitable<void> Shell::finish_close() {
  if (client_ && client_->connected()) {
    if (opt_.mode == ShellMode::offscreen) page_detached("Page.stopScreencast");
    try {
      co_await client_->call("Browser.close", Json::object(), {}, 3s);
    } catch (const DevToolsError&) {
      // Chromium often ends before it answers; the exit wait decides
    }
  }
  if (client_) co_await client_->wait_for_exit(5s);
  before_close();
}

void Shell::engine_ended() {
  // During start-up the DevTools call under way fails and ends the start-up (the engine did not
  // start); after a close was asked for, that close ends the process.
  if (!browser_ || closing_) return;
  closing_ = true;
  asio::co_spawn(
      io_,
      [this]() -> asio::awaitable<void> {
        co_await client_->wait_for_exit(5s);
        std::fprintf(stderr, "FATAL: Chromium ended under the shell: it %s\n", how_it_ended(client_->exit_code()).c_str());
        exit_code_ = ENGINE_LOST;
        before_close();
      },
      asio::detached);
}

void Shell::before_close() {
  browser_ = false;
  stop_frames();
  if (sender_) sender_->release();
  io_.stop();
}

void Shell::start_parent_watch() {
  const std::uint32_t pid = opt_.parent_pid;
  std::thread([this, pid] {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (fd < 0) {
      // No such process (or none this user may watch): the shell runs on unwatched. It still
      // ends with the program that started it (the parent-death signal, main.cpp).
      const int error = errno;
      std::fprintf(stderr, "cannot open parent pid %u (error %d); not watching it\n", pid, error);
      return;
    }
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    ::close(fd);
    std::fprintf(stderr, "parent pid %u exited; shutting down\n", pid);
    post_quit();
  }).detach();
}

}  // namespace velmora::shell
