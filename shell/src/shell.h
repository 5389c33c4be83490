#pragma once
// velmora-shell's engine side: one page in one Chromium, driven over our DevTools Protocol client
// on the shell's UI thread (an Asio loop on the main thread). Everything that crosses threads is
// a task posted to that loop: the standard-input reader posts commands, the parent watch and the
// signal handler post the quit. Commands run one at a time in the order of their lines; events
// of the page become protocol events; in offscreen mode every screencast frame of the view goes
// to the shared-memory frame sender at --fps at most.
//
// The class is one object, its concerns in files of their own: shell.cpp the start-up, the
// engine's launch and every road to the end; page_events.cpp the DevTools events of the page
// (loads, errors, console, bridge reports, popups); commands.cpp the command dispatcher;
// frames.cpp the offscreen screencast and shots (decoded off the loop by the FrameWorker).
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "frame_share.h"
#include "frame_stats.h"
#include "frame_worker.h"
#include "options.h"
#include "platform/desktop.h"
#include "protocol.h"

namespace velmora::shellctl {
class DevToolsClient;
class DialogLog;
class FrameAddresses;
}

namespace velmora::shell {

namespace asio = boost::asio;

class Shell {
 public:
  explicit Shell(ShellOptions options);
  ~Shell();
  // Runs the shell to its end on the calling thread: the exit code (0 for every orderly stop,
  // 1 when the engine does not start, 2 when the frame sender cannot be set up, ENGINE_LOST when
  // Chromium ended under the shell).
  int run();
  // From any thread: asks the UI thread to stop (the forced close of the browser).
  void post_quit();

 private:
  static constexpr std::chrono::seconds CALL_LIMIT{10};   // one DevTools exchange
  static constexpr std::chrono::seconds START_LIMIT{30};  // the engine's first page
  static constexpr std::chrono::seconds RECOVERY_PAUSE{5};  // between two loads after crashes
  static constexpr std::chrono::seconds FIT_LIMIT{10};      // a window's new size reaching the page
  static constexpr int MAX_FITS = 3;
  // The exit code when Chromium ended under the shell (killed, crashed) without a close asked
  // for; 0 is every orderly stop, 1 a failed start, 2 a frame sender that cannot be set up.
  static constexpr int ENGINE_LOST = 3;

  // ---- start-up and the roads to the end (shell.cpp)
  asio::awaitable<void> startup();
  asio::awaitable<void> launch_engine();
  // A monitor-covering window on X: placed on exactly its monitor (cover_).
  asio::awaitable<void> cover_monitor();
  // The page's domains, the bridge (in its own world, with its binding) and the page guard on
  // one session (the page's or a frame's).
  asio::awaitable<void> install_bridge(std::string session);
  // A frame of another site: the bridge on its session, and the focus emulation the page's does
  // not cover.
  asio::awaitable<void> attach_frame(std::string session);
  void quit_task();
  // The close of the browser (once; later calls find it under way) and its end.
  void close_browser();
  asio::awaitable<void> finish_close();
  void before_close();
  // The DevTools connection ended: Chromium ended. Unless a close was asked for, it was killed
  // or crashed under the shell, which then ends with ENGINE_LOST, never as an orderly stop.
  void engine_ended();
  void start_parent_watch();
  // One call on the page's session within the call limit; one whose failure nothing waits for.
  asio::awaitable<Json> page(const char* method, Json params = Json::object());
  void page_detached(const char* method, Json params = Json::object());
  std::pair<int, int> view_size() const;
  double device_scale() const;

