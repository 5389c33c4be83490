// The Content page, the Design Studio and the public page in Debian's headless Chromium against
// the real server: each loads with no console error and no request answered 4xx/5xx (but the
// refusals a test provokes), each control calls its route and shows what came back, and a
// screenshot of each is written under the build folder. The public page frames only web
// addresses and pages of this server. Every operator route of the route table is called by
// some page.
#include <gtest/gtest.h>

#include <cctype>
#include <regex>

#include "api/page_fixture.h"

namespace velmora::api::testing {
namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using velmora::testing::TempDir;

std::string read(const fs::path& p) { return TempDir::read(p); }

TEST_F(DashboardPage, TheContentPageRunsTheShowAndChoosesContentSettingsStyleAndIntro) {
  FakeZenity zenity;
  auto s = serve();
  const auto& paths = s->install.paths;
  // A second style whose package carries a font, and an intro video.
  fs::copy(paths.user_themes / "default", paths.user_themes / "fonty", fs::copy_options::recursive);
  fs::copy_file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", paths.user_themes / "fonty/fonts/DejaVuSans.ttf");
  Json pkg = Json::parse(read(paths.user_themes / "fonty/package.json"));
  pkg["name"] = "Fonty";
  pkg["assets"]["fonts"] = Json::array({Json{{"family", "Fonty Sans"}, {"file", "DejaVuSans.ttf"}}});
  std::ofstream(paths.user_themes / "fonty/package.json") << pkg.dump(2);
  std::ofstream(paths.user_intro / "loop.webm") << "not really a video";

  shellctl::DevToolsBrowser b(io_.get_executor());
  open(b);
  load(b, *s, "/ui/pages/content.html");
  // The header's links read well on its dark ground (contrast of at least 4.5 : 1).
  EXPECT_EQ(page(b, R"((() => {
    const lum = (css) => {
      const [r, g, b] = css.match(/\d+/g).slice(0, 3).map((v) => { v /= 255;
        return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const ground = lum(getComputedStyle(document.querySelector('header')).backgroundColor);
    const links = [...document.querySelectorAll('header a')];
    const worst = Math.min(...links.map((a) => {
      const l = lum(getComputedStyle(a).color);
      return (Math.max(l, ground) + 0.05) / (Math.min(l, ground) + 0.05);
    }));
    return links.length === 7 && worst >= 4.5 ? true : links.length + ' links, worst contrast ' + worst;
  })())"),
            Json(true));
  // No content chosen yet: the page says so instead of showing an empty settings panel.
  EXPECT_NE(text(b, "#page-note").find("No content is chosen yet"), std::string::npos);
  // The style in use is previewed with its package's image.
  EXPECT_TRUE(page_eventually(b, "!!document.querySelector('#theme-preview img[alt=logo]')"));

  check(b, {
      {"start the show", click("#launch"), "POST /api/kiosk/launch", "#show-result", "Launched public.html"},
      {"show the content window", click("#show-window"), "POST /api/browser/show", "#show-result",
       "The content window opened"},
      {"stop the show", click("#stop"), "POST /api/kiosk/exit", "#show-result", "The show stopped"},
      {"minimise the dashboard", click("#minimize"), "POST /api/browser/minimize", "#show-result", "minimised"},
      {"save the start-up", set("#startup [name=idle_timeout_seconds]", "120") + "; " +
                                submit("#startup"),
       "POST /api/kiosk/config", "#startup-result", "Start-up saved"},
      {"a refused address", set("#content-url", "javascript:alert(1)") + "; " + click("#content-save"),
       "POST /api/kiosk/config", "#content-result", "kiosk_content_url must be an absolute http: or https: address",
       true},
      {"a file dialog without its window", click("#content-choose"), "POST /api/kiosk/choose-file/content",
       "#content-result", "the dashboard window is not running, so there is no window to own a file dialog", true},
  });
  EXPECT_EQ(s->saved()["idle_timeout_seconds"], 120);
  EXPECT_EQ(s->saved()["kiosk_content_url"], "");
  ASSERT_FALSE(s->ops().empty());
  EXPECT_EQ(s->ops().front().rfind("launch_content http://127.0.0.1:", 0), 0u);
  EXPECT_EQ(s->ops().back(), "show_dashboard");

  // With the dashboard window there, the dialogs answer (the fake zenity chooses at once).
  s->dashboard->running = true;
  s->dashboard->window_id = 42;
  zenity.choose(paths.user_content / "welcome" / "index.html");
  check(b, {{"choose content", click("#content-choose"), "POST /api/kiosk/choose-file/content", "#content-result",
             "Content set to /user/Content/welcome/index.html"}});
  EXPECT_EQ(s->saved()["kiosk_content_url"], "/user/Content/welcome/index.html");

  // The chosen page's own settings and presets.
  ASSERT_TRUE(page_eventually(b, "!!document.querySelector('#page-settings [name=title]')"));
  EXPECT_EQ(text(b, "#page-title"), "Settings of welcome");
  const fs::path page_dir = paths.user_content / "welcome";
  check(b, {
      {"save the page's settings", set("#page-settings [name=title]", "Hello visitors") + "; " + click("#page-save"),
       "POST /api/kiosk/content-config", "#page-result", "Settings of welcome: saved to"},
      {"save a preset", set("#preset-name", "Mine") + "; " + click("#preset-save"), "POST /api/kiosk/content-presets",
       "#page-result", "Preset saved to"},
      {"load a shipped preset", set("#presets", R"({"folder":"factory_presets","name":"Calm blue"})") + "; " +
                                    click("#preset-load"),
       "POST /api/kiosk/content-config", "#page-result", "Preset Calm blue loaded into the page: saved to"},
  });
  EXPECT_EQ(Json::parse(read(page_dir / "welcome_config.json"))["background"], "#0b2545");
  // A delete asks first, and Cancel keeps the preset: a shipped one has no copy anywhere else.
  const std::size_t before_delete = requests().size();
  page(b, "(() => { " + set("#presets", R"({"folder":"factory_presets","name":"Calm blue"})") + "; " +
              click("#preset-delete") + "; return true; })()");
  ASSERT_TRUE(page_eventually(b, "document.getElementById('confirm').open"));
  EXPECT_NE(text(b, "#confirm p").find("Delete the preset Calm blue of welcome for good? It shipped with the page"),
            std::string::npos)
      << text(b, "#confirm p");
  page(b, click("#confirm [value=no]"));
  EXPECT_TRUE(page_eventually(b, "document.querySelector('#page-result').textContent === 'Nothing was deleted.'"))
      << text(b, "#page-result");
  EXPECT_TRUE(page_eventually(b, "!document.getElementById('confirm').open"));
  EXPECT_EQ(std::count(requests().begin() + static_cast<std::ptrdiff_t>(before_delete), requests().end(),
                       "POST /api/kiosk/content-presets"),
            0);
  EXPECT_TRUE(fs::exists(page_dir / "factory_presets" / "Calm blue.json"));
  check(b, {{"delete a preset, said yes to", set("#presets", R"({"folder":"presets","name":"Mine"})") + "; " +
                                                  click("#preset-delete") + "; " + click("#confirm [value=yes]"),
             "POST /api/kiosk/content-presets", "#page-result", "Deleted "}});
  EXPECT_FALSE(fs::exists(page_dir / "presets" / "Mine.json"));
  EXPECT_TRUE(fs::exists(page_dir / "factory_presets" / "Calm blue.json"));

  // A name outside the preset rule is said by the page itself, before any call: the route's
  // refusal has no words of its own for the page.
  for (const auto& [typed, said] : std::vector<std::pair<std::string, std::string>>{
           {"", "The preset needs a name: 1 to 60 letters, digits, spaces, dashes or underscores, beginning with a "
                "letter or digit."},
           {"-x.y", "The name \"-x.y\" cannot be a preset name: 1 to 60 letters, digits, spaces, dashes or "
                    "underscores, beginning with a letter or digit."}}) {
    SCOPED_TRACE(typed);
    const std::size_t before = requests().size();
    page(b, "(() => { " + set("#preset-name", typed) + "; " + click("#preset-save") + "; return true; })()");
    EXPECT_TRUE(page_eventually(b, "document.querySelector('#page-result').textContent === " + Json(said).dump() +
                                       " && document.querySelector('#page-result').className === 'result bad'"))
        << text(b, "#page-result");
    EXPECT_EQ(std::count(requests().begin() + static_cast<std::ptrdiff_t>(before), requests().end(),
                         "POST /api/kiosk/content-presets"),
              0);
  }

  // The operator's own preset named like a shipped one: the delete removes both copies, and its
  // question names both, whichever of the two is chosen.
  check(b, {{"save a preset named like a shipped one", set("#preset-name", "Calm blue") + "; " + click("#preset-save"),
             "POST /api/kiosk/content-presets", "#page-result", "Preset saved to"}});
  ASSERT_TRUE(fs::exists(page_dir / "presets" / "Calm blue.json"));
  const std::string both = "Delete the preset Calm blue of welcome for good? Both copies of it go: yours and the one "
                           "that shipped with the page. No copy of the shipped one is kept.";
  for (const char* folder : {"presets", "factory_presets"}) {
    SCOPED_TRACE(folder);
    ASSERT_TRUE(page_eventually(b, "[...document.getElementById('presets').options].some((o) => o.value === " +
                                       Json(Json{{"folder", folder}, {"name", "Calm blue"}}.dump()).dump() + ")"));
    page(b, "(() => { " + set("#presets", Json{{"folder", folder}, {"name", "Calm blue"}}.dump()) + "; " +
                click("#preset-delete") + "; return true; })()");
    ASSERT_TRUE(page_eventually(b, "document.getElementById('confirm').open"));
    EXPECT_EQ(text(b, "#confirm p"), both);
    page(b, click("#confirm [value=no]"));
    EXPECT_TRUE(page_eventually(b, "!document.getElementById('confirm').open"));
  }
  check(b, {{"delete both copies, said yes to",
             set("#presets", R"({"folder":"presets","name":"Calm blue"})") + "; " + click("#preset-delete") + "; " +
                 click("#confirm [value=yes]"),
             "POST /api/kiosk/content-presets", "#page-result",
             "Deleted " + (page_dir / "presets" / "Calm blue.json").string() + ", " +
                 (page_dir / "factory_presets" / "Calm blue.json").string()}});
  EXPECT_FALSE(fs::exists(page_dir / "presets" / "Calm blue.json"));
  EXPECT_FALSE(fs::exists(page_dir / "factory_presets" / "Calm blue.json"));

  // Styles: the list, a choice in it (its preview loads the package's font) and the dialog.
  zenity.choose(paths.user_themes / "default" / "theme.json");
  check(b, {
      {"use a style", set("#themes", "fonty") + "; " + click("#theme-use"), "POST /api/kiosk/config", "#theme-result",
       "Style in use: fonty"},
      {"the style's font", "", "GET /api/themes/fonty/fonts/DejaVuSans.ttf", "#theme-preview", "Fonty Sans: The quick"},
      {"choose a style", click("#theme-choose"), "POST /api/kiosk/choose-file/themes", "#theme-result",
       "Style in use: default"},
  });
  EXPECT_EQ(s->saved()["kiosk_visual_theme"], "default");

  // Intro: the switch, a video of the list, and a dialog the operator cancels.
  zenity.cancel();
  check(b, {
      {"intro animation off", "document.querySelector('#intro-form [name=intro_animation_enabled]').click()",
       "POST /api/kiosk/config", "#intro-result", "Intro saved"},
      {"use an intro video", set("#intro-videos", "loop.webm") + "; " + click("#intro-use"), "POST /api/kiosk/config",
       "#intro-result", "Intro video: loop.webm"},
      {"a cancelled dialog", click("#intro-choose"), "POST /api/kiosk/choose-file/intro", "#intro-result",
       "Nothing was chosen."},
  });
  EXPECT_EQ(s->saved()["intro_video_file"], "loop.webm");
  EXPECT_EQ(s->saved()["intro_animation_enabled"], false);
  EXPECT_TRUE(page_eventually(b, "document.getElementById('intro-preview').getAttribute('src') === '/user/Intro/loop.webm'"));
  const std::vector<std::string> seen = requests();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "GET /api/themes/default/images/logo.svg"), seen.end());
  screenshot(b, "content");
  EXPECT_EQ(problems(), std::vector<std::string>{});

