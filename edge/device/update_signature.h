#pragma once
// The check of an update's signature, shared by the main program (after the download, and again
// before apply) and by the updater program (once more on its private copy, just before it
// installs): the Ed25519 public key of the update signing key, read from its key file, and the
// signature and digest checks over libsodium. A library of its own, so that the updater links
// this and nothing of the server.
//
// The key file holds the 32-byte key as 64 hexadecimal digits (either case; not a PEM
// document), white space around them allowed.
#include <array>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/digest.h"

namespace velmora::device {

inline constexpr std::size_t SIGNATURE_BYTES = 64;
inline constexpr std::size_t PUBLIC_KEY_BYTES = 32;

using PublicKey = std::array<unsigned char, PUBLIC_KEY_BYTES>;

// The key from `key_file`; throws FileNotFoundError "Update public key not found: <path>" and
// ValueError when the file does not hold exactly 64 hexadecimal digits.
PublicKey read_update_public_key(const std::filesystem::path& key_file);

// True when `signature` is a valid Ed25519 signature of exactly `data` under `key`; false for a
// forged or damaged one. Throws ValueError for a signature that is not 64 bytes long.
bool verify_signature(const PublicKey& key, std::string_view data, std::string_view signature);

// The digest check's helper: the SHA-256 of `data` as 64 lower-case hexadecimal digits.
using velmora::sha256_hex;

}  // namespace velmora::device
