// The live channel and the settings saves under load, against the real server program with the
// real pipeline, the real models and a video file as the camera (a person holding a hand up):
//   pointer idle      one page on /ws; the pointer_fast messages' delay
//   pointer http      the same while other clients send GET /api/status as fast as it answers
//   pointer ws200     the same with 200 more pages reading /ws and one page that stopped reading
//   pointer keys8     the same while 8 more pages send 1 MB messages of keys back to back
//   status idle       one client's GET /api/status latency (paced, 100 a second)
//   status saves      the same while other clients save the audio settings as fast as they can
//   status upload     the same while a 1 GB Design Studio upload is sent and committed
//   loopback ...      one GET /api/status from this machine while 2,000 connections of another
//                     address (127.0.0.2) each wait with half a request, the server started
//                     with a soft limit of 1,024 descriptors ("fd soft 1024") or held to a
//                     hard one ("fd hard 1024"); an answer not had within 5 s counts 5,000 ms
// The pointer delay is the moment the page has the message minus its payload's
// timing.t_pointer_ready_ms (the wall clock, in whole ms, when the pipeline built it).
// Goals: pointer p99 under every load at most 2x the idle p99.
//
// Several server programs (a build of an earlier commit, for one) are run by turns in one run,
// each figure the median of its rounds:
//   build/bench/live_load_bench [--rounds N] [--seconds S] [NAME=SERVER_PROGRAM ...]
// Without a program named, the server_pipeline_process of this build is run ("this").
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "core/json.h"
#include "platform/child_process.h"
#include "support/eventually.h"
#include "support/hand_scene.h"
#include "support/install_tree.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using velmora::Json;
using Clock = std::chrono::steady_clock;

using velmora::testing::free_port;

const fs::path REPO = VELMORA_SOURCE_DIR;

double wall_ms_now() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

// The install the server programs run: the shipped settings, the public page, the models and
// a bench video as the camera.
struct Install {
  velmora::testing::InstallTree tree{{.bench = true, .home = "home"}};
  fs::path video = tree.root / "bench" / "hand.avi";

  Install() {
    tree.copy_shipped_config();
    const cv::Mat base = velmora::testing::hand_scene(false);
    if (base.empty()) throw std::runtime_error("opencv-doc's photos are missing (run the install script)");
    fs::create_directories(video.parent_path());
    if (!velmora::testing::write_scene_video(base, video, 300)) throw std::runtime_error("cannot write the video");
    for (const char* d : {"ui", "data"}) fs::create_directories(tree.root / d);
    std::ofstream(tree.root / "ui" / "index.html") << "<html></html>\n";
    fs::create_directories(tree.root / "edge");
    fs::copy_file(REPO / "edge" / "public.html", tree.root / "edge" / "public.html");
    std::ofstream(tree.root / "edge" / "test.html") << "<!DOCTYPE html><title>bench</title>\n";
    fs::create_directory_symlink(REPO / "models", tree.root / "models");
    fs::create_directories(tree.paths.user_studio);
    tree.edit_settings([&](Json& s) {
      s["camera"]["width"] = base.cols;
      s["camera"]["height"] = base.rows;
      s["ptz_follow_enabled"] = false;
    });
  }
};

// One request on a kept connection; the answer's status.
unsigned request(beast::tcp_stream& s, beast::flat_buffer& buf, http::verb verb, const std::string& target,
                 const std::string& host, const std::string& body = {}) {
  http::request<http::string_body> req{verb, target, 11};
  req.set(http::field::host, host);
  if (verb == http::verb::post) {
    req.set(http::field::content_type, "application/json");
    req.body() = body;
    req.prepare_payload();
  }
  http::write(s, req);
  http::response<http::string_body> res;
  http::read(s, buf, res);
  return res.result_int();
}

struct Connected {
  asio::io_context io;
  beast::tcp_stream s{io};
  beast::flat_buffer buf;
  explicit Connected(unsigned short port) { s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)); }
};

