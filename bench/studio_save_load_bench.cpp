// The server while large Design Studio saves come in: GET /api/status sent every 20 ms, each on a
// connection of its own and timed from the moment it was due (so a stall of the server counts for
// every request it holds up, not once), first alone (idle) and then while SAVES clients each send
// one POST /api/studio/save of a SIZE_MB scene at once; the p99 of its answer times in both
// phases, their ratio, and the server's resident memory: at the start, its peak (VmHWM) and after
// the saves. Each round starts the server program afresh on a fresh install; with several programs
// given, the rounds alternate between them, and the table gives each figure's median per program.
//
//   studio_save_load_bench [--rounds N] [--saves N] [--size-mb N] SERVER_PROGRAM [SERVER_PROGRAM ...]
//   studio_save_load_bench --trickle [--rounds N] SERVER_PROGRAM [...]
//   studio_save_load_bench --limits SERVER_PROGRAM [...]
//   studio_save_load_bench --holders SERVER_PROGRAM [...]
//   studio_save_load_bench --bounds SERVER_PROGRAM [...]
//
// --trickle: a 1.5 MB save timed alone, then while another client sends a 2 MiB body a byte every
// 5 s (each to /api/studio/save and /api/auth/login; a save still waiting after 60 s counts as 60 s).
// --limits: for each route kind (a JSON body read whole, a streamed body, none), the largest header
// field value, trailer field value and chunk extension answered with the route's own answer
// (found by halving), and what the next byte gets; after each request the server must still answer.
// --holders (one run): a 1.5 MB save's time while two clients announce 64 MiB saves and send
// 17,000 B/s (no answer in 150 s counts as 150 s); the server's resident memory with 8 chunked
// 60 MiB bodies in flight (all but their last chunk sent) and with 1,000 clients that have sent
// all but the last byte of 1 MiB; and its descriptors when 100 clients beside two such
// pace-keepers send part of a 2 MiB body and hang up.
// --bounds (one run, as root for the small disk): how long the server holds 3 loopback clients
// that each pipeline 20,000 GET /api/version and never read, and 50 such clients of another
// machine (127.0.0.2, remote access on, no session), with the growth of the system's TCP memory
// (pages, /proc/net/sockstat; other programs count too); its resident memory with 200 live-channel
// pages that each hold 700 KiB of a 1 MiB message, and how many of them it has closed after 20 s;
// on a 16 MiB data disk (tmpfs), how many of five 3 MiB - 1 held saves it holds, what a 1.5 MB
// save and a settings write beside them get, and the disk's free bytes; on a 1 GiB data disk,
// what 14 clients that announce 64 MiB and keep the pace hold of it beside a 30 MB and a 60 MB
// save, and what the saves get; how long a body that sent 1 MB at once and then a byte a second
// is held; and how long 1 and 8 clients that post a 1 MB object of distinct short keys each wait
// for their answer, and status requests meanwhile. Then the connections' bounds: how long 20
// peers of another machine (refused 401) that send a 64 MiB body at full speed are held and the
// TCP memory's peak growth; 1,000 clients that ask for a 16 MB file and never read it, 15 s on
// (past the send bound): the system's orphaned sockets and TCP memory they leave, and how many are
// still open at their end; and with the server's descriptors limited to 1,024 and 1,100 idle live
// pages opened (more than fit), how long a status request, the dashboard's page, a save and a new
// /ws take (20 s cap), and how many pages the server keeps.
//
// SERVER_PROGRAM is the server's main with the stand-in pipeline (tests/server's server_process);
// build the "before" program from another checkout to compare. Without one, this build's is used.
#include <linux/sockios.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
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
#include "support/install_tree.h"
#include "support/trickler.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using velmora::testing::Trickler;

constexpr auto ANSWER_LIMIT = 600s;
constexpr auto PROBE_EVERY = 20ms;
constexpr auto IDLE_PHASE = 4s;

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// One request on a new loopback connection: its status (0: none within the limit) and time. The
// body goes out as `parts`, one after the other, so that one large text serves every client.
struct Timed {
  unsigned status = 0;
  double ms = 0;
};
Timed timed_request(unsigned short port, http::verb method, const std::string& target,
                    const std::vector<asio::const_buffer>& parts = {}) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  Timed t;
  std::size_t length = 0;
  for (const auto& p : parts) length += p.size();
  std::string head = std::string(http::to_string(method)) + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                     std::to_string(port) + "\r\nConnection: close\r\n";
  if (method == http::verb::post) {
    head += "Content-Type: application/json\r\nContent-Length: " + std::to_string(length) + "\r\n";
  }
  head += "\r\n";
  std::vector<asio::const_buffer> out{asio::buffer(head)};
  out.insert(out.end(), parts.begin(), parts.end());
  const auto start = Clock::now();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        stream.expires_after(ANSWER_LIMIT);
        co_await stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
        co_await asio::async_write(stream.socket(), out, asio::use_awaitable);
        beast::flat_buffer buf;
        http::response<http::string_body> res;
        co_await http::async_read(stream, buf, res, asio::use_awaitable);
        t.status = res.result_int();
      },
      [](std::exception_ptr) {});
  io.run();
  t.ms = ms_since(start);
  return t;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// GET /api/status every PROBE_EVERY until `stop` holds, each on a connection of its own and timed