  // The customer deletes the Themes and Intro Videos folders: the panel names them, the cards say
  // why their lists are missing, and the rebuild brings them back.
  fs::remove_all(paths.user_themes);
  fs::remove_all(paths.user_intro);
  allow_refusal("GET /api/themes/list");  // no Themes folder: the list fails until the rebuild
  allow_refusal("GET /api/intro/videos");
  load(b, *s, "/ui/pages/content.html");
  ASSERT_TRUE(page_eventually(b, "!document.getElementById('folders').hidden && "
                                 "!document.getElementById('folders-rebuild').hidden"));
  EXPECT_NE(text(b, "#folders-state").find("Themes"), std::string::npos);
  EXPECT_NE(text(b, "#folders-state").find("Intro Videos"), std::string::npos);
  // The server's failure, which carries no cause, says where the cause is.
  EXPECT_EQ(text(b, "#intro-result"), "The intro videos could not be listed: the server met an error it could not "
                                      "handle; the program's log (data/logs/edge_server.log in the install folder) "
                                      "has the cause");
  EXPECT_EQ(text(b, "#theme-result").rfind("The styles could not be listed: ", 0), 0u) << text(b, "#theme-result");
  check(b, {{"rebuild the folders", click("#folders-rebuild"), "POST /api/kiosk/user-folder/create", "#folders-state",
             "Rebuilt: "}});
  EXPECT_TRUE(fs::is_directory(paths.user_themes / "default"));
  EXPECT_TRUE(page_eventually(b, "document.getElementById('themes').options.length > 0 && "
                                 "!document.getElementById('themes').options[0].disabled"));
  EXPECT_TRUE(fs::is_directory(paths.user_intro));
  // Both lists are back, and their cards no longer say they could not be listed.
  EXPECT_TRUE(page_eventually(b, "document.getElementById('intro-videos').options.length > 0"));
  EXPECT_TRUE(page_eventually(b, "document.querySelector('#intro-result').textContent === '' && "
                                 "document.querySelector('#theme-result').textContent === ''"))
      << text(b, "#intro-result") << " / " << text(b, "#theme-result");
  screenshot(b, "content-rebuilt");
  EXPECT_EQ(problems(), std::vector<std::string>{});
  run(b.stop());
}

