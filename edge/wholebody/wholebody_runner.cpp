/*
 * Finds people in a frame and estimates 133 body points for each, with one inference session per
 * model. `detect` letterboxes the frame, runs the person model and maps its boxes back to frame
 * pixels; `pose` takes such boxes, crops and runs them one at a time, and maps the peaks back
 * through the crop. No result is kept between calls, so the two share only the tools and the score
 * limit. Model answers of an unexpected type or shape are thrown as errors before their values are
 * read.
 */
#include "wholebody/wholebody_runner.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "core/errors.h"
#include "wholebody/body_depth.h"
#include "wholebody/rtmw_landmarks.h"

namespace velmora::wholebody {

namespace {

constexpr int DET_SIZE = 640;
constexpr int POSE_W = 288;
constexpr int POSE_H = 384;
constexpr double SIMCC_SPLIT = 2.0;
// In RGB order and on the 0..255 scale, so pixels are not divided by 255 first: a red value of 255
// becomes (255 − 123.675) / 58.395, about 2.25.
constexpr std::array<double, 3> MEAN_RGB = {123.675, 116.28, 103.53};
constexpr std::array<double, 3> STD_RGB = {58.395, 57.12, 57.375};

// The count check lets callers index by the shape without running past the data. The result refers
// into `t`, so the tensor must outlive it.
const std::vector<float>& floats_of(const gpu::Tensor& t, const std::string& what) {
  if (!std::holds_alternative<std::vector<float>>(t.data)) {
    throw ValueError(what + " is not a float tensor");
  }
  const auto& v = t.floats();
  if (static_cast<std::int64_t>(v.size()) != t.element_count()) {
    throw ValueError(what + " holds " + std::to_string(v.size()) + " values for its shape");
  }
  return v;
}

// Planar 1×3×H×W from an 8-bit 3-channel image, each channel mapped by (value - mean) / std.
gpu::Tensor planar(const cv::Mat& img, const std::array<double, 3>& mean, const std::array<double, 3>& std) {
  gpu::Tensor t;
  t.shape = {1, 3, img.rows, img.cols};
  std::vector<float> data(static_cast<std::size_t>(3 * img.rows * img.cols));
  const std::size_t plane = static_cast<std::size_t>(img.rows * img.cols);
  for (int y = 0; y < img.rows; ++y) {
    const auto* row = img.ptr<cv::Vec3b>(y);
    for (int x = 0; x < img.cols; ++x) {
      const std::size_t at = static_cast<std::size_t>(y * img.cols + x);
      for (std::size_t c = 0; c < 3; ++c) {
        data[c * plane + at] = static_cast<float>((row[x][static_cast<int>(c)] - mean[c]) / std[c]);
      }
    }
  }
  t.data = std::move(data);
  return t;
}

class SessionRunner : public WholeBodyRunner {
 public:
  SessionRunner(gpu::SessionFactory& factory, const RunnerFiles& files, const gpu::ProviderChain& chain,
                double min_person_score)
      : det_{files.detector_model, factory.create(files.detector_model, chain)},
        pose_{files.pose_model, factory.create(files.pose_model, chain)},
        min_score_(min_person_score) {
    if (!det_.session || !pose_.session) throw Error("the session factory made no session for the whole-body models");
    // Both calls bind their image to `input_names()[0]`, so a session without inputs is refused
    // here, at start.
    if (det_.session->input_names().empty() || pose_.session->input_names().empty()) {
      throw Error("a whole-body model has no input");
    }
  }

  std::pair<int, int> pose_input_size() const override { return {POSE_W, POSE_H}; }

