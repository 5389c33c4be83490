#pragma once
// Small text helpers with Python's meaning, shared so that case folding, stripping and the
// UTF-8 checks are defined once.
#include <chrono>
#include <cstddef>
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

// How long a received value may stand in a message (a refusal, the log) before it is cut.
inline constexpr std::size_t QUOTED_VALUE_CHARS = 200;
// s unchanged when it has at most `limit` bytes; otherwise its first `limit` bytes (fewer, so
// that no UTF-8 character is cut in two) followed by "...". A value sent from outside can be as
// long as a request body; quoted whole it would fill the message and the log.
std::string shortened(std::string_view s, std::size_t limit = QUOTED_VALUE_CHARS);

// Length of the well-formed UTF-8 sequence starting at s[i] (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0 when none starts there.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);
// Whether all of s is well-formed UTF-8.
bool is_utf8(std::string_view s);
// s unchanged when it is well-formed UTF-8; otherwise each byte that starts no well-formed
// sequence is replaced by U+FFFD, so the text can go into JSON and the log as it is.
std::string utf8_with_replacements(std::string_view s);

// A moment as Python's datetime.isoformat() writes it in UTC: microseconds left out when zero,
// the offset "+00:00" written out ("2026-08-06T14:03:11.000005+00:00").
std::string iso_utc(std::chrono::system_clock::time_point t);

}  // namespace velmora
