#pragma once
// The hot-plug camera watch, body of the "CameraWatch" thread. Every 4 s it looks whether a
// newly plugged camera should be taken over, but only while that could matter: while the
// pipeline runs on a fallback camera (the remembered one is absent) or no frame has arrived for
// more than 3 s. A working camera is never taken over by one plugged in beside it, and while the
// latest opening listed no camera at all the capture thread's own next opening takes whatever is
// plugged in, chosen by the remembered camera, so the watch leaves it alone. A camera that
// was not in the previous listing (this thread's or an opening's) becomes the remembered camera,
// the web server is told so it saves the choice, and the capture thread is asked to reopen. The
// watch never touches the camera itself: the capture handle keeps its one owner.
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "camera/camera.h"
#include "core/logging.h"
#include "pipeline/pipeline_seam.h"
#include "pipeline/latest_slot.h"
#include "pipeline/pipeline_deps.h"
#include "pipeline/stop_event.h"

namespace velmora::pipeline {

inline constexpr double CAMERA_WATCH_PERIOD_S = 4.0;
inline constexpr double CAMERA_STALE_S = 3.0;

// What the watch reads and writes on the pipeline object (no lock: each value replaced whole).
struct CameraWatchState {
  LatestSlot<std::string>& cam_device;                 // remembered "vid:pid"
  std::atomic<int>& cam_index;
  LatestSlot<std::vector<std::string>>& seen_devices;  // the latest listing, by either thread
  std::function<std::string()> cam_choice;             // the latest opening's choice reason
  std::atomic<double>& last_frame_mono;                // 0.0 before the first frame
  std::atomic<bool>& camera_listed;                    // the latest opening listed a camera
  LatestSlot<CameraChosenCallback>& chosen_cb;
  std::function<void()> request_reopen;
  std::function<std::vector<camera::Camera>()> list_cameras;
};

// One pass after the wait. Returns true when it switched to a new camera.
bool camera_watch_pass(CameraWatchState& st, double now_mono, const Logger& log);

// The thread body: a pass every 4 s until `stop` is set (the first one 4 s after the start).
void camera_watch_loop(CameraWatchState& st, PipelineClock& clock, const StopEvent& stop, const Logger& log);

}  // namespace velmora::pipeline
