#include "live/wire_values.h"

#include "core/text.h"

namespace velmora::live {

std::string wire_text(std::string_view text) { return utf8_with_replacements(text); }

Json envelope(const char* type, std::int64_t ts, Json payload) {
  Json msg = Json::object();
  msg["type"] = type;
  msg["ts"] = ts;
  msg["payload"] = std::move(payload);
  return msg;
}

}  // namespace velmora::live
