// The whole per-frame path on the real models, with a video file standing in for the camera:
// a person with an open hand held up (tests/support/hand_scene.h). Run:
// build/bench/pipeline_bench (after tools/install.sh).
//   BodyHandsFace/threads:N/fps:F  body-only road: body + both body hands + face
//   CursorHand/threads:N/fps:F     interaction road: body + the cursor hand and every engine
//   BodyHandsFace/engine:xnnpack/threads:N/fps:F
//                                  the body-only road with every model on XNNPACK (ONNX Runtime
//                                  switched off), to compare with the models' chosen engines
// N is the model runner's thread count per model, F the rate the file camera delivers.
// Counters: fps (frames the main loop processed per second), cpu_ms_per_frame (the process's
// CPU time over the run, all threads, per processed frame), latency_p50_ms / latency_p99_ms
// (camera read -> "pointer_fast" handed to the broadcast: the wall time at the hand-over minus
// the message's own "ts", the frame's capture stamp), rss_peak_mb (the process's peak resident
// size so far), page_faults_per_frame (the process's minor page faults over the run per frame:
// memory mapped, or given back, and touched again frame by frame), model_ms_per_frame (the CPU
// time spent inside model invokes, counted by the runner on each invoking and helping thread)
// and outside_ms_per_frame (the rest of the product's CPU: cpu_ms_per_frame less the models and
// less this harness's own thread). The log (stderr) gives the CPU per frame of each thread.
// Goals: outside_ms_per_frame <= 4 ms and <= 0.06 of model_ms_per_frame at threads:1/fps:30,
// and no thread count above 1.5x the one-thread CPU. Run one case per process for its
// rss_peak_mb (the peak is the process's).
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "core/paths.h"
#include "pipeline/edge_pipeline.h"
#include "settings/config.h"
#include "support/hand_scene.h"
#include "vision/engine_choice.h"
#include "vision/model_cpu.h"

namespace velmora::pipeline {
namespace {

namespace fs = std::filesystem;
const fs::path REPO = VELMORA_SOURCE_DIR;

double cpu_seconds(clockid_t clock = CLOCK_PROCESS_CPUTIME_ID) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// CPU seconds of every thread of the process, by thread id, with the thread's name.
std::map<int, std::pair<std::string, double>> thread_cpu() {
  std::map<int, std::pair<std::string, double>> out;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    std::ifstream stat(e.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stod(field);
      if (i == 15) stime = std::stod(field);
    }
    out[std::stoi(e.path().filename().string())] = {text.substr(open + 1, close - open - 1), (utime + stime) / tick};
  }
  return out;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const std::size_t k = std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5));
  return v[k];
}

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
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

// Switches ONNX Runtime off for the life of a run when asked, and back on after it.
class XnnpackOnly {
 public:
  explicit XnnpackOnly(bool on) : on_(on), saved_(vision::model_runtime_library()) {
    if (on_) vision::set_model_runtime_library(std::nullopt);
  }
  ~XnnpackOnly() {
    if (on_) vision::set_model_runtime_library(saved_);
  }

 private:
  bool on_;
  std::optional<std::filesystem::path> saved_;
};

