#pragma once
// The bound on what a page can put into one log line: its texts (a dialog's message, an
// address, a file name) are cut to a short length, so a page that repeats a huge text cannot
// fill the operator's log.
#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::shellctl {

// The longest text of a page that a log line carries; a longer one is cut there and marked with
// "...".
inline constexpr std::size_t LOGGED_TEXT_LIMIT = 200;

// `text` cut to LOGGED_TEXT_LIMIT bytes (at the start of a UTF-8 sequence) and marked.
inline std::string bounded(std::string_view text) {
  if (text.size() <= LOGGED_TEXT_LIMIT) return std::string(text);
  std::size_t end = LOGGED_TEXT_LIMIT;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "...";
}

}  // namespace velmora::shellctl
