#include "device/version_record.h"

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "core/atomic_file.h"
#include "core/errors.h"

namespace velmora::device {
namespace fs = std::filesystem;
namespace {

fs::path config_dir(const fs::path& root) { return fs::absolute(root / "edge" / "config"); }

void sodium_ready() {
  if (sodium_init() < 0) throw OsError("libsodium could not be initialised");
}

std::vector<unsigned long long> version_parts(std::string_view v) {
  std::vector<unsigned long long> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = v.find('.', start);
    const std::string_view part = v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    unsigned long long n = 0;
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
  const fs::path file = config_dir(install_root) / "update_pubkey.pem";
  if (!fs::exists(file)) throw FileNotFoundError("Update public key not found: " + file.string());
  std::string text = read_file_bytes(file);
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
  if (text.size() != 2 * PUBLIC_KEY_BYTES ||
      !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c); })) {
    throw ValueError("Update public key " + file.string() + " must hold exactly " +
                     std::to_string(2 * PUBLIC_KEY_BYTES) +
                     " hexadecimal digits (the 32-byte Ed25519 key), not PEM or base64 text");
  }
  PublicKey key{};
  for (std::size_t i = 0; i < PUBLIC_KEY_BYTES; ++i) {
    std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, key[i], 16);
  }
  return key;
}

bool verify_signature(const PublicKey& key, std::string_view data, std::string_view signature) {
  if (signature.size() != SIGNATURE_BYTES) {
    throw ValueError("An update signature must be exactly " + std::to_string(SIGNATURE_BYTES) +
                     " bytes long (a raw Ed25519 signature), not " + std::to_string(signature.size()));
  }
  sodium_ready();
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                     reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                     key.data()) == 0;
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
    const auto x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace velmora::device
