// The server under stalled update downloads, as an attacker on the kiosk's network makes it:
// eight POST /api/updates/download whose installer address accepts and never answers, then the
// routes that share the server's worker pool and a ninth download, each timed from request to
// answer: GET /api/system/stats, GET /api/camera/detect, GET /api/camera/formats, POST
// /api/updates/download and POST /api/kiosk/config (a content address write). A route that has
// not answered after 10 s counts as "none". Each round starts the server program afresh on a
// fresh bench install (the real pipeline and models, the file camera playing a video of a
// person); with several programs given, the rounds alternate between them, and the table gives
// each route's median per program.
//
//   download_load_bench [--rounds N] SERVER_PROGRAM [SERVER_PROGRAM ...]
//
// SERVER_PROGRAM is the server's main with the real pipeline (tests/server's
// server_pipeline_process); build the "before" program from another checkout to compare.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/json.h"
#include "platform/child_process.h"
#include "support/eventually.h"
#include "support/fake_http_server.h"
#include "support/hand_scene.h"
#include "support/install_tree.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using velmora::testing::free_port;

constexpr auto ANSWER_LIMIT = 10s;
constexpr int STALLED_DOWNLOADS = 8;

struct Timed {
  unsigned status = 0;  // 0: no answer within the limit
  double ms = 0;
};

// One request on loopback, given up after `limit`.
Timed timed_request(unsigned short port, http::verb method, const std::string& target, const std::string& body,
                    std::chrono::milliseconds limit) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  Timed t;
  const auto start = Clock::now();
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  if (method == http::verb::post) {
    req.set(http::field::content_type, "application/json");
    req.body() = body;
    req.prepare_payload();
  }
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        stream.expires_after(limit);
        co_await stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
        co_await http::async_write(stream, req, asio::use_awaitable);
        co_await http::async_read(stream, buf, res, asio::use_awaitable);
        t.status = res.result_int();
      },
      [](std::exception_ptr) {});
  io.run();
  t.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return t;
}

// A bench install: the shipped configuration, the models, and the video that stands in for the camera.
struct BenchInstall : velmora::testing::InstallTree {
  fs::path video;
  BenchInstall() : velmora::testing::InstallTree({.bench = true, .home = "home"}) {
    copy_shipped_config();
    for (const char* page : {"ui/pages/content.html", "ui/studio/index.html", "edge/public.html"}) {
      dir.write(page, "<html></html>");
    }
    dir.write("edge/test.html", "<!DOCTYPE html><title>bench</title>\n");
    fs::create_directory_symlink(source() / "models", root / "models");
    const cv::Mat scene = velmora::testing::hand_scene(false);
    if (scene.empty()) throw std::runtime_error("opencv-doc's photos are not installed (run the install script)");
    video = root / "bench" / "scene.avi";
    fs::create_directories(video.parent_path());
    if (!velmora::testing::write_scene_video(scene, video, 120)) throw std::runtime_error("cannot write the video");
    edit_settings([&](velmora::Json& s) {
      s["camera"]["width"] = scene.cols;
      s["camera"]["height"] = scene.rows;
    });
  }
};

