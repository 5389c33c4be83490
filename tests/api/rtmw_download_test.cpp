// The GPU body backend download's state machine over a scripted back-end, on the real server.
#include <algorithm>
#include <condition_variable>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/api_fixture.h"
#include "api/bench_rtmw.h"

namespace velmora::api::testing {
namespace {

// A back-end whose every step is scripted; `hold` keeps the run inside install() until released.
struct ScriptedBackend : RtmwBackend {
  // Guards the script fields and `calls`, which the download run and the test body both use. A
  // test that reads `calls` takes it too, even after the run has finished.
  std::mutex mu;
  std::condition_variable cv;
  // The one answer of both activate() and libraries_present(). install() does not turn it true, so
  // the activate() after a scripted install still answers false and the run goes on regardless.
  bool present = false;
  std::vector<Package> missing;
  bool hold = false;
  std::optional<std::string> network_failure;  // install() throws a DownloadError
  std::optional<std::string> weights_failure;
  std::optional<std::string> setup_failure;  // setup_cuda_dlls() throws it
  std::string engines = "no-tensorrt";
  std::vector<std::string> calls;

  // Takes `mu` itself, and a std::mutex cannot be locked twice by one thread: a step must call
  // this before it locks. install() therefore appends "install failed" to `calls` directly, as it
  // already holds the lock there.
  void note(std::string c) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(c));
  }
  bool activate() override {
    note("activate");
    return libraries_present();
  }
  bool libraries_present() override {
    std::lock_guard lock(mu);
    return present;
  }
  std::vector<Package> missing_packages() override {
    std::lock_guard lock(mu);
    return missing;
  }
  // The two sizes tell the paths apart in the status: a list of packages gives 2'500'000 bytes,
  // shown as total_mb 2, and no list gives 1'834'500'000, shown as 1834. The half megabyte in each
  // shows that the figure is cut, not rounded up.
  std::int64_t total_bytes(const std::optional<std::vector<Package>>& p) override {
    return p ? 2'500'000 : 1'834'500'000;
  }
  void install(const Progress& progress) override {
    note("install");
    // Both reports go out before the wait and without `mu`, so a test that sees index 2 knows the
    // run is inside install().
    progress("onnxruntime-gpu 1.19.2", 1, 11);
    progress("nvidia-cudnn-cu12 9.1.0 (already downloaded)", 2, 11);
    std::unique_lock lock(mu);
    // The wait gives `mu` up while it sleeps, so script(), release() and cancel() can get in. The
    // condition is tested first, so a release that comes before the wait is not lost.
    cv.wait(lock, [this] { return !hold; });
    // Read after the wait, so that a failure set by cancel() during the hold ends this same
    // install.
    if (network_failure) {
      calls.push_back("install failed");
      throw DownloadError(*network_failure);
    }
  }
  void add_missing(const Progress& progress) override {
    note("add_missing");
    progress("tensorrt 10.3.0", 1, 1);
  }
  void setup_cuda_dlls() override {
    note("setup_cuda_dlls");
    std::lock_guard lock(mu);
    if (setup_failure) throw OsError(*setup_failure);
  }
  void fetch_weights(const Json& section) override {
    // The mode goes into the log so that a test can tell which config section the run passed on.
    note("weights " + section.value("mode", std::string("?")));
    std::lock_guard lock(mu);
    if (weights_failure) throw OsError(*weights_failure);
  }
  void forget_probe() override { note("forget_probe"); }
  // Ends a held install the way a cancelled transfer does.
  void cancel() override {
    note("cancel");
    {
      // The failure and the end of the hold are set under one lock: install() cannot wake between
      // them and return as if the download had succeeded.
      std::lock_guard lock(mu);
      network_failure = "HTTP request to https://pypi.org/ was cancelled";
      hold = false;
    }
    cv.notify_all();
  }
  std::string prepare_engines(const Json&) override {
    note("engines");
    std::lock_guard lock(mu);
    return engines;
  }
  // Changes the script between runs.
  void script(const std::function<void(ScriptedBackend&)>& change) {
    // `change` runs with `mu` held, so it may set fields but must not call note(), release() or
    // any other method that locks.
    std::lock_guard lock(mu);
    change(*this);
  }
  void release() {
    {
      std::lock_guard lock(mu);
      hold = false;
    }
    cv.notify_all();
  }
};

struct RtmwServer {
  // Declared before `s`, whose option callback reads it through `this`: members are initialised in
  // the order of declaration.
  std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
  ApiServer s{{}, [this](server::ServerOptions& o) { o.rtmw_backend = backend; }};
  Json status() { return json_of(s.get("/api/models/rtmw/status")); }
  Json wait_finished() {
    // A record that never started also says running false, so call this only after the download
    // request was answered. On a timeout the failure is noted and the last status seen is
    // returned.
    Json st;
    EXPECT_TRUE(eventually([&] {
      st = status();
      return st["running"] == false;
    }));
    return st;
  }
};

