// TensorRT engine builds with a shell script as the build child (argument vector, working
// folder, both streams, the time limit), the engine markers, the build status, and the
// engine-build tool's own answers on this machine's CPU runtime.
#include "gpu/engine_build.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "core/atomic_file.h"
#include "gpu/runtime.h"
#include "build_child.h"
#include "fixed_session.h"
#include "onnx_model.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace velmora::gpu {
namespace {

namespace fs = std::filesystem;
using testing::FixedSession;
using namespace std::chrono_literals;
using testing::LogCapture;
using testing::TempDir;

// Sessions that come up on the chain's first provider, or on CUDA when `cuda_only` is set.
class ChainFactory : public SessionFactory {
 public:
  // The attempt is counted before the failure check, so `created` also includes calls that throw.
  // `fail` wins over `cuda_only`, and with neither set the session lists the whole chain, so its
  // `providers().front()` is the first entry asked for.
  std::unique_ptr<InferenceSession> create(const fs::path& model, const ProviderChain& chain) override {
    ++created;
    if (fail) throw RuntimeError("cannot open " + model.string());
    if (cuda_only) return std::make_unique<FixedSession>(std::vector<std::string>{"CUDAExecutionProvider"});
    std::vector<std::string> p;
    for (const auto& e : chain) p.push_back(e.name);
    return std::make_unique<FixedSession>(p);
  }
  // Atomic because one builder, and so this factory, is used from two threads at once in the
  // status test. The two flags are plain and are changed between calls, while no thread is
  // running.
  std::atomic<int> created{0};
  bool cuda_only = false;
  bool fail = false;
};

// The build child (build_child.h) and the tools' model files in a temporary folder.
class BuildFixture : public ::testing::Test {
 protected:
  // The script has to exist before `options()` is used, since its path becomes part of the child's
  // command line. `root` is the child's working folder and `cache` is where the chain's options
  // send the markers.
  void SetUp() override {
    script = testing::write_build_child(dir);
    fs::create_directories(dir / "root");
    fs::create_directories(dir / "cache");
    // The word "pose" in this path matters: the mixed-result test makes the script fail for paths
    // matching `*pose*`, and the detector's file name must not contain it.
    model = dir.write("models/pose.onnx", "model bytes");
    det = dir.write("models/det.onnx", "detector");
  }

  EngineBuildOptions options(std::chrono::milliseconds limit = 1800s) const {
    return testing::build_child_options(script, dir / "root", limit);
  }
  // The TensorRT entry has to stay first. Tests take `trt_chain()[0].options` to work out the
  // marker path the builder should have used, so the options here and in the built chain must
  // agree exactly.
  ProviderChain trt_chain() const {
    return {{"TensorrtExecutionProvider",
             {{"trt_engine_cache_enable", "true"},
              {"trt_engine_cache_path", (dir / "cache").string()},
              {"trt_timing_cache_enable", "true"},
              {"trt_fp16_enable", "true"}}},
            {"CUDAExecutionProvider", {}},
            {"CPUExecutionProvider", {}}};
  }
  std::vector<std::string> calls() const { return testing::build_child_calls(dir); }
  // Writes one of the control files the script reads while it runs: `mode`, `code`, `report` or
  // `go`. They stay in place until rewritten, so a second build in the same test runs under the
  // same mode.
  void set(const std::string& name, const std::string& value) const { write_file_atomic(dir / name, value); }

