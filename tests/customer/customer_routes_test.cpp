// The customer-file routes against the real server on loopback, over temporary customer trees:
// content settings and presets, the folder status and rebuild, themes, the Design Studio files,
// multipart uploads (edge sizes, cut off, above the bound), the import with glTF side files,
// the file choice through the shell's dialog or zenity, and the intro videos.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "customer_fixture.h"

namespace velmora::customer::testing {
namespace {

using ::testing::HasSubstr;

// Every file below `dir`, relative, sorted (temporary files included: nothing may be left).
std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_directory()) out.push_back(e.path().lexically_relative(dir).generic_string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class Customer : public ::testing::Test {
 protected:
  CustomerTree t;
  std::unique_ptr<CustomerServer> s;
  void start(std::function<void(CustomerRoutesOptions&)> tweak = {}) {
    s = std::make_unique<CustomerServer>(t.paths, std::move(tweak));
  }
  std::string read(const fs::path& p) const { return velmora::testing::TempDir::read(p); }
};

// ---- Content page settings and presets ----

TEST_F(Customer, SettingsWriteStoresTheCustomerFileFormAndRefusesBadNames) {
  t.put(t.paths.user_content, "fluid/index.html", "<html></html>");
  t.put(t.paths.user_content, "nopage/readme.txt", "x");
  fs::create_directories(t.root / "outside");
  t.put(t.root, "outside/index.html", "<html></html>");
  fs::create_directory_symlink(t.root / "outside", t.paths.user_content / "linked");
  start();
  HttpAnswer a = s->post("/api/kiosk/content-config",
                         Json{{"page", "fluid"}, {"file", "fluid_config.json"}, {"config", {{"b", 1}, {"a", "\xC3\xA9"}}}});
  ASSERT_EQ(a.status, 200u) << a.body;
  const fs::path written = t.paths.user_content / "fluid" / "fluid_config.json";
  EXPECT_EQ(Json::parse(a.body)["path"], written.string());
  EXPECT_EQ(read(written), "{\n  \"b\": 1,\n  \"a\": \"\\u00e9\"\n}\n");
  a = s->post("/api/kiosk/content-config", Json{{"page", "fluid"}, {"file", "_config.json"}, {"config", Json::object()}});
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(read(t.paths.user_content / "fluid" / "_config.json"), "{}\n");

  struct Case {
    const char* name;
    Json page, file;
  };
  const Case refused[] = {
      {"upper-case extension", "fluid", "fluid_config.JSON"},
      {"other name", "fluid", "config.json"},
      {"subfolder", "fluid", "sub/x_config.json"},
      {"colon", "fluid", "c:x_config.json"},
      {"NUL", "fluid", std::string("a\0_config.json", 14)},
      {"empty page", "", "x_config.json"},
      {"dot page", ".", "x_config.json"},
      {"parent page", "..", "x_config.json"},
      {"page with slash", "a/b", "x_config.json"},
      {"page with backslash", "a\\b", "x_config.json"},
      {"page with drive", "C:", "x_config.json"},
      {"no index.html", "nopage", "x_config.json"},
      {"page linking outside", "linked", "x_config.json"},
      {"page not a text", 5, "x_config.json"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    a = s->post("/api/kiosk/content-config", Json{{"page", c.page}, {"file", c.file}, {"config", Json::object()}});
    EXPECT_EQ(a.status, 500u);
  }
  EXPECT_EQ(tree(t.paths.user_content),
            (std::vector<std::string>{"fluid/_config.json", "fluid/fluid_config.json", "fluid/index.html",
                                      "nopage/readme.txt"}));
  EXPECT_EQ(tree(t.root / "outside"), std::vector<std::string>{"index.html"});
}

TEST_F(Customer, PresetsAreListedSavedAndDeletedInBothFolders) {
  t.put(t.paths.user_content, "fluid/index.html", "x");
  for (const char* f : {"presets/b.json", "presets/A.JSON", "presets/c.txt", "factory_presets/Shared.json"}) {
    t.put(t.paths.user_content / "fluid", f, "{}");
  }
  fs::create_directories(t.paths.user_content / "fluid" / "presets" / "x.json");
  start();
  HttpAnswer a = s->get("/api/kiosk/content-presets?page=fluid");
  EXPECT_EQ(Json::parse(a.body), Json::parse(R"({"ok": true, "operator": ["A", "b", "x"], "factory": ["Shared"]})"));
  EXPECT_EQ(s->get("/api/kiosk/content-presets").status, 500u);

  a = s->post("/api/kiosk/content-presets", Json{{"page", "fluid"}, {"name", "Shared"}, {"preset", {{"v", 2}}}});
  EXPECT_EQ(a.status, 200u);
  for (const Json& bad_name : {Json("-x"), Json("x.y"), Json("a/b"), Json(std::string(61, 'n')), Json(5)}) {
    EXPECT_EQ(s->post("/api/kiosk/content-presets", Json{{"page", "fluid"}, {"name", bad_name}, {"preset", Json::object()}})
                  .status,
              500u);
  }
  // delete false is a save, so it needs a preset; "no" is truthy, so it deletes.
  EXPECT_EQ(s->post("/api/kiosk/content-presets", Json{{"page", "fluid"}, {"name", "Shared"}, {"delete", false}}).status,
            500u);
  a = s->post("/api/kiosk/content-presets", Json{{"page", "fluid"}, {"name", "Shared"}, {"delete", "no"}});
  const fs::path dir = t.paths.user_content / "fluid";
  EXPECT_EQ(Json::parse(a.body)["deleted"],
            Json::array({(dir / "presets" / "Shared.json").string(), (dir / "factory_presets" / "Shared.json").string()}));
  a = s->post("/api/kiosk/content-presets", Json{{"page", "fluid"}, {"name", "Shared"}, {"delete", true}});
  EXPECT_EQ(Json::parse(a.body)["deleted"], Json::array());
}

// ---- Customer folder status and rebuild ----

TEST_F(Customer, RebuildRestoresWhatIsMissingAndNeverOverwrites) {
  const fs::path seed = t.paths.user_defaults;
  t.put(seed, "content/pages/welcome/index.html", "seed page");
  t.put(seed, "content/pages/welcome/style.css", "seed css");
  t.put(seed, "data/themes/default/package.json", "{}");
  t.put(seed, "top.txt", "top");
  ::utimensat(AT_FDCWD, (seed / "top.txt").c_str(), std::array<timespec, 2>{{{1000, 0}, {1000, 0}}}.data(), 0);
  t.put(t.paths.user_content, "welcome/index.html", "customer's own");
  fs::remove_all(t.paths.user_themes);
  t.put(t.root, "data/themes", "a file where the folder belongs");
  fs::remove(t.root / "data" / "themes");
  start();
  HttpAnswer a = s->get("/api/kiosk/user-folder");
  EXPECT_EQ(Json::parse(a.body)["missing"], Json::array({"themes"}));
  EXPECT_EQ(Json::parse(a.body)["can_restore"], true);

  a = s->post("/api/kiosk/user-folder/create", Json::object());
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(Json::parse(a.body)["created"],
            Json::array({"content/pages/welcome/style.css", "data/themes", "data/themes/default",
                         "data/themes/default/package.json", "top.txt"}));
  EXPECT_EQ(read(t.paths.user_content / "welcome" / "index.html"), "customer's own");
  EXPECT_EQ(fs::last_write_time(t.root / "top.txt"), fs::last_write_time(seed / "top.txt"));
  EXPECT_EQ(Json::parse(s->get("/api/kiosk/user-folder").body)["missing"], Json::array());
  EXPECT_EQ(Json::parse(s->post("/api/kiosk/user-folder/create", Json::object()).body)["created"], Json::array());

  fs::remove_all(seed);
  EXPECT_EQ(Json::parse(s->get("/api/kiosk/user-folder").body)["can_restore"], false);
  EXPECT_EQ(s->post("/api/kiosk/user-folder/create", Json::object()).status, 500u);
}

TEST_F(Customer, TheShippedSeedCopyRebuildsAFreshInstallWithContentAThemeAndTheStudio) {
  fs::copy(velmora::testing::InstallTree::source() / "defaults", t.paths.user_defaults, fs::copy_options::recursive);
  for (const auto& f : user_folders(t.paths)) fs::remove_all(f.path);
  start();
  EXPECT_EQ(s->post("/api/kiosk/user-folder/create", Json::object()).status, 200u);
  EXPECT_EQ(Json::parse(s->get("/api/kiosk/user-folder").body)["missing"], Json::array());
  EXPECT_TRUE(fs::is_regular_file(t.paths.user_content / "welcome" / "index.html"));
  const Json themes = Json::parse(s->get("/api/themes/list").body);
  ASSERT_EQ(themes["count"], 1);
  EXPECT_EQ(themes["themes"][0]["id"], "default");
  EXPECT_FALSE(themes["themes"][0].contains("error")) << themes;
  EXPECT_EQ(Json::parse(s->get("/api/studio/list?kind=scenes").body)["names"], Json::array({"Welcome"}));
}

// ---- Themes ----

TEST_F(Customer, ThemeRoutesListLoadAndServeOnlyInsideTheirFolders) {
  const std::string tokens = read(velmora::testing::InstallTree::source() / "defaults/data/themes/default/tokens.json");
  const auto theme = [&](const std::string& id, const std::string& package) {
    t.put(t.paths.user_themes, id + "/package.json", package);
    t.put(t.paths.user_themes, id + "/tokens.json", tokens);
  };
  const std::string good = R"({"schema": 1, "name": "N", "description": "D", "tokens": "tokens.json",
                               "assets": {"fonts": [{"family": "F", "file": "a b.woff2"}]}})";
  theme("b", good);
  theme("A", good);
  theme("list", good);
  theme("nodesc", R"({"schema": 1, "name": "N", "tokens": "tokens.json"})");
  for (const char* id : {"b", "A", "list"}) t.put(t.paths.user_themes, std::string(id) + "/fonts/a b.woff2", "font");
  t.put(t.paths.user_themes, "A/images/extra.png", "png");
  t.put(t.paths.user_themes, "loose.txt", "x");
  fs::create_directories(t.paths.user_themes / "empty");
  t.put(t.root, "secret/key.png", "secret");
  fs::create_symlink(t.root / "secret" / "key.png", t.paths.user_themes / "A" / "images" / "leak.png");
  start();

  const Json list = Json::parse(s->get("/api/themes/list").body);
  EXPECT_EQ(list["count"], 4);
  std::vector<std::string> ids;
  for (const auto& e : list["themes"]) ids.push_back(e["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"A", "b", "list", "nodesc"}));
  EXPECT_EQ(list["themes"][3]["error"], "nodesc/package.json: missing required key 'description'");

  HttpAnswer a = s->get("/api/themes/A");
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(Json::parse(a.body)["assets"]["fonts"][0]["url"], "/api/themes/A/fonts/a b.woff2");
  EXPECT_EQ(s->get("/api/themes/missing").status, 404u);
  a = s->get("/api/themes/a.b");
  EXPECT_EQ(a.status, 422u);
  EXPECT_THAT(a.body, HasSubstr("contains invalid characters"));
  EXPECT_EQ(s->get("/api/themes/a%20b").status, 422u);

  struct Case {
    const char* target;
    unsigned status;
    std::string body_has;
  };
  const Case assets[] = {
      {"/api/themes/A/images/extra.png", 200, "png"},
      {"/api/themes/A/fonts/a%20b.woff2", 400, "invalid filename 'a b.woff2'"},
      {"/api/themes/A/fonts/.hidden.woff2", 400, "invalid filename"},
      {"/api/themes/A/images/a..b.png", 400, "invalid filename"},
      {"/api/themes/A/images/%C3%A9.png", 400, "invalid filename"},
      {"/api/themes/A/images/gone.png", 404, "asset not found: A/images/gone.png"},
      {"/api/themes/A/images/leak.png", 404, "asset not found: A/images/leak.png"},
      {"/api/themes/a.b/images/extra.png", 400, "contains invalid characters"},
  };
  for (const auto& c : assets) {
    SCOPED_TRACE(c.target);
    a = s->get(c.target);
    EXPECT_EQ(a.status, c.status);
    EXPECT_THAT(a.body, HasSubstr(c.body_has));
  }
  fs::remove_all(t.paths.user_themes);
  EXPECT_EQ(s->get("/api/themes/list").status, 500u);
}

// ---- Design Studio files ----

TEST_F(Customer, StudioListsSavesAndRefusesWithPlainTexts) {
  const fs::path studio = t.paths.user_studio;
  for (const char* f : {"scenes/Beta.json", "scenes/alpha.json", "scenes/Gamma.JSON", "assets/3d/a.glb",
                        "assets/3d/x/b.GLB", "assets/3d/x/y/c.gltf", "assets/3d/x/y/z/d.glb", "assets/3d/readme.txt"}) {
    t.put(studio, f, "{}");
  }
  start([](CustomerRoutesOptions& o) { o.paths.unreleased_features = false; });
  EXPECT_EQ(Json::parse(s->get("/api/studio/list?kind=scenes").body)["names"], Json::array({"alpha", "Beta", "Gamma"}));
  EXPECT_EQ(Json::parse(s->get("/api/studio/files?kind=models").body)["files"],
            Json::array({"assets/3d/a.glb", "assets/3d/x/b.GLB", "assets/3d/x/y/c.gltf"}));
  HttpAnswer a = s->get("/api/studio/list");
  EXPECT_EQ(a.status, 400u);
  EXPECT_EQ(a.body,
            "kind must be one of ['effects', 'images', 'models', 'modules', 'scenes', 'sounds', 'stories', 'videos'], "
            "not None");
  EXPECT_EQ(s->get("/api/studio/list?kind=models").body, "list takes kind=scenes or kind=stories; files lists the rest");

  a = s->post("/api/studio/save", Json{{"kind", "scenes"}, {"name", "My Scene_2-b"}, {"data", {{"t", "\xC3\xA9"}}}});
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(read(studio / "scenes" / "My Scene_2-b.json"), "{\n  \"t\": \"\\u00e9\"\n}\n");
  a = s->post("/api/studio/save", Json{{"kind", "stories"}, {"name", 5}, {"data", Json::object()}});
  EXPECT_EQ(a.body, "a storie name is a filename: letters, digits, space, dash, underscore, up to 60 characters, not 5");
  EXPECT_EQ(s->post("/api/studio/save", Json{{"kind", "scenes"}, {"name", "x"}}).body, "data must be the scene, an object");
  a = s->post("/api/studio/save", Json{{"kind", "scenes"}, {"name", "gone"}, {"delete", "no"}});
  EXPECT_EQ(Json::parse(a.body)["deleted"], Json::array({(studio / "scenes" / "gone.json").string()}));
  EXPECT_EQ(s->post("/api/studio/config", Json{{"config", Json::array()}}).body, "config must be an object");
  EXPECT_EQ(s->post("/api/studio/config", Json{{"config", Json::object()}}).status, 200u);
  EXPECT_EQ(read(studio / "studio_config.json"), "{}\n");

  // A kind folder that is a link out of the Design Studio folder is neither written nor listed.
  t.put(t.root, "elsewhere/x.json", "{}");
  fs::create_directory_symlink(t.root / "elsewhere", studio / "stories");
  EXPECT_EQ(s->post("/api/studio/save", Json{{"kind", "stories"}, {"name", "s"}, {"data", Json::object()}}).status, 400u);
  EXPECT_EQ(s->get("/api/studio/list?kind=stories").status, 400u);
  EXPECT_EQ(tree(t.root / "elsewhere"), std::vector<std::string>{"x.json"});

  fs::remove_all(studio);
  a = s->get("/api/studio/list?kind=scenes");
  EXPECT_EQ(a.status, 404u);
  EXPECT_EQ(a.body, "the Design Studio folder is missing: " + studio.string());
}

// ---- Upload ----

std::string bytes_of(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) % 256);
  return s;
}

TEST_F(Customer, UploadWritesTheFileWholeAtTheEdgeSizes) {
  start();
  const std::string near_boundary = "\r\n--" + BOUNDARY.substr(0, BOUNDARY.size() - 1) + "\r\n--";
  struct Case {
    const char* name;
    std::string data;
  };
  const Case cases[] = {
      {"empty", ""},
      {"one byte", "x"},
      {"a read buffer exactly", bytes_of(256 * 1024)},
      {"a read buffer and one", bytes_of(256 * 1024 + 1)},
      {"a boundary cut short inside the data", near_boundary + bytes_of(300'000) + near_boundary},
      {"several megabytes", bytes_of(5 * 1024 * 1024 + 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = multipart({{"kind", std::nullopt, " models "}, {"file", "Robot Arm.glb", c.data}});
    const RawAnswer a = raw_request(s->port(), upload_request(s->port(), body));
    ASSERT_EQ(a.status, 200u) << a.body;
    EXPECT_EQ(Json::parse(a.body), (Json{{"ok", true}, {"path", "assets/3d/Robot Arm.glb"}, {"bytes", c.data.size()}}));
    EXPECT_EQ(read(t.paths.user_studio / "assets/3d/Robot Arm.glb"), c.data);
  }
  // The kind may come after the file; the last file part counts.
  const std::string body = multipart({{"file", "first.png", "1"}, {"file", "x.PNG", "png"}, {"kind", std::nullopt, "images"}});
  const RawAnswer a = raw_request(s->port(), upload_request(s->port(), body));
  EXPECT_EQ(Json::parse(a.body)["path"], "assets/images/x.PNG");
  EXPECT_EQ(tree(t.paths.user_studio), (std::vector<std::string>{"assets/3d/Robot Arm.glb", "assets/images/x.PNG"}));
}

TEST_F(Customer, UploadRefusalsAndCutOffUploadsLeaveNothingBehind) {
  start([](CustomerRoutesOptions& o) { o.upload_limit = 100'000; });
  t.put(t.paths.user_studio, "assets/images/keep.png", "old bytes");
  struct Case {
    const char* name;
    std::vector<Part> parts;
    unsigned status;
    std::string text;
  };
  const std::string ext_text = "a file name is letters, digits, space, dot, dash and underscore with an extension in "
                               "['.jpeg', '.jpg', '.png', '.webp'], not ";
  const std::vector<Case> cases = {
      {"no kind", {{"file", "x.png", "d"}}, 400, "not None"},
      {"no file", {{"kind", std::nullopt, "images"}}, 400, "multipart body must carry kind and file"},
      {"file without name", {{"kind", std::nullopt, "images"}, {"file", "", "d"}}, 400,
       "multipart body must carry kind and file"},
      {"slash", {{"kind", std::nullopt, "images"}, {"file", "a/x.png", "d"}}, 400, ext_text + "'a/x.png'"},
      {"dot first", {{"kind", std::nullopt, "images"}, {"file", ".hidden.png", "d"}}, 400, ext_text + "'.hidden.png'"},
      {"parent", {{"kind", std::nullopt, "images"}, {"file", "../x.png", "d"}}, 400, ext_text + "'../x.png'"},
      {"wrong extension", {{"kind", std::nullopt, "images"}, {"file", "x.gif", "d"}}, 400, ext_text + "'x.gif'"},
      {"81 characters", {{"kind", std::nullopt, "images"}, {"file", std::string(77, 'a') + ".png", "d"}}, 400, ext_text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RawAnswer a = raw_request(s->port(), upload_request(s->port(), multipart(c.parts)));
    EXPECT_EQ(a.status, c.status);
    EXPECT_THAT(a.body, HasSubstr(c.text));
  }
  // Not multipart at all: the generic failure.
  EXPECT_EQ(http_request(s->port(), http::verb::post, "/api/studio/upload", "{}").status, 500u);

  // Cut off half-way through the file: the old file stays whole, no temporary file is left.
  const std::string body = multipart({{"kind", std::nullopt, "images"}, {"file", "keep.png", bytes_of(50'000)}});
  {
    asio::io_context io;
    tcp::socket sock(io);
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), s->port()));
    asio::write(sock, asio::buffer(upload_request(s->port(), body).substr(0, 30'000)));
    // The part being received lies in a temporary file beside its target until the client leaves.
    EXPECT_TRUE(server::testing::eventually([&] { return tree(t.paths.user_studio).size() == 2; }));
    EXPECT_EQ(read(t.paths.user_studio / "assets/images/keep.png"), "old bytes");
    sock.shutdown(tcp::socket::shutdown_both);
  }
  // Above the bound, announced or not: 413.
  EXPECT_EQ(raw_request(s->port(), upload_request(s->port(), body, 100'001)).status, 413u);
  const std::string big = multipart({{"kind", std::nullopt, "images"}, {"file", "big.png", bytes_of(120'000)}});
  std::ostringstream hex;
  hex << std::hex << big.size();
  const std::string chunked_head = "POST /api/studio/upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; "
                                   "boundary=" + BOUNDARY + "\r\nTransfer-Encoding: chunked\r\n\r\n";
  EXPECT_EQ(raw_request(s->port(), chunked_head + hex.str() + "\r\n" + big + "\r\n0\r\n\r\n").status, 413u);
  EXPECT_TRUE(server::testing::eventually([&] {
    return tree(t.paths.user_studio) == std::vector<std::string>{"assets/images/keep.png"};
  })) << ::testing::PrintToString(tree(t.paths.user_studio));
  EXPECT_EQ(read(t.paths.user_studio / "assets/images/keep.png"), "old bytes");
}

TEST_F(Customer, AWriteKilledMidwayLeavesTheOldFileAndItsLeftoverGoesAtTheNextStart) {
  const fs::path page = t.paths.user_content / "fluid";
  t.put(page, "index.html", "<html></html>");
  const fs::path target = page / "fluid_config.json";
  write_customer_json(target, Json{{"old", true}});
  Json big = Json::object();
  big["blob"] = std::string(16 << 20, 'x');
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    for (;;) write_customer_json(target, big);
  }
  const std::string prefix = ".fluid_config.json.tmp." + std::to_string(writer) + ".";
  const auto leftover = [&]() -> std::optional<fs::path> {
    for (const auto& e : fs::directory_iterator(page)) {
      if (e.path().filename().string().rfind(prefix, 0) == 0) return e.path();
    }
    return std::nullopt;
  };
  // The writer is stopped before each look, so the kill lands while the write it saw is open.
  const bool caught = server::testing::eventually(
      [&] {
        ::kill(writer, SIGSTOP);
        ::waitpid(writer, nullptr, WUNTRACED);
        if (leftover()) return true;
        ::kill(writer, SIGCONT);
        return false;
      },
      std::chrono::seconds(60));
  ::kill(writer, SIGKILL);
  ::waitpid(writer, nullptr, 0);
  ASSERT_TRUE(caught) << "the writer never started a write";
  const Json kept = Json::parse(read(target));  // the old file or a whole new one, never a torn one
  EXPECT_TRUE(kept == Json({{"old", true}}) || kept == big);
  start();
  EXPECT_FALSE(leftover());
  EXPECT_EQ(Json::parse(read(target)), kept);
}

TEST_F(Customer, WritesLeftUnfinishedByAKilledRunAreRemovedAtStart) {
  struct Case {
    fs::path folder;
    std::string name;
    bool removed;
  };
  const fs::path page = t.paths.user_content / "fluid";
  const std::string own = std::to_string(::getpid());
  const std::vector<Case> cases = {
      {t.paths.user_studio / "assets/images", ".upload.999999.1.part", true},
      {t.paths.user_studio, ".upload.999999.2.part", true},
      {t.paths.user_studio, ".studio_config.json.tmp.999999.0", true},
      {t.paths.user_studio / "scenes", ".lobby.json.tmp.999999.3", true},
      {t.paths.user_studio / "stories", ".tour.json.tmp.999999.4", true},
      {page, ".fluid_config.json.tmp.999999.5", true},
      {page / "presets", ".Evening.json.tmp.999999.6", true},
      // Other names, other writers' folders and this process's own writes stay.
      {t.paths.user_studio / "assets/images", ".notes.part", false},
      {t.paths.user_studio / "assets/images", ".photo.json.tmp.999999.7", false},
      {t.paths.user_studio / "camera_fx_presets", ".glow.json.tmp.999999.12", false},  // imported, never saved
      {page, ".index.html.tmp.999999.8", false},
      {page, ".fluid_config.json.tmp." + own + ".9", false},
      {page, ".fluid_config.json.tmp.x.9", false},
      {page, "fluid_config.json", false},
      {t.paths.user_themes, ".dark.json.tmp.999999.10", false},
  };
  t.put(page, "index.html", "<html></html>");
  for (const Case& c : cases) t.put(c.folder, c.name, "half");
  // A link with a leftover's name is not a file of the writer: neither it nor its target goes.
  t.put(t.root, "elsewhere.json", "theirs");
  fs::create_symlink(t.root / "elsewhere.json", page / ".linked.json.tmp.999999.11");
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder / c.name);
    EXPECT_EQ(fs::exists(c.folder / c.name), !c.removed);
  }
  EXPECT_TRUE(fs::is_symlink(page / ".linked.json.tmp.999999.11"));
  EXPECT_EQ(read(t.root / "elsewhere.json"), "theirs");
}

// ---- Import ----

TEST_F(Customer, ImportBringsAModelInWithEveryFileItNames) {
  const fs::path src = t.root / "pc" / "models";
  t.put(src, "model.gltf", R"({"buffers": [{"uri": "model.bin"}, {"uri": "data:application/octet-stream;base64,AA=="}],
                              "images": [{"uri": "textures/wood%20grain.png"}, {"uri": "https://x.example/t.png"},
                                         {"uri": "model.bin"}]})");
  t.put(src, "model.bin", "bin");
  t.put(src, "textures/wood grain.png", "png");
  t.put(src, "escape.gltf", R"({"images": [{"uri": "../shared/tex.png"}]})");
  t.put(t.root / "pc", "shared/tex.png", "png");
  t.put(src, "absent.gltf", R"({"images": [{"uri": "none.png"}]})");
  t.put(src, "absolute.gltf", R"({"images": [{"uri": "/etc/passwd"}]})");
  t.put(src, "nul.gltf", R"({"images": [{"uri": "a%00b.png"}]})");
  t.put(src, "short.glb", "glTF");
  t.put(src, "My Model (1).glb", "x");
  start();
  auto& d = s->dialog();
  const auto import = [&](const Json& kind, std::optional<std::string> pick) {
    {
      std::lock_guard lock(d.mu);
      d.answers.push_back(std::move(pick));
    }
    return s->post("/api/studio/import", Json{{"kind", kind}});
  };
  HttpAnswer a = import("models", (src / "model.gltf").string());
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(Json::parse(a.body)["copied"], Json::array({"assets/3d/model.gltf", "assets/3d/model.bin",
                                                        "assets/3d/textures/wood grain.png", "assets/3d/model.bin"}));
  {
    std::lock_guard lock(d.mu);
    EXPECT_EQ(d.asked.back(), (std::vector<std::string>{fs::canonical(t.paths.user_studio / "assets/3d").string(),
                                                        "Choose a 3D model", "3D models (.glb, .gltf)", "*.glb;*.gltf"}));
  }
  struct Case {
    const char* name;
    std::string file;
    unsigned status;
    std::string text;
  };
  const Case refused[] = {
      {"escaping uri", "escape.gltf", 400, "escape.gltf names ../shared/tex.png, outside its own folder"},
      {"absolute uri", "absolute.gltf", 400, "absolute.gltf names /etc/passwd, outside its own folder"},
      {"NUL in a uri", "nul.gltf", 400, "outside its own folder"},
      {"missing side file", "absent.gltf", 400, "absent.gltf names none.png, which is not beside it"},
      {"bad binary", "short.glb", 400,
       "short.glb could not be read as a glTF model: short.glb is not a binary glTF (no glTF header and JSON chunk)"},
      {"name rule", "My Model (1).glb", 400, "'My Model (1).glb': a file name here is"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    a = import("models", (src / c.file).string());
    EXPECT_EQ(a.status, c.status);
    EXPECT_THAT(a.body, HasSubstr(c.text));
  }
  // A different file under a planned target: 409, and nothing is copied.
  t.put(src, "textures/wood grain.png", "changed");
  a = import("models", (src / "model.gltf").string());
  EXPECT_EQ(a.status, 409u);
  EXPECT_THAT(a.body, HasSubstr("assets/3d/textures/wood grain.png already exists and is a different file"));
  EXPECT_EQ(read(t.paths.user_studio / "assets/3d/textures/wood grain.png"), "png");
  EXPECT_EQ(tree(t.paths.user_studio / "assets/3d"),
            (std::vector<std::string>{"model.bin", "model.gltf", "textures/wood grain.png"}));
  // Used where it is when it already lies in the Design Studio folder.
  a = import("models", (t.paths.user_studio / "assets/3d/model.gltf").string());
  EXPECT_EQ(Json::parse(a.body), Json::parse(R"({"ok": true, "path": "assets/3d/model.gltf", "copied": []})"));
  EXPECT_EQ(import("models", std::nullopt).body, R"({"ok":true,"cancelled":true})");
  a = import("videos", (src / "clip.mp4").string());
  EXPECT_EQ(a.body, "clip.mp4 is not one of ['.webm']");
  t.put(src, "scene.json", "\xEF\xBB\xBF{}");
  EXPECT_THAT(import("scenes", (src / "scene.json").string()).body, HasSubstr("scene.json is not a scene file (not JSON)"));
}

TEST_F(Customer, DialogsComeFromTheShellOrZenityOrAnswer503) {
  t.put(t.paths.user_content, "My Page/caf\xC3\xA9.html", "x");
  t.put(t.paths.user_intro, "loop.webm", "video");
  t.put(t.root, "pc/loop.WEBM", "other video");
  t.put(t.root, "pc/same.webm", "same");
  t.put(t.paths.user_intro, "same.webm", "same");
  t.put(t.paths.user_themes, "dark/theme.json", "{}");
  start();
  auto& d = s->dialog();
  const auto choose = [&](const std::string& which, std::optional<fs::path> pick) {
    {
      std::lock_guard lock(d.mu);
      d.answers.push_back(pick ? std::optional<std::string>(pick->string()) : std::nullopt);
    }
    return s->post("/api/kiosk/choose-file/" + which, Json::object());
  };
  EXPECT_EQ(Json::parse(choose("content", t.paths.user_content / "My Page/caf\xC3\xA9.html").body)["url"],
            "/user/Content/My%20Page/caf%C3%A9.html");
  EXPECT_THAT(choose("content", t.root / "pc/loop.WEBM").body, HasSubstr("loop.WEBM is outside the Content folder"));
  EXPECT_EQ(Json::parse(choose("intro", t.paths.user_intro / "loop.webm").body)["file"], "loop.webm");
  EXPECT_EQ(choose("intro", t.root / "pc/loop.WEBM").status, 200u);
  EXPECT_EQ(read(t.paths.user_intro / "loop.WEBM"), "other video");
  EXPECT_EQ(choose("intro", t.root / "pc/same.webm").status, 200u);
  t.put(t.root, "pc/loop.webm", "a different loop");
  EXPECT_EQ(choose("intro", t.root / "pc/loop.webm").status, 409u);
  EXPECT_EQ(read(t.paths.user_intro / "loop.webm"), "video");
  EXPECT_EQ(Json::parse(choose("themes", t.paths.user_themes / "dark/theme.json").body)["theme"], "dark");
  EXPECT_EQ(choose("themes", t.paths.user_themes / "theme.json").status, 400u);
  EXPECT_EQ(choose("studio", std::nullopt).body, "unknown folder 'studio'");
  EXPECT_EQ(choose("content", std::nullopt).body, R"({"ok":true,"cancelled":true})");
  {
    std::lock_guard lock(d.mu);
    d.failure = "no answer in time";
  }
  HttpAnswer a = choose("themes", std::nullopt);
  EXPECT_EQ(a.status, 502u);
  EXPECT_EQ(a.body, "the file dialog could not be opened: no answer in time");
  {
    std::lock_guard lock(d.mu);
    d.running = false;
  }
  a = choose("themes", std::nullopt);
  EXPECT_EQ(a.status, 503u);
  EXPECT_EQ(a.body, NO_DIALOG_TEXT);
  fs::remove_all(t.paths.user_intro);
  EXPECT_EQ(choose("intro", std::nullopt).status, 500u);
}

TEST_F(Customer, WithoutAShellZenityShowsTheDialogFromAnArgumentVector) {
  t.put(t.paths.user_themes, "dark/theme.json", "{}");
  // A stand-in zenity that records its arguments, one a line, and picks the theme.json.
  const fs::path args = t.root / "zenity-args.txt";
  const fs::path zenity = t.put(t.root, "bin/zenity",
                                "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + args.string() +
                                    "'\necho '" + (t.paths.user_themes / "dark/theme.json").string() + "'\n");
  fs::permissions(zenity, fs::perms::owner_all);
  start([&](CustomerRoutesOptions& o) {
    o.shell = {};
    o.zenity = std::optional<fs::path>(zenity);
  });
  const HttpAnswer a = s->post("/api/kiosk/choose-file/themes", Json::object());
  EXPECT_EQ(Json::parse(a.body)["theme"], "dark") << a.body;
  EXPECT_EQ(read(args), "--file-selection\n--title=Choose a cursor and UI style\n--filename=" +
                            (t.paths.user_themes / "").string() +
                            "\n--file-filter=Cursor and UI styles (theme.json) | theme.json\n");
}

// ---- Intro videos ----

TEST_F(Customer, IntroVideosListsWebmFilesOnly) {
  for (const char* f : {"b.webm", "A.WEBM", "c.mp4", "notes.txt", ".webm", "d.webm/inner.txt"}) t.put(t.paths.user_intro, f, "x");
  start();
  EXPECT_EQ(Json::parse(s->get("/api/intro/videos").body),
            Json::parse(R"({"ok": true, "videos": ["A.WEBM", "b.webm"], "selected": "loop.webm"})"));
  fs::remove_all(t.paths.user_intro);
  EXPECT_EQ(s->get("/api/intro/videos").status, 500u);
}

}  // namespace
}  // namespace velmora::customer::testing