// A control waits for its answer before it takes another press: a double click on "Choose
// content..." opens one file dialog, a form sent twice in a row saves once, and the control
// takes a press again once its answer is there.
TEST_F(DashboardPage, AControlWhoseCallIsRunningTakesNoOtherPress) {
  FakeZenity zenity;
  auto s = serve();
  s->dashboard->running = true;
  s->dashboard->window_id = 42;
  zenity.choose(s->install.paths.user_content / "welcome" / "index.html");
  zenity.hold();
  shellctl::DevToolsBrowser b(io_.get_executor());
  open(b);
  load(b, *s, "/ui/pages/content.html");
  // The calls the page starts, counted as it makes them: through fetch and XMLHttpRequest.
  const std::string count_calls = R"((() => {
    window.__calls = {};
    const note = (method, path) => {
      const key = (method || 'GET').toUpperCase() + ' ' + String(path).split('?')[0];
      window.__calls[key] = (window.__calls[key] || 0) + 1;
    };
    const f = window.fetch;
    window.fetch = (path, init) => { note(init && init.method, path); return f(path, init); };
    const open = XMLHttpRequest.prototype.open, send = XMLHttpRequest.prototype.send;
    XMLHttpRequest.prototype.open = function (method, path, ...rest) {
      this.__call = [method, path];
      return open.call(this, method, path, ...rest);
    };
    XMLHttpRequest.prototype.send = function (...args) { note(...this.__call); return send.apply(this, args); };
    return true;
  })())";
  page(b, count_calls);
  const std::string choose = "POST /api/kiosk/choose-file/content";
  const auto calls = [&](const std::string& route) {
    const Json n = page(b, "window.__calls[" + Json(route).dump() + "] || 0");
    return n.get<int>();
  };
  const std::string dblclick = "document.querySelector('#content-choose').dispatchEvent(new MouseEvent('dblclick', "
                               "{bubbles: true}))";
  page(b, "(() => { " + click("#content-choose") + "; " + click("#content-choose") + "; " + dblclick + "; return true; })()");
  EXPECT_EQ(calls(choose), 1);
  EXPECT_EQ(page(b, "document.querySelector('#content-choose').getAttribute('aria-busy')"), Json("true"));
  ASSERT_TRUE(settle([&] { return zenity.runs() == 1; }));
  page(b, click("#content-choose"));  // the dialog is still open
  EXPECT_EQ(calls(choose), 1);

  // A form sent twice before its answer: one save.
  page(b, "(() => { " + set("#startup [name=idle_timeout_seconds]", "90") + "; " + submit("#startup") + "; " +
              submit("#startup") + "; return true; })()");
  EXPECT_EQ(calls("POST /api/kiosk/config"), 1);
  ASSERT_TRUE(page_eventually(b, "document.querySelector('#startup-result').textContent.includes('Start-up saved')"));

  zenity.release();
  ASSERT_TRUE(page_eventually(b, "document.querySelector('#content-result').textContent.includes('Content set to')"))
      << text(b, "#content-result");
  ASSERT_TRUE(page_eventually(b, "!document.querySelector('#content-choose').hasAttribute('aria-busy')"));
  page(b, click("#content-choose"));
  EXPECT_EQ(calls(choose), 2);
  EXPECT_TRUE(settle([&] { return zenity.runs() == 2; }));
  EXPECT_TRUE(page_eventually(b, "!document.querySelector('#content-choose').hasAttribute('aria-busy')"));
  EXPECT_EQ(zenity.runs(), 2);

  // The Design Studio's upload, sent with its progress: pressed twice before its answer, one upload.
  TempDir pc;
  load(b, *s, "/ui/studio/index.html");
  page(b, count_calls);
  set_file(b, "#kind-images input[type=file]", pc.write("picture.png", "png bytes"));
  page(b, "(() => { " + click("#kind-images button") + "; " + click("#kind-images button") + "; return true; })()");
  EXPECT_EQ(calls("POST /api/studio/upload"), 1);
  ASSERT_TRUE(page_eventually(b, "document.querySelector('#kind-images .result').textContent.includes('Uploaded')"))
      << text(b, "#kind-images .result");
  ASSERT_TRUE(page_eventually(b, "!document.querySelector('#kind-images button').hasAttribute('aria-busy')"));
  page(b, click("#kind-images button"));
  EXPECT_EQ(calls("POST /api/studio/upload"), 2);
  EXPECT_EQ(problems(), std::vector<std::string>{});
  run(b.stop());
}