  TempDir dir;
  fs::path script, model, det;
  ChainFactory factory;
};

TEST(EngineMarker, NameAndKeyFollowFileAndOptions) {
  TempDir dir;
  const auto model = dir.write("p\xc3\xb6se.v2.onnx", "12345");
  const auto t = std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1700000000)));
  fs::last_write_time(model, t + 250ms);  // the fraction is dropped
  const ProviderOptions opts = {{"trt_fp16_enable", "false"}, {"trt_engine_cache_path", "C:\\cache"},
                                {"trt_engine_cache_enable", "true"}};
  // The key is JSON text: file name with non-ASCII escaped, size in bytes (5 for "12345"),
  // modification time in whole seconds, then the options. These come out sorted by name although
  // given in another order, and "true" and "false" become JSON booleans while the path stays a
  // string.
  EXPECT_EQ(engine_marker_key(model, opts),
            "[\"p\\u00f6se.v2.onnx\", 5, 1700000000, [[\"trt_engine_cache_enable\", true], "
            "[\"trt_engine_cache_path\", \"C:\\\\cache\"], [\"trt_fp16_enable\", false]]]");
  const auto marker = engine_marker_path(model, opts);
  EXPECT_EQ(marker.parent_path(), fs::path("C:\\cache"));
  const std::string name = marker.filename().string();
  // Two dots in the file name check that just the last extension goes. The stem with its dot is 9
  // bytes, as the accented letter takes two in UTF-8, then come 16 characters that vary with the
  // key and the 6 of ".built": 31 in all.
  ASSERT_EQ(name.size(), std::string("p\xc3\xb6se.v2.").size() + 16 + 6) << name;
  EXPECT_EQ(name.substr(0, 9), "p\xc3\xb6se.v2.");
  EXPECT_EQ(name.substr(name.size() - 6), ".built");

  // One extra option must give another marker, or the pose engine's marker could pass for an
  // engine built with the detector's exclusions.
  ProviderOptions det = opts;
  det.emplace_back("trt_op_types_to_exclude", DETECTOR_TRT_EXCLUDE);
  EXPECT_NE(engine_marker_path(model, det), marker);
  // Two whole seconds later, because the key drops fractions and a smaller step might leave it
  // unchanged.
  fs::last_write_time(model, t + 2s);
  EXPECT_NE(engine_marker_path(model, opts), marker);  // a replaced model builds again
  EXPECT_EQ(engine_marker_content("RTMW3D pose", "/m/pose.onnx"), "RTMW3D pose\n/m/pose.onnx\n");
  EXPECT_THROW(engine_marker_key(dir / "missing.onnx", opts), FileNotFoundError);
}

TEST_F(BuildFixture, BuildsInAChildThenOpensTheSessionAndKeepsAMarker) {
  EngineBuilder builder(options(), factory);
  ModelTool tool{model, nullptr};
  LogCapture logs;
  EXPECT_TRUE(builder.retarget_session(tool, trt_chain(), POSE_LABEL));
  const auto c = calls();
  ASSERT_EQ(c.size(), 1u);
  // `/bin/sh` takes the script path for itself, so the script sees the switch as `$1`, the model
  // as `$2` and the options JSON as `$3`. The exact match also proves the working folder was
  // applied.
  EXPECT_EQ(c[0], (dir / "root").string() + "|" + ENGINE_BUILD_SWITCH + "|" + model.string() + "|" +
                      options_json(trt_chain()[0].options));
  const auto marker = engine_marker_path(model, trt_chain()[0].options);
  EXPECT_EQ(TempDir::read(marker), "RTMW3D pose\n" + model.string() + "\n");
  ASSERT_TRUE(tool.session);
  EXPECT_EQ(tool.session->providers().front(), "TensorrtExecutionProvider");
  EXPECT_TRUE(logs.has("INFO: RTMW3D pose: building its TensorRT engine for this GPU, once; this takes a few minutes"));
  EXPECT_TRUE(logs.has("INFO: RTMW3D pose: TensorRT engine built in "));
  EXPECT_TRUE(logs.has("INFO: RTMW3D pose session on TensorrtExecutionProvider (0.0s)"));
  EXPECT_FALSE(builder.trt_build_status().building);

  // With the marker there, no child: the session opens from the cache.
  EXPECT_TRUE(builder.retarget_session(tool, trt_chain(), POSE_LABEL));
  EXPECT_EQ(calls().size(), 1u);
  // One child but two sessions: the marker saves the build, not the opening of the session.
  EXPECT_EQ(factory.created, 2);
}

TEST_F(BuildFixture, ChainWithoutTensorrtNeverBuilds) {
  EngineBuilder builder(options(), factory);
  ModelTool tool{model, nullptr};
  EXPECT_TRUE(builder.retarget_session(tool, {{"CUDAExecutionProvider", {}}, {"CPUExecutionProvider", {}}}, POSE_LABEL));
  // The script appends to `calls` before it looks at its mode, so a missing file means that no
  // child ran.
  EXPECT_FALSE(fs::exists(dir / "calls"));
  EXPECT_EQ(tool.session->providers().front(), "CUDAExecutionProvider");
  ModelTool pose{model, nullptr}, detector{det, nullptr};
  EXPECT_EQ(builder.prepare_engines(pose, detector, {{"CUDAExecutionProvider", {}}}), "no-tensorrt");
  // "no-tensorrt" is answered without opening anything, so the caller's tools are left as they
  // were.
  EXPECT_FALSE(pose.session);
}

