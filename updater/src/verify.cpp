/*
 * Reads the installer into memory once and runs both the digest comparison and the signature check
 * over those same bytes, throwing at the first step that fails, so a digest is returned only when
 * everything passed.
 */
#include "verify.h"

#include <cctype>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace velmora::updater {
namespace fs = std::filesystem;

namespace {

std::string read_whole(const fs::path& path, const std::string& what) {
  std::error_code ec;
  // The error_code form returns false instead of throwing filesystem_error, so a folder or a path
  // that cannot be examined also ends in this "not found" message.
  if (!fs::is_regular_file(path, ec)) throw std::runtime_error(what + " not found: " + path.string());
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("cannot read the " + what + " " + path.string());
  return bytes;
}

}  // namespace

std::string verify_installer(const fs::path& installer, const fs::path& signature_file, const fs::path& key_file,
                             const std::optional<std::string>& expected_sha256) {
  const PublicKey key = read_public_key(key_file);
  const std::string data = read_whole(installer, "installer");
  const std::string signature = read_whole(signature_file, "installer signature");
  const std::string digest = sha256_hex(data);
  if (expected_sha256 && *expected_sha256 != digest) {
    throw std::runtime_error("SHA-256 mismatch: expected " + *expected_sha256 + ", got " + digest);
  }
  if (!signature_valid(data, signature, key)) {
    throw std::runtime_error("the installer's Ed25519 signature does not verify under the update key");
  }
  return digest;
}

}  // namespace velmora::updater