// The page whose delays are measured: reads /ws on a thread of its own until `stop`.
class PointerPage {
 public:
  explicit PointerPage(unsigned short port) {
    ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/ws");
    thread_ = std::thread([this] {
      beast::flat_buffer b;
      beast::error_code ec;
      while (!stop_) {
        b.clear();
        ws_.read(b, ec);
        const double now = wall_ms_now();
        if (ec) break;
        const std::string text = beast::buffers_to_string(b.data());
        if (text.find("\"pointer_fast\"") == std::string::npos) continue;
        const Json m = Json::parse(text, nullptr, false);
        if (m.is_discarded()) continue;
        const Json& ready = m["payload"]["timing"]["t_pointer_ready_ms"];
        if (!ready.is_number()) continue;
        ++seen_;
        if (measuring_) delays_.push_back(now - ready.get<double>());
      }
    });
  }
  void measure(bool on) { measuring_ = on; }
  std::size_t seen() const { return seen_; }
  // Ends the page; the delays measured.
  std::vector<double> finish() {
    stop_ = true;
    beast::error_code ec;
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    thread_.join();
    return delays_;
  }

 private:
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_{io_};
  std::atomic<bool> stop_{false}, measuring_{false};
  std::atomic<std::size_t> seen_{0};
  std::vector<double> delays_;
  std::thread thread_;
};

struct Figures {
  std::map<std::string, double> values;  // "pointer idle p99" -> ms, ...
};

class ServerRun {
 public:
  ServerRun(const std::string& program, const Install& install) : port_(free_port()) {
    velmora::platform::ChildOptions options;
    options.env = {{"VELMORA_MAIN", "1"}, {"VELMORA_CAMERA_FILE", install.video.string()}};
    options.stdout_path = install.tree.root / "server.log";
    options.stderr_path = options.stdout_path;
    child_ = std::make_unique<velmora::platform::ChildProcess>(
        std::vector<std::string>{program, install.tree.root.string(), std::to_string(port_)}, options);
    // Up once it answers, warm once the pipeline (its models loaded) sends pointer messages.
    const auto until = Clock::now() + std::chrono::seconds(180);
    for (;;) {
      try {
        Connected c(port_);
        if (request(c.s, c.buf, http::verb::get, "/api/version", host()) == 200) break;
      } catch (const std::exception&) {
      }
      if (Clock::now() > until) throw std::runtime_error("the server did not start; see its server.log");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    PointerPage page(port_);
    while (page.seen() == 0) {
      if (Clock::now() > until) throw std::runtime_error("no pointer messages; see the server's server.log");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    page.finish();
  }
  ~ServerRun() {
    child_->signal(SIGTERM);
    if (!child_->wait_for_exit(std::chrono::seconds(30))) child_->signal(SIGKILL);
    child_->finish();
  }
  unsigned short port() const { return port_; }
  pid_t pid() const { return child_->pid(); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  unsigned short port_;
  std::unique_ptr<velmora::platform::ChildProcess> child_;
};

// Pointer delays for `seconds`, measured from half a second after `start_load` (which starts a
// load that the caller stops afterwards).
std::vector<double> pointer_delays(unsigned short port, double seconds, const std::function<void()>& start_load = {}) {
  PointerPage page(port);
  if (start_load) start_load();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  page.measure(true);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  page.measure(false);
  return page.finish();
}

// Threads that keep sending one request on kept connections; how many were answered 200.
class RequestLoad {
 public:
  RequestLoad(unsigned short port, int threads, http::verb verb, const std::string& target,
              const std::function<std::string(int thread)>& body = {}) {
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this, port, verb, target, text = body ? body(i) : std::string()] {
        try {
          Connected c(port);
          const std::string host = "127.0.0.1:" + std::to_string(port);
          while (!stop_) {
            if (request(c.s, c.buf, verb, target, host, text) == 200) ++answered_;
          }
        } catch (const std::exception&) {
        }
      });
    }
  }
  std::uint64_t stop() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    return answered_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> answered_{0};
  std::vector<std::thread> threads_;
};

