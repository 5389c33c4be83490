#include "verify.h"

#include <sodium.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace velmora::updater {
namespace fs = std::filesystem;

namespace {

std::string read_whole(const fs::path& path, const std::string& what) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) throw std::runtime_error(what + " not found: " + path.string());
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("cannot read the " + what + " " + path.string());
  return bytes;
}

void init_sodium() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
}

}  // namespace

PublicKey read_public_key(const fs::path& key_file) {
  const std::string text = read_whole(key_file, "update public key");
  std::size_t begin = 0, end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  const std::string_view hex(text.data() + begin, end - begin);
  if (hex.size() != 2 * PUBLIC_KEY_BYTES) {
    throw std::runtime_error("update public key " + key_file.string() + " must hold 64 hexadecimal digits, holds " +
                             std::to_string(hex.size()) + " characters");
  }
  PublicKey key{};
  std::size_t decoded = 0;
  if (sodium_hex2bin(key.data(), key.size(), hex.data(), hex.size(), nullptr, &decoded, nullptr) != 0 ||
      decoded != PUBLIC_KEY_BYTES) {
    throw std::runtime_error("update public key " + key_file.string() + " is not hexadecimal");
  }
  return key;
}

std::string sha256_hex(std::string_view data) {
  init_sodium();
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  char hex[2 * crypto_hash_sha256_BYTES + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

bool signature_valid(std::string_view data, std::string_view signature, const PublicKey& key) {
  init_sodium();
  if (signature.size() != SIGNATURE_BYTES) {
    throw std::runtime_error("an update signature is 64 bytes long, this one is " + std::to_string(signature.size()));
  }
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                     reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                     key.data()) == 0;
}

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
