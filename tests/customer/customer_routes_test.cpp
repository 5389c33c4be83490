// The customer-file routes against the real server on loopback, over temporary customer trees:
// content settings and presets, the folder status and rebuild, themes, the Design Studio files,
// documents up to 64 MiB (one large one at a time, off the loop), the truth of received values,
// multipart uploads (edge sizes, cut off, above the bound), writes killed midway, the import
// with glTF side files, the file choice through zenity attached to the dashboard window, and the
// intro videos.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>

#include "core/atomic_file.h"
#include "customer/body_document.h"
#include "customer_fixture.h"
#include "platform/child_process.h"
#include "support/log_capture.h"
#include "support/truth_values.h"

namespace velmora::customer::testing {
namespace {

using ::testing::HasSubstr;
using velmora::testing::with_member;

// Every file below `dir`, relative, sorted (temporary files included: nothing may be left).
std::vector<std::string> tree(const fs::path& dir) {
  // The result is ordered by bytes, so upper case comes before lower case. Expected lists in the
  // tests have to be written in that order.
  std::vector<std::string> out;
  // A folder that was never made gives the same empty list as one without files, so callers need
  // no check of their own before comparing.
  if (!fs::exists(dir)) return out;
  // The iterator does not enter a folder that is reached through a symbolic link, and
  // is_directory() follows links, so a linked folder is neither listed nor searched. A link to a
  // file is listed like a file. Tests that link to an outside folder therefore look at that folder
  // with a second call.
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_directory()) out.push_back(e.path().lexically_relative(dir).generic_string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Fixture with a temporary customer tree and a server over it. A test first lays out its files
// through `t`, then calls start(), because constructing the server already acts on what lies
// there, such as leftovers of a killed run. Members are destroyed in reverse order, so the server
// goes before the tree it serves.
class Customer : public ::testing::Test {
 protected:
  CustomerTree t;
  std::unique_ptr<CustomerServer> s;
  // Replaces the server held so far. The new one is constructed before the old one is destroyed,
  // so a test that starts several in a row calls s.reset() in between. `tweak` changes the route
  // options for one test, for example the upload limit or the worker pool.
  void start(std::function<void(CustomerRoutesOptions&)> tweak = {}) {
    s = std::make_unique<CustomerServer>(t.paths, std::move(tweak));
  }
  std::string read(const fs::path& p) const { return velmora::testing::TempDir::read(p); }
};

// ---- Content page settings and presets ----

TEST_F(Customer, SettingsWriteStoresTheCustomerFileFormAndRefusesBadNames) {
  t.put(t.paths.user_content, "fluid/index.html", "<html></html>");
  // A folder without index.html, which the refusal list below needs to show that it does not count
  // as a page.
  t.put(t.paths.user_content, "nopage/readme.txt", "x");
  fs::create_directories(t.root / "outside");
  t.put(t.root, "outside/index.html", "<html></html>");
  // The link's target does have an index.html, so a refusal of "linked" can only come from where
  // it leads, not from a missing page file.
  fs::create_directory_symlink(t.root / "outside", t.paths.user_content / "linked");
  start();
  HttpAnswer a = s->post("/api/kiosk/content-config",
                         Json{{"page", "fluid"}, {"file", "fluid_config.json"}, {"config", {{"b", 1}, {"a", "\xC3\xA9"}}}});
  ASSERT_EQ(a.status, 200u) << a.body;
  const fs::path written = t.paths.user_content / "fluid" / "fluid_config.json";
  EXPECT_EQ(Json::parse(a.body)["path"], written.string());
  EXPECT_EQ(read(written), "{\n  \"b\": 1,\n  \"a\": \"\\u00e9\"\n}\n");
  // The shortest accepted name: nothing at all stands before "_config.json". An empty object is
  // stored as "{}" and a newline, without inner lines.
  a = s->post("/api/kiosk/content-config", Json{{"page", "fluid"}, {"file", "_config.json"}, {"config", Json::object()}});
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(read(t.paths.user_content / "fluid" / "_config.json"), "{}\n");

  struct Case {
    const char* name;
    // Held as Json rather than text so that one case can send the number 5 as the page.
    Json page, file;
  };
  // The first five cases break the file name rule on a good page, the others break the page rule
  // with a good file name. The NUL case gives its length, 14, explicitly (one letter, the NUL,
  // twelve characters of "_config.json"); without it the text would end at the NUL and the case
  // would test only "a".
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
  // Only the two accepted writes were added, and no temporary file is left from the refused ones.
  // The "linked" entry is absent because tree() skips linked folders.
  EXPECT_EQ(tree(t.paths.user_content),
            (std::vector<std::string>{"fluid/_config.json", "fluid/fluid_config.json", "fluid/index.html",
                                      "nopage/readme.txt"}));
  // The linked folder is checked directly, since a write through the link would not show in the
  // list above.
  EXPECT_EQ(tree(t.root / "outside"), std::vector<std::string>{"index.html"});
}

TEST_F(Customer, PresetsAreListedSavedAndDeletedInBothFolders) {
  t.put(t.paths.user_content, "fluid/index.html", "x");
  // c.txt must stay out of the listing, while A.JSON must be in it: the extension is compared
  // without regard to case and cut off the shown name.
  for (const char* f : {"presets/b.json", "presets/A.JSON", "presets/c.txt", "factory_presets/Shared.json"}) {
    t.put(t.paths.user_content / "fluid", f, "{}");
  }
  // A folder named like a preset appears in the listing as "x": the listing goes by the name and
  // does not ask whether the entry is a file.
  fs::create_directories(t.paths.user_content / "fluid" / "presets" / "x.json");
  start();
  HttpAnswer a = s->get("/api/kiosk/content-presets?page=fluid");
  EXPECT_EQ(Json::parse(a.body), Json::parse(R"({"ok": true, "operator": ["A", "b", "x"], "factory": ["Shared"]})"));
  // Without a page there is nothing to list, which is a failure and not an empty list.
  EXPECT_EQ(s->get("/api/kiosk/content-presets").status, 500u);

  // Saves an operator preset under a name the factory folder already has. From here on "Shared"
  // exists in both folders, which the deletion below relies on.
  a = s->post("/api/kiosk/content-presets", Json{{"page", "fluid"}, {"name", "Shared"}, {"preset", {{"v", 2}}}});
  EXPECT_EQ(a.status, 200u);
  // A leading dash, a dot, a slash, 61 characters and a number are refused as names. The 61
  // letters are otherwise valid, so that case fails on length alone.
  for (const Json& bad_name : {Json("-x"), Json("x.y"), Json("a/b"), Json(std::string(61, 'n')), Json(5)}) {
    EXPECT_EQ(s->post("/api/kiosk/content-presets", Json{{"page", "fluid"}, {"name", bad_name}, {"preset", Json::object()}})
                  .status,
              500u);
  }
  // delete false is a save, so it needs a preset; "no" is truthy, so it deletes.
  EXPECT_EQ(s->post("/api/kiosk/content-presets", Json{{"page", "fluid"}, {"name", "Shared"}, {"delete", false}}).status,
            500u);
  // The answer names the operator's file first, then the factory's: one deletion takes the name
  // out of both folders.
  a = s->post("/api/kiosk/content-presets", Json{{"page", "fluid"}, {"name", "Shared"}, {"delete", "no"}});
  const fs::path dir = t.paths.user_content / "fluid";
  EXPECT_EQ(Json::parse(a.body)["deleted"],
            Json::array({(dir / "presets" / "Shared.json").string(), (dir / "factory_presets" / "Shared.json").string()}));
  // Deleting a name that is gone already still gives an answer with an empty list, so a repeated
  // request does no harm.
  a = s->post("/api/kiosk/content-presets", Json{{"page", "fluid"}, {"name", "Shared"}, {"delete", true}});
  EXPECT_EQ(Json::parse(a.body)["deleted"], Json::array());
}

// ---- Customer folder status and rebuild ----

TEST_F(Customer, RebuildRestoresWhatIsMissingAndNeverOverwrites) {
  // The seed copy mirrors the layout of the customer root: "content/pages/..." and
  // "data/themes/..." land in the matching folders, and top.txt directly in the root.
  const fs::path seed = t.paths.user_defaults;
  t.put(seed, "content/pages/welcome/index.html", "seed page");
  t.put(seed, "content/pages/welcome/style.css", "seed css");
  t.put(seed, "data/themes/default/package.json", "{}");
  t.put(seed, "top.txt", "top");
  ::utimensat(AT_FDCWD, (seed / "top.txt").c_str(), std::array<timespec, 2>{{{1000, 0}, {1000, 0}}}.data(), 0);
  // The same path as in the seed copy but with other bytes, so an overwrite during the rebuild
  // would show in the text read back.
  t.put(t.paths.user_content, "welcome/index.html", "customer's own");
  fs::remove_all(t.paths.user_themes);
  t.put(t.root, "data/themes", "a file where the folder belongs");
  fs::remove(t.root / "data" / "themes");
  start();
  HttpAnswer a = s->get("/api/kiosk/user-folder");
  // The content folder exists and lacks only a file, so it is not reported. The status speaks of
  // whole folders, while the rebuild below also fills in single files.
  EXPECT_EQ(Json::parse(a.body)["missing"], Json::array({"themes"}));
  EXPECT_EQ(Json::parse(a.body)["can_restore"], true);

  a = s->post("/api/kiosk/user-folder/create", Json::object());
  ASSERT_EQ(a.status, 200u) << a.body;
  // Paths are relative to the customer root and sorted, and newly made folders are named as well
  // as files. "content/pages/welcome/index.html" is missing from the list because the customer's
  // own file was left alone.
  EXPECT_EQ(Json::parse(a.body)["created"],
            Json::array({"content/pages/welcome/style.css", "data/themes", "data/themes/default",
                         "data/themes/default/package.json", "top.txt"}));
  EXPECT_EQ(read(t.paths.user_content / "welcome" / "index.html"), "customer's own");
  // The seed file was given a time of 1000 seconds after the epoch, so a copy that took the
  // current time instead of the seed's would differ clearly.
  EXPECT_EQ(fs::last_write_time(t.root / "top.txt"), fs::last_write_time(seed / "top.txt"));
  EXPECT_EQ(Json::parse(s->get("/api/kiosk/user-folder").body)["missing"], Json::array());
  // A second rebuild finds nothing to do and says so with an empty list, so it can be repeated
  // freely.
  EXPECT_EQ(Json::parse(s->post("/api/kiosk/user-folder/create", Json::object()).body)["created"], Json::array());

  // Without a seed copy the status says beforehand that a rebuild is impossible, and asking for
  // one anyway fails instead of answering with an empty list.
  fs::remove_all(seed);
  EXPECT_EQ(Json::parse(s->get("/api/kiosk/user-folder").body)["can_restore"], false);
  EXPECT_EQ(s->post("/api/kiosk/user-folder/create", Json::object()).status, 500u);
}

TEST_F(Customer, TheShippedSeedCopyRebuildsAFreshInstallWithContentAThemeAndTheStudio) {
  // Uses the defaults as they lie in the source tree, so this test also fails when the shipped
  // files themselves are incomplete or the shipped theme does not load.
  fs::copy(velmora::testing::InstallTree::source() / "defaults", t.paths.user_defaults, fs::copy_options::recursive);
  // Removing every customer folder gives the state of a fresh install, in which the seed copy is
  // the only source.
  for (const auto& f : user_folders(t.paths)) fs::remove_all(f.path);
  start();
  EXPECT_EQ(s->post("/api/kiosk/user-folder/create", Json::object()).status, 200u);
  EXPECT_EQ(Json::parse(s->get("/api/kiosk/user-folder").body)["missing"], Json::array());
  EXPECT_TRUE(fs::is_regular_file(t.paths.user_content / "welcome" / "index.html"));
  const Json themes = Json::parse(s->get("/api/themes/list").body);
  // Asserted, not just expected: the following lines index the first theme, which needs at least
  // one entry.
  ASSERT_EQ(themes["count"], 1);
  EXPECT_EQ(themes["themes"][0]["id"], "default");
  // A theme that cannot be loaded still appears in the list but carries an "error" member, so the
  // count alone would not prove the shipped theme good.
  EXPECT_FALSE(themes["themes"][0].contains("error")) << themes;
  EXPECT_EQ(Json::parse(s->get("/api/studio/list?kind=scenes").body)["names"], Json::array({"Welcome"}));
}

TEST_F(Customer, AFreshInstallGetsItsFoldersAtStartAndALaterDeletionStaysForTheDashboard) {
  fs::copy(velmora::testing::InstallTree::source() / "defaults", t.paths.user_defaults, fs::copy_options::recursive);
  for (const auto& f : user_folders(t.paths)) fs::remove_all(f.path);
  // Called directly and without a server, because this is the step of the program's start and not
  // a route.
  restore_customer_folders_at_first_start(t.paths);
  for (const auto& f : user_folders(t.paths)) EXPECT_TRUE(fs::is_directory(f.path)) << f.key;
  EXPECT_TRUE(fs::is_regular_file(t.paths.user_content / "welcome" / "index.html"));
  // A folder the customer deleted afterwards is theirs to rebuild: the next start leaves it.
  fs::remove_all(t.paths.user_themes);
  // One of the customer folders is missing now, the others are there. That is no first start any
  // more, so the call must leave the gap; only a tree without any of the folders is filled.
  restore_customer_folders_at_first_start(t.paths);
  EXPECT_FALSE(fs::exists(t.paths.user_themes));
  // Without a seed copy a fresh install still starts, with nothing made.
  for (const auto& f : user_folders(t.paths)) fs::remove_all(f.path);
  fs::remove_all(t.paths.user_defaults);
  // This must return normally: an exception here would fail the test, as it would keep a fresh
  // install from starting.
  restore_customer_folders_at_first_start(t.paths);
  EXPECT_FALSE(fs::exists(t.paths.user_content));
}

// ---- Themes ----

TEST_F(Customer, ThemeRoutesListLoadAndServeOnlyInsideTheirFolders) {
  // The shipped tokens are reused so that the themes below are valid in this respect and differ
  // only in what each one is meant to show.
  const std::string tokens = read(velmora::testing::InstallTree::source() / "defaults/data/themes/default/tokens.json");
  // Writes the two files of a theme folder. Tokens are the same for all, so a theme is described
  // by its id and its package text.
  const auto theme = [&](const std::string& id, const std::string& package) {
    t.put(t.paths.user_themes, id + "/package.json", package);
    t.put(t.paths.user_themes, id + "/tokens.json", tokens);
  };
  const std::string good = R"({"schema": 1, "name": "N", "description": "D", "tokens": "tokens.json",
                               "assets": {"fonts": [{"family": "F", "file": "a b.woff2"}]}})";
  theme("b", good);
  theme("A", good);
  // The id "list" is the same word as the listing route's last part. The route keeps answering
  // with the listing, and the theme is one of its entries.
  theme("list", good);
  // The package lacks the required "description". Such a theme must not spoil the listing: it is
  // counted, with its error beside it.
  theme("nodesc", R"({"schema": 1, "name": "N", "tokens": "tokens.json"})");
  for (const char* id : {"b", "A", "list"}) t.put(t.paths.user_themes, std::string(id) + "/fonts/a b.woff2", "font");
  t.put(t.paths.user_themes, "A/images/extra.png", "png");
  // Neither a loose file nor an empty folder is a theme, so the count below is 4: A, b, list and
  // nodesc.
  t.put(t.paths.user_themes, "loose.txt", "x");
  fs::create_directories(t.paths.user_themes / "empty");
  t.put(t.root, "secret/key.png", "secret");
  // The link has a valid name and an image extension and its target exists, so only the check of
  // where it leads can refuse it.
  fs::create_symlink(t.root / "secret" / "key.png", t.paths.user_themes / "A" / "images" / "leak.png");
  start();

