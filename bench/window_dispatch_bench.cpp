// The cursor's road from the frame pipeline into the content page: the time from the pipeline's
// cursor callback (on a thread of its own, as the frame loop calls it) to the page's pointer
// event. The road is the server's: the loop door, a task on the event loop, BrowserControl's
// move_cursor, Input.dispatchMouseEvent over the DevTools pipe into Debian's Chromium
// (headless). The page reports each pointermove through a DevTools binding, so every sample
// also holds that report's way back: it is an upper bound of the one-way time. The moves are
// paced like the frame loop's (30 a second). Besides the whole road's median, p99 and maximum,
// the counters split it: the wait for the loop, the wait inside the renderer before the page's
// handler ran, and the rest (the pipe both ways and the browser process).
// Where the tail comes from: the renderer. Chromium holds a pointer move until the start of its
// next frame (about half the moves find one starting at once, the rest wait up to a whole 60 Hz
// interval) and runs the page's handler there, right before the frame that paints what the
// handler changed: so an earlier dispatch would show nothing sooner, and the renderer's part
// alone reaches one frame interval at p99. Everything outside the renderer (the loop, the pipe
// both ways, the browser process: outside_renderer_p99_ms) stays at a few milliseconds.
// Goal: median and p99 under one frame interval (16.7 ms); the renderer's hold keeps p99 above it.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/async_primitives.h"
#include "shellctl/browser_control.h"
#include "support/page_server.h"
#include "support/temp_dir.h"

namespace {

using namespace velmora;
using namespace velmora::shellctl;
using Clock = std::chrono::steady_clock;

// The page reports the x it saw and how long the event waited inside the renderer: from its
// creation (when the browser took the DevTools command) to the page's handler.
const char* const PAGE = R"(<!doctype html><html><body style="margin:0"><script>
addEventListener('pointermove', (e) => {
  if (window.__moved) __moved(e.clientX + ' ' + (performance.now() - e.timeStamp));
}, true);
</script></body></html>)";

Task<void> add_binding(BrowserControl* control) {
  DevToolsBrowser& b = control->devtools();
  Json params = Json::object();
  params["name"] = "__moved";
  co_await b.client()->call("Runtime.addBinding", std::move(params), b.session_id());
}

void BM_CursorCallbackToPagePointerEvent(benchmark::State& state) {
  if (::access("/usr/bin/chromium", X_OK) != 0) {
    state.SkipWithError("chromium is not installed");
    return;
  }
  velmora::testing::PageServer pages(std::map<std::string, std::string>{{"/page", PAGE}});
  velmora::testing::TempDir dir;
  asio::io_context loop;
  auto work = asio::make_work_guard(loop);
  std::thread loop_thread([&] { loop.run(); });
  auto door = std::make_shared<LoopDoor>(loop);

  BrowserControlOptions options;
  options.install_root = dir.path();
  options.headless = true;
  BrowserControl control(loop.get_executor(), "content_profile", options);
  StartRequest start;
  start.content_url = pages.url("/page");
  asio::co_spawn(loop, control.start(start), asio::use_future).get();
  asio::co_spawn(loop, add_binding(&control), asio::use_future).get();

  // The page's report: the x it saw and the renderer's wait, with the time it reached us.
  std::mutex mu;
  std::condition_variable cv;
  int seen_x = -1;
  double renderer_wait_ms = 0;
  Clock::time_point seen_at, on_loop_at;
  control.devtools().client()->add_event_handler([&](const std::string& method, const Json& params, const std::string&) {
    if (method != "Runtime.bindingCalled" || params.value("name", "") != "__moved") return;
    const auto now = Clock::now();
    std::istringstream payload(params.value("payload", "-1 0"));
    std::lock_guard lock(mu);
    payload >> seen_x >> renderer_wait_ms;
    seen_at = now;
    cv.notify_all();
  });

  const int width = control.viewport().first;
  // Each sample in parts: the wait for the loop, the renderer's wait before the page's handler,
  // and the rest (the DevTools pipe both ways, the browser process, the binding's report).
  std::vector<double> samples_ms, loop_ms, renderer_ms, rest_ms;
  int i = 0;
  // The moves come at a camera's pace: 30000/1001 a second (29.97 fps). Chromium dispatches
  // pointer moves in its own 60 Hz frames: a move sent right after a frame waits for the next
  // one, a move sent just before it is delivered at once. Exactly 30 a second would keep every
  // move at the phase the run happened to start with (two frames per move), and a run's figures
  // would depend on that phase; at 29.97 the phase moves on by 1/500 of a frame per move, so
  // 1000 moves cover every phase of the frame twice, as a camera's own clock does over time.
  const auto frame = std::chrono::microseconds(33367);
  auto next_frame = Clock::now();
  for (auto _ : state) {
    next_frame += frame;
    std::this_thread::sleep_until(next_frame);
    // A new position every time: the page sees a pointer move only when the pointer moves.
    const double norm_x = 0.1 + 0.8 * ((i++ % 97) / 97.0);
    const int expected_x = static_cast<int>(norm_x * width);
    {
      std::lock_guard lock(mu);
      seen_x = -1;
    }
    const auto t0 = Clock::now();
    // What the server's cursor callback does on the frame loop's thread.
    door->post([&loop, &control, &mu, &on_loop_at, norm_x] {
      {
        std::lock_guard lock(mu);
        on_loop_at = Clock::now();
      }
      asio::co_spawn(loop, control.move_cursor(norm_x, 0.5), asio::detached);
    });
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen_x == expected_x; })) {
      state.SkipWithError("the page did not report the pointer move within 10 s");
      break;
    }
    const double ms = std::chrono::duration<double, std::milli>(seen_at - t0).count();
    state.SetIterationTime(ms / 1000.0);
    samples_ms.push_back(ms);
    loop_ms.push_back(std::chrono::duration<double, std::milli>(on_loop_at - t0).count());
    renderer_ms.push_back(renderer_wait_ms);
    rest_ms.push_back(ms - loop_ms.back() - renderer_wait_ms);
  }

  asio::co_spawn(loop, control.stop(), asio::use_future).get();
  door->close();
  work.reset();
  loop.stop();
  loop_thread.join();

  if (samples_ms.empty()) return;
  const auto at = [](std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))];
  };
  state.counters["median_ms"] = at(samples_ms, 0.5);
  state.counters["p99_ms"] = at(samples_ms, 0.99);
  state.counters["max_ms"] = at(samples_ms, 1.0);
  state.counters["loop_p99_ms"] = at(loop_ms, 0.99);
  state.counters["renderer_median_ms"] = at(renderer_ms, 0.5);
  state.counters["renderer_p99_ms"] = at(renderer_ms, 0.99);
  state.counters["rest_p99_ms"] = at(rest_ms, 0.99);
  std::vector<double> outside_renderer_ms(samples_ms.size());
  for (std::size_t k = 0; k < samples_ms.size(); ++k) outside_renderer_ms[k] = samples_ms[k] - renderer_ms[k];
  state.counters["outside_renderer_p99_ms"] = at(outside_renderer_ms, 0.99);
}
BENCHMARK(BM_CursorCallbackToPagePointerEvent)->UseManualTime()->Iterations(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
