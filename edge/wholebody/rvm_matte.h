#pragma once
// The matting model of the whole-body backend's silhouette: one inference session of a
// recurrent video matting model and its four recurrent states, turning camera frames into
// full-frame alpha mattes (CV_32FC1, 0..1, the frame's size) — the same contract as the
// standard body detector's segmentation mask. The states carry from frame to frame, so the
// matte's steadiness comes from the model itself. A model stored in half precision (its first
// input float16) is fed and read in half precision; the alpha is single precision either way.
//
// Not safe for concurrent use: one loop drives it (the whole-body detector's matte thread) and
// the detector serialises every other call with that loop under its matte lock.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <opencv2/core.hpp>

#include "core/json.h"
#include "core/logging.h"
#include "gpu/session.h"
#include "wholebody/model_fetch.h"

namespace velmora::wholebody {

// What the matte thread needs of a matting model (the real one below; tests bring fakes).
class MatteModel {
 public:
  virtual ~MatteModel() = default;
  virtual bool ready() const = 0;
  // The frame's alpha, or none when no model is loaded or the run failed.
  virtual std::optional<cv::Mat> matte(const cv::Mat& frame_bgr) = 0;
  // Forgets the recurrent state.
  virtual void reset() = 0;
  virtual void close() = 0;
};

// Sets the GPU stack up in this process before a session of it opens (the runtime's
// setup_cuda_dlls); throws its error.
using RuntimeSetup = std::function<void()>;

// Public release folder of the matting model; `model_url` overrides it.
inline constexpr const char* RVM_RELEASE = "https://github.com/PeterL1n/RobustVideoMatting/releases/download/v1.0.0/";

class RvmMatte : public MatteModel {
 public:
  // cfg: the `rtmw.matte` section. Required: model (file name), device ("cuda": CUDA then CPU,
  // proved to run on CUDA; anything else: CPU only), encoder_short_side_px,
  // input_short_side_px. Optional: model_url (empty or absent: RVM_RELEASE + model),
  // model_sha256 (the file's digest; empty or absent: a download is opened as the model
  // instead, and its digest logged), download_timeout_s (default 120). Touches no file, network
  // or GPU. `setup_runtime` runs before the session opens (empty: a build whose sessions need
  // no set-up).
  // `stop` ends the fetch's wait for another fetch of the same file (give the download's own).
  RvmMatte(const Json& cfg, std::filesystem::path models_dir, gpu::SessionFactory* sessions, ModelDownload download,
           RuntimeSetup setup_runtime, std::stop_token stop = {});

  // Sets the runtime up (whatever the device), fetches the file when absent (ensure_file),
  // opens the session and resets. False, after logging "Matting model failed to initialize:
  // ...", on any failure.
  bool initialize();
  bool ready() const override { return session_ != nullptr; }
  std::optional<cv::Mat> matte(const cv::Mat& frame_bgr) override;
  void reset() override;
  void close() override;

  // The model file's path, downloading it first when absent (fetch_model): checked against
  // model_sha256 when it is set, else opened on the CPU through the session factory, which must
  // show the model's inputs (src, r1i-r4i, downsample_ratio) and outputs (pha, r1o-r4o).
  // Throws when the download fails or the file is refused. `replace_damaged`: a file already
  // there is checked the same way and downloaded again when it fails (the operator's download).
  std::filesystem::path ensure_file(bool replace_damaged = false);
  bool file_present() const;

  // The model input size for a frame (width, height): scaled to at most input_short_side_px
  // on the short side, each side even and at least 2.
  cv::Size input_size(int frame_w, int frame_h) const;
  // The encoder's downsample ratio for a model input size: at most 1.
  float downsample_ratio(cv::Size input) const;

 private:
  ModelSource source() const;

  Logger log_;
  std::string file_;
  std::string url_;
  std::string device_;
  double short_px_;
  double in_short_;
  std::string sha256_;
  std::chrono::seconds timeout_;
  std::filesystem::path models_dir_;
  gpu::SessionFactory* sessions_;
  ModelDownload download_;
  RuntimeSetup setup_runtime_;
  std::stop_token stop_;

  std::unique_ptr<gpu::InferenceSession> session_;
  // The model's input precision: half when its first input is float16 (the image and the state
  // zeros are then fed as half values), else single.
  bool half_ = false;
  // The four recurrent states. Every state lives in host memory: the outputs of one run are fed
  // to the next as they came back (a zero 1×1×1×1 after a reset).
  std::optional<std::array<gpu::Tensor, 4>> rec_;
  std::optional<std::array<int, 4>> src_hw_;  // frame h, w, model h, w of the states
};

}  // namespace velmora::wholebody
