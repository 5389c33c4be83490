#include "customer/theme_package.h"

#include <algorithm>
#include <set>
#include <vector>

#include "core/atomic_file.h"
#include "customer/customer_files.h"

namespace velmora::customer {
namespace {

using KeySet = std::vector<std::string>;  // sorted by code point

const std::vector<std::pair<std::string, KeySet>>& token_blocks() {
  static const std::vector<std::pair<std::string, KeySet>> blocks = {
      {"ui",
       {"accent", "accent_hover", "bad", "bg", "btn_bg", "btn_destructive", "btn_hover", "btn_primary_bg",
        "btn_primary_hover", "btn_secondary_bg", "btn_secondary_hover", "good", "line", "outline", "overlay", "panel",
        "panel_alt", "shadow", "text", "text_muted", "warn"}},
      {"cursor", {"click", "degraded", "engaged", "moving", "primary", "stale"}},
      {"typography",
       {"font_family", "font_weight_body", "font_weight_strong", "size_body_px", "size_small_px", "size_title_px"}},
      {"radius", {"button_px", "card_px", "overlay_px"}},
      {"spacing", {"button_padding_x_px", "button_padding_y_px", "card_padding_px"}},
      {"effects",
       {"cursor_border_color", "cursor_border_width_px", "cursor_center_radius_px", "cursor_glow_alpha",
        "cursor_inner_alpha", "cursor_inner_radius_px", "cursor_outer_radius_px", "frame_flash_alpha",
        "frame_flash_corner_px", "frame_flash_fade_in_ms", "frame_flash_fade_out_ms", "frame_flash_spread_frac",
        "wave_anchor_buffer_frac", "wave_bar_border_color", "wave_bar_border_width_px", "wave_bar_gap_px",
        "wave_bar_height_px", "wave_bar_width_px", "wave_container_height_px", "wave_container_radius_px",
        "wave_container_width_px", "wave_indicator_alpha"}},
  };
  return blocks;
}

// The kind of a JSON value as the schema messages name it.
std::string type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::array: return "list";
    case Json::value_t::string: return "str";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "int";
    case Json::value_t::number_float: return "float";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::object: return "dict";
    default: return "NoneType";
  }
}

// A value in the schema messages: texts without quotes, the rest printed.
std::string value_text(const Json* v) {
  if (v && v->is_string()) return v->get<std::string>();
  return printed(v);
}

bool is_schema_one(const Json* v) { return v && v->is_number() && v->get<double>() == 1.0; }

std::string sorted_list(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return printed_list(names);
}

void require_exact_keys(const Json& obj, const KeySet& expected, const std::string& path) {
  if (!obj.is_object()) throw ThemeInvalid(path + ": expected object, got " + type_name(obj));
  std::vector<std::string> missing, unknown;
  for (const auto& k : expected) {
    if (!obj.contains(k)) missing.push_back(k);
  }
  if (!missing.empty()) throw ThemeInvalid(path + ": missing keys: " + sorted_list(missing));
  for (const auto& [k, v] : obj.items()) {
    if (!std::binary_search(expected.begin(), expected.end(), k)) unknown.push_back(k);
  }
  if (!unknown.empty()) throw ThemeInvalid(path + ": unknown keys: " + sorted_list(unknown));
}

// Reads one JSON file of the package; a byte-order mark, bytes that are not UTF-8 and text that
// is not JSON are validation errors with the reader's words.
Json read_package_json(const std::filesystem::path& file) {
  const std::string text = read_file_bytes(file);
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) {
    throw ThemeInvalid(file.filename().string() + ": Unexpected UTF-8 BOM at line 1 column 1 (save it without one)");
  }
  try {
    return parse_json(text, file.filename().string());
  } catch (const ValueError& e) {
    throw ThemeInvalid(e.what());
  }
}

}  // namespace

void validate_theme_id(const std::string& theme_id) {
  if (theme_id.empty()) throw ThemeInvalid("theme_id is empty");
  for (char c : theme_id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) {
      throw ThemeInvalid("theme_id '" + theme_id + "' contains invalid characters (only a-z A-Z 0-9 _ - allowed)");
    }
  }
}

