#pragma once
// Shared fixtures of the server tests: a temporary install tree, a scripted pipeline, the real
// server running on its own loop thread on a free loopback port, and small blocking HTTP and
// WebSocket clients with generous time limits.
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "core/json.h"
#include "core/logging.h"
#include "core/paths.h"
#include "main/app.h"
#include "server/web_server.h"
#include "support/eventually.h"
#include "support/install_tree.h"
#include "support/temp_dir.h"

namespace velmora::server::testing {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using velmora::testing::TempDir;

using velmora::testing::eventually;
using velmora::testing::free_port;

// An install tree with the shipped configuration, the pages and the data folder.
struct InstallTree : velmora::testing::InstallTree {
  InstallTree() : velmora::testing::InstallTree({.bench = false, .home = "home"}) {
    copy_shipped_config();
    dir.write("ui/pages/content.html", "<!DOCTYPE html>\n<html><head><title>c</title></head><body>ok</body></html>\n");
    dir.write("ui/studio/index.html", "<html>\r\n<head>\r\n<title>s</title></head></html>\r\n");
    dir.write("ui/app.js", "console.log('ui');\n");
    dir.write("edge/public.html", "<html><head></head><body>public\r\n</body></html>");
    dir.write("data/readme.txt", "data");
    dir.write("secret.txt", "outside");
  }
};

// A pipeline that records what the server does with it; tests drive its callbacks.
struct FakePipeline : ServerPipeline {
  explicit FakePipeline(PipelineCallbacks h) : hooks(std::move(h)) {}
  void start() override { started = true; }
  void stop() override {
    if (stop_delay.count() > 0) std::this_thread::sleep_for(stop_delay);
    stopped = true;
  }
  Json get_health() const override {
    std::lock_guard lock(model_mu);
    return health;
  }
  void set_health(Json h) {
    std::lock_guard lock(model_mu);
    health = std::move(h);
  }
  Json get_model_stats() const override { return Json{{"camera", nullptr}}; }
  void set_diag_callbacks(FrameSink s, ConsumerPredicate t) override { diag = {std::move(s), std::move(t)}; }
  void set_setup_callbacks(FrameSink s, ConsumerPredicate t) override { setup = {std::move(s), std::move(t)}; }
  void set_camera_callbacks(FrameSink s, ConsumerPredicate t, int w, int q) override {
    camera = {std::move(s), std::move(t)};
    stream_width = w;
    quality = q;
  }
  void set_mask_callbacks(FrameSink s, ConsumerPredicate t, std::function<std::string()> m) override {
    mask = {std::move(s), std::move(t)};
    mask_mode = std::move(m);
  }
  void set_camera_chosen_callback(std::function<void(const std::string&, int)> cb) override { chosen = std::move(cb); }
  std::string backend() const override {
    std::lock_guard lock(model_mu);
    return running_model;
  }
  void set_running_model(std::string name) {
    std::lock_guard lock(model_mu);
    running_model = std::move(name);
  }

  PipelineCallbacks hooks;
  mutable std::mutex model_mu;
  std::string running_model;  // "" : no body model runs
  Json health{{"frames_processed", 7}, {"camera_ok", false}};  // guarded by model_mu
  std::pair<FrameSink, ConsumerPredicate> diag, setup, camera, mask;
  std::function<std::string()> mask_mode;
  std::function<void(const std::string&, int)> chosen;
  int stream_width = 0, quality = 0;
  std::atomic<bool> started{false}, stopped{false};
  std::chrono::milliseconds stop_delay{0};
};

// The real server (create_app + HttpServer) on its own loop thread.
class RunningServer {
 public:
  explicit RunningServer(const InstallTree& install, std::function<void(ServerOptions&)> tweak = {})
      : port_(free_port()) {
    options_.paths = install.paths;
    options_.port = port_;
    options_.pipeline_factory = [this](const settings::EdgeConfig&, PipelineCallbacks hooks) {
      auto p = std::make_shared<FakePipeline>(std::move(hooks));
      std::lock_guard lock(mu_);
      pipelines_.push_back(p);
      return p;
    };
    options_.exit_process = [this](int code) {
      exit_code_ = code;
      server_.stop();
    };
    if (tweak) tweak(options_);
    asio::co_spawn(
        loop_,
        server_.run([this]() -> App& {
          ctx_ = create_app(loop_, pool_, server_, options_);
          return ctx_->app;
        }, "127.0.0.1", port_, [this](const std::string&) { listening_ = true; }),
        [this](std::exception_ptr e) {
          std::lock_guard lock(mu_);
          failure_ = e;
          finished_ = true;
          if (ctx_) {
            ctx_->watcher_cancelled = true;
            ctx_->shutdown_event.pulse();
          }
          cv_.notify_all();
        });
    thread_ = std::thread([this] {
      run_loop(loop_);
      loop_done_ = true;
    });
    ready_ = eventually([this] { return listening_.load() || finished(); });
  }

  ~RunningServer() {
    stop();
    // Streams notice a closed connection within their 2 s wait; anything longer is a leak the
    // test does not need to wait for.
    if (!eventually([this] { return loop_done_.load(); }, std::chrono::seconds(6))) loop_.stop();
    if (thread_.joinable()) thread_.join();
    pool_.join();
    set_log_level("INFO");
  }

