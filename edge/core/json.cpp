/*
 * Reads JSON strictly and writes it in two forms, one for the wire and one for files. The typed
 * readers go through json_at, which settles a missing key or a non-object before they check the
 * value's type, so each failure names the key and, when given, the place. parse_json measures the
 * nesting before the parser runs and turns the parser's exceptions into the program's own.
 * json_key_hash serves the index of JsonObjectMap and shares one random key across the process.
 */
#include "core/json.h"

#include <sodium.h>

#include <cstdlib>
#include <cstring>

namespace velmora {
namespace {

// An empty `where` adds nothing, so messages read well with or without a place.
std::string where_suffix(std::string_view where) {
  return where.empty() ? std::string() : " in " + std::string(where);
}

const char* type_name(const Json& v) { return v.type_name(); }

// True when arrays and objects in `text` nest more than `limit` deep: one pass over the bytes,
// brackets inside strings skipped, stopping at the first one too deep. Exact for well-formed
// JSON; text that is not well-formed is refused by the parser anyway. (The parser's own
// callback could count the depth too, but it makes parsing a few hundred times slower.)
bool nests_deeper_than(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With a limit of 512 the 512th open bracket passes and the 513th stops the scan.
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

// The key is drawn once, at the first call, and must then stay the same: indexes already built
// place their slots by these hashes. Hashes differ from one process to the next, so they must not
// be stored or sent.
std::uint64_t json_key_hash(std::string_view key) noexcept {
  struct Key {
    unsigned char bytes[crypto_shorthash_KEYBYTES];
  };
  static const Key process_key = [] {
    Key k{};
    // sodium_init may be called again: it returns 1 when the library is ready already, so only a
    // negative result is a failure.
    if (sodium_init() < 0) std::abort();  // no source of random bytes: nothing is safe to run
    randombytes_buf(k.bytes, sizeof k.bytes);
    return k;
  }();
  unsigned char out[crypto_shorthash_BYTES];
  crypto_shorthash(out, reinterpret_cast<const unsigned char*>(key.data()), key.size(), process_key.bytes);
  std::uint64_t h;
  std::memcpy(&h, out, sizeof h);
  return h;
}

const Json& json_at(const Json& obj, std::string_view key, std::string_view where) {
  if (!obj.is_object()) {
    throw WrongTypeError("Expected an object holding '" + std::string(key) + "'" + where_suffix(where) +
                         ", found " + type_name(obj));
  }
  auto it = obj.find(key);
  if (it == obj.end()) {
    throw ConfigError("Config key missing: '" + std::string(key) + "' not found" + where_suffix(where));
  }
  return *it;
}

Json& json_at(Json& obj, std::string_view key, std::string_view where) {
  // Dropping const is sound here because the caller's object was not const. The lookup never
  // inserts, so a missing key throws instead of appearing as null.
  return const_cast<Json&>(json_at(static_cast<const Json&>(obj), key, where));
}

// Walks one step per turn: "roi.min_size_frac" looks up "roi" with start 0, then "min_size_frac"
// with start 4. An empty step, as in "a..b", is looked up as the empty key, and a key that itself
// contains a dot cannot be reached. The result refers into `root`.
const Json& json_path(const Json& root, std::string_view dotted, std::string_view where) {
  const Json* cur = &root;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = dotted.find('.', start);
    std::string_view step = dotted.substr(start, dot == std::string_view::npos ? dotted.npos : dot - start);
    if (!cur->is_object()) {
      // Names the part walked so far without its trailing dot: if "roi" holds a number, start is 4
      // and the text shows 'roi'. At the root it is empty.
      throw WrongTypeError("Config path '" + std::string(dotted) + "' steps through a " + type_name(*cur) +
                           " at '" + std::string(dotted.substr(0, start ? start - 1 : 0)) + "'" +
                           where_suffix(where));
    }
    auto it = cur->find(step);
    if (it == cur->end()) {
      throw ConfigError("Config key missing: '" + std::string(dotted) + "' not found" + where_suffix(where));
    }
    cur = &*it;
    if (dot == std::string_view::npos) return *cur;
    start = dot + 1;
  }
}

double json_number(const Json& obj, std::string_view key, std::string_view where) {
  const Json& v = json_at(obj, key, where);
  if (!v.is_number()) {
    throw WrongTypeError("Config key '" + std::string(key) + "' must be a number, found " + type_name(v) +
                         where_suffix(where));
  }
  // Integers pass the check too, so 3 reads as 3.0.
  return v.get<double>();
}

std::int64_t json_int(const Json& obj, std::string_view key, std::string_view where) {
  const Json& v = json_at(obj, key, where);
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    // A float without a fraction counts as whole: 3.0 reads as 3, while 3.5 falls through to the
    // error, which prints the number itself.
    if (std::isfinite(d) && d == std::floor(d)) return static_cast<std::int64_t>(d);
  }
  throw WrongTypeError("Config key '" + std::string(key) + "' must be a whole number, found " +
                       (v.is_number() ? v.dump() : std::string(type_name(v))) + where_suffix(where));
}

bool json_bool(const Json& obj, std::string_view key, std::string_view where) {
  const Json& v = json_at(obj, key, where);
  // No conversion is made: 0, 1, null and "true" are all refused.
  if (!v.is_boolean()) {
    throw WrongTypeError("Config key '" + std::string(key) + "' must be true or false, found " + type_name(v) +
                         where_suffix(where));
  }
  return v.get<bool>();
}

std::string json_string(const Json& obj, std::string_view key, std::string_view where) {
  const Json& v = json_at(obj, key, where);
  if (!v.is_string()) {
    throw WrongTypeError("Config key '" + std::string(key) + "' must be text, found " + type_name(v) +
                         where_suffix(where));
  }
  return v.get<std::string>();
}

std::string to_wire(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string to_file_text(const Json& value) {
  // The strict handler makes invalid UTF-8 throw the library's type_error, so no altered text is
  // returned for a file; to_wire replaces such bytes instead.
  return value.dump(2, ' ', true, Json::error_handler_t::strict) + "\n";
}

Json parse_json(std::string_view text, std::string_view where) {
  // Must come before the parse, so that a text nested too deep never becomes a value that later
  // code would walk or destroy.
  if (nests_deeper_than(text, MAX_JSON_DEPTH)) {
    throw JsonLimitError("JSON nested more than " + std::to_string(MAX_JSON_DEPTH) + " levels deep" +
                         where_suffix(where) + " is not read");
  }
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::out_of_range& e) {
    // The parser's only range error: a number too large for a double.
    throw JsonLimitError("Not valid JSON" + where_suffix(where) + ": " + e.what());
  } catch (const Json::parse_error& e) {
    // Empty text ends here too, since the parser finds no value in it.
    throw ValueError("Not valid JSON" + where_suffix(where) + ": " + e.what());
  }
}

}  // namespace velmora
