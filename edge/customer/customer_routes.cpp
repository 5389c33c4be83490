/*
 * Serves the content page, customer folder, theme and intro video requests, and builds the state
 * they share with the Design Studio handlers registered here. make_customer_routes checks the
 * options, builds one CustomerRoutes and clears temporary files of interrupted runs; the two add
 * functions then bind handlers to that shared object. A handler that stores a document reads it
 * with read_document, checks the names it carries, confines the target path and hands it to
 * store_document; parsing and writing run on the worker pool. Refusals leave a handler in two
 * ways: as an exception such as ValueError or FileNotFoundError, or as a finished response with
 * its own status.
 */
#include "customer/customer_routes.h"

#include <unistd.h>

#include <algorithm>

#include "core/atomic_file.h"
#include "core/logging.h"
#include "core/text.h"
#include "customer/routes_internal.h"
#include "customer/theme_package.h"
#include "platform/child_process.h"

namespace velmora::customer {
namespace http = boost::beast::http;
using server::json_response;
using server::text_response;

namespace {

// zenity where PATH finds it, or none.
std::optional<std::filesystem::path> zenity_on_path() {
  const std::string found = platform::find_program("zenity");
  if (found.empty()) return std::nullopt;
  return std::filesystem::path(found);
}

const Logger& log() {
  static const Logger logger = get_logger("edge.server");
  return logger;
}

// The one table behind the Design Studio kinds. Each row starts with the kind's name, its folder
// below the Design Studio folder and the extensions it accepts; the texts at the end are for the
// file dialog. A name must stay unique, because the constructor keys its map by it.
std::vector<StudioKind> kind_rows(bool unreleased) {
  std::vector<StudioKind> rows = {
      {"scenes", "scenes", {".json"}, {}, "Choose a scene", "Scenes (.json)"},
      {"stories", "stories", {".json"}, {}, "Choose a story", "Stories (.json)"},
      {"models", "assets/3d", {".glb", ".gltf"}, {}, "Choose a 3D model", "3D models (.glb, .gltf)"},
      {"images", "assets/images", {".jpeg", ".jpg", ".png", ".webp"}, {}, "Choose a picture",
       "Pictures (.png, .jpg, .webp)"},
      {"videos", "assets/video", {".mp4", ".webm"}, {".webm"}, "Choose a video", "Videos (.webm)"},
      {"sounds", "assets/sounds", {".mp3", ".ogg", ".wav"}, {}, "Choose a sound", "Sounds (.wav, .mp3, .ogg)"},
      {"effects", "camera_fx_presets", {".json"}, {}, "Choose an effect", "Camera effects (.json)"},
      {"modules", "effects", {".js"}, {}, "Choose an effect module", "Effect modules (.js)"},
  };
  // Added before the loop below, so that this row gets its pick list filled in as well.
  if (unreleased) rows.push_back({"hand_shapes", "hand_shapes", {".json"}, {}, "Choose a hand shape", "Hand shapes (.json)"});
  // An empty pick list means that the dialog offers all accepted extensions. Videos are the
  // exception: the kind accepts .mp4 and .webm, but its pick list holds .webm alone and is
  // therefore left as it is.
  for (auto& r : rows) {
    if (r.pick.empty()) r.pick = r.ext;
  }
  return rows;
}

// A content page folder name as the routes take it: one plain name directly in the Content
// folder. Links that lead out of the Content folder are refused as well.
fs::path page_folder(const InstallPaths& paths, const Json& page) {
  // confined_join alone is not enough here: "." would give the Content folder itself and "a/b" a
  // folder deeper down, both inside the root. The checks below narrow the name to a direct child.
  const std::string name = page.get<std::string>();
  const auto folder = confined_join(paths.user_content, name);
  if (name == "." || name == ".." || name.find('/') != std::string::npos || !folder) {
    throw ValueError("not a page folder name: " + printed(page));
  }
  // A folder counts as a content page when it holds an index.html; without one the request fails
  // before any path below the folder is used.
  if (!fs::is_regular_file(*folder / "index.html")) {
    throw FileNotFoundError("no content page at " + path_text(*folder));
  }
  return *folder;
}

// (presets, factory_presets) of a page.
std::pair<fs::path, fs::path> preset_paths(const InstallPaths& paths, const Json& page) {
  const fs::path folder = page_folder(paths, page);
  return {folder / "presets", folder / "factory_presets"};
}

// Gives null for an absent key, so that callers can tell it from a present null value. The pointer
// leads into body and is valid while that document lives.
const Json* member(const Json& body, const char* key) { return body.contains(key) ? &body[key] : nullptr; }

// ---- Content page settings and presets ----

ServerTask content_config_save(const CustomerRoutes& c, RequestContext& rc) {
  // The config member is the document to store and is reached through doc itself; page and file,
  // which say where it goes, come from members(). Nothing is written until both names, the page
  // and the target have passed.
  const BodyDocument doc = co_await read_document(c, rc, "config");
  const Json& body = doc.members();
  const Json* page = member(body, "page");
  const Json* file = member(body, "file");
  if (!page || !page->is_string() || !file || !file->is_string() || doc.document_type() != Json::value_t::object) {
    throw ValueError("body must carry page (str), file (str), config (dict)");
  }
  const std::string page_name = page->get<std::string>();
  if (page_name.empty() || page_name == "." || page_name == ".." || page_name.find_first_of("/\\") != std::string::npos ||
      !confined_join(c.paths().user_content, page_name)) {
    throw ValueError("not a page folder name: " + printed(*page));
  }
  const std::string name = file->get<std::string>();
  const std::string suffix = "_config.json";
  // The size test comes first because the subtraction would wrap for a shorter name.
  // "intro_config.json" has 17 characters and the suffix 12, so the comparison starts at 5 and
  // matches; "config.json" has 11 and is refused at once.
  const bool file_ok = name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
                       name.find_first_of("/\\") == std::string::npos;
  const fs::path folder = c.paths().user_content / page_name;
  // Joined through confined_join although the name has no slash: a link of that name in the page
  // folder could still lead elsewhere.
  const auto target = file_ok ? confined_join(folder, name) : std::nullopt;
  if (!target) throw ValueError("only a *_config.json can be written, not " + printed(*file));
  // Besides reporting an unknown page, this establishes that the folder exists before the write
  // below.
  if (!fs::is_regular_file(folder / "index.html")) throw FileNotFoundError("no content page at " + path_text(folder));
  co_await store_document(c, doc, *target);
  co_return ok_json(rc.req, Json{{"ok", true}, {"path", path_text(*target)}});
}

ServerTask content_presets_list(const CustomerRoutes& c, RequestContext& rc) {
  // A request without a page parameter becomes the empty name, which confined_join refuses, so it
  // ends in the same ValueError as a wrong name. Preset folders that don't exist give empty lists,
  // not an error.
  const Json page = rc.query("page").value_or("");
  const auto [operator_dir, factory_dir] = preset_paths(c.paths(), page);
  co_return ok_json(rc.req, Json{{"ok", true}, {"operator", json_stems(operator_dir)}, {"factory", json_stems(factory_dir)}});
}

ServerTask content_presets_save(const CustomerRoutes& c, RequestContext& rc) {
  const BodyDocument doc = co_await read_document(c, rc, "preset");
  const Json& body = doc.members();
  const Json* page = member(body, "page");
  const Json* name = member(body, "name");
  if (!page || !page->is_string() || !name || !name->is_string()) {
    throw ValueError("body must carry page (str) and name (str)");
  }
  // Both target paths below are built by plain joining, so this check is what keeps them directly
  // in their folders: the rule admits neither a dot nor a slash.
  if (!is_preset_name(name->get<std::string>())) {
    throw ValueError(
        "a preset name is a filename: letters, digits, space, dash, underscore, up to 60 characters, not " +
        printed(*name));
  }
  const auto [operator_dir, factory_dir] = preset_paths(c.paths(), *page);
  const std::string file = name->get<std::string>() + ".json";
  const fs::path target = operator_dir / file;
  const Json* del = member(body, "delete");
  // Handled before the type check of the preset, so a deletion needs no preset member. A "delete"
  // that is false, like an absent one, goes on to the save.
  if (del && settings::json_truthy(*del)) {
    Json deleted = Json::array();
    std::vector<fs::path> both;
    both.push_back(target);
    both.push_back(factory_dir / file);
    // The same name is tried in the operator's and the factory folder. A name absent from both
    // still answers ok, with an empty "deleted" list.
    for (const fs::path& p : both) {
      // A link in a preset folder is removed as a link; what it points to is left alone.
      if (fs::is_regular_file(fs::symlink_status(p))) {
        fs::remove(p);
        deleted.push_back(path_text(p));
      }
    }
    co_return ok_json(rc.req, Json{{"ok", true}, {"deleted", std::move(deleted)}});
  }
  if (doc.document_type() != Json::value_t::object) throw ValueError("preset must be a dict");
  // Checked from the page folder, not from the presets folder, so that a presets folder that is
  // itself a link to somewhere else is noticed. For a preset "Evening" the path tested is
  // "presets/Evening.json".
  if (!confined_join(operator_dir.parent_path(), "presets/" + file)) {
    throw ValueError("the presets folder of this page leads outside it: " + path_text(operator_dir));
  }
  // The last argument creates the presets folder when it is missing, so the first preset of a page
  // can be saved.
  co_await store_document(c, doc, target, true);
  co_return ok_json(rc.req, Json{{"ok", true}, {"path", path_text(target)}});
}

// ---- Customer folder status and rebuild ----

ServerTask user_folder_status(const CustomerRoutes& c, RequestContext& rc) {
  // Reports the keys of absent folders and changes nothing. "can_restore" tells whether the seed
  // copy exists, without which the rebuild throws.
  Json missing = Json::array();
  for (const auto& f : user_folders(c.paths())) {
    if (!fs::is_directory(f.path)) missing.push_back(f.key);
  }
  co_return ok_json(rc.req, Json{{"ok", true},
                                 {"root", path_text(c.paths().user_root)},
                                 {"missing", std::move(missing)},
                                 {"can_restore", fs::is_directory(c.paths().user_defaults)}});
}

ServerTask user_folder_create(const CustomerRoutes& c, RequestContext& rc) {
  server::release_body(rc);  // not read
  const std::vector<std::string> created = restore_customer_folders(c.paths());
  co_return ok_json(rc.req, Json{{"ok", true}, {"root", path_text(c.paths().user_root)}, {"created", created}});
}

// ---- File choice ----

struct Choice {
  // One row per folder that offers a file choice. `which` is both the last part of the request
  // path and a key of user_folders, so the two must agree; title, label and spec are passed to the
  // dialog, with the patterns in spec separated by ";". The "studio" folder has no row and is
  // answered with not found.
  std::string which, title, label, spec;
};
const std::vector<Choice>& choices() {
  static const std::vector<Choice> rows = {
      {"content", "Choose content", "Content pages (.html)", "*.html;*.htm"},
      {"intro", "Choose an intro video", "Intro videos (.webm)", "*.webm"},
      {"themes", "Choose a cursor and UI style", "Cursor and UI styles (theme.json)", "theme.json"},
  };
  return rows;
}

// Keeps ASCII letters, digits, "_", ".", "-", "~" and "/"; every other byte as %XX.
std::string url_path_encode(const std::string& s) {
  // Bytes are taken as unsigned, since a negative char would index outside the digit table. A
  // space, 0x20, gives the digits 2 and 0, so "my page/index.html" becomes "my%20page/index.html";
  // a letter outside ASCII yields one %XX for each of its UTF-8 bytes.
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : s) {
    const bool keep = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' ||
                      ch == '.' || ch == '-' || ch == '~' || ch == '/';
    if (keep) {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back('%');
      out.push_back(hex[ch >> 4]);
      out.push_back(hex[ch & 15]);
    }
  }
  return out;
}

ServerTask choose_user_file(const CustomerRoutes& c, RequestContext& rc) {
  server::release_body(rc);  // not read, and not kept while the dialog is open
  const std::string which = rc.params.at("which");
  // The row lies in a static table, so the iterator stays valid across the wait for the dialog
  // below.
  const auto row = std::find_if(choices().begin(), choices().end(), [&](const Choice& ch) { return ch.which == which; });
  if (row == choices().end()) {
    co_return text_response(rc.req, http::status::not_found, "unknown folder '" + which + "'");
  }
  fs::path folder;
  for (const auto& f : user_folders(c.paths())) {
    if (f.key == which) folder = f.path;
  }
  if (!fs::is_directory(folder)) throw FileNotFoundError("Folder missing: " + path_text(folder));
  // Three outcomes: a refusal with its own status, no path when the operator cancelled, which is
  // still an ok answer, or the chosen path. The dialog may return a file from anywhere on the
  // disk, so each branch below checks the location itself.
  const DialogResult picked = co_await c.dialogs().ask(folder, row->title, row->label, row->spec);
  if (picked.refusal) co_return refusal_response(rc.req, *picked.refusal);
  if (!picked.path) co_return ok_json(rc.req, Json{{"ok", true}, {"cancelled", true}});
  // Both paths are resolved before they are compared, because lexically_inside works on the parts
  // as written. A link inside the folder that leads out therefore counts as outside. canonical
  // also throws if the folder disappeared while the dialog was open.
  const fs::path chosen = fs::weakly_canonical(fs::path(*picked.path));
  const fs::path root = fs::canonical(folder);
  const std::string name = chosen.filename().string();
  if (which == "content") {
    if (!lexically_inside(chosen, root) || chosen == root) {
      co_return text_response(rc.req, http::status::bad_request,
                              name + " is outside the Content folder (" + path_text(root) +
                                  "). Content is shown only from there: put the page's folder in it and choose it again");
    }
    // The page is shown by address, not by disk path: "my page/index.html" below the root is
    // answered as "/user/Content/my%20page/index.html".
    const std::string rel = chosen.lexically_relative(root).generic_string();
    co_return ok_json(rc.req, Json{{"ok", true}, {"url", "/user/Content/" + url_path_encode(rel)}});
  }
  if (which == "intro") {
    // The extension comes back lower-cased, so "Clip.WEBM" passes, and the name keeps its own
    // spelling in the answer.
    if (file_extension(name) != ".webm") {
      co_return text_response(rc.req, http::status::bad_request, name + " is not a .webm video");
    }
    // A video directly in the folder is used where it is. One from elsewhere, including a
    // subfolder of Intro Videos, is copied to the top level, the level that the intro list reads.
    if (chosen.parent_path() != root) {
      const fs::path target = root / name;
      std::error_code ec;
      // symlink_status looks at the name itself, so a link with no target also counts as taken;
      // its content can't match and the choice ends in a conflict. A file with the same bytes is
      // no conflict.
      if (fs::exists(fs::symlink_status(target, ec)) && !same_file_content(chosen, target)) {
        co_return text_response(rc.req, http::status::conflict,
                                "a different " + name +
                                    " is already in the Intro Videos folder. Rename the one you picked and choose it again");
      }
      copy_file_atomic(chosen, target);
      log()->info("Intro video copied in: {}", path_text(target));
    }
    co_return ok_json(rc.req, Json{{"ok", true}, {"file", name}});
  }
  // themes
  if (name != "theme.json" || chosen.parent_path().parent_path() != root) {
    co_return text_response(rc.req, http::status::bad_request,
                            "a cursor and UI style is a folder in the Themes folder (" + path_text(root) +
                                ") with a theme.json in it: choose the theme.json inside one");
  }
  // The test above asks for exactly one folder between the root and the file, and that folder's
  // name is the answer: "neon/theme.json" below the root gives "neon".
  co_return ok_json(rc.req, Json{{"ok", true}, {"theme", chosen.parent_path().filename().string()}});
}

// ---- Themes ----

ServerTask themes_list(const CustomerRoutes& c, RequestContext& rc) {
  const fs::path& root = c.paths().user_themes;
  if (!fs::is_directory(root)) {
    throw FileNotFoundError("Themes folder missing: " + path_text(root) +
                            ". In the installed product this is created and seeded by the installer. Running from "
                            "source it is data/themes in the repo, so a missing one is a checkout problem.");
  }
  std::vector<fs::path> folders;
  for (const auto& e : fs::directory_iterator(root)) {
    // Folders without a package.json are left out silently; one that has it but fails to load
    // still gets an entry, with its error.
    if (e.is_directory() && fs::is_regular_file(e.path() / "package.json")) folders.push_back(e.path());
  }
  // The directory iterator promises no order, so sorting keeps the list the same from one request
  // to the next.
  std::sort(folders.begin(), folders.end());
  Json themes = Json::array();
  for (const fs::path& f : folders) {
    const std::string id = f.filename().string();
    // Caught for each package, so that one broken theme doesn't take the others off the list.
    // Other exceptions still end the whole request.
    try {
      const ThemePackage pkg = load_theme_package(root, id);
      themes.push_back(Json{{"id", id}, {"name", pkg.package["name"]}, {"description", pkg.package["description"]}});
    } catch (const ThemeNotFound& e) {
      themes.push_back(Json{{"id", id}, {"error", e.what()}});
    } catch (const ThemeInvalid& e) {
      themes.push_back(Json{{"id", id}, {"error", e.what()}});
    }
  }
  // Taken before the array is moved into the answer below. Themes listed with an error are counted
  // too.
  const std::size_t count = themes.size();
  co_return ok_json(rc.req, Json{{"ok", true}, {"themes", std::move(themes)}, {"count", count}});
}

ServerTask themes_get(const CustomerRoutes& c, RequestContext& rc) {
  const std::string id = rc.params.at("theme_id");
  // An unknown theme is answered with 404, and one that exists but doesn't pass its checks with
  // 422, each with the loader's own text.
  try {
    const ThemePackage pkg = load_theme_package(c.paths().user_themes, id);
    co_return ok_json(rc.req, Json{{"ok", true}, {"package", pkg.package}, {"tokens", pkg.tokens}, {"assets", pkg.assets}});
  } catch (const ThemeNotFound& e) {
    co_return server::error_response(rc.req, http::status::not_found, e.what());
  } catch (const ThemeInvalid& e) {
    co_return server::error_response(rc.req, http::status::unprocessable_entity, e.what());
  }
}

ServerTask theme_asset(const CustomerRoutes& c, RequestContext& rc, const char* subfolder) {
  const std::string id = rc.params.at("theme_id");
  const std::string filename = rc.params.at("filename");
  try {
    // Called for its exception alone. Both the id and the file name are checked before they become
    // parts of a path; here a bad id is a 400, since no package has been looked at yet.
    validate_theme_id(id);
  } catch (const ThemeInvalid& e) {
    co_return server::error_response(rc.req, http::status::bad_request, e.what());
  }
  if (!validate_asset_filename(filename)) {
    co_return server::error_response(rc.req, http::status::bad_request, "invalid filename '" + filename + "'");
  }
  const fs::path folder = c.paths().user_themes / id / subfolder;
  const fs::path file = folder / filename;
  // A link in the package that leads out of the Themes folder is not served.
  if (!fs::is_regular_file(file) || !resolves_inside(file, c.paths().user_themes)) {
    co_return server::error_response(rc.req, http::status::not_found,
                                     "asset not found: " + id + "/" + subfolder + "/" + filename);
  }
  co_return co_await server::send_file(rc, file);
}

// ---- Intro videos ----

ServerTask intro_videos(const CustomerRoutes& c, RequestContext& rc) {
  const fs::path& folder = c.paths().user_intro;
  if (!fs::is_directory(folder)) {
    throw FileNotFoundError("Intro Videos folder missing: " + path_text(folder) +
                            ". In the installed product this is created and seeded by the installer. Running from "
                            "source it is data/intro in the repo, so a missing one is a checkout problem.");
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  // Orders names without regard to ASCII case, so "beach.webm" comes before "City.webm". Names
  // that differ in case alone keep the order in which the directory gave them.
  std::stable_sort(names.begin(), names.end(),
                   [](const std::string& a, const std::string& b) { return ascii_lower(a) < ascii_lower(b); });
  Json videos = Json::array();
  for (const auto& n : names) {
    if (file_extension(n) == ".webm" && fs::is_regular_file(folder / n)) videos.push_back(n);
  }
  // The pointer is kept in a local so that the configuration stays alive while its member is read.
  // "selected" is passed on as configured and isn't compared with the videos found.
  const auto raw = c.options().config_raw();
  co_return ok_json(rc.req, Json{{"ok", true}, {"videos", std::move(videos)},
                                 {"selected", json_at(*raw, "intro_video_file", "the configuration")}});
}

template <class Fn>
server::Handler bind(const std::shared_ptr<CustomerRoutes>& routes, Fn fn) {
  // The handler holds its own shared_ptr, which keeps the routes alive as long as the handler is
  // registered. The handlers themselves receive plain references, to the routes and to the request
  // context, and both must outlast the coroutine.
  return [routes, fn](RequestContext& rc) { return fn(*routes, rc); };
}

}  // namespace

Response refusal_response(const server::Request& req, const Refusal& r) { return text_response(req, r.status, r.text); }
Response ok_json(const server::Request& req, Json body) { return json_response(req, http::status::ok, body); }

Task<BodyDocument> read_document(const CustomerRoutes& c, RequestContext& rc, const std::string& member) {
  // The body is moved out of the request, not copied, so a request can be read this way once.
  std::string text = std::move(rc.req.body());
  // The lambda refers to locals of this coroutine, which stay in place while it waits for the
  // pool. `member` is a reference as well: callers pass a temporary string and must await the task
  // in that same expression.
  const auto read = [&text, &member] { return BodyDocument(std::move(text), member); };
  BodyDocument doc = co_await run_blocking(*c.options().pool, read);
  // Handlers look members up by key, so an array, a text or a number as the whole body is refused
  // here for all of them.
  if (!doc.is_object()) throw ValueError("the request body must be a JSON object");
  co_return doc;
}

Task<void> store_document(const CustomerRoutes& c, const BodyDocument& doc, const fs::path& target, bool make_folder) {
  // Captures by reference, which holds because the coroutine waits for the pool before it returns.
  // The folder is created in the same job, ahead of the write that needs it.
  const auto write = [&doc, &target, make_folder] {
    if (make_folder) fs::create_directories(target.parent_path());
    doc.write_document(target);
  };
  co_await run_blocking(*c.options().pool, write);
}

// dialogs_ is built from options_, so options_ must be declared before it in the class, and the
// pool must not be null. zenity has three states: unset looks on PATH, set but empty means there
// is none, and set with a path uses that program.
CustomerRoutes::CustomerRoutes(CustomerRoutesOptions options)
    : options_(std::move(options)),
      dialogs_(options_.dashboard, options_.zenity ? *options_.zenity : zenity_on_path(), *options_.pool) {
  for (auto& row : kind_rows(options_.paths.unreleased_features)) kinds_.emplace(row.name, row);
  // Each name here must also be a key of kinds_, because remove_leftovers looks it up with at(),
  // which throws for an unknown one. For this reason hand_shapes depends on the same flag in both
  // places.
  saved_ = {"scenes", "stories"};
  if (options_.paths.unreleased_features) saved_.push_back("hand_shapes");
}

const StudioKind* CustomerRoutes::studio_kind(const Json* kind, std::optional<Refusal>& refusal) const {
  // An absent kind and a null, false, zero or empty one leave the key empty, which matches no row
  // and ends in the refusal with the list of names. An array or object throws instead. A found row
  // is returned as a pointer into kinds_, owned by this object.
  std::string key;
  if (kind && settings::json_truthy(*kind)) {
    if (kind->is_array() || kind->is_object()) throw WrongTypeError("kind must be a text, not " + printed(*kind));
    if (kind->is_string()) key = kind->get<std::string>();
    else key = "\x01";  // a number or true: never a kind name
  }
  const auto it = kinds_.find(key);
  if (it != kinds_.end()) return &it->second;
  std::vector<std::string> names;
  for (const auto& [n, row] : kinds_) names.push_back(n);
  refusal = Refusal{http::status::bad_request, "kind must be one of " + printed_list(names) + ", not " + printed(kind)};
  return nullptr;
}

std::optional<fs::path> CustomerRoutes::studio_root(std::optional<Refusal>& refusal) const {
  const fs::path& p = options_.paths.user_studio;
  // Looked up on each call, so a folder deleted or restored while the program runs is noticed.
  if (fs::is_directory(p)) return p;
  refusal = Refusal{http::status::not_found, "the Design Studio folder is missing: " + path_text(p)};
  return std::nullopt;
}

// Removes what a killed run left in the customer folders, each writer's own temporary names in
// the folders it writes only (the program runs once at a time, so these are no other process's
// writes):
// - uploads (".upload.<pid>.<n>.part") in the Design Studio folder and its kind folders;
// - the customer JSON writes (".<name>.json.tmp.<pid>.<n>") in the content pages' folders and
//   their presets, the Design Studio folder (its settings) and the folders of the kinds that are
//   saved as JSON;
// - the copies (".<name>.part.<pid>.<n>"): the import's, anywhere below a kind folder (a model's
//   side files keep the folders they are named in), the intro video's in the Intro Videos folder,
//   and the rebuild's in every folder of the customer folder that mirrors one of the seed copy.
void remove_leftovers(const CustomerRoutes& c) {
  const auto removed = [](const fs::path& stale) {
    log()->info("Removed {}, left by a write that was interrupted", path_text(stale));
  };
  std::vector<fs::path> upload_folders{c.paths().user_studio};
  for (const auto& [name, row] : c.kinds()) upload_folders.push_back(c.paths().user_studio / row.folder);
  // The closing dot is part of the test. With process id 4321 the prefix is ".upload.4321.", so
  // ".upload.4321.2.part" is kept, while ".upload.432.7.part" belongs to another run and is
  // removed.
  const std::string own = ".upload." + std::to_string(::getpid()) + ".";
  for (const fs::path& folder : upload_folders) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
      const std::string n = e.path().filename().string();
      if (n.rfind(".upload.", 0) == 0 && n.size() > 5 && n.compare(n.size() - 5, 5, ".part") == 0 &&
          n.rfind(own, 0) != 0 && fs::is_regular_file(fs::symlink_status(e.path()))) {
        // A file that can't be removed is left in place without a log line, and the cleanup goes
        // on.
        fs::remove(e.path(), ec);
        if (!ec) removed(e.path());
      }
    }
  }
  std::vector<fs::path> json_folders{c.paths().user_studio};
  for (const std::string& kind : c.saved_kinds()) {
    json_folders.push_back(c.paths().user_studio / c.kinds().at(kind).folder);
  }
  std::error_code ec;
  for (const auto& page : fs::directory_iterator(c.paths().user_content, ec)) {
    std::error_code type_ec;
    // is_directory follows links, so links need their own test: a page folder that is a link is
    // skipped and no files are removed through it.
    if (!page.is_directory(type_ec) || page.is_symlink(type_ec)) continue;
    json_folders.push_back(page.path());
    json_folders.push_back(page.path() / "presets");
  }
  for (const fs::path& folder : json_folders) {
    for (const fs::path& stale : remove_stale_temp_files_in(folder, ".json")) removed(stale);
  }
  std::vector<fs::path> copy_folders{c.paths().user_intro, c.paths().user_root};
  for (const auto& [name, row] : c.kinds()) {
    // The import writes only into a kind folder that stays inside the Design Studio folder.
    const auto kind_folder = confined_join(c.paths().user_studio, row.folder);
    if (!kind_folder) continue;
    copy_folders.push_back(*kind_folder);
    std::error_code walk_ec;
    // The walk collects folders, and the removal follows further down, so the tree isn't changed
    // while it is being read. An error ends the walk of this kind; the folders found until then
    // are still cleaned.
    for (fs::recursive_directory_iterator it(*kind_folder, walk_ec), end; !walk_ec && it != end; it.increment(walk_ec)) {
      std::error_code type_ec;
      if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) copy_folders.push_back(it->path());
    }
  }
  std::error_code seed_ec;
  const fs::path& seed = c.paths().user_defaults;
  // Each seed folder is translated to its counterpart: "themes/neon" below the seed copy becomes
  // "themes/neon" below the customer root. Without a seed copy the loop doesn't run.
  for (fs::recursive_directory_iterator it(seed, seed_ec), end; !seed_ec && it != end; it.increment(seed_ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec)) copy_folders.push_back(c.paths().user_root / it->path().lexically_relative(seed));
  }
  // A folder can be collected more than once, for example the intro folder directly and again
  // through the seed copy. unique drops neighbours only, hence the sort before it.
  std::sort(copy_folders.begin(), copy_folders.end());
  copy_folders.erase(std::unique(copy_folders.begin(), copy_folders.end()), copy_folders.end());
  for (const fs::path& folder : copy_folders) {
    for (const fs::path& stale : remove_stale_copies_in(folder)) removed(stale);
  }
}