// `count` pages that read everything, on one thread, and one page that reads nothing.
class ManyPages {
 public:
  ManyPages(unsigned short port, int count) {
    stalled_.next_layer().open(tcp::v4());
    stalled_.next_layer().set_option(asio::socket_base::receive_buffer_size(4096));
    stalled_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    stalled_.handshake("127.0.0.1:" + std::to_string(port), "/ws");
    for (int i = 0; i < count; ++i) {
      auto p = std::make_unique<Page>(io_);
      p->ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
      p->ws.handshake("127.0.0.1:" + std::to_string(port), "/ws");
      read(*p);
      pages_.push_back(std::move(p));
    }
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ManyPages() {
    asio::post(io_, [this] {
      for (auto& p : pages_) {
        beast::error_code ec;
        p->ws.next_layer().close(ec);
      }
    });
    thread_.join();
  }

 private:
  struct Page {
    explicit Page(asio::io_context& io) : ws(io) {}
    websocket::stream<tcp::socket> ws;
    beast::flat_buffer b;
  };
  void read(Page& p) {
    p.ws.async_read(p.b, [this, &p](beast::error_code ec, std::size_t) {
      if (ec) return;
      p.b.clear();
      read(p);
    });
  }
  asio::io_context io_;
  websocket::stream<tcp::socket> stalled_{io_};
  std::vector<std::unique_ptr<Page>> pages_;
  std::thread thread_;
};

// `count` pages that each send messages of 1 MB of distinct short keys (which the server reads
// and ignores) back to back, each on a thread of its own, until stopped.
class KeyMessages {
 public:
  KeyMessages(unsigned short port, int count) {
    std::string text = R"({"type":"none")";
    for (int i = 0; text.size() < 1'000'000; ++i) text += ",\"" + std::to_string(i) + "\":0";
    text += "}";
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, port, text] {
        try {
          asio::io_context io;
          websocket::stream<tcp::socket> ws(io);
          ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
          ws.handshake("127.0.0.1:" + std::to_string(port), "/ws");
          while (!stop_) ws.write(asio::buffer(text));
        } catch (const std::exception&) {
        }
      });
    }
  }
  ~KeyMessages() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// One client's GET /api/status latency, 100 requests a second, for `seconds`.
std::vector<double> status_latency(unsigned short port, double seconds) {
  Connected c(port);
  const std::string host = "127.0.0.1:" + std::to_string(port);
  std::vector<double> out;
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  auto next = Clock::now();
  while (Clock::now() < end) {
    const auto t0 = Clock::now();
    request(c.s, c.buf, http::verb::get, "/api/status", host);
    out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    next += std::chrono::milliseconds(10);
    std::this_thread::sleep_until(next);
  }
  return out;
}

// One client's GET /api/status latency (paced as above) for as long as `busy` runs.
std::vector<double> status_latency_during(unsigned short port, const std::function<void()>& busy) {
  std::atomic<bool> done{false};
  std::thread load([&] {
    busy();
    done = true;
  });
  Connected c(port);
  const std::string host = "127.0.0.1:" + std::to_string(port);
  std::vector<double> out;
  auto next = Clock::now();
  while (!done) {
    const auto t0 = Clock::now();
    request(c.s, c.buf, http::verb::get, "/api/status", host);
    out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    next += std::chrono::milliseconds(10);
    std::this_thread::sleep_until(next);
  }
  load.join();
  return out;
}

// A Design Studio upload of `bytes` (one repeated block, streamed) as a 3D model; the answer.
http::response<http::string_body> upload(unsigned short port, std::uint64_t bytes) {
  const std::string boundary = "----liveLoadBenchBoundary";
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  const std::string part = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"kind\"\r\n\r\nmodels\r\n--" +
                           boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.glb\"\r\n"
                           "Content-Type: application/octet-stream\r\n\r\n";
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  const std::string head = "POST /api/studio/upload HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                           "\r\nContent-Length: " + std::to_string(part.size() + bytes + tail.size()) + "\r\n\r\n";
  asio::write(s, asio::buffer(head + part));
  std::string block(1 << 20, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 2654435761u >> 24);
  for (std::uint64_t left = bytes; left > 0;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    asio::write(s, asio::buffer(block.data(), n));
    left -= n;
  }
  asio::write(s, asio::buffer(tail));
  beast::flat_buffer b;
  http::response<http::string_body> res;
  http::read(s, b, res);
  return res;
}

