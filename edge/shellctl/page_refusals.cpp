#include "shellctl/page_refusals.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

#include <boost/asio/this_coro.hpp>

#include "core/atomic_file.h"
#include "core/logging.h"
#include "shellctl/devtools_browser.h"
#include "shellctl/logged_text.h"
#include "shellctl/show_guard.h"

namespace velmora::shellctl {
namespace fs = std::filesystem;

namespace {

const Logger& log() {
  static const Logger logger = get_logger("edge.browser_control");
  return logger;
}

// Lower-cased, so "MAILTO:x" and "mailto:x" both give "mailto". Text without a colon gives an
// empty scheme, which page_scheme counts as foreign. The cast to unsigned char matters because
// tolower is undefined for negative char values.
std::string scheme_of(const std::string& url) {
  const auto colon = url.find(':');
  if (colon == std::string::npos) return "";
  std::string scheme = url.substr(0, colon);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme;
}

// The device choosers' content settings: 2 blocks them, so a request fails without a chooser.
constexpr std::array<const char*, 4> CHOOSER_SETTINGS = {"usb_guard", "serial_guard", "hid_guard", "bluetooth_guard"};

// The script ignores its arguments, so every scheme gets the same answer.
const char* const ANSWERS_YES = R"(#!/bin/sh
# The browser asks whether it is the desktop's handler of a scheme; it is told it is, and then
# hands the page's address to no program.
echo yes
)";

const char* const OPENS_NOTHING = R"(#!/bin/sh
# A page's address is opened by no program of the desktop.
exit 0
)";

void write_stand_in(const fs::path& file, const char* text) {
  write_file_atomic(file, text);
  fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

}  // namespace

// The whole scheme must match an entry: "https" passes, "httpsx" does not. In refuse_show_prompts
// the answer only decides what is logged, so adding a scheme here silences its line without
// letting the address through to a program.
bool page_scheme(const std::string& url) {
  static const char* const OWN[] = {"http", "https", "about", "data", "blob", "filesystem", "javascript",
                                    "ws",   "wss",   "file",  "chrome", "chrome-error", "chrome-extension",
                                    "devtools"};
  const std::string scheme = scheme_of(url);
  for (const char* own : OWN) {
    if (scheme == own) return true;
  }
  return false;
}

fs::path desktop_stand_ins(const fs::path& user_data_dir) { return user_data_dir / "desktop_stand_ins"; }

std::map<std::string, std::string> refuse_desktop_and_prompts(const fs::path& user_data_dir, bool refused) {
  // An empty list of schemes: the browser answers no 401 with a sign-in of its own.
  merge_json_setting(user_data_dir / "Local State", {"auth", "schemes"},
                     refused ? std::optional<Json>(Json("")) : std::nullopt);
  // Each setting is merged on its own, so other content settings in the profile survive. With
  // `refused` false the key is erased rather than set to another value, which leaves the browser
  // its default.
  for (const char* setting : CHOOSER_SETTINGS) {
    merge_json_setting(user_data_dir / "Default" / "Preferences",
                       {"profile", "default_content_setting_values", setting},
                       refused ? std::optional<Json>(Json(2)) : std::nullopt);
  }
  const fs::path stand_ins = desktop_stand_ins(user_data_dir);
  if (!refused) {
    std::error_code ignored;
    fs::remove_all(stand_ins, ignored);
    return {};
  }
  fs::create_directories(stand_ins);
  write_stand_in(stand_ins / "xdg-settings", ANSWERS_YES);
  write_stand_in(stand_ins / "xdg-open", OPENS_NOTHING);
  write_stand_in(stand_ins / "xdg-email", OPENS_NOTHING);
  // One probe stands for all three files, as they share a folder and a mode. A failure is only
  // logged; the settings above still hold and the browser can start.
  if (::access((stand_ins / "xdg-settings").c_str(), X_OK) != 0) {
    // A folder on a file system mounted without the right to run programs: the browser then
    // asks the real desktop, and a page's tel: or mailto: brings its question over the page.
    log()->warn("The desktop stand-ins in {} cannot run (is the folder on a file system mounted noexec?): a page's "
                "tel: or mailto: address may bring the browser's question over the page",
                stand_ins.string());
  }
  const char* path = std::getenv("PATH");
  return {{"PATH", stand_ins.string() + ":" + (path && *path ? path : "/usr/local/bin:/usr/bin:/bin")}};
}

