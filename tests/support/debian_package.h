#pragma once
// A tiny Debian package for the update tests, built with dpkg-deb: its control file names the
// package and the version, and it holds one file of `payload_bytes` bytes that do not compress
// (so the package is about that large).
#include <chrono>
#include <stdexcept>
#include <string>

#include "platform/child_process.h"
#include "support/temp_dir.h"

namespace velmora::testing {

inline std::string debian_package(const std::string& version, std::size_t payload_bytes = 0,
                                  const std::string& package = "velmora") {
  TempDir dir;
  dir.write("pkg/DEBIAN/control", "Package: " + package + "\nVersion: " + version +
                                      "\nArchitecture: all\nMaintainer: t <t@example.invalid>\nDescription: test package\n");
  std::string payload(payload_bytes, '\0');
  std::uint32_t x = 2463534242u;  // xorshift: bytes that no compressor shrinks
  for (auto& c : payload) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  dir.write("pkg/opt/" + package + "/payload", payload);
  const auto built = platform::run_command(
      {"dpkg-deb", "--root-owner-group", "--build", (dir / "pkg").string(), (dir / "p.deb").string()},
      std::chrono::seconds(120));
  if (built.exit_status != 0) throw std::runtime_error("dpkg-deb --build failed: " + built.err);
  return TempDir::read(dir / "p.deb");
}

}  // namespace velmora::testing
