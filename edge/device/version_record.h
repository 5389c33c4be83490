#pragma once
// The installed build's version record and the check of an update's signature. Both files are
// shipped in the install's edge/config folder and never written by the program:
//   version.json       {software_id, version, build_date, channel}, read afresh on every call;
//   update_pubkey.pem  the Ed25519 public key of the update signing key as 64 hexadecimal
//                      digits (not a PEM document), white space around it allowed.
// Nothing here logs, retries or falls back: the callers decide what a failure means.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "device/update_signature.h"

namespace velmora::device {

// The record as the file holds it; throws FileNotFoundError "Version file not found: <path>"
// and ValueError for text that is not JSON.
Json get_version(const std::filesystem::path& install_root);

// The public key from update_pubkey.pem; throws FileNotFoundError when the file is missing and
// ValueError when it does not hold exactly 64 hexadecimal digits.
PublicKey get_update_public_key(const std::filesystem::path& install_root);

// True when `signature` is a valid Ed25519 signature of exactly `data` under the install's
// update key; false for a forged or damaged one. Throws ValueError for a signature that is not
// 64 bytes long, and the key reader's errors.
bool verify_signature(const std::filesystem::path& install_root, std::string_view data, std::string_view signature);

// Compares two version texts of dot-separated decimal integers ("6.0.1" < "6.0.10"; a missing
// part counts as 0). Throws ValueError for a text that is not of that form.
int compare_versions(std::string_view a, std::string_view b);
// Whether `v` is of that form (and so also safe as part of a file name).
bool valid_version(std::string_view v);

}  // namespace velmora::device
