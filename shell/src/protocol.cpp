#include "protocol.h"

#include <unistd.h>

#include <cerrno>
#include <limits>
#include <mutex>

namespace velmora::shell {
namespace {

std::mutex output_lock;
int output_fd = STDOUT_FILENO;

}  // namespace

void set_output_fd(int fd) {
  std::lock_guard lock(output_lock);
  output_fd = fd;
}

void write_line(const Json& object) {
  // Invalid UTF-8 from a page (a console text) becomes U+FFFD instead of ending the shell.
  const std::string line = object.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  std::lock_guard lock(output_lock);
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(output_fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a closed output loses the line; the shell runs on
    done += static_cast<size_t>(n);
  }
}

void write_reply(std::int64_t id, bool ok, const std::optional<std::string>& error, Json result) {
  if (!result.is_object()) result = Json::object();
  if (id >= 0) result["id"] = id;
  result["ok"] = ok;
  if (error) result["error"] = *error;
  write_line(result);
}

void write_event(const std::string& name, Json fields) {
  if (!fields.is_object()) fields = Json::object();
  fields["event"] = name;
  write_line(fields);
}

std::int64_t command_id(const Json& command) {
  const auto it = command.find("id");
  if (it == command.end()) return -1;
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > std::numeric_limits<std::int32_t>::max()) return 0;
    if (v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max()) return v;
  }
  return 0;
}

void read_commands(int fd, const std::function<void(Json)>& post) {
  std::string buffer;
  char chunk[65536];
  const auto handle = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) return;
    Json parsed = Json::parse(line, nullptr, false);
    if (parsed.is_object()) post(std::move(parsed));
    else write_reply(-1, false, "not a JSON object");
  };
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
      handle(buffer.substr(start, nl - start));
    }
    buffer.erase(0, start);
  }
  if (!buffer.empty()) handle(std::move(buffer));
}

}  // namespace velmora::shell