// One round against `program`: each measured route's answer.
std::map<std::string, Timed> run_round(const std::string& program) {
  BenchInstall install;
  std::atomic<int> stalled{0};
  velmora::testing::FakeHttpServer files([&](const velmora::testing::FakeRequest&) {
    ++stalled;
    velmora::testing::FakeResponse r;
    r.hang = true;  // accepts, never answers, until the round ends
    return r;
  });
  const unsigned short port = free_port();
  velmora::platform::ChildOptions options;
  options.own_process_group = true;
  options.stdout_path = options.stderr_path = install.root / "server.log";
  options.env = {{"VELMORA_MAIN", "1"}, {"VELMORA_CAMERA_FILE", install.video.string()}};
  velmora::platform::ChildProcess server({program, install.root.string(), std::to_string(port)}, options);
  const auto up_by = Clock::now() + 120s;
  while (timed_request(port, http::verb::get, "/api/version", "", 2s).status != 200) {
    if (Clock::now() > up_by) {
      throw std::runtime_error("the server did not start:\n" + velmora::testing::TempDir::read(install.root / "server.log"));
    }
    std::this_thread::sleep_for(50ms);
  }

  // The file camera open and measured, so that the camera detection really runs.
  const auto camera_by = Clock::now() + 120s;
  while (timed_request(port, http::verb::get, "/api/camera/detect", "", ANSWER_LIMIT).status == 409) {
    if (Clock::now() > camera_by) throw std::runtime_error("the file camera did not open");
    std::this_thread::sleep_for(100ms);
  }

  const velmora::Json offer = {{"download_url", files.url("/pkg")},
                               {"download_url_sig", files.url("/pkg.sig")},
                               {"sha256", std::string(64, '0')},
                               {"version", "6.0.1"}};
  std::atomic<int> answered{0};
  std::vector<std::thread> downloads;
  for (int i = 0; i < STALLED_DOWNLOADS; ++i) {
    downloads.emplace_back([&] {
      timed_request(port, http::verb::post, "/api/updates/download", offer.dump(), 400s);
      ++answered;
    });
  }
  // Every download is either at the stalled server or answered (refused) before the routes are timed.
  const auto placed_by = Clock::now() + 30s;
  while (stalled + answered < STALLED_DOWNLOADS && Clock::now() < placed_by) std::this_thread::sleep_for(5ms);

  std::map<std::string, Timed> out;
  out["GET /api/system/stats"] = timed_request(port, http::verb::get, "/api/system/stats", "", ANSWER_LIMIT);
  out["GET /api/camera/detect"] = timed_request(port, http::verb::get, "/api/camera/detect", "", ANSWER_LIMIT);
  out["GET /api/camera/formats"] = timed_request(port, http::verb::get, "/api/camera/formats", "", ANSWER_LIMIT);
  out["POST /api/updates/download (9th)"] =
      timed_request(port, http::verb::post, "/api/updates/download", offer.dump(), ANSWER_LIMIT);
  // A content address write: saved under the configuration lock, then the Spout output applied
  // on the worker pool.
  out["POST /api/kiosk/config"] =
      timed_request(port, http::verb::post, "/api/kiosk/config", R"({"kiosk_content_url": ""})", ANSWER_LIMIT);

  server.signal_group(SIGTERM);
  if (!server.wait_for_exit(10s)) server.signal_group(SIGKILL);
  server.finish();
  files.stop();  // lets go of the held connections
  for (auto& t : downloads) t.join();
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  std::vector<std::string> programs;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) {
      rounds = std::stoi(argv[++i]);
    } else {
      programs.push_back(a);
    }
  }
  if (programs.empty() || rounds < 1) {
    std::cerr << "usage: download_load_bench [--rounds N] SERVER_PROGRAM [SERVER_PROGRAM ...]\n";
    return 2;
  }
  // program -> route -> answer times in ms (a missing answer counts as the limit) and misses
  std::map<std::string, std::map<std::string, std::vector<double>>> times;
  std::map<std::string, std::map<std::string, int>> misses;
  std::map<std::string, std::map<std::string, std::map<unsigned, int>>> statuses;
  for (int r = 0; r < rounds * static_cast<int>(programs.size()); ++r) {
    const std::string& program = programs[static_cast<std::size_t>(r) % programs.size()];
    std::cerr << "round " << r + 1 << ": " << program << std::endl;
    std::map<std::string, Timed> answers;
    try {
      answers = run_round(program);
    } catch (const std::exception& e) {
      std::cerr << e.what() << "\n";
      return 1;
    }
    for (const auto& [route, t] : answers) {
      times[program][route].push_back(t.status ? t.ms : std::chrono::duration<double, std::milli>(ANSWER_LIMIT).count());
      misses[program][route] += t.status == 0;
      ++statuses[program][route][t.status];
    }
  }
  std::printf("After %d stalled update downloads: answer time, median of %d rounds (none: no answer within %lld s)\n",
              STALLED_DOWNLOADS, rounds, static_cast<long long>(ANSWER_LIMIT.count()));
  for (std::size_t p = 0; p < programs.size(); ++p) std::printf("  [%zu] %s\n", p + 1, programs[p].c_str());
  for (const auto& [route, _] : times[programs[0]]) {
    std::printf("%-36s", route.c_str());
    for (const auto& program : programs) {
      const auto& v = times[program][route];
      if (misses[program][route] * 2 > static_cast<int>(v.size())) {
        std::printf("  %14s", "none");
      } else {
        std::printf("  %11.1f ms", median(v));
      }
      std::string codes;
      for (const auto& [status, n] : statuses[program][route]) {
        codes += (codes.empty() ? "" : ",") + (status ? std::to_string(status) : std::string("-")) + "x" + std::to_string(n);
      }
      std::printf(" (%s)", codes.c_str());
    }
    std::printf("\n");
  }
  return 0;
}