TEST_F(BuildFixture, FailedBuildKeepsTheSessionAndReportsTheTail) {
  struct Case {
    const char* name;
    std::string mode;
    std::string report;
    std::string tail;
  };
  // The first report is 1001 bytes: 400 a's, 600 b's and a newline. A tail of exactly 600 b's
  // shows that the newline is trimmed before the cut; cutting first would leave 599.
  const Case cases[] = {
      {"a long error report: its last 600 characters", "", std::string(400, 'a') + std::string(600, 'b') + "\n",
       std::string(600, 'b')},
      {"no error report: the output stream", "", "", "out-stream"},
      {"nothing on either stream: an empty tail", "silent", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set("code", "1");
    set("mode", c.mode);
    set("report", c.report);
    EngineBuilder builder(options(), factory);
    auto old = std::make_unique<FixedSession>(std::vector<std::string>{"CUDAExecutionProvider"});
    // Kept to compare addresses after ownership moves into the tool: the same object must still be
    // there, not an equal replacement.
    const InferenceSession* old_ptr = old.get();
    ModelTool tool{model, std::move(old)};
    LogCapture logs;
    EXPECT_FALSE(builder.retarget_session(tool, trt_chain(), POSE_LABEL));
    EXPECT_EQ(tool.session.get(), old_ptr);
    // "(exit 1, N s): tail" with N the child's whole seconds.
    const auto lines = logs.lines();
    // The line is searched for by its fixed start because the seconds that follow vary from run to
    // run; the end is checked separately below.
    const auto it = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("WARNING: RTMW3D pose: the TensorRT build failed (exit 1, ") != std::string::npos;
    });
    ASSERT_NE(it, lines.end()) << logs.text();
    const std::string end = " s): " + c.tail + "\n";
    // `std::min` keeps the start position from wrapping below zero when the line is shorter than
    // the expected end; `substr` would then throw instead of the check failing with the line
    // printed.
    EXPECT_EQ(it->substr(it->size() - std::min(it->size(), end.size())), end) << *it;
    EXPECT_TRUE(logs.has("WARNING: RTMW3D pose keeps its CUDA session; the build is tried again on the next start"));
    EXPECT_FALSE(fs::exists(engine_marker_path(model, trt_chain()[0].options)));
    EXPECT_FALSE(builder.trt_build_status().building);
  }
}

TEST_F(BuildFixture, ChildPastTheLimitIsKilled) {
  set("mode", "hang");
  // In "hang" mode the script replaces itself with a 60 second sleep through `exec`, so the
  // process the builder started is the one sleeping. The 300 ms limit has to end it long before
  // that.
  EngineBuilder builder(options(300ms), factory);
  ModelTool tool{model, nullptr};
  LogCapture logs;
  EXPECT_FALSE(builder.retarget_session(tool, trt_chain(), POSE_LABEL));
  EXPECT_TRUE(logs.has("WARNING: RTMW3D pose: the TensorRT build ran past 30 minutes and was stopped"));
  EXPECT_FALSE(tool.session);
  EXPECT_FALSE(builder.trt_build_status().building);
}