std::shared_ptr<CustomerRoutes> make_customer_routes(CustomerRoutesOptions options) {
  // Checked here because the constructor already dereferences the pool; a missing config_raw would
  // otherwise show up only when the intro list is requested.
  if (!options.pool) throw ValueError("the customer routes need the server's worker pool");
  if (!options.config_raw) throw ValueError("the customer routes need the configuration");
  auto routes = std::make_shared<CustomerRoutes>(std::move(options));
  // Runs before the routes are returned, and so before any handler can be bound to them and start
  // a write.
  remove_leftovers(*routes);
  return routes;
}

void add_customer_file_routes(server::App& app, const std::shared_ptr<CustomerRoutes>& r) {
  const auto get = http::verb::get;
  const auto post = http::verb::post;
  app.add_route(post, "/api/kiosk/content-config", bind(r, content_config_save), server::JSON_BODY_TEXT_REFUSALS);
  app.add_route(get, "/api/kiosk/content-presets", bind(r, content_presets_list));
  app.add_route(post, "/api/kiosk/content-presets", bind(r, content_presets_save), server::JSON_BODY_TEXT_REFUSALS);
  app.add_route(get, "/api/kiosk/user-folder", bind(r, user_folder_status));
  app.add_route(post, "/api/kiosk/user-folder/create", bind(r, user_folder_create), server::JSON_BODY_TEXT_REFUSALS);
  app.add_route(post, "/api/kiosk/choose-file/{which}", bind(r, choose_user_file), server::JSON_BODY_TEXT_REFUSALS);
  app.add_route(get, "/api/studio/list", bind(r, studio_list));
  app.add_route(get, "/api/studio/files", bind(r, studio_files));
  app.add_route(post, "/api/studio/save", bind(r, studio_save), server::JSON_BODY_TEXT_REFUSALS);
  app.add_route(post, "/api/studio/config", bind(r, studio_config), server::JSON_BODY_TEXT_REFUSALS);
  // The one POST route here whose body is streamed instead of read as JSON. The limit is taken
  // from the options at registration.
  app.add_route(post, "/api/studio/upload", bind(r, studio_upload), server::streamed_body(r->options().upload_limit));
  app.add_route(post, "/api/studio/import", bind(r, studio_import), server::JSON_BODY_TEXT_REFUSALS);
  // "/api/themes/list" also fits the pattern with {theme_id}, so the fixed path is registered
  // ahead of it.
  app.add_route(get, "/api/themes/list", bind(r, themes_list));
  app.add_route(get, "/api/themes/{theme_id}", bind(r, themes_get));
  // The subfolder is fixed by the route and doesn't come from the request, which supplies just the
  // theme id and the file name.
  app.add_route(get, "/api/themes/{theme_id}/fonts/{filename}",
                bind(r, [](const CustomerRoutes& c, RequestContext& rc) { return theme_asset(c, rc, "fonts"); }));
  app.add_route(get, "/api/themes/{theme_id}/images/{filename}",
                bind(r, [](const CustomerRoutes& c, RequestContext& rc) { return theme_asset(c, rc, "images"); }));
}

void add_intro_videos_route(server::App& app, const std::shared_ptr<CustomerRoutes>& r) {
  app.add_route(http::verb::get, "/api/intro/videos", bind(r, intro_videos));
}

}  // namespace velmora::customer
