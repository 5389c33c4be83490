// The GPU backend download run against a scripted package index on a loopback port: the
// progress record through a whole run, one run at a time, and the failures an operator sees.
#include "gpu/rtmw_download.h"

#include <gtest/gtest.h>

#include <condition_variable>

#include "core/pyround.h"
#include "fake_index.h"
#include "support/log_capture.h"

namespace velmora::gpu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeIndex;
using testing::TempDir;

// Holds a step of the run until the test lets it go.
class Gate {
 public:
  void pass() {
    std::unique_lock l(mu_);
    reached_ = true;
    cv_.notify_all();
    cv_.wait(l, [this] { return open_; });
  }
  bool wait_reached() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 60s, [this] { return reached_; });
  }
  void open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool reached_ = false, open_ = false;
};

// The megabytes of every pinned package's archive on the fake index, rounded.
std::int64_t total_mb(FakeIndex& index) {
  double bytes = 0;
  for (const auto& p : pinned_packages()) bytes += static_cast<double>(index.package(p.name).bytes.size());
  return static_cast<std::int64_t>(py_round(bytes / 1e6, 0));
}

bool have_runtime() { return OnnxRuntime::supported() && fs::exists(VELMORA_ONNXRUNTIME_LIBRARY); }

TEST(RtmwDownload, StatusBeforeAnyRun) {
  TempDir dir;
  FakeIndex index;
  GpuRuntime rt(dir / "RTMW");
  StackInstaller inst(index.sources(), platform::HttpClient());
  RtmwDownload dl(rt, inst, nullptr, {}, {});
  EXPECT_EQ(dl.status().dump(), R"({"running":false,"done":false,"error":null,"step":"","index":0,"total":0})");
}

TEST(RtmwDownload, WholeRunFetchesLibrariesThenWeightsThenEngines) {
  if (!have_runtime()) GTEST_SKIP() << "ONNX Runtime is missing: run tools/install.sh";
  TempDir dir;
  FakeIndex index;
  // The "GPU build" in the fake stack is the CPU build: the set-up after the install loads it.
  index.add_pinned({{"onnxruntime/capi/libonnxruntime.so.1", testing::TempDir::read(VELMORA_ONNXRUNTIME_LIBRARY), false, true}});
  GpuRuntime rt(dir / "RTMW");
  StackInstaller inst(index.sources(), platform::HttpClient());
  CapabilityProbe probe(rt);
  EXPECT_FALSE(probe.probe().available);

  Gate weights;
  std::vector<std::string> finished;
  RtmwDownloadSteps steps;
  steps.fetch_weights = [&] { weights.pass(); };
  steps.prepare_engines = [] { return std::string("no-tensorrt"); };
  steps.finished = [&](const std::string& o) { finished.push_back(o); };
  RtmwDownload dl(rt, inst, &probe, {}, steps);

  EXPECT_EQ(dl.start().dump(), R"({"ok":true,"started":true})");
  EXPECT_EQ(dl.start().dump(), R"({"ok":true,"already":true})");
  ASSERT_TRUE(weights.wait_reached());
  Json mid = dl.status();
  EXPECT_EQ(mid["step"], "model weights");
  EXPECT_EQ(mid["phase"], "download");
  EXPECT_EQ(mid["running"], true);
  EXPECT_EQ(mid["total_mb"], total_mb(index));
  EXPECT_TRUE(fs::exists(dir / "RTMW/installed.json"));
  EXPECT_TRUE(rt.activated());
  weights.open();
  ASSERT_TRUE(dl.wait_idle(60s));

  EXPECT_EQ(dl.status().dump(),
            R"({"running":false,"done":true,"error":null,"step":"done","index":0,"total":0,"phase":"optimizing",)"
            R"("optimized":"no-tensorrt","total_mb":)" + std::to_string(total_mb(index)) + "}");
  EXPECT_EQ(finished, (std::vector<std::string>{"no-tensorrt"}));
  // The probe's answer was dropped and is asked again: the stack's runtime has no CUDA.
  EXPECT_EQ(probe.probe().reason,
            "no CUDA execution provider in this onnxruntime build (a CPU fallback would run ~20x slower)");
}

TEST(RtmwDownload, NoNetworkFailsTheLibraryStepWithTheConnectionText) {
  TempDir dir;
  gpu::StackSources sources;
  {
    FakeIndex gone;  // a port that was just closed: nothing listens there
    sources = gone.sources();
  }
  GpuRuntime rt(dir / "RTMW");
  StackInstaller inst(sources, platform::HttpClient());
  bool weights = false;
  RtmwDownloadSteps steps;
  steps.fetch_weights = [&] { weights = true; };
  RtmwDownload dl(rt, inst, nullptr, {}, steps);
  testing::LogCapture logs;
  dl.start();
  ASSERT_TRUE(dl.wait_idle(60s));
  const Json s = dl.status();
  EXPECT_EQ(s["running"], false);
  EXPECT_EQ(s["done"], false);
  EXPECT_EQ(s["step"], "starting");
  EXPECT_EQ(s["error"].get<std::string>().rfind(
                "could not reach the package servers to download the RTMW libraries (HTTP request to ", 0),
            0u)
      << s["error"];
  EXPECT_FALSE(weights);
  EXPECT_EQ(logs.count("ERROR: RTMW download failed: could not reach the package servers"), 1);
}

TEST(RtmwDownload, FailureAfterTheLibrariesKeepsItsOwnTextAndANewRunStartsClean) {
  if (!have_runtime()) GTEST_SKIP() << "ONNX Runtime is missing: run tools/install.sh";
  TempDir dir;
  FakeIndex index;
  index.add_pinned({{"onnxruntime/capi/libonnxruntime.so.1", testing::TempDir::read(VELMORA_ONNXRUNTIME_LIBRARY), false, true}});
  GpuRuntime rt(dir / "RTMW");
  StackInstaller inst(index.sources(), platform::HttpClient());
  bool fail = true;
  Gate second;
  RtmwDownloadSteps steps;
  steps.fetch_weights = [&] {
    if (fail) throw Error("the weights server answered 503");
    second.pass();
  };
  RtmwDownload dl(rt, inst, nullptr, {}, steps);
  dl.start();
  ASSERT_TRUE(dl.wait_idle(60s));
  Json s = dl.status();
  EXPECT_EQ(s["error"], "the weights server answered 503");
  EXPECT_EQ(s["step"], "model weights");
  EXPECT_EQ(s["phase"], "download");
  EXPECT_EQ(s["optimized"], nullptr);
  EXPECT_EQ(s["done"], false);

  fail = false;
  const int archives = index.count("GET", "/files/");
  dl.start();
  ASSERT_TRUE(second.wait_reached());
  s = dl.status();
  EXPECT_EQ(s["error"], nullptr);
  EXPECT_EQ(s["done"], false);
  EXPECT_EQ(s["total_mb"], total_mb(index));  // kept from the earlier run, set again by this one
  second.open();
  ASSERT_TRUE(dl.wait_idle(60s));
  EXPECT_EQ(dl.status()["done"], true);
  EXPECT_EQ(index.count("GET", "/files/"), archives);  // everything was already unpacked
}

}  // namespace
}  // namespace velmora::gpu
