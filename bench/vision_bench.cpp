// Model runner and landmarker costs. Run: build/bench/vision_bench (after tools/install.sh).
//   Invoke/<model>/engine:E/threads:N
//                               one model invocation through the Interpreter on engine E
//                               (xnnpack, onnxruntime), the two side by side; its CPU column
//                               is the whole process's, the engines' worker threads included
//   Invoke/<model>/engine:E/paced/threads:1
//                               the same at one thread, one invocation a 30 fps frame (a 30 ms
//                               sleep between two, not timed), as the tracking invokes each model
//   RawXnn/<model>/threads:N    the same graph on a bare XNNPACK runtime (the floor)
//   Track/<landmarker>/...      steady tracking: crop + invoke + decode, the detector skipped
//   LandmarkInvoke/<...>        the landmark model's bare invoke inside that landmarker
//   Detect/<detector>/...       the full-image detector path: letterbox + invoke + decode + NMS
//   Warp/<crop>/<path>          one model input sampled from a camera-sized BGR frame, one output
//                               pixel a step (scalar) against eight (avx2); /cold: from a frame
//                               not in the caches
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <set>
#include <string>
#include <thread>

#include "vision/interpreter.h"
#include "vision/landmarker_impl.h"
#include "vision/tflite_model.h"
#include "vision/xnn_adapter.h"