TEST(RtmwDownload, AFreshMachineDownloadsTheLibrariesThenTheWeights) {
  RtmwServer r;
  EXPECT_EQ(r.status().dump(), R"({"running":false,"done":false,"error":null,"step":"","index":0,"total":0})");
  // Held before the first press, or the run could end before the second one, which would then
  // start a new run instead of answering "already".
  r.backend->script([](ScriptedBackend& b) { b.hold = true; });
  EXPECT_EQ(json_of(r.s.post("/api/models/rtmw/download")), Json({{"ok", true}, {"started", true}}));
  EXPECT_EQ(json_of(r.s.post("/api/models/rtmw/download")), Json({{"ok", true}, {"already", true}}));
  Json st;
  ASSERT_TRUE(eventually([&] {
    st = r.status();
    return st["index"] == 2;
  }));
  EXPECT_EQ(st["running"], true);
  EXPECT_EQ(st["step"], "nvidia-cudnn-cu12 9.1.0 (already downloaded)");
  EXPECT_EQ(st["total"], 11);
  EXPECT_EQ(st["phase"], "download");
  EXPECT_EQ(st["total_mb"], 1834);
  r.backend->release();
  st = r.wait_finished();
  EXPECT_EQ(st["done"], true);
  EXPECT_EQ(st["step"], "done");
  EXPECT_EQ(st["phase"], "optimizing");
  EXPECT_EQ(st["optimized"], "no-tensorrt");
  EXPECT_EQ(st["error"], nullptr);
  std::lock_guard lock(r.backend->mu);
  // The expected mode is read from the server's own config, so the test does not depend on which
  // mode is set there.
  const std::string weights = "weights " + r.s.ctx().cfg->section("rtmw")->value("mode", std::string("?"));
  EXPECT_EQ(r.backend->calls,
            (std::vector<std::string>{"activate", "install", "activate", "setup_cuda_dlls", weights, "forget_probe",
                                      "engines"}));
}

TEST(RtmwDownload, NoNetworkFailsTheLibraryStepWithTheOperatorsText) {
  RtmwServer r;
  r.backend->script([](ScriptedBackend& b) { b.network_failure = "Could not resolve host: pypi.org"; });
  ASSERT_EQ(r.s.post("/api/models/rtmw/download").status, 200u);
  Json st = r.wait_finished();
  EXPECT_EQ(st["done"], false);
  // A DownloadError from the library step is wrapped in advice for the operator; the OsErrors of
  // the later steps below reach the status word for word.
  EXPECT_EQ(st["error"],
            "could not reach the package servers to download the RTMW libraries (Could not resolve host: pypi.org). "
            "Check the machine's internet connection, then press Download RTMW again.");
  EXPECT_EQ(st["step"], "nvidia-cudnn-cu12 9.1.0 (already downloaded)");  // where it stopped
  EXPECT_EQ(st["optimized"], nullptr);
  // A new run clears the error and keeps the old size until a library download sets it again.
  r.backend->script([](ScriptedBackend& b) {
    b.network_failure.reset();
    // With the libraries present and none missing the run skips the library download, so total_mb
    // below is still the 1834 of the failed run.
    b.present = true;
    b.weights_failure = "matting model download failed: HTTP 404";
  });
  ASSERT_EQ(r.s.post("/api/models/rtmw/download").status, 200u);
  st = r.wait_finished();
  EXPECT_EQ(st["error"], "matting model download failed: HTTP 404");  // not a library failure
  EXPECT_EQ(st["step"], "model weights");
  EXPECT_EQ(st["phase"], "download");
  EXPECT_EQ(st["total_mb"], 1834);
  // A run that fails still drops the capability answers: what landed shows at once.
  {
    std::lock_guard lock(r.backend->mu);
    EXPECT_EQ(r.backend->calls.back(), "forget_probe");
  }
  // The CUDA libraries that cannot be set up end the run before any weight is fetched.
  r.backend->script([](ScriptedBackend& b) {
    b.weights_failure.reset();
    b.setup_failure = "cannot register /stack/nvidia/cublas/lib with the library loader";
    // Emptied so that the list compared below holds this run's calls alone.
    b.calls.clear();
  });
  ASSERT_EQ(r.s.post("/api/models/rtmw/download").status, 200u);
  st = r.wait_finished();
  EXPECT_EQ(st["error"], "cannot register /stack/nvidia/cublas/lib with the library loader");
  EXPECT_EQ(st["step"], "model weights");
  std::lock_guard lock(r.backend->mu);
  EXPECT_EQ(r.backend->calls, (std::vector<std::string>{"activate", "setup_cuda_dlls", "forget_probe"}));
}

