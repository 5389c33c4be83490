#include "shellctl/cef_control.h"

#include <unistd.h>

#include <array>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <set>

#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "core/text.h"
#include "platform/child_process.h"
#include "platform/monitors.h"
#include "shellctl/logged_text.h"

namespace velmora::shellctl {

namespace {

const std::set<std::string> kGestureActions = {"navigate_forward", "navigate_back", "next_slide", "prev_slide",
                                               "escape",           "dial_up",       "dial_down"};

constexpr const char* kZoomScript =
    "(function(z){var p=location.pathname;var manager=p==='/kiosk'||p==='/kiosk/'||p.indexOf('/ui/pages/')===0||"
    "p.indexOf('/ui/studio/')===0;document.documentElement.style.zoom=manager?'':z;"
    "document.documentElement.style.backgroundColor='#000';})(";

double round2(double v) { return std::round(v * 100.0) / 100.0; }

// A plain decimal that always shows a fraction: 1 -> "1.0", 1.25 -> "1.25".
std::string plain_decimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15g", v);
  std::string s(buf);
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

// The op's fields, built outside the coroutines (g++ 12 mis-compiles braced JSON with string
// literals inside a coroutine body).
Json fields1(const std::string& k, Json v) {
  Json o = Json::object();
  o[k] = std::move(v);
  return o;
}
Json fields2(const std::string& k1, Json v1, const std::string& k2, Json v2) {
  Json o = fields1(k1, std::move(v1));
  o[k2] = std::move(v2);
  return o;
}

bool truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get<std::string>().empty();
  return !v.empty();
}

Json member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? Json(nullptr) : *it;
}

// `pid` followed by its child processes (from /proc: every thread's list of children).
std::vector<pid_t> process_and_children(pid_t pid) {
  std::vector<pid_t> out{pid};
  std::error_code ec;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream in(task.path() / "children");
    for (pid_t child = 0; in >> child;) out.push_back(child);
  }
  return out;
}

std::string as_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "None";
  return v.dump();
}

}  // namespace

// One shell process and its two pipes on the loop. The reader holds it until the output ends.
struct CefControl::Run {
  std::unique_ptr<platform::ChildProcess> proc;
  std::unique_ptr<asio::posix::stream_descriptor> in, out;
  std::unique_ptr<AsyncMutex> write_lock;
  bool output_done = false;
  bool exited() {
    return output_done || !in || !in->is_open() || proc->wait_for_exit(std::chrono::milliseconds(0)).has_value();
  }
};

struct CefControl::Slot {
  explicit Slot(asio::any_io_executor ex, std::shared_ptr<Run> r) : done(std::move(ex)), run(std::move(r)) {}
  AsyncEvent done;
  std::optional<Json> reply;
  std::optional<std::string> failure;
  std::shared_ptr<Run> run;  // the process the command went to
};

CefControl::CefControl(asio::any_io_executor ex, CefOptions options)
    : ex_(ex), options_(std::move(options)), log_(get_logger("edge.cef_control")), ready_(ex) {}

CefControl::~CefControl() {
  if (proc_ && proc_->proc) proc_->proc->signal(SIGKILL);
}

std::vector<std::string> CefControl::shell_arguments(const StartRequest& r,
                                                     const std::optional<std::array<int, 4>>& placement) const {
  const auto exe = options_.shell_exe.string();
  const auto size = r.window_size.value_or(std::pair{1920, 1080});
  std::vector<std::string> a = {exe,
                                std::string("--mode=") + (r.kiosk_mode ? "kiosk" : "window"),
                                "--url=" + r.content_url,
                                "--cache=" + (options_.shell_cache / options_.profile_name).string(),
                                "--width=" + std::to_string(size.first),
                                "--height=" + std::to_string(size.second),
                                "--parent-pid=" + std::to_string(::getpid())};
  if (r.screen_position) {
    a.push_back("--x=" + std::to_string(r.screen_position->first));
    a.push_back("--y=" + std::to_string(r.screen_position->second));
  }
  if (placement) {
    const auto& p = *placement;
    a.push_back("--placement=" + std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]) + "," +
                std::to_string(p[3]));
  }
  if (r.device_scale) a.push_back("--scale=" + plain_decimal(*r.device_scale));
  if (r.window_state == "maximized" || r.window_state == "fullscreen") a.push_back("--state=" + *r.window_state);
  a.push_back(std::string("--app-id=") + kAppId);
  a.push_back("--relaunch-cmd=" + options_.relaunch_command);
  a.push_back("--relaunch-name=Velmora");
  a.push_back("--relaunch-icon=" + exe + ",-101");
  return a;
}

