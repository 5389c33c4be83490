#pragma once
// Reading the metric 3D body's tuning sections: strict key lookup (a missing key is a
// ConfigError naming it) and the conversions the tuning file allows - a number or numeric text
// for a float, truncation toward zero for an integer, and the usual truth value for a switch.
#include <cstdint>
#include <string>

#include "core/json.h"

namespace velmora::body3d::settings {

// section[key]; ConfigError "Config key missing: '<where>.<key>' ..." when absent, WrongTypeError
// when section is not a mapping. `where` is the dotted path of the section ("body_3d.smoothing").
const Json& require(const Json& section, const std::string& key, const std::string& where);

// A number, or text holding one (" 250 " reads as 250.0). Anything else: ValueError naming `what`.
double to_float(const Json& value, const std::string& what);

// A number truncated toward zero (5.9 reads as 5), or text holding a whole number.
std::int64_t to_int(const Json& value, const std::string& what);

// false for false, null, 0, "" and empty lists or mappings; true otherwise.
bool truth(const Json& value);

inline double require_float(const Json& section, const std::string& key, const std::string& where) {
  return to_float(require(section, key, where), where + "." + key);
}
inline std::int64_t require_int(const Json& section, const std::string& key, const std::string& where) {
  return to_int(require(section, key, where), where + "." + key);
}
inline bool require_truth(const Json& section, const std::string& key, const std::string& where) {
  return truth(require(section, key, where));
}

}  // namespace velmora::body3d::settings