  // ---- events of the page (page_events.cpp)
  void on_devtools_event(const std::string& method, const Json& params, const std::string& session);
  void on_load_end(bool main_frame);
  void on_console(const Json& params);
  // A report of the bridge or of the page guard; `top` when it came from the top page's session.
  void on_binding(const Json& params, bool top);
  // An edit command the bridge's menu chose ("undo" ... "selectAll"), run in the focused field.
  void edit_command(const std::string& command);
  void on_popup(const Json& info, bool created);
  // A dialog of the page (of any of its frames): answered at once and reported, except on the
  // dashboard in a window, where the operator answers it.
  void on_dialog(const Json& params);
  // A dialog the page's dialog script answered in a frame (kiosk and offscreen), from its report.
  void on_dialog_report(const Json& params);
  // Writes a "dialog" event; `more` repeats of its kind since the last one ("repeats").
  void write_dialog(const Json& dialog, std::size_t more);
  // A kiosk's or offscreen page is refused what would hand its address to the desktop or raise a
  // dialog of the browser's own (a window keeps the browser's own for the operator's dashboard).
  bool refusing() const { return opt_.mode != ShellMode::window; }
  // A request the browser refused without telling the page's scripts (an address of a scheme
  // that is not the page's own, a 401's sign-in), counted by what and origin; `more` repeats.
  void write_refusal(const Json& refusal, std::size_t more);
  // The operator's dashboard in a window keeps the browser's own dialogs, print and downloads.
  bool operator_page(const std::string& url) const;
  // Downloads as the main document at `url` may have them: refused outside the operator's page.
  void allow_downloads(bool allowed);
  // The page's target closed (its window went away) while the engine runs.
  void page_closed();
  // Loads `url` in the page; a load that fails at once is a "load_error".
  asio::awaitable<void> navigate(std::string url);
  // One "load_error" per failed main-document load (`load` the engine's loader id, which
  // Page.navigate and the network events share).
  void load_failed(const std::string& load, const std::string& error, const std::string& url);
  // The page's renderer crashed: reported, and the page loaded again.
  void renderer_crashed();

  // ---- commands (commands.cpp)
  void enqueue(Json command);
  asio::awaitable<void> drain();
  asio::awaitable<void> execute(const Json& command);
  // A titled window sized by --width and --height: its outer size set so that the page, now
  // `inner` big, gets exactly that client area, and waited for until the page has it. At most
  // MAX_FITS fits, one at a time; none once one did not land within FIT_LIMIT.
  asio::awaitable<void> fit_client_area(std::pair<int, int> inner);
  // Waits while a fit runs.
  asio::awaitable<void> fit_settled();
  asio::awaitable<std::pair<int, int>> inner_size();
  asio::awaitable<std::optional<Json>> window_info();

  // ---- offscreen frames and shots (frames.cpp)
  asio::awaitable<void> start_screencast();
  void on_screencast_frame(const Json& params);
  asio::awaitable<void> shot_capture();
  void count_frame();
  void stop_frames();

  ShellOptions opt_;
  asio::io_context& io_;
  const std::string guard_token_;  // what the page guard's reports carry (page_scripts.h)
  std::unique_ptr<shellctl::DevToolsClient> client_;
  std::unique_ptr<platform::KeepInFront> keeper_;
  // The page's dialogs as events: the first of a kind (type and origin) at once, its repeats
  // counted into one event per interval.
  std::unique_ptr<shellctl::DialogLog> dialogs_;  // a kiosk's on X: its browser's own windows put away
  std::unique_ptr<shellctl::DialogLog> refusals_;  // write_refusal's repeat counting
  std::unique_ptr<shellctl::FrameAddresses> frame_addresses_;  // what asked for an address
  std::string target_id_, session_id_, main_frame_id_, main_url_;
  std::shared_ptr<const std::set<std::string>> frame_sessions_;  // the page's frames of other sites
  bool browser_ = false, closing_ = false, report_close_ = true, fullscreen_ = false;
  bool page_loaded_ = false, pdf_pages_ = false, gpu_reported_ = false;
  std::optional<platform::Rect> cover_;  // the monitor a covering window is to cover
  bool fit_wanted_ = false;  // a titled window sized by --width and --height
  bool fitting_ = false;     // a fit is waiting for the page to take its size
  int fit_attempts_ = 0;
  int page_w_ = 0, page_h_ = 0;
  double page_scale_ = 0;
  std::deque<Json> queue_;
  bool draining_ = false;
  std::set<std::string> popups_;
  bool downloads_allowed_ = false;
  std::string main_document_, main_document_url_;  // the main frame's document request under way
  std::deque<std::string> failed_loads_;            // the last loads reported as failed
  std::chrono::steady_clock::time_point last_recovery_{};
  std::unique_ptr<asio::steady_timer> recovery_timer_;
  int exit_code_ = 0;
  std::unique_ptr<asio::steady_timer> seconds_timer_;

  // Offscreen: the sender, the worker that feeds it, statistics, the pending shot.
  std::unique_ptr<FrameSender> sender_;
  std::unique_ptr<FrameWorker> frames_;
  FrameStats stats_;
  std::optional<PendingShot> pending_shot_;
  bool shot_capturing_ = false;
  bool screencast_on_ = false;
  std::chrono::steady_clock::time_point last_ack_{};
  std::unique_ptr<asio::steady_timer> ack_timer_;
};

}  // namespace velmora::shell