Task<void> CefControl::start_placed(StartRequest r, std::optional<std::array<int, 4>> placement) {
  zoom_level_ = round2(r.zoom_level);
  kiosk_mode_ = r.kiosk_mode;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(options_.shell_exe, ec)) {
    throw FileNotFoundError("velmora-shell not found at " + options_.shell_exe.string() +
                            ". From source, run tools\\build_shell first.");
  }
  std::filesystem::create_directories(options_.shell_cache / options_.profile_name);
  const auto argv = shell_arguments(r, placement);
  ready_.clear();

  platform::ChildOptions co;
  co.stdin_pipe = true;
  co.merge_stderr = true;
  co.cwd = options_.shell_exe.parent_path();
  auto run = std::make_shared<Run>();
  run->proc = std::make_unique<platform::ChildProcess>(argv, co);
  run->in = std::make_unique<asio::posix::stream_descriptor>(ex_, run->proc->release_stdin_fd());
  run->out = std::make_unique<asio::posix::stream_descriptor>(ex_, run->proc->release_stdout_fd());
  run->write_lock = std::make_unique<AsyncMutex>(ex_);
  proc_ = run;
  running_ = true;
  asio::co_spawn(ex_, read(run), asio::detached);

  if (!co_await ready_.wait_for(options_.ready_timeout)) {
    co_await stop();
    throw ShellError("velmora-shell did not load " + r.content_url + " within " +
                     std::to_string(options_.ready_timeout.count() / 1000) + "s");
  }
  if (!running_) throw ShellError("velmora-shell exited while loading " + r.content_url);
  co_await apply_zoom();
  log_->info("Shell started ({}): {} (viewport {}x{})", r.kiosk_mode ? "kiosk" : "window", r.content_url, viewport_w_,
             viewport_h_);
}

Task<bool> CefControl::wait_exit(Run& run, std::chrono::milliseconds limit) {
  // Awaited on the pidfd: the loop runs on while the shell ends.
  const auto code = co_await run.proc->async_wait_for_exit(limit);
  co_return code.has_value() || run.proc->reaped();
}

Task<void> CefControl::stop() {
  running_ = false;
  stopping_ = true;
  auto run = proc_;
  std::exception_ptr os_failure;
  try {
    if (run && !run->proc->reaped()) {
      try {
        co_await send("quit", Json::object(), options_.stop_timeout);
      } catch (const std::exception&) {
        // a shell that does not answer "quit" is ended below
      }
      if (!co_await wait_exit(*run, options_.stop_timeout)) {
        run->proc->signal(SIGKILL);
        co_await wait_exit(*run, std::chrono::hours(1));
      }
    }
    log_->info("Shell stopped");
  } catch (...) {
    os_failure = std::current_exception();
  }
  proc_.reset();
  stopping_ = false;
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& [id, slot] : pending) {
    if (!slot->done.is_set()) {
      slot->failure = "shell stopped";
      slot->done.set();
    }
  }
  if (os_failure) std::rethrow_exception(os_failure);
}

Task<Json> CefControl::send(const std::string& op, Json fields, std::optional<std::chrono::milliseconds> timeout) {
  auto run = proc_;
  if (!run || run->exited()) throw ShellError("shell is not running");
  const std::int64_t id = next_id_++;
  auto slot = std::make_shared<Slot>(ex_, run);
  pending_[id] = slot;
  struct Remove {
    CefControl* self;
    std::int64_t id;
    ~Remove() { self->pending_.erase(id); }
  } remove{this, id};

  Json cmd = Json::object();
  cmd["id"] = id;
  cmd["op"] = op;
  for (auto& [k, v] : fields.items()) cmd[k] = v;
  // ensure_ascii: every character outside ASCII goes as a \u escape, so the line is plain ASCII.
  std::string line = cmd.dump(-1, ' ', true, Json::error_handler_t::replace) + "\n";
  {
    auto guard = co_await run->write_lock->lock();
    // One whole line per write under the lock, so lines of different commands never mix.
    boost::system::error_code ec;
    co_await asio::async_write(*run->in, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) throw OsError("cannot write to velmora-shell: " + ec.message());
  }
  co_await slot->done.wait_for(timeout.value_or(options_.reply_timeout));
  if (slot->failure) throw ShellError(*slot->failure);
  if (!slot->reply) throw ShellTimeout();
  const Json& reply = *slot->reply;
  if (member(reply, "ok") == Json(true)) co_return reply;
  const Json err = member(reply, "error");
  if (err.is_string() && !err.get<std::string>().empty()) throw ShellError(err.get<std::string>());
  throw ShellError(op + " failed");
}

