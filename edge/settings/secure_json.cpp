/*
 * Reads and writes JSON files that may be plain or encrypted, and finds the key that opens them.
 * Reading takes the file's bytes once, looks for the magic, decrypts the token behind it if there
 * is one, and brings the text to UTF-8 before parsing. Writing goes the other way: JSON text,
 * token, magic in front, then one atomic replacement of the file. The overloads without a key
 * argument share one process-wide key, which is looked up on first need and then kept.
 */
#include "settings/secure_json.h"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>

#include "core/atomic_file.h"
#include "core/errors.h"
#include "core/paths.h"

namespace velmora::settings {
namespace fs = std::filesystem;

namespace {

// The lambda takes unsigned char because std::isspace is undefined for negative char values. Text
// that is all white space becomes empty.
std::string trim(std::string s) {
  auto not_space = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_space));
  // The reverse search stops at the last character to keep, and base() points just past it, so
  // only the tail is erased.
  s.erase(std::find_if(s.rbegin(), s.rend(), not_space).base(), s.end());
  return s;
}

// The code point's size picks one to four bytes: the first carries the length mark and top bits,
// each later one six bits. For example, 0x20AC gives E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Reads two bytes at a time and joins surrogate pairs into one code point. An odd last byte is
// dropped.
std::string decode_utf16(std::string_view b, bool big_endian) {
  std::string out;
  auto unit = [&](std::size_t i) -> char32_t {
    auto hi = static_cast<unsigned char>(b[i]), lo = static_cast<unsigned char>(b[i + 1]);
    return big_endian ? (hi << 8 | lo) : (lo << 8 | hi);
  };
  for (std::size_t i = 0; i + 1 < b.size(); i += 2) {
    char32_t u = unit(i);
    // The bound i + 3 makes sure both bytes of the second unit exist before it is read.
    if (u >= 0xD800 && u < 0xDC00 && i + 3 < b.size()) {
      char32_t u2 = unit(i + 2);
      if (u2 >= 0xDC00 && u2 < 0xE000) {
        // For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (u2 - 0xDC00));
        // Skips the second half of the pair; the loop's own step skips the first.
        i += 2;
        continue;
      }
    }
    append_utf8(out, u);
  }
  return out;
}

std::string decode_utf32(std::string_view b, bool big_endian) {
  std::string out;
  for (std::size_t i = 0; i + 3 < b.size(); i += 4) {
    char32_t cp = 0;
    for (int k = 0; k < 4; ++k) {
      // Picks the most significant byte first in either order, so the shift below builds the same
      // number. Little-endian 7B 00 00 00 is read from index 3 down to 0 and gives 0x7B.
      auto byte = static_cast<unsigned char>(b[i + static_cast<std::size_t>(big_endian ? k : 3 - k)]);
      cp = (cp << 8) | byte;
    }
    append_utf8(out, cp);
  }
  return out;
}

// Loading and encrypt_file both parse through here, so a file that one accepts as JSON the other
// accepts too, whatever its encoding.
Json parse_bytes(std::string_view bytes, const fs::path& path) {
  return parse_json(json_bytes_to_utf8(bytes), path.string());
}

// Starts with a space because it is appended directly to the path.
const std::string DIFFERENT_KEY =
    " is encrypted with a different key than this build carries. It cannot be read, and guessing at "
    "its contents would be worse than stopping.";
// The same when the key came from the environment variable: it is the variable's key that does
// not open the file.
const std::string DIFFERENT_KEY_IN_ENVIRONMENT =
    std::string(" is encrypted with a different key than the one in the environment variable ") + CONFIG_KEY_ENV +
    ". It cannot be read, and guessing at its contents would be worse than stopping. Set the variable to the key "
    "it was written with, or unset it so that the key file is read.";

// What is wrong with a token that is not whole, in the words of the damaged-file text.
std::string damage(TokenFault fault, std::string_view token) {
  switch (fault) {
    case TokenFault::not_base64: return "its encrypted text is not valid base64 (cut short, or holding a character "
                                        "that does not belong in it)";
    case TokenFault::too_short:
      // White space alone counts as no token, so a file cut right after its header is told apart
      // from one cut inside the token.
      return token.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos
                 ? "it holds no encrypted text after its header"
                 : "its encrypted text is too short to be a whole token (cut short)";
    case TokenFault::wrong_version: return "its encrypted text does not begin with the token version this program writes";
    case TokenFault::partial_block: return "its encrypted text ends part-way through a cipher block (cut short)";
    case TokenFault::padding: return "its encrypted text verifies but does not decrypt to whole content";
    // A signature fault does not reach this function from load_bytes, which throws its own message
    // for it first.
    case TokenFault::none:
    case TokenFault::signature: break;
  }
  return "its encrypted text cannot be opened";
}

