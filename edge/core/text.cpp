#include "core/text.h"

#include <cctype>

namespace velmora {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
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

}  // namespace velmora
