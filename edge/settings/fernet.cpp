/*
 * Packs plaintext into a signed token and opens such tokens again. Encryption lays version, time,
 * IV and ciphertext end to end, signs those bytes and encodes the whole as base64. Opening goes
 * the other way and checks the signature before it decrypts, so unverified bytes never reach the
 * cipher. A refused token comes back as a fault value, while an unusable cipher or random source
 * throws.
 */
#include "settings/fernet.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "core/digest.h"
#include "core/errors.h"

namespace velmora::settings {
namespace {

constexpr unsigned char VERSION = 0x80;
// Version, time and IV take 1 + 8 + 16 = 25 bytes, so the IV starts at offset 9 and the ciphertext
// at 25.
constexpr std::size_t HEADER = 1 + 8 + 16;
constexpr std::size_t MAC = 32;

std::array<unsigned char, 32> hmac_sha256(const std::array<unsigned char, 16>& key, std::string_view data) {
  std::array<unsigned char, 32> out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len);
  return out;
}

// Frees the context on every way out, early returns and throws included; freeing a null context
// does nothing.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

FernetKey FernetKey::from_text(std::string_view key_b64) {
  auto raw = base64_decode(key_b64, Base64::url_safe);
  if (!raw || raw->size() != 32) {
    // Counted as characters, not bytes (a UTF-8 character that is no base64 is one character).
    const auto characters = std::count_if(key_b64.begin(), key_b64.end(),
                                          [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
    const bool bom = key_b64.substr(0, 3) == "\xEF\xBB\xBF";
    throw ValueError("A Fernet key must be 32 bytes as URL-safe base64 (44 characters); got " +
                     std::to_string(characters) + " characters that do not decode to 32 bytes" +
                     (bom ? " (the first is a byte-order mark: save the key as plain text without one)" : ""));
  }
  FernetKey k;
  // The first half signs and the second encrypts. With the halves swapped, existing tokens would
  // fail the signature check.
  std::copy(raw->begin(), raw->begin() + 16, k.signing_key.begin());
  std::copy(raw->begin() + 16, raw->end(), k.encryption_key.begin());
  return k;
}

std::string fernet_encrypt_at(const FernetKey& key, std::string_view plaintext, std::uint64_t unix_time,
                              const std::array<unsigned char, 16>& iv) {
  std::string body;
  body.reserve(HEADER + plaintext.size() + 16 + MAC);
  body += static_cast<char>(VERSION);
  // Most significant byte first: a time of 258 (0x0102) becomes six zero bytes, then 01 and 02.
  for (int s = 56; s >= 0; s -= 8) body += static_cast<char>((unix_time >> s) & 0xFF);
  body.append(reinterpret_cast<const char*>(iv.data()), iv.size());

  CipherCtx c;
  if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_128_cbc(), nullptr, key.encryption_key.data(), iv.data()) != 1) {
    throw Error("AES-128-CBC is not available in this OpenSSL build");
  }
  // Padding adds 1 to 16 bytes, so one extra block is room enough: 5 bytes of plaintext become 16,
  // and 16 become 32.
  std::string cipher(plaintext.size() + 16, '\0');
  int n1 = 0, n2 = 0;
  EVP_EncryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(cipher.data()), &n1,
                    reinterpret_cast<const unsigned char*>(plaintext.data()), static_cast<int>(plaintext.size()));
  EVP_EncryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(cipher.data()) + n1, &n2);
  cipher.resize(static_cast<std::size_t>(n1 + n2));
  body += cipher;
  // Covers the raw bytes, before base64; fernet_open has to hash exactly the same range.
  auto mac = hmac_sha256(key.signing_key, body);
  body.append(reinterpret_cast<const char*>(mac.data()), mac.size());
  return base64_encode(body, Base64::url_safe);
}

std::string fernet_encrypt(const FernetKey& key, std::string_view plaintext) {
  std::array<unsigned char, 16> iv{};
  if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) {
    throw Error("The system's random source failed; cannot encrypt");
  }
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch()).count();
  return fernet_encrypt_at(key, plaintext, static_cast<std::uint64_t>(now), iv);
}

OpenedToken fernet_open(const FernetKey& key, std::string_view token) {
  const auto fault = [](TokenFault f) { return OpenedToken{std::nullopt, f}; };
  const std::size_t end = token.find_last_not_of(" \t\n\r\v\f");
  token = token.substr(0, end == std::string_view::npos ? 0 : end + 1);
  auto raw = base64_decode(token, Base64::url_safe);
  if (!raw) return fault(TokenFault::not_base64);
  // Even an empty plaintext is padded to one block, so the minimum is 25 + 16 + 32 = 73 bytes.
  // Without this test the subtraction below could wrap round.
  if (raw->size() < HEADER + 16 + MAC) return fault(TokenFault::too_short);
  if (static_cast<unsigned char>((*raw)[0]) != VERSION) return fault(TokenFault::wrong_version);
  const std::size_t cipher_len = raw->size() - HEADER - MAC;
  if (cipher_len % 16 != 0) return fault(TokenFault::partial_block);
  std::string_view signed_part(raw->data(), raw->size() - MAC);
  auto mac = hmac_sha256(key.signing_key, signed_part);
  // Compares in constant time, so the duration does not tell how many bytes matched.
  if (CRYPTO_memcmp(mac.data(), raw->data() + raw->size() - MAC, MAC) != 0) return fault(TokenFault::signature);

  const auto* iv = reinterpret_cast<const unsigned char*>(raw->data() + 9);
  CipherCtx c;
  if (!c.ctx || EVP_DecryptInit_ex(c.ctx, EVP_aes_128_cbc(), nullptr, key.encryption_key.data(), iv) != 1) {
    throw Error("AES-128-CBC is not available in this OpenSSL build");
  }
  std::string plain(cipher_len + 16, '\0');
  int n1 = 0, n2 = 0;
  if (EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(plain.data()), &n1,
                        reinterpret_cast<const unsigned char*>(raw->data() + HEADER),
                        static_cast<int>(cipher_len)) != 1 ||
      EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(plain.data()) + n1, &n2) != 1) {
    return fault(TokenFault::padding);
  }
  // Cuts off the padding and the spare block: 32 bytes of ciphertext may leave only 16 of text.
  plain.resize(static_cast<std::size_t>(n1 + n2));
  return OpenedToken{std::move(plain), TokenFault::none};
}

// Drops the reason for a refusal; a caller that must tell a wrong key from a damaged token needs
// fernet_open.
std::optional<std::string> fernet_decrypt(const FernetKey& key, std::string_view token) {
  return fernet_open(key, token).plaintext;
}

}  // namespace velmora::settings