  std::vector<Box> detect(const cv::Mat& frame) override {
    // The tighter side sets the scale: 1920×1080 gives min(640/1080, 640/1920) = 1/3, so the image
    // fills 640×360 of the canvas and the rest stays grey.
    const double ratio = std::min(static_cast<double>(DET_SIZE) / frame.rows, static_cast<double>(DET_SIZE) / frame.cols);
    cv::Mat canvas(DET_SIZE, DET_SIZE, CV_8UC3, cv::Scalar(114, 114, 114));
    cv::Mat scaled;
    // The lower bound keeps very thin frames valid: one of 2000×1 would round to a height of 0,
    // which the resize rejects. The upper bound below keeps the image inside the canvas.
    const int sw = std::max(1, static_cast<int>(std::lround(frame.cols * ratio)));
    const int sh = std::max(1, static_cast<int>(std::lround(frame.rows * ratio)));
    cv::resize(frame, scaled, cv::Size(std::min(sw, DET_SIZE), std::min(sh, DET_SIZE)), 0, 0, cv::INTER_LINEAR);
    scaled.copyTo(canvas(cv::Rect(0, 0, scaled.cols, scaled.rows)));
    gpu::NamedTensors in;
    // Taken from the tool on every call, not remembered, because `det_model()` hands the tool out
    // for its session to be replaced.
    gpu::InferenceSession& det = *det_.session;
    in[det.input_names()[0]] = planar(canvas, {0.0, 0.0, 0.0}, {1.0, 1.0, 1.0});
    const gpu::NamedTensors out = det.run(in);
    const std::vector<std::string> names = det.output_names();
    if (names.empty() || !out.count(names[0])) throw ValueError("the person detector answered no boxes output");
    const gpu::Tensor& dets = out.at(names[0]);
    const auto& d = floats_of(dets, "the person detector's boxes");
    if (dets.shape.size() != 3 || dets.shape[2] < 5) throw ValueError("the person detector's boxes are not 1×N×5");
    // Rows may be wider than five values; `stride` steps over the extra columns.
    const std::int64_t n = dets.shape[1], stride = dets.shape[2];
    // The class of each box, when the model answers one (its exported graphs give int64).
    std::vector<double> labels;
    if (names.size() > 1 && out.count(names[1])) {
      const auto& l = out.at(names[1]).data;
      // Labels of any other type leave the list empty, and boxes without a label are then judged
      // by score alone.
      if (const auto* f = std::get_if<std::vector<float>>(&l)) labels.assign(f->begin(), f->end());
      if (const auto* i = std::get_if<std::vector<std::int64_t>>(&l)) labels.assign(i->begin(), i->end());
    }
    std::vector<Box> boxes;
    for (std::int64_t i = 0; i < n; ++i) {
      const float* r = d.data() + i * stride;
      if (static_cast<std::size_t>(i) < labels.size() && labels[static_cast<std::size_t>(i)] != 0.0) continue;
      // Written as a negation so that a NaN score is dropped too.
      if (!(r[4] >= min_score_)) continue;
      // The image sits at the canvas origin, so dividing by the ratio is enough: at 1/3, x = 320
      // becomes 960. Boxes are not clipped to the frame.
      boxes.push_back({r[0] / ratio, r[1] / ratio, r[2] / ratio, r[3] / ratio});
    }
    return boxes;
  }

