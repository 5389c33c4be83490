/*
 * Builds Python-style text by walking the JSON value recursively: strings and object keys go
 * through server::quoted_literal, floating-point numbers through printed_number, and the finished
 * text is shortened last.
 */
#include "api/printed.h"

#include <cmath>

#include "core/text.h"
#include "server/picture_streams.h"

namespace velmora::api {

std::string printed_number(double value) {
  // Non-finite values are caught before Json, whose dump would write them as null.
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  std::string text = Json(value).dump();  // shortest round-trip form; "4.0" for whole values
  return text;
}

namespace {

// Calls itself for nested values, so {"a": [1, true]} becomes {'a': [1, True]}.
std::string printed_whole(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "None";
    case Json::value_t::boolean:
      return value.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return value.dump();
    case Json::value_t::number_float:
      return printed_number(value.get<double>());
    case Json::value_t::string:
      return server::quoted_literal(value.get<std::string>());
    case Json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& v : value) {
        if (!first) out += ", ";
        first = false;
        out += printed_whole(v);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, v] : value.items()) {
        if (!first) out += ", ";
        first = false;
        out += server::quoted_literal(k) + ": " + printed_whole(v);
      }
      return out + "}";
    }
    default:
      return value.dump();
  }
}

}  // namespace

// The cut is made once on the whole text; inside the recursion it would shorten each nested value
// separately.
std::string printed(const Json& value) { return shortened(printed_whole(value)); }

}  // namespace velmora::api