  const Json list = Json::parse(s->get("/api/themes/list").body);
  EXPECT_EQ(list["count"], 4);
  std::vector<std::string> ids;
  for (const auto& e : list["themes"]) ids.push_back(e["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"A", "b", "list", "nodesc"}));
  // Index 3 is "nodesc" because it sorts last of the four ids.
  EXPECT_EQ(list["themes"][3]["error"], "nodesc/package.json: missing required key 'description'");

  HttpAnswer a = s->get("/api/themes/A");
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(Json::parse(a.body)["assets"]["fonts"][0]["url"], "/api/themes/A/fonts/a b.woff2");
  // A well-formed id without a folder is 404, while an id that breaks the character rule is 422,
  // as the two requests below show.
  EXPECT_EQ(s->get("/api/themes/missing").status, 404u);
  a = s->get("/api/themes/a.b");
  EXPECT_EQ(a.status, 422u);
  EXPECT_THAT(a.body, HasSubstr("contains invalid characters"));
  // The id is percent-decoded before the rule is applied: "%20" becomes a space, which is not
  // allowed.
  EXPECT_EQ(s->get("/api/themes/a%20b").status, 422u);

  struct Case {
    const char* target;
    unsigned status;
    std::string body_has;
  };
  // A bad name is 400 and a good name without a servable file is 404. The link that leads outside
  // gets the same text as a file that does not exist, so the answer does not reveal it. A bad
  // theme id is 400 on this route, whereas the theme route itself answers 422.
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
  // A missing themes folder is a failure, to be told apart from a folder that holds no themes.
  fs::remove_all(t.paths.user_themes);
  EXPECT_EQ(s->get("/api/themes/list").status, 500u);
}

TEST_F(Customer, AssetsAnswerConditionalAndRangeRequestsAsAStaticFileServerDoes) {
  // Ten bytes that equal their own offsets, so a returned range can be read off directly: bytes 2
  // to 5 are "2345".
  t.put(t.paths.user_themes, "A/images/pic.png", "0123456789");
  start();
  const std::string target = "/api/themes/A/images/pic.png";
  // Sends the headers exactly as written. `headers` must be empty or end each line with CR LF,
  // because the next header follows directly.
  const auto get = [&](const std::string& headers) {
    return raw_request(s->port(), "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
                                      "Connection: close\r\n\r\n");
  };
  const RawAnswer plain = get("");
  ASSERT_EQ(plain.status, 200u);
  EXPECT_EQ(plain.body, "0123456789");
  EXPECT_EQ(plain.header(http::field::content_type), "image/png");
  EXPECT_EQ(plain.header(http::field::accept_ranges), "bytes");
  // Tag and time are taken from the server's own answer, so the cases do not depend on how either
  // is formed.
  const std::string etag = plain.header(http::field::etag);
  const std::string modified = plain.header(http::field::last_modified);
  ASSERT_EQ(etag.front(), '"');
  ASSERT_EQ(modified.substr(modified.size() - 4), " GMT");
  // Fixed dates far on either side of the file's time, which is the moment it was written above.
  const std::string before = "Thu, 01 Jan 1970 00:00:00 GMT", after = "Fri, 01 Jan 2100 00:00:00 GMT";

  struct Case {
    const char* name;
    std::string headers;
    unsigned status;
    std::string body;           // the file's bytes that come back (empty for 304 and 412)
    std::string content_range;  // empty: none sent
  };
  const std::string whole = "0123456789";
  const std::vector<Case> cases = {
      {"If-None-Match with the tag", "If-None-Match: " + etag + "\r\n", 304, "", ""},
      {"If-None-Match compares weakly", "If-None-Match: \"x\", W/" + etag + "\r\n", 304, "", ""},
      {"If-None-Match star", "If-None-Match: *\r\n", 304, "", ""},
      {"If-None-Match with another tag", "If-None-Match: \"other\"\r\n", 200, whole, ""},
      {"If-Modified-Since its own time", "If-Modified-Since: " + modified + "\r\n", 304, "", ""},
      {"If-Modified-Since earlier", "If-Modified-Since: " + before + "\r\n", 200, whole, ""},
      {"If-None-Match decides over If-Modified-Since",
       "If-None-Match: \"other\"\r\nIf-Modified-Since: " + modified + "\r\n", 200, whole, ""},
      {"If-Modified-Since that is no date", "If-Modified-Since: yesterday\r\n", 200, whole, ""},
      {"If-Match with the tag", "If-Match: " + etag + "\r\n", 200, whole, ""},
      {"If-Match with another tag", "If-Match: \"other\"\r\n", 412, "", ""},
      {"If-Match compares strongly", "If-Match: W/" + etag + "\r\n", 412, "", ""},
      {"If-Unmodified-Since earlier", "If-Unmodified-Since: " + before + "\r\n", 412, "", ""},
      {"If-Unmodified-Since later", "If-Unmodified-Since: " + after + "\r\n", 200, whole, ""},
      {"a range", "Range: bytes=2-5\r\n", 206, "2345", "bytes 2-5/10"},
      {"an open range", "Range: bytes=7-\r\n", 206, "789", "bytes 7-9/10"},
      {"a suffix range", "Range: bytes=-3\r\n", 206, "789", "bytes 7-9/10"},
      {"a range past the end is cut", "Range: bytes=5-100\r\n", 206, "56789", "bytes 5-9/10"},
      {"a range that starts past the end", "Range: bytes=10-\r\n", 416, "", "bytes */10"},
      {"an empty suffix", "Range: bytes=-0\r\n", 416, "", "bytes */10"},
      {"several ranges get the whole file", "Range: bytes=1-2,4-5\r\n", 200, whole, ""},
      {"another unit", "Range: items=1-2\r\n", 200, whole, ""},
      {"a range backwards", "Range: bytes=5-2\r\n", 200, whole, ""},
      {"If-Range with the tag", "Range: bytes=2-5\r\nIf-Range: " + etag + "\r\n", 206, "2345", "bytes 2-5/10"},
      {"If-Range with its time", "Range: bytes=2-5\r\nIf-Range: " + modified + "\r\n", 206, "2345", "bytes 2-5/10"},
      {"If-Range with an old tag", "Range: bytes=2-5\r\nIf-Range: \"old\"\r\n", 200, whole, ""},
      {"a failed precondition decides over a range", "Range: bytes=2-5\r\nIf-Match: \"other\"\r\n", 412, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RawAnswer a = get(c.headers);
    EXPECT_EQ(a.status, c.status);
    // The file's bytes are compared for 200 and 206 here and must be absent for 304 below. For 412
    // and 416 only the status and the content range are checked.
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(a.body, c.body);
    }
    // A 304 repeats the tag, so that the client knows which of its stored copies is still good.
    if (c.status == 304) {
      EXPECT_EQ(a.body, "");
      EXPECT_EQ(a.header(http::field::etag), etag);
    }
    // Checked for every case, also the ones without a range: an empty expectation means that the
    // header must not be sent.
    EXPECT_EQ(a.header(http::field::content_range), c.content_range);
  }
  // HEAD: the headers of the whole file, no body.
  {
    // A HEAD needs its own reading code, since a parser that is not told otherwise would wait for
    // the 10 bytes the header announces.
    boost::asio::io_context io;
    tcp::socket sock(io);
    sock.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), s->port()));
    boost::asio::write(sock, boost::asio::buffer("HEAD " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    boost::beast::flat_buffer buf;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // the answer to a HEAD has no body, whatever its length says
    http::read(sock, buf, parser);
    EXPECT_EQ(parser.get().result_int(), 200u);
    // The length is that of the file although no byte of it follows.
    EXPECT_EQ(parser.get()[http::field::content_length], "10");
    EXPECT_EQ(parser.get()[http::field::etag], etag);
  }
  // On an empty file a suffix range other than zero is satisfiable, and no range can be told:
  // the whole (empty) file.
  t.put(t.paths.user_themes, "A/images/empty.png", "");
  // The caller gives only the range's value; the rest of the request is the same as for the other
  // file.
  const auto empty = [&](const std::string& range) {
    return raw_request(s->port(), "GET /api/themes/A/images/empty.png HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: " + range +
                                      "\r\nConnection: close\r\n\r\n");
  };
  // Asking for the last 5 bytes of an empty file is allowed, but "first to last byte" cannot be
  // written for zero bytes, hence 200 without a content range.
  RawAnswer e = empty("bytes=-5");
  EXPECT_EQ(e.status, 200u);
  EXPECT_EQ(e.body, "");
  EXPECT_EQ(e.header(http::field::content_range), "");
  // "-0" asks for nothing, and "0-" starts at offset 0, which on an empty file already lies past
  // the end.
  for (const char* unsatisfiable : {"bytes=-0", "bytes=0-"}) EXPECT_EQ(empty(unsatisfiable).status, 416u) << unsatisfiable;
  // Another content is another entity: the old tag no longer matches.
  t.put(t.paths.user_themes, "A/images/pic.png", "a longer picture");
  // The client that still holds the old tag must get the new bytes and not a 304.
  EXPECT_EQ(get("If-None-Match: " + etag + "\r\n").status, 200u);
}

TEST_F(Customer, ALargeAssetGoesOutWithoutHoldingTheLoop) {
  // 32 MiB is far more than the sockets on loopback usually buffer, so the server cannot hand the
  // file over in one go while the client is not reading.
  std::string big(32 * 1024 * 1024, '\0');
  // The pattern repeats after 251 bytes, a prime, so it does not line up with blocks of a power of
  // two. A block that is lost, doubled or swapped changes the bytes seen at its place.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  t.put(t.paths.user_themes, "A/images/big.png", big);
  start();
  // A client that asks for the file and does not read yet: the server's writes wait on it.
  boost::asio::io_context io;
  tcp::socket slow(io);
  slow.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), s->port()));
  // The request is sent and nothing is read from this connection until the other requests have
  // been answered.
  boost::asio::write(slow, asio::buffer(std::string("GET /api/themes/A/images/big.png HTTP/1.1\r\nHost: x\r\n\r\n")));
  // Meanwhile the loop answers everyone else.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(s->get("/api/themes/list").status, 200u);
  // Then the whole file arrives, byte for byte.
  boost::beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // Beast's parser limits a response body to 8 MiB by default, which would make the read of these
  // 32 MiB fail.
  parser.body_limit(64 * 1024 * 1024);
  http::read(slow, buf, parser);
  EXPECT_EQ(parser.get().result_int(), 200u);
  EXPECT_EQ(parser.get().body().size(), big.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two texts of 32 MiB.
  EXPECT_TRUE(parser.get().body() == big);
}