TEST_F(BuildFixture, StatusReportsTheRunningBuildAndTwoThreadsBuildOnce) {
  set("mode", "wait");
  // The builder takes its time from this variable, so the reported seconds can be exact. The mutex
  // is needed because the test writes it while a builder thread may be reading.
  double clock = 100.0;
  std::mutex clock_mu;
  EngineBuilder builder(options(), factory, [&] {
    std::lock_guard l(clock_mu);
    return clock;
  });
  EXPECT_EQ(builder.trt_build_status().to_json().dump(),
            R"({"building":false,"label":null,"seconds":0,"step":0,"of":2})");
  builder.begin_builds();
  ModelTool a{model, nullptr}, b{model, nullptr};
  std::thread first([&] { EXPECT_TRUE(builder.retarget_session(a, trt_chain(), POSE_LABEL)); });
  // The deadline uses the real steady clock, since the injected one stands still. If a build never
  // starts, the wait ends after 30 s and the checks that follow fail instead of the test hanging.
  const auto wait_for_build = [&] {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!builder.trt_build_status().building && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
  };
  wait_for_build();
  // Started once the first build is known to be running, so this thread meets a build in progress
  // and no marker yet.
  std::thread second([&] { EXPECT_TRUE(builder.retarget_session(b, trt_chain(), POSE_LABEL)); });
  {
    std::lock_guard l(clock_mu);
    clock = 112.34;
  }
  const auto s = builder.trt_build_status();
  EXPECT_TRUE(s.building);
  EXPECT_EQ(s.label, POSE_LABEL);
  // 112.34 - 100.0 is 12.34, reported to one decimal as 12.3.
  EXPECT_DOUBLE_EQ(s.seconds, 12.3);
  EXPECT_EQ(s.step, 1);
  EXPECT_EQ(s.of, 2);
  set("go", "");
  first.join();
  second.join();
  EXPECT_EQ(calls().size(), 1u);  // the second thread found the marker inside the lock
  EXPECT_TRUE(a.session && b.session);

  // The next build of the sequence is step 2; a third one still shows 2.
  const auto status_during_build = [&](const fs::path& file, const ProviderChain& chain, const char* label) {
    // The mode is still "wait", so a `go` left from the previous build would let the next child
    // finish before its status could be read. For the same reason the status is copied before `go`
    // is written again.
    fs::remove(dir / "go");
    ModelTool t{file, nullptr};
    std::thread build([&] { EXPECT_TRUE(builder.retarget_session(t, chain, label)); });
    wait_for_build();
    const auto during = builder.trt_build_status();
    set("go", "");
    build.join();
    return during;
  };
  const auto second_build = status_during_build(det, detector_providers(trt_chain()), DETECTOR_LABEL);
  EXPECT_TRUE(second_build.building);
  EXPECT_EQ(second_build.label, DETECTOR_LABEL);
  EXPECT_EQ(second_build.step, 2);
  // A new file has no marker, which forces a third child; reusing the pose model would open from
  // the cache and never show as building.
  const auto third_build = status_during_build(dir.write("models/extra.onnx", "another model"), trt_chain(), POSE_LABEL);
  EXPECT_TRUE(third_build.building);
  EXPECT_EQ(third_build.step, 2);
  EXPECT_EQ(calls().size(), 3u);
  EXPECT_FALSE(builder.trt_build_status().building);
}

TEST_F(BuildFixture, PrepareEnginesSaysBuiltWhenBothToolsGotANewSession) {
  {
    // The pose build fails, the detector's succeeds.
    EngineBuilder builder(options(), factory);
    // Put in front of the script, this line exits before the call is recorded when the model path
    // contains "pose"; the detector's path falls through to the normal script.
    const std::string fail_pose = "case \"$2\" in *pose*) exit 1;; esac\n";
    const std::string text = TempDir::read(script);
    write_file_atomic(script, fail_pose + text);
    ModelTool pose{model, nullptr}, detector{det, nullptr};
    EXPECT_EQ(builder.prepare_engines(pose, detector, trt_chain()), "failed");
    EXPECT_FALSE(fs::exists(engine_marker_path(model, trt_chain()[0].options)));
    // The detector's marker is there although the answer was "failed": one tool's failure does not
    // stop the other from being built.
    EXPECT_TRUE(fs::exists(engine_marker_path(det, detector_providers(trt_chain())[0].options)));
    write_file_atomic(script, text);
  }
  {
    // Both tools got a new session, though one that opened on CUDA: both calls answered true.
    factory.cuda_only = true;
    EngineBuilder builder(options(), factory);
    ModelTool pose{model, nullptr}, detector{det, nullptr};
    EXPECT_EQ(builder.prepare_engines(pose, detector, trt_chain()), "built");
    factory.cuda_only = false;
  }
  {
    // A session that will not open keeps the old one: that call answered false.
    factory.fail = true;
    EngineBuilder builder(options(), factory);
    ModelTool pose{model, nullptr}, detector{det, nullptr};
    EXPECT_EQ(builder.prepare_engines(pose, detector, trt_chain()), "failed");
    factory.fail = false;
  }
  EngineBuilder builder(options(), factory);
  ModelTool pose{model, nullptr}, detector{det, nullptr};
  EXPECT_EQ(builder.prepare_engines(pose, detector, trt_chain()), "built");
}

TEST_F(BuildFixture, SessionThatWillNotOpenKeepsTheOldOne) {
  factory.fail = true;
  EngineBuilder builder(options(), factory);
  ModelTool tool{model, nullptr};
  LogCapture logs;
  // With no TensorRT in the chain no build comes first, so the false answer comes from opening the
  // session. The text in brackets is the message `ChainFactory` throws.
  EXPECT_FALSE(builder.retarget_session(tool, {{"CUDAExecutionProvider", {}}}, POSE_LABEL));
  EXPECT_TRUE(logs.has("WARNING: RTMW3D pose could not use CUDAExecutionProvider (cannot open"));
  EXPECT_FALSE(tool.session);
}