TEST_F(DashboardPage, TheDesignStudioKeepsScenesSettingsAndEveryKindsFiles) {
  FakeZenity zenity;
  auto s = serve();
  const fs::path studio = s->install.paths.user_studio;
  // A model kept elsewhere on the PC, with the texture it names beside it.
  TempDir pc;
  pc.write("model.gltf", R"({"asset": {"version": "2.0"}, "images": [{"uri": "wood%20grain.png"}]})");
  pc.write("wood grain.png", "png bytes");
  const fs::path picture = pc.write("picture.png", std::string(200000, 'p'));
  const fs::path bad_name = pc.write("my picture!.png", "p");

  shellctl::DevToolsBrowser b(io_.get_executor());
  open(b);
  load(b, *s, "/ui/studio/index.html");
  EXPECT_EQ(page(b, "[...document.getElementById('saved-names').options].map((o) => o.value)"), Json::array({"Welcome"}));
  EXPECT_NE(text(b, "#studio-state").find("Design Studio is ready: 1 saved scene(s)."), std::string::npos);
  // A card for every kind, each listing its files and its folder.
  // (hand shapes only while the unreleased features are on, as from a source tree)
  Json kinds = Json::array({"scenes", "stories", "models", "images", "videos", "sounds", "effects", "modules"});
  if (json_of(s->get("/api/kiosk/status"))["config"]["unreleased_features"] == true) kinds.push_back("hand_shapes");
  EXPECT_EQ(page(b, "[...document.querySelectorAll('[data-kind]')].map((c) => c.dataset.kind)"), kinds);
  EXPECT_NE(text(b, "#kind-scenes .files").find("scenes/Welcome.json"), std::string::npos);
  EXPECT_NE(text(b, "#kind-models .note").find((studio / "assets/3d").string()), std::string::npos);

  check(b, {
      {"open a scene", set("#saved-names", "Welcome") + "; " + click("#saved-open"), "GET /user/Studio/scenes/Welcome.json",
       "#saved-result", "Opened Welcome"},
      {"a refused name", set("#saved-name", "my.scene") + "; " + click("#saved-save"), "POST /api/studio/save",
       "#saved-result", "a scene name is a filename: letters, digits, space, dash, underscore, up to 60 characters, "
                        "not 'my.scene'", true},
      {"save a scene", set("#saved-name", "Second") + "; " + set("#saved-data", R"({"name": "Second", "items": []})") +
                           "; " + click("#saved-save"),
       "POST /api/studio/save", "#saved-result", "Saved to " + (studio / "scenes/Second.json").string()},
      {"the scene among the files", "", "GET /api/studio/files", "#kind-scenes .files", "scenes/Second.json"},
      {"the scene among the settings' scenes", "", "GET /api/studio/list", "#config-scene", "Second"},
      {"save the studio settings", set("#config-scene", "Second") + "; " +
                                       "document.querySelector('#studio-config [name=transparent]').checked = true; " +
                                       submit("#studio-config"),
       "POST /api/studio/config", "#config-result", "Saved to " + (studio / "studio_config.json").string()},
  });
  // Delete takes the scene selected in the list, never the name in the Name field, and asks first.
  page(b, "(() => { document.getElementById('saved-names').value = ''; " + set("#saved-name", "Welcome") + "; " +
              click("#saved-delete") + "; return true; })()");
  EXPECT_TRUE(page_eventually(b, "document.querySelector('#saved-result').textContent === 'Nothing is selected.'"))
      << text(b, "#saved-result");
  EXPECT_EQ(page(b, "document.getElementById('confirm').open"), Json(false));
  page(b, "(() => { " + set("#saved-names", "Welcome") + "; " + click("#saved-delete") + "; return true; })()");
  ASSERT_TRUE(page_eventually(b, "document.getElementById('confirm').open"));
  EXPECT_EQ(text(b, "#confirm p"), "Delete the scene Welcome for good?");
  screenshot(b, "studio-delete");
  page(b, "document.getElementById('confirm').close('')");  // as Escape closes it
  EXPECT_TRUE(page_eventually(b, "document.querySelector('#saved-result').textContent === 'Nothing was deleted.'"))
      << text(b, "#saved-result");
  EXPECT_TRUE(fs::exists(studio / "scenes/Welcome.json"));
  check(b, {{"delete a scene, said yes to", set("#saved-names", "Second") + "; " + set("#saved-name", "Welcome") + "; " +
                                                 click("#saved-delete") + "; " + click("#confirm [value=yes]"),
             "POST /api/studio/save", "#saved-result", "Deleted " + (studio / "scenes/Second.json").string()}});
  EXPECT_FALSE(fs::exists(studio / "scenes/Second.json"));
  EXPECT_TRUE(fs::exists(studio / "scenes/Welcome.json"));
  EXPECT_EQ(Json::parse(read(studio / "studio_config.json")),
            Json({{"scene", "Second"}, {"transparent", true}, {"auto_start", false}}));

  // Uploads show their progress and the stored path; a name the folder refuses shows why.
  set_file(b, "#kind-images input[type=file]", picture);
  check(b, {{"upload a picture", click("#kind-images button"), "POST /api/studio/upload", "#kind-images .result",
             "Uploaded assets/images/picture.png (200000 bytes)"}});
  EXPECT_TRUE(page_eventually(b, "document.querySelector('#kind-images .files').textContent"
                                 ".includes('assets/images/picture.png')"));
  EXPECT_EQ(page(b, "document.querySelector('#kind-images progress').value"), Json(1));
  set_file(b, "#kind-images input[type=file]", bad_name);
  check(b, {{"a refused upload", click("#kind-images button"), "POST /api/studio/upload", "#kind-images .result",
             "a file name is letters, digits, space, dot, dash and underscore with an extension in ['.jpeg', '.jpg', "
             "'.png', '.webp'], not 'my picture!.png'", true}});

  // Import: the dialog belongs to the dashboard window; a model comes in with its texture.
  check(b, {{"import without the dashboard window", click("#kind-models button:nth-of-type(2)"), "POST /api/studio/import",
             "#kind-models .result", "the dashboard window is not running, so there is no window to own a file dialog",
             true}});
  s->dashboard->running = true;
  s->dashboard->window_id = 42;
  zenity.choose(pc / "model.gltf");
  check(b, {{"import a model", click("#kind-models button:nth-of-type(2)"), "POST /api/studio/import", "#kind-models .result",
             "Brought in: assets/3d/model.gltf, assets/3d/wood grain.png"}});
  EXPECT_TRUE(fs::is_regular_file(studio / "assets/3d/wood grain.png"));
  EXPECT_TRUE(page_eventually(b, "document.querySelector('#kind-models .files').textContent.includes('assets/3d/model.gltf')"));
  screenshot(b, "studio");
  EXPECT_EQ(problems(), std::vector<std::string>{});
  run(b.stop());
}

