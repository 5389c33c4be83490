// The pipeline choosing the whole-body backend when the machine cannot run it: the start is
// refused (no runtime to set up), the standard body model keeps (or starts) running, the health
// says why, and the refused backend is tried again less and less often, each cause of the
// failure logged at ERROR once.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "pipeline/pipeline_fixtures.h"
#include "platform/http_client.h"
#include "support/eventually.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"
#include "wholebody/rtmw_detector.h"
#include "wholebody/runner_fetch.h"

namespace velmora::pipeline {
namespace {
using testing::Harness;
using testing::pump_for;

// The starts of the whole-body backend: their virtual times, each failing with `cause`.
struct Starts {
  std::mutex mu;
  std::vector<double> at;
  std::string cause = "no ONNX Runtime library on the library search path (empty)";
  std::size_t count() {
    const std::lock_guard lock(mu);
    return at.size();
  }
  // The starts made at most `seconds` of virtual time after the first.
  std::size_t within(double seconds) {
    const std::lock_guard lock(mu);
    return static_cast<std::size_t>(
        std::count_if(at.begin(), at.end(), [&](double t) { return t <= at.front() + seconds; }));
  }
};

std::function<void(PipelineDeps&)> failing_runtime(std::shared_ptr<Starts> starts, double retry_max_s = 300.0) {
  return [starts, retry_max_s](PipelineDeps& d) {
    d.body_retry_max_s = retry_max_s;
    wholebody::RtmwDeps wb;
    wb.setup_runtime = [starts, clock = d.clock] {
      const std::lock_guard lock(starts->mu);
      starts->at.push_back(clock->mono_s());
      throw OsError(starts->cause);
    };
    d.whole_body_factory = wholebody::rtmw_backend_factory(std::move(wb));
  };
}

const char* const REASON = "no ONNX Runtime library on the library search path (empty)";

TEST(WholeBodyBackendSwitch, ARefusedSwitchKeepsTheStandardModelAndSaysWhy) {
  Harness h({}, failing_runtime(std::make_shared<Starts>()));
  EdgePipeline& p = h.started();
  ASSERT_TRUE(h.pump([&] { return p.body_result()->person_present; }));
  h.set_operator("body_backend", "rtmw");
  ASSERT_TRUE(h.pump([&] {
    const auto err = p.get_health().body_error;
    return err && err->find(REASON) != std::string::npos;
  }));
  const Json health = p.get_health().to_json();
  EXPECT_EQ(health["body_model"]["backend"], "mediapipe");
  EXPECT_EQ(health["body_model"]["ready"], true);
  EXPECT_NE(health["body_model"]["error"].get<std::string>().find("staying on 'mediapipe'"), std::string::npos);
  const int detects = h.models.locked([&] { return h.models.pose_detects; });
  ASSERT_TRUE(h.pump([&] { return h.models.locked([&] { return h.models.pose_detects; }) > detects + 2; }));
  EXPECT_EQ(p.backend(), "mediapipe");

  // Back on the running model's name, the refusal is over.
  h.set_operator("body_backend", "mediapipe");
  ASSERT_TRUE(h.pump([&] { return !p.get_health().body_error.has_value(); }));
}

TEST(WholeBodyBackendSwitch, ARefusedSwitchIsLoggedAtEachAttemptAndRetriedLessAndLessOften) {
  auto starts = std::make_shared<Starts>();
  Harness h({}, failing_runtime(starts, 4.0));  // waits of 1 s (body_retry_s here), 2 s, then 4 s at most
  EdgePipeline& p = h.started();
  ASSERT_TRUE(h.pump([&] { return p.body_result()->person_present; }));
  h.set_operator("body_backend", "rtmw");
  // After waits of 1, 2, 4 and 4 s the attempts come at +0, +1, +3, +7, +11 s at the earliest:
  // five in 12 s (a fixed wait of 1 s would make twelve). Virtual time passes in small steps,
  // so an attempt can come late, never early.
  ASSERT_TRUE(h.pump([&] { return starts->count() >= 1; }, 0.001));
  pump_for(h.clock_, 12.0, 0.001);
  EXPECT_LE(starts->within(12.0), 5u);
  ASSERT_TRUE(h.pump([&] { return starts->count() >= 6; }, 0.01));  // and it keeps trying
  // Six refusals for one cause: the detector's line and the switch's at every attempt.
  const std::string cause = std::string("RTMW3D init failed: ") + REASON;
  EXPECT_GE(h.logs.count(spdlog::level::err, cause), 5) << h.logs.text();
  ASSERT_TRUE(h.pump([&] {
    return h.logs.count(spdlog::level::err, "Body backend rtmw failed to load, staying on mediapipe") >= 6;
  }));
  EXPECT_GE(h.logs.count(spdlog::level::info, "Body backend: mediapipe -> rtmw (loading models"), 6);
  EXPECT_NE(p.get_health().body_error->find(REASON), std::string::npos);

  // Another cause is an error again, once.
  {
    const std::lock_guard lock(starts->mu);
    starts->cause = "the whole-body model file /m/det.onnx is missing";
  }
  ASSERT_TRUE(h.pump([&] { return starts->count() >= 8; }, 0.01));
  EXPECT_GE(h.logs.count(spdlog::level::err, "RTMW3D init failed: the whole-body model file /m/det.onnx is missing"),
            1);
  EXPECT_NE(p.get_health().body_error->find("/m/det.onnx is missing"), std::string::npos);
  EXPECT_EQ(p.backend(), "mediapipe");
}

TEST(WholeBodyBackendSwitch, AStartOnTheRefusedBackendRunsTheStandardModel) {
  auto starts = std::make_shared<Starts>();
  Harness h([](Json&, Json& s) { s["body_backend"] = "rtmw"; }, failing_runtime(starts));
  EdgePipeline& p = h.started();
  ASSERT_TRUE(h.pump([&] { return p.get_health().body_ready; }));
  EXPECT_EQ(p.backend(), "mediapipe");
  const auto err = p.get_health().body_error;
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("the 'rtmw' body backend failed to initialize, running 'mediapipe' instead"), std::string::npos);
  EXPECT_NE(err->find(REASON), std::string::npos);
  // The refused backend is tried again after 1 s (body_retry_s here), then 2 s, 4 s ... (not on
  // each of the 75 body cycles of 2.5 s), each retry's refusal logged.
  pump_for(h.clock_, 2.5, 0.001);
  EXPECT_LE(starts->within(2.5), 2u);
  ASSERT_TRUE(h.pump([&] { return p.body_result()->person_present; }));
  const std::string retried = "Body backend rtmw failed to load, staying on mediapipe";
  ASSERT_TRUE(h.pump([&] { return h.logs.count(spdlog::level::err, retried) >= 1; }));
  h.set_operator("body_backend", "mediapipe");  // no more retries: the counts below stand still
  ASSERT_TRUE(h.pump([&] { return !p.get_health().body_error.has_value(); }));
  // The ERROR lines are the detector's, one for each refused start, and the switch's refusals;
  // what runs instead is a warning.
  const std::string cause = std::string("RTMW3D init failed: ") + REASON;
  EXPECT_GE(h.logs.count(spdlog::level::err, cause), 1);
  EXPECT_EQ(h.logs.count(spdlog::level::err, ""),
            h.logs.count(spdlog::level::err, cause) + h.logs.count(spdlog::level::err, retried))
      << h.logs.text();
  EXPECT_EQ(h.logs.count(spdlog::level::warn, "the 'rtmw' body backend failed to initialize, running 'mediapipe' instead"),
            1);
}

// Starts of the whole-body backend that each take `takes` seconds of virtual time and fail:
// their start and end times.
struct SlowStarts {
  std::mutex mu;
  std::vector<std::pair<double, double>> at;
  std::atomic<bool> released{false};  // ends a start under way at once (the test's end)
  std::size_t count() {
    const std::lock_guard lock(mu);
    return at.size();
  }
};

// A failed attempt that took longer than the wait (a download that timed out) is followed by
// the next only after the wait, counted from that attempt's end.
TEST(WholeBodyBackendSwitch, TheWaitBeforeARetryCountsFromTheFailedAttemptsEnd) {
  auto starts = std::make_shared<SlowStarts>();
  Harness h({}, [starts](PipelineDeps& d) {
    wholebody::RtmwDeps wb;
    wb.setup_runtime = [starts, clock = d.clock] {
      const double t0 = clock->mono_s();
      while (clock->mono_s() < t0 + 3.0 && !starts->released) std::this_thread::sleep_for(std::chrono::microseconds(50));
      const std::lock_guard lock(starts->mu);
      starts->at.emplace_back(t0, clock->mono_s());
      throw OsError("the model host did not answer within 3 s");
    };
    d.whole_body_factory = wholebody::rtmw_backend_factory(std::move(wb));
  });
  EdgePipeline& p = h.started();
  ASSERT_TRUE(h.pump([&] { return p.body_result()->person_present; }));
  h.set_operator("body_backend", "rtmw");
  ASSERT_TRUE(h.pump([&] { return starts->count() >= 3; }, 0.002));
  {
    const std::lock_guard lock(starts->mu);
    // Waits of 1 s (body_retry_s here), then 2 s, after each attempt's end.
    EXPECT_GE(starts->at[1].first - starts->at[0].second, 1.0 - 1e-9);
    EXPECT_GE(starts->at[2].first - starts->at[1].second, 2.0 - 1e-9);
  }
  starts->released = true;
}

// With the whole-body model files missing and their host stalling, the standard model runs on
// while they are fetched off the body thread, the health names what is being fetched, and the
// stop ends the download rather than waiting for its time-out.
TEST(WholeBodyBackendSwitch, AStallingModelHostHoldsNoBodyCycle) {
  velmora::testing::FakeHttpServer host([](const velmora::testing::FakeRequest&) {
    velmora::testing::FakeResponse r;
    r.hang = true;  // never answers
    return r;
  });
  velmora::testing::TempDir dir;
  const std::filesystem::path pose = dir / "rtmw-pose.onnx";
  auto files = std::make_shared<wholebody::RunnerFetch>(
      [pose](const wholebody::RunnerParams&) -> std::optional<std::string> {
        if (std::filesystem::exists(pose)) return std::nullopt;
        return pose.string();
      },
      [pose, url = host.url("/rtmw-pose.onnx")](const wholebody::RunnerParams&, std::stop_token stop) {
        platform::HttpClientOptions o;
        o.download_timeout = std::chrono::seconds(600);
        platform::HttpClient(o).download(url, pose, {}, stop);
      });
  Harness h([](Json&, Json& s) { s["body_backend"] = "rtmw"; }, [files](PipelineDeps& d) {
    wholebody::RtmwDeps wb;
    wb.files = files;
    wb.make_runner = [](const wholebody::RunnerParams&) -> std::unique_ptr<wholebody::WholeBodyRunner> {
      throw Error("no runner in this test");
    };
    d.whole_body_factory = wholebody::rtmw_backend_factory(std::move(wb));
    d.whole_body_fetching = [files] { return files->under_way(); };
    d.cancel_downloads = [files] { files->cancel(); };
  });
  EdgePipeline& p = h.started();
  const auto fetching_text = [&] {
    const auto err = p.get_health().body_error;
    return err && err->find("waiting for its model files (fetching " + pose.string() + ")") != std::string::npos;
  };
  ASSERT_TRUE(h.pump([&] { return p.body_result()->person_present && fetching_text(); }));
  const int detects = h.models.locked([&] { return h.models.pose_detects; });
  ASSERT_TRUE(h.pump([&] { return h.models.locked([&] { return h.models.pose_detects; }) >= detects + 30; }));
  EXPECT_TRUE(files->under_way().has_value());  // still fetching all along
  EXPECT_TRUE(fetching_text());
  const Json health = p.get_health().to_json();
  EXPECT_EQ(health["body_model"]["backend"], "mediapipe");
  EXPECT_EQ(health["body_model"]["ready"], true);
  // One attempt started the fetch; none came while it ran.
  EXPECT_EQ(h.logs.count(spdlog::level::info, "Fetching the whole-body model files off the body thread"), 1);

  // The stop ends the download (its time-out is 10 minutes).
  std::promise<void> stopped;
  std::thread stopper([&] {
    h.stop();
    stopped.set_value();
  });
  EXPECT_EQ(stopped.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  stopper.join();
  EXPECT_TRUE(velmora::testing::eventually([&] { return !files->under_way(); }));
  // Waiting for the files is no failure, and a download that the stop ended is no error.
  EXPECT_EQ(h.logs.count(spdlog::level::info, "Body backend rtmw waits for its model files (fetching " + pose.string() +
                                                  "), running mediapipe meanwhile"),
            1);
  EXPECT_EQ(h.logs.count(spdlog::level::warn, "the 'rtmw' body backend failed to initialize"), 0);
  EXPECT_EQ(h.logs.count(spdlog::level::info, "Fetching the whole-body model files stopped with the pipeline"), 1);
  EXPECT_EQ(h.logs.count(spdlog::level::err, ""), 0) << h.logs.text();
}

}  // namespace
}  // namespace velmora::pipeline
