/*
 * Asks the Debian tools about an installer and turns their answers into a verdict. package_fields
 * reads the control fields, and installer_problem checks them against the package name, the
 * offered version and the running one, calling debian_version_newer last. Its result is the first
 * reason found to refuse, or none.
 */
#include "device/installer_package.h"

#include <chrono>

#include "core/errors.h"
#include "platform/child_process.h"

namespace velmora::device {

const char* const PACKAGE_NAME = VELMORA_PACKAGE_NAME;

namespace {

constexpr std::chrono::seconds DPKG_LIMIT{60};

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

}  // namespace

PackageFields package_fields(const std::filesystem::path& deb) {
  const auto r = platform::run_command({"dpkg-deb", "--field", deb.string(), "Package", "Version"}, DPKG_LIMIT);
  if (r.exit_status != 0) throw ValueError(deb.filename().string() + " is not a Debian package: " + trim(r.err));
  PackageFields fields;
  std::size_t pos = 0;
  while (pos < r.out.size()) {
    const auto end = r.out.find('\n', pos);
    // Works line by line, and a last line without a newline is taken to the end: "Version: 2.1"
    // leaves "2.1".
    const std::string line = trim(r.out.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    pos = end == std::string::npos ? r.out.size() : end + 1;
    if (line.rfind("Package:", 0) == 0) fields.package = trim(line.substr(8));
    if (line.rfind("Version:", 0) == 0) fields.version = trim(line.substr(8));
  }
  if (fields.version.empty()) throw ValueError(deb.filename().string() + " has no Version control field");
  return fields;
}

bool debian_version_newer(const std::string& a, const std::string& b) {
  // Any status but 0 gives false, so a comparison that dpkg rejects also makes installer_problem
  // refuse.
  return platform::run_command({"dpkg", "--compare-versions", a, "gt", b}, DPKG_LIMIT).exit_status == 0;
}

std::optional<std::string> installer_problem(const PackageFields& own, const std::string& offered,
                                             const std::string& running) {
  if (own.package != PACKAGE_NAME) {
    return "the installer is the package '" + own.package + "', not '" + PACKAGE_NAME + "'";
  }
  // Compared as exact text, not by Debian ordering, so "1.0" and "1.0-0" differ here.
  if (own.version != offered) return "the installer is version " + own.version + ", not the offered " + offered;
  if (!debian_version_newer(own.version, running)) {
    return "the installer's version " + own.version + " is not newer than the running " + running;
  }
  return std::nullopt;
}

}  // namespace velmora::device
