#include "camera/mode_choice.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <tuple>

#include "core/pyround.h"

namespace velmora::camera {
namespace {

constexpr double ASPECT_TOLERANCE = 0.02;
constexpr double DEFAULT_ASPECT = 16.0 / 9.0;

struct Triple {
  int w, h, f;
  bool operator==(const Triple&) const = default;
};

int whole_rate(double fps) { return std::isfinite(fps) ? static_cast<int>(py_round_int(fps)) : 0; }

}  // namespace

ModeChoice choose_mode(const std::vector<ListedMode>& modes, int width, int height, double fps) {
  if (modes.empty()) return {width, height, fps, MODE_UNLISTED};

  std::vector<Triple> avail;  // distinct, in listing order
  for (const auto& m : modes) {
    const Triple t{m.width, m.height, whole_rate(m.fps)};
    if (std::find(avail.begin(), avail.end(), t) == avail.end()) avail.push_back(t);
  }
  for (const auto& t : avail) {
    if (t.w == width && t.h == height && static_cast<double>(t.f) == fps) return {width, height, fps, MODE_WANTED};
  }

  const double want_aspect = height != 0 ? static_cast<double>(width) / height : DEFAULT_ASPECT;
  auto rank = [&](const Triple& t) {
    const bool same_shape = std::fabs(static_cast<double>(t.w) / t.h - want_aspect) < ASPECT_TOLERANCE;
    const bool fits = t.h <= height;
    const bool rate_fits = t.f <= fps;
    return std::make_tuple(same_shape, fits, fits ? t.h : -t.h, rate_fits, rate_fits ? t.f : -t.f);
  };
  const Triple* best = &avail.front();
  for (const auto& t : avail) {
    if (rank(t) > rank(*best)) best = &t;
  }
  return {best->w, best->h, static_cast<double>(best->f), MODE_NEAREST};
}

ModeChoice choose_mode(const std::vector<CameraMode>& modes, int width, int height, double fps) {
  std::vector<ListedMode> listed;
  listed.reserve(modes.size());
  for (const auto& m : modes) listed.push_back({m.width, m.height, static_cast<double>(m.fps)});
  return choose_mode(listed, width, height, fps);
}

Json Banner::to_json() const { return Json{{"title", title}, {"body", body}}; }

std::optional<Banner> camera_banner(bool camera_ok, std::pair<int, int> frame_wh, double delivered_fps,
                                    double since_open_s) {
  if (!camera_ok) return std::nullopt;
  if (since_open_s < SETTLE_S) return std::nullopt;
  const auto [w, h] = frame_wh;
  const int shown_rate = whole_rate(delivered_fps);
  const auto pixels = static_cast<std::int64_t>(w) * h;
  if (pixels >= static_cast<std::int64_t>(OPTIMAL.width) * OPTIMAL.height && delivered_fps >= OPTIMAL_FPS_FLOOR)
    return std::nullopt;
  Banner b;
  b.title = "Your camera is delivering " + std::to_string(w) + "x" + std::to_string(h) + " at " +
            std::to_string(shown_rate) + " fps";
  b.body = std::to_string(OPTIMAL.width) + "x" + std::to_string(OPTIMAL.height) + " at " +
           std::to_string(OPTIMAL.fps) +
           " frames a second is optimal: it is what keeps the delay between a movement and the screen short. "
           "That takes a camera that streams it, on a USB 3 port.";
  return b;
}

Banner refused_size_banner(std::pair<int, int> delivered, std::pair<int, int> configured) {
  const auto size = [](std::pair<int, int> wh) { return std::to_string(wh.first) + "x" + std::to_string(wh.second); };
  Banner b;
  b.title = "The camera delivers " + size(delivered) + ", not the configured " + size(configured) +
            ", so it is not used";
  // The settings file may be encrypted: the remedy is the Input page's, which writes the mode
  // and restarts the pipeline itself.
  b.body = "Choose a " + size(delivered) +
           " mode (or another the camera lists) under Camera modes on the Input page, then press Use this mode.";
  return b;
}

}  // namespace velmora::camera