TEST_F(DashboardPage, ThePublicPageFramesOnlyWebAddressesAndPagesOfThisServer) {
  auto s = serve();
  s->install.dir.write("ui/pages/hello.html", "<!doctype html><link rel=\"icon\" href=\"data:,\"><p>hello</p>");
  const Json before = s->saved();
  shellctl::DevToolsBrowser b(io_.get_executor());
  open(b);
  // A foreign page sends the browser here with a script as the content address: it would run in
  // this origin and post a settings change. The page refuses the address; nothing runs.
  const std::string attack =
      "javascript:fetch('/api/kiosk/config',{method:'POST',headers:{'Content-Type':'application/json'},"
      "body:JSON.stringify({startup_mode:'public'})}).then(()=>{parent.__pwned=1;top.__pwned=1})";
  for (const std::string& bad : {attack, std::string("data:text/html,<script>parent.__pwned=1</script>"),
                                 std::string("//evil.example/x"), std::string("/\\evil.example/x")}) {
    SCOPED_TRACE(bad);
    run(b.navigate(url(*s, "/edge/public.html?content_url=" + server::pct_encode_unreserved(bad))));
    ASSERT_TRUE(page_eventually(b, "window.__velmoraPublic !== undefined"));
    io_.restart();
    io_.run_for(300ms);  // time a script in the frame would have had to run
    EXPECT_EQ(page(b, "document.getElementById('contentFrame').getAttribute('src')"), Json(nullptr));
    EXPECT_EQ(page(b, "window.__pwned === undefined"), Json(true));
    EXPECT_NE(text(b, "#empty").find("not shown"), std::string::npos);
  }
  EXPECT_EQ(s->saved(), before);  // no setting changed
  // A page of this server and a web address still load in the frame; the shipped content page
  // among them, which asks for no icon the server does not have.
  for (const std::string& good : {std::string("/ui/pages/hello.html"), url(*s, "/ui/pages/hello.html")}) {
    SCOPED_TRACE(good);
    run(b.navigate(url(*s, "/edge/public.html?content_url=" + server::pct_encode_unreserved(good))));
    EXPECT_TRUE(page_eventually(b, "(() => { const f = document.getElementById('contentFrame');"
                                   " return !!f.contentDocument && f.contentDocument.body !== null &&"
                                   " f.contentDocument.body.textContent === 'hello'; })()"));
  }
  run(b.navigate(url(*s, "/edge/public.html?content_url=" +
                            server::pct_encode_unreserved("/user/Content/welcome/index.html"))));
  EXPECT_TRUE(page_eventually(b, "(() => { const f = document.getElementById('contentFrame');"
                                 " return !!f.contentDocument && !!f.contentDocument.getElementById('hello'); })()"));
  screenshot(b, "public");
  // The shipped content page on its own (as a browser shows its address) asks for no icon that
  // the server does not have.
  run(b.navigate(url(*s, "/user/Content/welcome/index.html")));
  ASSERT_TRUE(page_eventually(b, "!!document.getElementById('hello')"));
  io_.restart();
  io_.run_for(500ms);  // time for the browser's own requests (the page's icon)
  EXPECT_EQ(problems(), std::vector<std::string>{});
  run(b.stop());
}