Task<void> CefControl::read(std::shared_ptr<Run> run) {
  std::string buffer;
  std::array<char, 8192> chunk;
  bool skipping = false;  // inside a line longer than kMaxShellLine
  for (;;) {
    boost::system::error_code ec;
    const std::size_t got =
        co_await run->out->async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    std::string_view data(chunk.data(), got);
    if (skipping) {
      const auto nl = data.find('\n');
      if (nl == std::string_view::npos) continue;
      data.remove_prefix(nl + 1);
      skipping = false;
    }
    buffer.append(data);
    std::size_t start = 0;
    for (std::size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
      handle_line(run, buffer.substr(start, nl - start));
    }
    buffer.erase(0, start);
    if (buffer.size() > kMaxShellLine) {
      // The rest of this line is dropped as it arrives; the reader goes on with the next one.
      log_->debug("shell[{}]: skipped a line longer than {} bytes", options_.profile_name, kMaxShellLine);
      buffer.clear();
      skipping = true;
    }
  }
  if (!buffer.empty() && !skipping) handle_line(run, buffer);
  output_ended(run);
}

void CefControl::output_ended(const std::shared_ptr<Run>& run) {
  run->output_done = true;
  run->out->close();
  if (run->in) run->in->close();
  if (run != proc_) return;  // an earlier process: the current run is none of its business
  if (running_ && !stopping_) {
    log_->warn("Shell ({}) exited on its own", options_.profile_name);
    handle_user_close();
  }
  // Commands still waiting on this shell can get no reply any more: fail them now, not after
  // their own waits (during a stop as stop itself would).
  for (auto& [id, slot] : pending_) {
    if (slot->run == run && !slot->done.is_set()) {
      slot->failure = stopping_ ? "shell stopped" : "shell is not running";
      slot->done.set();
    }
  }
  ready_.set();
}

void CefControl::handle_line(const std::shared_ptr<Run>& run, std::string raw) {
  std::string line = utf8_with_replacements(raw);
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  if (line.empty()) return;
  Json obj;
  try {
    obj = Json::parse(line);
  } catch (const std::exception&) {
    log_->debug("shell[{}]: {}", options_.profile_name, line);
    return;
  }
  if (!obj.is_object()) {
    log_->debug("shell[{}]: {}", options_.profile_name, line);
    return;
  }
  if (obj.contains("id")) {
    const Json& idv = obj["id"];
    if (!idv.is_number_integer()) return;
    auto it = pending_.find(idv.get<std::int64_t>());
    if (it != pending_.end() && it->second->run == run && !it->second->done.is_set()) {
      it->second->reply = std::move(obj);
      it->second->done.set();
    }
    return;
  }
  if (run != proc_) return;  // events of an earlier process change nothing of this run
  handle_event(obj);
}

