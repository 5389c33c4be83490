#pragma once
// The theme package loader: one "cursor and UI style" folder of the Themes folder (package.json,
// its tokens file, fonts/ and images/) read and checked strictly. A package loads whole or not
// at all; every fault is an error whose text names the file and what is wrong. Reads only inside
// the package folder: a tokens, font or image name that leads out of it (or a link that does) is
// refused. Used by the theme routes and the kiosk settings write; keeps nothing between calls.
#include <filesystem>
#include <string>

#include "core/errors.h"
#include "core/json.h"

namespace velmora::customer {

// Something the package needs is missing (its folder, package.json, the tokens file, a font or an
// image file). The theme route answers 404.
class ThemeNotFound : public FileNotFoundError {
 public:
  using FileNotFoundError::FileNotFoundError;
};
// The id, a file's JSON or the schema is wrong. The theme route answers 422.
class ThemeInvalid : public ValueError {
 public:
  using ValueError::ValueError;
};

struct ThemePackage {
  Json package;  // package.json without `tokens` and `assets`
  Json tokens;   // the tokens file as read (schema and the six blocks)
  Json assets;   // {fonts: [{family, url, weight?, style?}], images: {key: url}}
};

// Throws ThemeInvalid("theme_id is empty") or the invalid-characters text unless the id is a
// non-empty text of ASCII letters, digits, "_" and "-".
void validate_theme_id(const std::string& theme_id);

// A theme font or image file name the asset routes serve: not empty, no "..", not starting with
// ".", only a-z A-Z 0-9 "." "_" "-".
bool validate_asset_filename(const std::string& name);

// Loads Themes/theme_id from `themes_root`. Throws ThemeNotFound or ThemeInvalid with the
// package's fault; an operating-system failure reading an existing file passes as OsError.
ThemePackage load_theme_package(const std::filesystem::path& themes_root, const std::string& theme_id);

}  // namespace velmora::customer