// The source of every page: the dashboard's pages and scripts, the login page, the public page.
std::string page_sources() {
  const fs::path src = velmora::testing::InstallTree::source();
  std::string all;
  for (const auto& e : fs::recursive_directory_iterator(src / "ui")) {
    const std::string ext = e.path().extension().string();
    if (e.is_regular_file() && (ext == ".html" || ext == ".js")) all += read(e.path()) + "\n";
  }
  return all + read(src / "edge/public.html");
}

// Whether a page names the route's path in its code: as a text of its own, or built from
// texts and values for the route's "{...}" parts ('/api/themes/' + id), followed by the text's
// end or a query (for a static folder: by a file's path).
bool named_in(const std::string& sources, const std::string& route) {
  const std::string path = route.substr(route.find(' ') + 1);
  const std::string quote = "['\"`]";
  std::string re = quote;
  std::size_t at = 0;
  while (at < path.size()) {
    const auto open = path.find('{', at);
    const std::string literal = path.substr(at, open == std::string::npos ? std::string::npos : open - at);
    for (const char ch : literal) re += std::string(std::isalnum(static_cast<unsigned char>(ch)) ? "" : "\\") + ch;
    if (open == std::string::npos) break;
    at = path.find('}', open) + 1;
    re += at < path.size() ? "(?:[A-Za-z0-9_.%~-]+|" + quote + "\\s*\\+[^'\"`;]+\\+\\s*" + quote + ")"
                           : "(?:[A-Za-z0-9_.%~-]+" + quote + "|" + quote + "\\s*\\+)";
  }
  if (path.back() != '}') re += route.rfind("static ", 0) == 0 ? "/" : "['\"`?]";
  return std::regex_search(sources, std::regex(re));
}

