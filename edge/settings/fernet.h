#pragma once
// The published Fernet token format (version 0x80, big-endian creation time, 16-byte IV,
// AES-128-CBC with PKCS#7 padding, HMAC-SHA256 over everything before it, URL-safe base64
// with padding), over OpenSSL's libcrypto.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::settings {

struct FernetKey {
  std::array<unsigned char, 16> signing_key{};
  std::array<unsigned char, 16> encryption_key{};

  // From the 44-character URL-safe base64 text of 32 bytes; throws ValueError otherwise.
  static FernetKey from_text(std::string_view key_b64);
};

// URL-safe base64 with "=" padding, and its strict inverse (nullopt for malformed text).
std::string urlsafe_b64encode(std::string_view bytes);
std::optional<std::string> urlsafe_b64decode(std::string_view text);

// Encrypts with a fresh random IV and the current time.
std::string fernet_encrypt(const FernetKey& key, std::string_view plaintext);
// Encrypts with a given time and IV (for reproducible tokens and the published test vectors).
std::string fernet_encrypt_at(const FernetKey& key, std::string_view plaintext, std::uint64_t unix_time,
                              const std::array<unsigned char, 16>& iv);

// The plaintext of a token, or nullopt when the token is not well formed or does not verify.
// No age limit: the creation time is never compared with the clock.
std::optional<std::string> fernet_decrypt(const FernetKey& key, std::string_view token);

}  // namespace velmora::settings
