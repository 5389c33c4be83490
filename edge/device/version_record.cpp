/*
 * Reads the install's version record and update key from files under edge/config, and parses and
 * compares dotted version numbers. Nothing is kept between calls. The version functions share
 * version_parts, whose ValueError compare_versions lets through and valid_version turns into
 * false.
 */
#include "device/version_record.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "core/atomic_file.h"
#include "core/errors.h"

namespace velmora::device {
namespace fs = std::filesystem;
namespace {

fs::path config_dir(const fs::path& root) { return fs::absolute(root / "edge" / "config"); }

std::vector<unsigned long long> version_parts(std::string_view v) {
  std::vector<unsigned long long> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = v.find('.', start);
    const std::string_view part = v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    unsigned long long n = 0;
    // An unsigned from_chars takes no sign or white space and stops at the first other character,
    // so "1a" is caught by `end`, a number too large for 64 bits by `ec`, and the gap in "6..1" or
    // after "6." by the empty test.
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) {
      throw ValueError("Version " + std::string(v) + " is not dot-separated decimal numbers (for example 6.0.1)");
    }
    parts.push_back(n);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

}  // namespace

Json get_version(const fs::path& install_root) {
  const fs::path file = config_dir(install_root) / "version.json";
  if (!fs::exists(file)) throw FileNotFoundError("Version file not found: " + file.string());
  return parse_json(read_file_bytes(file), file.string());
}

PublicKey get_update_public_key(const fs::path& install_root) {
  return read_update_public_key(config_dir(install_root) / "update_pubkey.pem");
}

bool verify_signature(const fs::path& install_root, std::string_view data, std::string_view signature) {
  return verify_signature(get_update_public_key(install_root), data, signature);
}

bool valid_version(std::string_view v) {
  try {
    version_parts(v);
    return true;
  } catch (const ValueError&) {
    return false;
  }
}

int compare_versions(std::string_view a, std::string_view b) {
  const auto pa = version_parts(a), pb = version_parts(b);
  for (std::size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    // Parts are compared as numbers, not text: 6.0.9 against 6.0.10 differs first at 9 and 10 and
    // gives -1, while 6.0 equals 6.0.0.
    const auto x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace velmora::device
