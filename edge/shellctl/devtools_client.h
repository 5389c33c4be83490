#pragma once
// Our own client of the Chrome DevTools Protocol over `--remote-debugging-pipe`: it starts the
// browser itself with a pipe pair as file descriptors 3 (commands in) and 4 (answers out), frames
// every message as JSON followed by one NUL byte, matches answers to commands by id, hands
// events to the listeners and talks to page targets through flattened sessions ("sessionId" on
// the message). Every call carries a time limit, so a hung browser or page answers with an
// error in time instead of holding the event loop's task forever. Never a TCP debugging port:
// nothing else on the machine can reach the browser.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "platform/child_process.h"

namespace velmora::shellctl {

namespace asio = boost::asio;
using Json = nlohmann::json;

// A DevTools call that failed: the browser answered with an error, did not answer within the
// call's time limit, or its connection is gone.
class DevToolsError : public Error {
 public:
  using Error::Error;
};

struct BrowserProcessOptions {
  std::string program = "chromium";      // looked up on PATH when it has no slash
  std::vector<std::string> switches;     // the caller's switches, in order
  std::filesystem::path user_data_dir;   // the browser's own profile folder (created when missing)
  bool headless = false;
  std::string first_url = "about:blank";  // empty: none (an --app switch names the page)
  std::map<std::string, std::string> env;  // set in the browser's environment on top of this program's
};

class DevToolsClient {
 public:
  using Millis = std::chrono::milliseconds;
  using EventHandler = std::function<void(const std::string& method, const Json& params,
                                          const std::string& session_id)>;

  explicit DevToolsClient(asio::any_io_executor ex);
  // Ends a browser that is still running (SIGKILL to its process group) and reaps it.
  ~DevToolsClient();
  DevToolsClient(const DevToolsClient&) = delete;
  DevToolsClient& operator=(const DevToolsClient&) = delete;

  // Starts the browser with the pipe pair; it dies with this program (parent-death signal; the
  // kernel sends it when the thread that called launch ends, so call it from the event loop's
  // thread, which lives as long as the program).
  // Adds "--no-sandbox" only when this program runs as root, where Chromium refuses to start
  // with its sandbox. Throws Error when the program is missing or cannot be started.
  void launch(const BrowserProcessOptions& options);

  // Sends `method` and waits up to `limit` for its answer: the "result" record. Throws
  // DevToolsError with Chromium's message, "timed out after N ms" or "connection closed".
  // `method` is copied before the first suspension: a literal or a temporary is safe.
  asio::awaitable<Json> call(std::string_view method, Json params = Json::object(),
                             std::string session_id = {}, Millis limit = Millis(10000));

  // Waits up to `limit` for the next event `method` on `session_id`; throws DevToolsError on
  // timeout or a closed connection. Arm it before sending the call that causes the event.
  class EventWait;
  std::shared_ptr<EventWait> arm_event(std::string method, std::string session_id = {});
  asio::awaitable<Json> wait_event(std::shared_ptr<EventWait> wait, Millis limit);
  // Ends every wait for an event of `session_id` at once, failing it with `reason` (the page's
  // renderer crashed: none of its events comes any more).
  void end_waits(const std::string& session_id, const std::string& reason);

  // Every event, in the order received, on the event loop.
  void add_event_handler(EventHandler handler) { handlers_.push_back(std::move(handler)); }
  // Runs once when the connection ends without this object being destroyed (the browser ended
  // or closed its end of the pipe).
  void set_disconnect_handler(std::function<void()> handler) { on_disconnect_ = std::move(handler); }

  // Waits up to `limit` for the browser process to end, then kills its process group and reaps
  // it. True when it ended by itself.
  asio::awaitable<bool> wait_for_exit(Millis limit);
  // The browser's exit code (128 + the signal that ended it) once it has ended, asked without
  // waiting; none while it still runs.
  std::optional<int> exit_code();

  bool connected() const { return connected_; }
  pid_t pid() const { return pid_; }

 private:
  struct Pending {
    explicit Pending(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    std::optional<Json> message;  // the whole answer or event
    bool closed = false;
  };

  asio::awaitable<void> read_loop();
  asio::awaitable<void> write_loop();
  void dispatch(const std::string& text);
  void fail_all();
  void kill_and_reap();

  asio::any_io_executor ex_;
  asio::posix::stream_descriptor to_browser_, from_browser_;
  std::unique_ptr<platform::ChildProcess> child_;  // the browser; its one owner and reaper
  pid_t pid_ = -1;
  bool connected_ = false;
  bool exited_ = false;
  // Where the browser writes the minidumps of its crashes (in its profile, not the home's
  // Chromium folder): removed before it starts and once it has ended.
  std::filesystem::path crash_dumps_;
  void remove_crash_dumps();
  std::optional<int> exit_code_;  // once the browser has been reaped
  long next_id_ = 1;
  std::map<long, std::shared_ptr<Pending>> calls_;
  std::vector<std::shared_ptr<EventWait>> waits_;
  std::vector<EventHandler> handlers_;
  std::function<void()> on_disconnect_;
  std::vector<std::string> out_queue_;
  bool writing_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The browser's first page target, waited for up to `load_limit` (it can appear a moment after
// the pipe opens), attached as a flattened session; every call within `call_limit`. `client`
// answers the live client at each step (it may throw when the client was stopped meanwhile).
// Throws DevToolsError "Chromium opened no page" when none came in time.
struct PageSession {
  std::string target_id, session_id;
};
asio::awaitable<PageSession> attach_first_page(std::function<DevToolsClient&()> client, DevToolsClient::Millis load_limit,
                                               DevToolsClient::Millis call_limit);

// Every frame target below the page session `page_session` (the out-of-process frames of other
// sites, and the frames of those in turn) is attached as a flattened session of its own: each
// new frame waits until `setup` has run on its session (the scripts and bindings the page
// carries, so they are in place before the frame's first document), then runs on. Attaching
// starts with this call; frames that load later are caught as they come, on the event loop.
// The answer is the live set of frame sessions attached now. `client` answers the live client
// at each step (it may throw when the client was stopped meanwhile); a frame whose setup fails
// runs on without it.
using FrameSetup = std::function<asio::awaitable<void>(std::string session_id)>;
asio::awaitable<std::shared_ptr<const std::set<std::string>>> attach_frames(std::function<DevToolsClient&()> client,
                                                                           std::string page_session, FrameSetup setup,
                                                                           DevToolsClient::Millis call_limit);

class DevToolsClient::EventWait {
 public:
  EventWait(const asio::any_io_executor& ex, std::string m, std::string s)
      : method(std::move(m)), session_id(std::move(s)), pending(ex) {}
  std::string method, session_id;
  std::string failure;  // why it was ended before its event came
  Pending pending;
};

}  // namespace velmora::shellctl
