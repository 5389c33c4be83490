#pragma once
// The shell's side of the JSON-lines protocol: the only writers of standard output (one whole
// compact JSON object per line, flushed at once, under one process-wide lock so that the
// reader thread's refusals and the UI thread's replies and events never interleave), the
// command id rule, and the standard-input reader.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace velmora::shell {

using Json = nlohmann::json;  // sorted keys: the writer emits keys in ascending order

// Where lines go; standard output unless a test sets another descriptor.
void set_output_fd(int fd);
void write_line(const Json& object);
// A reply: the result fields, "id" when id >= 0, "ok", and "error" when an error text is given.
void write_reply(std::int64_t id, bool ok, const std::optional<std::string>& error = std::nullopt,
                 Json result = Json::object());
void write_event(const std::string& name, Json fields = Json::object());

// The reply id of a command: -1 without "id"; the value when it is a 32-bit integer; 0 for any
// other value (a text, 2.5, 1e3).
std::int64_t command_id(const Json& command);

// Reads standard input line by line until it ends: an empty line is skipped, a line that is not
// a JSON object is answered "not a JSON object" from this thread, every object goes to
// `post` (which hands it to the UI thread). A carriage return before the line feed is dropped;
// a last line without a line feed still counts.
void read_commands(int fd, const std::function<void(Json)>& post);

}  // namespace velmora::shell