// One GET /api/status from 127.0.0.1 while `count` connections from 127.0.0.2 each hold half a
// request; the answer's delay in ms, `give_up` when none came by then.
double loopback_while_slow(unsigned short port, int count, std::chrono::milliseconds give_up) {
  asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> slow;
  const std::string half = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Slow: ";
  for (int i = 0; i < count; ++i) {
    auto s = std::make_unique<tcp::socket>(io);
    s->open(tcp::v4());
    s->bind(tcp::endpoint(asio::ip::make_address("127.0.0.2"), 0));
    // One past the server's bound is refused at once, and its reset may come before the connect
    // returns here: nothing to keep either way.
    beast::error_code ec;
    s->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) asio::write(*s, asio::buffer(half), ec);
    slow.push_back(std::move(s));
  }
  // The whole exchange, connection included, within `give_up`.
  beast::tcp_stream c(io);
  c.expires_after(give_up);
  const auto t0 = Clock::now();
  bool answered = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await c.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
        http::request<http::empty_body> req{http::verb::get, "/api/status", 11};
        req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
        co_await http::async_write(c, req, asio::use_awaitable);
        beast::flat_buffer b;
        http::response<http::string_body> res;
        co_await http::async_read(c, b, res, asio::use_awaitable);
        answered = res.result_int() == 200;
      },
      [](std::exception_ptr) {});  // the time-out: not answered
  io.run();
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  return answered ? ms : static_cast<double>(give_up.count());
}

// The loopback figures: a server started with a soft limit of 1,024 descriptors (the hard one
// left as it is), then the same server held to a hard limit of 1,024.
void descriptor_figures(const std::string& program, const Install& install, Figures& f) {
  constexpr int SLOW = 2000;
  constexpr std::chrono::milliseconds GIVE_UP{5000};
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  if (own.rlim_max < 4 * SLOW) throw std::runtime_error("the bench needs a hard limit of 8,000 descriptors");
  {
    rlimit soft = own;
    soft.rlim_cur = 1024;
    ::setrlimit(RLIMIT_NOFILE, &soft);  // the server inherits it
    std::unique_ptr<ServerRun> server;
    try {
      server = std::make_unique<ServerRun>(program, install);
    } catch (...) {
      ::setrlimit(RLIMIT_NOFILE, &own);
      throw;
    }
    ::setrlimit(RLIMIT_NOFILE, &own);
    f.values["loopback fd soft 1024 ms"] = loopback_while_slow(server->port(), SLOW, GIVE_UP);
  }
  ServerRun server(program, install);
  const rlimit hard{1024, 1024};
  if (::prlimit(server.pid(), RLIMIT_NOFILE, &hard, nullptr) != 0) throw std::runtime_error("prlimit failed");
  f.values["loopback fd hard 1024 ms"] = loopback_while_slow(server.port(), SLOW, GIVE_UP);
}