// from the moment it was due; the answer times in ms (a request without an answer counts with
// the time until it failed).
std::vector<double> probe_status(unsigned short port, const std::function<bool()>& stop) {
  asio::io_context io;
  std::vector<double> times;
  asio::steady_timer timer(io);
  auto due = Clock::now();
  const std::string request = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n";
  const auto one = [&]() -> asio::awaitable<void> {
    beast::tcp_stream stream(io);
    stream.expires_after(ANSWER_LIMIT);
    co_await stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
    co_await asio::async_write(stream.socket(), asio::buffer(request), asio::use_awaitable);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    co_await http::async_read(stream, buf, res, asio::use_awaitable);
  };
  std::function<void()> next = [&] {
    if (stop()) return;
    const auto start = due;
    asio::co_spawn(io, one(), [&times, start](std::exception_ptr) { times.push_back(ms_since(start)); });
    due += PROBE_EVERY;
    timer.expires_at(due);
    timer.async_wait([&](const boost::system::error_code&) { next(); });
  };
  next();
  io.run();
  return times;
}

double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

// A field of /proc/<pid>/status in MB ("VmRSS", "VmHWM").
double proc_mb(long pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;  // kB
  }
  return 0;
}

// A scene of about `bytes` bytes as the Design Studio writes them: nodes with numbers, texts and lists.
std::string scene_text(std::size_t bytes) {
  std::string out = "{\"version\": 3, \"nodes\": [";
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    if (i) out += ", ";
    out += "{\"id\": " + std::to_string(i) + ", \"name\": \"node " + std::to_string(i) +
           "\", \"position\": [0.125, -3.5, " + std::to_string(i % 977) + ".25], \"visible\": true, \"tags\": [\"a\", \"b\"]}";
  }
  return out + "]}";
}

struct Round {
  double idle_p99 = 0, loaded_p99 = 0, rss_start = 0, rss_peak = 0, rss_after = 0, saves_s = 0;
  int saved = 0, probes = 0;
};

Round run_round(const std::string& program, int saves, const std::string& scene) {
  velmora::testing::InstallTree install({.bench = false, .home = "home"});
  install.copy_shipped_config();
  install.dir.write("ui/pages/content.html", "<html></html>");
  install.dir.write("ui/studio/index.html", "<html></html>");
  install.dir.write("edge/public.html", "<html></html>");
  fs::create_directories(install.paths.user_studio);
  const unsigned short port = velmora::testing::free_port();
  velmora::platform::ChildOptions options;
  options.own_process_group = true;
  options.stdout_path = options.stderr_path = install.root / "server.log";
  velmora::platform::ChildProcess server({program, install.root.string(), std::to_string(port)}, options);
  const auto up_by = Clock::now() + 60s;
  while (timed_request(port, http::verb::get, "/api/version").status != 200) {
    if (Clock::now() > up_by) {
      throw std::runtime_error("the server did not start:\n" + velmora::testing::TempDir::read(install.root / "server.log"));
    }
    std::this_thread::sleep_for(50ms);
  }
  Round r;
  const auto idle_until = Clock::now() + IDLE_PHASE;
  r.idle_p99 = percentile(probe_status(port, [&] { return Clock::now() > idle_until; }), 0.99);
  r.rss_start = proc_mb(server.pid(), "VmRSS");

  std::atomic<int> done{0}, saved{0};
  std::vector<std::string> heads;
  for (int i = 0; i < saves; ++i) heads.push_back(R"({"kind": "scenes", "name": "Load )" + std::to_string(i) + R"(", "data": )");
  const std::string tail = "}";
  const auto start = Clock::now();
  std::vector<std::thread> clients;
  for (int i = 0; i < saves; ++i) {
    clients.emplace_back([&, i] {
      const Timed t = timed_request(port, http::verb::post, "/api/studio/save",
                                    {asio::buffer(heads[static_cast<std::size_t>(i)]), asio::buffer(scene), asio::buffer(tail)});
      if (t.status == 200) ++saved;
      ++done;
    });
  }
  const std::vector<double> loaded = probe_status(port, [&] { return done == saves; });
  r.saves_s = ms_since(start) / 1000.0;
  for (auto& c : clients) c.join();
  r.loaded_p99 = percentile(loaded, 0.99);
  r.probes = static_cast<int>(loaded.size());
  r.saved = saved;
  r.rss_peak = proc_mb(server.pid(), "VmHWM");
  r.rss_after = proc_mb(server.pid(), "VmRSS");
  server.signal_group(SIGTERM);
  if (!server.wait_for_exit(10s)) server.signal_group(SIGKILL);
  server.finish();
  return r;
}

// The server program started on a fresh install, stopped at destruction.
class Server {
 public:
  explicit Server(const std::string& program, const std::string& data_disk = {})
      : install_({.bench = false, .home = "home"}) {
    if (!data_disk.empty()) {
      const fs::path data = install_.root / "data";
      fs::create_directories(data);
      if (::mount("velmora-bench", data.c_str(), "tmpfs", 0, data_disk.c_str()) != 0) {
        throw std::runtime_error("cannot mount a small data disk (run as root)");
      }
      data_disk_ = data;
    }
    install_.copy_shipped_config();
    install_.dir.write("ui/pages/content.html", "<html></html>");
    install_.dir.write("ui/studio/index.html", "<html></html>");
    install_.dir.write("edge/public.html", "<html></html>");
    fs::create_directories(install_.paths.user_studio);
    port_ = velmora::testing::free_port();
    velmora::platform::ChildOptions options;
    options.own_process_group = true;
    options.stdout_path = options.stderr_path = install_.root / "server.log";
    child_ = std::make_unique<velmora::platform::ChildProcess>(
        std::vector<std::string>{program, install_.root.string(), std::to_string(port_)}, options);
    const auto up_by = Clock::now() + 60s;
    while (timed_request(port_, http::verb::get, "/api/status").status != 200) {
      if (Clock::now() > up_by) throw std::runtime_error("the server did not start");
      std::this_thread::sleep_for(50ms);
    }
  }
  ~Server() {
    child_->signal_group(SIGTERM);
    if (!child_->wait_for_exit(10s)) child_->signal_group(SIGKILL);
    child_->finish();
    if (!data_disk_.empty()) ::umount2(data_disk_.c_str(), MNT_DETACH);
  }
  const fs::path& data_disk() const { return data_disk_; }
  velmora::testing::InstallTree& install() { return install_; }
  unsigned short port() const { return port_; }
  long pid() const { return child_->pid(); }
  bool alive() { return timed_request(port_, http::verb::get, "/api/status").status == 200; }

