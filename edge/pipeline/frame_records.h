#pragma once
// The small records the pipeline's threads hand each other whole: a stamped camera frame, the
// camera opening's report and read-back, the published body result and the running body model.
// A light header on purpose: a unit that passes these records on needs neither the engines nor
// the pipeline's shared state.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <opencv2/core.hpp>

#include "tracking/hand_result.h"

namespace velmora::body {
struct BodyResult;
class BodyDetector;
}  // namespace velmora::body

namespace velmora::pipeline {

class WholeBodyBackend;

// A camera frame and its capture time (wall-clock epoch ms), handed on as one value.
struct StampedFrame {
  cv::Mat frame;
  std::int64_t ts_ms = 0;
};

// Which camera the latest opening chose and which mode it asked for (written by C).
struct OpenReport {
  std::string opened;       // "vid:pid"
  std::string opened_name;
  std::string choice;       // "preferred", "index", "fallback"
  std::string mode_choice;  // "wanted", "nearest", "unlisted"
  std::string modes_error;
  int open_w = 0, open_h = 0;
  double open_fps = 0.0;
};

// A camera refused at its opening because it delivers another size than the pipeline was built
// for: what it delivers and what is configured.
struct GeometryRefusal {
  int width = 0, height = 0;
  int wanted_width = 0, wanted_height = 0;
};

// Geometry read back from the opened device (written by C at each read-back).
struct ReadBack {
  int width = 0, height = 0;
  std::string fourcc;
};

// The newest body result with the body clock time of its cycle in seconds.
struct PublishedBody {
  std::shared_ptr<const body::BodyResult> result;
  double t_s = 0.0;
};

// The running body model and what is derived from its name.
struct BodyModel {
  std::shared_ptr<body::BodyDetector> detector;
  std::shared_ptr<WholeBodyBackend> whole_body;  // the same object when it is the GPU model
  std::string name;                               // as the setting named it
  bool rtmw = false;
};

// The per-side hands ("Left", "Right") of one body cycle.
using HandsMap = std::map<std::string, tracking::HandResult>;

}  // namespace velmora::pipeline
