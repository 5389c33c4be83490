#pragma once
// The server's window operations over its two window controllers: the content window's launch
// (which screen, which form, which scale, reuse of a running window, the dashboard moved out of
// a full-screen show's way) and refresh, and the dashboard window's launch, show and placement
// memory. All of it runs on the server's event loop and reads the settings at every call.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/monitors.h"
#include "server/server_context.h"

namespace velmora::server {

// What the content window's launch works out from the display settings for one start.
struct ContentPlan {
  std::string mode;  // "fullscreen", "windowed" or "off"
  std::optional<platform::MonitorEntry> screen;
  WindowStart start;
};

// The content window's start for `url` under the settings `raw`, on one of `attached` screens
// (`dashboard_screen`: the device the dashboard is on, for Automatic). Throws ValueError with the
// operator's text for a bad mode, resolution or window size, and choose_screen's error for a
// selected screen that is not attached. Pure: the launch calls it, tests drive it.
ContentPlan plan_content_window(const Json& raw, const std::string& url,
                                const std::optional<std::string>& dashboard_screen,
                                const std::vector<platform::MonitorEntry>& attached, double zoom_level);

// The device scale of an "hd" show on a screen: its shorter side over 1080, never below 1.0.
double hd_device_scale(int width, int height);

// The dashboard's start from the settings: the design size, and the remembered place when it is
// at least 400 by 300 (with its maximised or full-screen state).
WindowStart plan_dashboard_window(const Json& raw, const std::string& url, double zoom_level);

// The dashboard_window record for a window place, or none when it is not to be remembered
// (minimised: a parking state, not a place).
std::optional<Json> dashboard_place_record(const WindowPlace& place);

// The operations over ctx.content_ctrl and ctx.dashboard_ctrl. `list_screens` gives the
// attached screens at every launch (empty: platform::list_monitors); the placement memory looks
// at the dashboard every `placement_every`.
WindowOperations browser_window_operations(ServerContext& ctx,
                                           std::function<std::vector<platform::MonitorEntry>()> list_screens = {},
                                           std::chrono::milliseconds placement_every = std::chrono::seconds(5));

}  // namespace velmora::server
