#pragma once
// Screens and the windows of the processes the program starts: which screens are attached
// and where (list_monitors, find_monitor), which screen the content display opens on
// (choose_screen, the whole rule), and the main window of a process: its screen, raising,
// minimising and restoring it. Free functions without state, synchronous on the caller's
// thread; every call asks the desktop anew. Each has an overload taking the Desktop, which
// is what the tests drive; the plain form opens the session's desktop for the one call.
// Without a display there is nothing: an empty list, no window, no screen name, false.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "platform/desktop.h"

namespace velmora::platform {

// One attached screen. `device` is its identity (the operator setting public_display_monitor
// stores it; every comparison is exact text). x, y, width, height: the full rectangle in
// virtual-desktop pixels, the primary at (0, 0), screens left of or above it negative.
struct MonitorEntry {
  std::string device;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool primary = false;
  std::string orientation;  // "portrait" when taller than wide, else "landscape"

  bool operator==(const MonitorEntry&) const = default;
};

// {"device", "x", "y", "width", "height", "primary", "orientation"} in that order.
Json to_json(const MonitorEntry& m);

// The entries for the screens a desktop reports: orientation from the rectangle, primary
// first, the others in the reported order.
std::vector<MonitorEntry> to_monitor_entries(const std::vector<ScreenInfo>& screens);

std::vector<MonitorEntry> list_monitors(Desktop& desktop);
std::vector<MonitorEntry> list_monitors();

std::optional<MonitorEntry> find_monitor(Desktop& desktop, const std::string& device);
std::optional<MonitorEntry> find_monitor(const std::string& device);

// The screen the content display opens on. `selected` is the operator's choice, empty for
// Automatic; Automatic looks for `dashboard_screen` (the device the dashboard window is on)
// and falls back to the first entry (the primary), none when nothing is attached. An explicit
// choice that is not attached throws Error with a text for the operator; it is never replaced
// by another screen. `attached` none: the current list_monitors().
std::optional<MonitorEntry> choose_screen(const std::string& selected,
                                          const std::optional<std::string>& dashboard_screen,
                                          const std::optional<std::vector<MonitorEntry>>& attached = std::nullopt);

// The biggest visible window that the process owns (browsers own tooltips and shadows besides
// their real window). Strictly bigger wins, so of equal ones the first listed stays; a window
// of zero area is never chosen.
std::optional<std::uint64_t> pick_window_for_pid(const std::vector<WindowInfo>& windows, std::int64_t pid);

// The screen a window rectangle is on: the one it overlaps most, else (on no screen at all)
// the nearest one; none when there are no screens. No corner test: a maximised window
// overhangs its screen by a few pixels.
std::optional<ScreenInfo> screen_for_rect(const Rect& window, const std::vector<ScreenInfo>& screens);

std::optional<std::uint64_t> window_for_pid(Desktop& desktop, std::int64_t pid);
std::optional<std::uint64_t> window_for_pid(std::int64_t pid);

// The device name of the screen the process's window is on, or none.
std::optional<std::string> monitor_for_pid(Desktop& desktop, std::int64_t pid);
std::optional<std::string> monitor_for_pid(std::int64_t pid);

// One attempt each, judged only by the state read back afterwards; false when the process
// has no window. `attach` makes the process's window belong to the window `owner` (a dialog of
// another program kept above the window it was opened for).
bool raise_window_for_pid(Desktop& desktop, std::int64_t pid);
bool raise_window_for_pid(std::int64_t pid);
bool minimize_window_for_pid(Desktop& desktop, std::int64_t pid);
bool minimize_window_for_pid(std::int64_t pid);
bool restore_window_for_pid(Desktop& desktop, std::int64_t pid);
bool restore_window_for_pid(std::int64_t pid);
bool attach_window_for_pid(Desktop& desktop, std::int64_t pid, std::uint64_t owner);
bool attach_window_for_pid(std::int64_t pid, std::uint64_t owner);

}  // namespace velmora::platform
