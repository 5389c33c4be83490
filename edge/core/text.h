#pragma once
// Small text helpers with Python's meaning, shared so that case folding and stripping are
// defined once.
#include <string>
#include <string_view>

namespace velmora {

// ASCII case folding (other bytes unchanged).
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);

// Python's str.strip() with no argument on ASCII text: removes space, \t, \n, \v, \f, \r and
// the separators \x1c to \x1f from both ends.
std::string py_strip(std::string_view s);

// The last `count` characters of UTF-8 text (all of it when shorter), cut between characters,
// never inside one. Bytes that are not UTF-8 count as one character each.
std::string utf8_tail(std::string_view s, std::size_t count);

}  // namespace velmora
