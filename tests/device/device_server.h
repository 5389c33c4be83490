#pragma once
// The device routes on the real server, on their own loop thread and a free loopback port: the
// remote-access gate with a test clock, the same-origin gate, the update, check-in and feedback
// routes with scripted operating-system steps, and a live channel, a picture stream and a page
// behind the gate. The client can connect from another loopback address (127.0.0.2 is a remote
// peer to the gate) and send any header.
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "core/json.h"
#include "device/feedback.h"
#include "device/remote_access.h"
#include "device/update_check.h"
#include "device/update_routes.h"
#include "server/picture_streams.h"
#include "server/request_gate.h"
#include "server/web_server.h"
#include "server/ws_hub.h"
#include "settings/config.h"
#include "support/install_tree.h"

namespace velmora::device::testing {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using velmora::testing::TempDir;

// An Ed25519 key pair made for one test; its public key goes into the install as the update key.
struct TestKeys {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  TestKeys() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium");
    crypto_sign_keypair(pk, sk);
  }
  std::string hex() const {
    char out[2 * crypto_sign_PUBLICKEYBYTES + 1];
    sodium_bin2hex(out, sizeof out, pk, sizeof pk);
    return out;
  }
  std::string sign(const std::string& data) const {
    std::string sig(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(data.data()), data.size(), sk);
    return sig;
  }
};

struct Install : velmora::testing::InstallTree {
  TestKeys keys;
  Install() {
    copy_shipped_config();
    dir.write("edge/config/update_pubkey.pem", keys.hex() + "\n");
    dir.write("ui/login.html", "<html>login</html>");
  }
};

// What the scripted operating-system steps saw; while `held`, an updater's start waits (on the
// worker pool) until it is let go.
struct Launches {
  std::mutex mu;
  std::condition_variable changed;
  bool held = false;
  int entered = 0;  // starts begun, held or not
  std::vector<std::vector<std::string>> argv;
  std::vector<fs::path> cwd;
};

