#include "shellctl/devtools_client.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/atomic_file.h"
#include "core/logging.h"
#include "platform/child_process.h"

namespace velmora::shellctl {
namespace {

namespace fs = std::filesystem;

// How long the end of Chromium's helpers is awaited once its group was killed (they end within
// milliseconds; the limit only bounds a wedged one).
constexpr std::chrono::milliseconds GROUP_END_LIMIT{2000};

}  // namespace

DevToolsClient::DevToolsClient(asio::any_io_executor ex)
    : ex_(std::move(ex)), to_browser_(ex_), from_browser_(ex_) {}

DevToolsClient::~DevToolsClient() {
  *alive_ = false;
  // Callers still waiting resume with "connection closed" and touch nothing of this object.
  fail_all();
  boost::system::error_code ignored;
  to_browser_.close(ignored);
  from_browser_.close(ignored);
  kill_and_reap();
}

void DevToolsClient::launch(const BrowserProcessOptions& options) {
  if (pid_ > 0) throw Error("DevTools client already runs a browser; stop it first");
  // A browser that ends while a command is on its way must give EPIPE, not end this program.
  platform::ignore_sigpipe();
  const std::string program = platform::find_program(options.program);
  if (program.empty()) throw Error("not found: " + options.program + " (install the chromium package)");
  fs::create_directories(options.user_data_dir);

  std::vector<std::string> args{program};
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  if (options.headless) args.push_back("--headless=new");
  args.push_back("--remote-debugging-pipe");
  args.push_back("--user-data-dir=" + options.user_data_dir.string());
  bool app_window = false;
  for (const auto& s : options.switches) {
    args.push_back(s);
    app_window = app_window || s.rfind("--app=", 0) == 0;
  }
  // An app window opens its own page; a first address besides it would open a second,
  // ordinary browser window.
  if (!app_window && !options.first_url.empty()) args.push_back(options.first_url);

  int in_pipe[2], out_pipe[2];  // in: we write, the child reads on 3; out: the child writes on 4
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw Error(std::string("DevTools pipe: ") + std::strerror(errno));
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    throw Error(std::string("DevTools pipe: ") + std::strerror(errno));
  }
  const int child_in = in_pipe[0], our_out = in_pipe[1];
  const int our_in = out_pipe[0], child_out = out_pipe[1];
  platform::ChildOptions child;
  // Its own group (its helpers end with it), the parent-death signal (it dies with this
  // program), the pipe pair on 3 and 4, and its chatty error stream in a file of the profile.
  child.own_process_group = true;
  child.parent_death_signal = SIGKILL;
  child.extra_fds = {{3, child_in}, {4, child_out}};
  child.stdout_path = child.stderr_path = options.user_data_dir / "chromium.log";
  // A crash of the kiosk's browser (a kill too) would leave a minidump under the home's
  // ~/.config/chromium for good: it goes to the profile instead, and goes with the browser.
  crash_dumps_ = options.user_data_dir / "Crash Reports";
  remove_crash_dumps();
  for (const auto& [name, value] : options.env) child.env[name] = value;
  child.env["BREAKPAD_DUMP_LOCATION"] = crash_dumps_.string();
  try {
    child_ = std::make_unique<platform::ChildProcess>(args, child);
  } catch (const std::exception& e) {
    for (int fd : {child_in, child_out, our_in, our_out}) ::close(fd);
    throw Error(std::string("could not start ") + program + ": " + e.what());
  }
  ::close(child_in);
  ::close(child_out);
  const pid_t pid = child_->pid();
  pid_ = pid;
  exited_ = false;
  to_browser_.assign(our_out);
  from_browser_.assign(our_in);
  connected_ = true;
  asio::co_spawn(ex_, read_loop(), asio::detached);
}

