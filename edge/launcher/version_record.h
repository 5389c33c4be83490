#pragma once
// The install's version record, edge/config/version.json: which product, which version, built
// when, on which update channel.
#include <filesystem>
#include <string>

#include "core/json.h"

namespace velmora::launcher {

struct VersionRecord {
  std::string software_id;
  std::string version;
  std::string build_date;
  std::string channel;
};

// Reads <root>/edge/config/version.json. A missing file throws FileNotFoundError
// "Version file not found: <path>"; a file that is not JSON, or lacks a field, throws.
VersionRecord get_version(const std::filesystem::path& root);

}  // namespace velmora::launcher
