// The server's worker pool as the other routes meet it: pages that listen to a microphone that
// delivers nothing, and a kind of blocking work that hangs, leave the camera formats route and
// the static files answering about as fast as they do alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "api/api_fixture.h"
#include "audio/audio_input.h"

namespace velmora::api::testing {
namespace {

using Clock = std::chrono::steady_clock;

camera::CameraMode mode(int w, int h, int fps) { return camera::CameraMode{w, h, fps, fps, {"MJPG"}}; }

void one_camera(ApiServer& s) {
  std::lock_guard lock(s.cameras.mu);
  s.cameras.cameras = {camera::Camera{"046d", "085e", "Cam A", 0, "1-2"}};
  s.cameras.modes[0] = {mode(1920, 1080, 30), mode(1280, 720, 60)};
}

// The median time of `n` answers to GET `target`, each checked for 200.
double median_answer_s(ApiServer& s, const std::string& target, int n = 7) {
  std::vector<double> times;
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    const HttpAnswer a = s.get(target);
    times.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    EXPECT_EQ(a.status, 200u) << target << ": " << a.body;
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// A camera that never answers until the test lets it: every caller waits at the gate.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  int most_waiting = 0;
  void pass() {
    std::unique_lock lock(mu);
    ++waiting;
    most_waiting = std::max(most_waiting, waiting);
    cv.wait(lock, [this] { return open; });
    --waiting;
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  int now_waiting() {
    std::lock_guard lock(mu);
    return waiting;
  }
  int most() {
    std::lock_guard lock(mu);
    return most_waiting;
  }
};

TEST(WorkerPool, StreamPagesOnAMicrophoneThatDeliversNothingLeaveThePoolFree) {
  ApiServer s([](Json& j) { j["audio_input_enabled"] = true; });  // no microphone chosen
  one_camera(s);
  const double alone = median_answer_s(s, "/api/camera/formats");
  constexpr int PAGES = 48;
  std::vector<std::unique_ptr<WsClient>> pages;
  for (int i = 0; i < PAGES; ++i) pages.push_back(std::make_unique<WsClient>(s.port(), 0, "/api/audio/stream"));
  ASSERT_TRUE(eventually([] { return audio::input().state().subscribers >= PAGES; }));
  // Each page waits for a reading that does not come, and is told so about once a second.
  EXPECT_EQ(pages.front()->read()["error"], "No microphone chosen.");
  const double beside = median_answer_s(s, "/api/camera/formats");
  std::printf("GET /api/camera/formats: %.4f s alone, %.4f s beside %d stream pages (median of 7)\n", alone, beside,
              PAGES);
  EXPECT_LT(beside, 20 * alone + 0.5) << "alone " << alone << " s";
  for (auto& p : pages) p->close();
  EXPECT_TRUE(eventually([] { return audio::input().state().subscribers == 0; }));
}

TEST(WorkerPool, AKindOfWorkThatHangsHoldsOnlyItsShareOfTheWorkers) {
  auto gate = std::make_shared<Gate>();
  ApiServer s({}, [gate](server::ServerOptions& o) {
    o.camera_services->enumerate = [gate] {
      gate->pass();
      return std::vector<camera::Camera>{};
    };
  });
  const double alone = median_answer_s(s, "/ui/app.js");
  // Every formats request reaches a camera that hangs.
  constexpr int HUNG = 48;
  std::vector<std::future<HttpAnswer>> hung;
  for (int i = 0; i < HUNG; ++i) {
    hung.push_back(std::async(std::launch::async, [&s] {
      return http_request(s.port(), http::verb::get, "/api/camera/formats", {}, std::chrono::seconds(60));
    }));
  }
  const std::size_t share = asio::use_service<PoolAdmission>(s.ctx().pool).share();
  ASSERT_TRUE(eventually([&] { return gate->now_waiting() >= static_cast<int>(share); }));
  // The pool's other kinds of work still find workers: the static files answer.
  const double beside = median_answer_s(s, "/ui/app.js");
  std::printf("GET /ui/app.js: %.4f s alone, %.4f s beside %d hung formats requests (median of 7)\n", alone, beside,
              HUNG);
  EXPECT_LT(beside, 20 * alone + 0.5) << "alone " << alone << " s";
  EXPECT_LE(gate->most(), static_cast<int>(share));
  gate->release();
  for (auto& h : hung) EXPECT_EQ(h.get().status, 200u);
  EXPECT_LE(gate->most(), static_cast<int>(share));
}

}  // namespace
}  // namespace velmora::api::testing
