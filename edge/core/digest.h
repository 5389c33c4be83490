#pragma once
// The program's one SHA-256 (OpenSSL) and its one base64 codec (libsodium's).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// The 32-byte SHA-256 digest of `data`.
std::string sha256(std::string_view data);
// The SHA-256 digest of `data` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data);
// The SHA-256 digest of a file's bytes (read piece by piece) as 64 lower-case hexadecimal
// digits; throws OsError "Cannot read <path> to check its digest".
std::string sha256_file_hex(const std::filesystem::path& path);

enum class Base64 {
  standard,           // "+/", "=" padding
  url_safe,           // "-_", "=" padding
  url_safe_unpadded,  // "-_", no padding
};
std::string base64_encode(std::string_view bytes, Base64 variant);
// The bytes of a text in exactly that variant, or none: a character outside its alphabet, white
// space, padding that is missing or extra, or unused bits that are not zero.
std::optional<std::string> base64_decode(std::string_view text, Base64 variant);

}  // namespace velmora