namespace velmora::vision {
namespace {

std::string model_file(const std::string& name) {
  return std::string(VELMORA_SOURCE_DIR) + "/models/" + name;
}

cv::Mat load_rgb(const std::string& path) {
  cv::Mat bgr = cv::imread(path, cv::IMREAD_COLOR), rgb;
  if (bgr.empty()) throw std::runtime_error(path + " is missing: run tools/install.sh");
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  return rgb;
}
cv::Mat messi() {
  return load_rgb("/usr/share/doc/opencv-doc/examples/data/messi5.jpg");
}
cv::Mat astronaut() {
  return load_rgb(std::string(VELMORA_SOURCE_DIR) + "/models/.cache/fixtures/astronaut.png");
}

void fill_input(Interpreter& interp) {
  const auto& s = interp.input_shape();
  const std::size_t n = static_cast<std::size_t>(s[0]) * s[1] * s[2] * s[3];
  for (std::size_t k = 0; k < n; ++k) interp.input()[k] = static_cast<float>(k % 255) / 255.0f;
}

// paced: a 30 ms sleep, not timed, before each invocation.
void bm_invoke(benchmark::State& state, std::string file, std::vector<std::string> outputs, Engine engine,
               bool paced) {
  Interpreter interp(TfliteModel::load_file(model_file(file)),
                     {static_cast<int>(state.range(0)), std::move(outputs)}, engine);
  fill_input(interp);
  for (auto _ : state) {
    if (paced) {
      state.PauseTiming();
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      state.ResumeTiming();
    }
    interp.invoke();
  }
}

// The same computation on an XNNPACK runtime driven directly: every operator except the tail
// concatenations, whose inputs are read back.
void bm_raw_xnn(benchmark::State& state, std::string file, std::vector<std::string> output_names) {
  auto model = TfliteModel::load_file(model_file(file));
  std::vector<int> outputs;
  if (output_names.empty()) outputs = model->outputs();
  for (const auto& n : output_names) outputs.push_back(model->outputs()[model->output_index(n)]);
  const auto& ops = model->ops();
  std::vector<bool> needed(model->tensors().size(), false);
  for (int t : outputs) needed[t] = true;
  std::vector<int> run;
  std::set<int> external;
  for (int i = static_cast<int>(ops.size()) - 1; i >= 0; --i) {
    if (!needed[ops[i].outputs[0]]) continue;
    for (int t : ops[i].inputs)
      if (t != -1 && !model->tensors()[t].is_constant) needed[t] = true;
    if (ops[i].kind == OpKind::Concatenation) {
      for (int t : ops[i].inputs) external.insert(t);
    } else {
      run.push_back(i);
      if (std::find(outputs.begin(), outputs.end(), ops[i].outputs[0]) != outputs.end())
        external.insert(ops[i].outputs[0]);
    }
  }
  std::reverse(run.begin(), run.end());
  std::vector<int> ext_out(external.begin(), external.end());
  XnnGraphRuntime rt(model, run, model->inputs(), ext_out, static_cast<int>(state.range(0)));
  std::vector<std::vector<float>> buffers;
  std::vector<float*> bound;
  for (int t : model->inputs()) buffers.emplace_back(model->tensors()[t].element_count(), 0.5f);
  for (int t : ext_out) buffers.emplace_back(model->tensors()[t].element_count(), 0.0f);
  for (auto& b : buffers) bound.push_back(b.data());
  rt.bind(bound);
  for (auto _ : state) rt.invoke();
}

template <class Impl, class Options>
void bm_track(benchmark::State& state, Options options, cv::Mat image, bool raw_invoke) {
  options.num_threads = static_cast<int>(state.range(0));
  Impl lm(options);
  std::int64_t ts = 1;
  lm.detect_for_video(image, ts++);
  if (lm.tracked_rois().empty()) {
    state.SkipWithError("nothing found to track");
    return;
  }
  for (auto _ : state) {
    if (raw_invoke) {
      lm.landmark_runtimes().lease()->invoke();
    } else {
      benchmark::DoNotOptimize(lm.detect_for_video(image, ts++));
    }
  }
  if (!raw_invoke && lm.detector_runs() != 1) state.SkipWithError("the detector ran while tracking");
}

void bm_detect(benchmark::State& state, std::string bundle, std::string member, DetectorConfig config, cv::Mat image) {
  DetectorStage stage(load_bundle_model(model_file(bundle), member), config, 0.5f, static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(stage.detect(image, 1));
}

DetectorConfig detector(int size, int layers, std::vector<int> strides, int coords, int keypoints, float lo) {
  DetectorConfig c;
  c.anchors.input_width = c.anchors.input_height = size;
  c.anchors.num_layers = layers;
  c.anchors.strides = std::move(strides);
  c.decode.num_coords = coords;
  c.decode.num_keypoints = keypoints;
  c.decode.x_scale = c.decode.y_scale = c.decode.w_scale = c.decode.h_scale = static_cast<float>(size);
  c.input_lo = lo;
  return c;
}

// One model input sampled from the frame, as the landmarkers sample the camera's BGR frame.
// cold: each step samples the next of 32 copies of the frame (72 MB, beyond the caches), as the
// tracking samples a frame just decoded on another core.
void bm_warp(benchmark::State& state, cv::Mat frame, cv::Matx23d map, int size, CropKind kind, WarpPath path,
             bool cold) {
  if (path == WarpPath::Avx2 && !warp_avx2_available()) {
    state.SkipWithError("this processor has no AVX2");
    return;
  }
  std::vector<cv::Mat> frames{frame};
  while (cold && frames.size() < 32) frames.push_back(frame.clone());
  std::vector<float> input(static_cast<std::size_t>(size) * size * 3);
  std::size_t next = 0;
  for (auto _ : state) {
    warp_to_input(frames[next], map, size, size, 0, 1, kind, input.data(), ChannelOrder::Bgr, path);
    next = (next + 1) % frames.size();
    benchmark::DoNotOptimize(input.data());
  }
}

void register_all() {
  struct Model {
    const char* label;
    const char* file;
    std::vector<std::string> outputs;
  };
  const Model models[] = {
      {"pose_landmark_lite/landmarks_only", "pose_landmark_lite.tflite", {"Identity", "Identity_1", "Identity_4"}},
      {"pose_landmark_lite/all_outputs", "pose_landmark_lite.tflite", {}},
      {"pose_landmark_full/all_outputs", "pose_landmark_full.tflite", {}},
      {"pose_detection", "pose_detection.tflite", {}},
      {"hand_landmark_lite", "hand_landmark_lite.tflite", {}},
      {"hand_landmark_full", "hand_landmark_full.tflite", {}},
      {"palm_detection_lite", "palm_detection_lite.tflite", {}},
      {"palm_detection_full", "palm_detection_full.tflite", {}},
      {"face_detection_short_range", "face_detection_short_range.tflite", {}},
      {"face_landmark", "face_landmark.tflite", {}},
  };
  for (const auto& m : models) {
    for (const Engine engine : {Engine::Xnnpack, Engine::OnnxRuntime}) {
      benchmark::RegisterBenchmark((std::string("Invoke/") + m.label + "/engine:" + engine_name(engine)).c_str(),
                                   bm_invoke, m.file, m.outputs, engine, false)
          ->ArgName("threads")
          ->Arg(1)
          ->Arg(2)
          ->Arg(4)
          ->Unit(benchmark::kMillisecond)
          ->MeasureProcessCPUTime()
          ->UseRealTime();
    }
    for (const Engine engine : {Engine::Xnnpack, Engine::OnnxRuntime}) {
      benchmark::RegisterBenchmark(
          (std::string("Invoke/") + m.label + "/engine:" + engine_name(engine) + "/paced").c_str(), bm_invoke, m.file,
          m.outputs, engine, true)
          ->ArgName("threads")
          ->Arg(1)
          ->Iterations(60)
          ->Unit(benchmark::kMillisecond)
          ->MeasureProcessCPUTime()
          ->UseRealTime();
    }
    benchmark::RegisterBenchmark((std::string("RawXnn/") + m.label).c_str(), bm_raw_xnn, m.file, m.outputs)
        ->ArgName("threads")
        ->Arg(1)
        ->Arg(4)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }

  const cv::Mat body = messi();
  const cv::Mat hand = body(cv::Rect(300, 110, 100, 100)).clone();
  const cv::Mat face = astronaut()(cv::Rect(120, 0, 220, 220)).clone();
  PoseLandmarkerOptions pose;
  pose.model_asset_path = model_file("pose_landmarker_lite.task");
  HandLandmarkerOptions hands;
  hands.model_asset_path = model_file("hand_landmarker.task");
  FaceLandmarkerOptions faces;
  faces.model_asset_path = model_file("face_landmarker.task");
  for (bool raw : {false, true}) {
    const std::string kind = raw ? "LandmarkInvoke/" : "Track/";
    benchmark::RegisterBenchmark((kind + "pose").c_str(), bm_track<PoseLandmarkerImpl, PoseLandmarkerOptions>, pose,
                                 body, raw)
        ->ArgName("threads")
        ->Arg(1)
        ->Arg(4)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark((kind + "hand").c_str(), bm_track<HandLandmarkerImpl, HandLandmarkerOptions>, hands,
                                 hand, raw)
        ->ArgName("threads")
        ->Arg(1)
        ->Arg(4)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark((kind + "face").c_str(), bm_track<FaceLandmarkerImpl, FaceLandmarkerOptions>, faces,
                                 face, raw)
        ->ArgName("threads")
        ->Arg(1)
        ->Arg(4)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  // A camera-sized frame (the bench video's 1096x684): a rotated hand crop, the letterboxed
  // whole frame of the pose detector and a body crop.
  cv::Mat frame;
  cv::resize(body, frame, {}, 2.0, 2.0);
  struct Crop {
    const char* label;
    cv::Matx23d map;
    int size;
    CropKind kind;
  };
  const Crop crops[] = {
      {"hand_crop_224", roi_input_to_image({400, 300, 180, 180, 0.4}, 224, 224), 224, CropKind::Landmark},
      {"pose_letterbox_224", make_letterbox(frame.cols, frame.rows, 224, 224).input_to_image(), 224,
       CropKind::Detector},
      // The body crop of a person who fills the frame: about four frame pixels an input pixel,
      // turned by 20 degrees, reaching past the frame's edges.
      {"pose_crop_256", cv::Matx23d(3.70, 1.36, -124.0, -1.36, 3.70, 172.0), 256, CropKind::Landmark},
  };
  for (const Crop& c : crops) {
    for (const auto& [name, path] : {std::pair{"scalar", WarpPath::Scalar}, std::pair{"avx2", WarpPath::Avx2}}) {
      benchmark::RegisterBenchmark((std::string("Warp/") + c.label + "/" + name).c_str(), bm_warp, frame, c.map,
                                   c.size, c.kind, path, false)
          ->Unit(benchmark::kMicrosecond);
    }
  }
  for (const Crop& c : crops) {
    benchmark::RegisterBenchmark((std::string("Warp/") + c.label + "/avx2/cold").c_str(), bm_warp, frame, c.map,
                                 c.size, c.kind, WarpPath::Avx2, true)
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RegisterBenchmark("Detect/pose", bm_detect, "pose_landmarker_lite.task", "pose_detector.tflite",
                               detector(224, 5, {8, 16, 32, 32, 32}, 12, 4, -1), body)
      ->ArgName("threads")
      ->Arg(1)
      ->Arg(4)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("Detect/palm", bm_detect, "hand_landmarker.task", "hand_detector.tflite",
                               detector(192, 4, {8, 16, 16, 16}, 18, 7, 0), hand)
      ->ArgName("threads")
      ->Arg(1)
      ->Arg(4)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("Detect/face", bm_detect, "face_landmarker.task", "face_detector.tflite",
                               detector(128, 4, {8, 16, 16, 16}, 16, 6, -1), face)
      ->ArgName("threads")
      ->Arg(1)
      ->Arg(4)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}

}  // namespace
}  // namespace velmora::vision

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  velmora::vision::register_all();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
