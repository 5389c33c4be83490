#pragma once
// The one table of JSON truth that every test of a place asking whether a received or stored
// value is true runs through: false, null, 0, 0.0, the empty text, list and object (and a
// missing member) are false; true, a non-zero number and any non-empty text ("no", "0" too)
// are true.
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace velmora::testing {

struct TruthCase {
  const char* name;
  std::optional<Json> value;  // none: the member is missing
  bool truthy;
};

inline const std::vector<TruthCase>& truth_cases() {
  static const std::vector<TruthCase> cases = {
      {"false", Json(false), false},
      {"0", Json(0), false},
      {"0.0", Json(0.0), false},
      {"empty text", Json(""), false},
      {"empty list", Json::array(), false},
      {"empty object", Json::object(), false},
      {"null", Json(nullptr), false},
      {"missing", std::nullopt, false},
      {"true", Json(true), true},
      {"1", Json(1), true},
      {"text no", Json("no"), true},
      {"text 0", Json("0"), true},
  };
  return cases;
}

// `object` with `key` set to the case's value (left out when the case is "missing").
inline Json with_member(Json object, const std::string& key, const TruthCase& c) {
  if (c.value) object[key] = *c.value;
  return object;
}

}  // namespace velmora::testing
