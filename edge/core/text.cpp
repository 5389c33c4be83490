/*
 * Changes, trims, cuts and checks strings byte by byte, and formats a moment as text. Each
 * function works on its arguments alone and returns a new value, so no order of calls matters.
 * Validation and replacement both advance by utf8_sequence_length, while the two cutting functions
 * look just at lead and continuation bits and so accept malformed text too.
 */
#include "core/text.h"

#include <cctype>
#include <cstdio>
#include <ctime>

namespace velmora {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  // The cast matters: a byte from 0x80 up may be a negative char, which tolower must not be given.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string py_strip(std::string_view s) {
  auto is_space = [](unsigned char c) { return std::isspace(c) || (c >= 0x1c && c <= 0x1f); };
  std::size_t b = 0, e = s.size();
  while (b < e && is_space(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && is_space(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::string utf8_tail(std::string_view s, std::size_t count) {
  std::size_t start = s.size();
  // With "aé" (61 C3 A9) and count 1, back reaches 2 at C3, which wants 2 bytes, so start drops
  // from 3 to 1.
  for (std::size_t seen = 0; seen < count && start > 0; ++seen) {
    // Step back over continuation bytes (at most three) to the start of the character.
    std::size_t back = 1;
    while (back < 4 && start > back && (static_cast<unsigned char>(s[start - back]) & 0xC0) == 0x80) ++back;
    const unsigned char lead = static_cast<unsigned char>(s[start - back]);
    const std::size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    start -= (want == back) ? back : 1;  // a stray continuation byte counts on its own
  }
  return std::string(s.substr(start));
}

std::string shortened(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return std::string(s);
  // s[end] is readable because s is longer than limit. With "abcé" and limit 4, byte 4 is a
  // continuation, so the cut moves to 3 and gives "abc...". The dots come on top of limit.
  std::size_t end = limit;
  // Step back over the continuation bytes of a character that the cut would split.
  while (end > 0 && limit - end < 3 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end)) + "...";
}

// RFC 3629, section 4: the second byte's range depends on the first; the rest are 80..BF.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  // i must be below s.size(), as the first byte is read unchecked.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // C0 and C1 are left out because they could only encode values below 0x80, which take one byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  // Must come before the reads below, which would otherwise run past a sequence cut off at the
  // end.
  if (i + len > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return len;
}

bool is_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_with_replacements(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8_sequence_length(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Moves one byte, not the length the lead promised, so a good character after a broken one
      // survives: E2 82 41 becomes two replacements and "A".
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string iso_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(t.time_since_epoch()).count();
  long long secs = micros / 1'000'000;
  long long frac = micros % 1'000'000;
  // Division truncates toward zero, so a moment before 1970 leaves a negative remainder: -1
  // microsecond becomes second -1 and fraction 999999.
  if (frac < 0) {
    frac += 1'000'000;
    --secs;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm utc{};
  ::gmtime_r(&tt, &utc);
  char head[32];
  std::strftime(head, sizeof head, "%Y-%m-%dT%H:%M:%S", &utc);
  std::string text = head;
  if (frac != 0) {
    // Exactly the dot, six digits and the terminator.
    char part[8];
    std::snprintf(part, sizeof part, ".%06lld", frac);
    text += part;
  }
  return text + "+00:00";
}

}  // namespace velmora
