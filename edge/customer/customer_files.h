#pragma once
// What the customer-file routes share: the customer folder table (one source for the status,
// the rebuild and the file dialogs), the name rules of operator-typed names, the confinement of
// request-supplied names to their folder, the printed form of received values in refusal texts,
// and the file comparisons of the import and the intro choice.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "core/json.h"
#include "core/printed.h"
#include "core/paths.h"
#include "settings/config.h"  // json_truthy: the one truth test of a received JSON value

namespace velmora::customer {

namespace fs = std::filesystem;

// One customer folder: its key in answers and its location in this run's layout.
struct UserFolder {
  std::string key;  // "content", "themes", "intro", "studio"
  fs::path path;
};

// The four customer folders in their fixed order, taken from the run's locations (so the status
// and the rebuild see the same layout: on Linux content/pages, data/themes, data/intro and
// data/studio of the install).
std::vector<UserFolder> user_folders(const InstallPaths& paths);

// Copies back from the install's seed copy (`user_defaults`) every folder and file absent from
// the customer folder, never replacing anything that exists there (a file whatever its content,
// or a folder); the paths made, relative to the customer folder with "/" between parts, in the
// order of the walk (a folder before what it holds). Throws FileNotFoundError "The defaults are
// missing from the install: ..." without a seed copy, and the file system's errors.
std::vector<std::string> restore_customer_folders(const InstallPaths& paths);

// At the program's start: a customer folder that holds none of the four folders is a fresh
// install, which gets the seed copy at once (the status route and the dashboard's rebuild cover
// a folder the customer deleted later). Never fails the start: a failure is logged.
void restore_customer_folders_at_first_start(const InstallPaths& paths);

// An operator-typed file name (preset, scene, story): 1 to 60 characters, the first an ASCII
// letter or digit, the others letters, digits, space, "_" or "-".
bool is_preset_name(std::string_view name);
// A file name brought into the Design Studio: 1 to 80 characters, the first an ASCII letter or
// digit, the others letters, digits, space, "_", "." or "-".
bool is_studio_file_name(std::string_view name);

// A name or relative path taken from a request, joined to `root` only when it stays there: no
// NUL byte, no empty name, no ".." part, not absolute, no drive letter or ':' anywhere, and the
// path with every link that exists resolved lies inside the resolved `root`. None otherwise.
std::optional<fs::path> confined_join(const fs::path& root, std::string_view relative);

// True when `path`, resolved (links that exist followed), lies inside `root` resolved (or is it).
bool resolves_inside(const fs::path& path, const fs::path& root);
// `inner` lies inside (or is) `outer`, both already resolved; compared part by part.
bool lexically_inside(const fs::path& inner, const fs::path& outer);

// Both are regular files with the same size and bytes.
bool same_file_content(const fs::path& a, const fs::path& b);

// The extension as the customer routes take it: from the last dot when that dot is neither the
// first nor the last character, lower-cased; empty otherwise.
std::string file_extension(const std::string& name);

// The entries of `dir` whose name ends in ".json" (any case), without that extension, sorted by
// their lower-case form (stable); empty when `dir` is not a folder.
std::vector<std::string> json_stems(const fs::path& dir);

// A path as text in the platform's form.
inline std::string path_text(const fs::path& p) { return p.string(); }

}  // namespace velmora::customer