void run_pipeline(benchmark::State& state, bool body_only, bool xnnpack_only = false) {
  const XnnpackOnly engines(xnnpack_only);
  const int threads = static_cast<int>(state.range(0));
  const double camera_fps = static_cast<double>(state.range(1));
  const BenchTree tree;
  const auto cfg = tree.config(body_only);
  PipelineDeps deps = default_pipeline_deps();
  deps.camera_file = tree.video.string();
  deps.camera_file_fps = camera_fps;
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
  std::mutex latency_mu;
  std::vector<double> latencies;
  bool measuring = false;
  PipelineCallbacks cb;
  cb.on_broadcast = [&](Json m) {
    if (m.value("type", "") != "pointer_fast" || !m.contains("ts")) return;
    const double latency = static_cast<double>(wall_ms() - m["ts"].get<std::int64_t>());
    std::lock_guard<std::mutex> lock(latency_mu);
    if (measuring) latencies.push_back(latency);
  };
  cb.on_click = [](double, double) {};
  cb.on_gesture = [](const std::string&) {};
  cb.on_cursor_move = [](double, double) {};
  cb.wants_diagnostics = [] { return false; };
  EdgePipeline p(*cfg, cb, deps);
  p.start();
  // Warm up: models loaded, the person found.
  const auto warm_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (p.get_health().frames_processed < 30 && std::chrono::steady_clock::now() < warm_deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    std::lock_guard<std::mutex> lock(latency_mu);
    measuring = true;
  }
  const auto threads0 = thread_cpu();
  const std::int64_t f0 = p.get_health().frames_processed;
  const double cpu0 = cpu_seconds();
  const double harness0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
  const std::int64_t model0 = vision::model_cpu_ns();
  rusage usage0{};
  getrusage(RUSAGE_SELF, &usage0);
  const auto t0 = std::chrono::steady_clock::now();
  // Each iteration is one processed frame. The harness sleeps a few milliseconds between looks:
  // polling faster cost the process more CPU than some of the stages it measures.
  for (auto _ : state) {
    const std::int64_t want = p.get_health().frames_processed + 1;
    while (p.get_health().frames_processed < want) std::this_thread::sleep_for(std::chrono::milliseconds(4));
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = cpu_seconds() - cpu0;
  const double harness = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - harness0;
  const double model = static_cast<double>(vision::model_cpu_ns() - model0) * 1e-9;
  const double frames = static_cast<double>(p.get_health().frames_processed - f0);
  const auto threads1 = thread_cpu();
  {
    std::lock_guard<std::mutex> lock(latency_mu);
    measuring = false;
  }
  p.stop();
  // CPU per frame by thread name (threads of one name summed), largest first.
  std::map<std::string, double> by_name;
  for (const auto& [tid, t] : threads1) {
    const auto before = threads0.find(tid);
    by_name[t.first] += t.second - (before == threads0.end() ? 0.0 : before->second.second);
  }
  std::vector<std::pair<double, std::string>> rows;
  for (const auto& [name, s] : by_name) rows.emplace_back(s, name);
  std::sort(rows.rbegin(), rows.rend());
  std::string line;
  for (const auto& [s, name] : rows) {
    if (s <= 0.0) continue;
    char buf[96];
    std::snprintf(buf, sizeof buf, " %s=%.2f", name.c_str(), frames > 0 ? s * 1000.0 / frames : 0.0);
    line += buf;
  }
  std::fprintf(stderr, "%s%s/threads:%d/fps:%.0f: CPU ms per frame by thread:%s\n",
               body_only ? "BodyHandsFace" : "CursorHand", xnnpack_only ? "/engine:xnnpack" : "", threads, camera_fps,
               line.c_str());
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::vector<double> lat;
  {
    std::lock_guard<std::mutex> lock(latency_mu);
    lat = latencies;
  }
  state.counters["latency_p50_ms"] = percentile(lat, 0.50);
  state.counters["latency_p99_ms"] = percentile(lat, 0.99);
  state.counters["pointer_fast_count"] = static_cast<double>(lat.size());
  state.counters["rss_peak_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.counters["fps"] = frames / wall;
  state.counters["page_faults_per_frame"] =
      frames > 0 ? static_cast<double>(usage.ru_minflt - usage0.ru_minflt) / frames : 0.0;
  state.counters["cpu_ms_per_frame"] = frames > 0 ? cpu * 1000.0 / frames : 0.0;
  state.counters["model_ms_per_frame"] = frames > 0 ? model * 1000.0 / frames : 0.0;
  state.counters["outside_ms_per_frame"] = frames > 0 ? (cpu - model - harness) * 1000.0 / frames : 0.0;
}

void BodyHandsFace(benchmark::State& state) { run_pipeline(state, true); }
void CursorHand(benchmark::State& state) { run_pipeline(state, false); }
void BodyHandsFaceOnXnnpack(benchmark::State& state) { run_pipeline(state, true, true); }

BENCHMARK(BodyHandsFace)
    ->ArgNames({"threads", "fps"})
    ->ArgsProduct({{1, 2, 4}, {30, 60}})
    ->Iterations(150)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(CursorHand)
    ->ArgNames({"threads", "fps"})
    ->ArgsProduct({{1, 2, 4}, {30, 60}})
    ->Iterations(150)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BodyHandsFaceOnXnnpack)
    ->Name("BodyHandsFace/engine:xnnpack")
    ->ArgNames({"threads", "fps"})
    ->ArgsProduct({{1, 2, 4}, {30, 60}})
    ->Iterations(150)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora::pipeline

BENCHMARK_MAIN();
