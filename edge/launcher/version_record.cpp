#include "launcher/version_record.h"

#include "core/atomic_file.h"
#include "core/errors.h"

namespace velmora::launcher {

VersionRecord get_version(const std::filesystem::path& root) {
  const std::filesystem::path path = root / "edge" / "config" / "version.json";
  if (!std::filesystem::exists(path)) throw FileNotFoundError("Version file not found: " + path.string());
  const Json record = parse_json(read_file_bytes(path), path.string());
  const std::string where = path.string();
  return VersionRecord{json_string(record, "software_id", where), json_string(record, "version", where),
                       json_string(record, "build_date", where), json_string(record, "channel", where)};
}

}  // namespace velmora::launcher
