#pragma once
// What keeps a page in the show's window (the public content display) from putting anything of
// its own over the show that only a mouse could close, and from writing to the kiosk's disk:
// printing is off for the window's whole browser, every JavaScript dialog (alert, confirm,
// prompt, the question before leaving a page) is answered at once and logged (a repeating one
// once with its count), and downloads are refused and logged. The operator's dashboard window
// does not carry it: its dialogs, printing and downloads stay the browser's own.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "shellctl/devtools_client.h"
#include "shellctl/logged_text.h"

namespace velmora::shellctl {

class DevToolsBrowser;

// How the program answers a dialog of `type` (Page.javascriptDialogOpening's "type"): an alert
// is acknowledged and a page may always leave ("beforeunload"); a question ("confirm",
// "prompt", and any other) is declined, so confirm() gives false and prompt() null.
bool accepts_dialog(const std::string& type);

// The log line of a dialog the program answered, from Page.javascriptDialogOpening's
// parameters: its type, the answer, the address of the page that asked and its text (both
// bounded).
std::string dialog_answered_text(const Json& dialog);
// The log line of a refused download, from Browser.downloadWillBegin's parameters.
std::string download_refused_text(const Json& download);

// Merges `value` at the path `keys` into the JSON file `file` (a profile's Preferences or its
// Local State; a file that is no JSON object starts afresh, as Chromium starts from it as from
// none), or takes the setting away when `value` is none; written (atomically) only when it
// changes. Throws OsError when the file cannot be written.
void merge_json_setting(const std::filesystem::path& file, const std::vector<std::string>& keys,
                        const std::optional<Json>& value);

// Turns printing on or off for every page of the browser that runs on the profile folder
// `user_data_dir` (the profile's "printing.enabled" preference, merged into its Preferences
// file before the browser starts): off, no road of a page's (window.print, execCommand('print'),
// a frame of any kind, the print keys) opens the print preview. Throws OsError when the file
// cannot be written.
void set_profile_printing(const std::filesystem::path& user_data_dir, bool enabled);

// Shows PDFs in the browser's own viewer, or not, for the browser that runs on `user_data_dir`
// (the profile's "plugins.always_open_pdf_externally", merged into its Preferences file before
// the browser starts). Not shown, a PDF is a download (which a guarded window refuses) and a
// frame that holds one shows the browser's placeholder: the viewer's print button and keys open
// the print preview whatever the printing preference says, and nothing closes that preview but
// a real Escape. Throws OsError when the file cannot be written.
void set_profile_pdf_viewer(const std::filesystem::path& user_data_dir, bool shown);

// The binding through which dialog_guard_script reports the dialogs it answered.
inline constexpr const char* DIALOG_BINDING = "__vqDialog";

// The document-start script that answers a frame's dialogs inside the page, before the browser
// is asked to draw one: alert() returns at once, confirm() gives false, prompt() null, and the
// page's own handlers of the question before leaving never run (leaving is always allowed).
// Each answer is reported as {"type", "message", "url"} through the DIALOG_BINDING binding,
// which the script takes away from the page.
std::string dialog_guard_script();

// The dialog a DIALOG_BINDING call reports, as {"type", "message", "url"}, or none. A page may
// call the binding itself (from a frame the script never ran in): only a report of the four
// kinds, with text fields, is taken.
std::optional<Json> dialog_report(const std::string& payload);

// The origin of `url` ("http://host:port"), which is what a page keeps when it changes its
// address's query or fragment; for an address without an authority (data:, about:) its scheme.
std::string page_origin(const std::string& url);

// Logs the dialogs a window answered: the first of a kind (its type and the origin of the page
// that asked) at once; the same kind again within `interval` of the last line is counted, and
// written as one line with its count when the interval ends. Runs on the event loop.
class DialogLog {
 public:
  // Writes one line: a dialog, and how many more like it were answered since the last line of
  // its kind (0 for the first). By default a warning on "edge.browser_control".
  using Writer = std::function<void(const Json& dialog, std::size_t more, std::chrono::milliseconds interval)>;
  explicit DialogLog(boost::asio::any_io_executor ex,
                     std::chrono::milliseconds interval = std::chrono::seconds(10), Writer write = nullptr);
  ~DialogLog();
  DialogLog(const DialogLog&) = delete;
  DialogLog& operator=(const DialogLog&) = delete;
  // One dialog answered, from Page.javascriptDialogOpening's parameters (or the script's report).
  void answered(const Json& dialog);

 private:
  // The kinds followed one by one; beyond them, new origins share one kind.
  static constexpr std::size_t MAX_KINDS = 32;
  struct State;
  std::shared_ptr<State> state_;
};

// Whether `url` is one of the operator's dashboard pages (the path "/kiosk", "/kiosk/" or one
// under "/ui/"), as the page scripts' DASHBOARD_PATH_TEST tells it.
bool dashboard_address(const std::string& url);

// The document-start script that replaces window.print and execCommand('print') in its frame
// with ones that open nothing; the page cannot put the engine's own back. With `dashboard_prints`, print keeps
// working where the top page is the dashboard (a frame of another site cannot tell, and does
// not print).
std::string print_guard_script(bool dashboard_prints);

// Puts the guard on the window `browser` has just launched (on a profile that
// set_profile_printing turned printing off for, and set_profile_pdf_viewer the viewer), before
// its first page: the print and dialog scripts in every frame, downloads refused, every file
// chooser cancelled before it opens, every dialog the scripts miss answered over DevTools; dialogs and downloads logged on "edge.browser_control". Throws DevToolsError when
// Chromium refuses a step.
boost::asio::awaitable<void> guard_show_window(DevToolsBrowser& browser);

}  // namespace velmora::shellctl
