#pragma once
// JSON helpers over `Json`, the one JSON type of the program: nlohmann's basic_json with objects
// that keep their keys in insertion order (as nlohmann::ordered_json does) and find them through
// a hash index (core/json_object.h), so that building or reading an object costs linear time.
#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "core/json_object.h"

namespace velmora {

using Json = nlohmann::basic_json<JsonObjectMap>;

// Strict access to a key of an object; throws ConfigError naming the key and where it was
// looked for (`where` is a human description such as a file path or "tuning section 'roi'").
const Json& json_at(const Json& obj, std::string_view key, std::string_view where = {});
Json& json_at(Json& obj, std::string_view key, std::string_view where = {});

// Strict access along a dotted path ("roi.min_size_frac"). A missing step throws ConfigError
// naming the full path; a step through a value that is not an object throws WrongTypeError.
const Json& json_path(const Json& root, std::string_view dotted, std::string_view where = {});

// Typed strict reads: a wrong type throws WrongTypeError naming the key.
double json_number(const Json& obj, std::string_view key, std::string_view where = {});
std::int64_t json_int(const Json& obj, std::string_view key, std::string_view where = {});
bool json_bool(const Json& obj, std::string_view key, std::string_view where = {});
std::string json_string(const Json& obj, std::string_view key, std::string_view where = {});

// A number for a message: NaN and infinities become null ("no value"), never a made-up number.
inline Json number_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }
inline Json number_or_null(const std::optional<double>& v) {
  return v ? number_or_null(*v) : Json(nullptr);
}

// Compact text for the wire: never NaN/Infinity (written as null), invalid UTF-8 replaced.
std::string to_wire(const Json& value);

// Text for files: indent 2, ": " between key and value, every non-ASCII character escaped as
// \uXXXX, one trailing line feed.
std::string to_file_text(const Json& value);

// The deepest nesting of arrays and objects that parse_json reads. Nothing the program keeps or
// is sent comes near it; a text nested far deeper (80,000 brackets fit in a small request) would
// overflow the stack of whatever prints or walks it recursively later.
inline constexpr int MAX_JSON_DEPTH = 512;

// Text that parse_json refuses although it may be well-formed: nested deeper than MAX_JSON_DEPTH,
// or a number beyond the range of a double (1e999). In a request body it is the client's fault:
// the server answers 400 with the text wherever a route lets the error pass.
class JsonLimitError : public ValueError {
 public:
  using ValueError::ValueError;
};

// Parses JSON text; throws ValueError with the parser's position on bad input, JsonLimitError
// (a ValueError) on text beyond the limits above. The reader of JSON that comes from outside the
// program: request bodies, the WebSocket's client messages, the customer's files.
Json parse_json(std::string_view text, std::string_view where = {});

}  // namespace velmora