class DeviceServer {
 public:
  explicit DeviceServer(const Install& install, std::string backend_url = "")
      : install_(install), cfg_(install.paths), setup_jpeg_(loop_.get_executor()), shutdown_(loop_.get_executor()) {
    if (!backend_url.empty()) {
      cfg_.update([&](Json& raw) { raw["backend_server_url"] = backend_url; });
    }
    asio::co_spawn(loop_, server_.run([this]() -> server::App& { return assemble(); }, "127.0.0.1", 0,
                                      [this](const std::string&) { listening_ = true; }),
                   [this](std::exception_ptr e) {
                     failure_ = e;
                     finished_ = true;
                   });
    thread_ = std::thread([this] { loop_.run(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!listening_ && !finished_ && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!listening_) throw std::runtime_error("the device server did not start");
  }
  ~DeviceServer() {
    hold_launches(false);  // a held updater start must not keep the pool from ending
    hold_id_reads(false);  // nor a held identity read the identity's end
    asio::post(loop_, [this] { server_.stop(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!finished_ && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    loop_.stop();
    thread_.join();
    pool_.join();
  }

  unsigned short port() const { return server_.bound_port(); }
  RemoteAccessGate& gate() { return *gate_; }
  DeviceServices& services() { return *services_; }
  settings::EdgeConfig& cfg() { return cfg_; }
  Launches& launches() { return launches_; }
  bool shutdown_requested() {
    return on_loop([this] { return shutdown_.is_set(); });
  }
  // The server's stop begins as the dashboard's close begins it: the shutdown event is set.
  void begin_shutdown() {
    on_loop([this] {
      shutdown_.set();
      return 0;
    });
  }
  void hold_launches(bool held) {
    {
      std::lock_guard lock(launches_.mu);
      launches_.held = held;
    }
    launches_.changed.notify_all();
  }
  // Waits until `n` updater starts have begun.
  bool wait_launches_entered(int n) {
    std::unique_lock lock(launches_.mu);
    return launches_.changed.wait_for(lock, std::chrono::seconds(20), [&] { return launches_.entered >= n; });
  }
  std::atomic<double> clock{1'000'000.0};
  std::atomic<std::chrono::system_clock::time_point> feedback_now{std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000))};
  std::atomic<int> id_reads{0};
  std::atomic<const char*> id_error{nullptr};  // the identity reader fails with this text
  // While held, an identity read does not end (a dmidecode that hangs).
  void hold_id_reads(bool held) {
    {
      std::lock_guard lock(id_hold_.mu);
      id_hold_.held = held;
    }
    id_hold_.changed.notify_all();
  }
  struct {
    std::mutex mu;
    std::condition_variable changed;
    bool held = false;
  } id_hold_;
  std::string device_id = "4c4c4544-0042-3510-8048-b4c04f4e3732";

  template <class Fn>
  auto on_loop(Fn fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto fut = task.get_future();
    asio::post(loop_, [&task] { task(); });
    if (fut.wait_for(std::chrono::seconds(20)) != std::future_status::ready) throw std::runtime_error("loop stuck");
    return fut.get();
  }

 private:
  server::App& assemble() {
    app_.add_middleware(server::same_origin_gate(server_));
    gate_ = setup_auth_routes(app_, cfg_, server_, [this] { return clock.load(); });
    app_.add_middleware(server::json_body_gate());
    DeviceServices s;
    s.install_root = install_.root;
    s.cfg = &cfg_;
    s.pool = &pool_;
    s.shutdown_event = &shutdown_;
    s.identity = std::make_shared<DeviceIdentity>([this] {
      ++id_reads;
      {
        std::unique_lock lock(id_hold_.mu);
        id_hold_.changed.wait(lock, [this] { return !id_hold_.held; });
      }
      if (const char* why = id_error.load()) throw OsError(why);
      return device_id;
    });
    s.app_path = install_.root / "velmora";
    s.copy_updater = [](const fs::path& file, const std::string& prefix) {
      return fs::path("/tmp") / (prefix + "test") / file.filename();
    };
    s.start_updater = [this](const std::vector<std::string>& argv, const fs::path& cwd) -> pid_t {
      std::unique_lock lock(launches_.mu);
      ++launches_.entered;
      launches_.changed.notify_all();
      launches_.changed.wait(lock, [this] { return !launches_.held; });
      launches_.argv.push_back(argv);
      launches_.cwd.push_back(cwd);
      return 4242;
    };
    s.now = [this] { return feedback_now.load(); };
    // The readers here answer at once: a version answer always waits for them (a test of a
    // hanging read shortens the wait).
    s.version_identity_wait = std::chrono::milliseconds(20'000);
    services_ = std::make_shared<DeviceServices>(with_defaults(std::move(s)));
    setup_update_routes(app_, services_);
    setup_update_check_routes(app_, services_);
    setup_feedback_routes(app_, services_);
    app_.add_route(http::verb::get, "/kiosk", [](server::RequestContext& rc) -> Task<std::optional<server::Response>> {
      co_return server::text_response(rc.req, http::status::ok, "kiosk");
    });
    app_.add_route(http::verb::get, "/ws", [this](server::RequestContext& rc) { return hub_.handle(rc); });
    server_.add_connection_owner([this](const server::PeerFilter& from) { return hub_.close_connections(from); });
    app_.add_route(http::verb::get, "/api/camera/setup/mjpeg", [this](server::RequestContext& rc) {
      return server::stream_parts(rc, setup_jpeg_, "image/jpeg");
    });
    return app_;
  }

  const Install& install_;
  asio::io_context loop_;
  asio::thread_pool pool_{2};
  settings::EdgeConfig cfg_;
  server::HttpServer server_{loop_};
  server::App app_;
  server::WebSocketHub hub_;
  server::DiagnosticJPEG setup_jpeg_;
  AsyncEvent shutdown_;
  std::shared_ptr<RemoteAccessGate> gate_;
  std::shared_ptr<DeviceServices> services_;
  Launches launches_;
  std::thread thread_;
  std::atomic<bool> listening_{false}, finished_{false};
  std::exception_ptr failure_;
};

// One request, from `from` (a loopback address of this machine), with the headers given (a Host
// naming the server on 127.0.0.1 unless one is given).
using HeaderList = std::vector<std::pair<std::string, std::string>>;
struct Req {
  Req(http::verb m, std::string t, std::string b = {}, HeaderList h = {}, std::string f = "127.0.0.1")
      : method(m), target(std::move(t)), body(std::move(b)), headers(std::move(h)), from(std::move(f)) {}
  http::verb method;
  std::string target;
  std::string body;
  HeaderList headers;
  std::string from;
};
struct Answer {
  unsigned status = 0;
  std::string body;
  http::fields headers;
  Json json() const { return Json::parse(body); }
  std::string header(http::field f) const { return std::string(headers[f]); }
};

inline void connect_from(tcp::socket& s, const std::string& from, unsigned short port) {
  s.open(tcp::v4());
  s.bind(tcp::endpoint(asio::ip::make_address(from), 0));
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  timeval tv{20, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// (Asynchronous under a deadline rather than blocking reads with a socket time-out: those are
// cut short with EINTR when a child process of the server ends meanwhile.)
inline Answer request(unsigned short port, const Req& r) {
  asio::io_context io;
  beast::tcp_stream s(io);
  s.socket().open(tcp::v4());
  s.socket().bind(tcp::endpoint(asio::ip::make_address(r.from), 0));
  http::request<http::string_body> req{r.method, r.target, 11};
  bool host = false;
  for (const auto& [k, v] : r.headers) {
    req.set(k, v);
    host = host || beast::iequals(k, "Host");
  }
  if (!host) req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  if (!r.body.empty()) {
    if (req.find(http::field::content_type) == req.end()) req.set(http::field::content_type, "application/json");
    req.body() = r.body;
  }
  if (!r.body.empty() || r.method == http::verb::post) req.prepare_payload();
  Answer a;
  std::exception_ptr failure;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        s.expires_after(std::chrono::seconds(20));
        co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
        co_await http::async_write(s, req, asio::use_awaitable);
        beast::flat_buffer buf;
        http::response_parser<http::string_body> parser;
        if (r.method == http::verb::head) parser.skip(true);
        co_await http::async_read(s, buf, parser, asio::use_awaitable);
        auto res = parser.release();
        a.status = res.result_int();
        a.body = res.body();
        for (const auto& f : res) a.headers.set(f.name_string(), f.value());
      },
      [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return a;
}

// The "name=value" of a Set-Cookie header.
inline std::string cookie_pair(const Answer& a) {
  const std::string c = a.header(http::field::set_cookie);
  return c.substr(0, c.find(';'));
}

}  // namespace velmora::device::testing