const std::string DAMAGED =
    ". It was cut short or changed after it was written, so it cannot be read; the key is not the problem. "
    "Put back a good copy from a backup, or reinstall to restore a file the install ships.";

}  // namespace

std::string json_bytes_to_utf8(std::string_view b) {
  auto u = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
  if (b.size() >= 3 && u(0) == 0xEF && u(1) == 0xBB && u(2) == 0xBF) return std::string(b.substr(3));
  // Must come before the UTF-16 test: FF FE 00 00 also begins with FF FE, the little-endian UTF-16
  // mark.
  if (b.size() >= 4 && u(0) == 0xFF && u(1) == 0xFE && u(2) == 0 && u(3) == 0) return decode_utf32(b.substr(4), false);
  if (b.size() >= 4 && u(0) == 0 && u(1) == 0 && u(2) == 0xFE && u(3) == 0xFF) return decode_utf32(b.substr(4), true);
  if (b.size() >= 2 && u(0) == 0xFF && u(1) == 0xFE) return decode_utf16(b.substr(2), false);
  if (b.size() >= 2 && u(0) == 0xFE && u(1) == 0xFF) return decode_utf16(b.substr(2), true);
  // Without a byte-order mark: JSON text starts with an ASCII character, so the zero bytes
  // around it tell the encoding.
  if (b.size() >= 4) {
    // The patterns with three zeros go first, because 00 00 00 7B would also pass the later test
    // for a zero first byte, and 7B 00 00 00 the one for a zero second byte.
    if (u(0) == 0 && u(1) == 0 && u(2) == 0) return decode_utf32(b, true);
    if (u(1) == 0 && u(2) == 0 && u(3) == 0) return decode_utf32(b, false);
    if (u(0) == 0) return decode_utf16(b, true);
    if (u(1) == 0) return decode_utf16(b, false);
  } else if (b.size() >= 2) {
    // Two or three bytes are too few for UTF-32 but can hold a short UTF-16 value: the digit 1 is
    // 31 00.
    if (u(0) == 0) return decode_utf16(b, true);
    if (u(1) == 0) return decode_utf16(b, false);
  }
  return std::string(b);
}

namespace {

// The key's text from the environment, read once: none when the variable is unset or empty.
const std::optional<std::string>& config_key_in_environment() {
  static const std::optional<std::string> text = []() -> std::optional<std::string> {
    const char* env = std::getenv(CONFIG_KEY_ENV);
    if (env && *env) return std::string(env);
    return std::nullopt;
  }();
  return text;
}

}  // namespace

fs::path config_key_file(const InstallPaths& paths) {
  // An install carries the key its build was given beside its settings; a development run
  // reads the key file the build names.
  return paths.compiled ? paths.project_root / "edge" / "config" / CONFIG_KEY_FILE : fs::path(VELMORA_CONFIG_KEY_FILE);
}

FernetKey read_config_key(const fs::path& file, const std::optional<std::string>& environment, bool installed) {
  // A set variable wins outright: if its text is no key, this throws and does not fall back to the
  // file, so a mistyped variable cannot go unnoticed.
  if (environment) {
    try {
      return FernetKey::from_text(trim(*environment));
    } catch (const ValueError& e) {
      throw ValueError(std::string("The settings key in the environment variable ") + CONFIG_KEY_ENV +
                       " is not a key: " + e.what() + ". Set it to this install's key (the text of " + file.string() +
                       ") or unset it, so that the key file is read.");
    }
  }
  const std::string put_back = installed ? "Reinstalling will restore it." : "Put back the key file this build was configured with.";
  std::string text;
  std::error_code ec;
  // With the error code, a path that is missing or cannot be examined does not throw here; the
  // read below reports it.
  if (fs::is_directory(file, ec)) {
    throw OsError("The settings key file " + file.string() + " is a folder, not a file. Move the folder aside; " +
                  (installed ? std::string("reinstalling will restore the key file.")
                             : std::string("then put back the key file this build was configured with.")));
  }
  try {
    text = read_file_bytes(file);
  } catch (const FileNotFoundError&) {
    throw FileNotFoundError("The settings key file is missing: " + file.string() + ". " + put_back);
  } catch (const OsError& e) {
    throw OsError("The settings key file " + file.string() + " cannot be read by this user (" + e.what() +
                  "). Run Velmora as a user who may read it, or give the file to the group it runs as "
                  "(chgrp GROUP " + file.string() + "; mode 0640).");
  }
  try {
    return FernetKey::from_text(trim(text));
  } catch (const ValueError& e) {
    throw ValueError("The settings key file " + file.string() + " holds no key: " + e.what() + ". " + put_back);
  }
}

