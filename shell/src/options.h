#pragma once
// velmora-shell's command line: every switch is written --name=value (a switch without a value
// is present with an empty value); anything that is not one of ours is handed to the browser
// engine, except the switches that would open a debugging endpoint.
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace velmora::shell {

enum class ShellMode { window, kiosk, offscreen };
const char* mode_name(ShellMode m);

struct ShellOptions {
  ShellMode mode = ShellMode::offscreen;
  std::string url;    // required: the page loaded at start
  std::string cache;  // required: the engine's cache folder (profile and log)
  int width = 1920, height = 1080;
  int x = 0, y = 0;
  bool has_position = false;  // both --x and --y were given
  int left = 0, top = 0, placement_width = 0, placement_height = 0;
  bool has_placement = false;
  bool shot = false;
  double scale = 0;  // above 0: forced device scale
  std::string state = "normal";
  int fps = 60;
  std::string sender = "Velmora";
  std::uint32_t parent_pid = 0;
  int seconds = 0;
  std::string app_id, relaunch_cmd, relaunch_name, relaunch_icon;
  std::vector<std::string> engine_switches;  // switches that are not ours, in order
};

inline constexpr const char* USAGE =
    "usage: velmora-shell --mode=window|kiosk|offscreen --url=<page> --cache=<dir> [--x= --y=] "
    "[--width= --height=] [--placement=l,t,w,h] [--shot] [--scale=] [--state=] [--fps=] [--sender=] "
    "[--parent-pid=] [--seconds=]";

// Reads `args` (without the program name). None when start-up must end with exit code 1; the
// reason is already written to `err` as one line.
std::optional<ShellOptions> parse_options(const std::vector<std::string>& args, std::ostream& err);

}  // namespace velmora::shell
