// The model step of the standard body backend: the pose landmarker of edge/vision, its people
// laid out in the detector's published slot order.

#include "body/body_detector.h"
#include "core/errors.h"

namespace velmora::body {

namespace {

template <class Landmark>
std::vector<ModelLandmark> in_published_order(const std::vector<Landmark>& model_order) {
  std::vector<ModelLandmark> out;
  out.reserve(NUM_LANDMARKS);
  for (int idx : MP_EMIT) {
    const Landmark& lm = model_order[static_cast<std::size_t>(idx)];
    std::optional<double> visibility;
    if (lm.visibility) visibility = static_cast<double>(*lm.visibility);
    out.push_back({static_cast<double>(lm.x), static_cast<double>(lm.y), static_cast<double>(lm.z), visibility});
  }
  return out;
}

class PoseLandmarkerStep : public BodyModelStep {
 public:
  explicit PoseLandmarkerStep(std::unique_ptr<vision::PoseLandmarker> landmarker)
      : landmarker_(std::move(landmarker)) {}

  BodyModelResult detect(const cv::Mat& frame_bgr, std::int64_t timestamp_ms) override {
    vision::PoseLandmarkerResult res = landmarker_->detect_for_video(frame_bgr, timestamp_ms);

    BodyModelResult out;
    out.people.reserve(res.pose_landmarks.size());
    for (std::size_t i = 0; i < res.pose_landmarks.size(); ++i) {
      const auto& lms = res.pose_landmarks[i];
      if (lms.empty()) throw ValueError("the pose model returned a person without landmarks");
      if (lms.size() < NUM_LANDMARKS) {
        throw ValueError("the pose model returned " + std::to_string(lms.size()) +
                         " landmarks for a person, 33 expected");
      }
      ModelPerson person;
      person.landmarks = in_published_order(lms);
      // World landmarks and masks are lists of their own; a short one leaves the rest without.
      if (i < res.pose_world_landmarks.size() && res.pose_world_landmarks[i].size() >= NUM_LANDMARKS) {
        person.world = in_published_order(res.pose_world_landmarks[i]);
      }
      if (i < res.segmentation_masks.size() && !res.segmentation_masks[i].empty()) {
        person.mask = std::move(res.segmentation_masks[i]);
      }
      out.people.push_back(std::move(person));
    }
    return out;
  }

  void close() override { landmarker_->close(); }

 private:
  std::unique_ptr<vision::PoseLandmarker> landmarker_;
};

}  // namespace

BodyModelStepFactory pose_landmarker_step_factory(PoseLandmarkerFactory landmarkers) {
  if (!landmarkers) return {};
  return [landmarkers = std::move(landmarkers)](const BodyModelOptions& o) -> std::unique_ptr<BodyModelStep> {
    vision::PoseLandmarkerOptions options;
    options.model_asset_path = o.model_path;
    options.num_poses = o.num_poses;
    options.min_pose_detection_confidence = static_cast<float>(o.min_detection_confidence);
    options.min_tracking_confidence = static_cast<float>(o.min_tracking_confidence);
    options.newcomer_interval_ms = o.newcomer_interval_ms;
    options.output_segmentation_masks = o.segmentation;
    // The camera's BGR frame is sampled as it is, with no converted copy.
    options.channel_order = vision::ChannelOrder::Bgr;
    auto landmarker = landmarkers(options);
    if (!landmarker) throw ValueError("the pose landmarker factory returned nothing for " + o.model_path);
    return std::make_unique<PoseLandmarkerStep>(std::move(landmarker));
  };
}

}  // namespace velmora::body