const FernetKey& config_key() {
  // If the initialiser throws, the static stays unset and the next call tries the key file again.
  // The environment text is cached separately, so a later change to the variable is not seen.
  static const FernetKey key = [] {
    const InstallPaths& paths = install_paths();
    return read_config_key(config_key_file(paths), config_key_in_environment(), paths.compiled);
  }();
  return key;
}

bool is_encrypted(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (!fs::exists(path, ec)) throw FileNotFoundError("File not found: " + path.string());
    throw OsError("Cannot read " + path.string());
  }
  char buf[7];
  in.read(buf, 7);
  // A file shorter than seven bytes is simply not encrypted. The view is given its length because
  // buf has no terminator.
  return in.gcount() == 7 && std::string_view(buf, 7) == SECURE_JSON_MAGIC;
}

namespace {

// The file's content as read once: a writer may replace the file between two reads, so whether
// it is encrypted is told from the same bytes that are then parsed. `key` is asked for only
// for an encrypted file.
Json load_bytes(const std::string& bytes, const fs::path& path, const std::function<const FernetKey&()>& key,
                const std::string& different_key = DIFFERENT_KEY) {
  // For content shorter than the magic, substr returns what there is, which compares unequal, so
  // an empty file goes to the parser as plain text.
  if (std::string_view(bytes).substr(0, SECURE_JSON_MAGIC.size()) == SECURE_JSON_MAGIC) {
    const std::string_view token = std::string_view(bytes).substr(SECURE_JSON_MAGIC.size());
    OpenedToken opened = fernet_open(key(), token);
    // Checked before the general damage case, so that a wrong key gets advice about the key and
    // not about restoring a backup.
    if (opened.fault == TokenFault::signature) throw ValueError(path.string() + different_key);
    if (!opened.plaintext) throw ValueError(path.string() + " is damaged: " + damage(opened.fault, token) + DAMAGED);
    // Decrypted bytes go through encoding detection too, since encrypt_file may have sealed UTF-16
    // text as it stood.
    return parse_bytes(*opened.plaintext, path);
  }
  return parse_bytes(bytes, path);
}

}  // namespace

Json load(const fs::path& path, const FernetKey& key) {
  // The stated return type matters: without it the lambda would return a copy, and the reference
  // handed on would outlive it.
  return load_bytes(read_file_bytes(path), path, [&key]() -> const FernetKey& { return key; });
}

Json load(const fs::path& path) {
  // A plain file never needs the key, so an install without one can still read plain files.
  return load_bytes(read_file_bytes(path), path, &config_key,
                    config_key_in_environment() ? DIFFERENT_KEY_IN_ENVIRONMENT : DIFFERENT_KEY);
}

void save(const fs::path& path, const Json& value, const FernetKey& key) {
  // Encryption finishes before the file is touched, so a failure here leaves the old content in
  // place.
  std::string token = fernet_encrypt(key, to_file_text(value));
  write_file_atomic(path, std::string(SECURE_JSON_MAGIC) + token);
}

void save(const fs::path& path, const Json& value) { save(path, value, config_key()); }

bool encrypt_file(const fs::path& path, const FernetKey& key) {
  std::string bytes = read_file_bytes(path);
  // Only the magic is looked at, so a file encrypted with another key also returns false. This
  // makes repeated runs harmless: nothing is encrypted twice.
  if (std::string_view(bytes).substr(0, SECURE_JSON_MAGIC.size()) == SECURE_JSON_MAGIC) return false;
  parse_bytes(bytes, path);  // proves it is JSON; throws and leaves the file as it was
  write_file_atomic(path, std::string(SECURE_JSON_MAGIC) + fernet_encrypt(key, bytes));
  return true;
}

// Unlike load, this asks for the key before looking at the file, so without a usable key it throws
// even for a file that is already encrypted.
bool encrypt_file(const fs::path& path) { return encrypt_file(path, config_key()); }

}  // namespace velmora::settings