  // Stops the server through its own stop road and waits until the run has ended.
  void stop() {
    if (finished()) return;
    asio::post(loop_, [this] { server_.stop(); });
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(30), [this] { return finished_; });
  }

  bool ready() const { return ready_ && listening_; }
  bool finished() const {
    std::lock_guard lock(mu_);
    return finished_;
  }
  std::exception_ptr failure() const {
    std::lock_guard lock(mu_);
    return failure_;
  }
  unsigned short port() const { return port_; }
  int exit_code() const { return exit_code_; }

  // Runs `fn` on the loop thread and gives its result.
  template <class Fn>
  auto on_loop(Fn fn) -> decltype(fn()) {
    using R = decltype(fn());
    std::packaged_task<R()> task(std::move(fn));
    auto fut = task.get_future();
    asio::post(loop_, [&task] { task(); });
    if (fut.wait_for(std::chrono::seconds(30)) != std::future_status::ready) throw std::runtime_error("loop stuck");
    return fut.get();
  }

  ServerContext& ctx() { return *ctx_; }
  HttpServer& http_server() { return server_; }
  std::shared_ptr<FakePipeline> pipeline(std::size_t i = 0) {
    std::lock_guard lock(mu_);
    return i < pipelines_.size() ? pipelines_[i] : nullptr;
  }
  std::size_t pipeline_count() {
    std::lock_guard lock(mu_);
    return pipelines_.size();
  }
  asio::io_context& loop() { return loop_; }

 private:
  asio::io_context loop_;
  WorkerPool pool_{WORKER_THREADS};  // the program's own
  HttpServer server_{loop_};
  ServerOptions options_;
  unsigned short port_;
  std::unique_ptr<ServerContext> ctx_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<FakePipeline>> pipelines_;
  std::exception_ptr failure_;
  bool finished_ = false;
  std::atomic<bool> listening_{false};
  std::atomic<bool> loop_done_{false};
  bool ready_ = false;
  std::atomic<int> exit_code_{-1};
};

// Runs one asynchronous step on `io` and waits at most `limit` for it: a test never hangs on a
// peer that does not answer (it fails with a time-out instead).
template <class Op>
void run_step(asio::io_context& io, Op op, std::chrono::seconds limit = std::chrono::seconds(20)) {
  std::exception_ptr failure;
  bool done = false;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  io.restart();
  io.run_for(limit);
  if (!done) {
    io.stop();
    io.restart();
    throw std::runtime_error("timed out waiting for the server");
  }
  if (failure) std::rethrow_exception(failure);
}

struct HttpAnswer {
  unsigned status = 0;
  std::string body;
  http::fields headers;
  std::string header(http::field f) const { return std::string(headers[f]); }
};

// One request to the server on loopback; `limit` guards a server that never answers.
inline HttpAnswer http_request(unsigned short port, http::verb method, const std::string& target,
                               const std::string& body = {}, std::chrono::seconds limit = std::chrono::seconds(20)) {
  asio::io_context io;
  beast::tcp_stream s(io);
  HttpAnswer a;
  run_step(io, [&]() -> asio::awaitable<void> {
    co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    if (!body.empty()) req.set(http::field::content_type, "application/json");
    if (!body.empty() || method == http::verb::post) {
      req.body() = body;
      req.prepare_payload();
    }
    co_await http::async_write(s, req, asio::use_awaitable);
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    parser.body_limit(200 * 1024 * 1024);
    co_await http::async_read(s, buf, parser, asio::use_awaitable);
    auto res = parser.release();
    a.status = res.result_int();
    a.body = res.body();
    for (const auto& f : res) a.headers.set(f.name_string(), f.value());
  }, limit);
  return a;
}

inline HttpAnswer http_get(unsigned short port, const std::string& target) {
  return http_request(port, http::verb::get, target);
}