// ---- Design Studio files ----

// A JSON body of about `bytes` bytes for `target`: the route's members with a document (or a
// kind text for the import) padded to the size.
Json large_body(const std::string& target, std::size_t bytes) {
  // In each branch below the document must stay the last member: the test that stores it compares
  // the written file with body.back().
  Json doc = Json::object();
  doc["points"] = Json::array();
  // Each entry is counted as 12 bytes, so 3 MiB (3,145,728) gives 262,144 entries. Written
  // compactly an entry such as "p262143" takes 10 bytes with quotes and comma, which makes about
  // 2.4 MiB in all. The size is approximate but stays above the 1 MiB that matters to the callers.
  for (std::size_t n = 0; n * 12 < bytes; ++n) doc["points"].push_back("p" + std::to_string(n));
  if (target == "/api/kiosk/content-config") return Json{{"page", "fluid"}, {"file", "big_config.json"}, {"config", doc}};
  if (target == "/api/kiosk/content-presets") return Json{{"page", "fluid"}, {"name", "Big"}, {"preset", doc}};
  if (target == "/api/studio/save") return Json{{"kind", "scenes"}, {"name", "Big"}, {"data", doc}};
  return Json{{"config", doc}};  // /api/studio/config
}

TEST_F(Customer, EveryRouteThatReadsItsBodyWholeTakesDocumentsUpTo64MiB) {
  t.put(t.paths.user_content, "fluid/index.html", "x");
  start();
  const std::string head = "Host: 127.0.0.1\r\nContent-Type: application/json\r\nConnection: close\r\n";
  const std::string limit = std::to_string(server::MAX_REQUEST_BODY_BYTES);
  // Exactly as long as the limit, not one longer: the body that reaches the limit is already
  // refused. Spaces are enough, because the refusal has to come before any parsing.
  const std::string past_limit(server::MAX_REQUEST_BODY_BYTES, ' ');
  struct Route {
    std::string target;
    fs::path written;
  };
  // Each route with the file it writes for the names used in large_body(). Both places must be
  // changed together.
  const std::vector<Route> routes = {
      {"/api/kiosk/content-config", t.paths.user_content / "fluid/big_config.json"},
      {"/api/kiosk/content-presets", t.paths.user_content / "fluid/presets/Big.json"},
      {"/api/studio/save", t.paths.user_studio / "scenes/Big.json"},
      {"/api/studio/config", t.paths.user_studio / "studio_config.json"},
  };
  // The accepted document is removed again before the refusals, so that a file found afterwards
  // can only come from a refused body.
  for (const auto& r : routes) {
    SCOPED_TRACE(r.target);
    // A document of 3 MiB, past the 1 MiB that bodies read at once may take, is stored whole.
    const Json body = large_body(r.target, 3 << 20);
    const HttpAnswer a = s->post(r.target, body);
    ASSERT_EQ(a.status, 200u) << a.body;
    // The file holds the document alone, without the page, name or kind members sent around it.
    EXPECT_EQ(read(r.written), to_file_text(body.back()));
    // A body that reaches 64 MiB is refused, announced or chunked, and nothing is written.
    fs::remove(r.written);
    // Only one byte of the announced body is sent. The 413 must follow from the Content-Length
    // alone; a server that first waited for the body would not answer this request.
    EXPECT_EQ(raw_request(s->port(), "POST " + r.target + " HTTP/1.1\r\n" + head + "Content-Length: " + limit +
                                          "\r\n\r\n{")
                  .status,
              413u);
    std::ostringstream hex;
    // Chunk sizes are written in hexadecimal.
    hex << std::hex << past_limit.size();
    // With chunks no size is known beforehand, so the limit has to be noticed while the bytes are
    // counted on arrival.
    EXPECT_EQ(raw_request(s->port(), "POST " + r.target + " HTTP/1.1\r\n" + head + "Transfer-Encoding: chunked\r\n\r\n" +
                                          hex.str() + "\r\n" + past_limit + "\r\n0\r\n\r\n")
                  .status,
              413u);
    EXPECT_FALSE(fs::exists(r.written));
  }
  // Three bytes that have come whole but are no JSON give the generic failure. The request after
  // it shows that the server goes on answering.
  EXPECT_EQ(raw_request(s->port(), "POST /api/studio/save HTTP/1.1\r\n" + head + "Content-Length: 3\r\n\r\nabc").status,
            500u);
  EXPECT_EQ(s->get("/api/studio/list?kind=scenes").status, 200u);
}

