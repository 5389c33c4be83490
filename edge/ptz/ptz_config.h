#pragma once
// How the PTZ deciders read their settings: tuning values once at construction (converted to
// numbers or truth values, a missing key is an error), operator values live on every call from
// the configuration snapshot current at that moment, so a dashboard change applies at once.
#include <string_view>

#include "core/config_source.h"
#include "core/json.h"

namespace velmora::ptz {

// A number from a mapping: numbers as they are, truth values as 1/0; anything else throws
// WrongTypeError, a missing key ConfigError.
double read_float(const Json& section, std::string_view key, std::string_view where);
// A truth value as Python's bool() gives it.
bool read_bool(const Json& section, std::string_view key, std::string_view where);

// One operator value read now.
double operator_float(const RawConfigSource& raw, std::string_view key);
bool operator_bool(const RawConfigSource& raw, std::string_view key);

}  // namespace velmora::ptz
