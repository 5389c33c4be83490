#include "platform/private_copy.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>

#include "core/errors.h"

namespace velmora::platform {
namespace fs = std::filesystem;

fs::path copy_into_private_temp(const fs::path& file, const std::string& prefix) {
  std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw OsError("cannot create a private temporary folder " + pattern + ": " + std::strerror(errno));
  }
  const fs::path copy = fs::path(pattern) / file.filename();
  std::error_code ec;
  fs::copy_file(file, copy, ec);
  if (ec) {
    fs::remove_all(pattern, ec);
    throw OsError("cannot copy " + file.string() + " into " + pattern + ": " + ec.message());
  }
  return copy;
}

void remove_own_private_copy(const std::string& prefix) {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return;
  const fs::path folder = exe.parent_path();
  const fs::path temp = fs::weakly_canonical(fs::temp_directory_path(ec), ec);
  if (ec || folder.parent_path() != temp) return;
  const std::string name = folder.filename().string();
  if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) return;
  fs::remove_all(folder, ec);
}

}  // namespace velmora::platform
