// The program's GPU wiring on this machine: the capability probe answers honestly through the
// real server's status routes (no GPU stack downloaded: not available, with the reason), and the
// GPU body backend download runs over the real back-end until it needs the network.
#include "main/gpu_wiring.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "core/pyround.h"
#include "gpu/fake_index.h"
#include "gpu/onnx_model.h"
#include "gpu/onnx_runtime.h"
#include "gpu/providers.h"
#include "server/server_fixture.h"
#include "support/log_capture.h"

namespace velmora::server::testing {
namespace {

namespace fs = std::filesystem;

Json json_get(unsigned short port, const std::string& target) {
  const HttpAnswer a = http_get(port, target);
  EXPECT_EQ(a.status, 200) << target;
  return Json::parse(a.body);
}

// The real server with the program's GPU readers and download back-end on `gpu`.
std::unique_ptr<RunningServer> gpu_server(const InstallTree& install, GpuWiring& gpu,
                                          std::shared_ptr<api::RtmwBackend> backend = nullptr) {
  if (!backend) backend = gpu.rtmw_backend();
  auto server = std::make_unique<RunningServer>(install, [&gpu, backend](ServerOptions& o) {
    o.gpu_status = [&gpu](StatusServices& s) { s = gpu.status_services(std::move(s)); };
    o.rtmw_backend = backend;
  });
  EXPECT_TRUE(server->ready());
  return server;
}

// The development copy of ONNX Runtime (the CPU build) on the install's fallback folder.
void link_cpu_runtime(const InstallTree& install) {
  fs::create_directories(install.root / "third_party" / "onnxruntime");
  fs::create_directory_symlink(fs::path(VELMORA_ONNXRUNTIME_LIBRARY).parent_path(),
                               install.root / "third_party" / "onnxruntime" / "lib");
}

TEST(GpuWiring, TheStatusRoutesShowWhyTheGpuBackendCannotRunHere) {
  struct Case {
    bool cpu_runtime_in_checkout;  // the development copy of ONNX Runtime is on the fallback folder
    std::string reason;
  };
  const std::vector<Case> cases = {
      {false, "onnxruntime is not installed (library not found)"},
      {true, "no CUDA execution provider in this onnxruntime build (a CPU fallback would run ~20x slower)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    if (c.cpu_runtime_in_checkout && !(gpu::OnnxRuntime::supported() && fs::exists(VELMORA_ONNXRUNTIME_LIBRARY))) {
      continue;  // this build cannot load ONNX Runtime: only the first case applies
    }
    InstallTree install;
    if (c.cpu_runtime_in_checkout) {
      link_cpu_runtime(install);
    }
    GpuWiring gpu(install.paths, gpu::system_library_loader(), {"/bin/false"});
    auto server = gpu_server(install, gpu);
    const Json kiosk = json_get(server->port(), "/api/kiosk/status")["config"];
    EXPECT_EQ(kiosk["body_backend_available"], false);
    EXPECT_EQ(kiosk["body_backend_reason"], c.reason);
    EXPECT_EQ(kiosk["body_backend_tensorrt"], false);
    EXPECT_EQ(json_get(server->port(), "/api/tensorrt/status").dump(),
              R"({"building":false,"label":null,"seconds":0,"step":0,"of":2})");
  }
}

// A platform with added library directories whose loader refuses every folder.
class RefusingLoader : public gpu::LibraryLoader {
 public:
  bool has_dll_directories() const override { return true; }
  void add_dll_directory(const fs::path&) override { throw OsError("access denied"); }
  void prepend_to_path(const fs::path&) override {}
  void preload_cuda_libraries(const std::vector<fs::path>&) override {}
};

// No session of the stack opens before the stack is set up: its failure is the session's (each
// time, until it is set up), and a stack the loader refuses is the probe's answer, worded so.
TEST(GpuWiring, AStackThatCannotBeSetUpOpensNoSessionAndAnswersTheProbe) {
  if (!(gpu::OnnxRuntime::supported() && fs::exists(VELMORA_ONNXRUNTIME_LIBRARY))) {
    GTEST_SKIP() << "this build cannot load ONNX Runtime (run tools/install.sh)";
  }
  InstallTree install;
  const fs::path stack = install.paths.rtmw_packages;
  fs::create_directories(stack / "onnxruntime" / "capi");
  fs::copy_file(VELMORA_ONNXRUNTIME_LIBRARY, stack / "onnxruntime" / "capi" / "libonnxruntime.so.1");
  fs::create_directories(stack / "nvidia" / "cublas" / "lib");
  GpuWiring refused(install.paths, std::make_shared<RefusingLoader>(), {"/bin/false"});
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    try {
      refused.sessions()->create(install.root / "model.onnx", gpu::device_providers("cpu"));
      ADD_FAILURE() << "a session opened on a stack that is not set up";
    } catch (const std::exception& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr("could not be registered for the DLL loader: access denied"));
    }
  }
  auto server = gpu_server(install, refused);
  const Json kiosk = json_get(server->port(), "/api/kiosk/status")["config"];
  EXPECT_EQ(kiosk["body_backend_available"], false);
  EXPECT_EQ(kiosk["body_backend_reason"],
            "probe failed: RTMW stack at " + stack.string() + " could not be registered for the DLL loader: access denied");
}

