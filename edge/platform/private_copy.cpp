#include "platform/private_copy.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>

#include "core/errors.h"

namespace velmora::platform {
namespace fs = std::filesystem;

fs::path copy_into_private_temp(const fs::path& file, const std::string& prefix) {
  std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) {
    throw OsError("cannot make a private folder for " + file.filename().string() + ": " + std::strerror(errno));
  }
  const fs::path copy = fs::path(pattern) / file.filename();
  std::error_code ec;
  fs::copy_file(file, copy, fs::copy_options::overwrite_existing, ec);
  if (ec) throw OsError("cannot copy " + file.string() + " to " + copy.string() + ": " + ec.message());
  return copy;
}

}  // namespace velmora::platform
