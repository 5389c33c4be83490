#include "core/errors.h"
#include "main/entries.h"

#if VELMORA_HAVE_VISION
#include "vision/engine_choice.h"
#include "vision/landmarker.h"
#endif

namespace velmora::launcher {

#if VELMORA_HAVE_VISION

void try_pose_landmarker(const std::filesystem::path& model) {
  vision::PoseLandmarkerOptions options;
  options.model_asset_path = model.string();
  vision::create_pose_landmarker(options)->close();
}

void try_hand_landmarker(const std::filesystem::path& model) {
  vision::HandLandmarkerOptions options;
  options.model_asset_path = model.string();
  vision::create_hand_landmarker(options)->close();
}

// The engine the models run on: ONNX Runtime's CPU build when it loads (XNNPACK then serves only
// a model it cannot run), XNNPACK for every model otherwise, with the reason.
std::string landmark_runner_version() {
  try {
    const auto runtime = vision::model_runtime_reported();
    return "present (velmora_vision on ONNX Runtime " + runtime->version() + ", XNNPACK for a model it cannot run)";
  } catch (const std::exception& e) {
    return std::string("present (velmora_vision on XNNPACK: ") + e.what() + ")";
  }
}

#else

// Without the model runner in the build no model can be loaded; say so rather than pretend.
void try_pose_landmarker(const std::filesystem::path&) {
  throw Error("the landmark model runner (velmora_vision) is not part of this build");
}

void try_hand_landmarker(const std::filesystem::path&) {
  throw Error("the landmark model runner (velmora_vision) is not part of this build");
}

std::string landmark_runner_version() { return "MISSING (velmora_vision is not part of this build)"; }

#endif

}  // namespace velmora::launcher