// The `rtmw` section of the install's tuning file, changed by `edit`.
void edit_rtmw(const InstallTree& install, const std::function<void(Json&)>& edit) {
  Json tuning = install.read_json("edge/config/tuning.json");
  edit(tuning["rtmw"]);
  install.write_json("edge/config/tuning.json", tuning);
}

Json wait_for_download(unsigned short port) {
  Json st;
  EXPECT_TRUE(eventually([&] {
    st = json_get(port, "/api/models/rtmw/status");
    return st["running"] == false;
  }, std::chrono::seconds(120)));
  return st;
}

TEST(GpuWiring, WithoutTheNetworkTheDownloadFailsWithTheOperatorsText) {
  InstallTree install;
  GpuWiring gpu(install.paths, gpu::system_library_loader(), {"/bin/false"});
  const std::string nobody = "http://127.0.0.1:" + std::to_string(free_port()) + "/";  // nothing listens there
  edit_rtmw(install, [&](Json& rtmw) {
    rtmw["package_index"] = nobody + "pypi/";
    rtmw["nvidia_index"] = nobody + "nvidia/";
  });
  auto server = gpu_server(install, gpu);
  ASSERT_EQ(http_request(server->port(), http::verb::post, "/api/models/rtmw/download").status, 200);
  const Json st = wait_for_download(server->port());
  EXPECT_EQ(st["done"], false);
  EXPECT_EQ(st["step"], "starting");
  const std::string error = st["error"].get<std::string>();
  EXPECT_EQ(error.rfind("could not reach the package servers to download the RTMW libraries (", 0), 0u) << error;
  EXPECT_NE(error.find("Check the machine's internet connection"), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(install.paths.rtmw_packages / gpu::STAMP));
}

// The three model files as small graphs of the shape each must have (real ONNX files, which
// the runtime opens), served beside the package index.
struct ModelFiles {
  std::string matte = velmora::testing::onnx_model(
      {{"Identity", {"src"}, "pha"}, {"Identity", {"r1i"}, "r1o"}, {"Identity", {"r2i"}, "r2o"},
       {"Identity", {"r3i"}, "r3o"}, {"Identity", {"r4i"}, "r4o"}},
      {"src", "r1i", "r2i", "r3i", "r4i", "downsample_ratio"}, {"pha", "r1o", "r2o", "r3o", "r4o"}, {1, 1, 2, 2});
  std::string detector = velmora::testing::onnx_model({{"Identity", {"input"}, "dets"}}, {"input"}, {"dets"}, {1, 3, 2, 2});
  std::string pose = velmora::testing::onnx_model(
      {{"Identity", {"input"}, "simcc_x"}, {"Identity", {"input"}, "simcc_y"}, {"Identity", {"input"}, "simcc_z"}},
      {"input"}, {"simcc_x", "simcc_y", "simcc_z"}, {1, 3, 2, 2});
  void serve(velmora::testing::FakeIndex& index) const {
    index.page("/models/rvm.onnx", matte);
    index.page("/models/detector.onnx", detector);
    index.page("/models/pose.onnx", pose);
  }
};

