#include "body3d/settings_read.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/errors.h"

namespace velmora::body3d::settings {
namespace {

std::string trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

[[noreturn]] void not_a_number(const Json& value, const std::string& what, const char* kind) {
  throw ValueError("Tuning key '" + what + "' must be " + kind + ", found " + value.dump() +
                   ": fix the value in tuning.json");
}

}  // namespace

const Json& require(const Json& section, const std::string& key, const std::string& where) {
  if (!section.is_object()) {
    throw WrongTypeError("Tuning section '" + where + "' must be a mapping, found " +
                         std::string(section.type_name()));
  }
  auto it = section.find(key);
  if (it == section.end()) {
    throw ConfigError("Config key missing: '" + where + "." + key +
                      "' not found in the tuning file: add it to tuning.json");
  }
  return *it;
}

double to_float(const Json& value, const std::string& what) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    const std::string text = trimmed(value.get<std::string>());
    if (!text.empty()) {
      char* end = nullptr;
      errno = 0;
      const double v = std::strtod(text.c_str(), &end);
      if (end == text.c_str() + text.size() && errno == 0) return v;
    }
  }
  not_a_number(value, what, "a number");
}

std::int64_t to_int(const Json& value, const std::string& what) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double v = std::trunc(value.get<double>());
    if (std::isfinite(v) && std::fabs(v) < 9.0e18) return static_cast<std::int64_t>(v);
  } else if (value.is_string()) {
    const std::string text = trimmed(value.get<std::string>());
    if (!text.empty()) {
      char* end = nullptr;
      errno = 0;
      const long long v = std::strtoll(text.c_str(), &end, 10);
      if (end == text.c_str() + text.size() && errno == 0) return static_cast<std::int64_t>(v);
    }
  }
  not_a_number(value, what, "a whole number");
}

bool truth(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.get<std::int64_t>() != 0;
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() != 0;
  if (value.is_number_float()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get<std::string>().empty();
  return !value.empty();  // arrays and objects
}

}  // namespace velmora::body3d::settings
