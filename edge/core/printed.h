#pragma once
// The printed form of a received value, as refusal texts quote it at their end: a text as a
// quoted literal ('raw', "it's", 'a\n'), a whole number as its digits, another number in its
// shortest round-trip form with ".0" for whole values (4.0), non-finite numbers as nan, inf and
// -inf, true and false as True and False, null or a missing value as None, arrays and objects in
// the same notation with ", " between elements and ": " between a key and its value.
//
// A received value can be as big as the request body, so the printed form is bounded: once it
// would pass `max` bytes it is cut there (never inside a character or an escape) and "..."
// follows. The form is built only up to the cut, so neither its size nor the depth it descends
// to depend on the value's.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace velmora {

// The longest printed form, in bytes, before "..." ends it.
inline constexpr std::size_t PRINTED_MAX = 200;

// A text as a quoted literal: between single quotes, or double quotes when it holds a single
// quote and no double quote; `quote` forces one of them. A backslash and the enclosing quote are
// escaped with a backslash, tab, line feed and carriage return as \t \n \r, other characters
// that do not print as \xNN, \uNNNN or \UNNNNNNNN, a byte that is no UTF-8 as \xNN.
std::string quoted_literal(std::string_view text, std::size_t max = PRINTED_MAX, char quote = 0);

std::string printed(const Json& value, std::size_t max = PRINTED_MAX);
// None for a missing value.
std::string printed(const Json* value, std::size_t max = PRINTED_MAX);

// A floating-point number as the printed form writes it (4.0, 0.25, nan).
std::string printed_number(double value);

// Received names (the unknown keys of a settings write) sorted by code point and joined by ", "
// as they came, cut like a printed form.
std::string joined_names(std::vector<std::string> names, std::size_t max = PRINTED_MAX);

// Our own list of texts (kinds, extensions) as ['a', 'b'].
std::string printed_list(const std::vector<std::string>& texts);

}  // namespace velmora