// The `rtmw` section pointed at `index` for the models, with no digest pinned (as shipped).
void models_from(Json& rtmw, const velmora::testing::FakeIndex& index) {
  rtmw["matte"]["model"] = "rvm.onnx";
  rtmw["matte"]["model_url"] = index.url("/models/rvm.onnx");
  rtmw["weights"]["detector_url"] = index.url("/models/detector.onnx");
  rtmw["weights"]["pose_url"] = index.url("/models/pose.onnx");
}

TEST(GpuWiring, AWholeDownloadFromThePackageIndexTheSettingsName) {
  if (!(gpu::OnnxRuntime::supported() && fs::exists(VELMORA_ONNXRUNTIME_LIBRARY))) {
    GTEST_SKIP() << "this build cannot load ONNX Runtime (run tools/install.sh)";
  }
  // The index serves every pinned package; the runtime's archive holds ONNX Runtime's CPU build
  // where the GPU build would be, so that the probe can load what landed and the weights step
  // can open the models it fetched.
  velmora::testing::FakeIndex index;
  index.add_pinned({{"onnxruntime/capi/libonnxruntime.so.1", velmora::testing::TempDir::read(VELMORA_ONNXRUNTIME_LIBRARY), false, true}});
  const ModelFiles models;
  models.serve(index);
  std::int64_t archive_bytes = 0;
  for (const auto& p : gpu::pinned_packages()) archive_bytes += static_cast<std::int64_t>(index.package(p.name).bytes.size());

  InstallTree install;
  const Json shipped = install.read_json("edge/config/tuning.json")["rtmw"];
  EXPECT_EQ(shipped["matte"]["model_sha256"], "");  // nothing pinned: the files are checked by opening them
  EXPECT_EQ(shipped["weights"]["detector_url"], RUNNER_DETECTOR_URL);
  EXPECT_EQ(shipped["weights"]["pose_url"], RUNNER_POSE_URL);
  edit_rtmw(install, [&](Json& rtmw) {
    rtmw["package_index"] = index.url("/pypi/");
    rtmw["nvidia_index"] = index.url("/nvidia/");
    models_from(rtmw, index);
  });
  GpuWiring gpu(install.paths, gpu::system_library_loader(), {"/bin/false"});
  auto server = gpu_server(install, gpu);
  velmora::testing::LogCapture logs;  // after the server's start, which sets its own log sinks up
  EXPECT_EQ(json_get(server->port(), "/api/kiosk/status")["config"]["body_backend_reason"],
            "onnxruntime is not installed (library not found)");
  const int lookups = index.count("GET", "/pypi/"), listings = index.count("GET", "/nvidia/tensorrt-cu12-libs/");

  ASSERT_EQ(http_request(server->port(), http::verb::post, "/api/models/rtmw/download").status, 200);
  const Json st = wait_for_download(server->port());
  EXPECT_EQ(st["done"], true) << st.dump();
  EXPECT_EQ(st["step"], "done");
  EXPECT_EQ(st["phase"], "optimizing");
  EXPECT_EQ(st["optimized"], "no-tensorrt");
  EXPECT_EQ(st["error"], nullptr);
  EXPECT_EQ(st["total_mb"], py_round_int(static_cast<double>(archive_bytes) / 1e6));
  EXPECT_EQ(st["index"], 0);
  EXPECT_EQ(st["total"], 0);
  // Every package looked up twice (the size total, then its fetch) at the addresses the
  // settings name, checked against its digest, unpacked, and the stack moved into place.
  EXPECT_EQ(index.count("GET", "/pypi/") - lookups, 2 * 10);
  EXPECT_EQ(index.count("GET", "/nvidia/tensorrt-cu12-libs/") - listings, 2);
  for (const auto& p : gpu::pinned_packages()) {
    EXPECT_EQ(logs.count("RTMW install: " + p.name + " (" + p.version + ", "), 1) << p.name;
    EXPECT_TRUE(fs::exists(install.paths.rtmw_packages / p.name / (p.version + ".txt"))) << p.name;
  }
  EXPECT_TRUE(fs::exists(install.paths.rtmw_packages / gpu::STAMP));
  EXPECT_FALSE(fs::exists(install.paths.rtmw_packages.string() + ".partial"));
  // The three models fetched once each, kept under their names, and their digests logged.
  const wholebody::RunnerFiles files = gpu.runner_files();
  const std::vector<std::tuple<fs::path, std::string, std::string, std::string>> kept = {
      {install.paths.downloaded_models / "rvm.onnx", models.matte, "Matting model", "rtmw.matte.model_sha256"},
      {files.detector_model, models.detector, "Person detector", "rtmw.weights.detector_sha256"},
      {files.pose_model, models.pose, "Whole-body pose model", "rtmw.weights.pose_sha256"},
  };
  for (const auto& [path, bytes, name, key] : kept) {
    SCOPED_TRACE(path.string());
    EXPECT_EQ(velmora::testing::TempDir::read(path), bytes);
    EXPECT_TRUE(logs.has(name + " " + path.filename().string() + " has SHA-256 " + velmora::testing::sha256_of(bytes) +
                         "; set " + key + " to it to pin this file"))
        << logs.text();
  }
  for (const char* m : {"/models/rvm.onnx", "/models/detector.onnx", "/models/pose.onnx"}) EXPECT_EQ(index.count("GET", m), 1) << m;
  // The probe answers about what landed at once.
  EXPECT_EQ(json_get(server->port(), "/api/kiosk/status")["config"]["body_backend_reason"],
            "no CUDA execution provider in this onnxruntime build (a CPU fallback would run ~20x slower)");

  // A model file damaged on disk: the runner's start names it with the remedy (the health shows
  // that reason), and the next Download RTMW fetches it again in its place, keeping the sound ones.
  std::ofstream(files.pose_model, std::ios::trunc) << models.pose.substr(0, models.pose.size() / 2);
  Json rtmw = install.read_json("edge/config/tuning.json")["rtmw"];
  models_from(rtmw, index);
  const auto make_runner = gpu.runner_factory([&rtmw] { return rtmw; }, model_download());
  try {
    make_runner({"balanced", "onnxruntime", "cpu", ""});
    ADD_FAILURE() << "a runner was built on a damaged pose model";
  } catch (const std::exception& e) {
    const std::string said = e.what();
    EXPECT_EQ(said.rfind("the whole-body pose model " + files.pose_model.string() +
                             " is damaged (it is not a whole-body pose model (one image input, SimCC x, y and z "
                             "outputs): ",
                         0),
              0u)
        << said;
    EXPECT_NE(said.find("); press Download RTMW to download it again"), std::string::npos) << said;
  }
  ASSERT_EQ(http_request(server->port(), http::verb::post, "/api/models/rtmw/download").status, 200);
  const Json again = wait_for_download(server->port());
  EXPECT_EQ(again["done"], true) << again.dump();
  EXPECT_EQ(velmora::testing::TempDir::read(files.pose_model), models.pose);
  EXPECT_EQ(index.count("GET", "/models/pose.onnx"), 2);
  for (const char* m : {"/models/rvm.onnx", "/models/detector.onnx"}) EXPECT_EQ(index.count("GET", m), 1) << m;
  EXPECT_NE(make_runner({"balanced", "onnxruntime", "cpu", ""}), nullptr);
}

