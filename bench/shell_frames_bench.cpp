// The offscreen shell's frames at 1920x1080 and --fps 60: how many frames a second reach the
// shared-memory reader and how long a frame takes from the page's paint (the engine's frame
// time stamp) to the moment the reader sees it. The page animates every frame.
#include <algorithm>
#include <chrono>
#include <thread>

#include <benchmark/benchmark.h>

#include "frame_share.h"
#include "shell_harness.h"

namespace {

using namespace std::chrono_literals;
using velmora::shell::testing::ShellProcess;

const char* const PAGE =
    "data:text/html,<body style='margin:0;background:white'><div id=b style='width:400px;height:400px;"
    "background:red'></div><script>let i=0;(function f(){b.style.marginLeft=((i++)&511)+'px';"
    "requestAnimationFrame(f)})()</script></body>";

std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void BM_OffscreenFramesToReader(benchmark::State& state) {
  const std::string sender = "bench-" + std::to_string(::getpid());
  velmora::testing::TempDir dir;
  ShellProcess shell({"--url=" + std::string(PAGE), "--cache=" + (dir / "cache").string(), "--width=1920",
                      "--height=1080", "--fps=60", "--sender=" + sender});
  if (!shell.event("stats")) {
    state.SkipWithError(("the shell sent no frames: " + shell.err()).c_str());
    return;
  }
  velmora::shell::FrameReader reader(sender);
  for (auto _ : state) {
    std::vector<double> latency_ms;
    std::uint64_t last = reader.counter(), first = last;
    const auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - t0 < 5s) {
      auto f = reader.read(last);
      if (!f) {
        std::this_thread::sleep_for(200us);
        continue;
      }
      latency_ms.push_back(static_cast<double>(now_us() - f->timestamp_us) / 1000.0);
      last = f->counter;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::sort(latency_ms.begin(), latency_ms.end());
    const auto pct = [&](double p) {
      return latency_ms.empty() ? 0.0 : latency_ms[static_cast<std::size_t>(p * (latency_ms.size() - 1))];
    };
    state.counters["fps_published"] = static_cast<double>(last - first) / seconds;
    state.counters["fps_seen_by_reader"] = static_cast<double>(latency_ms.size()) / seconds;
    state.counters["latency_median_ms"] = pct(0.5);
    state.counters["latency_p99_ms"] = pct(0.99);
  }
  shell.send(velmora::shell::testing::Json{{"id", 1}, {"op", "quit"}});
  shell.wait_exit();
}
BENCHMARK(BM_OffscreenFramesToReader)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
