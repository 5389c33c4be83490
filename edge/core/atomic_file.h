#pragma once
// Crash-safe file writes: the new content goes to a temporary file in the same folder, is
// flushed to disk and then renamed over the target, so a reader sees the old file or the new
// one, never a torn one.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// Replaces `path` with `data`. The folder must exist. Throws OsError on failure (the target
// is then unchanged and the temporary file removed).
void write_file_atomic(const std::filesystem::path& path, std::string_view data);

// Reads a whole file as bytes. Throws FileNotFoundError when it does not exist, OsError
// when it cannot be read.
std::string read_file_bytes(const std::filesystem::path& path);

// The whole file as bytes, or none when it is missing or cannot be read (for optional files
// such as sysfs attributes).
std::optional<std::string> try_read_file(const std::filesystem::path& path);

}  // namespace velmora