 private:
  velmora::testing::InstallTree install_;
  fs::path data_disk_;
  unsigned short port_ = 0;
  std::unique_ptr<velmora::platform::ChildProcess> child_;
};

// One request sent as raw bytes: its status (0: none) and body, and the status alone.
std::pair<unsigned, std::string> raw_answer(unsigned short port, const std::string& bytes) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  std::pair<unsigned, std::string> got{0, ""};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        stream.expires_after(30s);
        co_await stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
        boost::system::error_code ec;
        co_await asio::async_write(stream.socket(), asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
        beast::flat_buffer buf;
        http::response_parser<http::string_body> res;
        res.body_limit(boost::none);
        co_await http::async_read(stream, buf, res, asio::use_awaitable);
        got = {res.get().result_int(), res.get().body()};
      },
      [](std::exception_ptr) {});
  io.run();
  return got;
}

unsigned raw_status(unsigned short port, const std::string& bytes) { return raw_answer(port, bytes).first; }

int limits(const std::vector<std::string>& programs) {
  struct Kind {
    const char* name;
    std::string head;
  };
  int stopped = 0;
  for (const auto& program : programs) {
    std::printf("%s\n", program.c_str());
    std::optional<Server> server_of;
    server_of.emplace(program);
    Server& server = *server_of;
    const std::vector<Kind> kinds = {
        {"JSON body read whole", "POST /api/audio/settings HTTP/1.1\r\nContent-Type: application/json\r\n"},
        {"streamed body", "POST /api/studio/upload HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=B\r\n"},
        {"no body", "GET /api/status HTTP/1.1\r\n"},
    };
    for (const auto& kind : kinds) {
      // The Host names the server of the moment: a new one follows one that stopped answering.
      const auto chunked = [&](const std::string& extra_head, const std::string& ext, const std::string& trailer) {
        return kind.head + "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n" + extra_head +
               "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n2" + ext + "\r\n{}\r\n0\r\n" + trailer +
               "\r\n";
      };
      const unsigned own = raw_status(server.port(), chunked("", "", ""));
      struct Probe {
        const char* name;
        std::function<std::string(std::size_t)> bytes;
      };
      const std::vector<Probe> probes = {
          {"header field value", [&](std::size_t n) { return chunked("X-A: " + std::string(n, 'a') + "\r\n", "", ""); }},
          {"trailer field value", [&](std::size_t n) { return chunked("", "", "X-A: " + std::string(n, 'a') + "\r\n"); }},
          {"chunk extension", [&](std::size_t n) { return chunked("", ";e=" + std::string(n, 'a'), ""); }},
      };
      for (const auto& probe : probes) {
        // The largest size that gets the route's own answer, below 1 MiB.
        std::size_t lo = 0, hi = 1 << 20;
        bool survived = true;
        const unsigned past = raw_status(server.port(), probe.bytes(hi));
        survived = survived && server.alive();
        while (survived && hi - lo > 1) {
          const std::size_t mid = (lo + hi) / 2;
          const bool own_answer = raw_status(server.port(), probe.bytes(mid)) == own;
          survived = server.alive();
          (own_answer ? lo : hi) = mid;
        }
        if (!survived) {
          std::printf("  %-22s %-20s the server stopped answering at %zu bytes\n", kind.name, probe.name, hi);
          ++stopped;
          server_of.emplace(program);  // a new server for the next probe
          continue;
        }
        std::printf("  %-22s %-20s answered %u up to %7zu bytes; %7zu bytes: %u (1 MiB: %u)\n", kind.name, probe.name,
                    own, lo, lo + 1, raw_status(server.port(), probe.bytes(lo + 1)), past);
      }
    }
  }
  return stopped > 0 ? 1 : 0;
}

int trickle(const std::vector<std::string>& programs, int rounds) {
  const std::string scene = scene_text(1'500'000);
  const std::string head = R"({"kind": "scenes", "name": "Beside", "data": )";
  const std::string tail = "}";
  std::map<std::string, std::map<std::string, std::vector<double>>> results;
  const std::vector<std::string> targets = {"/api/studio/save", "/api/auth/login"};
  for (int r = 0; r < rounds; ++r) {
    for (const auto& program : programs) {
      std::cerr << "round " << r + 1 << ": " << program << std::endl;
      Server server(program);
      const auto save = [&, port = server.port()](std::chrono::seconds limit) {
        std::packaged_task<Timed()> task([&, port] {
          return timed_request(port, http::verb::post, "/api/studio/save",
                               {asio::buffer(head), asio::buffer(scene), asio::buffer(tail)});
        });
        auto answer = task.get_future();
        std::thread(std::move(task)).detach();  // a save still waiting ends with the server
        if (answer.wait_for(limit) != std::future_status::ready) return std::chrono::duration<double, std::milli>(limit).count();
        const Timed t = answer.get();
        return t.status == 200 ? t.ms : std::chrono::duration<double, std::milli>(limit).count();
      };
      results[program]["alone"].push_back(save(60s));
      for (const auto& target : targets) {
        Trickler slow(server.port(),
                     "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                         "\r\nContent-Type: application/json\r\nContent-Length: 2097152\r\n\r\n",
                     5000ms);
        std::this_thread::sleep_for(200ms);  // the trickle's head is in
        results[program]["beside a trickle to " + target].push_back(save(60s));
      }
    }
  }
  std::printf("A 1.5 MB POST /api/studio/save, alone and while one client sends a 2 MiB body a byte every 5 s: ms, median of %d\n", rounds);
  for (std::size_t p = 0; p < programs.size(); ++p) std::printf("  [%zu] %s\n", p + 1, programs[p].c_str());
  for (const std::string row : {"alone", "beside a trickle to /api/studio/save", "beside a trickle to /api/auth/login"}) {
    std::printf("%-40s", row.c_str());
    for (const auto& program : programs) std::printf("  %10.1f", median(results[program][row]));
    std::printf("\n");
  }
  return 0;
}

