#include "platform/monitors.h"

#include <algorithm>
#include <limits>

#include "core/errors.h"

namespace velmora::platform {
namespace {

std::optional<WindowInfo> window_of(Desktop& desktop, std::int64_t pid) {
  const std::vector<WindowInfo> windows = desktop.windows();
  const std::optional<std::uint64_t> handle = pick_window_for_pid(windows, pid);
  if (!handle) return std::nullopt;
  for (const WindowInfo& w : windows) {
    if (w.handle == *handle) return w;
  }
  return std::nullopt;
}

std::int64_t overlap(const Rect& a, const Rect& b) {
  const std::int64_t w = std::min<std::int64_t>(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
  const std::int64_t h = std::min<std::int64_t>(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
  return w > 0 && h > 0 ? w * h : 0;
}

// Squared distance between two rectangles (0 when they touch or overlap).
std::int64_t gap(const Rect& a, const Rect& b) {
  const auto axis = [](std::int64_t lo1, std::int64_t hi1, std::int64_t lo2, std::int64_t hi2) -> std::int64_t {
    if (hi1 < lo2) return lo2 - hi1;
    if (hi2 < lo1) return lo1 - hi2;
    return 0;
  };
  const std::int64_t dx = axis(a.x, std::int64_t{a.x} + a.width, b.x, std::int64_t{b.x} + b.width);
  const std::int64_t dy = axis(a.y, std::int64_t{a.y} + a.height, b.y, std::int64_t{b.y} + b.height);
  return dx * dx + dy * dy;
}

}  // namespace

Json to_json(const MonitorEntry& m) {
  return Json{{"device", m.device}, {"x", m.x},           {"y", m.y},
              {"width", m.width},   {"height", m.height}, {"primary", m.primary},
              {"orientation", m.orientation}};
}

std::vector<MonitorEntry> to_monitor_entries(const std::vector<ScreenInfo>& screens) {
  std::vector<MonitorEntry> out;
  out.reserve(screens.size());
  for (const ScreenInfo& s : screens) {
    out.push_back({s.device, s.rect.x, s.rect.y, s.rect.width, s.rect.height, s.primary,
                   s.rect.height > s.rect.width ? "portrait" : "landscape"});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const MonitorEntry& a, const MonitorEntry& b) { return a.primary && !b.primary; });
  return out;
}

std::vector<MonitorEntry> list_monitors(Desktop& desktop) { return to_monitor_entries(desktop.screens()); }

std::vector<MonitorEntry> list_monitors() { return list_monitors(*open_desktop()); }

std::optional<MonitorEntry> find_monitor(Desktop& desktop, const std::string& device) {
  for (MonitorEntry& m : list_monitors(desktop)) {
    if (m.device == device) return std::move(m);
  }
  return std::nullopt;
}

std::optional<MonitorEntry> find_monitor(const std::string& device) { return find_monitor(*open_desktop(), device); }

std::optional<MonitorEntry> choose_screen(const std::string& selected,
                                          const std::optional<std::string>& dashboard_screen,
                                          const std::optional<std::vector<MonitorEntry>>& attached) {
  const std::vector<MonitorEntry> screens = attached ? *attached : list_monitors();
  const bool automatic = selected.empty();
  // Automatic is the dashboard's screen, looked up by name like an explicit choice, so the
  // two can never disagree about the same screen.
  const std::optional<std::string> wanted = automatic ? dashboard_screen : std::optional<std::string>(selected);
  if (wanted && !wanted->empty()) {
    for (const MonitorEntry& m : screens) {
      if (m.device == *wanted) return m;
    }
  }
  if (!automatic) {
    throw Error("The selected public display screen (" + selected +
                ") is not attached. Pick another screen on the Output page.");
  }
  if (screens.empty()) return std::nullopt;
  return screens.front();
}

std::optional<std::uint64_t> pick_window_for_pid(const std::vector<WindowInfo>& windows, std::int64_t pid) {
  std::optional<std::uint64_t> best;
  std::int64_t best_area = 0;
  for (const WindowInfo& w : windows) {
    if (!w.visible || w.pid != pid) continue;
    const std::int64_t area = std::int64_t{w.rect.width} * w.rect.height;
    if (area > best_area) {
      best = w.handle;
      best_area = area;
    }
  }
  return best;
}

std::optional<ScreenInfo> screen_for_rect(const Rect& window, const std::vector<ScreenInfo>& screens) {
  const ScreenInfo* best = nullptr;
  std::int64_t best_overlap = 0;
  for (const ScreenInfo& s : screens) {
    const std::int64_t o = overlap(window, s.rect);
    if (o > best_overlap) {
      best = &s;
      best_overlap = o;
    }
  }
  if (!best) {
    std::int64_t best_gap = std::numeric_limits<std::int64_t>::max();
    for (const ScreenInfo& s : screens) {
      const std::int64_t g = gap(window, s.rect);
      if (g < best_gap) {
        best = &s;
        best_gap = g;
      }
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

std::optional<std::uint64_t> window_for_pid(Desktop& desktop, std::int64_t pid) {
  return pick_window_for_pid(desktop.windows(), pid);
}

std::optional<std::uint64_t> window_for_pid(std::int64_t pid) { return window_for_pid(*open_desktop(), pid); }

std::optional<std::string> monitor_for_pid(Desktop& desktop, std::int64_t pid) {
  const std::optional<WindowInfo> w = window_of(desktop, pid);
  if (!w) return std::nullopt;
  std::vector<ScreenInfo> screens;
  try {
    screens = desktop.screens();
  } catch (const OsError&) {
    return std::nullopt;  // the window's screen cannot be read: no name, like a failed lookup
  }
  const std::optional<ScreenInfo> s = screen_for_rect(w->rect, screens);
  if (!s) return std::nullopt;
  return s->device;
}

std::optional<std::string> monitor_for_pid(std::int64_t pid) { return monitor_for_pid(*open_desktop(), pid); }

bool raise_window_for_pid(Desktop& desktop, std::int64_t pid) {
  const std::optional<std::uint64_t> w = window_for_pid(desktop, pid);
  return w && desktop.raise(*w);
}

bool raise_window_for_pid(std::int64_t pid) { return raise_window_for_pid(*open_desktop(), pid); }

bool minimize_window_for_pid(Desktop& desktop, std::int64_t pid) {
  const std::optional<std::uint64_t> w = window_for_pid(desktop, pid);
  return w && desktop.minimize(*w);
}

bool minimize_window_for_pid(std::int64_t pid) { return minimize_window_for_pid(*open_desktop(), pid); }

bool restore_window_for_pid(Desktop& desktop, std::int64_t pid) {
  const std::optional<std::uint64_t> w = window_for_pid(desktop, pid);
  return w && desktop.restore(*w);
}

bool restore_window_for_pid(std::int64_t pid) { return restore_window_for_pid(*open_desktop(), pid); }

bool attach_window_for_pid(Desktop& desktop, std::int64_t pid, std::uint64_t owner) {
  const std::optional<std::uint64_t> w = window_for_pid(desktop, pid);
  return w && desktop.set_owner(*w, owner);
}

bool attach_window_for_pid(std::int64_t pid, std::uint64_t owner) {
  return attach_window_for_pid(*open_desktop(), pid, owner);
}

}  // namespace velmora::platform
