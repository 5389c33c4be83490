#pragma once
// Fixtures of the customer-file tests: a temporary install tree with its customer folders, and
// the real HTTP server on a free loopback port serving the customer route group, whose file
// dialogs are a stand-in zenity program.
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "customer/customer_files.h"
#include "customer/customer_routes.h"
#include "server/server_fixture.h"
#include "support/temp_dir.h"

namespace velmora::customer::testing {

namespace fs = std::filesystem;
using server::testing::http_request;
using server::testing::raw_request;
using server::testing::HttpAnswer;
using server::testing::RawAnswer;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

// An install tree (Linux layout) with all four customer folders present.
struct CustomerTree : velmora::testing::InstallTree {
  CustomerTree() {
    for (const auto& f : user_folders(paths)) fs::create_directories(f.path);
  }
  // Writes a file under `base` (one of the paths) and gives its path.
  fs::path put(const fs::path& base, const std::string& rel, std::string_view bytes) const {
    const fs::path p = base / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
};

// The dashboard window and zenity as the dialogs meet them: a window that runs (or not) with an
// X11 id (or none), and a stand-in zenity program that records its arguments and answers what
// the test set for the next dialog: a path, a cancel, or a failure (its text on stderr).
class DialogScript {
 public:
  DialogScript() {
    const std::string d = dir_.path().string();
    zenity_ = dir_.write("zenity", "#!/bin/sh\n"
                                   "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + d + "/asked'\n"
                                   "if [ -f '" + d + "/fail' ]; then cat '" + d + "/fail' >&2; exit 5; fi\n"
                                   "if [ -f '" + d + "/answer' ]; then cat '" + d + "/answer'; rm '" + d +
                                   "/answer'; exit 0; fi\n"
                                   "exit 1\n");
    std::filesystem::permissions(zenity_, std::filesystem::perms::owner_all);
  }
  const std::filesystem::path& zenity() const { return zenity_; }
  // The next dialog's choice: a path, or none for a cancel.
  void answer(const std::optional<std::string>& path) const {
    if (path) {
      dir_.write("answer", *path + "\n");
    } else {
      std::filesystem::remove(dir_ / "answer");
    }
  }
  void fail(const std::string& text) const { dir_.write("fail", text); }
  // The arguments of the last dialog shown, one a line.
  std::string asked() const { return velmora::testing::TempDir::read(dir_ / "asked"); }

  std::atomic<bool> running{true};
  std::atomic<bool> found{true};  // the desktop lists the dashboard's window
  static constexpr std::uint64_t WINDOW = 0x2a00007;

 private:
  velmora::testing::TempDir dir_;
  std::filesystem::path zenity_;
};

// The customer route group on the real server, on its own loop thread.
class CustomerServer {
 public:
  explicit CustomerServer(const InstallPaths& paths, std::function<void(CustomerRoutesOptions&)> tweak = {})
      : script_(std::make_shared<DialogScript>()) {
    CustomerRoutesOptions o;
    o.paths = paths;
    o.pool = &pool_;
    config_ = std::make_shared<const Json>(Json{{"intro_video_file", "loop.webm"}});
    o.config_raw = [this] { return config_; };
    o.zenity = std::optional<fs::path>(script_->zenity());
    auto script = script_;
    o.dashboard.is_running = [script] { return script->running.load(); };
    o.dashboard.window = [script]() -> Task<std::optional<std::uint64_t>> {
      if (!script->found) co_return std::nullopt;
      co_return DialogScript::WINDOW;
    };
    if (tweak) tweak(o);
    routes_ = make_customer_routes(std::move(o));
    add_customer_file_routes(app_, routes_);
    add_intro_videos_route(app_, routes_);
    app_.set_file_pool(&pool_);
    port_ = server::testing::free_port();
    asio::co_spawn(loop_, server_.run([this]() -> server::App& { return app_; }, "127.0.0.1", port_,
                                      [this](const std::string&) { listening_ = true; }),
                   [this](std::exception_ptr) { finished_ = true; });
    thread_ = std::thread([this] { loop_.run(); });
    server::testing::eventually([this] { return listening_.load() || finished_.load(); });
  }
  ~CustomerServer() {
    asio::post(loop_, [this] { server_.stop(); });
    server::testing::eventually([this] { return finished_.load(); }, std::chrono::seconds(10));
    loop_.stop();
    thread_.join();
    pool_.join();
  }

  unsigned short port() const { return port_; }
  DialogScript& dialog() { return *script_; }

  HttpAnswer get(const std::string& target) { return http_request(port_, http::verb::get, target); }
  HttpAnswer post(const std::string& target, const Json& body) {
    return http_request(port_, http::verb::post, target, body.dump());
  }

 private:
  asio::io_context loop_;
  asio::thread_pool pool_{2};
  server::App app_;
  server::HttpServer server_{loop_};
  std::shared_ptr<CustomerRoutes> routes_;
  std::shared_ptr<const Json> config_;
  std::shared_ptr<DialogScript> script_;
  unsigned short port_ = 0;
  std::thread thread_;
  std::atomic<bool> listening_{false}, finished_{false};
};

// A multipart/form-data body with the given parts: {name, filename or none, data}.
struct Part {
  std::string name;
  std::optional<std::string> filename;
  std::string data;
};
inline const std::string BOUNDARY = "----velmoraTestBoundary7MA4YWxk";
inline std::string multipart(const std::vector<Part>& parts) {
  std::string body;
  for (const auto& p : parts) {
    body += "--" + BOUNDARY + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.filename) body += "; filename=\"" + *p.filename + "\"";
    body += "\r\n";
    if (p.filename) body += "Content-Type: application/octet-stream\r\n";
    body += "\r\n" + p.data + "\r\n";
  }
  return body + "--" + BOUNDARY + "--\r\n";
}
// The raw request of an upload with `body`; `declared` overrides the Content-Length.
inline std::string upload_request(unsigned short port, const std::string& body,
                                  std::optional<std::uint64_t> declared = std::nullopt) {
  return "POST /api/studio/upload HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: multipart/form-data; boundary=" + BOUNDARY +
         "\r\nContent-Length: " + std::to_string(declared.value_or(body.size())) + "\r\n\r\n" + body;
}

}  // namespace velmora::customer::testing
