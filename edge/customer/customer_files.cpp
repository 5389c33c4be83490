/*
 * Fills the customer folders from the install's seed copy, decides which names and relative paths
 * are acceptable, and compares and lists files. The first-start function only checks whether one
 * of the customer folders is there and leaves the copying to the general restore. Path checks
 * build on each other: confined_join refuses by spelling first, then resolves links and compares
 * the result with the root part by part.
 */
#include "customer/customer_files.h"

#include <algorithm>
#include <fstream>

#include "core/atomic_file.h"
#include "core/logging.h"
#include "core/text.h"

namespace velmora::customer {
namespace {

const Logger& log() {
  static const Logger logger = get_logger("edge.server");
  return logger;
}

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The first character must be a letter or digit, so no name starts with a dot, a space or a dash,
// and ".." can't pass; `others` applies from the second character on. The length counts bytes.
bool name_rule(std::string_view name, std::size_t longest, std::string_view others) {
  if (name.empty() || name.size() > longest || !ascii_alnum(name[0])) return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [&](char c) { return ascii_alnum(c) || others.find(c) != std::string_view::npos; });
}

}  // namespace

std::vector<UserFolder> user_folders(const InstallPaths& paths) {
  return {{"content", paths.user_content},
          {"themes", paths.user_themes},
          {"intro", paths.user_intro},
          {"studio", paths.user_studio}};
}

// Fills gaps only, so it can be repeated: what is already there stays and is missing from the
// returned list. A failed copy or folder creation throws, leaving the items restored before it in
// place.
std::vector<std::string> restore_customer_folders(const InstallPaths& paths) {
  const fs::path& seed = paths.user_defaults;
  const fs::path& root = paths.user_root;
  if (!fs::is_directory(seed)) {
    throw FileNotFoundError("The defaults are missing from the install: " + path_text(seed) +
                            ". Reinstall Velmora to restore them.");
  }
  std::vector<fs::path> entries;
  for (const auto& e : fs::recursive_directory_iterator(seed)) entries.push_back(e.path());
  std::sort(entries.begin(), entries.end());  // part by part: a folder before what it holds
  std::vector<std::string> created;
  for (const fs::path& entry : entries) {
    const fs::path rel = entry.lexically_relative(seed);
    const fs::path dest = root / rel;
    // The entry's own type counts, so a link to a folder in the seed isn't handled as a folder.
    // The test on dest below does follow links: a customer's link to a folder elsewhere is
    // accepted as that folder.
    if (fs::is_directory(fs::symlink_status(entry))) {
      if (!fs::is_directory(dest)) {
        fs::create_directories(dest);
        created.push_back(rel.generic_string());
      }
      continue;
    }
    std::error_code ec;
    // Looks at the link itself, so even a dangling link in the customer's folder counts as present
    // and is kept.
    if (fs::exists(fs::symlink_status(dest, ec))) continue;  // never overwrite what the customer has
    fs::create_directories(dest.parent_path());
    copy_file_atomic(entry, dest);
    created.push_back(rel.generic_string());
  }
  log()->info("Rebuilt {} from {}: {} item(s) restored", path_text(root), path_text(seed), created.size());
  return created;
}

void restore_customer_folders_at_first_start(const InstallPaths& paths) {
  for (const auto& f : user_folders(paths)) {
    std::error_code ec;
    // A missing path may also be reported through ec, so that one error means absent. Any other,
    // such as denied access, leaves the state unknown and stops the restore.
    if (fs::exists(fs::symlink_status(f.path, ec)) || (ec && ec != std::errc::no_such_file_or_directory)) {
      return;  // not a fresh install (or not one this program can tell)
    }
  }
  try {
    restore_customer_folders(paths);
  } catch (const std::exception& e) {
    log()->error("The customer folders could not be created from the install's seed copy: {}", e.what());
  }
}