asio::awaitable<void> DevToolsClient::read_loop() {
  auto alive = alive_;
  std::string buffer;
  char chunk[65536];
  for (;;) {
    boost::system::error_code ec;
    const size_t n = co_await from_browser_.async_read_some(
        asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (!*alive) co_return;
    if (ec) break;
    buffer.append(chunk, n);
    size_t start = 0;
    for (size_t nul; (nul = buffer.find('\0', start)) != std::string::npos; start = nul + 1) {
      dispatch(buffer.substr(start, nul - start));
      if (!*alive) co_return;
    }
    buffer.erase(0, start);
  }
  connected_ = false;
  fail_all();
  if (on_disconnect_) {
    auto handler = std::move(on_disconnect_);
    handler();
  }
}

void DevToolsClient::dispatch(const std::string& text) {
  Json message = Json::parse(text, nullptr, false);
  if (!message.is_object()) return;
  if (message.contains("id")) {
    if (!message["id"].is_number_integer()) return;
    const auto it = calls_.find(message["id"].get<long>());
    if (it == calls_.end()) return;  // the caller gave up on it (time limit)
    it->second->message = std::move(message);
    it->second->timer.cancel();
    calls_.erase(it);
    return;
  }
  const std::string method = message.value("method", "");
  const std::string session = message.value("sessionId", "");
  for (auto it = waits_.begin(); it != waits_.end();) {
    if ((*it)->method == method && (*it)->session_id == session) {
      (*it)->pending.message = message;
      (*it)->pending.timer.cancel();
      it = waits_.erase(it);
    } else {
      ++it;
    }
  }
  const Json params = message.value("params", Json::object());
  auto handlers = handlers_;  // a handler may add another
  for (auto& h : handlers) {
    try {
      h(method, params, session);
    } catch (const std::exception& e) {
      // A listener's fault (an event with a field of an unexpected type) is its own: the
      // connection reads on, or every later answer would be lost.
      get_logger("edge.browser_control")->warn("DevTools event {} not handled: {}", method, e.what());
    }
  }
}

void DevToolsClient::fail_all() {
  for (auto& [id, pending] : calls_) {
    pending->closed = true;
    pending->timer.cancel();
  }
  calls_.clear();
  for (auto& w : waits_) {
    w->pending.closed = true;
    w->pending.timer.cancel();
  }
  waits_.clear();
}

asio::awaitable<Json> DevToolsClient::call(std::string_view method_name, Json params,
                                           std::string session_id, Millis limit) {
  const std::string method(method_name);
  if (!connected_) throw DevToolsError(method + ": connection closed");
  const long id = next_id_++;
  Json message{{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!session_id.empty()) message["sessionId"] = session_id;
  auto pending = std::make_shared<Pending>(ex_);
  pending->timer.expires_after(limit);
  calls_[id] = pending;
  out_queue_.push_back(message.dump() + std::string(1, '\0'));
  if (!writing_) asio::co_spawn(ex_, write_loop(), asio::detached);

  boost::system::error_code ec;
  co_await pending->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (pending->message) {
    const Json& answer = *pending->message;
    if (answer.contains("error")) {
      throw DevToolsError(method + ": " + answer["error"].value("message", answer["error"].dump()));
    }
    co_return answer.value("result", Json::object());
  }
  if (pending->closed) throw DevToolsError(method + ": connection closed");
  calls_.erase(id);
  throw DevToolsError(method + ": timed out after " + std::to_string(limit.count()) + " ms");
}

asio::awaitable<void> DevToolsClient::write_loop() {
  auto alive = alive_;
  writing_ = true;
  while (!out_queue_.empty()) {
    const std::string data = std::move(out_queue_.front());
    out_queue_.erase(out_queue_.begin());
    boost::system::error_code ec;
    co_await asio::async_write(to_browser_, asio::buffer(data),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (!*alive) co_return;
    if (ec) {
      out_queue_.clear();
      break;  // the reader sees the end of the connection and fails what waits
    }
  }
  writing_ = false;
}

std::shared_ptr<DevToolsClient::EventWait> DevToolsClient::arm_event(std::string method,
                                                                     std::string session_id) {
  auto wait = std::make_shared<EventWait>(ex_, std::move(method), std::move(session_id));
  if (!connected_) wait->pending.closed = true;
  else waits_.push_back(wait);
  return wait;
}

void DevToolsClient::end_waits(const std::string& session_id, const std::string& reason) {
  for (auto it = waits_.begin(); it != waits_.end();) {
    if ((*it)->session_id == session_id) {
      (*it)->failure = reason;
      (*it)->pending.closed = true;
      (*it)->pending.timer.cancel();
      it = waits_.erase(it);
    } else {
      ++it;
    }
  }
}

asio::awaitable<Json> DevToolsClient::wait_event(std::shared_ptr<EventWait> wait, Millis limit) {
  if (!wait->pending.message && !wait->pending.closed) {
    wait->pending.timer.expires_after(limit);
    boost::system::error_code ec;
    co_await wait->pending.timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (wait->pending.message) co_return wait->pending.message->value("params", Json::object());
  if (!wait->failure.empty()) throw DevToolsError(wait->method + ": " + wait->failure);
  if (wait->pending.closed) throw DevToolsError(wait->method + ": connection closed");
  std::erase(waits_, wait);
  throw DevToolsError(wait->method + ": no event within " + std::to_string(limit.count()) + " ms");
}

asio::awaitable<bool> DevToolsClient::wait_for_exit(Millis limit) {
  if (!child_) co_return true;
  const auto code = co_await child_->async_wait_for_exit(limit);
  if (!code) {
    kill_and_reap();
    co_return false;
  }
  exit_code_ = code;
  // Helpers left in its group are killed, and their end awaited: one still running would hold
  // the profile's lock against the next start.
  child_->signal_group(SIGKILL);
  if (!co_await child_->async_wait_for_group_end(GROUP_END_LIMIT)) {
    get_logger("edge.browser_control")->warn("Chromium helpers still running {} ms after they were killed",
                                     GROUP_END_LIMIT.count());
  }
  child_.reset();
  pid_ = -1;
  exited_ = true;
  remove_crash_dumps();
  co_return true;
}

void DevToolsClient::remove_crash_dumps() {
  if (crash_dumps_.empty()) return;
  // The browser's crash handlers run in a session of their own, outside its group, and end a
  // moment after it: they are ended first (they would still hold the profile, and could still
  // write a report into it). They are known by the report folder named on their command line.
  const std::string database = "--database=" + crash_dumps_.string();
  for (const pid_t id : platform::process_ids()) {
    const std::string args = try_read_file("/proc/" + std::to_string(id) + "/cmdline").value_or("");
    if (args.find(std::string(1, '\0') + database + '\0') == std::string::npos &&
        !args.ends_with(std::string(1, '\0') + database)) {
      continue;
    }
    ::kill(id, SIGKILL);
  }
  std::error_code ignored;
  std::filesystem::remove_all(crash_dumps_, ignored);
}

std::optional<int> DevToolsClient::exit_code() {
  if (child_ && !exit_code_) exit_code_ = child_->wait_for_exit(std::chrono::milliseconds(0));
  return exit_code_;
}

void DevToolsClient::kill_and_reap() {
  if (!child_) return;
  child_->signal_group(SIGKILL);
  child_->signal(SIGKILL);
  const auto code = child_->wait_for_exit(std::chrono::hours(1));
  if (!exit_code_) exit_code_ = code;
  child_.reset();
  pid_ = -1;
  exited_ = true;
  remove_crash_dumps();
}

asio::awaitable<PageSession> attach_first_page(std::function<DevToolsClient&()> client,
                                               DevToolsClient::Millis load_limit, DevToolsClient::Millis call_limit) {
  PageSession page;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + load_limit;
  for (;;) {
    const Json targets = co_await client().call("Target.getTargets", Json::object(), {}, call_limit);
    for (const auto& t : targets.value("targetInfos", Json::array())) {
      if (t.value("type", "") == "page") {
        page.target_id = t.value("targetId", "");
        break;
      }
    }
    if (!page.target_id.empty()) break;
    if (std::chrono::steady_clock::now() > deadline) throw DevToolsError("Chromium opened no page");
    pause.expires_after(std::chrono::milliseconds(50));
    co_await pause.async_wait(asio::use_awaitable);
  }
  Json attach{{"targetId", page.target_id}, {"flatten", true}};
  const Json attached = co_await client().call("Target.attachToTarget", std::move(attach), {}, call_limit);
  page.session_id = attached.value("sessionId", "");
  co_return page;
}

namespace {

struct FrameAttach {
  std::function<DevToolsClient&()> client;
  FrameSetup setup;
  DevToolsClient::Millis call_limit;
  std::string page_session;
  std::shared_ptr<std::set<std::string>> frames = std::make_shared<std::set<std::string>>();
};

Json auto_attach_params() {
  // Only frames: workers and the like would otherwise wait for a debugger too.
  return Json{{"autoAttach", true},
              {"waitForDebuggerOnStart", true},
              {"flatten", true},
              {"filter", Json::array({Json{{"type", "iframe"}}})}};
}

asio::awaitable<void> frame_attached(std::shared_ptr<FrameAttach> a, std::string session, bool frame) {
  try {
    if (frame) {
      co_await a->setup(session);
      // Its own frames of yet other sites are attached the same way.
      co_await a->client().call("Target.setAutoAttach", auto_attach_params(), session, a->call_limit);
    }
  } catch (const std::exception& e) {
    get_logger("edge.browser_control")->debug("Frame session set-up failed: {}", e.what());
  }
  try {
    co_await a->client().call("Runtime.runIfWaitingForDebugger", Json::object(), session, a->call_limit);
  } catch (const std::exception&) {
    // the frame went away meanwhile
  }
}

}  // namespace

asio::awaitable<std::shared_ptr<const std::set<std::string>>> attach_frames(std::function<DevToolsClient&()> client,
                                                                           std::string page_session, FrameSetup setup,
                                                                           DevToolsClient::Millis call_limit) {
  auto a = std::make_shared<FrameAttach>();
  a->client = std::move(client);
  a->setup = std::move(setup);
  a->call_limit = call_limit;
  a->page_session = page_session;
  const auto ex = co_await asio::this_coro::executor;
  // The handler lives as long as the client that holds it; the frames' events name the session
  // they were attached under, the page's or a frame's.
  a->client().add_event_handler([a, ex](const std::string& method, const Json& params, const std::string& session) {
    const bool attached = method == "Target.attachedToTarget";
    if (!attached && method != "Target.detachedFromTarget") return;
    if (session != a->page_session && !a->frames->contains(session)) return;
    const auto id = params.find("sessionId");
    if (id == params.end() || !id->is_string()) return;
    const std::string child = id->get<std::string>();
    if (attached) {
      const bool frame = params.value("targetInfo", Json::object()).value("type", "") == "iframe";
      if (frame) a->frames->insert(child);
      asio::co_spawn(ex, frame_attached(a, child, frame), asio::detached);
    } else {
      a->frames->erase(child);
    }
  });
  co_await a->client().call("Target.setAutoAttach", auto_attach_params(), page_session, call_limit);
  co_return a->frames;
}

}  // namespace velmora::shellctl