bool validate_asset_filename(const std::string& name) {
  if (name.empty() || name.find("..") != std::string::npos || name[0] == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

ThemePackage load_theme_package(const std::filesystem::path& themes_root, const std::string& id) {
  namespace fs = std::filesystem;
  validate_theme_id(id);
  const fs::path folder = themes_root / id;
  if (!fs::is_directory(folder)) throw ThemeNotFound("theme package directory not found: " + id);
  // The id cannot leave the Themes folder, but the package folder may be a link that does.
  if (!resolves_inside(folder, themes_root)) {
    throw ThemeInvalid(id + ": the package folder is a link that leads outside the Themes folder");
  }
  const fs::path descriptor_file = folder / "package.json";
  if (!fs::is_regular_file(descriptor_file) || !resolves_inside(descriptor_file, folder)) {
    throw ThemeNotFound("theme package missing package.json: " + id);
  }
  const Json descriptor = read_package_json(descriptor_file);
  if (!descriptor.is_object()) throw ThemeInvalid(id + "/package.json: expected object, got " + type_name(descriptor));
  const Json* schema = descriptor.contains("schema") ? &descriptor["schema"] : nullptr;
  if (!is_schema_one(schema)) throw ThemeInvalid(id + "/package.json: schema must be 1, got " + value_text(schema));
  for (const char* key : {"schema", "name", "description", "tokens"}) {
    if (!descriptor.contains(key)) throw ThemeInvalid(id + "/package.json: missing required key '" + key + "'");
  }
  const Json& tokens_value = descriptor["tokens"];
  if (!tokens_value.is_string()) {
    throw ThemeInvalid(id + "/package.json: tokens must be a file name (text), got " + type_name(tokens_value));
  }
  const std::string tokens_name = tokens_value.get<std::string>();
  std::optional<fs::path> tokens_file;
  if (!tokens_name.empty()) {
    tokens_file = confined_join(folder, tokens_name);
    if (!tokens_file) {
      throw ThemeInvalid(id + "/package.json: tokens must name a file inside the package folder, not " +
                         printed(tokens_value));
    }
  }
  if (!tokens_file || !fs::is_regular_file(*tokens_file)) {
    throw ThemeNotFound("theme tokens file not found: " + id + "/" + tokens_name);
  }

  ThemePackage out;
  out.tokens = read_package_json(*tokens_file);
  const std::string where = id + "/" + tokens_name;
  if (!out.tokens.is_object()) throw ThemeInvalid(where + ": expected object, got " + type_name(out.tokens));
  const Json* tokens_schema = out.tokens.contains("schema") ? &out.tokens["schema"] : nullptr;
  if (!is_schema_one(tokens_schema)) throw ThemeInvalid(where + ": schema must be 1, got " + value_text(tokens_schema));
  std::vector<std::string> missing, unknown;
  for (const auto& [block, keys] : token_blocks()) {
    if (!out.tokens.contains(block)) missing.push_back(block);
  }
  if (!missing.empty()) throw ThemeInvalid(where + ": missing token blocks: " + sorted_list(missing));
  for (const auto& [name, value] : out.tokens.items()) {
    if (name == "schema") continue;
    const bool known = std::any_of(token_blocks().begin(), token_blocks().end(),
                                   [&](const auto& b) { return b.first == name; });
    if (!known) unknown.push_back(name);
  }
  if (!unknown.empty()) throw ThemeInvalid(where + ": unknown token blocks: " + sorted_list(unknown));
  for (const auto& [block, keys] : token_blocks()) require_exact_keys(out.tokens[block], keys, where + " " + block);

  Json fonts = Json::array();
  Json images = Json::object();
  const Json empty;
  const Json& assets = descriptor.contains("assets") ? descriptor["assets"] : empty;
  if (settings::json_truthy(assets)) {
    if (!assets.is_object()) throw ThemeInvalid(id + "/package.json: assets must be an object, got " + type_name(assets));
    const Json& font_list = assets.contains("fonts") ? assets["fonts"] : empty;
    if (settings::json_truthy(font_list)) {
      if (!font_list.is_array()) throw ThemeInvalid(id + "/package.json: each assets.fonts entry must be an object");
      for (const Json& decl : font_list) {
        if (!decl.is_object()) throw ThemeInvalid(id + "/package.json: each assets.fonts entry must be an object");
        if (!decl.contains("family") || !decl.contains("file")) {
          throw ThemeInvalid(id + "/package.json: assets.fonts entry missing 'family' or 'file'");
        }
        if (!decl["file"].is_string()) {
          throw ThemeInvalid(id + "/package.json: a font's file must be a file name (text), got " +
                             type_name(decl["file"]));
        }
        const std::string file = decl["file"].get<std::string>();
        const auto path = confined_join(folder / "fonts", file);
        if (!path) {
          throw ThemeInvalid(id + "/package.json: a font file must lie inside the fonts folder, not " +
                             printed(decl["file"]));
        }
        if (!fs::is_regular_file(*path)) throw ThemeNotFound("theme font file not found: " + id + "/fonts/" + file);
        Json entry = Json::object();
        entry["family"] = decl["family"];
        entry["url"] = "/api/themes/" + id + "/fonts/" + file;
        if (decl.contains("weight")) entry["weight"] = decl["weight"];
        if (decl.contains("style")) entry["style"] = decl["style"];
        fonts.push_back(std::move(entry));
      }
    }
    const Json& image_map = assets.contains("images") ? assets["images"] : empty;
    if (settings::json_truthy(image_map)) {
      if (!image_map.is_object()) {
        throw ThemeInvalid(id + "/package.json: assets.images must be an object, got " + type_name(image_map));
      }
      for (const auto& [key, value] : image_map.items()) {
        if (!value.is_string()) {
          throw ThemeInvalid(id + "/package.json: an image's file must be a file name (text), got " + type_name(value));
        }
        const std::string file = value.get<std::string>();
        const auto path = confined_join(folder / "images", file);
        if (!path) {
          throw ThemeInvalid(id + "/package.json: an image file must lie inside the images folder, not " +
                             printed(value));
        }
        if (!fs::is_regular_file(*path)) throw ThemeNotFound("theme image not found: " + id + "/images/" + file);
        images[key] = "/api/themes/" + id + "/images/" + file;
      }
    }
  }
  out.package = Json::object();
  for (const auto& [k, v] : descriptor.items()) {
    if (k != "tokens" && k != "assets") out.package[k] = v;
  }
  out.assets = Json{{"fonts", std::move(fonts)}, {"images", std::move(images)}};
  return out;
}

}  // namespace velmora::customer
