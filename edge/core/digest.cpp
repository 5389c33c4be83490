/*
 * Computes SHA-256 digests through OpenSSL and converts base64 through libsodium. In-memory data
 * and files take the same path: a fresh context from sha256_context is fed bytes, then finish
 * closes it and returns the raw digest, which hex turns into text. A context serves one digest
 * only, and its smart pointer frees it on exceptions too.
 */
#include "core/digest.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <fstream>
#include <memory>
#include <vector>

#include "core/errors.h"

namespace velmora {
namespace {

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

DigestContext sha256_context() {
  DigestContext ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw OsError("SHA-256 is not available");
  return ctx;
}

// The buffer starts at OpenSSL's largest digest size, and `len` then cuts it to the real one, 32
// bytes for SHA-256.
std::string finish(EVP_MD_CTX* ctx) {
  std::string out(EVP_MAX_MD_SIZE, '\0');
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()), &len) != 1) {
    throw OsError("SHA-256 is not available");
  }
  out.resize(len);
  return out;
}

std::string hex(std::string_view bytes) {
  static const char* DIGITS = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (const char c : bytes) {
    // A plain char may be signed: without the cast, bytes from 0x80 up could give a negative
    // index. 0xAF gives 'a' (10), then 'f' (15).
    const auto b = static_cast<unsigned char>(c);
    out += DIGITS[b >> 4];
    out += DIGITS[b & 15];
  }
  return out;
}

int sodium_variant(Base64 v) {
  switch (v) {
    case Base64::standard: return sodium_base64_VARIANT_ORIGINAL;
    case Base64::url_safe: return sodium_base64_VARIANT_URLSAFE;
    case Base64::url_safe_unpadded: return sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  }
  return sodium_base64_VARIANT_ORIGINAL;
}

}  // namespace

std::string sha256(std::string_view data) {
  const auto ctx = sha256_context();
  EVP_DigestUpdate(ctx.get(), data.data(), data.size());
  return finish(ctx.get());
}

std::string sha256_hex(std::string_view data) { return hex(sha256(data)); }

std::string sha256_file_hex(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw OsError("Cannot read " + path.string() + " to check its digest");
  const auto ctx = sha256_context();
  std::vector<char> block(1 << 20);
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    // The last read usually comes up short and sets the fail state, yet it still delivered bytes,
    // so gcount decides what is hashed, not the stream's state.
    if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) throw OsError("Cannot read " + path.string() + " to check its digest");
  return hex(finish(ctx.get()));
}

std::string base64_encode(std::string_view bytes, Base64 variant) {
  const int v = sodium_variant(variant);
  // The length counts a terminating NUL: 3 bytes ask for 5 characters and leave 4.
  std::string out(sodium_base64_encoded_len(bytes.size(), v), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), v);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::optional<std::string> base64_decode(std::string_view text, Base64 variant) {
  // Room for any remainder after the whole groups of four: 7 unpadded characters give 1 * 3 + 3 =
  // 6, enough for their 5 bytes.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, nullptr, sodium_variant(variant)) != 0) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

}  // namespace velmora
