/*
 * Loads the Ed25519 public key from a hexadecimal text file and checks detached signatures against
 * it with libsodium. Malformed input, be it the key file or the signature's length, throws, while
 * a well-formed signature that does not match returns false, so callers have to handle both
 * outcomes.
 */
#include "device/update_signature.h"

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "core/atomic_file.h"
#include "core/errors.h"

namespace velmora::device {
namespace fs = std::filesystem;
namespace {

// sodium_init() returns 1 when the library is already initialised, so repeated calls are fine and
// only a negative result is a failure.
void sodium_ready() {
  if (sodium_init() < 0) throw OsError("libsodium could not be initialised");
}

}  // namespace

PublicKey read_update_public_key(const fs::path& key_file) {
  if (!fs::exists(key_file)) throw FileNotFoundError("Update public key not found: " + key_file.string());
  std::string text = read_file_bytes(key_file);
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  // An empty or blank file becomes an empty string, which the length check below refuses.
  text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
  if (text.size() != 2 * PUBLIC_KEY_BYTES ||
      !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c); })) {
    throw ValueError("Update public key " + key_file.string() + " must hold exactly " +
                     std::to_string(2 * PUBLIC_KEY_BYTES) +
                     " hexadecimal digits (the 32-byte Ed25519 key), not PEM or base64 text");
  }
  PublicKey key{};
  for (std::size_t i = 0; i < PUBLIC_KEY_BYTES; ++i) {
    // The result needs no check: both characters are known to be hexadecimal digits, and a pair is
    // at most ff, 255, which fits a byte. "a3" gives 163.
    std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, key[i], 16);
  }
  return key;
}

bool verify_signature(const PublicKey& key, std::string_view data, std::string_view signature) {
  // libsodium receives only a pointer and reads a fixed length, so a shorter signature would be
  // read past its end.
  if (signature.size() != SIGNATURE_BYTES) {
    throw ValueError("An update signature must be exactly " + std::to_string(SIGNATURE_BYTES) +
                     " bytes long (a raw Ed25519 signature), not " + std::to_string(signature.size()));
  }
  sodium_ready();
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                     reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                     key.data()) == 0;
}

}  // namespace velmora::device
