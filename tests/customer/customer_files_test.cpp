// The customer-file helpers on real files in a temporary folder: name confinement with hostile
// names and links, the printed form of received values, the glTF side-file reader, the strict
// theme package loader, the truth of the values they look at, and the documents written straight
// from a request body.
#include <gtest/gtest.h>

#include <fstream>

#include "core/atomic_file.h"
#include "customer/body_document.h"
#include "customer/customer_files.h"
#include "customer/gltf_files.h"
#include "customer/theme_package.h"
#include "support/temp_dir.h"
#include "support/truth_values.h"

namespace velmora::customer {
namespace {

namespace fs = std::filesystem;
using velmora::testing::TempDir;
using velmora::testing::truth_cases;
using velmora::testing::with_member;

TEST(Confinement, HostileNamesAndLinksAreRefused) {
  TempDir dir;
  const fs::path root = dir / "root";
  dir.write("root/page/index.html", "x");
  dir.write("outside/secret.txt", "s");
  fs::create_directory_symlink(dir / "outside", root / "away");        // a folder link leaving root
  fs::create_directory_symlink(root / "page", root / "alias");         // a folder link staying inside
  fs::create_symlink(dir / "outside" / "secret.txt", root / "leak.txt");
  fs::create_symlink(dir / "nowhere" / "x", root / "dangling");        // a link to nothing
  struct Case {
    const char* name;
    std::string input;
    bool accepted;
  };
  const Case cases[] = {
      {"plain name", "page", true},
      {"nested", "page/index.html", true},
      {"new file", "page/new.json", true},
      {"link staying inside", "alias/index.html", true},
      {"empty", "", false},
      {"parent", "..", false},
      {"parent inside", "page/../../outside", false},
      {"dot", ".", false},
      {"absolute", "/etc/passwd", false},
      {"drive letter", "C:/Windows", false},
      {"colon", "a:b", false},
      {"backslash", "page\\index.html", false},
      {"NUL byte", std::string("page\0x", 6), false},
      {"folder link leaving", "away/secret.txt", false},
      {"file link leaving", "leak.txt", false},
      {"new file through a leaving link", "away/new.txt", false},
      {"dangling link", "dangling", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto joined = confined_join(root, c.input);
    EXPECT_EQ(joined.has_value(), c.accepted);
  }
}

TEST(NameRules, PresetAndStudioFileNames) {
  EXPECT_TRUE(is_preset_name("My preset_1"));
  EXPECT_TRUE(is_preset_name(std::string(60, 'a')));
  for (const std::string& bad : std::vector<std::string>{"", "-x", "x.y", "a/b", " a", "a\n", std::string(61, 'a'), std::string("caf\xC3\xA9")}) {
    EXPECT_FALSE(is_preset_name(bad)) << bad;
  }
  EXPECT_TRUE(is_studio_file_name("Robot Arm.glb"));
  EXPECT_TRUE(is_studio_file_name(std::string(76, 'a') + ".png"));
  for (const std::string& bad : std::vector<std::string>{"a/x.png", "a\\x.png", ".hidden.png", "My Model (1).glb", std::string(77, 'a') + ".png"}) {
    EXPECT_FALSE(is_studio_file_name(bad)) << bad;
  }
}

// ---- glTF side files ----

std::string glb(const std::string& json, const char* type = "JSON") {
  std::string out = "glTF";
  const auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  u32(2);
  u32(static_cast<std::uint32_t>(20 + json.size()));
  u32(static_cast<std::uint32_t>(json.size()));
  out += type;
  return out + json;
}

TEST(GltfNamedFiles, ListsBuffersThenImagesDecodedAndSkipsEmbeddedAndWeb) {
  TempDir dir;
  const auto model = dir.write("m.gltf", R"({
    "buffers": [{"uri": "scene.bin"}, {"byteLength": 4}],
    "images": [{"uri": "data:image/png;base64,AAAA"}, {"uri": "Textures/color%20map.png"},
               {"uri": "https://example.com/x.png"}, {"bufferView": 0}, {"uri": "DATA:keep"},
               {"uri": "bad%zz%C3"}, {"uri": "a+b%2B.png"}, {"uri": "scene.bin"}]})");
  EXPECT_EQ(gltf_named_files(model), (std::vector<std::string>{"scene.bin", "Textures/color map.png", "DATA:keep",
                                                               "bad%zz\xEF\xBF\xBD", "a+b+.png", "scene.bin"}));
}

TEST(GltfNamedFiles, BinaryContainer) {
  TempDir dir;
  EXPECT_EQ(gltf_named_files(dir.write("a.GLB", glb(R"({"images": [{"uri": "t.png"}]})"))),
            std::vector<std::string>{"t.png"});
  // A chunk length past the end of the file: parsed from what is there.
  std::string cut = glb(R"({"buffers": [{"uri": "b.bin"}]})");
  cut[12] = static_cast<char>(200);
  EXPECT_EQ(gltf_named_files(dir.write("cut.glb", cut)), std::vector<std::string>{"b.bin"});

  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case bad[] = {
      {"short", std::string("glTF") + std::string(15, '\0')},
      {"no magic", "nope" + glb("{}").substr(4)},
      {"chunk not JSON", glb("{}", "BIN\0")},
      {"JSON saved as .glb", R"({"buffers": []})"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    try {
      gltf_named_files(dir.write("bad.glb", c.bytes));
      ADD_FAILURE() << "accepted";
    } catch (const BadModel& e) {
      EXPECT_STREQ(e.what(), "bad.glb is not a binary glTF (no glTF header and JSON chunk)");
    }
  }
}

TEST(GltfNamedFiles, BadTextIsABadModelAndAWrongShapeIsNot) {
  TempDir dir;
  EXPECT_THROW(gltf_named_files(dir.write("bom.gltf", "\xEF\xBB\xBF{}")), BadModel);
  EXPECT_THROW(gltf_named_files(dir.write("latin.gltf", "{\"a\": \"\xE9\"}")), BadModel);
  EXPECT_THROW(gltf_named_files(dir.write("cut.gltf", "{\"buffers\": [")), BadModel);
  EXPECT_THROW(gltf_named_files(dir.write("bin.gltf", glb("{}"))), BadModel);
  for (const char* wrong : {"[]", R"({"buffers": {"a": 1}})", R"({"images": [5]})", R"({"images": [{"uri": 5}]})"}) {
    try {
      gltf_named_files(dir.write("w.gltf", wrong));
      ADD_FAILURE() << wrong;
    } catch (const BadModel&) {
      ADD_FAILURE() << "a wrong shape counted as unreadable: " << wrong;
    } catch (const WrongTypeError&) {
    }
  }
}

// ---- Theme packages ----

Json valid_tokens() {
  const auto block = [](std::initializer_list<const char*> keys) {
    Json b = Json::object();
    for (const char* k : keys) b[k] = 1;
    return b;
  };
  return Json{{"schema", 1},
              {"ui", block({"accent", "accent_hover", "bad", "bg", "btn_bg", "btn_destructive", "btn_hover",
                            "btn_primary_bg", "btn_primary_hover", "btn_secondary_bg", "btn_secondary_hover", "good",
                            "line", "outline", "overlay", "panel", "panel_alt", "shadow", "text", "text_muted", "warn"})},
              {"cursor", block({"click", "degraded", "engaged", "moving", "primary", "stale"})},
              {"typography", block({"font_family", "font_weight_body", "font_weight_strong", "size_body_px",
                                    "size_small_px", "size_title_px"})},
              {"radius", block({"button_px", "card_px", "overlay_px"})},
              {"spacing", block({"button_padding_x_px", "button_padding_y_px", "card_padding_px"})},
              {"effects",
               block({"cursor_border_color", "cursor_border_width_px", "cursor_center_radius_px", "cursor_glow_alpha",
                      "cursor_inner_alpha", "cursor_inner_radius_px", "cursor_outer_radius_px", "frame_flash_alpha",
                      "frame_flash_corner_px", "frame_flash_fade_in_ms", "frame_flash_fade_out_ms",
                      "frame_flash_spread_frac", "wave_anchor_buffer_frac", "wave_bar_border_color",
                      "wave_bar_border_width_px", "wave_bar_gap_px", "wave_bar_height_px", "wave_bar_width_px",
                      "wave_container_height_px", "wave_container_radius_px", "wave_container_width_px",
                      "wave_indicator_alpha"})}};
}

Json valid_package() {
  return Json::parse(R"({"schema": 1, "name": "Dark", "description": "d", "version": "2", "tokens": "tokens.json",
    "assets": {"fonts": [{"family": "Inter", "file": "Inter.woff2", "weight": null}],
               "images": {"logo": "logo.png"}}})");
}

struct ThemeFixture {
  TempDir dir;
  fs::path themes = dir / "Themes";
  void write(const std::string& rel, const Json& v) const { dir.write("Themes/" + rel, v.dump(2)); }
  void make(const std::string& id, const Json& package, const Json& tokens) const {
    write(id + "/package.json", package);
    write(id + "/tokens.json", tokens);
    dir.write("Themes/" + id + "/fonts/Inter.woff2", "font");
    dir.write("Themes/" + id + "/images/logo.png", "png");
  }
};

TEST(ThemePackage, ValidPackageLoadsWithItsAssetsInOrder) {
  ThemeFixture t;
  t.make("dark", valid_package(), valid_tokens());
  const ThemePackage p = load_theme_package(t.themes, "dark");
  EXPECT_EQ(p.package.dump(), R"({"schema":1,"name":"Dark","description":"d","version":"2"})");
  EXPECT_EQ(p.tokens, valid_tokens());
  EXPECT_EQ(p.assets.dump(),
            R"({"fonts":[{"family":"Inter","url":"/api/themes/dark/fonts/Inter.woff2","weight":null}],)"
            R"("images":{"logo":"/api/themes/dark/images/logo.png"}})");
}

TEST(ThemePackage, EachFaultHasItsKindAndText) {
  struct Case {
    const char* name;
    std::function<void(Json& package, Json& tokens)> change;
    bool not_found;  // else invalid
    std::string text;
  };
  const std::vector<Case> cases = {
      {"schema missing", [](Json& p, Json&) { p.erase("schema"); }, false, "t/package.json: schema must be 1, got None"},
      {"schema text", [](Json& p, Json&) { p["schema"] = "1"; }, false, "t/package.json: schema must be 1, got 1"},
      {"schema 1.0 passes, name missing first",
       [](Json& p, Json&) {
         p["schema"] = 1.0;
         p.erase("name");
         p.erase("description");
         p.erase("tokens");
       },
       false, "t/package.json: missing required key 'name'"},
      {"tokens file missing", [](Json& p, Json&) { p["tokens"] = "nope.json"; }, true,
       "theme tokens file not found: t/nope.json"},
      {"tokens empty", [](Json& p, Json&) { p["tokens"] = ""; }, true, "theme tokens file not found: t/"},
      {"tokens leaving the package", [](Json& p, Json&) { p["tokens"] = "../other/tokens.json"; }, false,
       "t/package.json: tokens must name a file inside the package folder, not '../other/tokens.json'"},
      {"tokens schema", [](Json&, Json& k) { k["schema"] = 2; }, false, "t/tokens.json: schema must be 1, got 2"},
      {"missing block before extra",
       [](Json&, Json& k) {
         k.erase("radius");
         k["extra"] = Json::object();
       },
       false, "t/tokens.json: missing token blocks: ['radius']"},
      {"extra block", [](Json&, Json& k) { k["zz"] = 1; }, false, "t/tokens.json: unknown token blocks: ['zz']"},
      {"block is a list", [](Json&, Json& k) { k["cursor"] = Json::array(); }, false,
       "t/tokens.json cursor: expected object, got list"},
      {"key differing in case",
       [](Json&, Json& k) {
         k["ui"].erase("accent");
         k["ui"]["Accent"] = 1;
       },
       false, "t/tokens.json ui: missing keys: ['accent']"},
      {"extra key", [](Json&, Json& k) { k["radius"]["x_px"] = 1; }, false, "t/tokens.json radius: unknown keys: ['x_px']"},
      {"token fault before a missing font",
       [](Json& p, Json& k) {
         k["spacing"].erase("card_padding_px");
         p["assets"]["fonts"][0]["file"] = "gone.woff2";
       },
       false, "t/tokens.json spacing: missing keys: ['card_padding_px']"},
      {"fonts as text", [](Json& p, Json&) { p["assets"]["fonts"] = "abc"; }, false,
       "t/package.json: each assets.fonts entry must be an object"},
      {"font without file", [](Json& p, Json&) { p["assets"]["fonts"][0].erase("file"); }, false,
       "t/package.json: assets.fonts entry missing 'family' or 'file'"},
      {"font file missing", [](Json& p, Json&) { p["assets"]["fonts"][0]["file"] = "gone.woff2"; }, true,
       "theme font file not found: t/fonts/gone.woff2"},
      {"font leaving the fonts folder", [](Json& p, Json&) { p["assets"]["fonts"][0]["file"] = "../../x/tokens.json"; },
       false, "t/package.json: a font file must lie inside the fonts folder, not '../../x/tokens.json'"},
      {"image missing", [](Json& p, Json&) { p["assets"]["images"]["bg"] = "bg.png"; }, true,
       "theme image not found: t/images/bg.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ThemeFixture t;
    Json package = valid_package(), tokens = valid_tokens();
    c.change(package, tokens);
    t.make("t", package, tokens);
    try {
      load_theme_package(t.themes, "t");
      ADD_FAILURE() << "loaded";
    } catch (const ThemeNotFound& e) {
      EXPECT_TRUE(c.not_found);
      EXPECT_EQ(e.what(), c.text);
    } catch (const ThemeInvalid& e) {
      EXPECT_FALSE(c.not_found);
      EXPECT_EQ(e.what(), c.text);
    }
  }
}

TEST(ThemePackage, IdsFilesAndLinks) {
  ThemeFixture t;
  for (const std::string& bad : std::vector<std::string>{"a.b", "a b", "a/b", "a\\b", "caf\xC3\xA9"}) {
    try {
      load_theme_package(t.themes, bad);
      ADD_FAILURE() << bad;
    } catch (const ThemeInvalid& e) {
      EXPECT_EQ(e.what(), "theme_id '" + bad + "' contains invalid characters (only a-z A-Z 0-9 _ - allowed)");
    }
  }
  EXPECT_THROW(load_theme_package(t.themes, ""), ThemeInvalid);
  EXPECT_THROW(load_theme_package(t.themes, "absent"), ThemeNotFound);
  t.dir.write("Themes/nopkg/tokens.json", "{}");
  EXPECT_THROW(load_theme_package(t.themes, "nopkg"), ThemeNotFound);
  t.dir.write("Themes/bom/package.json", "\xEF\xBB\xBF{}");
  EXPECT_THROW(load_theme_package(t.themes, "bom"), ThemeInvalid);
  // A package folder that is a link out of the Themes folder is not read.
  t.make("real", valid_package(), valid_tokens());
  fs::create_directories(t.dir / "elsewhere");
  fs::rename(t.themes / "real", t.dir / "elsewhere" / "real");
  fs::create_directory_symlink(t.dir / "elsewhere" / "real", t.themes / "linked");
  EXPECT_THROW(load_theme_package(t.themes, "linked"), ThemeInvalid);
  // A tokens file that is a link out of the package is not read either.
  t.make("tok", valid_package(), valid_tokens());
  fs::remove(t.themes / "tok" / "tokens.json");
  fs::create_symlink(t.dir / "elsewhere" / "real" / "tokens.json", t.themes / "tok" / "tokens.json");
  EXPECT_THROW(load_theme_package(t.themes, "tok"), ThemeInvalid);

  EXPECT_TRUE(validate_asset_filename("Inter-Bold.woff2"));
  EXPECT_TRUE(validate_asset_filename("a.b.c"));
  for (const std::string& bad : std::vector<std::string>{"", ".hidden.png", "a..b.png", "sub/x.png", "x y.png", "\xC3\xA9.png"}) {
    EXPECT_FALSE(validate_asset_filename(bad)) << bad;
  }
}

// ---- The truth of the values the model and theme readers look at ----

TEST(Truth, ModelAndThemeMembersThatAreNotTrueCountAsNone) {
  TempDir dir;
  ThemeFixture t;
  const auto loads = [&](const Json& member, const std::string& where) {
    Json package = valid_package();
    package["assets"] = where == "assets" ? member : Json{{where, member}};
    t.make("t", package, valid_tokens());
    return load_theme_package(t.themes, "t");
  };
  for (const auto& c : truth_cases()) {
    SCOPED_TRACE(c.name);
    // A side file's uri: one that is not true names no file; a true text is a name.
    const auto uri = dir.write("uri.gltf", Json{{"images", Json::array({with_member(Json::object(), "uri", c)})}}.dump());
    if (!c.truthy) {
      EXPECT_EQ(gltf_named_files(uri), std::vector<std::string>{});
    } else if (c.value->is_string()) {
      EXPECT_EQ(gltf_named_files(uri), std::vector<std::string>{c.value->get<std::string>()});
    } else {
      EXPECT_THROW(gltf_named_files(uri), WrongTypeError);
    }
    // The buffers and images lists: one that is not true holds no entries.
    const auto list = dir.write("list.gltf", with_member(Json::object(), "buffers", c).dump());
    if (c.truthy) {
      EXPECT_THROW(gltf_named_files(list), WrongTypeError);
    } else {
      EXPECT_EQ(gltf_named_files(list), std::vector<std::string>{});
    }
    // A theme's assets, fonts and images: one that is not true is none (no fonts, no images).
    if (!c.value) continue;  // a package without them loads the same
    for (const char* where : {"assets", "fonts", "images"}) {
      SCOPED_TRACE(where);
      if (c.truthy) {
        EXPECT_THROW(loads(*c.value, where), ThemeInvalid);
      } else {
        EXPECT_EQ(loads(*c.value, where).assets, Json::parse(R"({"fonts": [], "images": {}})"));
      }
    }
  }
}

// ---- Documents written straight from a request body ----

TEST(BodyDocument, WritesTheDocumentExactlyAsItsParsedFormIsWritten) {
  TempDir dir;
  const std::vector<std::string> documents = {
      R"({})",
      R"([])",
      R"({"a": {}, "b": [], "c": [[], {}], "d": [{"e": [1, {"f": []}]}]})",
      R"({"t": "caf\u00e9 \ud83d\ude00 \"q\" \\ / \n\t\u0001", "\u00e9": "a key beyond ASCII"})",
      "{\"raw\": \"caf\xC3\xA9 \xF0\x9F\x98\x80\"}",
      R"({"n": [0, -1, 18446744073709551615, -9223372036854775808, 0.1, 1e300, -0.0, 1.0, 2.5e-8, 123456789012]})",
      R"({"z": null, "y": true, "x": false})",
      R"("a text")",
      R"(4.5)",
      std::string(510, '[') + std::string(510, ']'),
  };
  for (const std::string& d : documents) {
    SCOPED_TRACE(d.substr(0, 80));
    const BodyDocument doc(R"({"kind": "scenes", "data": )" + d + R"(, "name": "Lobby"})", "data");
    ASSERT_TRUE(doc.is_object());
    EXPECT_EQ(doc.members(), Json::parse(R"({"kind": "scenes", "name": "Lobby"})"));
    EXPECT_EQ(doc.document_type(), Json::parse(d).type());
    doc.write_document(dir / "out.json");
    EXPECT_EQ(TempDir::read(dir / "out.json"), to_file_text(Json::parse(d)));
  }
  // A name given twice: its last value counts, for the kind and for the file.
  const BodyDocument twice(R"({"data": [1], "name": "x", "data": {"b": 2}, "name": "y"})", "data");
  EXPECT_EQ(twice.members(), Json::parse(R"({"name": "y"})"));
  EXPECT_EQ(twice.document_type(), Json::value_t::object);
  twice.write_document(dir / "twice.json");
  EXPECT_EQ(TempDir::read(dir / "twice.json"), "{\n  \"b\": 2\n}\n");
  // Without the document nothing is written; a body that is not an object has no members.
  const BodyDocument none(R"({"name": "x"})", "data");
  EXPECT_FALSE(none.document_type());
  EXPECT_THROW(none.write_document(dir / "none.json"), ValueError);
  EXPECT_FALSE(fs::exists(dir / "none.json"));
  for (const char* not_object : {"[1, 2]", "5", "\"x\""}) EXPECT_FALSE(BodyDocument(not_object, "data").is_object());
}

TEST(BodyDocument, RefusesWhatTheJsonReaderRefusesInItsWords) {
  struct Case {
    const char* name;
    std::string body;
    bool limit;  // a JsonLimitError (the client's fault: 400), else a ValueError
  };
  const std::vector<Case> cases = {
      {"cut short", R"({"data": {"a": )", false},
      {"text after the object", R"({"data": {}} x)", false},
      {"bytes that are not UTF-8", "{\"data\": \"\xE9\"}", false},
      {"empty", "", false},
      {"a number beyond a double", R"({"name": 1e999, "data": {}})", true},
      {"a number beyond a double in the document", R"({"data": {"x": 1e999}})", true},
      {"nested too deep", R"({"data": )" + std::string(600, '[') + std::string(600, ']') + "}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reader_text;
    try {
      parse_json(c.body, "the request body");
    } catch (const ValueError& e) {
      reader_text = e.what();
    }
    try {
      BodyDocument(c.body, "data");
      ADD_FAILURE() << "accepted";
    } catch (const JsonLimitError& e) {
      EXPECT_TRUE(c.limit) << e.what();
      EXPECT_EQ(e.what(), reader_text);
    } catch (const ValueError& e) {
      EXPECT_FALSE(c.limit) << e.what();
      EXPECT_EQ(e.what(), reader_text);
    }
  }
}

}  // namespace
}  // namespace velmora::customer