void CefControl::handle_event(const Json& e) {
  const Json name = member(e, "event");
  if (!name.is_string()) return;
  const std::string ev = name.get<std::string>();
  const auto& p = options_.profile_name;
  if (ev == "ready") {
    const Json w = member(e, "width"), h = member(e, "height");
    if (w.is_number() && truthy(w)) viewport_w_ = static_cast<int>(w.get<double>());
    if (h.is_number() && truthy(h)) viewport_h_ = static_cast<int>(h.get<double>());
    ready_.set();
  } else if (ev == "closed") {
    handle_user_close();
  } else if (ev == "load_error") {
    log_->error("Shell page failed to load: {} ({})", as_text(member(e, "error")), as_text(member(e, "url")));
  } else if (ev == "console") {
    const Json lv = member(e, "level");
    const int level = lv.is_number() ? static_cast<int>(lv.get<double>()) : 0;
    const Json tv = member(e, "text");
    const std::string text = truthy(tv) ? as_text(tv) : "";
    if (text.rfind("__vq:time ", 0) == 0) {
      log_->info("page[{}] {}", p, text.substr(10));
    } else if (level >= 2) {
      log_->warn("page[{}] {} ({}:{})", p, text, as_text(member(e, "source")), as_text(member(e, "line")));
    } else {
      log_->debug("page[{}] {} ({}:{})", p, text, as_text(member(e, "source")), as_text(member(e, "line")));
    }
  } else if (ev == "gpu") {
    const std::string r = as_text(member(e, "renderer"));
    std::string lower = r;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("swiftshader") != std::string::npos || r == "none") {
      log_->error("GPU renderer ({}): {}", p, r);
    } else {
      log_->info("GPU renderer ({}): {}", p, r);
    }
  } else if (ev == "permission") {
    log_->warn("shell[{}] {} permission refused for {}: {}", p, as_text(member(e, "kind")),
               as_text(member(e, "origin")), as_text(member(e, "why")));
  } else if (ev == "dialog") {
    const bool accepted = truthy(member(e, "accepted"));
    const std::string type = as_text(member(e, "type"));
    const Json& repeats = member(e, "repeats");
    const std::string more = repeats.is_number_unsigned() && repeats.get<std::uint64_t>() > 0
                                 ? "; " + std::to_string(repeats.get<std::uint64_t>()) + " more like it in the last 10 s"
                                 : "";
    log_->warn("shell[{}] page dialog answered at once ({}, {}) on {}: {}{}", p, type,
               type == "beforeunload" ? "left" : accepted ? "accepted" : "declined", bounded(as_text(member(e, "url"))),
               Json(bounded(as_text(member(e, "text")))).dump(-1, ' ', false, Json::error_handler_t::replace), more);
  } else if (ev == "download") {
    log_->warn("shell[{}] download refused: {} from {}", p, as_text(member(e, "file")), as_text(member(e, "url")));
  } else if (ev == "capabilities") {
    log_->debug("shell[{}] page capabilities: pdf={}", p, as_text(member(e, "pdf")));
  } else if (ev == "started") {
    log_->debug("shell[{}] pid {}", p, as_text(member(e, "pid")));
  }
}

void CefControl::handle_user_close() {
  if (stopping_ || !running_) return;
  running_ = false;
  if (!on_user_close_) {
    log_->info("Window closed by operator (server keeps running)");
    return;
  }
  log_->info("Window closed by operator - shutting down");
  try {
    on_user_close_();
  } catch (const std::exception& e) {
    log_->error("User-close handler failed: {}", e.what());
  }
}

// ---- window operations ----

Task<void> CefControl::apply_zoom() {
  if (!running_) co_return;
  try {
    co_await send("eval", fields1("js", std::string(kZoomScript) + plain_decimal(zoom_level_) + ")"));
  } catch (const std::exception& e) {
    log_->debug("apply_zoom: {}", e.what());
  }
}

Task<double> CefControl::zoom_in() {
  zoom_level_ = round2(std::min(2.5, zoom_level_ + 0.1));
  co_await apply_zoom();
  co_return zoom_level_;
}

Task<double> CefControl::zoom_out() {
  zoom_level_ = round2(std::max(0.5, zoom_level_ - 0.1));
  co_await apply_zoom();
  co_return zoom_level_;
}

Task<bool> CefControl::navigate(std::string url) {
  if (!running_) co_return false;
  ready_.clear();
  try {
    co_await send("navigate", fields1("url", url));
    if (!co_await ready_.wait_for(options_.ready_timeout)) throw ShellTimeout();
    // The end of the shell's output also ends the wait: a shell that died after taking the
    // command loaded nothing.
    if (!running_) throw ShellError("velmora-shell exited while loading " + url);
  } catch (const std::exception& e) {
    log_->error("Navigate failed: {}", e.what());
    co_return false;
  }
  co_await apply_zoom();
  log_->info("Shell navigated: {} (viewport {}x{})", url, viewport_w_, viewport_h_);
  co_return true;
}

Task<void> CefControl::click(double x, double y) {
  if (!running_) co_return;
  try {
    const Json reply = co_await send("click", fields2("x", x, "y", y));
    auto px = [&](const char* k) {
      const Json v = member(reply, k);
      return v.is_number() ? static_cast<int>(v.get<double>()) : -1;
    };
    log_->info("Click at ({}, {}) [norm: {:.3f}, {:.3f}]", px("x"), px("y"), x, y);
  } catch (const std::exception& e) {
    log_->error("Click dispatch error: {}", e.what());
  }
}

Task<void> CefControl::move_cursor(double x, double y) {
  if (!running_) co_return;
  try {
    co_await send("move", fields2("x", x, "y", y));
    move_fault_logged_ = false;
  } catch (const std::exception& e) {
    if (!move_fault_logged_) {
      move_fault_logged_ = true;
      log_->error("Cursor move refused by the {} shell: {}", options_.profile_name, e.what());
    }
  }
}