// Each refusal of the weights step, with the words the operator reads, and nothing kept under a
// model's name.
TEST(GpuWiring, TheWeightsStepKeepsOnlyTheModelsItCouldCheck) {
  if (!(gpu::OnnxRuntime::supported() && fs::exists(VELMORA_ONNXRUNTIME_LIBRARY))) {
    GTEST_SKIP() << "this build cannot load ONNX Runtime (run tools/install.sh)";
  }
  velmora::testing::FakeIndex index;
  const ModelFiles models;
  models.serve(index);
  index.page("/models/not-a-model.onnx", "<html>a page that is not a model</html>");
  struct Case {
    std::string name;
    std::function<void(Json&)> edit;
    std::string words;    // the start of the error
    fs::path refused;     // the file that must not be there
  };
  InstallTree install;
  link_cpu_runtime(install);
  GpuWiring gpu(install.paths, gpu::system_library_loader(), {"/bin/false"});
  const wholebody::RunnerFiles files = gpu.runner_files();
  const std::string wrong = velmora::testing::sha256_of("other bytes");
  const std::vector<Case> cases = {
      {"a matting model that is not one",
       [&](Json& r) { r["matte"]["model_url"] = index.url("/models/not-a-model.onnx"); },
       "the downloaded matting model rvm.onnx from " + index.url("/models/not-a-model.onnx") +
           " is not a Robust Video Matting model: ",
       install.paths.downloaded_models / "rvm.onnx"},
      {"another graph as the matting model", [&](Json& r) { r["matte"]["model_url"] = index.url("/models/pose.onnx"); },
       "the downloaded matting model rvm.onnx from " + index.url("/models/pose.onnx") +
           " is not a Robust Video Matting model: it has no input src, r1i, r2i, r3i, r4i, downsample_ratio; the file "
           "was discarded",
       install.paths.downloaded_models / "rvm.onnx"},
      {"a matting model whose digest differs", [&](Json& r) { r["matte"]["model_sha256"] = wrong; },
       "the downloaded matting model rvm.onnx has SHA-256 " + velmora::testing::sha256_of(models.matte) +
           ", expected " + wrong + " (rtmw.matte.model_sha256); the file was discarded",
       install.paths.downloaded_models / "rvm.onnx"},
      {"a detector that answers no boxes", [&](Json& r) { r["weights"]["detector_url"] = index.url("/models/rvm.onnx"); },
       "the downloaded person detector " + files.detector_model.filename().string() + " from " +
           index.url("/models/rvm.onnx") + " is not a person detector (one image input, a boxes output): it takes 6 "
           "inputs, not one image; the file was discarded",
       files.detector_model},
      {"a pose model with one output", [&](Json& r) { r["weights"]["pose_url"] = index.url("/models/detector.onnx"); },
       "the downloaded whole-body pose model " + files.pose_model.filename().string() + " from " +
           index.url("/models/detector.onnx") + " is not a whole-body pose model (one image input, SimCC x, y and z "
           "outputs): it answers 1 outputs, fewer than 3; the file was discarded",
       files.pose_model},
      {"a pose model whose digest differs", [&](Json& r) { r["weights"]["pose_sha256"] = wrong; },
       "the downloaded whole-body pose model " + files.pose_model.filename().string() + " has SHA-256 " +
           velmora::testing::sha256_of(models.pose) + ", expected " + wrong +
           " (rtmw.weights.pose_sha256); the file was discarded",
       files.pose_model},
  };
  auto backend = gpu.rtmw_backend();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const fs::path& f : {install.paths.downloaded_models / "rvm.onnx", files.detector_model, files.pose_model}) {
      fs::remove(f);
    }
    Json rtmw = install.read_json("edge/config/tuning.json")["rtmw"];
    models_from(rtmw, index);
    c.edit(rtmw);
    try {
      backend->fetch_weights(rtmw);
      ADD_FAILURE() << "the step kept what it was given";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.words, 0), 0u) << e.what();
    }
    EXPECT_FALSE(fs::exists(c.refused));
    EXPECT_FALSE(fs::exists(c.refused.string() + ".part"));
  }
  // A sound file already there is kept as it is; without TensorRT asked for, there is no engine
  // to build.
  const std::vector<std::pair<fs::path, std::string>> placed = {
      {install.paths.downloaded_models / "rvm.onnx", models.matte},
      {files.detector_model, models.detector},
      {files.pose_model, models.pose}};
  for (const auto& [f, bytes] : placed) {
    fs::create_directories(f.parent_path());
    std::ofstream(f) << bytes;
  }
  const int fetched = index.count("GET", "/models/");
  Json rtmw = install.read_json("edge/config/tuning.json")["rtmw"];
  models_from(rtmw, index);
  backend->fetch_weights(rtmw);
  EXPECT_EQ(index.count("GET", "/models/"), fetched);
  EXPECT_EQ(backend->prepare_engines(Json{{"device", "cuda"}}), "no-tensorrt");
}