TEST_F(Customer, LargeBodiesAreReadOneAtATimeWhileSmallOnesGoOn) {
  t.put(t.paths.user_content, "fluid/index.html", "x");
  start();
  // The first large body has come half-way: it holds the large documents' turn.
  const std::string first = large_body("/api/studio/config", 2 << 20).dump();
  asio::io_context io;
  tcp::socket held(io);
  held.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), s->port()));
  // The header announces the full length but only half of the body follows, so the server has to
  // keep the request open and, with it, the turn.
  asio::write(held, asio::buffer("POST /api/studio/config HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                 "Content-Length: " + std::to_string(first.size()) + "\r\n\r\n" +
                                 first.substr(0, first.size() / 2)));
  // A second one waits for the turn; a small one is answered meanwhile.
  std::atomic<unsigned> second_status{0};
  // From here until join() the checks are EXPECT and not ASSERT: an ASSERT would leave the
  // function with the thread still joinable, and destroying it then ends the whole process.
  std::thread second([&] {
    second_status = s->post("/api/kiosk/content-presets", large_body("/api/kiosk/content-presets", 2 << 20)).status;
  });
  // This body goes to the same route as the waiting one, so it is the size and not the route that
  // decides who waits.
  EXPECT_EQ(s->post("/api/kiosk/content-presets", Json{{"page", "fluid"}, {"name", "Small"}, {"preset", {{"a", 1}}}})
                .status,
            200u);
  EXPECT_EQ(second_status, 0u);
  EXPECT_FALSE(fs::exists(t.paths.user_content / "fluid/presets/Big.json"));
  // Once the first one has come whole, the second one has its turn.
  asio::write(held, asio::buffer(first.substr(first.size() / 2)));
  boost::beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(held, buf, res);
  EXPECT_EQ(res.result_int(), 200u);
  // Returns only once the second request has its answer, so the status and the file can be checked
  // without polling.
  second.join();
  EXPECT_EQ(second_status, 200u);
  EXPECT_TRUE(fs::exists(t.paths.user_content / "fluid/presets/Big.json"));
}

