#pragma once
// velmora-shell's engine side: one page in one Chromium, driven over our DevTools Protocol client
// on the shell's UI thread (an Asio loop on the main thread). Everything that crosses threads is
// a task posted to that loop: the standard-input reader posts commands, the parent watch and the
// signal handler post the quit. Commands run one at a time in the order of their lines; events
// of the page become protocol events; in offscreen mode every screencast frame of the view goes
// to the shared-memory frame sender at --fps at most.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "frame_share.h"
#include "frame_stats.h"
#include "options.h"
#include "protocol.h"

namespace velmora::shellctl {
class DevToolsClient;
}

namespace velmora::shell {

namespace asio = boost::asio;

class Shell {
 public:
  explicit Shell(ShellOptions options);
  ~Shell();
  // Runs the shell to its end on the calling thread: the exit code (0 for every orderly stop,
  // 1 when the engine does not start, 2 when the frame sender cannot be set up).
  int run();
  // From any thread: asks the UI thread to stop (the forced close of the browser).
  void post_quit();

 private:
  struct PendingShot {
    std::string path;
    std::int64_t id = -1;
  };
  struct FrameJob {
    std::string png_base64;
    std::int64_t timestamp_us = 0;
    std::optional<PendingShot> shot;
    bool counted = true;  // a real paint (a screencast frame), not a capture for a shot
  };

  asio::awaitable<void> startup();
  asio::awaitable<void> launch_engine();
  void on_devtools_event(const std::string& method, const Json& params, const std::string& session);
  void on_load_end(bool main_frame);
  void on_console(const Json& params);
  void on_binding(const Json& params);
  void on_popup(const Json& info, bool created);
  void on_screencast_frame(const Json& params);
  void browser_gone();

  void enqueue(Json command);
  asio::awaitable<void> drain();
  asio::awaitable<void> execute(const Json& command);
  asio::awaitable<void> navigate(std::string url);
  asio::awaitable<void> shot_capture();
  asio::awaitable<void> start_screencast();
  asio::awaitable<void> fit_client_area();
  asio::awaitable<std::optional<Json>> window_info();

  void quit_task();
  asio::awaitable<void> close_browser();
  void before_close();
  void start_parent_watch();

  void frame_worker();
  void stop_frames();
  void submit(FrameJob job);
  void count_frame();

  std::pair<int, int> view_size() const;
  double device_scale() const;
  asio::awaitable<Json> page(const char* method, Json params = Json::object());
  void page_detached(const char* method, Json params = Json::object());

  ShellOptions opt_;
  asio::io_context& io_;
  std::unique_ptr<shellctl::DevToolsClient> client_;
  std::string target_id_, session_id_, main_frame_id_, main_url_;
  bool browser_ = false, closing_ = false, report_close_ = true, fullscreen_ = false;
  bool page_loaded_ = false, pdf_pages_ = false, gpu_reported_ = false;
  bool fit_client_ = false;  // a titled window whose client area is still to be fitted
  bool fit_wanted_ = false;  // a titled window sized by --width and --height
  int fit_attempts_ = 0;
  int page_w_ = 0, page_h_ = 0;
  double page_scale_ = 0;
  std::deque<Json> queue_;
  bool draining_ = false;
  std::set<std::string> popups_;
  int exit_code_ = 0;
  std::unique_ptr<asio::steady_timer> seconds_timer_;

  // Offscreen: frames, statistics, the pending shot.
  std::unique_ptr<FrameSender> sender_;
  FrameStats stats_;
  std::optional<PendingShot> pending_shot_;
  bool shot_capturing_ = false;
  bool screencast_on_ = false;
  std::chrono::steady_clock::time_point last_ack_{};
  std::unique_ptr<asio::steady_timer> ack_timer_;
  std::mutex frame_mutex_;
  std::condition_variable frame_ready_;
  std::optional<FrameJob> frame_slot_;
  bool frame_stop_ = false;
  std::thread frame_thread_;
};

}  // namespace velmora::shell
