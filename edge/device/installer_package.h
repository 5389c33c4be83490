#pragma once
// What an update installer says of itself, and the rule that binds it to the system and to the
// version it was offered as. The signature covers the installer's bytes, not the name or the
// label it travels under: a correctly signed package of another program, or an older package
// offered as a newer version or copied to a newer version's file name, must never be installed
// as this system's update. So before an offer is kept and again before it is applied, the
// installer's own control fields (read with dpkg-deb) must name this system's package and the
// offered version, newer than the running one. Shared by the main program (after the download,
// and before apply) and the updater program (on its private copy, just before it installs).
#include <filesystem>
#include <optional>
#include <string>

namespace velmora::device {

// The Debian package an update must be: this system's own (the build's package name).
extern const char* const PACKAGE_NAME;

struct PackageFields {
  std::string package;
  std::string version;
};

// The Package and Version control fields of the Debian package `deb` (dpkg-deb --field). Throws
// ValueError when the file is not a Debian package, OsError when dpkg-deb cannot be run.
PackageFields package_fields(const std::filesystem::path& deb);

// True when Debian version `a` is newer than `b` (dpkg --compare-versions a gt b).
bool debian_version_newer(const std::string& a, const std::string& b);

// Why an installer whose own control fields are `own` may not be installed as `offered` over
// the running version `running`: it is another package than PACKAGE_NAME, another version than
// the offered one, or not newer than the running one. None when it may.
std::optional<std::string> installer_problem(const PackageFields& own, const std::string& offered,
                                             const std::string& running);

}  // namespace velmora::device
