/*
 * Turns a frame into detections in image pixels and gives the landmarkers the steps around that:
 * loading weights, checking input, choosing ROIs and sharpening points. A DetectorStage checks its
 * model against the generated anchors when built; detect() then letterboxes the frame, invokes a
 * leased runtime, decodes, merges overlaps and maps the result back to pixels. Those detections,
 * once made into normalised ROIs, meet the tracked ones in associate_rois. A wrong image,
 * timestamp or model shape throws ValueError, while non-finite model output is only logged.
 */
#include "vision/landmarker_common.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <set>

#include "core/errors.h"
#include "core/logging.h"
#include "vision/model_bundle.h"

namespace velmora::vision {

std::shared_ptr<const TfliteModel> load_bundle_model(const std::string& bundle_path, const std::string& member) {
  static std::mutex mutex;
  static std::map<std::pair<std::string, std::string>, std::weak_ptr<const TfliteModel>> cache;
  std::lock_guard<std::mutex> lock(mutex);
  // The cache holds weak pointers, so weights go when their last user does and the next call loads
  // them again. The lock stays held through the load, so two threads asking for one member cannot
  // both read it. If loading throws, the slot stays empty and a later call retries.
  auto& slot = cache[{bundle_path, member}];
  if (auto model = slot.lock()) return model;
  auto model = ModelBundle(bundle_path).model(member);
  slot = model;
  return model;
}

void check_rgb_image(const cv::Mat& rgb, const char* who) {
  // The type says nothing about channel order: a BGR frame passes too.
  if (rgb.empty() || rgb.type() != CV_8UC3) {
    throw ValueError(std::string(who) + ": the image must be a non-empty 8-bit RGB image (CV_8UC3)");
  }
}

void TimestampGuard::check(std::int64_t ts, const char* who) const {
  // The first timestamp may be any value, even 0 or negative. After commit(40), 40 is refused and
  // 41 passes; a frame that fails before its commit can be retried with the same timestamp.
  if (has_last_ && ts <= last_) {
    throw ValueError(std::string(who) + ": timestamp " + std::to_string(ts) +
                     " ms is not greater than the previous one (" + std::to_string(last_) +
                     " ms); video mode needs strictly increasing timestamps");
  }
}

void say_not_finite(const Interpreter& interp) {
  static std::mutex mu;
  static std::set<std::string> said;
  const std::string& name = interp.model().name();
  {
    std::lock_guard lock(mu);
    // insert() reports false for a name already there, so models with the same name share one
    // warning.
    if (!said.insert(name).second) return;
  }
  static const Logger log = get_logger("edge.vision");
  log->warn("{} gave a value that is not a number (NaN or infinite): what it found there is taken as no detection",
            name);
}

DetectorStage::DetectorStage(std::shared_ptr<const TfliteModel> model, DetectorConfig config, float min_score,
                             int num_threads)
    : runtimes_(SharedRuntimes::of(model, {.num_threads = num_threads, .outputs = {}}, 1)), config_(std::move(config)) {
  // Set on config_, since config has been moved from by now.
  config_.decode.min_score_thresh = min_score;
  anchors_ = generate_anchors(config_.anchors);
  const Interpreter& interp = runtimes_->first();
  const auto& shape = interp.input_shape();
  if (shape.size() != 4 || shape[3] != 3 || shape[1] != config_.anchors.input_height ||
      shape[2] != config_.anchors.input_width) {
    throw ValueError("Detector model " + model->name() + " does not take a " +
                     std::to_string(config_.anchors.input_width) + "x" + std::to_string(config_.anchors.input_height) +
                     " RGB input");
  }
  in_h_ = shape[1];
  in_w_ = shape[2];
  if (interp.output_count() != 2) throw ValueError("Detector model " + model->name() + " must have two outputs");
  // Scores have one value per anchor, which tells the outputs apart: with 100 anchors of 18
  // values, sizes 100 and 1800 make output 1 the boxes and output 0 the scores.
  if (interp.output_size(0) == anchors_.size()) std::swap(boxes_output_, scores_output_);
  if (interp.output_size(boxes_output_) != anchors_.size() * config_.decode.num_coords ||
      interp.output_size(scores_output_) != anchors_.size()) {
    throw ValueError("Detector model " + model->name() + " does not have " + std::to_string(anchors_.size()) +
                     " anchors of " + std::to_string(config_.decode.num_coords) + " values");
  }
}

std::vector<Detection> DetectorStage::detect(const cv::Mat& image, int max_detections, ChannelOrder order) {
  const Letterbox box = make_letterbox(image.cols, image.rows, in_w_, in_h_);
  // Declared outside the block so that the lease ends right after decoding; the outputs belong to
  // the shared runtime and must be read before another detector invokes it.
  std::vector<Detection> dets;
  {
    const SharedRuntimes::Lease interp = runtimes_->lease();
    warp_to_input(image, box.input_to_image(), in_w_, in_h_, config_.input_lo, config_.input_hi, CropKind::Detector,
                  interp->input(), order);
    interp->invoke();
    std::size_t not_finite = 0;
    dets = decode_detections(interp->output(boxes_output_), interp->output(scores_output_), anchors_, config_.decode,
                             &not_finite);
    if (not_finite > 0) say_not_finite(*interp);
  }
  dets = weighted_non_max_suppression(std::move(dets), config_.nms_iou, max_detections);
  for (Detection& d : dets) {
    const cv::Point2d a = box.to_image(d.xmin, d.ymin);
    // Both corners are mapped and then subtracted, because mapping the size as if it were a point
    // would add the letterbox offset to it.
    const cv::Point2d b = box.to_image(d.xmin + d.width, d.ymin + d.height);
    d.xmin = static_cast<float>(a.x);
    d.ymin = static_cast<float>(a.y);
    d.width = static_cast<float>(b.x - a.x);
    d.height = static_cast<float>(b.y - a.y);
    for (auto& k : d.keypoints) k = cv::Point2f(box.to_image(k.x, k.y));
  }
  return dets;
}

void refine_from_heatmap(std::vector<cv::Point2f>& points, const float* heatmap, int rows, int cols, int channels,
                         int kernel_size, float min_confidence) {
  // A kernel of 7 reaches 3 cells each way; an even one acts as the next smaller odd size, so 6
  // works like 5.
  const int reach = (kernel_size - 1) / 2;
  const int count = std::min(static_cast<int>(points.size()), channels);
  for (int i = 0; i < count; ++i) {
    cv::Point2f& p = points[i];
    // The cell the point falls in (truncated, as the model's decoder does); points off the
    // heatmap keep their place.
    const float fx = p.x * cols, fy = p.y * rows;
    // Written as a negation so that NaN is skipped too, before the cast to int. Values between -1
    // and 0 pass, as they truncate to cell 0.
    if (!(fx > -1 && fx < cols && fy > -1 && fy < rows)) continue;
    const int col = static_cast<int>(fx), row = static_cast<int>(fy);
    // The window shrinks at the heatmap's border.
    const int c0 = std::max(0, col - reach), c1 = std::min(cols, col + reach + 1);
    const int r0 = std::max(0, row - reach), r1 = std::min(rows, row + reach + 1);
    float sum = 0, sum_col = 0, sum_row = 0, best = 0;
    for (int r = r0; r < r1; ++r) {
      for (int c = c0; c < c1; ++c) {
        const float w = sigmoid(heatmap[(static_cast<std::size_t>(r) * cols + c) * channels + i]);
        sum += w;
        sum_col += c * w;
        sum_row += r * w;
        best = std::max(best, w);
      }
    }
    // A NaN score makes sum NaN, which fails this test and leaves the point alone. With weights
    // 0.25 at column 10 and 0.75 at column 11, the mean is 10.75, and over 64 columns x becomes
    // about 0.168.
    if (best >= min_confidence && sum > 0) {
      p.x = sum_col / sum / cols;
      p.y = sum_row / sum / rows;
    }
  }
}

namespace {

// A ROI worth cropping: finite and not collapsed (a model can emit points that are not).
bool usable(const NormalizedRoi& r) {
  return std::isfinite(r.cx) && std::isfinite(r.cy) && std::isfinite(r.rotation) && std::isfinite(r.width) &&
         std::isfinite(r.height) && r.width > 1e-4 && r.height > 1e-4 && r.width < 100 && r.height < 100;
}

}  // namespace

std::vector<NormalizedRoi> associate_rois(const std::vector<NormalizedRoi>& tracked,
                                          const std::vector<NormalizedRoi>& detected, double iou_threshold,
                                          int max_count) {
  std::vector<NormalizedRoi> out;
  // Earlier ROIs win, and a candidate is compared only with those kept. With a threshold of 0.5,
  // an IoU of 0.6 drops it and exactly 0.5 keeps it. An unusable ROI takes no place in max_count.
  auto add = [&](const NormalizedRoi& r) {
    if (static_cast<int>(out.size()) >= max_count || !usable(r)) return;
    for (const auto& kept : out) {
      if (roi_iou(kept, r) > iou_threshold) return;
    }
    out.push_back(r);
  };
  for (const auto& r : tracked) add(r);
  for (const auto& d : detected) add(d);
  return out;
}

void expect_output_size(const Interpreter& interp, int index, std::size_t size, const std::string& bundle) {
  // Compares the number of elements, not the shape.
  if (interp.output_size(index) != size) {
    throw ValueError("Model bundle " + bundle + ": output " + std::to_string(index) + " of " + interp.model().name() +
                     " has " + std::to_string(interp.output_size(index)) + " values, expected " + std::to_string(size) +
                     " (is it the right bundle?)");
  }
}

}  // namespace velmora::vision
