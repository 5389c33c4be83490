#pragma once
// The error message box of start-up failures. Windows shows a modal box without an owner window
// (MB_ICONERROR with OK, type 16) and waits until it is closed; Linux has no such system
// dialog for a program started without a desktop session, so there the text goes to the log
// (console and whatever sinks are attached), which is where a Linux operator looks.
#include <string>

namespace velmora::launcher {

// Shows the box (or its stand-in) and returns when it was closed. Throws nothing.
void show_error_box(const std::string& caption, const std::string& text) noexcept;

}  // namespace velmora::launcher