Figures run_once(const std::string& program, const Install& install, double seconds) {
  ServerRun server(program, install);
  Figures f;
  const auto put = [&f](const std::string& name, const std::vector<double>& v) {
    f.values[name + " p50"] = percentile(v, 0.5);
    f.values[name + " p99"] = percentile(v, 0.99);
    f.values[name + " n"] = static_cast<double>(v.size());
  };
  put("pointer idle", pointer_delays(server.port(), seconds));
  {
    std::unique_ptr<RequestLoad> load;
    const auto d = pointer_delays(server.port(), seconds, [&] {
      load = std::make_unique<RequestLoad>(server.port(), 16, http::verb::get, "/api/status");
    });
    f.values["http requests/s"] = static_cast<double>(load->stop()) / (seconds + 0.5);
    put("pointer http", d);
  }
  {
    std::unique_ptr<ManyPages> pages;
    const auto d =
        pointer_delays(server.port(), seconds, [&] { pages = std::make_unique<ManyPages>(server.port(), 200); });
    put("pointer ws200", d);
  }
  {
    std::unique_ptr<KeyMessages> senders;
    const auto d =
        pointer_delays(server.port(), seconds, [&] { senders = std::make_unique<KeyMessages>(server.port(), 8); });
    put("pointer keys8", d);
  }
  put("status idle", status_latency(server.port(), seconds));
  {
    RequestLoad saves(server.port(), 8, http::verb::post, "/api/audio/settings",
                      [](int i) { return Json{{"audio_volume", (i % 10) / 10.0}}.dump(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto lat = status_latency(server.port(), seconds);
    f.values["saves/s"] = static_cast<double>(saves.stop()) / (seconds + 0.5);
    put("status saves", lat);
  }
  {
    http::response<http::string_body> answer;
    const auto lat = status_latency_during(server.port(), [&] { answer = upload(server.port(), 1ull << 30); });
    if (answer.result_int() != 200) throw std::runtime_error("the upload was refused: " + answer.body());
    fs::remove(install.tree.paths.user_studio / Json::parse(answer.body())["path"].get<std::string>());
    put("status upload", lat);
    f.values["status upload max"] = *std::max_element(lat.begin(), lat.end());
  }
  descriptor_figures(program, install, f);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  double seconds = 10.0;
  std::vector<std::pair<std::string, std::string>> programs;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) {
      rounds = std::stoi(argv[++i]);
    } else if (a == "--seconds" && i + 1 < argc) {
      seconds = std::stod(argv[++i]);
    } else if (const auto eq = a.find('='); eq != std::string::npos) {
      programs.emplace_back(a.substr(0, eq), a.substr(eq + 1));
    } else {
      std::cerr << "usage: live_load_bench [--rounds N] [--seconds S] [NAME=SERVER_PROGRAM ...]\n";
      return 2;
    }
  }
#ifdef VELMORA_SERVER_PIPELINE_PROCESS
  if (programs.empty()) programs.emplace_back("this", VELMORA_SERVER_PIPELINE_PROCESS);
#endif
  if (programs.empty()) {
    std::cerr << "no server program given\n";
    return 2;
  }
  for (const char* m : {"models/pose_landmarker_lite.task", "models/hand_landmarker.task"}) {
    if (!fs::exists(REPO / m)) {
      std::cerr << "no " << m << " (run the install script)\n";
      return 2;
    }
  }
  Install install;
  std::map<std::string, std::vector<Figures>> all;
  for (int r = 0; r < rounds; ++r) {
    for (const auto& [name, program] : programs) {
      std::cerr << "round " << r + 1 << "/" << rounds << ": " << name << std::endl;
      all[name].push_back(run_once(program, install, seconds));
    }
  }
  std::vector<std::string> keys;
  for (const auto& [k, v] : all.begin()->second.front().values) keys.push_back(k);
  std::printf("%-22s", "median of rounds");
  for (const auto& [name, program] : programs) std::printf(" %14s", name.c_str());
  std::printf("\n");
  for (const auto& k : keys) {
    std::printf("%-22s", k.c_str());
    for (const auto& [name, program] : programs) {
      std::vector<double> v;
      for (const auto& f : all[name]) v.push_back(f.values.at(k));
      std::printf(" %14.2f", median(v));
    }
    std::printf("\n");
  }
  for (const auto& [name, program] : programs) {
    const auto& rs = all[name];
    std::vector<double> idle, http_, ws, keys8;
    for (const auto& f : rs) {
      idle.push_back(f.values.at("pointer idle p99"));
      http_.push_back(f.values.at("pointer http p99"));
      ws.push_back(f.values.at("pointer ws200 p99"));
      keys8.push_back(f.values.at("pointer keys8 p99"));
    }
    std::printf(
        "%s: pointer p99 under HTTP load %.2fx idle, with 200 pages and a stalled one %.2fx idle, "
        "beside 8 pages sending keys %.2fx idle\n",
        name.c_str(), median(http_) / median(idle), median(ws) / median(idle), median(keys8) / median(idle));
  }
  return 0;
}
