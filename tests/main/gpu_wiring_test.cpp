// The program's GPU wiring on this machine: the capability probe answers honestly through the
// real server's status routes (no GPU stack downloaded: not available, with the reason), and the
// GPU body backend download runs over the real back-end until it needs the network.
#include "main/gpu_wiring.h"

#include <gtest/gtest.h>

#include "core/pyround.h"
#include "gpu/fake_index.h"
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
      fs::create_directories(install.root / "third_party" / "onnxruntime");
      fs::create_directory_symlink(fs::path(VELMORA_ONNXRUNTIME_LIBRARY).parent_path(),
                                   install.root / "third_party" / "onnxruntime" / "lib");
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
  {
    // This platform has no added library directories: NVIDIA's folder cannot be registered.
    GpuWiring gpu(install.paths, gpu::system_library_loader(), {"/bin/false"});
    for (int attempt = 0; attempt < 2; ++attempt) {
      SCOPED_TRACE(attempt);
      try {
        gpu.sessions()->create(install.root / "model.onnx", gpu::device_providers("cpu"));
        ADD_FAILURE() << "a session opened on a stack that is not set up";
      } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()).rfind("cannot register " + (stack / "nvidia" / "cublas" / "lib").string() +
                                                  " with the library loader",
                                              0),
                  0u)
            << e.what();
      }
    }
  }
  GpuWiring refused(install.paths, std::make_shared<RefusingLoader>(), {"/bin/false"});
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

TEST(GpuWiring, AWholeDownloadFromThePackageIndexTheSettingsName) {
  if (!(gpu::OnnxRuntime::supported() && fs::exists(VELMORA_ONNXRUNTIME_LIBRARY))) {
    GTEST_SKIP() << "this build cannot load ONNX Runtime (run tools/install.sh)";
  }
  // The index serves every pinned package; the runtime's archive holds ONNX Runtime's CPU build
  // where the GPU build would be, so that the probe can load what landed.
  velmora::testing::FakeIndex index;
  index.add_pinned({{"onnxruntime/capi/libonnxruntime.so.1", velmora::testing::TempDir::read(VELMORA_ONNXRUNTIME_LIBRARY), false, true}});
  const std::string matte_bytes = "the matting model";
  index.page("/models/rvm.onnx", matte_bytes);
  std::int64_t archive_bytes = 0;
  for (const auto& p : gpu::pinned_packages()) archive_bytes += static_cast<std::int64_t>(index.package(p.name).bytes.size());

  struct Case {
    const char* name;
    bool weights_present;  // the runner's weights, which this build never downloads
    std::string step;      // where the run ends
  };
  for (const Case& c : {Case{"every step", true, "done"}, Case{"the weights missing", false, "model weights"}}) {
    SCOPED_TRACE(c.name);
    InstallTree install;
    edit_rtmw(install, [&](Json& rtmw) {
      rtmw["package_index"] = index.url("/pypi/");
      rtmw["nvidia_index"] = index.url("/nvidia/");
      rtmw["matte"]["model"] = "rvm.onnx";
      rtmw["matte"]["model_url"] = index.url("/models/rvm.onnx");
      rtmw["matte"]["model_sha256"] = velmora::testing::sha256_of(matte_bytes);
    });
    GpuWiring gpu(install.paths, gpu::system_library_loader(), {"/bin/false"});
    if (c.weights_present) {
      for (const fs::path& f : {gpu.runner_files().detector_model, gpu.runner_files().pose_model}) {
        fs::create_directories(f.parent_path());
        std::ofstream(f) << "weights";
      }
    }
    auto server = gpu_server(install, gpu);
    velmora::testing::LogCapture logs;  // after the server's start, which sets its own log sinks up
    EXPECT_EQ(json_get(server->port(), "/api/kiosk/status")["config"]["body_backend_reason"],
              "onnxruntime is not installed (library not found)");
    const int lookups = index.count("GET", "/pypi/"), listings = index.count("GET", "/nvidia/tensorrt-cu12-libs/");

    ASSERT_EQ(http_request(server->port(), http::verb::post, "/api/models/rtmw/download").status, 200);
    const Json st = wait_for_download(server->port());
    EXPECT_EQ(st["done"], c.weights_present) << st.dump();
    EXPECT_EQ(st["step"], c.step);
    EXPECT_EQ(st["phase"], c.weights_present ? "optimizing" : "download");
    EXPECT_EQ(st["optimized"], c.weights_present ? Json("no-tensorrt") : Json(nullptr));
    EXPECT_EQ(st["total_mb"], py_round_int(static_cast<double>(archive_bytes) / 1e6));
    EXPECT_EQ(st["index"], 0);
    EXPECT_EQ(st["total"], 0);
    if (c.weights_present) {
      EXPECT_EQ(st["error"], nullptr);
    } else {
      EXPECT_NE(st["error"].get<std::string>().find("not downloaded by this build"), std::string::npos) << st.dump();
    }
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
    EXPECT_EQ(velmora::testing::TempDir::read(install.paths.downloaded_models / "rvm.onnx"), matte_bytes);
    // The probe answers about what landed at once, whether the run went through or not.
    EXPECT_EQ(json_get(server->port(), "/api/kiosk/status")["config"]["body_backend_reason"],
              "no CUDA execution provider in this onnxruntime build (a CPU fallback would run ~20x slower)");
  }
}

TEST(GpuWiring, TheWeightsStepFetchesNothingWithoutAPublishedDigest) {
  InstallTree install;
  GpuWiring gpu(install.paths, gpu::system_library_loader(), {"/bin/false"});
  auto backend = gpu.rtmw_backend();
  // The matting model without its digest: refused before any download.
  const Json no_digest = {{"matte",
                           {{"model", "rvm.onnx"}, {"device", "cpu"}, {"encoder_short_side_px", 512},
                            {"input_short_side_px", 512}, {"model_sha256", ""}}}};
  try {
    backend->fetch_weights(no_digest);
    ADD_FAILURE() << "fetched without a digest";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("model_sha256 is empty"), std::string::npos) << e.what();
  }
  // The runner's weights have no known source: the step says where they go and fetches nothing.
  try {
    backend->fetch_weights(Json::object());
    ADD_FAILURE() << "the runner's weights were taken as present";
  } catch (const std::exception& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("not downloaded by this build"), std::string::npos) << what;
    EXPECT_NE(what.find(gpu.runner_files().detector_model.string()), std::string::npos) << what;
  }
  EXPECT_FALSE(fs::exists(install.paths.torch_home / RUNNER_DETECTOR_FILE));
  // Without TensorRT asked for, there is no engine to build.
  EXPECT_EQ(backend->prepare_engines(Json{{"device", "cuda"}}), "no-tensorrt");
}

}  // namespace
}  // namespace velmora::server::testing
