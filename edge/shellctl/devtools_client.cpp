#include "shellctl/devtools_client.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/child_process.h"

namespace velmora::shellctl {
namespace {

namespace fs = std::filesystem;

std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    const size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

// A pipe end moved above the standard descriptors and 3/4, close-on-exec, so the child's dup2
// onto 3 and 4 never overwrites a source it still needs.
int high_fd(int fd) {
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  if (moved < 0) throw Error(std::string("DevTools pipe: ") + std::strerror(errno));
  return moved;
}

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
  const std::string program = find_program(options.program);
  if (program.empty()) throw Error("not found: " + options.program + " (install the chromium package)");
  fs::create_directories(options.user_data_dir);

  std::vector<std::string> args{program};
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  if (options.headless) args.push_back("--headless=new");
  args.push_back("--remote-debugging-pipe");
  args.push_back("--user-data-dir=" + options.user_data_dir.string());
  for (const auto& s : options.switches) args.push_back(s);
  if (!options.first_url.empty()) args.push_back(options.first_url);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in_pipe[2], out_pipe[2];  // in: we write, the child reads on 3; out: the child writes on 4
  if (::pipe(in_pipe) != 0) throw Error(std::string("DevTools pipe: ") + std::strerror(errno));
  if (::pipe(out_pipe) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    throw Error(std::string("DevTools pipe: ") + std::strerror(errno));
  }
  const int child_in = high_fd(in_pipe[0]), our_out = high_fd(in_pipe[1]);
  const int our_in = high_fd(out_pipe[0]), child_out = high_fd(out_pipe[1]);
  // Chromium writes a lot to its error stream; it goes to a file in the profile, not to ours.
  const std::string log_path = (options.user_data_dir / "chromium.log").string();
  const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if (null_fd >= 0) ::dup2(null_fd, STDIN_FILENO);
    if (log_fd >= 0) {
      ::dup2(log_fd, STDOUT_FILENO);
      ::dup2(log_fd, STDERR_FILENO);
    }
    if (::dup2(child_in, 3) < 0 || ::dup2(child_out, 4) < 0) ::_exit(127);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  const int fork_errno = errno;
  ::close(child_in);
  ::close(child_out);
  if (log_fd >= 0) ::close(log_fd);
  if (null_fd >= 0) ::close(null_fd);
  if (pid < 0) {
    ::close(our_in);
    ::close(our_out);
    throw Error(std::string("could not start ") + program + ": " + std::strerror(fork_errno));
  }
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
  for (auto& h : handlers) h(method, params, session);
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

asio::awaitable<Json> DevToolsClient::wait_event(std::shared_ptr<EventWait> wait, Millis limit) {
  if (!wait->pending.message && !wait->pending.closed) {
    wait->pending.timer.expires_after(limit);
    boost::system::error_code ec;
    co_await wait->pending.timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (wait->pending.message) co_return wait->pending.message->value("params", Json::object());
  if (wait->pending.closed) throw DevToolsError(wait->method + ": connection closed");
  std::erase(waits_, wait);
  throw DevToolsError(wait->method + ": no event within " + std::to_string(limit.count()) + " ms");
}

asio::awaitable<bool> DevToolsClient::wait_for_exit(Millis limit) {
  if (pid_ <= 0) co_return true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer timer(ex_);
  // The child's end is polled in short steps: waitpid has no asynchronous form in Asio.
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      ::kill(-pid_, SIGKILL);  // helpers left in its group
      pid_ = -1;
      exited_ = true;
      co_return true;
    }
    timer.expires_after(Millis(20));
    co_await timer.async_wait(asio::use_awaitable);
  }
  kill_and_reap();
  co_return false;
}

void DevToolsClient::kill_and_reap() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  exited_ = true;
}

}  // namespace velmora::shellctl
