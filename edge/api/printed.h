#pragma once
// The printed form of a received JSON value, as the operator routes quote it at the end of a
// refusal text: texts as quoted literals ('raw', "it's"), whole numbers as digits, other numbers
// in their shortest round-trip form with ".0" for whole values (4.0), true/false as True/False,
// null as None, non-finite numbers as nan/inf/-inf, arrays and objects in the same notation with
// ", " between elements and ": " between a key and its value; cut after QUOTED_VALUE_CHARS
// bytes (core/text.h).
#include <string>

#include "core/json.h"

namespace velmora::api {

std::string printed(const Json& value);
std::string printed_number(double value);

}  // namespace velmora::api
