#pragma once
// The updater's own check of an installer before it runs it: the Ed25519 signature of the whole
// file under the update signing key (libsodium), and its SHA-256 digest when the expected one is
// known. The main program made the same checks after the download; they are made again here
// because the file lay in a folder between the two checks, and a file changed in between must
// never be installed. Self-contained on purpose: the updater shares no code that an update could
// break with the main program.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::updater {

inline constexpr std::size_t PUBLIC_KEY_BYTES = 32;
inline constexpr std::size_t SIGNATURE_BYTES = 64;

using PublicKey = std::array<unsigned char, PUBLIC_KEY_BYTES>;

// The key file: 64 hexadecimal digits (either case), white space around them allowed. Throws
// std::runtime_error naming the fault (missing file, not hexadecimal, wrong length).
PublicKey read_public_key(const std::filesystem::path& key_file);

// Lower-case hexadecimal SHA-256 of `data`.
std::string sha256_hex(std::string_view data);

// True when `signature` is a valid Ed25519 signature of exactly `data` under `key`. A signature
// that is not 64 bytes long throws std::runtime_error (it cannot be checked at all).
bool signature_valid(std::string_view data, std::string_view signature, const PublicKey& key);

// Reads the installer and the signature file once each and checks them; the digest first when
// `expected_sha256` is given (compared exactly). Throws std::runtime_error saying which check
// failed; gives the installer's SHA-256 digest when both pass.
std::string verify_installer(const std::filesystem::path& installer, const std::filesystem::path& signature_file,
                             const std::filesystem::path& key_file, const std::optional<std::string>& expected_sha256);

}  // namespace velmora::updater