  PoseOutput pose(const cv::Mat& frame, const std::vector<Box>& boxes) override {
    PoseOutput out;
    for (const Box& box : boxes) {
      // The tool's own padding and aspect step.
      const Box region = fit_aspect(deflate(box, 1.0 / MODEL_PADDING), static_cast<double>(POSE_W) / POSE_H);
      const double cx = (region[0] + region[2]) / 2.0, cy = (region[1] + region[3]) / 2.0;
      const double rw = region[2] - region[0], rh = region[3] - region[1];
      // Catches NaN sizes as well, before `rw` is used as a divisor.
      if (!(rw > 0.0) || !(rh > 0.0)) throw ValueError("a pose box has no size");
      const double s = POSE_W / rw;  // same scale on both axes: the region has the input aspect
      // Maps frame to crop, with the region's centre landing at (144, 192); `warpAffine` inverts
      // it itself. A region 144 wide has s = 2. Parts of the region outside the frame come out
      // black.
      const cv::Matx23d m(s, 0.0, POSE_W / 2.0 - s * cx, 0.0, s, POSE_H / 2.0 - s * cy);
      cv::Mat crop;
      cv::warpAffine(frame, crop, m, cv::Size(POSE_W, POSE_H), cv::INTER_LINEAR, cv::BORDER_CONSTANT);
      cv::Mat rgb;
      cv::cvtColor(crop, rgb, cv::COLOR_BGR2RGB);
      gpu::InferenceSession& pose = *pose_.session;
      gpu::NamedTensors in;
      in[pose.input_names()[0]] = planar(rgb, MEAN_RGB, STD_RGB);
      const gpu::NamedTensors res = pose.run(in);
      const std::vector<std::string> names = pose.output_names();
      if (names.size() < 3) throw ValueError("the pose model has fewer than three outputs (SimCC x, y, z)");
      // Points into `res`, which lives until this box is finished.
      std::array<const gpu::Tensor*, 3> t{};
      for (std::size_t k = 0; k < 3; ++k) {
        if (!res.count(names[k])) throw ValueError("the pose model did not answer " + names[k]);
        t[k] = &res.at(names[k]);
        if (t[k]->shape.size() != 3 || t[k]->shape[1] != NUM_WHOLEBODY) {
          throw ValueError("pose output " + names[k] + " is not 1×133×bins");
        }
      }
      std::array<const std::vector<float>*, 3> v{&floats_of(*t[0], "SimCC x"), &floats_of(*t[1], "SimCC y"),
                                                 &floats_of(*t[2], "SimCC z")};
      for (int k = 0; k < NUM_WHOLEBODY; ++k) {
        // Gives the index and the value of the highest bin in row `k` of one axis; on a tie the
        // first bin wins.
        auto peak = [&](std::size_t axis) {
          const auto bins = static_cast<std::size_t>(t[axis]->shape[2]);
          const float* row = v[axis]->data() + static_cast<std::size_t>(k) * bins;
          const auto it = std::max_element(row, row + bins);
          return std::pair<double, double>{static_cast<double>(it - row), static_cast<double>(*it)};
        };
        const auto [bx, px] = peak(0);
        const auto [by, py] = peak(1);
        const auto [bz, pz] = peak(2);
        (void)pz;
        // Undoes the crop. With cx = 500 and s = 2, x bin 300 is input pixel 150, so the point
        // lies at 500 + (150 − 144) / 2 = 503.
        const double xin = bx / SIMCC_SPLIT, yin = by / SIMCC_SPLIT;
        out.points.push_back(cx + (xin - POSE_W / 2.0) / s);
        out.points.push_back(cy + (yin - POSE_H / 2.0) / s);
        // The weaker axis decides: a sharp x peak does not make up for a vague y. The z peak has
        // no part in the score.
        out.scores.push_back(std::min(px, py));
        // Uses the bin count the model answered. The middle bin gives −Z_RANGE/4, and bin 0 gives
        // −0.375·Z_RANGE − 0.25·Z_RANGE = −0.625·Z_RANGE.
        const double bins_z = static_cast<double>(t[2]->shape[2]);
        out.depth.push_back((bz / bins_z - 0.5) * Z_RANGE * 0.75 - Z_RANGE / 4.0);
      }
      // Counted once all 133 points are in, so the lists keep 133 depths, 133 scores and 266
      // coordinates per person. An error on one box discards the answer for all of them.
      ++out.people;
    }
    return out;
  }

  gpu::ModelTool& det_model() override { return det_; }
  gpu::ModelTool& pose_model() override { return pose_; }

 private:
  gpu::ModelTool det_;
  gpu::ModelTool pose_;
  double min_score_;
};

}  // namespace

std::unique_ptr<WholeBodyRunner> make_session_runner(gpu::SessionFactory& factory, const RunnerFiles& files,
                                                     const gpu::ProviderChain& chain, double min_person_score) {
  // The factory is used only while constructing and is not kept. The constructor throws when
  // either session cannot be made, so a returned runner starts with both.
  return std::make_unique<SessionRunner>(factory, files, chain, min_person_score);
}

}  // namespace velmora::wholebody
