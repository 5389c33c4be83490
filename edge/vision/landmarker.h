#pragma once
// The contract of the pose, hand and face landmarkers (video mode) that the body detector and
// the hand and face trackers code against. The real implementations run the landmark models
// on the CPU (create_* below); tests use scripted fakes of the same interfaces.
//
// Video mode: one instance = one temporal stream. Each call takes an 8-bit image (RGB, or BGR
// when the options say so; a view into a larger frame is fine, nothing is copied) and a
// timestamp in milliseconds that must be strictly greater than the previous call's on the same
// instance; otherwise the call throws ValueError and changes nothing. The image is only read,
// and a newcomer search may go on reading it after the call (it holds a reference): never
// write into an image once it has been handed in (camera frames are not written again while
// anyone holds them). Instances are independent
// and may be used from different threads at once (never one instance from two threads).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace velmora::vision {

// A landmark normalised to the input image (x, y in 0..1 when inside it, not clamped).
struct NormalizedLandmark {
  float x = 0, y = 0, z = 0;
  std::optional<float> visibility;
  std::optional<float> presence;
};

// A landmark in metres (origin and axes are the model's).
struct Landmark {
  float x = 0, y = 0, z = 0;
  std::optional<float> visibility;
  std::optional<float> presence;
};

// One classification entry (handedness, a blendshape).
struct Category {
  int index = 0;
  float score = 0;
  std::string category_name;
  std::string display_name;
};

// The order of an image's three 8-bit channels. The models take RGB; a landmarker told Bgr
// samples a camera frame (or a view into one) as it comes, swapping the channels as it reads
// them, so the caller makes no converted copy.
enum class ChannelOrder { Rgb, Bgr };

// How often a landmarker's detector looks for newcomers while somebody is tracked (ms).
inline constexpr std::int64_t DEFAULT_NEWCOMER_INTERVAL_MS = 300;

struct PoseLandmarkerOptions {
  std::string model_asset_path;              // a ".task" bundle
  int num_poses = 1;
  float min_pose_detection_confidence = 0.5f;
  float min_pose_presence_confidence = 0.5f;
  float min_tracking_confidence = 0.5f;
  bool output_segmentation_masks = false;
  int num_threads = 0;                       // 0: the runner's default (one thread)
  // While at least one person (and fewer than num_poses) is tracked, the pose detector looks
  // for newcomers at most this often, on a worker of its own, off the call's path; while
  // nobody is tracked it runs on every call. 0: on every call that tracks fewer than num_poses.
  std::int64_t newcomer_interval_ms = DEFAULT_NEWCOMER_INTERVAL_MS;
  ChannelOrder channel_order = ChannelOrder::Rgb;  // of the images passed in
};

struct PoseLandmarkerResult {
  std::vector<std::vector<NormalizedLandmark>> pose_landmarks;  // per person, 33
  std::vector<std::vector<Landmark>> pose_world_landmarks;      // per person, 33, metres
  std::vector<cv::Mat> segmentation_masks;  // per person, CV_32FC1 at the input size, 0..1
};

struct HandLandmarkerOptions {
  std::string model_asset_path;
  int num_hands = 1;
  float min_hand_detection_confidence = 0.5f;
  float min_hand_presence_confidence = 0.5f;
  float min_tracking_confidence = 0.5f;
  int num_threads = 0;
  // The palm detector's newcomer search, as for the pose landmarker.
  std::int64_t newcomer_interval_ms = DEFAULT_NEWCOMER_INTERVAL_MS;
  ChannelOrder channel_order = ChannelOrder::Rgb;  // of the images passed in
};

struct HandLandmarkerResult {
  std::vector<std::vector<NormalizedLandmark>> hand_landmarks;  // per hand, 21
  std::vector<std::vector<Landmark>> hand_world_landmarks;      // per hand, 21, metres
  // Per hand, one category: "Left" with the model's score s, or "Right" with 1 - s, whichever
  // is the larger; labelled as for a mirrored (selfie) picture, as the model gives it.
  std::vector<std::vector<Category>> handedness;
};

struct FaceLandmarkerOptions {
  std::string model_asset_path;
  int num_faces = 1;
  float min_face_detection_confidence = 0.5f;
  float min_face_presence_confidence = 0.5f;
  float min_tracking_confidence = 0.5f;
  bool output_face_blendshapes = false;
  bool output_facial_transformation_matrixes = false;  // not available: creation refuses true
  int num_threads = 0;
  ChannelOrder channel_order = ChannelOrder::Rgb;  // of the images passed in
};

struct FaceLandmarkerResult {
  std::vector<std::vector<NormalizedLandmark>> face_landmarks;  // per face
  // Per face; empty: the installed bundle has no blendshape model.
  std::vector<std::vector<Category>> face_blendshapes;
  std::vector<cv::Mat> facial_transformation_matrixes;
};

class PoseLandmarker {
 public:
  virtual ~PoseLandmarker() = default;
  // rgb: CV_8UC3 in the options' channel order. Throws ValueError for a timestamp that does not increase.
  virtual PoseLandmarkerResult detect_for_video(const cv::Mat& rgb, std::int64_t timestamp_ms) = 0;
  virtual void close() = 0;
};

class HandLandmarker {
 public:
  virtual ~HandLandmarker() = default;
  virtual HandLandmarkerResult detect_for_video(const cv::Mat& rgb, std::int64_t timestamp_ms) = 0;
  virtual void close() = 0;
};

class FaceLandmarker {
 public:
  virtual ~FaceLandmarker() = default;
  virtual FaceLandmarkerResult detect_for_video(const cv::Mat& rgb, std::int64_t timestamp_ms) = 0;
  virtual void close() = 0;
};

// The real landmarkers. Creation fails with an error (FileNotFoundError, ValueError) that names
// the bundle and what is wrong with it.
std::unique_ptr<PoseLandmarker> create_pose_landmarker(const PoseLandmarkerOptions& options);
std::unique_ptr<HandLandmarker> create_hand_landmarker(const HandLandmarkerOptions& options);
std::unique_ptr<FaceLandmarker> create_face_landmarker(const FaceLandmarkerOptions& options);

}  // namespace velmora::vision
