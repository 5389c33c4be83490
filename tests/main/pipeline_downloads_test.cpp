// The program's own pipeline seams with the whole-body backend: while its model host stalls, the
// matting model's download and the runner's model files' fetch both run, and the pipeline's
// cancel (the first step of its stop) ends both at once rather than at their time-outs.
#include "main/edge_pipeline_adapter.h"

#include <gtest/gtest.h>

#include "body/body_detector.h"
#include "body3d/pnp_solver.h"
#include "core/coords.h"
#include "gpu/onnx_runtime.h"
#include "support/eventually.h"
#include "support/fake_http_server.h"
#include "support/install_tree.h"
#include "wholebody/rtmw_detector.h"

namespace velmora::server {
namespace {

namespace fs = std::filesystem;

TEST(PipelineDownloads, TheStopEndsTheMattingAndRunnerDownloadsAtOnce) {
  if (!(gpu::OnnxRuntime::supported() && fs::exists(VELMORA_ONNXRUNTIME_LIBRARY))) {
    GTEST_SKIP() << "this build cannot load ONNX Runtime (run tools/install.sh)";
  }
  velmora::testing::FakeHttpServer host([](const velmora::testing::FakeRequest&) {
    velmora::testing::FakeResponse r;
    r.hang = true;  // the model host never answers
    return r;
  });
  velmora::testing::InstallTree install({.bench = false, .home = "home"});
  install.copy_shipped_config();
  // The development copy of ONNX Runtime (the CPU build) stands in for the GPU stack's, so the
  // runtime's set-up passes and the models are fetched.
  fs::create_directories(install.root / "third_party" / "onnxruntime");
  fs::create_directory_symlink(fs::path(VELMORA_ONNXRUNTIME_LIBRARY).parent_path(),
                               install.root / "third_party" / "onnxruntime" / "lib");
  Json tuning = install.read_json("edge/config/tuning.json");
  Json& rtmw = tuning["rtmw"];
  rtmw["device"] = "cpu";
  rtmw["matte"]["device"] = "cpu";
  rtmw["matte"]["model_url"] = host.url("/rvm.onnx");
  rtmw["matte"]["download_timeout_s"] = 600;
  rtmw["weights"]["detector_url"] = host.url("/detector.onnx");
  rtmw["weights"]["pose_url"] = host.url("/pose.onnx");
  rtmw["weights"]["download_timeout_s"] = 600;
  install.write_json("edge/config/tuning.json", tuning);
  const auto cfg = settings::load_config(install.paths);
  GpuWiring gpu(install.paths, gpu::system_library_loader(), {"/bin/false"});
  const pipeline::PipelineDeps deps = edge_pipeline_deps(*cfg, gpu);

  const Json t = install.read_json("edge/config/tuning.json");
  constexpr int H = 720;
  body3d::PnPSolver pnp{t.at("camera_intrinsics"), t.at("body_3d")};
  auto backend = deps.whole_body_factory(body::resolve_config(t.at("body_detection"), H), t.at("rtmw"), pnp,
                                         resolve_roi_px(t.at("roi"), H));
  auto* detector = dynamic_cast<wholebody::RtmwDetector*>(backend.get());
  ASSERT_NE(detector, nullptr);
  // Whatever fails below, the host lets go of the downloads before the detector joins them.
  struct HostStop {
    velmora::testing::FakeHttpServer& host;
    ~HostStop() { host.stop(); }
  };
  const auto requested = [&host](const std::string& target) {
    for (const auto& r : host.requests()) {
      if (r.target == target) return true;
    }
    return false;
  };
  {
    const HostStop release{host};
    // The mask's switch-on loads the matting model off the body thread; the start fetches the
    // runner's files off it too.
    EXPECT_FALSE(detector->set_segmentation(true));
    EXPECT_FALSE(detector->initialize());
    ASSERT_TRUE(velmora::testing::eventually([&] { return requested("/rvm.onnx") && requested("/detector.onnx"); }));
    EXPECT_TRUE(detector->matte_loading());
    EXPECT_TRUE(deps.whole_body_fetching());

    deps.cancel_downloads();
    EXPECT_TRUE(velmora::testing::eventually([&] { return !detector->matte_loading(); }, std::chrono::seconds(30)))
        << "the matting model's download ran on after the cancel";
    EXPECT_TRUE(velmora::testing::eventually([&] { return !deps.whole_body_fetching(); }, std::chrono::seconds(30)))
        << "the runner's files were still fetched after the cancel";
  }
  detector->close();
  EXPECT_FALSE(fs::exists(install.paths.downloaded_models / "rvm.onnx"));
}

}  // namespace
}  // namespace velmora::server
