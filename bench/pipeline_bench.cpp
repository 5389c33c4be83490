// The whole per-frame path on the real models, with a video file standing in for the camera:
// a person with an open hand held up (tests/support/hand_scene.h). Run:
// build/bench/pipeline_bench (after tools/install.sh).
//   BodyHandsFace/threads:N  body-only road: body + both body hands + face (the compass goal:
//                            <= 8 ms CPU per frame at 4 threads)
//   CursorHand/threads:N     interaction road: body + the cursor hand and every engine
// Counters: fps (frames the main loop processed per second; the file camera delivers 30) and
// cpu_ms_per_frame (the process's CPU time over the run, all threads, per processed frame).
// N is the model runner's thread count per model.
#include <benchmark/benchmark.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/paths.h"
#include "pipeline/edge_pipeline.h"
#include "settings/config.h"
#include "support/hand_scene.h"

namespace velmora::pipeline {
namespace {

namespace fs = std::filesystem;
const fs::path REPO = VELMORA_SOURCE_DIR;

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

Json read_json(const fs::path& p) {
  std::ifstream in(p);
  return Json::parse(in);
}

// A temporary install tree with the shipped configuration, the repository's models and the
// bench video; removed at the end.
struct BenchTree {
  fs::path root = fs::temp_directory_path() / ("velmora-pipeline-bench-" + std::to_string(::getpid()));
  fs::path video = root / "scene.avi";
  cv::Size size;

  BenchTree() {
    fs::create_directories(root / "data");
    const cv::Mat scene = velmora::testing::hand_scene(false);
    if (scene.empty()) throw std::runtime_error("opencv-doc's photos are missing");
    size = scene.size();
    if (!velmora::testing::write_scene_video(scene, video, 120)) throw std::runtime_error("cannot write the video");
    fs::create_directory_symlink(REPO / "models", root / "models");
    fs::copy(REPO / "data/gestures", root / "data/gestures", fs::copy_options::recursive);
  }
  ~BenchTree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  std::unique_ptr<settings::EdgeConfig> config(bool body_only) const {
    PathInputs in;
    in.system_name = "Linux";
    in.install_folder = root;
    in.home = root;
    const InstallPaths paths = compute_install_paths(in);
    Json tuning = read_json(REPO / "edge/config/tuning.json");
    Json s = read_json(REPO / "edge/config/edge_settings.json");
    s["camera"]["width"] = size.width;
    s["camera"]["height"] = size.height;
    s["camera"]["backend"] = "v4l2";
    s["body_backend"] = "mediapipe";
    s["body_landmarks_enabled"] = body_only;
    s["body_hand_landmarks_enabled"] = true;
    s["body_face_landmarks_enabled"] = true;
    s["ptz_follow_enabled"] = false;
    for (const auto& [p, v] : {std::pair{paths.tuning_config, tuning}, std::pair{paths.code_config, s}}) {
      fs::create_directories(p.parent_path());
      std::ofstream(p) << v.dump(2) << "\n";
    }
    return settings::load_config(paths);
  }
};

void run_pipeline(benchmark::State& state, bool body_only) {
  const int threads = static_cast<int>(state.range(0));
  const BenchTree tree;
  const auto cfg = tree.config(body_only);
  PipelineDeps deps = default_pipeline_deps();
  deps.camera_file = tree.video.string();
  auto pose = deps.pose_factory;
  deps.pose_factory = [pose, threads](vision::PoseLandmarkerOptions o) {
    o.num_threads = threads;
    return pose(o);
  };
  auto hand = deps.hand_factory;
  deps.hand_factory = [hand, threads](vision::HandLandmarkerOptions o) {
    o.num_threads = threads;
    return hand(o);
  };
  auto face = deps.face_factory;
  deps.face_factory = [face, threads](vision::FaceLandmarkerOptions o) {
    o.num_threads = threads;
    return face(o);
  };
  EdgePipeline p(*cfg, {}, deps);
  p.start();
  // Warm up: models loaded, the person found.
  const auto warm_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (p.get_health().frames_processed < 30 && std::chrono::steady_clock::now() < warm_deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::int64_t f0 = p.get_health().frames_processed;
  const double cpu0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const std::int64_t want = p.get_health().frames_processed + 1;
    while (p.get_health().frames_processed < want) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = cpu_seconds() - cpu0;
  const double frames = static_cast<double>(p.get_health().frames_processed - f0);
  p.stop();
  state.counters["fps"] = frames / wall;
  state.counters["cpu_ms_per_frame"] = frames > 0 ? cpu * 1000.0 / frames : 0.0;
}

void BodyHandsFace(benchmark::State& state) { run_pipeline(state, true); }
void CursorHand(benchmark::State& state) { run_pipeline(state, false); }

BENCHMARK(BodyHandsFace)->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->Iterations(150)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(CursorHand)->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->Iterations(150)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora::pipeline

BENCHMARK_MAIN();
