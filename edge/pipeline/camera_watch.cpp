#include "pipeline/camera_watch.h"

#include "camera/camera.h"

namespace velmora::pipeline {

bool camera_watch_pass(CameraWatchState& st, double now_mono, const Logger& log) {
  // No camera listed at the latest opening (or no opening yet): the capture thread lists again
  // every few seconds and chooses what it finds by the remembered camera, a fallback included.
  // A switch from here would make the first camera plugged in the remembered one (and save it),
  // so the choice would hang on which thread listed first. Read before seen_devices: once set,
  // that opening's listing is already in it.
  if (!st.camera_listed.load()) return false;
  // Before the first frame last_frame_mono is 0.0, so a pipeline that never had one is stale.
  const bool stale = now_mono - st.last_frame_mono.load() > CAMERA_STALE_S;
  if (st.cam_choice() != camera::REASON_FALLBACK && !stale) return false;

  std::vector<camera::Camera> cams;
  try {
    cams = st.list_cameras();
  } catch (const std::exception& e) {
    log->warn("Camera watch: listing cameras failed: {}", e.what());
    return false;
  }
  std::vector<std::string> now;
  now.reserve(cams.size());
  for (const auto& c : cams) now.push_back(camera::device_key(c));
  const std::vector<std::string> before = st.seen_devices.get().value_or(std::vector<std::string>{});
  const std::vector<std::string> arrived = camera::new_devices(before, now);
  st.seen_devices.put(now);
  if (arrived.empty()) return false;

  // Several arrivals in one pass: the first in capture-index order; the others only count as seen.
  const camera::Camera* chosen = nullptr;
  for (const auto& c : cams) {
    if (camera::device_key(c) == arrived.front()) {
      chosen = &c;
      break;
    }
  }
  const std::string key = camera::device_key(*chosen);
  log->info("Camera plugged in: {} ({}); switching to it", chosen->name, key);
  st.cam_device.put(key);
  st.cam_index.store(chosen->index);
  if (const auto cb = st.chosen_cb.get(); cb && *cb) {
    try {
      (*cb)(key, chosen->index);
    } catch (const std::exception& e) {
      log->error("Camera watch: saving the chosen camera failed: {}", e.what());
    }
  }
  st.request_reopen();
  return true;
}

void camera_watch_loop(CameraWatchState& st, PipelineClock& clock, const StopEvent& stop, const Logger& log) {
  while (!clock.wait(stop, CAMERA_WATCH_PERIOD_S)) camera_watch_pass(st, clock.mono_s(), log);
}

}  // namespace velmora::pipeline