// `replace` skips functions this browser lacks and calls `told` before anything else. It then
// either answers with a rejected promise, as the real function would fail, or calls the original
// with the page's own `this` and arguments. The bits are spliced in as decimal numbers, so
// PERMISSION_CLIPBOARD (1 << 5) appears as 32. The text ends as an uncalled function expression:
// the caller must append the argument list.
std::string prompt_refusal_script() {
  return std::string(R"((function (told, refusing) {
  const replace = (holder, name, kind, bits, refuse) => {
    const own = holder && holder[name];
    if (typeof own !== 'function') return;
    const guarded = {[name](...args) {
      told(kind, bits);
      return refuse ? Promise.reject(new DOMException(name + ' refused by the kiosk', 'NotAllowedError'))
                    : own.apply(this, args);
    }}[name];
    try { Object.defineProperty(holder, name, {value: guarded, writable: false, configurable: false}); } catch (e) {}
  };
  const proto = (name) => window[name] && window[name].prototype;
  if (refusing) {
    // The browser would show its own dialog, or wait for a person: refused here.
    replace(proto('CredentialsContainer'), 'create', 'prompt', 0, true);
    replace(proto('CredentialsContainer'), 'get', 'prompt', 0, true);
    replace(proto('PaymentRequest'), 'show', 'prompt', 0, true);
    // The browser refuses these itself (its choosers are blocked): reported, then asked, so the
    // page gets the browser's own answer.
    replace(proto('USB'), 'requestDevice', 'prompt', 0, false);
    replace(proto('Serial'), 'requestPort', 'prompt', 0, false);
    replace(proto('HID'), 'requestDevice', 'prompt', 0, false);
    replace(proto('Bluetooth'), 'requestDevice', 'prompt', 0, false);
  }
  // The browser's prompt switch denies these: reported, then asked.
  replace(proto('Navigator'), 'requestMIDIAccess', 'prompt', )") + std::to_string(PERMISSION_MIDI_SYSEX) + R"(, false);
  replace(proto('Clipboard'), 'read', 'prompt', )" + std::to_string(PERMISSION_CLIPBOARD) + R"(, false);
  replace(proto('Clipboard'), 'readText', 'prompt', )" + std::to_string(PERMISSION_CLIPBOARD) + R"(, false);
  replace(window, 'getScreenDetails', 'prompt', )" + std::to_string(PERMISSION_WINDOW_MANAGEMENT) + R"(, false);
  replace(window, 'queryLocalFonts', 'prompt', )" + std::to_string(PERMISSION_LOCAL_FONTS) + R"(, false);
  replace(window.IdleDetector, 'requestPermission', 'prompt', )" + std::to_string(PERMISSION_IDLE_DETECTION) + R"(, false);
  replace(proto('Document'), 'requestStorageAccess', 'prompt', )" + std::to_string(PERMISSION_STORAGE_ACCESS) + R"(, false);
  replace(proto('PushManager'), 'subscribe', 'prompt', )" + std::to_string(PERMISSION_NOTIFICATIONS) + R"(, false);
  // The developer tools' keys open nothing: a kiosk's browser would answer them with a dialog
  // that says they are not allowed. The first listener of the window sees every key first.
  if (refusing) addEventListener('keydown', (e) => {
    const k = String(e.key || '').toUpperCase();
    if (k === 'F12' || (e.ctrlKey && e.shiftKey && (k === 'I' || k === 'J' || k === 'C')) ||
        (e.ctrlKey && !e.shiftKey && k === 'U')) {
      e.preventDefault();
    }
  }, true);
}))";
}

