#pragma once
// What keeps a page of the show (the public content display) or of a kiosk or offscreen shell
// from handing an address to the desktop (tel:, mailto:, any scheme that is not the page's own:
// no "Open xdg-open?" dialog over the page, no program started) and from raising a dialog of the
// browser's own over the page: the sign-in of HTTP authentication, a security key's, a device
// chooser, a payment sheet, the refusal of the developer tools' keys. Each is answered before it
// shows and the page's request gets its answer at once: by the browser's own settings where it
// has one, by a document-start script where it has none.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "shellctl/devtools_client.h"

namespace velmora::shellctl {

class DevToolsBrowser;

// Whether a frame loads `url` itself (http, https, about, data, blob, ...); a navigation to any
// other scheme is one the browser would hand to a program of the desktop.
bool page_scheme(const std::string& url);

// The folder of `user_data_dir` that holds the desktop stand-ins: the browser asks xdg-settings
// whether it handles a scheme itself, and hands nothing to the desktop when it does; here it is
// told it handles every scheme, and xdg-open and xdg-email open nothing.
std::filesystem::path desktop_stand_ins(const std::filesystem::path& user_data_dir);

// Sets up the profile folder `user_data_dir` before the browser starts, or with `refused` false
// takes the settings back (a folder used before by a refusing browser): no scheme of HTTP
// authentication (a 401 shows its own page instead of a sign-in dialog), the device choosers of
// USB, serial, HID and Bluetooth blocked (a request fails at once), and the desktop stand-ins.
// Answers the variables the browser's process runs with: PATH with the stand-ins first (none
// when not refused). Throws OsError when a file cannot be written.
std::map<std::string, std::string> refuse_desktop_and_prompts(const std::filesystem::path& user_data_dir,
                                                               bool refused);

// The engine's bits (its permission request set) of what a page asks for, as the "permission"
// events report them; a request the engine has no bit for reports 0.
inline constexpr std::uint32_t PERMISSION_CLIPBOARD = 1u << 5;
inline constexpr std::uint32_t PERMISSION_LOCAL_FONTS = 1u << 8;
inline constexpr std::uint32_t PERMISSION_GEOLOCATION = 1u << 9;
inline constexpr std::uint32_t PERMISSION_IDLE_DETECTION = 1u << 11;
inline constexpr std::uint32_t PERMISSION_MIDI_SYSEX = 1u << 13;
inline constexpr std::uint32_t PERMISSION_NOTIFICATIONS = 1u << 15;
inline constexpr std::uint32_t PERMISSION_STORAGE_ACCESS = 1u << 20;
inline constexpr std::uint32_t PERMISSION_WINDOW_MANAGEMENT = 1u << 22;

// A function expression of the page's own world, called as <script>(told, refusing): in its
// frame it reports through told(kind, requested) each request that the browser's prompt switch
// denies (kind "prompt" and the engine's bits); with `refusing` it also refuses at once what the
// browser would answer with a dialog of its own or leave waiting for a person (a security key's
// create and get, a payment sheet), reports those and the device choosers (which
// refuse_desktop_and_prompts blocks), and swallows the developer tools' keys (F12,
// Ctrl+Shift+I/J/C, Ctrl+U). Each replaced function is read-only where it stands, so the page
// cannot put the browser's own back.
std::string prompt_refusal_script();

// The log line of an address a page asked for that no program opened: {"type": its scheme,
// "url": the address of the frame that asked, "message": the address}, and how many more like
// it came in `interval` (0 for the first).
std::string scheme_refused_text(const Json& refusal, std::size_t more, std::chrono::milliseconds interval);
// The record scheme_refused_text and the repeat counting take, from Page.frameRequestedNavigation's
// address and the address of the frame that asked.
Json scheme_refusal(const std::string& url, const std::string& frame_url);

// The addresses of the frames of one browser, from Page.frameNavigated and Page.frameDetached
// of every session; a page that makes frames without end keeps at most a few hundred.
class FrameAddresses {
 public:
  // Follows one DevTools event.
  void follow(const std::string& method, const Json& params);
  // The address of frame `id`, empty when unknown.
  std::string url(const std::string& id) const;

 private:
  static constexpr std::size_t MAX_FRAMES = 256;
  std::map<std::string, std::string> urls_;
};

// Puts the refusals on the show's window that `browser` has just launched (on a profile that
// refuse_desktop_and_prompts set up), before its first page: the security key's requests go to a
// virtual environment that shows nothing, the refusal script runs in every frame, and every
// address a page asked for that no program opened is logged on "edge.browser_control" (a
// repeating one once with its count). Throws DevToolsError when Chromium refuses a step.
boost::asio::awaitable<void> refuse_show_prompts(DevToolsBrowser& browser);

}  // namespace velmora::shellctl
