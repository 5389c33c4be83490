/*
 * Turns the argument list into ShellOptions in two passes. The first sorts the arguments: known
 * names go into a map as raw text, other switches to the engine's list unless refused. The second
 * takes the values from the map, converts and checks them, and overwrites the defaults. A failure
 * writes its reason to err and returns no options; a bad number gets there as a BadNumber thrown
 * by integer() or real(), so the first one found ends the parse.
 */
#include "options.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <map>
#include <ostream>

namespace velmora::shell {
namespace {

// Switches that would open a debugging endpoint or move the profile; never handed on.
bool refused_engine_switch(const std::string& name) {
  static const char* const refused[] = {"remote-debugging-port", "remote-debugging-pipe", "remote-debugging-address",
                                        "remote-allow-origins", "auto-open-devtools-for-tabs", "user-data-dir"};
  // The name arrives without dashes or value and must match exactly, case included.
  for (const char* r : refused) {
    if (name == r) return true;
  }
  return false;
}

// Carries the switch and its raw text to the error line in parse_options. It does not derive from
// std::exception, so it needs its own catch.
struct BadNumber {
  std::string name, value;
};

// Decimal conversion in the C library's manner: leading white space and a sign, digits up to the
// first character that is no digit ("800px" gives 800). A value that does not begin with a
// number, or whose number does not fit, is refused.
long long integer(const std::string& name, const std::string& value, long long lo, long long hi) {
  const char* begin = value.c_str();
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success; a leftover ERANGE would
  // refuse a good value.
  errno = 0;
  const long long v = std::strtoll(begin, &end, 10);
  if (end == begin || errno == ERANGE || v < lo || v > hi) throw BadNumber{name, value};
  return v;
}

double real(const std::string& name, const std::string& value) {
  const char* begin = value.c_str();
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(begin, &end);
  // strtod accepts the text "nan"; NaN is the one value unequal to itself, so the last test
  // refuses it.
  if (end == begin || errno == ERANGE || !(v == v)) throw BadNumber{name, value};
  return v;
}

// Four integers separated by commas, white space allowed before each; rest ignored.
bool scan_placement(const std::string& value, int out[4]) {
  // "10, 20,800,600" gives 10, 20, 800 and 600. "10 ,20,800,600" fails, as p then stands on the
  // space and not on the comma; "10,20,800" fails at the fourth round, where p is at the
  // terminator.
  const char* p = value.c_str();
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (*p != ',') return false;
      ++p;
    }
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(p, &end, 10);
    // long can be wider than int, so the range is checked before the cast narrows it.
    if (end == p || errno == ERANGE || v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
      return false;
    }
    out[i] = static_cast<int>(v);
    p = end;
  }
  return true;
}

}  // namespace

const char* mode_name(ShellMode m) {
  switch (m) {
    case ShellMode::window: return "window";
    case ShellMode::kiosk: return "kiosk";
    case ShellMode::offscreen: return "offscreen";
  }
  // Reached just for a value outside the enumerators.
  return "offscreen";
}

std::optional<ShellOptions> parse_options(const std::vector<std::string>& args, std::ostream& err) {
  std::map<std::string, std::string> sw;  // the last value of each switch wins
  ShellOptions o;
  static const char* const ours[] = {"mode", "url", "cache", "width", "height", "x", "y", "placement", "shot",
                                     "scale", "state", "fps", "sender", "parent-pid", "seconds", "app-id",
                                     "relaunch-cmd", "relaunch-name", "relaunch-icon"};
  for (const auto& a : args) {
    if (a.size() < 3 || a.compare(0, 2, "--") != 0) continue;  // not a switch
    const auto eq = a.find('=');
    const std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    const std::string value = eq == std::string::npos ? "" : a.substr(eq + 1);
    bool own = false;
    for (const char* s : ours) own = own || name == s;
    if (own) sw[name] = value;
    else if (!refused_engine_switch(name)) o.engine_switches.push_back(a);
  }
  const auto has = [&](const char* n) { return sw.count(n) > 0; };

  if (has("mode")) {
    const std::string& m = sw["mode"];
    if (m == "window") o.mode = ShellMode::window;
    else if (m == "kiosk") o.mode = ShellMode::kiosk;
    else if (m == "offscreen") o.mode = ShellMode::offscreen;
    else {
      err << "bad --mode=" << m << "\n";
      return std::nullopt;
    }
  }
  const std::pair<const char*, std::string*> texts[] = {
      {"url", &o.url},       {"cache", &o.cache},           {"sender", &o.sender},
      {"state", &o.state},   {"app-id", &o.app_id},         {"relaunch-cmd", &o.relaunch_cmd},
      {"relaunch-name", &o.relaunch_name}, {"relaunch-icon", &o.relaunch_icon}};
  for (const auto& [name, field] : texts) {
    // A switch given with an empty value counts as given: "--state=" replaces the default "normal"
    // with empty text.
    if (has(name)) *field = sw[name];
  }
  constexpr long long INT_LO = std::numeric_limits<int>::min(), INT_HI = std::numeric_limits<int>::max();
  try {
    if (has("width")) o.width = static_cast<int>(integer("width", sw["width"], INT_LO, INT_HI));
    if (has("height")) o.height = static_cast<int>(integer("height", sw["height"], INT_LO, INT_HI));
    // One without the other is ignored, and its value is not even checked.
    if (has("x") && has("y")) {
      o.x = static_cast<int>(integer("x", sw["x"], INT_LO, INT_HI));
      o.y = static_cast<int>(integer("y", sw["y"], INT_LO, INT_HI));
      o.has_position = true;
    }
    if (has("placement")) {
      int p[4];
      // Width and height must be positive, while left and top may be negative.
      if (!scan_placement(sw["placement"], p) || p[2] <= 0 || p[3] <= 0) {
        err << "bad --placement=" << sw["placement"] << " (want left,top,width,height)\n";
        return std::nullopt;
      }
      o.left = p[0], o.top = p[1], o.placement_width = p[2], o.placement_height = p[3];
      o.has_placement = true;
    }
    // Presence alone decides; the value is not looked at.
    o.shot = has("shot");
    if (has("scale")) o.scale = real("scale", sw["scale"]);
    if (has("fps")) o.fps = static_cast<int>(integer("fps", sw["fps"], INT_LO, INT_HI));
    if (has("seconds")) o.seconds = static_cast<int>(integer("seconds", sw["seconds"], INT_LO, INT_HI));
    if (has("parent-pid")) {
      // The bounds are those of uint32, so the cast loses nothing and "-1" is refused instead of
      // wrapping.
      o.parent_pid = static_cast<std::uint32_t>(integer("parent-pid", sw["parent-pid"], 0, 0xFFFFFFFFLL));
    }
  } catch (const BadNumber& b) {
    err << "bad --" << b.name << "=" << b.value << " (want a number)\n";
    return std::nullopt;
  }
  // Tested on the text, so "--url=" counts as missing too. Coming last, it lets a bad value be
  // reported ahead of the usage line.
  if (o.url.empty() || o.cache.empty()) {
    err << USAGE << "\n";
    return std::nullopt;
  }
  return o;
}

}  // namespace velmora::shell
