#pragma once
// Two pure decisions about a camera's mode: the size and rate to open it at (`choose_mode`), and
// the dashboard's banner when the camera delivers less than the optimal picture
// (`camera_banner`). No hardware, no shared state, no locks.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "camera/modes.h"
#include "core/json.h"

namespace velmora::camera {

// Width, height and frames a second that the banner calls optimal.
struct OptimalMode {
  int width, height, fps;
};
inline constexpr OptimalMode OPTIMAL{1920, 1080, 60};
// Measured frames a second below which the banner shows (60 is only written into its text).
inline constexpr double OPTIMAL_FPS_FLOOR = 50.0;
// Seconds after a camera open before any banner is given.
inline constexpr double SETTLE_S = 3.0;

inline constexpr const char* MODE_WANTED = "wanted";
inline constexpr const char* MODE_NEAREST = "nearest";
inline constexpr const char* MODE_UNLISTED = "unlisted";

// A listed mode as `choose_mode` compares it: size and rate (the rate is rounded there, so a
// producer's fractional 29.97 counts as 30).
struct ListedMode {
  int width = 0;
  int height = 0;  // above 0
  double fps = 0.0;
};

struct ModeChoice {
  int width = 0;
  int height = 0;
  double fps = 0.0;  // whole for "wanted" and "nearest"; the configured rate as given for "unlisted"
  std::string reason;  // "wanted", "nearest" or "unlisted"
};

// The mode to open a camera at, from that camera's own list: the configured mode when listed
// ("wanted"; a fractional configured rate never matches), else the best-ranked listed mode
// ("nearest": same shape first, then a height not above the wanted one, the tallest such, else
// the lowest above; then a rate not above the wanted one, the fastest such, else the slowest
// above), else, with no list, the configured mode ("unlisted"). Equally ranked modes: the first
// listed wins.
ModeChoice choose_mode(const std::vector<ListedMode>& modes, int width, int height, double fps);
ModeChoice choose_mode(const std::vector<CameraMode>& modes, int width, int height, double fps);

struct Banner {
  std::string title;
  std::string body;
  Json to_json() const;  // {title, body}
};

// The banner saying what the camera really delivers, or absent: absent while no frames arrive,
// during the first `SETTLE_S` seconds after an open, and when the picture has at least
// 1920x1080 pixels (any shape) and the measured rate is at least `OPTIMAL_FPS_FLOOR`.
std::optional<Banner> camera_banner(bool camera_ok, std::pair<int, int> frame_wh, double delivered_fps,
                                    double since_open_s);

// Why a camera that delivers `delivered` is not used while `configured` is the configured size,
// and what the operator can do about it (the title and the body of its banner).
Banner refused_size_banner(std::pair<int, int> delivered, std::pair<int, int> configured);

}  // namespace velmora::camera