TEST(RtmwDownload, ARunThatCannotBeginLeavesTheRecordNotRunningWithItsError) {
  RtmwServer r;
  Json tuning;
  r.s.ctx().cfg->update([&](Json& raw) {
    tuning = raw["rtmw"];
    raw.erase("rtmw");
  });
  const auto a = r.s.post("/api/models/rtmw/download");
  EXPECT_EQ(a.status, 500u);
  EXPECT_THAT(json_of(a)["error"].get<std::string>(), ::testing::HasSubstr("Config section missing: 'rtmw'"));
  const Json st = r.status();
  EXPECT_EQ(st["running"], false);
  EXPECT_EQ(st["done"], false);
  EXPECT_THAT(st["error"].get<std::string>(), ::testing::HasSubstr("Config section missing: 'rtmw'"));
  // Nothing is stuck: with the section back, the next press starts a run.
  r.s.ctx().cfg->update([&](Json& raw) { raw["rtmw"] = tuning; });
  r.backend->script([](ScriptedBackend& b) { b.present = true; });
  // "started" and not "already" is the proof that the failed press left no run marked as under
  // way.
  EXPECT_EQ(json_of(r.s.post("/api/models/rtmw/download")), Json({{"ok", true}, {"started", true}}));
  EXPECT_EQ(r.wait_finished()["done"], true);
}

TEST(RtmwDownload, MissingPackagesAreAddedAndBuiltEnginesReloadARunningGpuBackend) {
  RtmwServer r;
  r.backend->script([](ScriptedBackend& b) {
    b.present = true;
    // Present libraries with one package missing lead to add_missing() instead of install(), and
    // the size is asked for that list: hence total_mb 2.
    b.missing = {{"tensorrt", "10.3.0"}};
    b.engines = "built";
  });
  std::atomic<int> reloads{0};
  struct Reloading : ApiPipeline {
    using ApiPipeline::ApiPipeline;
    std::atomic<int>* count = nullptr;
    void reload_backend() override { ++*count; }
  };
  // The pipeline is swapped on the server's loop, not from the test's thread, as the server uses
  // it there.
  r.s.server->on_loop([&] {
    auto p = std::make_shared<Reloading>(server::PipelineCallbacks{});
    p->count = &reloads;
    p->set_running_model("rtmw");
    r.s.ctx().pipeline = p;
    return 0;
  });
  ASSERT_EQ(r.s.post("/api/models/rtmw/download").status, 200u);
  const Json st = r.wait_finished();
  EXPECT_EQ(st["done"], true);
  EXPECT_EQ(st["total_mb"], 2);
  EXPECT_EQ(st["optimized"], "built");
  // Waited for, since the reload may come after the status already says finished.
  ASSERT_TRUE(eventually([&] { return reloads.load() == 1; }));
  // With the standard backend running nothing is reloaded.
  r.s.server->on_loop([&] {
    static_cast<Reloading&>(*r.s.ctx().pipeline).set_running_model("mediapipe");
    return 0;
  });
  ASSERT_EQ(r.s.post("/api/models/rtmw/download").status, 200u);
  r.wait_finished();
  r.s.server->on_loop([] { return 0; });  // anything the run posted has run
  EXPECT_EQ(reloads.load(), 1);
}

TEST(RtmwDownload, TheServersStopCancelsARunUnderWayAndJoinsItsThread) {
  RtmwServer r;
  r.backend->script([](ScriptedBackend& b) { b.hold = true; });
  ASSERT_EQ(r.s.post("/api/models/rtmw/download").status, 200u);
  // Stopping earlier could cancel before "install" is logged, and the order of calls checked below
  // would vary.
  ASSERT_TRUE(eventually([&] { return r.status()["index"] == 2; }));
  r.s.server.reset();  // the server's own stop road
  // The run was cancelled and had ended (its thread joined) before the stop returned; as after
  // every failure, the capability answers were dropped.
  std::lock_guard lock(r.backend->mu);
  EXPECT_EQ(r.backend->calls,
            (std::vector<std::string>{"activate", "install", "cancel", "install failed", "forget_probe"}));
}

TEST(RtmwDownload, AStopWithNoRunUnderWayCancelsNothing) {
  RtmwServer r;
  r.backend->script([](ScriptedBackend& b) { b.present = true; });
  ASSERT_EQ(r.s.post("/api/models/rtmw/download").status, 200u);
  // The run must have ended before the stop, or a cancel would be right.
  EXPECT_EQ(r.wait_finished()["done"], true);
  r.s.server.reset();
  std::lock_guard lock(r.backend->mu);
  EXPECT_EQ(std::count(r.backend->calls.begin(), r.backend->calls.end(), "cancel"), 0);
}

}  // namespace
}  // namespace velmora::api::testing
