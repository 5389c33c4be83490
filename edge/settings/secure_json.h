#pragma once
// JSON files in plain or encrypted form. The encrypted form is the 7-byte magic "VQENC1\n"
// followed by one Fernet token of the file's JSON text. Reading accepts both forms; every write
// is encrypted. One key serves every file: a build setting (the key file the build names, which
// an install carries as "edge/config/config.key"), overridable by the environment variable
// VELMORA_CONFIG_KEY, and never changes between versions, or existing installs could not read
// their own settings.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/paths.h"
#include "settings/fernet.h"

namespace velmora::settings {

inline constexpr std::string_view SECURE_JSON_MAGIC{"VQENC1\n", 7};
inline constexpr const char* CONFIG_KEY_ENV = "VELMORA_CONFIG_KEY";
inline constexpr const char* CONFIG_KEY_FILE = "config.key";  // in <install>/edge/config/

// The key of this install: VELMORA_CONFIG_KEY if set, else the key file (an install's
// edge/config/config.key; in a development run the file the build names). Read once; the
// server reads it before it listens, so a key that cannot be had stops the start.
const FernetKey& config_key();

// Where the key file of these paths lies.
std::filesystem::path config_key_file(const InstallPaths& paths);

// The key from `environment` (the variable's text) when set, else from `file`. Every failure
// names the variable or the file and says what mends it: a missing file (FileNotFoundError),
// one this user cannot read (OsError), a text that is no Fernet key (ValueError). `installed`:
// an installed tree, whose key a reinstall restores.
FernetKey read_config_key(const std::filesystem::path& file, const std::optional<std::string>& environment,
                          bool installed);

// Whether the file begins with the magic. A missing file throws FileNotFoundError.
bool is_encrypted(const std::filesystem::path& path);

// The JSON value of a plain or encrypted file. White space after the token is ignored. A
// well-formed token whose signature does not verify throws ValueError "<path> is encrypted with
// a different key than this build carries. It cannot be read, and guessing at its contents
// would be worse than stopping."; a token that is not whole (cut short, bad base64, another
// version) throws ValueError "<path> is damaged: ..." saying what fixes it. Bytes that are not
// JSON throw ValueError with the parser's position.
Json load(const std::filesystem::path& path);
Json load(const std::filesystem::path& path, const FernetKey& key);

// Writes the value encrypted (indent 2, non-ASCII escaped, trailing line feed), atomically.
void save(const std::filesystem::path& path, const Json& value);
void save(const std::filesystem::path& path, const Json& value, const FernetKey& key);

// Encrypts a plain JSON file in place (its own bytes, unchanged); false when it already was.
// A file that is not JSON throws and stays as it was.
bool encrypt_file(const std::filesystem::path& path);
bool encrypt_file(const std::filesystem::path& path, const FernetKey& key);

// JSON text from a file's bytes: a UTF-8 byte-order mark is skipped and UTF-16/UTF-32 text
// (recognised from its first bytes) is converted to UTF-8.
std::string json_bytes_to_utf8(std::string_view bytes);

}  // namespace velmora::settings