TEST(DashboardRoutes, EveryOperatorRouteIsCalledBySomePage) {
  // The routes that no page calls, and why.
  const std::map<std::string, std::string> not_for_pages = {
      {"GET /", "the root address, a browser's start page: it leads to the public page"},
      {"GET /edge/public.html", "the public page itself: the server opens it in the content window and the Spout output"},
      {"static /data", "the install's data folder (logs, bench results), fetched by its address"},
      {"POST /api/kiosk/show", "a second start of the program posts it to bring the dashboard window to the front"},
      {"GET /api/audio/stream", "the microphone readings that content pages draw with"},
      {"GET /api/themes/{theme_id}/fonts/{filename}", "at the addresses a theme package gives (the style preview)"},
      {"GET /api/themes/{theme_id}/images/{filename}", "at the addresses a theme package gives (the style preview)"},
      {"GET /edge/test.html", "the bench test suite's page, in a bench build's install only"},
      {"POST /api/test/metrics/start", "the bench test suite's page calls it"},
      {"POST /api/test/save", "the bench test suite's page calls it"},
  };
  std::vector<std::string> routes;
  for (const bool bench : {false, true}) {
    ApiServer s({}, {}, bench);
    for (const std::string& r : s.server->on_loop([&] { return s.ctx().app.route_list(); })) {
      if (std::find(routes.begin(), routes.end(), r) == routes.end()) routes.push_back(r);
    }
  }
  const std::string sources = page_sources();
  for (const std::string& r : routes) {
    SCOPED_TRACE(r);
    if (!not_for_pages.count(r)) {
      EXPECT_TRUE(named_in(sources, r)) << "no page calls it";
    }
  }
  for (const auto& [r, why] : not_for_pages) {
    EXPECT_NE(std::find(routes.begin(), routes.end(), r), routes.end()) << r << " is no route (" << why << ")";
  }
  // And every operator address the pages name is a route: a misspelt one would answer 404.
  const std::regex named(R"(['"`](/api/[A-Za-z0-9_/.-]*))");
  for (auto it = std::sregex_iterator(sources.begin(), sources.end(), named); it != std::sregex_iterator(); ++it) {
    const std::string path = (*it)[1];
    SCOPED_TRACE(path);
    const bool known = std::any_of(routes.begin(), routes.end(), [&](const std::string& r) {
      const std::string pattern = r.substr(r.find(' ') + 1);
      const auto brace = pattern.find('{');
      if (brace == std::string::npos) return pattern == path;
      return path.size() >= brace && pattern.compare(0, brace, path, 0, brace) == 0;
    });
    EXPECT_TRUE(known) << "no route answers it";
  }
}

}  // namespace
}  // namespace velmora::api::testing