// The fields are named like a page dialog's, because DialogLog groups by "type" and the origin of
// "url". Two different tel: numbers asked for from one origin therefore count as one kind.
Json scheme_refusal(const std::string& url, const std::string& frame_url) {
  return Json{{"type", scheme_of(url)}, {"url", frame_url}, {"message", url}};
}

// Both addresses come from the page, so each is cut by bounded. The interval is turned into
// fractional seconds: 10000 ms prints as "10 s", 1500 ms as "1.5 s".
std::string scheme_refused_text(const Json& refusal, std::size_t more, std::chrono::milliseconds interval) {
  std::string text = "Address of the page opened by no program: " + bounded(refusal.value("message", "")) +
                     " (asked by " + bounded(refusal.value("url", "")) + ")";
  if (more > 0) {
    text += fmt::format("; {} more like it in the last {:g} s", more, std::chrono::duration<double>(interval).count());
  }
  return text;
}

void FrameAddresses::follow(const std::string& method, const Json& params) {
  if (method == "Page.frameNavigated") {
    const Json& frame = params.value("frame", Json::object());
    const std::string id = frame.value("id", "");
    if (id.empty()) return;
    // A new frame arriving when 256 are held empties the whole map first; a known frame just
    // updates its entry. Forgotten frames answer an empty address until they navigate again.
    if (urls_.size() >= MAX_FRAMES && !urls_.contains(id)) urls_.clear();
    urls_[id] = frame.value("url", "");
  } else if (method == "Page.frameDetached" && params.value("reason", "") != "swap") {
    urls_.erase(params.value("frameId", ""));
  }
}

std::string FrameAddresses::url(const std::string& id) const {
  const auto it = urls_.find(id);
  return it == urls_.end() ? std::string() : it->second;
}

// The browser must be launched already, since its client is dereferenced at once. The handler is
// added before the first call to the browser, so events that arrive during the later steps are
// seen too.
boost::asio::awaitable<void> refuse_show_prompts(DevToolsBrowser& browser) {
  DevToolsClient& client = *browser.client();
  const auto ex = co_await boost::asio::this_coro::executor;
  // The first refusal of a kind is written at once and repeats are held for 10 seconds: five in a
  // row give one line, then one with "4 more". The writer is passed in because DialogLog's default
  // one words its lines for page dialogs.
  auto refused = std::make_shared<DialogLog>(ex, std::chrono::seconds(10),
                                             [](const Json& refusal, std::size_t more, std::chrono::milliseconds every) {
                                               log()->warn("{}", scheme_refused_text(refusal, more, every));
                                             });
  auto frames = std::make_shared<FrameAddresses>();
  // The events reach this handler, owned by the client, for as long as the client lives.
  client.add_event_handler([refused, frames](const std::string& method, const Json& params, const std::string&) {
    // Runs ahead of the filter below, which drops the very events that keep the frame addresses
    // current.
    frames->follow(method, params);
    if (method != "Page.frameRequestedNavigation") return;
    const std::string url = params.value("url", "");
    if (page_scheme(url)) return;
    refused->answered(scheme_refusal(url, frames->url(params.value("frameId", ""))));
  });
  // A security key's requests that the script misses meet a virtual environment without
  // authenticators, which draws nothing.
  std::string missing;
  try {
    Json no_ui{{"enableUI", false}};
    co_await client.call("WebAuthn.enable", std::move(no_ui), browser.session_id());
  } catch (const DevToolsError& e) {
    missing = e.what();  // a browser without the environment: the script's refusal stands alone
  }
  if (!missing.empty()) log()->warn("No virtual environment for security keys: {}", missing);
  // The empty `told` discards the script's reports, so here the functions it merely reports behave
  // as before; `true` turns on the refusals and the key handling. An error from this step reaches
  // the caller, unlike the one caught above.
  co_await browser.add_init_script(prompt_refusal_script() + "(() => {}, true);");
}

}  // namespace velmora::shellctl
