#pragma once
// What keeps a page in the show's window (the public content display) from putting anything of
// its own over the show that only a mouse could close, and from writing to the kiosk's disk:
// every JavaScript dialog (alert, confirm, prompt, the question before leaving a page) is
// answered at once by the program and logged, window.print does nothing in any frame, and
// downloads are refused and logged. The operator's dashboard window does not carry it: its
// dialogs, printing and downloads stay the browser's own.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "shellctl/devtools_client.h"

namespace velmora::shellctl {

class DevToolsBrowser;

// How the program answers a dialog of `type` (Page.javascriptDialogOpening's "type"): an alert
// is acknowledged and a page may always leave ("beforeunload"); a question ("confirm",
// "prompt", and any other) is declined, so confirm() gives false and prompt() null.
bool accepts_dialog(const std::string& type);

// The log line of a dialog the program answered, from Page.javascriptDialogOpening's
// parameters: its type, the answer, the address of the page that asked and its text.
std::string dialog_answered_text(const Json& dialog);
// The log line of a refused download, from Browser.downloadWillBegin's parameters.
std::string download_refused_text(const Json& download);

// Whether `url` is one of the operator's dashboard pages (the path "/kiosk", "/kiosk/" or one
// under "/ui/"), as the page scripts' DASHBOARD_PATH_TEST tells it.
bool dashboard_address(const std::string& url);

// The document-start script that replaces window.print in its frame with one that opens
// nothing; the page cannot put the engine's own back. With `dashboard_prints`, print keeps
// working where the top page is the dashboard (a frame of another site cannot tell, and does
// not print).
std::string print_guard_script(bool dashboard_prints);

// Puts the guard on the window `browser` has just launched, before its first page: the print
// script in every frame, downloads refused, every dialog answered; each dialog and download
// logged once on "edge.browser_control". Throws DevToolsError when Chromium refuses a step.
boost::asio::awaitable<void> guard_show_window(DevToolsBrowser& browser);

}  // namespace velmora::shellctl
