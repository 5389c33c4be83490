#pragma once
// The whole-body model runner: a person detector tool and a whole-body 3D pose tool, each one
// inference session on its own model file (gpu/session.h). The whole-body detector asks it for
// person boxes and for each box's 133 points; a test hands in a runner of its own, or a session
// factory whose sessions answer synthetic tensors.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "gpu/providers.h"
#include "gpu/session.h"
#include "wholebody/body_boxes.h"

namespace velmora::wholebody {

// The pose tool's answer for n boxes, one person per box in box order, row-major:
// depth n×133 (the tool's raw depth axis, see correct_z), scores n×133 (not clamped), points
// n×133×2 (frame pixels).
struct PoseOutput {
  std::size_t people = 0;
  std::vector<double> depth;
  std::vector<double> scores;
  std::vector<double> points;
};

class WholeBodyRunner {
 public:
  virtual ~WholeBodyRunner() = default;
  // The pose tool's input size (width, height).
  virtual std::pair<int, int> pose_input_size() const = 0;
  // Person boxes in frame pixels, in the detector's order; empty when nobody is found.
  virtual std::vector<Box> detect(const cv::Mat& frame_bgr) = 0;
  // The tool grows each box by MODEL_PADDING about its centre and widens its short side to the
  // input aspect before it crops. An empty list answers no people.
  virtual PoseOutput pose(const cv::Mat& frame_bgr, const std::vector<Box>& boxes) = 0;
  // The two tools, each with its model file and the session it runs every inference on; the
  // detector's start may replace a tool's session with one on another provider chain (the
  // next call uses it), and the session check reads both.
  virtual gpu::ModelTool& det_model() = 0;
  virtual gpu::ModelTool& pose_model() = 0;
};

// Where the runner's two model files are and how its sessions are made.
struct RunnerFiles {
  std::filesystem::path detector_model;  // person detector (YOLOX, 640×640 letterboxed input)
  std::filesystem::path pose_model;      // whole-body 3D pose (RTMW3D, 288×384 input)
};

// The runner on two sessions of `factory` with `chain`.
//  Detector: input 1×3×640×640 float, BGR 0..255, letterboxed at the top left on grey 114;
//  output 0 "dets" 1×N×5 (x1, y1, x2, y2, score in input pixels), optional output 1 "labels"
//  1×N, int64 or float (class 0 = person). A person needs a score of at least `min_person_score`.
//  Pose: input 1×3×384×288 float, RGB normalised with the ImageNet mean and deviation, the box
//  cropped by an affine warp; outputs 0, 1, 2: SimCC vectors x 1×133×(288·2), y 1×133×(384·2),
//  z 1×133×D. x, y = argmax / 2 mapped back through the crop; score = the smaller of the x and
//  y peaks; depth bin b of D gives the tool's depth (b / D − 1/2)·Z_RANGE·3/4 − Z_RANGE/4, so
//  correct_z recovers (b / D − 1/2)·Z_RANGE metres from the hip centre.
std::unique_ptr<WholeBodyRunner> make_session_runner(gpu::SessionFactory& factory, const RunnerFiles& files,
                                                     const gpu::ProviderChain& chain, double min_person_score = 0.5);

}  // namespace velmora::wholebody