TEST_F(Customer, ADocumentIsParsedAndWrittenOffTheLoop) {
  // The worker pool of the customer routes is held busy: whatever the routes hand it waits.
  asio::thread_pool pool(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The task holds its own copy of the shared future and blocks the worker until go() sets the
  // promise.
  asio::post(pool, [released] { released.wait(); });
  std::atomic<unsigned> status{0};
  std::thread saver;
  bool let_go = false;
  // May be called twice, once by the test and once by the clean-up below. The exchange lets only
  // the first call set the promise, as a second set_value() would throw.
  const auto go = [&] {
    if (!std::exchange(let_go, true)) release.set_value();
  };
  // Runs the clean-up on every way out of the test, also when a check or an exception ends it
  // early. It is declared after the pool and the thread, so it is destroyed before them.
  struct Finally {
    std::function<void()> f;
    ~Finally() { f(); }
  } finally{[&] {
    // The order matters: the worker has to be freed first, because the saving thread waits for an
    // answer that waits for the pool. Joining first would hang.
    go();
    if (saver.joinable()) saver.join();
    s.reset();  // before the pool goes
  }};
  // The routes get this test's pool instead of their own, which is why the server must be gone
  // before the pool is.
  start([&](CustomerRoutesOptions& o) { o.pool = &pool; });
  // The post blocks until the save is answered, so it needs a thread of its own while this one
  // watches the loop.
  saver = std::thread([&] {
    status = s->post("/api/studio/save", Json{{"kind", "scenes"}, {"name", "Lobby"}, {"data", {{"a", 1}}}}).status;
  });
  // The loop goes on answering while the save waits for the pool, and does none of its work itself.
  EXPECT_EQ(s->get("/api/studio/list?kind=scenes").status, 200u);
  // The wait is expected to run out: if the file appeared within the two seconds, the loop would
  // have done the write itself.
  EXPECT_FALSE(server::testing::eventually([&] { return fs::exists(t.paths.user_studio / "scenes/Lobby.json"); },
                                           std::chrono::seconds(2)));
  EXPECT_EQ(status, 0u);
  // With the worker free, the waiting save runs, and joining the thread waits for its answer.
  go();
  saver.join();
  EXPECT_EQ(status, 200u);
  EXPECT_EQ(read(t.paths.user_studio / "scenes/Lobby.json"), "{\n  \"a\": 1\n}\n");
}

TEST_F(Customer, EveryPlaceThatAsksWhetherAReceivedValueIsTrueTakesOneTruth) {
  const fs::path page = t.paths.user_content / "welcome";
  t.put(page, "index.html", "x");
  start();
  // "hand_shapes" is in this list because the options are left as they are. The test that switches
  // unreleased_features off expects the same sentence without it.
  const std::string kinds = "kind must be one of ['effects', 'hand_shapes', 'images', 'models', 'modules', 'scenes', "
                            "'sounds', 'stories', 'videos'], not ";
  // The shared cases pair a value with the truth it must be taken for. The four places below have
  // to agree on every one, so a place with a rule of its own shows up here.
  for (const auto& c : velmora::testing::truth_cases()) {
    SCOPED_TRACE(c.name);
    // A preset's delete: true deletes the operator's and the factory's file, else it is a save.
    t.put(page, "presets/Keep me.json", "{}");
    t.put(page, "factory_presets/Keep me.json", "{}");
    // The body carries a valid preset as well as "delete", so a value that is not true makes a
    // proper save. Both outcomes are 200, and only the answer and the files tell them apart.
    HttpAnswer a = s->post("/api/kiosk/content-presets",
                           with_member(Json{{"page", "welcome"}, {"name", "Keep me"}, {"preset", {{"v", 1}}}}, "delete", c));
    ASSERT_EQ(a.status, 200u) << a.body;
    EXPECT_EQ(Json::parse(a.body).contains("deleted"), c.truthy);
    // The files are written anew in each round, because a true value removes both. After a save
    // the factory file must still be there too.
    EXPECT_EQ(fs::exists(page / "factory_presets/Keep me.json"), !c.truthy);
    EXPECT_EQ(fs::exists(page / "presets/Keep me.json"), !c.truthy);
    // A scene's delete: the same.
    t.put(t.paths.user_studio, "scenes/Keep.json", "{}");
    // As with the preset, "data" is present so that the request is complete when "delete" does not
    // count as true.
    a = s->post("/api/studio/save",
                with_member(Json{{"kind", "scenes"}, {"name", "Keep"}, {"data", {{"v", 1}}}}, "delete", c));
    ASSERT_EQ(a.status, 200u) << a.body;
    EXPECT_EQ(Json::parse(a.body).contains("deleted"), c.truthy);
    EXPECT_EQ(fs::exists(t.paths.user_studio / "scenes/Keep.json"), !c.truthy);
    // A kind that is not true is looked up as the empty text: refused, never a failure.
    a = s->post("/api/studio/save", with_member(Json{{"name", "x"}, {"data", Json::object()}}, "kind", c));
    EXPECT_EQ(a.status, 400u);
    EXPECT_THAT(a.body, HasSubstr(kinds));
    // The import takes a kind's text form: the empty text for one that is not true.
    a = s->post("/api/studio/import", with_member(Json::object(), "kind", c));
    // The truth is asked first, so the value is looked into only when it counts as true. A text
    // stands for itself, anything else for its printed form. The expected message then prints that
    // text once more, which adds the quotes of a text.
    const std::string text = !c.truthy ? "" : c.value->is_string() ? c.value->get<std::string>() : printed(*c.value);
    EXPECT_EQ(a.status, 400u);
    EXPECT_EQ(a.body, kinds + printed(Json(text)));
  }
}

TEST_F(Customer, StudioListsSavesAndRefusesWithPlainTexts) {
  const fs::path studio = t.paths.user_studio;
  // The models lie at growing depth: a.glb in the kind's folder, then one, two and three folders
  // further down. The one at three, d.glb, must not be listed, and neither must readme.txt.
  for (const char* f : {"scenes/Beta.json", "scenes/alpha.json", "scenes/Gamma.JSON", "assets/3d/a.glb",
                        "assets/3d/x/b.GLB", "assets/3d/x/y/c.gltf", "assets/3d/x/y/z/d.glb", "assets/3d/readme.txt"}) {
    t.put(studio, f, "{}");
  }
  start([](CustomerRoutesOptions& o) { o.paths.unreleased_features = false; });
  // Sorted without regard to case: by bytes "alpha" would come last. The extension counts in
  // either case and is cut off the name.
  EXPECT_EQ(Json::parse(s->get("/api/studio/list?kind=scenes").body)["names"], Json::array({"alpha", "Beta", "Gamma"}));
  EXPECT_EQ(Json::parse(s->get("/api/studio/files?kind=models").body)["files"],
            Json::array({"assets/3d/a.glb", "assets/3d/x/b.GLB", "assets/3d/x/y/c.gltf"}));
  // A kind that was not sent is printed as None, in the same sentence that refuses an unknown one.
  HttpAnswer a = s->get("/api/studio/list");
  EXPECT_EQ(a.status, 400u);
  EXPECT_EQ(a.body,
            "kind must be one of ['effects', 'images', 'models', 'modules', 'scenes', 'sounds', 'stories', 'videos'], "
            "not None");
  // "models" is a valid kind, so this is a different refusal: the kind exists but is listed by the
  // other route.
  EXPECT_EQ(s->get("/api/studio/list?kind=models").body, "list takes kind=scenes or kind=stories; files lists the rest");

  // The name uses every sort of character the rule allows: letters, space, underscore, digit and
  // dash.
  a = s->post("/api/studio/save", Json{{"kind", "scenes"}, {"name", "My Scene_2-b"}, {"data", {{"t", "\xC3\xA9"}}}});
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(read(studio / "scenes" / "My Scene_2-b.json"), "{\n  \"t\": \"\\u00e9\"\n}\n");
  a = s->post("/api/studio/save", Json{{"kind", "stories"}, {"name", 5}, {"data", Json::object()}});
  EXPECT_EQ(a.body, "a storie name is a filename: letters, digits, space, dash, underscore, up to 60 characters, not 5");
  EXPECT_EQ(s->post("/api/studio/save", Json{{"kind", "scenes"}, {"name", "x"}}).body, "data must be the scene, an object");
  // Deleting a scene that does not exist still names its path in "deleted", unlike the presets
  // route, which answers with an empty list in that case.
  a = s->post("/api/studio/save", Json{{"kind", "scenes"}, {"name", "gone"}, {"delete", "no"}});
  EXPECT_EQ(Json::parse(a.body)["deleted"], Json::array({(studio / "scenes" / "gone.json").string()}));
  // An array is valid JSON but no object, so it is refused with a text. The empty object after it
  // is accepted.
  EXPECT_EQ(s->post("/api/studio/config", Json{{"config", Json::array()}}).body, "config must be an object");
  EXPECT_EQ(s->post("/api/studio/config", Json{{"config", Json::object()}}).status, 200u);
  EXPECT_EQ(read(studio / "studio_config.json"), "{}\n");

  // A kind folder that is a link out of the Design Studio folder is neither written nor listed;
  // nor is a scene file that is such a link. The refusal names the link.
  t.put(t.root, "elsewhere/x.json", "{}");
  // Creating the link would throw if a "stories" folder were already there. The only save into
  // that kind above was refused, and it left no folder behind.
  fs::create_directory_symlink(t.root / "elsewhere", studio / "stories");
  fs::create_symlink(t.root / "elsewhere" / "x.json", studio / "scenes" / "leak.json");
  struct Link {
    const char* kind;
    const char* name;
    std::string link;
  };
  // The same refusal for two places: in the first the kind's folder is the link, in the second the
  // file itself. The text must name the one that is the link.
  for (const Link& l : {Link{"stories", "s", "stories"}, Link{"scenes", "leak", "scenes/leak.json"}}) {
    SCOPED_TRACE(l.link);
    a = s->post("/api/studio/save", Json{{"kind", l.kind}, {"name", l.name}, {"data", Json::object()}});
    EXPECT_EQ(a.status, 400u);
    EXPECT_EQ(a.body, "the Design Studio folder's " + l.link + " is a link that leads outside it; fix or remove the link");
  }
  a = s->get("/api/studio/list?kind=stories");
  EXPECT_EQ(a.status, 400u);
  EXPECT_EQ(a.body, "the Design Studio folder's stories is a link that leads outside it; fix or remove the link");
  // Neither refused save reached the other side of the links: no new file came and the old one
  // kept its text.
  EXPECT_EQ(tree(t.root / "elsewhere"), std::vector<std::string>{"x.json"});
  EXPECT_EQ(read(t.root / "elsewhere" / "x.json"), "{}");

  // A Design Studio folder that is gone is 404 with its full path, so the operator sees where it
  // was looked for.
  fs::remove_all(studio);
  a = s->get("/api/studio/list?kind=scenes");
  EXPECT_EQ(a.status, 404u);
  EXPECT_EQ(a.body, "the Design Studio folder is missing: " + studio.string());
}

// ---- Upload ----

std::string bytes_of(std::size_t n) {
  std::string s(n, '\0');
  // 131 is odd, so each run of 256 bytes holds every byte value once; the first are 7, 138 and 13.
  // The data therefore contains NUL, CR, LF and dashes, which an upload must pass through
  // unchanged.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) % 256);
  return s;
}

TEST_F(Customer, UploadWritesTheFileWholeAtTheEdgeSizes) {
  start();
  // Starts like the line that ends a part but lacks the boundary's last character. The reader has
  // to take up the match, see it fail and give the withheld bytes back as data.
  const std::string near_boundary = "\r\n--" + BOUNDARY.substr(0, BOUNDARY.size() - 1) + "\r\n--";
  struct Case {
    const char* name;
    std::string data;
  };
  // The sizes lie around the points where the reading changes: no data, one byte, exactly one
  // buffer of 256 KiB and one byte more. The cut-short boundary stands at both ends of its data,
  // so the last one runs straight into the real one.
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
    // The kind is sent with spaces around it, which must not matter. All cases use one file name,
    // so each upload after the first also replaces an existing file.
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
  // A later kind part replaces an earlier one: the last kind decides, also when the first would
  // refuse the file.
  const std::string relabelled =
      multipart({{"kind", std::nullopt, "images"}, {"file", "arm.glb", "glb"}, {"kind", std::nullopt, "models"}});
  RawAnswer b = raw_request(s->port(), upload_request(s->port(), relabelled));
  EXPECT_EQ(b.status, 200u) << b.body;
  EXPECT_EQ(read(t.paths.user_studio / "assets/3d/arm.glb"), "glb");
  // "filename=" inside another parameter's quoted value is part of that value, not the file's name.
  const std::string quoted = "--" + BOUNDARY + "\r\nContent-Disposition: form-data; name=\"kind\"\r\n\r\nimages\r\n--" +
                             BOUNDARY + "\r\nContent-Disposition: form-data; name=\"file\"; x=\"a filename=inner.png;\"; " +
                             "filename=\"outer.png\"\r\n\r\npng\r\n--" + BOUNDARY + "--\r\n";
  b = raw_request(s->port(), upload_request(s->port(), quoted));
  EXPECT_EQ(Json::parse(b.body)["path"], "assets/images/outer.png");
  EXPECT_FALSE(fs::exists(t.paths.user_studio / "assets/images/inner.png"));
}

TEST_F(Customer, UploadRefusalsAndCutOffUploadsLeaveNothingBehind) {
  // A small limit keeps the oversized bodies further down small as well: 100,001 bytes announced
  // and 120,000 sent.
  start([](CustomerRoutesOptions& o) { o.upload_limit = 100'000; });
  // The existing file the cut-off upload aims at. Its text must survive everything that follows.
  t.put(t.paths.user_studio, "assets/images/keep.png", "old bytes");
  struct Case {
    const char* name;
    std::vector<Part> parts;
    unsigned status;
    std::string text;
  };
  const std::string ext_text = "a file name is letters, digits, space, dot, dash and underscore with an extension in "
                               "['.jpeg', '.jpg', '.png', '.webp'], not ";
  // In the name cases the kind is valid, so the refusal is about the file name and quotes it. The
  // last case has 77 letters and ".png", 81 characters in all, and is otherwise a valid name.
  const std::vector<Case> cases = {
      {"no kind", {{"file", "x.png", "d"}}, 400, "not None"},
      {"no file", {{"kind", std::nullopt, "images"}}, 400, "multipart body must carry kind and file"},
      {"file without name", {{"kind", std::nullopt, "images"}, {"file", "", "d"}}, 400,
       "multipart body must carry kind and file"},
      {"slash", {{"kind", std::nullopt, "images"}, {"file", "a/x.png", "d"}}, 400, ext_text + "'a/x.png'"},
      {"backslash", {{"kind", std::nullopt, "images"}, {"file", "a\\x.png", "d"}}, 400, ext_text + "'a\\\\x.png'"},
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
  // A file that is a link out of the Design Studio folder is not written through; the refusal
  // names the file.
  t.put(t.root, "outside/target.png", "theirs");
  // The link's own name is valid and its target exists, so an upload that simply opened the path
  // would change "theirs".
  fs::create_symlink(t.root / "outside" / "target.png", t.paths.user_studio / "assets/images/link.png");
  const RawAnswer linked = raw_request(
      s->port(), upload_request(s->port(), multipart({{"kind", std::nullopt, "images"}, {"file", "link.png", "d"}})));
  EXPECT_EQ(linked.status, 400u);
  EXPECT_EQ(linked.body, "the Design Studio folder's assets/images/link.png is a link that leads outside it; fix or "
                         "remove the link");
  EXPECT_EQ(read(t.root / "outside" / "target.png"), "theirs");
  // The link has to go before the next part, because tree() lists links to files and the wait
  // below counts on exactly two entries.
  fs::remove(t.paths.user_studio / "assets/images/link.png");

  // Cut off half-way through the file: the old file stays whole, no temporary file is left.
  const std::string body = multipart({{"kind", std::nullopt, "images"}, {"file", "keep.png", bytes_of(50'000)}});
  {
    asio::io_context io;
    tcp::socket sock(io);
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), s->port()));
    // The first 30,000 bytes of the request end well inside the 50,000 bytes of the file's data,
    // after the kind and the file name have been received.
    asio::write(sock, asio::buffer(upload_request(s->port(), body).substr(0, 30'000)));
    // The part being received lies in a temporary file beside its target until the client leaves.
    EXPECT_TRUE(server::testing::eventually([&] { return tree(t.paths.user_studio).size() == 2; }));
    EXPECT_EQ(read(t.paths.user_studio / "assets/images/keep.png"), "old bytes");
    sock.shutdown(tcp::socket::shutdown_both);
  }
  // Above the bound, announced or not: 413.
  EXPECT_EQ(raw_request(s->port(), upload_request(s->port(), body, 100'001)).status, 413u);
  // Here no length is announced, so the upload begins and is refused when the count passes the
  // limit.
  const std::string big = multipart({{"kind", std::nullopt, "images"}, {"file", "big.png", bytes_of(120'000)}});
  std::ostringstream hex;
  hex << std::hex << big.size();
  const std::string chunked_head = "POST /api/studio/upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; "
                                   "boundary=" + BOUNDARY + "\r\nTransfer-Encoding: chunked\r\n\r\n";
  EXPECT_EQ(raw_request(s->port(), chunked_head + hex.str() + "\r\n" + big + "\r\n0\r\n\r\n").status, 413u);
  // Polled, because the server may remove its temporary files a moment after the client has left
  // or has its answer. On failure the message prints what is still there.
  EXPECT_TRUE(server::testing::eventually([&] {
    return tree(t.paths.user_studio) == std::vector<std::string>{"assets/images/keep.png"};
  })) << ::testing::PrintToString(tree(t.paths.user_studio));
  EXPECT_EQ(read(t.paths.user_studio / "assets/images/keep.png"), "old bytes");
}

// Runs `write` (which loops for ever) in a child process and kills it with SIGKILL while one of
// its writes is unfinished: the child is stopped before each look for a partial file of its own
// (a name with its process id, anywhere below `root`), so the kill lands while the one seen is
// open. False when no write was caught within the limit.
bool kill_mid_write(const fs::path& root, const std::function<void()>& write) {
  // Only the calling thread lives on in the child. The callers therefore fork while no server is
  // running, since its threads would be missing in the copy.
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    // No exception may leave this block: it would carry the child into the rest of the test. The
    // _exit() below also skips destructors, so the child does not remove the temporary tree that
    // the parent still uses.
    try {
      write();
    } catch (...) {
    }
    ::_exit(1);
  }
  // With the dots on both sides an id such as 123 does not match a name that contains 1234.
  const std::string id = "." + std::to_string(child) + ".";
  const auto partial = [&] {
    std::error_code ec;
    // Errors are collected instead of thrown. One ends the search with "nothing seen", and the
    // caller simply looks again.
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string n = it->path().filename().string();
      if (n.front() == '.' && n.find(id) != std::string::npos) return true;
    }
    return false;
  };
  // Each look first stops the child and waits until it has really stopped, so the folder cannot
  // change between the look and the decision.
  const bool caught = server::testing::eventually(
      [&] {
        ::kill(child, SIGSTOP);
        ::waitpid(child, nullptr, WUNTRACED);
        // The child stays stopped here. SIGKILL also ends a stopped process, so the write that was
        // seen can never be finished.
        if (partial()) return true;
        ::kill(child, SIGCONT);
        // Nothing was open at this moment: the child runs on, and the next look comes later in its
        // loop.
        return false;
      },
      std::chrono::seconds(120));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The child is killed and waited for in either case, since its loop would not end by itself.
  return caught;
}

// Every file below `dir` whose name says it is a partial write (hidden, with ".tmp.", ".part"
// or ".upload." in it).
std::vector<std::string> partials(const fs::path& dir) {
  std::vector<std::string> out;
  // Builds on tree(), so the paths are relative to `dir` and sorted, and linked folders are not
  // searched.
  for (const std::string& f : tree(dir)) {
    const std::string n = fs::path(f).filename().string();
    if (n.front() == '.' && (n.find(".tmp.") != std::string::npos || n.find(".part") != std::string::npos ||
                             n.find(".upload.") != std::string::npos)) {
      out.push_back(f);
    }
  }
  return out;
}

TEST_F(Customer, AKillInAnyWriteLeavesNothingTornAndTheNextStartLeavesNothingBehind) {
  t.copy_shipped_config();
  const fs::path page = t.paths.user_content / "fluid";
  t.put(page, "index.html", "<html></html>");
  // The sizes make a single write last long enough to be caught half-done by the stop-and-look
  // loop.
  const std::string big = bytes_of(24 << 20);
  const std::string blob(16 << 20, 'x');
  const fs::path outside = t.root / "pc";
  t.put(outside, "model.gltf", R"({"images": [{"uri": "textures/wood.png"}]})");
  t.put(outside, "textures/wood.png", big);
  t.put(outside, "loop.webm", big);
  t.put(t.paths.user_defaults, "content/pages/fluid/clip.webm", big);
  struct Case {
    const char* name;
    std::function<void()> write;     // the program's own write, again and again (in the child)
    fs::path target;
    std::function<bool()> whole;     // the target as the next start finds it: never torn
  };
  // For copies there are just two good states: no file yet, or the complete bytes. Path and bytes
  // are captured by value because the check runs long after this call has returned.
  const auto absent_or = [](const fs::path& p, const std::string& bytes) {
    return [p, bytes] { return !fs::exists(p) || velmora::testing::TempDir::read(p) == bytes; };
  };
  const fs::path config = fs::path(settings::EdgeConfig(t.paths).config_path());
  // Read before any child runs. A kill before the first replacement must leave exactly this text.
  const std::string settings_before = read(config);
  // The writes call the program's own functions directly in an endless loop, and `whole` is asked
  // only after the next start. A new kind of write belongs here with its target and its good
  // states.
  const std::vector<Case> cases = {
      {"the operator settings",
       [&] {
         settings::EdgeConfig cfg(t.paths);
         // The change is made once and then saved over and over, so the file holds either the old
         // settings or the complete 16 MiB value.
         cfg.update([&](Json& raw) { raw["kiosk_content_url"] = "/" + blob; });
         for (;;) cfg.save();
       },
       config,
       [&] {
         const Json url = settings::EdgeConfig(t.paths).raw()->at("kiosk_content_url");
         // Any other value, or a file that cannot be loaded, means that the settings were torn or
         // reset.
         return read(config) == settings_before || url == "/" + blob;
       }},
      {"a page's settings",
       [&] {
         // "config" names the member that is written, so the file holds only the object with the
         // blob.
         const BodyDocument doc(Json{{"config", {{"blob", blob}}}}.dump(), "config");
         for (;;) doc.write_document(page / "fluid_config.json");
       },
       page / "fluid_config.json",
       [&] {
         const std::string text = read(page / "fluid_config.json");
         // The file is parsed only if it exists, and parsing fails on a text that was cut short.
         return !fs::exists(page / "fluid_config.json") || Json::parse(text) == Json{{"blob", blob}};
       }},
      {"an import's side file",
       [&] {
         for (;;) copy_file_atomic(outside / "textures/wood.png", t.paths.user_studio / "assets/3d/textures/wood.png");
       },
       t.paths.user_studio / "assets/3d/textures/wood.png",
       absent_or(t.paths.user_studio / "assets/3d/textures/wood.png", big)},
      {"an intro video brought in",
       [&] {
         for (;;) copy_file_atomic(outside / "loop.webm", t.paths.user_intro / "loop.webm");
       },
       t.paths.user_intro / "loop.webm", absent_or(t.paths.user_intro / "loop.webm", big)},
      {"the rebuild from the seed copy",
       [&] {
         for (;;) {
           // The rebuild never overwrites, so without this removal only the first round would copy
           // anything. This is also why an absent clip counts as a good state.
           fs::remove(page / "clip.webm");
           restore_customer_folders(t.paths);
         }
       },
       page / "clip.webm", absent_or(page / "clip.webm", big)},
  };
  // The side file's copy is called on its own here, without the import around it, so the folder
  // for it is made beforehand.
  fs::create_directories(t.paths.user_studio / "assets/3d/textures");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a write caught under way the rest of the round would prove nothing, so the test ends
    // here.
    ASSERT_TRUE(kill_mid_write(t.root, c.write)) << "no write was caught under way";
    // The killed child cannot tidy up, so its partial file has to be there. It makes the empty
    // list after the start meaningful.
    EXPECT_FALSE(partials(t.root).empty());
    // The next start: the settings are loaded, the customer routes made.
    settings::EdgeConfig cfg(t.paths);
    start();
    EXPECT_EQ(partials(t.root), std::vector<std::string>{});
    EXPECT_TRUE(c.whole()) << c.target;
    // The server has to be gone before the next round forks.
    s.reset();
  }
}

TEST_F(Customer, AnUploadCutOffByAKillOfTheProgramLeavesNothingAfterTheNextStart) {
  t.copy_shipped_config();
  for (const char* page : {"ui/pages/content.html", "ui/studio/index.html", "edge/public.html"}) {
    t.put(t.root, page, "<html></html>");
  }
  t.put(t.paths.user_studio, "assets/3d/arm.glb", "old bytes");
  // Starts the real server program as a separate process, so that it can be killed without this
  // test. Its own process group lets the signals below reach it together with whatever it started.
  const auto program = [&](unsigned short port) {
    platform::ChildOptions options;
    options.own_process_group = true;
    options.stdout_path = options.stderr_path = t.root / "server.log";
    return platform::ChildProcess({SERVER_PROCESS, t.root.string(), std::to_string(port)}, options);
  };
  // While the program is still starting, the connection is refused and the request throws. That
  // counts as "not yet", and the wait goes on.
  const auto answers = [](unsigned short port) {
    return server::testing::eventually([&] {
      try {
        return http_request(port, http::verb::get, "/api/studio/list?kind=scenes").status == 200;
      } catch (const std::exception&) {
        return false;
      }
    });
  };
  unsigned short port = server::testing::free_port();
  {
    platform::ChildProcess running = program(port);
    ASSERT_TRUE(answers(port));
    // Half of the file has come: it lies in a partial file beside its target.
    const std::string body = multipart({{"kind", std::nullopt, "models"}, {"file", "arm.glb", bytes_of(4 << 20)}});
    asio::io_context io;
    tcp::socket sock(io);
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // 2 MiB of a 4 MiB file are sent and the connection is kept open, so the program is waiting
    // for the rest when it is killed.
    asio::write(sock, asio::buffer(upload_request(port, body).substr(0, 2 << 20)));
    // Makes sure that the partial file exists before the kill; otherwise the test could pass
    // without ever having had something to remove.
    ASSERT_TRUE(server::testing::eventually([&] { return !partials(t.paths.user_studio).empty(); }));
    running.signal_group(SIGKILL);
    running.finish();
  }
  // Checked between the two runs: the old file was whole already after the kill and was not
  // repaired by the next start.
  EXPECT_EQ(read(t.paths.user_studio / "assets/3d/arm.glb"), "old bytes");
  // A new free port is asked for, so the second run does not depend on the first one's port being
  // available again.
  port = server::testing::free_port();
  platform::ChildProcess next = program(port);
  ASSERT_TRUE(answers(port));
  // The first answer comes after the clean-up, so no waiting is needed here.
  EXPECT_EQ(partials(t.paths.user_studio), std::vector<std::string>{});
  EXPECT_EQ(read(t.paths.user_studio / "assets/3d/arm.glb"), "old bytes");
  // The second run has nothing left to prove and is asked to end in the ordinary way.
  next.signal_group(SIGTERM);
  next.finish();
}

TEST_F(Customer, WritesLeftUnfinishedByAKilledRunAreRemovedAtStart) {
  struct Case {
    fs::path folder;
    std::string name;
    bool removed;
  };
  const fs::path page = t.paths.user_content / "fluid";
  // Names with this process's own id may belong to a write that is under way now, so they must
  // stay. 999999 takes the place of another, ended run.
  const std::string own = std::to_string(::getpid());
  // A leftover is recognised by its form, its process id and its folder together. Documents are
  // ".NAME.tmp.PID.N", copies ".NAME.part.PID.N" and uploads ".upload.PID.N.part". The same form
  // in a folder where the routes do not write it, an id that is no number, or a name that is no
  // settings file of a page keeps the file.
  const std::vector<Case> cases = {
      {t.paths.user_studio / "assets/images", ".upload.999999.1.part", true},
      {t.paths.user_studio, ".upload.999999.2.part", true},
      {t.paths.user_studio, ".studio_config.json.tmp.999999.0", true},
      {t.paths.user_studio / "scenes", ".lobby.json.tmp.999999.3", true},
      {t.paths.user_studio / "stories", ".tour.json.tmp.999999.4", true},
      {page, ".fluid_config.json.tmp.999999.5", true},
      {page / "presets", ".Evening.json.tmp.999999.6", true},
      // Copies: the import's anywhere below a kind folder, the intro video's, the rebuild's where
      // the seed copy has a folder.
      {t.paths.user_studio / "assets/3d", ".arm.glb.part.999999.13", true},
      {t.paths.user_studio / "assets/3d/textures/wood", ".grain.png.part.999999.14", true},
      {t.paths.user_intro, ".loop.webm.part.999999.15", true},
      {page, ".style.css.part.999999.16", true},
      {t.root, ".top.txt.part.999999.17", true},
      {t.paths.user_themes / "own", ".x.png.part.999999.18", false},  // no copy goes there
      {t.paths.user_intro, ".loop.webm.part." + own + ".19", false},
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
  // Makes "fluid" a page, so that its folder is one of those the settings and presets are written
  // to.
  t.put(page, "index.html", "<html></html>");
  // The seed copy has this page folder, so the rebuild may copy into it and into the root above
  // it. The ".part." files in those two places are removed on that ground, while the one in the
  // themes folder "own" stays.
  t.put(t.paths.user_defaults, "content/pages/fluid/style.css", "seed");
  for (const Case& c : cases) t.put(c.folder, c.name, "half");
  // A link with a leftover's name is not a file of the writer: neither it nor its target goes.
  t.put(t.root, "elsewhere.json", "theirs");
  // The name fits the pattern with another process's id, so only the fact that it is a link keeps
  // it.
  fs::create_symlink(t.root / "elsewhere.json", page / ".linked.json.tmp.999999.11");
  // The clean-up is part of starting the server and is finished when this returns, hence the
  // direct checks below.
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder / c.name);
    EXPECT_EQ(fs::exists(c.folder / c.name), !c.removed);
  }
  // Asks about the link itself and not about the file it points to, which is checked separately.
  EXPECT_TRUE(fs::is_symlink(page / ".linked.json.tmp.999999.11"));
  EXPECT_EQ(read(t.root / "elsewhere.json"), "theirs");
}

// ---- Import ----

TEST_F(Customer, ImportBringsAModelInWithEveryFileItNames) {
  const fs::path src = t.root / "pc" / "models";
  // Covers the kinds of reference: a plain name, embedded data, a percent-encoded path in a
  // subfolder and a web address. Embedded data and the web address are not copied. model.bin is
  // named twice on purpose.
  t.put(src, "model.gltf", R"({"buffers": [{"uri": "model.bin"}, {"uri": "data:application/octet-stream;base64,AA=="}],
                              "images": [{"uri": "textures/wood%20grain.png"}, {"uri": "https://x.example/t.png"},
                                         {"uri": "model.bin"}]})");
  t.put(src, "model.bin", "bin");
  t.put(src, "textures/wood grain.png", "png");
  t.put(src, "escape.gltf", R"({"images": [{"uri": "../shared/tex.png"}]})");
  // The file exists, so the refusal of escape.gltf is about its place outside the model's folder
  // and not about a missing file.
  t.put(t.root / "pc", "shared/tex.png", "png");
  t.put(src, "absent.gltf", R"({"images": [{"uri": "none.png"}]})");
  t.put(src, "absolute.gltf", R"({"images": [{"uri": "/etc/passwd"}]})");
  t.put(src, "nul.gltf", R"({"images": [{"uri": "a%00b.png"}]})");
  // Only the four letters a binary glTF begins with, without the rest of the header.
  t.put(src, "short.glb", "glTF");
  t.put(src, "My Model (1).glb", "x");
  t.put(src, "colon.gltf", R"({"images": [{"uri": "tex:1.png"}]})");
  t.put(src, "tex:1.png", "colon png");
  start();
  auto& d = s->dialog();
  // The answer has to be set before the request, because the route opens the dialog while handling
  // it. No pick stands for a dialog the operator closed.
  const auto import = [&](const Json& kind, std::optional<std::string> pick) {
    d.answer(pick);
    return s->post("/api/studio/import", Json{{"kind", kind}});
  };
  HttpAnswer a = import("models", (src / "model.gltf").string());
  ASSERT_EQ(a.status, 200u) << a.body;
  // The model comes first, then its files in the order they are named, buffers before images.
  // model.bin appears twice because it is named twice. "%20" has become a space in the stored
  // name.
  EXPECT_EQ(Json::parse(a.body)["copied"], Json::array({"assets/3d/model.gltf", "assets/3d/model.bin",
                                                        "assets/3d/textures/wood grain.png", "assets/3d/model.bin"}));
  // The dialog opens in the kind's own folder. Joining with an empty name adds the final slash,
  // which makes the path a folder for the dialog and not a file to preselect.
  EXPECT_EQ(d.asked(), "--file-selection\n--attach=" + std::to_string(DialogScript::WINDOW) +
                          "\n--title=Choose a 3D model\n--filename=" +
                          (fs::canonical(t.paths.user_studio / "assets/3d") / "").string() +
                          "\n--file-filter=3D models (.glb, .gltf) | *.glb *.gltf\n");
  struct Case {
    const char* name;
    std::string file;
    unsigned status;
    std::string text;
  };
  // The refused references are decoded first: "a%00b.png" is refused for its NUL. The last case
  // fails on the name of the chosen file itself, before its content could matter.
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
  // ":" is a character of a name beside the model like any other.
  a = import("models", (src / "colon.gltf").string());
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(Json::parse(a.body)["copied"], Json::array({"assets/3d/colon.gltf", "assets/3d/tex:1.png"}));
  EXPECT_EQ(read(t.paths.user_studio / "assets/3d/tex:1.png"), "colon png");
  // A different file under a planned target: 409, and nothing is copied.
  t.put(src, "textures/wood grain.png", "changed");
  // model.gltf and model.bin are there already with the same bytes and are no obstacle; the
  // changed texture is the one that is reported.
  a = import("models", (src / "model.gltf").string());
  EXPECT_EQ(a.status, 409u);
  EXPECT_THAT(a.body, HasSubstr("assets/3d/textures/wood grain.png already exists and is a different file"));
  EXPECT_EQ(read(t.paths.user_studio / "assets/3d/textures/wood grain.png"), "png");
  // The complete list shows that no refused import left a file or a partial copy behind.
  EXPECT_EQ(tree(t.paths.user_studio / "assets/3d"),
            (std::vector<std::string>{"colon.gltf", "model.bin", "model.gltf", "tex:1.png", "textures/wood grain.png"}));
  // Used where it is when it already lies in the Design Studio folder.
  a = import("models", (t.paths.user_studio / "assets/3d/model.gltf").string());
  // Nothing is copied, and the path given back is the one the file already has.
  EXPECT_EQ(Json::parse(a.body), Json::parse(R"({"ok": true, "path": "assets/3d/model.gltf", "copied": []})"));
  EXPECT_EQ(import("models", std::nullopt).body, R"({"ok":true,"cancelled":true})");
  // No clip.mp4 was ever created here: the extension is refused before the file would be opened.
  a = import("videos", (src / "clip.mp4").string());
  EXPECT_EQ(a.body, "clip.mp4 is not one of ['.webm']");
  // A byte order mark before an otherwise valid object. The scene is refused as not JSON, so the
  // mark is not skipped.
  t.put(src, "scene.json", "\xEF\xBB\xBF{}");
  EXPECT_THAT(import("scenes", (src / "scene.json").string()).body, HasSubstr("scene.json is not a scene file (not JSON)"));
}

TEST_F(Customer, ChoicesGoThroughTheDashboardsDialogAndEachFailureSaysWhatFailed) {
  t.put(t.paths.user_content, "My Page/caf\xC3\xA9.html", "x");
  t.put(t.paths.user_intro, "loop.webm", "video");
  // Differs from the existing loop.webm only in the case of its extension, so it is a file of its
  // own and can be brought in beside it.
  t.put(t.root, "pc/loop.WEBM", "other video");
  t.put(t.root, "pc/same.webm", "same");
  t.put(t.paths.user_intro, "same.webm", "same");
  t.put(t.paths.user_themes, "dark/theme.json", "{}");
  start();
  auto& d = s->dialog();
  // Sets the dialog's answer first and then asks the route. No pick stands for a cancelled dialog.
  const auto choose = [&](const std::string& which, std::optional<fs::path> pick) {
    d.answer(pick ? std::optional<std::string>(pick->string()) : std::nullopt);
    return s->post("/api/kiosk/choose-file/" + which, Json::object());
  };
  // The address is percent-encoded by bytes: the space becomes %20 and é, two bytes in UTF-8,
  // becomes %C3%A9. The slash between folder and file stays.
  EXPECT_EQ(Json::parse(choose("content", t.paths.user_content / "My Page/caf\xC3\xA9.html").body)["url"],
            "/user/Content/My%20Page/caf%C3%A9.html");
  // The dialog is zenity's, attached to the dashboard's window, opened in the choice's folder.
  EXPECT_EQ(d.asked(), "--file-selection\n--attach=" + std::to_string(DialogScript::WINDOW) +
                          "\n--title=Choose content\n--filename=" + (t.paths.user_content / "").string() +
                          "\n--file-filter=Content pages (.html) | *.html *.htm\n");
  // Content is used where it lies and is not copied in, so a choice outside the folder is refused.
  // An intro video from outside is copied instead, as the next choices show.
  EXPECT_THAT(choose("content", t.root / "pc/loop.WEBM").body, HasSubstr("loop.WEBM is outside the Content folder"));
  EXPECT_EQ(Json::parse(choose("intro", t.paths.user_intro / "loop.webm").body)["file"], "loop.webm");
  EXPECT_EQ(choose("intro", t.root / "pc/loop.WEBM").status, 200u);
  EXPECT_EQ(read(t.paths.user_intro / "loop.WEBM"), "other video");
  // The same name with the same bytes is accepted as already there.
  EXPECT_EQ(choose("intro", t.root / "pc/same.webm").status, 200u);
  t.put(t.root, "pc/loop.webm", "a different loop");
  // The same name with other bytes is a conflict, and the video in the folder keeps its content.
  EXPECT_EQ(choose("intro", t.root / "pc/loop.webm").status, 409u);
  EXPECT_EQ(read(t.paths.user_intro / "loop.webm"), "video");
  // The theme is the folder that holds the chosen file. A file directly in the themes folder
  // belongs to no theme, hence the 400 after it.
  EXPECT_EQ(Json::parse(choose("themes", t.paths.user_themes / "dark/theme.json").body)["theme"], "dark");
  EXPECT_EQ(choose("themes", t.paths.user_themes / "theme.json").status, 400u);
  EXPECT_EQ(choose("studio", std::nullopt).body, "unknown folder 'studio'");
  EXPECT_EQ(choose("content", std::nullopt).body, R"({"ok":true,"cancelled":true})");

  struct Case {
    const char* name;
    std::function<void()> make;
    unsigned status;
    std::string text;
  };
  // Run in this order on one dialog, and the loop undoes nothing between them. A dialog that fails
  // is 502 with the reason in the text, while a dashboard that does not run is 503 with a text of
  // its own.
  const std::vector<Case> cases = {
      {"zenity fails", [&] { d.fail("Gtk-WARNING: cannot open display: :99"); }, 502,
       "the file dialog could not be opened: Gtk-WARNING: cannot open display: :99"},
      {"the window is not on the display", [&] { d.found = false; }, 502,
       "the file dialog could not be opened: the dashboard window was not found on the display, so no dialog can "
       "belong to it"},
      {"the dashboard does not run", [&] { d.running = false; }, 503, NO_DASHBOARD_TEXT},
  };
  // Capturing starts only here, so the refusals provoked above are not counted.
  velmora::testing::LogCapture logs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    const HttpAnswer a = choose("themes", std::nullopt);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.text);
  }
  // The zenity message is logged exactly once over the three cases.
  EXPECT_EQ(logs.count("WARNING: Choose: the dashboard shell refused the file dialog: Gtk-WARNING: cannot open display: :99"),
            1);
  EXPECT_EQ(PICK_TIMEOUT, std::chrono::seconds(900));  // how long the operator may take to choose
  fs::remove_all(t.paths.user_intro);
  // A missing folder is answered with 500, and not with the 503 of the case just before: the
  // folder is looked at ahead of the dialog.
  EXPECT_EQ(choose("intro", std::nullopt).status, 500u);
}

TEST_F(Customer, WithoutZenityTheRefusalSaysSo) {
  t.put(t.paths.user_themes, "dark/theme.json", "{}");
  // Gives the option an explicit empty path, which tells the routes that there is no zenity,
  // whatever the machine running the test has installed.
  start([](CustomerRoutesOptions& o) { o.zenity = std::optional<fs::path>{}; });
  const HttpAnswer a = s->post("/api/kiosk/choose-file/themes", Json::object());
  // The same status and opening words as the other failures of the dialog, with the package to
  // install as the reason.
  EXPECT_EQ(a.status, 502u);
  EXPECT_EQ(a.body, "the file dialog could not be opened: zenity is not installed (the zenity package shows the file "
                    "dialogs)");
}

// ---- Intro videos ----

TEST_F(Customer, IntroVideosListsWebmFilesOnly) {
  // ".webm" has no name before its extension, and "d.webm" is a folder because a file is put
  // inside it. Neither is a video, so only two of the six entries are listed.
  for (const char* f : {"b.webm", "A.WEBM", "c.mp4", "notes.txt", ".webm", "d.webm/inner.txt"}) t.put(t.paths.user_intro, f, "x");
  start();
  // "selected" is loop.webm although no such file lies in the folder: the answer reports the
  // chosen name without checking it against the list.
  EXPECT_EQ(Json::parse(s->get("/api/intro/videos").body),
            Json::parse(R"({"ok": true, "videos": ["A.WEBM", "b.webm"], "selected": "loop.webm"})"));
  fs::remove_all(t.paths.user_intro);
  EXPECT_EQ(s->get("/api/intro/videos").status, 500u);
}

}  // namespace
}  // namespace velmora::customer::testing
