#include "ptz/ptz_config.h"

#include "settings/config.h"

namespace velmora::ptz {

double read_float(const Json& section, std::string_view key, std::string_view where) {
  const Json& v = json_at(section, key, where);
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  throw WrongTypeError("PTZ setting '" + std::string(key) + "' must be a number, found " + v.type_name() +
                       (where.empty() ? std::string() : " in " + std::string(where)));
}

bool read_bool(const Json& section, std::string_view key, std::string_view where) {
  return settings::json_truthy(json_at(section, key, where));
}

double operator_float(const RawConfigSource& raw, std::string_view key) {
  return read_float(*raw(), key, "the operator settings");
}

bool operator_bool(const RawConfigSource& raw, std::string_view key) {
  return read_bool(*raw(), key, "the operator settings");
}

}  // namespace velmora::ptz
