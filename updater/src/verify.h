#pragma once
// The updater's own check of an installer before it runs it: the Ed25519 signature of the whole
// file under the update signing key (libsodium), and its SHA-256 digest when the expected one is
// known. The main program made the same checks after the download; they are made again here
// because the file lay in a folder between the two checks, and a file changed in between must
// never be installed. The key and signature checks are the main program's own (one library,
// linked by both), so the two can never disagree on what a valid update is.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "device/update_signature.h"

namespace velmora::updater {

using device::PUBLIC_KEY_BYTES;
using device::PublicKey;
using device::SIGNATURE_BYTES;
using device::sha256_hex;

// The key file (see update_signature.h); throws naming the fault (missing file, not
// hexadecimal, wrong length).
inline PublicKey read_public_key(const std::filesystem::path& key_file) {
  return device::read_update_public_key(key_file);
}

// True when `signature` is a valid Ed25519 signature of exactly `data` under `key`. A signature
// that is not 64 bytes long throws (it cannot be checked at all).
inline bool signature_valid(std::string_view data, std::string_view signature, const PublicKey& key) {
  return device::verify_signature(key, data, signature);
}

// Reads the installer and the signature file once each and checks them; the digest first when
// `expected_sha256` is given (compared exactly). Throws std::runtime_error saying which check
// failed; gives the installer's SHA-256 digest when both pass.
std::string verify_installer(const std::filesystem::path& installer, const std::filesystem::path& signature_file,
                             const std::filesystem::path& key_file, const std::optional<std::string>& expected_sha256);

}  // namespace velmora::updater
