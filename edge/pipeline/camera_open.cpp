// Opening the camera: list the cameras anew (a camera moved to another port, or replaced, is
// found on the next attempt), choose one and its mode with their reasons, open it with an
// explicit back-end, set the capture properties, read the geometry back and refuse a camera that
// delivers another size than the pipeline was built for. Capture thread only.
#include <algorithm>
#include <map>

#include <opencv2/videoio.hpp>

#include "camera/mode_choice.h"
#include "pipeline/pipeline_core.h"

namespace velmora::pipeline {

namespace {

const std::map<std::string, int>& backend_table() {
  static const std::map<std::string, int> table = {
      {"dshow", cv::CAP_DSHOW}, {"msmf", cv::CAP_MSMF}, {"v4l2", cv::CAP_V4L2}};
  return table;
}

std::string fourcc_text(double code) {
  const auto c = static_cast<std::int64_t>(code);
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((c >> (8 * i)) & 0xFF));
  return s;
}

}  // namespace

bool EdgePipeline::Core::open_camera() {
  // 1. Back-end name.
  const auto it = backend_table().find(capture.backend);
  if (it == backend_table().end()) {
    throw ConfigError("camera.backend '" + capture.backend +
                      "' is not a valid backend. Must be one of ['dshow', 'msmf', 'v4l2'].");
  }
  const int api = it->second;

  // Bench build: a recorded file stands in for the camera; no device is listed or asked.
  if (deps.camera_file) {
    log->warn("CAMERA IS A FILE (VELMORA_CAMERA_FILE): {}", *deps.camera_file);
    std::lock_guard lock(capture.cap_mu);
    capture.cap = open_file_capture(
        *deps.camera_file, [this](double s) { deps.clock->wait(lifecycle.stop_event, s); },
        [this] { return deps.clock->mono_s(); }, deps.camera_file_fps);
    capture.is_file = true;
    // The file is the camera in use, named as the camera listing names it.
    OpenReport report = hand_offs.open_report.get().value_or(OpenReport{});
    report.opened = *deps.camera_file;
    report.opened_name = camera::file_camera_name(*deps.camera_file);
    hand_offs.open_report.put(report);
  }

  int index = hand_offs.cam_index.load();
  std::string port = "None";
  if (!deps.camera_file) {
    // 2. List the cameras.
    std::vector<camera::Camera> cameras;
    try {
      cameras = deps.list_cameras();
    } catch (const std::exception& e) {
      log->warn("Camera listing failed: {}", e.what());
      cameras.clear();
    }
    if (cameras.empty()) {
      hand_offs.camera_listed.store(false);
      // The first empty listing of a run is news; the retries every few seconds after it are not.
      if (capture.no_camera_reported) {
        log->debug("No cameras enumerated; will retry");
      } else {
        log->info("No cameras enumerated; will retry");
        capture.no_camera_reported = true;
      }
      return false;
    }
    capture.no_camera_reported = false;
    // 3-4. Choose the camera.
    const std::string remembered = hand_offs.cam_device.get().value_or("");
    const camera::CameraChoice choice = camera::choose_camera(cameras, remembered, index);
    const camera::Camera& cam = *choice.camera;
    const std::string key = camera::device_key(cam);
    if (choice.reason == camera::REASON_FALLBACK) {
      log->warn("Camera {} is not plugged in; using {} ({}) instead",
                remembered.empty() ? "index " + std::to_string(index) : remembered, cam.name, key);
    }
    OpenReport report = hand_offs.open_report.get().value_or(OpenReport{});
    report.opened = key;
    report.opened_name = cam.name;
    report.choice = choice.reason;
    hand_offs.open_report.put(report);  // the choice is reported before the device is opened
    std::vector<std::string> seen;
    for (const auto& c : cameras) seen.push_back(camera::device_key(c));
    hand_offs.seen_devices.put(seen);
    hand_offs.camera_listed.store(true);  // after seen_devices, so a watch that sees it set sees this listing
    index = cam.index;
    capture.opened_index.store(index);
    if (cam.port) port = *cam.port;

    // 5-6. The mode, from the camera's own list.
    std::vector<camera::CameraMode> modes;
    report.modes_error.clear();
    try {
      modes = deps.list_modes(index, key);
    } catch (const std::exception& e) {
      log->error("{}: the driver's mode list could not be read, opening at the configured mode: {}", cam.name,
                 e.what());
      report.modes_error = e.what();
      modes.clear();
    }
    const camera::ModeChoice mode =
        camera::choose_mode(modes, hand_offs.cam_width, hand_offs.cam_height, hand_offs.cam_fps);
    report.open_w = mode.width;
    report.open_h = mode.height;
    report.open_fps = mode.fps;
    report.mode_choice = mode.reason;
    hand_offs.open_report.put(report);
    if (mode.reason == camera::MODE_NEAREST) {
      log->info("{} does not list {}x{} @ {:.0f}; opening at {}x{} @ {:.0f}, the nearest mode it has", cam.name,
                hand_offs.cam_width.load(), hand_offs.cam_height.load(), hand_offs.cam_fps.load(), mode.width,
                mode.height, mode.fps);
    }

    // 8-9. Construct the capture.
    std::unique_ptr<CaptureSource> source;
    try {
      source = deps.open_capture(index, api);
    } catch (const std::exception& e) {
      log->warn("VideoCapture construction raised: {}", e.what());
      release_cap();
      return false;
    }
    {
      std::lock_guard lock(capture.cap_mu);
      capture.cap = std::move(source);
    }
    if (!capture.cap || !capture.cap->is_opened()) {
      log->warn("Camera at index {} not openable (busy, missing, or permission)", index);
      release_cap();
      return false;
    }

    // 10. Properties, in this order; a failure skips the rest and the open goes on.
    try {
      if (capture.backend == "dshow") {
        capture.cap->set(cv::CAP_PROP_FOURCC, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'));
      }
      capture.cap->set(cv::CAP_PROP_FRAME_WIDTH, report.open_w);
      capture.cap->set(cv::CAP_PROP_FRAME_HEIGHT, report.open_h);
      capture.cap->set(cv::CAP_PROP_FPS, report.open_fps);
      capture.cap->set(cv::CAP_PROP_BUFFERSIZE, 2);
      capture.cap->set(cv::CAP_PROP_READ_TIMEOUT_MSEC, capture.sup_read_timeout_ms);
    } catch (const std::exception& e) {
      log->warn("Camera property setup raised (continuing): {}", e.what());
    }
  } else if (!capture.cap->is_opened()) {
    log->warn("Camera at index {} not openable (busy, missing, or permission)", index);
    release_cap();
    return false;
  }

  // 11-13. Read the geometry back; refuse another size than the pipeline was built for.
  try {
    const int w = static_cast<int>(capture.cap->get(cv::CAP_PROP_FRAME_WIDTH));
    const int h = static_cast<int>(capture.cap->get(cv::CAP_PROP_FRAME_HEIGHT));
    const double fps = capture.cap->get(cv::CAP_PROP_FPS);
    const std::string fourcc = fourcc_text(capture.cap->get(cv::CAP_PROP_FOURCC));
    hand_offs.read_back.put(ReadBack{w, h, fourcc});
    log->info("Camera opened: index={} port={} {}x{} @ {:.0f}fps requested (delivery is measured in TIMING) [{}]",
              index, port, w, h, fps, fourcc);
    if (w > 0 && (w != hand_offs.cam_width || h != hand_offs.cam_height)) {
      log->error(
          "Camera negotiated {}x{} but config expects {}x{} - refusing to run with mismatched geometry. Choose a "
          "mode this camera lists under Camera modes on the Input page.",
          w, h, hand_offs.cam_width.load(), hand_offs.cam_height.load());
      capture.refusal = GeometryRefusal{w, h, hand_offs.cam_width.load(), hand_offs.cam_height.load()};
      release_cap();
      return false;
    }
  } catch (const std::exception&) {
    hand_offs.read_back.put(ReadBack{});
    log->info("Camera opened: index={} port={} (props readback failed)", index, port);
    return true;
  }
  return true;
}

void EdgePipeline::Core::release_cap() {
  std::lock_guard lock(capture.cap_mu);
  if (!capture.cap) return;
  try {
    capture.cap->release();
  } catch (const std::exception& e) {
    log->warn("Camera release raised (ignored): {}", e.what());
  }
  capture.cap.reset();
}

}  // namespace velmora::pipeline
