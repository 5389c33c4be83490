#pragma once
// Which capture modes a camera offers: every picture size with the whole rates it can be opened
// at and the pixel formats that carry each. Read from the camera's own driver without starting
// the camera, so asking is harmless also while the pipeline captures from it. A camera's answer
// is kept for the rest of the run under its identity ("vid:pid").
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.h"

namespace velmora::camera {

// One mode a camera's driver offers.
struct CameraMode {
  int width = 0;   // pixels, above 0
  int height = 0;  // pixels, above 0
  int fps = 0;     // the whole rate this mode is offered at
  int fps_max = 0; // the fastest rounded rate among the driver's entries of this size offering `fps`
  std::vector<std::string> formats;  // pixel-format names, each once, in first-met order

  bool operator==(const CameraMode&) const = default;
  Json to_json() const;  // {width, height, fps, fps_max, formats}
};

// One capability the driver lists: a pixel format, a size and its range of frame rates.
struct CapabilityEntry {
  std::string fourcc;  // pixel-format name ("MJPG", "YUYV"), or empty when it has no printable code
  int width = 0;
  int height = 0;
  double fps_min = 0.0;  // slowest rate, frames a second (0.0 when unknown)
  double fps_max = 0.0;  // fastest rate, frames a second (0.0 when unknown)
};

// Rates offered inside a capability's range besides its fastest one.
inline constexpr int COMMON_FPS[] = {60, 30, 24, 15};

// Turns capability entries into modes: each size at its fastest rate (rounded, ties to even) and
// at every common rate inside its range (0.5 fps tolerance at each end), entries of the same size
// and rate merged into one mode naming every format. Entries without a positive size or fastest
// rate are skipped. Ordered landscape (and square) before portrait, larger picture first, faster
// rate first; ties keep the order of first appearance. Pure.
std::vector<CameraMode> modes_from_caps(const std::vector<CapabilityEntry>& caps);

// Reads the capability entries of the camera at a capture index; throws an error that says why
// the driver could not be read.
using CapsReader = std::function<std::vector<CapabilityEntry>(int index)>;

// The reader of this platform: V4L2 on Linux (`v4l2_caps_of_index`).
CapsReader platform_caps_reader();

// Mode lists kept per camera identity for the life of the cache. The lock is held only for the
// lookup and the store, never while a driver is read, so two first calls for one key may both
// read the driver (the later store wins).
class ModeCache {
 public:
  // The camera's modes: the stored list for a non-empty `key` that has one, else read through
  // `reader`, merged, and stored under a non-empty key. Throws the reader's error unchanged, or
  // ValueError "The driver of camera <index> listed no video modes" when nothing usable came
  // back; nothing is stored then, so the next call reads the driver again.
  std::vector<CameraMode> list(int index, const std::string& key, const CapsReader& reader);

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<CameraMode>> cache_;
};

// The process-wide mode list (one cache for the whole run, the platform's reader). Blocking:
// call it from the capture thread or a worker thread, never from the event loop.
std::vector<CameraMode> list_modes(int index, const std::string& key = {});

}  // namespace velmora::camera