// The process's largest resident memory over the next 5 s (the server reads what its sockets
// still hold meanwhile), in MB.
double peak_rss(long pid) {
  double peak = 0;
  for (const auto until = Clock::now() + 5s; Clock::now() < until; std::this_thread::sleep_for(100ms)) {
    peak = std::max(peak, proc_mb(pid, "VmRSS"));
  }
  return peak;
}

// The descriptors the process holds.
std::size_t descriptors_of(long pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

std::string length_head(unsigned short port, const std::string& target, std::uint64_t length) {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// Loopback connections that each send `head` and then `bytes` of body, all at once, and stay
// open until destroyed (or hang up with `close`).
class Senders {
 public:
  Senders(unsigned short port, std::size_t count, const std::string& head, const std::string& body) {
    for (std::size_t i = 0; i < count; ++i) {
      auto s = std::make_unique<tcp::socket>(io_);
      s->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
      asio::write(*s, std::vector<asio::const_buffer>{asio::buffer(head), asio::buffer(body)});
      sockets_.push_back(std::move(s));
    }
  }
  void close() { sockets_.clear(); }
  // Waits until every byte sent has reached the server's side (or 30 s have passed).
  void wait_sent() {
    const auto until = Clock::now() + 30s;
    for (auto& s : sockets_) {
      int unsent = 1;
      while (Clock::now() < until && ::ioctl(s->native_handle(), SIOCOUTQ, &unsent) == 0 && unsent > 0) {
        std::this_thread::sleep_for(10ms);
      }
    }
  }

 private:
  asio::io_context io_;
  std::vector<std::unique_ptr<tcp::socket>> sockets_;
};

// --holders: what clients that keep the pace, or send much at once, or hang up, cost the others.
int holders(const std::vector<std::string>& programs) {
  const std::string scene = scene_text(1'500'000);
  const std::string head = R"({"kind": "scenes", "name": "Beside", "data": )";
  const std::string tail = "}";
  std::map<std::string, std::map<std::string, double>> results;
  std::vector<std::string> rows;  // in the order they are measured
  for (const auto& program : programs) {
    std::cerr << program << std::endl;
    struct Row {
      std::map<std::string, double>& values;
      std::vector<std::string>& rows;
      double& operator[](const std::string& row) {
        if (std::find(rows.begin(), rows.end(), row) == rows.end()) rows.push_back(row);
        return values[row];
      }
    } out{results[program], rows};
    {
      // Two clients announce 64 MiB saves and send 17,000 B/s, the server's pace and a little more.
      Server server(program);
      std::vector<std::unique_ptr<Trickler>> slow;
      for (int i = 0; i < 2; ++i) {
        slow.push_back(std::make_unique<Trickler>(server.port(), length_head(server.port(), "/api/studio/save", 67'108'863),
                                                  100ms, "127.0.0.1", 1700));
      }
      std::this_thread::sleep_for(1s);  // both heads are in
      std::packaged_task<Timed()> task([&, port = server.port()] {
        return timed_request(port, http::verb::post, "/api/studio/save",
                             {asio::buffer(head), asio::buffer(scene), asio::buffer(tail)});
      });
      auto answer = task.get_future();
      std::thread(std::move(task)).detach();  // a save still waiting ends with the server
      const auto limit = 150s;
      const bool came = answer.wait_for(limit) == std::future_status::ready;
      const Timed t = came ? answer.get() : Timed{};
      out["save beside two pace-keepers, s"] = t.status == 200 ? t.ms / 1000 : std::chrono::duration<double>(limit).count();
      out["  its status (0: none in 150 s)"] = t.status;
      int cut = 0;
      for (auto& h : slow) cut += h->answered() ? 1 : 0;
      out["  pace-keepers cut off"] = cut;
    }
    {
      // Eight chunked bodies of 60 MiB, all but their last chunk sent.
      Server server(program);
      const double start = proc_mb(server.pid(), "VmRSS");
      const std::string chunk = "100000\r\n" + std::string(1 << 20, ' ') + "\r\n";
      std::string body;
      for (int i = 0; i < 60; ++i) body += chunk;
      {
        std::vector<std::thread> senders;
        std::vector<std::unique_ptr<Senders>> held(8);
        for (int i = 0; i < 8; ++i) {
          senders.emplace_back([&, i] {
            held[static_cast<std::size_t>(i)] = std::make_unique<Senders>(
                server.port(), 1,
                "POST /api/studio/save HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                    "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n",
                body);
          });
        }
        for (auto& t : senders) t.join();
        for (auto& h : held) h->wait_sent();
        out["RSS, 8 chunked 60 MiB bodies in flight, MB"] = peak_rss(server.pid());
        out["  at start, MB"] = start;
      }
    }
    {
      // 1,000 clients that announce 1 MiB, send all but its last byte and wait.
      Server server(program);
      const double start = proc_mb(server.pid(), "VmRSS");
      Senders slow(server.port(), 1000, length_head(server.port(), "/api/studio/save", 1 << 20),
                   std::string((1 << 20) - 1, ' '));
      slow.wait_sent();
      out["RSS, 1,000 slow clients of 1 MiB, MB"] = peak_rss(server.pid());
      out["  at start, MB "] = start;
    }
    {
      // Two 64 MiB pace-keepers, then 100 clients that announce 2 MiB, send 100 kB and hang up.
      Server server(program);
      std::vector<std::unique_ptr<Trickler>> slow;
      for (int i = 0; i < 2; ++i) {
        slow.push_back(std::make_unique<Trickler>(server.port(), length_head(server.port(), "/api/studio/save", 67'108'863),
                                                  100ms, "127.0.0.1", 1700));
      }
      std::this_thread::sleep_for(1s);
      out["descriptors beside two pace-keepers"] = static_cast<double>(descriptors_of(server.pid()));
      Senders leaving(server.port(), 100, length_head(server.port(), "/api/studio/save", 2 << 20), std::string(100'000, ' '));
      std::this_thread::sleep_for(1s);
      out["  with 100 more clients"] = static_cast<double>(descriptors_of(server.pid()));
      leaving.close();
      std::this_thread::sleep_for(1s);
      out["  1 s after those hung up"] = static_cast<double>(descriptors_of(server.pid()));
    }
  }
  std::printf("Clients that keep the pace, send much at once or hang up: one run\n");
  for (std::size_t p = 0; p < programs.size(); ++p) std::printf("  [%zu] %s\n", p + 1, programs[p].c_str());
  for (const auto& row : rows) {
    std::printf("%-44s", row.c_str());
    for (const auto& program : programs) std::printf("  %10.1f", results[program][row]);
    std::printf("\n");
  }
  return 0;
}

// One figure of /proc/net/sockstat's TCP line ("TCP: inuse N orphan N tw N alloc N mem N"): the
// number after `name`.
double tcp_sockstat(const std::string& name) {
  std::ifstream in("/proc/net/sockstat");
  std::string word;
  while (in >> word) {
    if (word == name) {
      double n = 0;
      in >> n;
      return n;
    }
  }
  return 0;
}

// The system's TCP memory in pages.
double tcp_mem_pages() { return tcp_sockstat("mem"); }

bool established(tcp::socket& s) {
  tcp_info info{};
  socklen_t len = sizeof info;
  return ::getsockopt(s.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_state == TCP_ESTABLISHED;
}

// `count` clients from `from` that pipeline `requests` and never read: the seconds until the
// server has let every one go (the limit when it has not) and the TCP memory's peak growth.
std::pair<double, double> pipeliners(unsigned short port, const std::string& from, std::size_t count, int requests,
                                     std::chrono::seconds limit) {
  std::string pipelined;
  for (int n = 0; n < requests; ++n) {
    pipelined += "GET /api/version HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  }
  const double before = tcp_mem_pages();
  asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> clients;
  std::vector<std::thread> writers;
  const auto start = Clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    auto s = std::make_unique<tcp::socket>(io);
    s->open(tcp::v4());
    s->bind(tcp::endpoint(asio::ip::make_address(from), 0));
    s->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    writers.emplace_back([&pipelined, sock = s.get()] {
      boost::system::error_code ec;
      asio::write(*sock, asio::buffer(pipelined), ec);
    });
    clients.push_back(std::move(s));
  }
  double peak = 0, held_for = 0;
  for (;;) {
    peak = std::max(peak, tcp_mem_pages() - before);
    const bool any = std::any_of(clients.begin(), clients.end(), [](auto& s) { return established(*s); });
    held_for = std::chrono::duration<double>(Clock::now() - start).count();
    if (!any || Clock::now() - start > limit) break;
    std::this_thread::sleep_for(100ms);
  }
  for (auto& s : clients) {
    boost::system::error_code ec;
    s->shutdown(tcp::socket::shutdown_both, ec);
    s->close(ec);
  }
  for (auto& w : writers) w.join();
  return {held_for, peak};
}

// On a 1 GiB data disk (tmpfs): 14 clients that announce 64 MiB saves and then keep the pace
// (1,700 B every 100 ms each), and beside them a 30 MB and a 60 MB save. How many of the 14 are
// refused, what they have sent, what the disk ledger holds (read from the 507 of an upload that
// announces 3 GiB: "... are held by other bodies being received"), and the saves' status and time.
void announcers_beside_saves(const std::string& program, const std::function<void(const std::string&, double)>& out) {
  Server server(program, "size=1g");
  const unsigned short port = server.port();
  std::vector<std::unique_ptr<Trickler>> slow;
  const std::string head = length_head(port, "/api/studio/save", (64 << 20) - 1);
  for (int i = 0; i < 14; ++i) slow.push_back(std::make_unique<Trickler>(port, head, 100ms, "127.0.0.1", 1700));
  std::this_thread::sleep_for(8s);  // every head is in, and each has sent more than the server keeps in memory
  double sent = 0;
  for (auto& t : slow) sent += static_cast<double>(head.size() + t->sent());
  const std::string b = "velmoraBench";
  const std::string probe = "POST /api/studio/upload HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nContent-Type: multipart/form-data; boundary=" + b + "\r\nContent-Length: " +
                            std::to_string(3ull << 30) + "\r\n\r\n--" + b +
                            "\r\nContent-Disposition: form-data; name=\"kind\"\r\n\r\nmodels\r\n--" + b +
                            "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"probe.glb\"\r\n\r\nggg";
  const auto [probe_status, probe_text] = raw_answer(port, probe);
  const std::string mark = " are held by other bodies being received";
  double held = -1;
  if (const auto end = probe_text.find(mark); probe_status == 507 && end != std::string::npos) {
    held = std::stod(probe_text.substr(probe_text.rfind(' ', end - 1) + 1, end)) / 1e6;
  }
  const std::string small = R"({"kind": "scenes", "name": "Thirty", "data": )" + scene_text(30'000'000) + "}";
  const Timed thirty = timed_request(port, http::verb::post, "/api/studio/save", {asio::buffer(small)});
  const std::string large = R"({"kind": "scenes", "name": "Sixty", "data": )" + scene_text(60'000'000) + "}";
  const Timed sixty = timed_request(port, http::verb::post, "/api/studio/save", {asio::buffer(large)});
  double refused = 0;
  for (auto& t : slow) refused += t->answered() ? 1 : 0;
  out("1 GiB disk: of 14 announcing 64 MiB at 17 kB/s, refused", refused);
  out("  what they had sent after 8 s, MB", sent / 1e6);
  out("  held for them on the ledger then, MB (-1: unread)", held);
  out("  a 30 MB save beside them, status", thirty.status);
  out("  a 60 MB save beside them, status", sixty.status);
  out("  the 60 MB save's answer time, s", sixty.ms / 1000);
}

// 1 MB JSON objects of distinct short keys posted to /api/audio/settings by `senders` clients at
// once, while GET /api/status is probed: the slowest post's answer and the probes' p99 and worst,
// in ms (a parse that costs n² in the keys held the loop for seconds per body).
void many_key_bodies(const std::string& program, int senders,
                     const std::function<void(const std::string&, double)>& out) {
  Server server(program);
  std::string keys = "{";
  for (int i = 0; keys.size() < 1'000'000; ++i) keys += "\"" + std::to_string(i) + "\":0,";
  keys.back() = '}';
  std::atomic<int> left{senders};
  std::vector<double> post_ms(static_cast<std::size_t>(senders));
  std::vector<std::thread> clients;
  for (int i = 0; i < senders; ++i) {
    clients.emplace_back([&, i] {
      post_ms[static_cast<std::size_t>(i)] =
          timed_request(server.port(), http::verb::post, "/api/audio/settings", {asio::buffer(keys)}).ms;
      --left;
    });
  }
  const std::vector<double> probes = probe_status(server.port(), [&] { return left.load() == 0; });
  for (auto& c : clients) c.join();
  const std::string what = std::to_string(senders) + " x 1 MB of keys: ";
  out(what + "slowest answer, ms", *std::max_element(post_ms.begin(), post_ms.end()));
  // Each row's name is its own: the table keeps one value per name.
  const std::string of = " (" + std::to_string(senders) + " x)";
  out("  status p99 meanwhile" + of + ", ms", percentile(probes, 0.99));
  out("  status worst meanwhile" + of + ", ms", probes.empty() ? 0 : *std::max_element(probes.begin(), probes.end()));
}

// The system's orphaned TCP sockets.
double tcp_orphans() { return tcp_sockstat("orphan"); }

// Sends `bytes` on a new loopback connection and reads until `more` bytes past the answer's head
// have come: the milliseconds that took, `cap` when they did not come within it, and the status.
std::pair<double, unsigned> capped_answer(unsigned short port, const std::string& bytes, std::size_t more,
                                          std::chrono::seconds cap) {
  asio::io_context io;
  tcp::socket s(io);
  const auto start = Clock::now();
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return {ms_since(start), 0};
  asio::write(s, asio::buffer(bytes), ec);
  std::string in;
  char buf[4096];
  while (Clock::now() - start < cap) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(cap - (Clock::now() - start)).count();
    timeval wait{static_cast<time_t>(left / 1'000'000), static_cast<suseconds_t>(left % 1'000'000)};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    const ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
    const auto head_end = in.find("\r\n\r\n");
    if (head_end != std::string::npos && in.size() >= head_end + 4 + more) {
      return {ms_since(start), static_cast<unsigned>(std::stoul(in.substr(9, 3)))};
    }
  }
  return {std::chrono::duration<double, std::milli>(cap).count(), 0};
}

// Connection bounds: refused peers of other machines that send at full speed, clients that never
// take a large file, and idle live pages at a low limit of descriptors.
void connection_rows(const std::string& program, const std::function<void(const std::string&, double)>& out) {
  {
    Server server(program);
    raw_status(server.port(), length_head(server.port(), "/api/auth/remote_toggle", 17) + R"({"enabled": true})");
    const std::string head = length_head(server.port(), "/api/audio/settings", 64u << 20);
    const double before = tcp_mem_pages();
    std::atomic<double> peak{0};
    std::vector<double> held(20, 60);
    std::vector<std::thread> peers;
    for (std::size_t i = 0; i < held.size(); ++i) {
      peers.emplace_back([&, i] {
        asio::io_context io;
        tcp::socket s(io);
        s.open(tcp::v4());
        s.bind(tcp::endpoint(asio::ip::make_address("127.0.0.2"), 0));
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
        const auto start = Clock::now();
        const std::string piece(256 * 1024, '{');
        boost::system::error_code ec;
        asio::write(s, asio::buffer(head), ec);
        while (!ec && Clock::now() - start < 60s) asio::write(s, asio::buffer(piece), ec);
        if (ec) held[i] = std::chrono::duration<double>(Clock::now() - start).count();
      });
    }
    std::atomic<bool> done{false};
    std::thread sampler([&] {
      while (!done) {
        peak = std::max(peak.load(), tcp_mem_pages() - before);
        std::this_thread::sleep_for(100ms);
      }
    });
    for (auto& p : peers) p.join();
    done = true;
    sampler.join();
    out("20 remote 401 full-speed senders: longest held, s (cap 60)", *std::max_element(held.begin(), held.end()));
    out("  TCP memory growth at peak, pages  ", peak);
  }
  {
    Server server(program);
    server.install().dir.write("ui/big.bin", std::string(16 << 20, 'b'));
    const std::string get = "GET /ui/big.bin HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n\r\n";
    const double orphans = tcp_orphans(), mem = tcp_mem_pages();
    asio::io_context io;
    std::vector<std::unique_ptr<tcp::socket>> clients;
    for (int i = 0; i < 1000; ++i) {
      auto s = std::make_unique<tcp::socket>(io);
      s->open(tcp::v4());
      s->set_option(asio::socket_base::receive_buffer_size(4096));
      s->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
      boost::system::error_code ec;
      asio::write(*s, asio::buffer(get), ec);
      clients.push_back(std::move(s));
    }
    std::this_thread::sleep_for(15s);  // past the send bound (10 s)
    out("1,000 clients not taking a 16 MB file, after 15 s: orphans", tcp_orphans() - orphans);
    out("  TCP memory growth then, pages", tcp_mem_pages() - mem);
    double open = 0;
    for (auto& s : clients) open += established(*s) ? 1 : 0;
    out("  of them still open at the client", open);
  }
  {
    Server server(program);
    rlimit files{1024, 1024};
    ::prlimit(static_cast<pid_t>(server.pid()), RLIMIT_NOFILE, &files, nullptr);
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    const std::string handshake = "GET /ws HTTP/1.1\r\nHost: " + host +
                                  "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    asio::io_context io;
    std::vector<std::unique_ptr<tcp::socket>> pages;
    for (int i = 0; i < 1100; ++i) {
      auto s = std::make_unique<tcp::socket>(io);
      boost::system::error_code ec;
      s->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()), ec);
      if (!ec) asio::write(*s, asio::buffer(handshake), ec);
      pages.push_back(std::move(s));
    }
    std::this_thread::sleep_for(2s);  // the server takes them in
    const std::string save = R"({"kind": "scenes", "name": "Beside", "data": {"points": [1, 2, 3]}})";
    const auto status = capped_answer(server.port(), "GET /api/status HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 0, 20s);
    const auto page = capped_answer(server.port(), "GET /ui/pages/content.html HTTP/1.1\r\nHost: " + host + "\r\n\r\n",
                                    0, 20s);
    const auto saved = capped_answer(server.port(), length_head(server.port(), "/api/studio/save", save.size()) + save, 0,
                                     20s);
    const auto live = capped_answer(server.port(), handshake, 2, 20s);
    out("1,100 idle pages at 1,024 descriptors: status, ms (cap 20,000)", status.first);
    out("  the dashboard's page, ms", page.first);
    out("  a save, ms", saved.first);
    out("  a new /ws greeted, ms", live.first);
    double open = 0;
    for (auto& s : pages) open += established(*s) ? 1 : 0;
    out("  idle pages kept open", open);
  }
}

// --bounds: what clients that never read, hold WebSocket messages or bodies on a small disk cost.
int bounds(const std::vector<std::string>& programs) {
  std::map<std::string, std::map<std::string, double>> results;
  std::vector<std::string> rows;
  for (const auto& program : programs) {
    std::cerr << program << std::endl;
    auto& values = results[program];
    const auto out = [&](const std::string& row, double v) {
      if (std::find(rows.begin(), rows.end(), row) == rows.end()) rows.push_back(row);
      values[row] = v;
    };
    many_key_bodies(program, 1, out);
    many_key_bodies(program, 8, out);
    {
      Server server(program);
      auto [held, mem] = pipeliners(server.port(), "127.0.0.1", 3, 20'000, 120s);
      out("3 loopback pipeliners held for, s (cap 120)", held);
      out("  TCP memory growth at peak, pages", mem);
    }
    {
      Server server(program);
      raw_status(server.port(), length_head(server.port(), "/api/auth/remote_toggle", 17) + R"({"enabled": true})");
      auto [held, mem] = pipeliners(server.port(), "127.0.0.2", 50, 20'000, 120s);
      out("50 remote 401 pipeliners held for, s (cap 120)", held);
      out("  TCP memory growth at peak, pages ", mem);
    }
    connection_rows(program, out);
    {
      Server server(program);
      const double start = proc_mb(server.pid(), "VmRSS");
      const std::string host = "127.0.0.1:" + std::to_string(server.port());
      const std::string handshake = "GET /ws HTTP/1.1\r\nHost: " + host +
                                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
      // A masked binary frame that claims 1 MiB - 16 and brings 700 KiB of it (the mask is zero).
      std::string part = "\x82\xff";
      const std::uint64_t claimed = (1 << 20) - 16;
      for (int i = 7; i >= 0; --i) part.push_back(static_cast<char>((claimed >> (8 * i)) & 0xff));
      part += std::string(4, '\0') + std::string(700 * 1024, 'm');
      asio::io_context io;
      std::vector<std::unique_ptr<tcp::socket>> pages;
      for (int i = 0; i < 200; ++i) {
        auto s = std::make_unique<tcp::socket>(io);
        s->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
        asio::write(*s, asio::buffer(handshake));
        std::string in;
        asio::read_until(*s, asio::dynamic_buffer(in), "\r\n\r\n");
        boost::system::error_code ec;
        asio::write(*s, asio::buffer(part), ec);
        pages.push_back(std::move(s));
      }
      out("RSS, 200 pages holding 700 KiB messages, MB", peak_rss(server.pid()));
      out("  at start, MB", start);
      std::this_thread::sleep_for(15s);  // past the pace of a message (10 s) and the close's wait
      double closed = 0;
      for (auto& s : pages) closed += established(*s) ? 0 : 1;
      out("  pages the server has closed after 20 s", closed);
    }
    {
      Server server(program, "size=16m");
      std::vector<std::unique_ptr<tcp::socket>> holders;
      asio::io_context io;
      double refused = 0;
      for (int i = 0; i < 5; ++i) {
        auto s = std::make_unique<tcp::socket>(io);
        s->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
        boost::system::error_code ec;
        asio::write(*s, asio::buffer(length_head(server.port(), "/api/studio/save", 3 << 20)), ec);
        asio::write(*s, asio::buffer(std::string((3 << 20) - 1, ' ')), ec);
        std::this_thread::sleep_for(500ms);
        s->non_blocking(true);
        char b[16];
        if (s->read_some(asio::buffer(b), ec) > 0 && !ec) refused += 1;
        holders.push_back(std::move(s));
      }
      out("16 MiB disk: of 5 held 3 MiB saves, refused", refused);
      const std::string save = R"({"kind": "scenes", "name": "Beside", "data": )" + scene_text(1'500'000) + "}";
      out("  a 1.5 MB save beside them, status",
          timed_request(server.port(), http::verb::post, "/api/studio/save", {asio::buffer(save)}).status);
      const std::string settings = R"({"audio_volume": 0.5})";
      out("  a settings write beside them, status",
          timed_request(server.port(), http::verb::post, "/api/audio/settings", {asio::buffer(settings)}).status);
      struct statvfs st {};
      ::statvfs(server.data_disk().c_str(), &st);
      out("  free on the disk, kB", static_cast<double>(st.f_bavail) * st.f_frsize / 1024);
    }
    announcers_beside_saves(program, out);
    {
      // A 15 MiB upload on a 16 MiB data disk: refused for the kept room, or written into it.
      Server server(program, "size=16m");
      fs::create_directories(server.data_disk() / "studio");
      const std::string b = "velmoraBench";
      const std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"kind\"\r\n\r\nmodels\r\n--" + b +
                               "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.glb\"\r\n\r\n" +
                               std::string(15 << 20, 'g') + "\r\n--" + b + "--\r\n";
      std::string head = length_head(server.port(), "/api/studio/upload", body.size());
      head.replace(head.find("application/json"), 16, "multipart/form-data; boundary=" + b);
      out("16 MiB disk: a 15 MiB upload, status", raw_status(server.port(), head + body));
      struct statvfs st {};
      ::statvfs(server.data_disk().c_str(), &st);
      out("  free on the disk after it, kB", static_cast<double>(st.f_bavail) * st.f_frsize / 1024);
    }
    {
      Server server(program);
      Trickler slow(server.port(), length_head(server.port(), "/api/studio/save", 2 << 20) + std::string(1'000'000, ' '),
                    1s);
      const auto start = Clock::now();
      while (!slow.answered() && Clock::now() - start < 120s) std::this_thread::sleep_for(100ms);
      out("1 MB at once, then 1 B/s: held for, s (cap 120)", std::chrono::duration<double>(Clock::now() - start).count());
    }
  }
  std::printf("Clients that never read, hold WebSocket messages or fill a small disk: one run\n");
  for (std::size_t p = 0; p < programs.size(); ++p) std::printf("  [%zu] %s\n", p + 1, programs[p].c_str());
  for (const auto& row : rows) {
    std::printf("%-48s", row.c_str());
    for (const auto& program : programs) std::printf("  %10.1f", results[program][row]);
    std::printf("\n");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3, saves = 20;
  std::size_t size_mb = 56;
  std::vector<std::string> programs;
  std::string mode;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--trickle" || a == "--limits" || a == "--holders" || a == "--bounds") {
      mode = a;
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::stoi(argv[++i]);
    } else if (a == "--saves" && i + 1 < argc) {
      saves = std::stoi(argv[++i]);
    } else if (a == "--size-mb" && i + 1 < argc) {
      size_mb = std::stoul(argv[++i]);
    } else {
      programs.push_back(a);
    }
  }
#ifdef VELMORA_SERVER_PROCESS
  if (programs.empty()) programs.push_back(VELMORA_SERVER_PROCESS);
#endif
  // A stall holds up one probe every 20 ms, each with a connection of its own.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  if (programs.empty() || rounds < 1 || saves < 1) {
    std::cerr << "usage: studio_save_load_bench [--rounds N] [--saves N] [--size-mb N] SERVER_PROGRAM [...]\n";
    return 2;
  }
  if (mode == "--limits") return limits(programs);
  if (mode == "--trickle") return trickle(programs, rounds);
  if (mode == "--holders") return holders(programs);
  if (mode == "--bounds") return bounds(programs);
  const std::string scene = scene_text(size_mb * 1000 * 1000);
  std::map<std::string, std::vector<Round>> results;
  for (int r = 0; r < rounds * static_cast<int>(programs.size()); ++r) {
    const std::string& program = programs[static_cast<std::size_t>(r) % programs.size()];
    std::cerr << "round " << r + 1 << ": " << program << std::endl;
    try {
      results[program].push_back(run_round(program, saves, scene));
    } catch (const std::exception& e) {
      std::cerr << e.what() << "\n";
      return 1;
    }
  }
  std::printf("GET /api/status while %d saves of a %.1f MB scene run at once: median of %d rounds\n", saves,
              static_cast<double>(scene.size()) / 1e6, rounds);
  for (std::size_t p = 0; p < programs.size(); ++p) std::printf("  [%zu] %s\n", p + 1, programs[p].c_str());
  const auto row = [&](const char* name, const char* unit, auto field) {
    std::printf("%-28s", name);
    for (const auto& program : programs) {
      std::vector<double> v;
      for (const Round& r : results[program]) v.push_back(field(r));
      std::printf("  %12.1f %-3s", median(v), unit);
    }
    std::printf("\n");
  };
  row("status p99, idle", "ms", [](const Round& r) { return r.idle_p99; });
  row("status p99, during saves", "ms", [](const Round& r) { return r.loaded_p99; });
  row("  ratio", "x", [](const Round& r) { return r.loaded_p99 / std::max(r.idle_p99, 1e-3); });
  row("status requests during saves", "", [](const Round& r) { return static_cast<double>(r.probes); });
  row("saves answered 200", "", [](const Round& r) { return static_cast<double>(r.saved); });
  row("all saves done after", "s", [](const Round& r) { return r.saves_s; });
  row("server RSS at start", "MB", [](const Round& r) { return r.rss_start; });
  row("server peak RSS (VmHWM)", "MB", [](const Round& r) { return r.rss_peak; });
  row("server RSS after the saves", "MB", [](const Round& r) { return r.rss_after; });
  return 0;
}
