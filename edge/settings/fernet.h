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

// Encrypts with a fresh random IV and the current time.
std::string fernet_encrypt(const FernetKey& key, std::string_view plaintext);
// Encrypts with a given time and IV (for reproducible tokens and the published test vectors).
std::string fernet_encrypt_at(const FernetKey& key, std::string_view plaintext, std::uint64_t unix_time,
                              const std::array<unsigned char, 16>& iv);

// Why a token was refused. Every fault but `signature` means the token itself is damaged (cut
// short, edited outside the base64 text, or never a token); `signature` is a well-formed token
// whose HMAC does not match this key: written with another key, or edited inside its base64.
enum class TokenFault {
  none,
  not_base64,     // not URL-safe base64 with "=" padding (a stray character, or cut mid-quantum)
  too_short,      // shorter than a token with one cipher block can be
  wrong_version,  // the first byte is not 0x80
  partial_block,  // the ciphertext is not a whole number of AES blocks
  signature,      // well formed, but the HMAC does not verify with this key
  padding,        // verified, but the decrypted padding is invalid
};

// What a token opened to: the plaintext, or the fault that stopped it.
struct OpenedToken {
  std::optional<std::string> plaintext;
  TokenFault fault = TokenFault::none;
};

// Opens a token. Trailing ASCII white space (a line feed or CR LF an editor added) is ignored,
// as other Fernet implementations do; anything else outside the base64 text is a fault.
// No age limit: the creation time is never compared with the clock.
OpenedToken fernet_open(const FernetKey& key, std::string_view token);

// The plaintext of a token, or nullopt when the token is not well formed or does not verify.
std::optional<std::string> fernet_decrypt(const FernetKey& key, std::string_view token);

}  // namespace velmora::settings
