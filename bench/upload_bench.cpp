// Design Studio upload throughput and memory: a 500 MB file (written to a temporary folder at
// run time) sent as a multipart upload to the real server on loopback, streamed from disk by the
// client, written to disk by the server. Reports MB/s and the process's peak resident memory,
// which stays near its start value because neither side holds the file in memory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/http.hpp>

#include "core/paths.h"
#include "customer/customer_routes.h"
#include "server/web_server.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr std::uint64_t FILE_BYTES = 500ull * 1000 * 1000;
const std::string BOUNDARY = "----velmoraBenchBoundary";

// The value is a high-water mark for the whole process, so it never falls. Client and server run
// in this one process, and a buffer held by either side raises it.
double peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}

// Member order matters: members are destroyed in reverse, so the server goes before the loop it
// was built on, and the app before the pool its routes point to.
struct Fixture {
  fs::path root;
  fs::path source;
  asio::io_context loop;
  asio::thread_pool pool{1};
  velmora::server::App app;
  velmora::server::HttpServer server{loop};
  std::thread thread;
  // Set on the loop's thread and read by the constructing thread, hence atomic.
  std::atomic<bool> listening{false};
  unsigned short port = 0;

  Fixture() {
    std::random_device rd;
    root = fs::temp_directory_path() / ("velmora-upload-bench-" + std::to_string(rd()));
    velmora::PathInputs in;
    in.system_name = "Linux";
    in.install_folder = root;
    in.home = root;
    const velmora::InstallPaths paths = velmora::compute_install_paths(in);
    fs::create_directories(paths.user_studio);
    source = root / "source.glb";
    std::ofstream out(source, std::ios::binary);
    std::string block(1 << 20, '\0');
    std::mt19937 gen(7);
    for (auto& c : block) c = static_cast<char>(gen());
    // The last write is shorter: 500,000,000 bytes make 476 full blocks of 1,048,576 and a rest of
    // 877,824.
    for (std::uint64_t left = FILE_BYTES; left > 0;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
      out.write(block.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
    out.close();
    velmora::customer::CustomerRoutesOptions o;
    o.paths = paths;
    o.pool = &pool;
    o.config_raw = [] { return std::make_shared<const velmora::Json>(velmora::Json::object()); };
    o.zenity = std::optional<fs::path>{};
    velmora::customer::add_customer_file_routes(app, velmora::customer::make_customer_routes(std::move(o)));
    // Binding to port 0 lets the system pick a free port. The probe has to close before the server
    // can listen on that number.
    tcp::acceptor probe(loop, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = probe.local_endpoint().port();
    probe.close();
    // This only queues the server; it starts once the thread below runs the loop. The constructor
    // returns after the callback has set the flag, so upload() finds a listening port.
    asio::co_spawn(loop, server.run([this]() -> velmora::server::App& { return app; }, "127.0.0.1", port,
                                    [this](const std::string&) { listening = true; }),
                   asio::detached);
    thread = std::thread([this] { loop.run(); });
    while (!listening) std::this_thread::yield();
  }
  ~Fixture() {
    // Posted so that stop() runs on the loop's own thread. The join then waits for run() to
    // return, and the folder is removed only after both the loop and the pool have finished.
    asio::post(loop, [this] { server.stop(); });
    thread.join();
    pool.join();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // One upload of the source file; the server's answer status.
  unsigned upload() {
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    const std::string head_part = "--" + BOUNDARY + "\r\nContent-Disposition: form-data; name=\"kind\"\r\n\r\nmodels\r\n--" +
                                  BOUNDARY + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.glb\"\r\n"
                                  "Content-Type: application/octet-stream\r\n\r\n";
    const std::string tail = "\r\n--" + BOUNDARY + "--\r\n";
    // Counts every byte after the blank line that ends the headers: the opening parts, the file
    // and the closing boundary. It must match what is written below, or the server would wait for
    // more or cut the body short.
    const std::uint64_t length = head_part.size() + FILE_BYTES + tail.size();
    const std::string head = "POST /api/studio/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; "
                             "boundary=" + BOUNDARY + "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    asio::write(s, asio::buffer(head + head_part));
    std::ifstream in(source, std::ios::binary);
    std::vector<char> buf(1 << 20);
    // The final short read sets the stream's fail state, yet gcount() still gives its 877,824
    // bytes, so they are sent before the loop ends.
    while (in) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      if (in.gcount() > 0) asio::write(s, asio::buffer(buf.data(), static_cast<std::size_t>(in.gcount())));
    }
    asio::write(s, asio::buffer(tail));
    boost::beast::flat_buffer b;
    http::response<http::string_body> res;
    http::read(s, b, res);
    return res.result_int();
  }
};

void BM_Upload500MB(benchmark::State& state) {
  Fixture f;
  // Taken after the fixture is built, so writing the source file and starting the server count
  // towards the baseline.
  const double rss_before = peak_rss_mb();
  for (auto _ : state) {
    if (f.upload() != 200) {
      state.SkipWithError("the upload was refused");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FILE_BYTES));
  state.counters["peak_rss_MB"] = peak_rss_mb();
  state.counters["peak_rss_before_MB"] = rss_before;
  state.counters["file_MB"] = static_cast<double>(FILE_BYTES) / 1e6;
}
// Wall-clock time is used because the server works on other threads, whose CPU time the benchmark
// thread's own clock would miss. Three iterations send 1.5 GB.
BENCHMARK(BM_Upload500MB)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