// Sends `bytes` as they are (from `from`, an address of this machine) and reads one answer;
// status 0 when the server closed the connection without answering. An answer that ends the
// connection is followed to its close (`closed`); one that keeps it is not.
struct RawAnswer : HttpAnswer {
  bool closed = false;
};
inline RawAnswer raw_request(unsigned short port, const std::string& bytes, const std::string& from = "127.0.0.1") {
  asio::io_context io;
  tcp::socket s(io);
  s.open(tcp::v4());
  s.bind(tcp::endpoint(asio::ip::make_address(from), 0));
  RawAnswer a;
  run_step(io, [&]() -> asio::awaitable<void> {
    co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
    co_await asio::async_write(s, asio::buffer(bytes), asio::use_awaitable);
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    parser.body_limit(200 * 1024 * 1024);
    beast::error_code ec;
    co_await http::async_read(s, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      a.closed = true;
      co_return;
    }
    auto res = parser.release();
    a.status = res.result_int();
    a.body = res.body();
    for (const auto& f : res) a.headers.set(f.name_string(), f.value());
    if (res.keep_alive()) co_return;
    // Whatever else comes is not an answer; the server closing the connection ends it.
    char sink[4096];
    for (;;) {
      co_await s.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    a.closed = true;
  });
  return a;
}

// Every answer the server gives to `bytes`, sent as they are and followed by the end of the
// client's sending: their statuses in order (an interim 100 among them), read until the server
// closes the connection.
inline std::vector<unsigned> every_answer(unsigned short port, const std::string& bytes) {
  asio::io_context io;
  tcp::socket s(io);
  std::string got;
  run_step(io, [&]() -> asio::awaitable<void> {
    co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
    co_await asio::async_write(s, asio::buffer(bytes), asio::use_awaitable);
    s.shutdown(tcp::socket::shutdown_send);
    char buf[8192];
    beast::error_code ec;
    for (;;) {
      const std::size_t n =
          co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      got.append(buf, n);
    }
  });
  std::vector<unsigned> statuses;
  std::string_view rest = got;
  while (!rest.empty()) {
    http::response_parser<http::string_body> parser;
    parser.eager(true);
    parser.body_limit(200 * 1024 * 1024);
    beast::error_code ec;
    while (!parser.is_done() && !rest.empty()) {
      const std::size_t used = parser.put(asio::buffer(rest.data(), rest.size()), ec);
      rest.remove_prefix(used);
      if (ec) break;
    }
    if (!parser.is_done()) throw std::runtime_error("not an answer: " + std::string(rest.substr(0, 200)));
    statuses.push_back(parser.get().result_int());
  }
  return statuses;
}

// Sends a request head that asks for `Expect: 100-continue`, and its body only once the server
// has answered 100: the statuses of the answers, in order, up to the final one. A server that
// answers nothing before the body fails the exchange with a time-out.
inline std::vector<unsigned> continue_exchange(unsigned short port, const std::string& head, const std::string& body) {
  asio::io_context io;
  tcp::socket s(io);
  std::vector<unsigned> statuses;
  run_step(io, [&]() -> asio::awaitable<void> {
    co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
    co_await asio::async_write(s, asio::buffer(head), asio::use_awaitable);
    beast::flat_buffer buf;
    for (;;) {
      http::response_parser<http::string_body> parser;
      co_await http::async_read(s, buf, parser, asio::use_awaitable);
      statuses.push_back(parser.get().result_int());
      if (parser.get().result() != http::status::continue_) break;
      co_await asio::async_write(s, asio::buffer(body), asio::use_awaitable);
    }
  });
  return statuses;
}

// A WebSocket client (of /ws unless another path is given) whose every step has a time limit.
struct WsClient {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};

  explicit WsClient(unsigned short port, int recv_buffer = 0, const std::string& path = "/ws") {
    if (recv_buffer > 0) {
      ws.next_layer().open(tcp::v4());
      ws.next_layer().set_option(asio::socket_base::receive_buffer_size(recv_buffer));
    }
    run_step(io, [&, port]() -> asio::awaitable<void> {
      co_await ws.next_layer().async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                             asio::use_awaitable);
      co_await ws.async_handshake("127.0.0.1:" + std::to_string(port), path, asio::use_awaitable);
    });
  }
  // One message as it came (text or binary), or the error that ended the read.
  struct Message {
    bool binary = false;
    std::string data;
    beast::error_code error;
  };
  Message read_message() {
    Message m;
    run_step(io, [&]() -> asio::awaitable<void> {
      beast::flat_buffer b;
      co_await ws.async_read(b, asio::redirect_error(asio::use_awaitable, m.error));
      m.binary = ws.got_binary();
      m.data = beast::buffers_to_string(b.data());
    });
    return m;
  }
  void close() {
    run_step(io, [&]() -> asio::awaitable<void> {
      co_await ws.async_close(websocket::close_code::normal, asio::use_awaitable);
    });
  }
  Json read() {
    std::string text;
    run_step(io, [&]() -> asio::awaitable<void> {
      beast::flat_buffer b;
      co_await ws.async_read(b, asio::use_awaitable);
      text = beast::buffers_to_string(b.data());
    });
    return Json::parse(text);
  }
  // One read that may fail; gives the error (none when a message came).
  beast::error_code try_read() {
    beast::error_code ec;
    run_step(io, [&]() -> asio::awaitable<void> {
      beast::flat_buffer b;
      co_await ws.async_read(b, asio::redirect_error(asio::use_awaitable, ec));
    });
    return ec;
  }
  void send(const std::string& text) {
    run_step(io, [&]() -> asio::awaitable<void> { co_await ws.async_write(asio::buffer(text), asio::use_awaitable); });
  }
};

// A live page that has had its greeting. The hub counts a page among its clients only after the
// handshake's answer has gone out, so a broadcast made right after the handshake may miss it;
// from the greeting on, the page gets every broadcast.
struct GreetedWsClient : WsClient {
  explicit GreetedWsClient(unsigned short port, int recv_buffer = 0) : WsClient(port, recv_buffer) {
    const Json greeting = read();
    if (greeting.value("type", "") != "status") throw std::runtime_error("the first live message was " + greeting.dump());
  }
};

}  // namespace velmora::server::testing
