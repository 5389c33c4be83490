#include "core/printed.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/text.h"

namespace velmora {
namespace {

// The printed form as it grows: whole pieces (a character, an escape, a number) go in while
// they fit; the first that does not ends it, and every later piece is dropped.
class Out {
 public:
  explicit Out(std::size_t max) : max_(max) {}
  bool full() const { return full_; }
  void put(std::string_view piece) {
    if (full_) return;
    if (text_.size() + piece.size() > max_) {
      full_ = true;
      return;
    }
    text_.append(piece);
  }
  std::string finish() && { return full_ ? std::move(text_) + "..." : std::move(text_); }

 private:
  std::size_t max_;
  bool full_ = false;
  std::string text_;
};

char32_t code_point(std::string_view s, std::size_t i, std::size_t len) {
  const auto b = static_cast<unsigned char>(s[i]);
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  return cp;
}

bool prints(char32_t cp) {
  if (cp < 0x20 || cp == 0x7f) return false;
  if (cp >= 0x80 && cp <= 0xa0) return false;  // C1 controls and the no-break space
  return !(cp == 0xad || cp == 0x2028 || cp == 0x2029 || (cp >= 0x200b && cp <= 0x200f) || cp == 0xfeff);
}

void put_quoted(Out& out, std::string_view text, char quote) {
  if (quote != '\'' && quote != '"') {
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    quote = has_single && !has_double ? '"' : '\'';
  }
  out.put(std::string_view(&quote, 1));
  char buf[16];
  for (std::size_t i = 0; i < text.size() && !out.full();) {
    const char c = text[i];
    if (c == quote || c == '\\') {
      const char escaped[2] = {'\\', c};
      out.put(std::string_view(escaped, 2));
      ++i;
      continue;
    }
    if (c == '\t' || c == '\n' || c == '\r') {
      out.put(c == '\t' ? "\\t" : c == '\n' ? "\\n" : "\\r");
      ++i;
      continue;
    }
    const std::size_t len = utf8_sequence_length(text, i);
    if (len == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(c));
      out.put(buf);
      ++i;
      continue;
    }
    const char32_t cp = code_point(text, i, len);
    if (prints(cp)) {
      out.put(text.substr(i, len));
    } else {
      const auto u = static_cast<unsigned>(cp);
      std::snprintf(buf, sizeof buf, u <= 0xff ? "\\x%02x" : u <= 0xffff ? "\\u%04x" : "\\U%08x", u);
      out.put(buf);
    }
    i += len;
  }
  out.put(std::string_view(&quote, 1));
}

void put_value(Out& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out.put("None");
      return;
    case Json::value_t::boolean:
      out.put(value.get<bool>() ? "True" : "False");
      return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      out.put(value.dump());
      return;
    case Json::value_t::number_float:
      out.put(printed_number(value.get<double>()));
      return;
    case Json::value_t::string:
      put_quoted(out, value.get_ref<const std::string&>(), 0);
      return;
    case Json::value_t::array: {
      out.put("[");
      bool first = true;
      for (const Json& v : value) {
        if (out.full()) return;
        if (!first) out.put(", ");
        first = false;
        put_value(out, v);
      }
      out.put("]");
      return;
    }
    case Json::value_t::object: {
      out.put("{");
      bool first = true;
      for (const auto& [k, v] : value.items()) {
        if (out.full()) return;
        if (!first) out.put(", ");
        first = false;
        put_quoted(out, k, 0);
        out.put(": ");
        put_value(out, v);
      }
      out.put("}");
      return;
    }
    case Json::value_t::binary:
      out.put("b''");
      return;
  }
}

}  // namespace

std::string quoted_literal(std::string_view text, std::size_t max, char quote) {
  Out out(max);
  put_quoted(out, text, quote);
  return std::move(out).finish();
}

std::string printed(const Json& value, std::size_t max) {
  Out out(max);
  put_value(out, value);
  return std::move(out).finish();
}

std::string printed(const Json* value, std::size_t max) { return value ? printed(*value, max) : "None"; }

std::string printed_number(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return Json(value).dump();  // the shortest form that reads back; "4.0" for a whole value
}

std::string joined_names(std::vector<std::string> names, std::size_t max) {
  std::sort(names.begin(), names.end());
  Out out(max);
  for (std::size_t n = 0; n < names.size() && !out.full(); ++n) {
    if (n) out.put(", ");
    const std::string& name = names[n];
    for (std::size_t i = 0; i < name.size() && !out.full();) {
      const std::size_t len = std::max<std::size_t>(1, utf8_sequence_length(name, i));
      out.put(std::string_view(name).substr(i, len));
      i += len;
    }
  }
  return std::move(out).finish();
}

std::string printed_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) out += (i ? ", " : "") + quoted_literal(texts[i]);
  return out + "]";
}

}  // namespace velmora
