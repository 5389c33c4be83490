#pragma once
// The operator's control routes of the web server: window control, the kiosk settings write,
// manual PTZ, the help pages, the camera routes, the Output page and the GPU body backend
// download. Each group has one setup function that the program's assembly (edge/main) calls
// where the route table lists the group; every handler runs on the event loop and reads the
// current pipeline at call time, so a capture-mode rebuild never leaves a route on the old one.
//
// The seams below are what the routes need of other parts that a test replaces (the theme
// package loader, the camera system, the operating system's browser opener); the defaults are
// this machine's.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "camera/camera.h"
#include "camera/detection.h"
#include "camera/modes.h"
#include "core/json.h"
#include "customer/theme_package.h"
#include "platform/monitors.h"
#include "server/server_context.h"

namespace velmora::api {

using server::ServerContext;
namespace http = server::http;

// ---- Window routes (three groups, for their places in the route table) ----
// POST /api/kiosk/launch: the show on the content window.
void setup_launch_route(ServerContext& ctx);
// POST /api/kiosk/exit and /api/kiosk/show: back to the dashboard (also what a second start of
// the same install asks for before it exits quietly).
void setup_exit_show_routes(ServerContext& ctx);
// POST /api/browser/minimize (the dashboard) and /api/browser/show (the content window).
void setup_browser_routes(ServerContext& ctx);

// ---- The kiosk settings write: POST /api/kiosk/config ----

// A theme package as the loader gives it. The loader throws FileNotFoundError for a missing
// package or file and ValueError for an invalid id or a schema violation (the customer files'
// ThemeNotFound and ThemeInvalid are those).
using ThemeBundle = customer::ThemePackage;
using ThemeLoader = std::function<ThemeBundle(const std::string& theme_id)>;

// The lowest and highest cursor scale the settings write accepts.
inline constexpr double CURSOR_SCALE_MIN = 0.25;
inline constexpr double CURSOR_SCALE_MAX = 4.0;

// The 24 keys a request may carry, in the order they are written.
const std::vector<std::string>& kiosk_config_keys();

// Checks every value of a kiosk settings request (all of them, before anything is written):
// the refusal {status, body} of the first bad one, or none. `probe` answers whether the GPU
// body backend can run here (asked only for "rtmw"). A loaded theme is stored in `theme`.
struct Refusal {
  int status = 400;
  Json body;
};
std::optional<Refusal> check_kiosk_config(const Json& body, const ThemeLoader& load_theme,
                                          const std::function<std::pair<bool, std::string>()>& probe,
                                          std::optional<ThemeBundle>& theme);

void setup_kiosk_config_route(ServerContext& ctx, ThemeLoader load_theme);

// ---- Manual PTZ: POST /api/ptz/home, aim, center, velocity, zoom, resume ----
void setup_ptz_routes(ServerContext& ctx);

// ---- Help: POST /api/help ----
// The online manual (its pages are addressed by fragment: HELP_URL + "#/" + page) and the named
// help sites.
inline constexpr const char* HELP_URL = "https://help.velmora.app/";
inline constexpr const char* HELP_RESOURCES_URL = "https://velmora.app/support";
// Opens an address in the operator's default browser (the route does not look at the result).
using BrowserOpener = std::function<void(const std::string& url)>;
// xdg-open through the platform's child-process utility (an argument vector, never a shell),
// reaped on the event loop (its pidfd), so an xdg-open that stays holds no thread.
BrowserOpener xdg_open_opener(boost::asio::any_io_executor loop);
void setup_help_route(ServerContext& ctx, BrowserOpener open);

// ---- Camera routes: GET /api/camera/status; detect, reopen, formats, mode, set-up metrics ----
void setup_camera_status_route(ServerContext& ctx);
struct CameraServices {
  std::function<std::vector<camera::Camera>()> enumerate;
  std::function<std::vector<camera::CameraMode>(int index, const std::string& key)> list_modes;
  std::function<camera::DetectionResult(std::optional<std::int64_t> preferred_index, std::int64_t width,
                                        std::int64_t height, double fps, const std::string& preferred_device)>
      detect;
};
// The camera system; in the bench build with VELMORA_CAMERA_FILE set, that file's listing.
CameraServices system_camera_services();
// `file` listed as the one camera (index 0) with the one mode it delivers (its size and whole
// rate as read), so a refusal of its size is mended from the Input page as a camera's is.
CameraServices file_camera_services(const std::string& file, CameraServices base);
// The camera listing with each camera's modes (blocking: the worker pool only).
Json cameras_with_modes(const CameraServices& cams, const Json& camera_section);
void setup_camera_routes(ServerContext& ctx, CameraServices cams);

// ---- The Output page: GET /api/output/status, POST /api/output/config, /refresh ----
struct OutputServices {
  std::function<std::vector<platform::MonitorEntry>()> list_monitors;  // the attached screens
  // Points an open content window at the content address again: true when one was there and
  // was pointed; none leaves the content window out of the refresh.
  std::function<Task<bool>()> refresh_content;
};
OutputServices system_output_services();
void setup_output_routes(ServerContext& ctx, OutputServices services);

}  // namespace velmora::api