// The whole-body detector's runner fetches the model files that are missing when it is built,
// from the addresses the settings name, and builds on what is there without asking again.
TEST(GpuWiring, TheRunnerFetchesItsMissingModelFilesWhenItIsBuilt) {
  if (!(gpu::OnnxRuntime::supported() && fs::exists(VELMORA_ONNXRUNTIME_LIBRARY))) {
    GTEST_SKIP() << "this build cannot load ONNX Runtime (run tools/install.sh)";
  }
  velmora::testing::FakeIndex index;
  const ModelFiles models;
  models.serve(index);
  InstallTree install;
  link_cpu_runtime(install);
  GpuWiring gpu(install.paths, gpu::system_library_loader(), {"/bin/false"});
  Json rtmw = install.read_json("edge/config/tuning.json")["rtmw"];
  models_from(rtmw, index);
  const auto make_runner = gpu.runner_factory([&rtmw] { return rtmw; }, model_download());
  const wholebody::RunnerParams params{"balanced", "onnxruntime", "cpu", ""};
  const wholebody::RunnerFiles files = gpu.runner_files();
  ASSERT_FALSE(fs::exists(files.detector_model));
  ASSERT_NE(make_runner(params), nullptr);
  EXPECT_EQ(velmora::testing::TempDir::read(files.detector_model), models.detector);
  EXPECT_EQ(velmora::testing::TempDir::read(files.pose_model), models.pose);
  ASSERT_NE(make_runner(params), nullptr);
  for (const char* m : {"/models/detector.onnx", "/models/pose.onnx"}) EXPECT_EQ(index.count("GET", m), 1) << m;
  // A pose model of the detector's choosing is fetched under its own name.
  ASSERT_NE(make_runner({"balanced", "onnxruntime", "cpu", "my_pose.onnx"}), nullptr);
  EXPECT_EQ(velmora::testing::TempDir::read(gpu.runner_files("my_pose.onnx").pose_model), models.pose);
  // A file that cannot be had fails the build with the download's reason.
  fs::remove(files.pose_model);
  rtmw["weights"]["pose_url"] = index.url("/models/gone.onnx");
  try {
    make_runner(params);
    ADD_FAILURE() << "a runner was built without its pose model";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("404"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(fs::exists(files.pose_model));
}

// The server's stop cancels the download back-end: a model file's download that has stalled
// ends at once instead of at its time-out.
TEST(GpuWiring, CancellingTheBackEndEndsAStalledModelDownload) {
  velmora::testing::FakeHttpServer stalling([](const velmora::testing::FakeRequest&) {
    velmora::testing::FakeResponse r = velmora::testing::answer(200, std::string(100'000, 'x'));
    r.cut_after = 10;
    r.stall = true;
    return r;
  });
  InstallTree install;
  GpuWiring gpu(install.paths, gpu::system_library_loader(), {"/bin/false"});
  Json rtmw = install.read_json("edge/config/tuning.json")["rtmw"];
  rtmw.erase("matte");
  rtmw["weights"]["detector_url"] = stalling.url("/detector.onnx");
  rtmw["weights"]["download_timeout_s"] = 600;
  auto backend = gpu.rtmw_backend();
  auto run = std::async(std::launch::async, [&] { backend->fetch_weights(rtmw); });
  ASSERT_TRUE(eventually([&] { return !stalling.requests().empty(); }));
  backend->cancel();
  ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the download ran on";
  EXPECT_THROW(run.get(), std::exception);
  EXPECT_FALSE(fs::exists(gpu.runner_files().detector_model));
}

}  // namespace
}  // namespace velmora::server::testing