Task<void> CefControl::execute_gesture_action(std::string action) {
  if (!running_) co_return;
  if (!kGestureActions.contains(action)) {
    log_->warn("Unknown gesture action: {}", action);
    co_return;
  }
  try {
    co_await send("gesture", fields1("action", action));
    log_->info("Gesture action: {}", action);
  } catch (const std::exception& e) {
    log_->error("Gesture action error: {}", e.what());
  }
}

Task<bool> CefControl::minimize_os_window() {
  if (!running_) co_return false;
  try {
    co_await send("minimize");
    co_return true;
  } catch (const std::exception& e) {
    log_->warn("Could not minimise the window: {}", e.what());
    co_return false;
  }
}

Task<bool> CefControl::restore_os_window() {
  if (!running_) co_return false;
  try {
    co_await send("restore");
    co_return true;
  } catch (const std::exception& e) {
    log_->warn("Could not restore the window: {}", e.what());
    co_return false;
  }
}

Task<void> CefControl::minimize() { co_await minimize_os_window(); }

Task<void> CefControl::fullscreen() {
  if (!kiosk_mode_) {
    log_->warn("fullscreen() on a titled window is not supported by the shell; relaunch in kiosk mode instead");
  }
  co_return;
}

Task<void> CefControl::bring_to_front() {
  if (!running_) co_return;
  asio::steady_timer pause(ex_);
  for (int attempt = 1; attempt <= 5; ++attempt) {
    try {
      const Json reply = co_await send("front");
      if (member(reply, "front") == Json(true)) {
        log_->info("Shell window is in front (attempt {})", attempt);
        co_return;
      }
    } catch (const std::exception& e) {
      log_->error("Could not raise the window: {}", e.what());
      co_return;
    }
    pause.expires_after(options_.raise_pause);
    co_await pause.async_wait(asio::use_awaitable);
  }
  log_->error("COULD NOT raise the window to the front after 5 attempts; it is probably behind the dashboard");
}

Task<std::optional<WindowBoundsInfo>> CefControl::window_bounds() {
  if (!running_) co_return std::nullopt;
  try {
    const Json r = co_await send("bounds");
    WindowBoundsInfo b;
    b.left = json_at(r, "left").get<int>();
    b.top = json_at(r, "top").get<int>();
    b.width = json_at(r, "width").get<int>();
    b.height = json_at(r, "height").get<int>();
    b.windowState = json_at(r, "windowState").get<std::string>();
    co_return b;
  } catch (const std::exception& e) {
    log_->debug("Could not read window bounds: {}", e.what());
    co_return std::nullopt;
  }
}

Task<std::optional<std::string>> CefControl::window_monitor() {
  if (!running_ || !proc_ || !proc_->proc) co_return std::nullopt;
  std::string error;
  try {
    // The window belongs to the engine the shell started, its child process here (on Windows
    // the shell's own process owns it): the shell and its children are asked, in that order.
    for (const pid_t pid : process_and_children(proc_->proc->pid())) {
      if (auto screen = platform::monitor_for_pid(pid)) co_return screen;
    }
    co_return std::nullopt;
  } catch (const std::exception& e) {
    error = e.what();
  }
  log_->warn("Could not read which screen the window is on: {}", error);
  co_return std::nullopt;
}

Task<bool> CefControl::is_healthy() {
  if (!running_) co_return false;
  try {
    co_await send("ping", Json::object(), options_.ping_timeout);
    co_return true;
  } catch (const std::exception&) {
    running_ = false;
    co_return false;
  }
}

Task<std::optional<std::string>> CefControl::pick_file(std::string folder, std::string title,
                                                      std::string filter_label, std::string filter_spec) {
  if (!running_) throw ShellError("the dashboard window is not running, so there is no window to own a file dialog");
  Json fields = fields2("folder", folder, "title", title);
  fields["filter_label"] = filter_label;
  fields["filter"] = filter_spec;
  const Json reply = co_await send("pickfile", std::move(fields), options_.pick_timeout);
  if (member(reply, "cancelled") == Json(true)) co_return std::nullopt;
  const Json path = member(reply, "path");
  if (!path.is_string()) throw ShellError("pickfile failed");
  co_return path.get<std::string>();
}

}  // namespace velmora::shellctl
