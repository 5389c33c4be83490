// The real seams of the frame pipeline: the camera through OpenCV's V4L2 back-end, the system's
// camera listing and mode lists, and the landmark models when this build has the model runner.
#include <cstdlib>

#include "camera/enumerate.h"
#include "core/paths.h"
#include "pipeline/pipeline_deps.h"
#include "ptz/ptz.h"

namespace velmora::pipeline {

// The EdgePipeline constructor fills in a default only for a missing clock, engine build status
// and whole-body factory, so a caller that wants the real version of another seam starts from this
// struct and replaces single fields.
PipelineDeps default_pipeline_deps() {
  PipelineDeps d;
  d.open_capture = opencv_capture_opener();
  d.list_cameras = [] { return camera::enumerate_cameras(); };
  d.list_modes = [](int index, const std::string& key) { return camera::list_modes(index, key); };
#ifdef VELMORA_HAVE_MODELS
  d.pose_factory = body::default_pose_landmarker_factory();
  d.hand_factory = tracking::default_hand_landmarker_factory();
  d.face_factory = tracking::default_face_landmarker_factory();
#else
  d.pose_factory = [](const vision::PoseLandmarkerOptions&) -> std::unique_ptr<vision::PoseLandmarker> {
    throw Error("this build has no model runner (edge/vision); the pose model cannot be loaded");
  };
  d.hand_factory = [](const vision::HandLandmarkerOptions&) -> std::unique_ptr<vision::HandLandmarker> {
    throw Error("this build has no model runner (edge/vision); the hand model cannot be loaded");
  };
  d.face_factory = [](const vision::FaceLandmarkerOptions&) -> std::unique_ptr<vision::FaceLandmarker> {
    throw Error("this build has no model runner (edge/vision); the face model cannot be loaded");
  };
#endif
  d.whole_body_factory = unavailable_whole_body_factory();
  d.engine_build_status = no_engine_build;
  d.clock = system_pipeline_clock();
  d.ptz_probe = std::shared_ptr<ptz::PanTiltControlProbe>(ptz::make_v4l2_control_probe());
  if (install_paths().main_app) {
    // An unset variable and an empty one count the same: camera_file keeps its default. The
    // variable is not looked at when main_app is unset.
    if (const char* file = std::getenv("VELMORA_CAMERA_FILE"); file && *file) d.camera_file = file;
  }
  return d;
}

}  // namespace velmora::pipeline