bool is_preset_name(std::string_view name) { return name_rule(name, 60, " _-"); }
bool is_studio_file_name(std::string_view name) { return name_rule(name, 80, " _.-"); }

// Compares whole components without touching the disk: "/a/bc" is not inside "/a/b", though the
// text begins alike. A path counts as inside itself. Dots and links aren't resolved here, so
// callers need to pass resolved paths.
bool lexically_inside(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// weakly_canonical resolves the part that exists and normalizes the rest, so a file yet to be
// created can be checked too. A path that can't be resolved counts as outside.
bool resolves_inside(const fs::path& path, const fs::path& root) {
  std::error_code ec;
  const fs::path r = fs::weakly_canonical(root, ec);
  if (ec) return false;
  const fs::path p = fs::weakly_canonical(path, ec);
  if (ec) return false;
  return lexically_inside(p, r);
}

std::optional<fs::path> confined_join(const fs::path& root, std::string_view relative) {
  if (relative.empty()) return std::nullopt;
  for (char c : relative) {
    // A NUL would end the path early in a system call; Windows reads a colon as part of a drive
    // and a backslash as a separator.
    if (c == '\0' || c == ':' || c == '\\') return std::nullopt;
  }
  if (relative.front() == '/') return std::nullopt;
  const fs::path rel{std::string(relative)};
  if (rel.is_absolute() || rel.has_root_name()) return std::nullopt;
  fs::path joined = root;
  for (const auto& part : rel) {
    const std::string s = part.string();
    if (s.empty()) continue;  // "a//b" or a trailing slash
    // Refused even where the result would stay inside, as in "a/../b".
    if (s == ".." || s == ".") return std::nullopt;
    joined /= part;
    // A link on the way must lead somewhere that exists: a dangling one cannot be resolved, so
    // whatever a write through it reaches is unknown.
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(joined, ec)) && !fs::exists(joined, ec)) return std::nullopt;
  }
  // The loop lets a link through when its target exists; this catches one that leads out of the
  // root. The path returned keeps its links unresolved.
  if (!resolves_inside(joined, root)) return std::nullopt;
  return joined;
}


// Gives false when either path is no regular file, but throws when one can't be opened, so
// "different" isn't confused with "not compared".
bool same_file_content(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (!fs::is_regular_file(a, ec) || !fs::is_regular_file(b, ec)) return false;
  // Different sizes settle it without reading any content.
  if (fs::file_size(a, ec) != fs::file_size(b, ec) || ec) return false;
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb) throw OsError("Could not compare " + a.string() + " with " + b.string());
  char ba[65536], bb[65536];
  for (;;) {
    fa.read(ba, sizeof ba);
    fb.read(bb, sizeof bb);
    const auto na = fa.gcount(), nb = fb.gcount();
    if (na != nb || std::char_traits<char>::compare(ba, bb, static_cast<std::size_t>(na)) != 0) return false;
    // Reached with zero bytes only after every earlier block matched: two equal files of 70000
    // bytes compare 65536, then 4464, then 0.
    if (na == 0) return true;
  }
}

std::string file_extension(const std::string& name) {
  const auto dot = name.rfind('.');
  // A leading dot alone makes no extension, nor does a final one: ".json" and "name." give "",
  // while "a.tar.GZ" gives ".gz".
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
  return ascii_lower(name.substr(dot));
}

std::vector<std::string> json_stems(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // A missing folder gives an empty list, not an error.
  if (!fs::is_directory(dir, ec)) return names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.size() >= 5 && ascii_lower(name.substr(name.size() - 5)) == ".json") {
      names.push_back(name.substr(0, name.size() - 5));
    }
  }
  // Directory order is unspecified, hence the sort. Folding case puts "apple" before "Zoo", which
  // a plain byte comparison would reverse; the names returned keep their own case.
  std::stable_sort(names.begin(), names.end(),
                   [](const std::string& a, const std::string& b) { return ascii_lower(a) < ascii_lower(b); });
  return names;
}

}  // namespace velmora::customer
