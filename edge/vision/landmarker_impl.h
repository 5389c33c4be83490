#pragma once
// The real landmarkers behind create_pose_landmarker / create_hand_landmarker /
// create_face_landmarker, with a few read-outs for tests and benchmarks (how often the
// detector ran, the last presence scores). Callers use landmarker.h.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/errors.h"
#include "vision/landmarker.h"
#include "vision/landmarker_common.h"
#include "vision/newcomer_search.h"

namespace velmora::vision {

// ROI rules (image pixels).
Roi pose_roi_from_keypoints(cv::Point2d centre, cv::Point2d scale_point);
Roi hand_roi_from_palm(const Detection& palm);
Roi hand_roi_from_landmarks(const std::vector<cv::Point2d>& points);
Roi face_roi_from_detection(const Detection& face);
Roi face_roi_from_landmarks(const std::vector<cv::Point2d>& points);

// Read-outs shared by the three.
class LandmarkerStats {
 public:
  int detector_runs() const { return search_ ? search_->runs() : 0; }
  // Blocks until a newcomer search running on the detector's worker has finished (tests).
  void wait_for_newcomer_search() {
    if (search_) search_->wait_idle();
  }
  // Presence score of every ROI the last call looked at, kept or not.
  const std::vector<float>& last_presence() const { return last_presence_; }
  // ROIs the next call starts from (normalised to the last image).
  const std::vector<NormalizedRoi>& tracked_rois() const { return tracked_; }

 protected:
  // The ROIs of this frame: the tracked ones, topped up with the detector's finds as the newcomer
  // search schedules it (newcomer_search.h; roi_of turns one detection into an ROI in pixels).
  template <class RoiOf>
  std::vector<NormalizedRoi> rois_for_frame(const cv::Mat& rgb, DetectorStage& detector, double min_tracking,
                                            int max_count, RoiOf roi_of) {
    if (!search_) {
      search_ = std::make_unique<NewcomerSearch>(
          [&detector, max_count, roi_of, order = channel_order_](const cv::Mat& image) {
            std::vector<NormalizedRoi> found;
            for (const Detection& d : detector.detect(image, max_count, order)) {
              found.push_back(normalize_roi(roi_of(d), image.cols, image.rows));
            }
            return found;
          },
          newcomer_interval_ms_, search_thread_name_);
    }
    std::vector<NormalizedRoi> rois = associate_rois(tracked_, {}, min_tracking, max_count);
    std::vector<NormalizedRoi> found =
        search_->detections_for_frame(rgb, frame_ts_, static_cast<int>(rois.size()), max_count);
    if (!found.empty()) rois = associate_rois(rois, found, min_tracking, max_count);
    return rois;
  }

  // Ends the newcomer search (waits for a running one): before the detector goes away.
  void stop_search() { search_.reset(); }

  // Starts a frame: refuses a closed landmarker, an image that is not 8-bit three-channel and
  // a timestamp that does not increase (`who` names the landmarker in the error). The detector
  // and every crop of this frame sample the image itself (warp_to_input, in channel_order_).
  void begin_frame(const cv::Mat& rgb, std::int64_t timestamp_ms, const char* who) {
    if (closed_) throw ValueError(std::string(who) + ": detect_for_video after close()");
    check_rgb_image(rgb, who);
    clock_.check(timestamp_ms, who);
    frame_ts_ = timestamp_ms;
  }

  // Ends a frame: the ROIs the next call starts from, the presences looked at, the timestamp.
  void finish_frame(std::vector<NormalizedRoi> next, std::vector<float> presences, std::int64_t timestamp_ms) {
    tracked_ = std::move(next);
    last_presence_ = std::move(presences);
    clock_.commit(timestamp_ms);
  }

  std::int64_t newcomer_interval_ms_ = 0;  // set by the landmarker from its options
  std::unique_ptr<NewcomerSearch> search_;
  std::int64_t frame_ts_ = 0;
  std::vector<float> last_presence_;
  std::vector<NormalizedRoi> tracked_;
  TimestampGuard clock_;
  bool closed_ = false;
  ChannelOrder channel_order_ = ChannelOrder::Rgb;  // set by the landmarker from its options
  const char* search_thread_name_ = "newcomer-search";  // the newcomer search worker's name
};

class PoseLandmarkerImpl : public PoseLandmarker, public LandmarkerStats {
 public:
  explicit PoseLandmarkerImpl(const PoseLandmarkerOptions& options);
  ~PoseLandmarkerImpl() override { stop_search(); }
  PoseLandmarkerResult detect_for_video(const cv::Mat& rgb, std::int64_t timestamp_ms) override;
  void close() override;
  // The landmark model's runtimes (for the benchmarks' raw-invoke comparison).
  SharedRuntimes& landmark_runtimes() { return *landmarks_; }

 private:
  PoseLandmarkerOptions options_;
  std::unique_ptr<DetectorStage> detector_;
  std::shared_ptr<SharedRuntimes> landmarks_;  // shared with the landmarkers of the same model
};

class HandLandmarkerImpl : public HandLandmarker, public LandmarkerStats {
 public:
  explicit HandLandmarkerImpl(const HandLandmarkerOptions& options);
  ~HandLandmarkerImpl() override { stop_search(); }
  HandLandmarkerResult detect_for_video(const cv::Mat& rgb, std::int64_t timestamp_ms) override;
  void close() override;
  SharedRuntimes& landmark_runtimes() { return *landmarks_; }

 private:
  HandLandmarkerOptions options_;
  std::unique_ptr<DetectorStage> detector_;
  std::shared_ptr<SharedRuntimes> landmarks_;  // shared with the landmarkers of the same model
};

class FaceLandmarkerImpl : public FaceLandmarker, public LandmarkerStats {
 public:
  explicit FaceLandmarkerImpl(const FaceLandmarkerOptions& options);
  ~FaceLandmarkerImpl() override { stop_search(); }
  FaceLandmarkerResult detect_for_video(const cv::Mat& rgb, std::int64_t timestamp_ms) override;
  void close() override;
  SharedRuntimes& landmark_runtimes() { return *landmarks_; }

 private:
  FaceLandmarkerOptions options_;
  std::unique_ptr<DetectorStage> detector_;
  std::shared_ptr<SharedRuntimes> landmarks_;  // shared with the landmarkers of the same model
  int points_output_ = 0, flag_output_ = 1;
};

}  // namespace velmora::vision