TEST(EngineBuildTool, TheProgramItselfIsTheBuildChild) {
  // The real program started with the engine-build switch, as the parent starts it: on this
  // machine the build does not succeed, and the tool keeps its session.
  TempDir dir;
  const auto model = dir.write("pose.onnx", testing::onnx_model({{"Add", {"a", "b"}, "c"}}, {"a", "b"}, {"c"}, {1}));
  fs::create_directories(dir / "cache");
  ChainFactory factory;
  // Here the child is a real process, so `factory` has no influence on it and would serve just the
  // parent's own session.
  EngineBuilder builder({{VELMORA_PROGRAM, ENGINE_BUILD_SWITCH}, VELMORA_SOURCE_DIR, 120s}, factory);
  ModelTool tool{model, nullptr};
  LogCapture logs;
  const ProviderChain chain = {{"TensorrtExecutionProvider", {{"trt_engine_cache_enable", "true"},
                                                              {"trt_engine_cache_path", (dir / "cache").string()}}},
                               {"CUDAExecutionProvider", {}}};
  EXPECT_FALSE(builder.retarget_session(tool, chain, POSE_LABEL));
  // The exit code is left open, because it differs with what the child finds: 2 when TensorRT is
  // missing, 1 when there is no runtime library.
  EXPECT_TRUE(logs.has("WARNING: RTMW3D pose: the TensorRT build failed (exit ")) << logs.text();
  EXPECT_TRUE(logs.has("TensorRT is not available in this process") ||
              logs.has("no ONNX Runtime library on the library search path"))
      << logs.text();
  EXPECT_FALSE(fs::exists(engine_marker_path(model, chain[0].options)));
}

TEST(EngineBuildTool, AnswersOnThisMachine) {
  TempDir dir;
  const auto model = dir.write("m.onnx", testing::onnx_model({{"Add", {"a", "b"}, "c"}}, {"a", "b"}, {"c"}, {1}));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool cpu_runtime;
    bool tensorrt_folder;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {"options that are not JSON", {model.string(), "{nope"}, true, true, 1, "TensorRT options are not JSON"},
      {"no runtime at all", {model.string(), "{}"}, false, false, 1, "no ONNX Runtime library"},
      {"no TensorRT", {model.string(), "{}"}, true, false, 2, "TensorRT is not available in this process\n"},
      {"the CPU build comes up on the CPU", {model.string(), R"({"trt_fp16_enable": true})"}, true, true, 1,
       "the session came up on CPUExecutionProvider, not TensorRT\n"},
  };
  const bool have_runtime = OnnxRuntime::supported() && fs::exists(VELMORA_ONNXRUNTIME_LIBRARY);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a usable runtime library just the "no runtime at all" case still runs; the bad JSON
    // case is marked as needing the runtime too.
    if (c.cpu_runtime && !have_runtime) continue;
    TempDir stack;
    // An empty folder is enough to get past the "not available" answer: the last case then reaches
    // a session, which comes up on the CPU and gives code 1 instead of 2.
    if (c.tensorrt_folder) fs::create_directories(stack / "tensorrt_libs");
    // A loader with library directories stands for the platform the stack is made for.
    struct Loader : LibraryLoader {
      bool has_dll_directories() const override { return true; }
      void add_dll_directory(const fs::path&) override {}
      void prepend_to_path(const fs::path&) override {}
      void preload_cuda_libraries(const std::vector<fs::path>&) override {}
    };
    // The temporary folder comes first and the real runtime's folder is added just for the cases
    // that want it, so "no runtime at all" has nothing to find here.
    std::vector<fs::path> fallback = {stack.path()};
    if (c.cpu_runtime) fallback.push_back(fs::path(VELMORA_ONNXRUNTIME_LIBRARY).parent_path());
    GpuRuntime rt(stack / "RTMW", std::make_shared<Loader>(), fallback);
    std::ostringstream err;
    EXPECT_EQ(run_engine_build_tool(c.args, rt, err), c.code);
    EXPECT_NE(err.str().find(c.err), std::string::npos) << err.str();
  }
}

}  // namespace
}  // namespace velmora::gpu
