// The kiosk settings write against the real server: the keys with a rule and those stored as
// received, the readers of the stored values through a broadcast and a start, refusals that
// change nothing, broadcasts, and a failed save that rolls back.
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "api/api_fixture.h"
#include "core/printed.h"
#include "customer/theme_package.h"
#include "support/truth_values.h"

namespace velmora::api::testing {
namespace {

// The body goes out as raw text, not as a Json value, so that tests can also send broken or
// cut-off JSON.
HttpAnswer post_config(ApiServer& s, const std::string& body) { return s.post("/api/kiosk/config", body); }

// The refusal of a content address that is neither a web address nor a path on this server.
const std::string ADDRESS_RULE =
    " must be an absolute http: or https: address or a path on this server that begins with one \"/\" (such as "
    "/ui/studio/index.html), got ";

// Reads live messages until one of `type` arrives; the ones before it are collected in `skipped`.
Json next_of(WsClient& ws, const std::string& type, std::vector<std::string>* seen = nullptr) {
  // The bound turns a missing broadcast into a failure: after 50 messages of other types the
  // helper throws, which fails the calling test. A test that expects a message behind more traffic
  // than that needs a higher bound.
  for (int i = 0; i < 50; ++i) {
    Json m = ws.read();
    const std::string t = m["type"];
    // Only these two types are recorded; other live messages are passed over, so unrelated traffic
    // cannot upset the order checks of the callers.
    if (t == "controls_changed" || t == "theme_changed") {
      if (seen) seen->push_back(t);
    }
    // The wanted message has already been recorded above, so `seen` ends with it. A caller that
    // expects nothing before it therefore checks for a size of 1, not 0.
    if (t == type) return m;
  }
  throw std::runtime_error("no " + type + " message");
}

// Sends the whole set of settings in one request, then follows it to the answer, the running
// values, the saved file and the live messages.
TEST(KioskConfig, EveryKeyAcceptsItsTypeAndStoresIt) {
  ApiServer s;
  // Several values sit exactly on a limit to show that the limits are inclusive: cursor_scale 4 of
  // 0.25 to 4.0, ptz_framing_size 1.0 and ptz_vertical_position 0 of 0.0 to 1.0, ptz_follow_speed
  // 5.0 of 5.0 to 60.0. The two content addresses differ so that the one that wins can be told
  // apart.
  const Json body = {{"startup_mode", "public"},
                     {"content_url", "https://a.example/"},
                     {"kiosk_content_url", "https://b.example/?q=1"},
                     {"kiosk_visual_theme", "ocean"},
                     {"intro_animation_enabled", false},
                     {"idle_timeout_seconds", 90},
                     {"intro_video_file", "welcome.mp4"},
                     {"gesture_cursor_enabled", false},
                     {"gesture_click_enabled", false},
                     {"gesture_wave_enabled", true},
                     {"gesture_rotate_enabled", true},
                     {"cursor_scale", 4},
                     {"body_landmarks_enabled", false},
                     {"body_3d_enabled", true},
                     {"body_3d_rtmw_enabled", false},
                     {"body_hand_landmarks_enabled", false},
                     {"body_face_landmarks_enabled", false},
                     {"ptz_follow_enabled", true},
                     {"ptz_default_zoom", 150},
                     {"ptz_auto_framing", true},
                     {"ptz_framing_size", 1.0},
                     {"ptz_vertical_position", 0},
                     {"ptz_follow_speed", 5.0},
                     {"body_backend", "mediapipe"}};
  // Guards the table above: a key added to the server's list fails here until it gets a value in
  // this body.
  ASSERT_EQ(body.size(), kiosk_config_keys().size());
  // Connected before the write, since a client that joins later would miss the broadcasts checked
  // at the end.
  GreetedWsClient live(s.port());
  const auto a = post_config(s, body.dump());
  ASSERT_EQ(a.status, 200u) << a.body;
  const Json answer = json_of(a);
  EXPECT_EQ(answer["ok"], true);
  ASSERT_TRUE(answer.contains("theme"));
  EXPECT_EQ(answer["theme"]["visual_theme"], "ocean");
  // stored() gives the values the server is running on and saved() those in the operator file; a
  // write that succeeds must leave both the same.
  for (const Json& where : {s.stored(), s.saved()}) {
    EXPECT_EQ(where["kiosk_content_url"], "https://b.example/?q=1");  // the later row wins
    EXPECT_EQ(where["startup_mode"], "public");
    // The text form is compared because Json treats 4 and 4.0 as equal, so a plain comparison
    // would not notice a change of number type.
    EXPECT_EQ(where["cursor_scale"].dump(), "4.0");  // stored as a floating-point number
    EXPECT_EQ(where["ptz_default_zoom"].dump(), "150");  // stored as received
    EXPECT_EQ(where["ptz_vertical_position"].dump(), "0");
    EXPECT_EQ(where["idle_timeout_seconds"], 90);
    EXPECT_EQ(where["gesture_cursor_enabled"], false);
  }
  // Tracking switches first, then the theme.
  std::vector<std::string> seen;
  // The exact list check that follows also proves that one request with many switches sends a
  // single controls_changed, not one for each switch.
  const Json theme = next_of(live, "theme_changed", &seen);
  EXPECT_EQ((std::vector<std::string>{"controls_changed", "theme_changed"}), seen);
  EXPECT_EQ(theme["payload"], answer["theme"]);
}

// Runs a table of bad requests against one server, so a value that slipped in from one case would
// also show up in the cases after it.
TEST(KioskConfig, RefusalsNameTheValueAndChangeNothing) {
  struct Case {
    const char* name;
    std::string body;
    unsigned status;
    std::string error;
  };
  // Errors print values in Python style: True, None, single quotes, doubled backslashes. A long
  // text is cut after PRINTED_MAX characters; the opening quote is one of them, hence PRINTED_MAX
  // - 1 times x, then "..." and no closing quote. Rows with two mistakes pin the order of checks:
  // the theme before unknown keys, ptz_default_zoom before ptz_follow_speed although the request
  // names it second. The javascript row needs the R"j( delimiter because its text contains )"
  // itself.
  const Case cases[] = {
      {"unknown key beside a known one", R"({"gesture_cursor_enabled": false, "zeta": 1, "alpha": 2})", 400,
       "Unknown config key(s): alpha, zeta"},
      {"missing theme before the unknown key", R"({"kiosk_visual_theme": "missing", "zeta": 1})", 400,
       "theme package directory not found: missing"},
      {"theme id with bad characters", R"({"kiosk_visual_theme": "a/b"})", 422,
       "theme schema invalid: theme_id 'a/b' contains invalid characters (only a-z A-Z 0-9 _ - allowed)"},
      {"theme not a text", R"({"kiosk_visual_theme": 3})", 400, "kiosk_visual_theme must be a text, got 3"},
      {"cursor scale boolean", R"({"cursor_scale": true})", 400, "cursor_scale must be a number, got True"},
      {"cursor scale too big", R"({"cursor_scale": 5})", 400, "cursor_scale must be between 0.25 and 4.0, got 5"},
      {"cursor scale too small", R"({"cursor_scale": 0.24})", 400,
       "cursor_scale must be between 0.25 and 4.0, got 0.24"},
      {"zoom below", R"({"ptz_default_zoom": 99})", 400, "ptz_default_zoom must be a number from 100 to 200, got 99"},
      {"zoom as text", R"({"ptz_default_zoom": "150"})", 400,
       "ptz_default_zoom must be a number from 100 to 200, got '150'"},
      {"framing size above", R"({"ptz_framing_size": 1.5})", 400,
       "ptz_framing_size must be a number from 0.0 to 1.0, got 1.5"},
      {"vertical position null", R"({"ptz_vertical_position": null})", 400,
       "ptz_vertical_position must be a number from 0.0 to 1.0, got None"},
      {"follow speed boolean", R"({"ptz_follow_speed": false})", 400,
       "ptz_follow_speed must be a number from 5.0 to 60.0, got False"},
      {"range order decides", R"({"ptz_follow_speed": 1, "ptz_default_zoom": 1})", 400,
       "ptz_default_zoom must be a number from 100 to 200, got 1"},
      {"body backend case", R"({"body_backend": "MediaPipe"})", 400,
       "body_backend must be 'mediapipe' or 'rtmw', got 'MediaPipe'"},
      {"rtmw without the GPU backend", R"({"gesture_click_enabled": false, "body_backend": "rtmw"})", 400,
       "the GPU backend is not available here: The GPU body backend is not available in this build"},
      {"content address not a text", R"({"content_url": {"u": 1}})", 400, "content_url must be a text, got {'u': 1}"},
      {"content address javascript", R"j({"content_url": "javascript:alert(1)"})j", 400,
       "content_url" + ADDRESS_RULE + "'javascript:alert(1)'"},
      {"content address not an address", R"({"kiosk_content_url": "not a url"})", 400,
       "kiosk_content_url" + ADDRESS_RULE + "'not a url'"},
      {"content address of another host", R"({"kiosk_content_url": "//evil.example/x"})", 400,
       "kiosk_content_url" + ADDRESS_RULE + "'//evil.example/x'"},
      {"content address with a backslash", R"({"kiosk_content_url": "/\\evil.example"})", 400,
       "kiosk_content_url" + ADDRESS_RULE + "'/\\\\evil.example'"},
      {"content address with a tab", R"({"kiosk_content_url": "/\t/evil.example"})", 400,
       "kiosk_content_url" + ADDRESS_RULE + "'/\\t/evil.example'"},
      {"content address data", R"({"kiosk_content_url": "data:text/html,<p>x"})", 400,
       "kiosk_content_url" + ADDRESS_RULE + "'data:text/html,<p>x'"},
      {"content address scheme alone", R"({"kiosk_content_url": "https://"})", 400,
       "kiosk_content_url" + ADDRESS_RULE + "'https://'"},
      {"a long value is cut", R"({"body_backend": ")" + std::string(100'000, 'x') + "\"}", 400,
       "body_backend must be 'mediapipe' or 'rtmw', got '" + std::string(PRINTED_MAX - 1, 'x') + "..."},
      {"not an object", "[1]", 400, "the settings must be a JSON object of settings, got [1]"},
  };
  ApiServer s;
  // Both snapshots are taken before the first bad request; a refused request must leave the
  // running values and the file equal to them, including the valid settings sent beside the bad
  // one.
  const Json before = s.stored();
  const Json saved_before = s.saved();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = post_config(s, c.body);
    // Theme ids that break the schema answer 422, while a well-formed id without a package, like
    // the other refusals here, answers 400.
    EXPECT_EQ(a.status, c.status);
    // Stops the test with the body printed if the answer is not JSON; json_of below relies on it.
    ASSERT_TRUE(Json::accept(a.body)) << a.body;
    const Json j = json_of(a);
    EXPECT_EQ(j["ok"], false);
    EXPECT_EQ(j["error"], c.error);
    EXPECT_EQ(s.stored(), before);
  }
  EXPECT_EQ(s.saved(), saved_before);
  const Json unknown = json_of(post_config(s, R"({"zeta": 1})"));
  // A copy is sorted, because the server's list has its own order while accepted_keys is answered
  // alphabetically.
  std::vector<std::string> sorted = kiosk_config_keys();
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(unknown["accepted_keys"], Json(sorted));
}

// The settings without a rule of their own, as the dashboard may send them.
const std::vector<std::string>& as_received_keys() {
  // Static because the function returns a reference that must outlive the call. With the ten keys
  // that do have a rule, these make up the full set written by the first test; a key that gains a
  // rule has to leave this list, or the odd values below will be refused.
  static const std::vector<std::string> keys = {
      "intro_animation_enabled", "idle_timeout_seconds", "intro_video_file", "gesture_cursor_enabled",
      "gesture_click_enabled", "gesture_wave_enabled", "gesture_rotate_enabled", "body_landmarks_enabled",
      "body_3d_enabled", "body_3d_rtmw_enabled", "body_hand_landmarks_enabled", "body_face_landmarks_enabled",
      "ptz_follow_enabled", "ptz_auto_framing"};
  return keys;
}

// Puts one odd value into all the keys without a rule at once, then checks it at each stage:
// running values, file, broadcast, restart and the routes the pages read.
TEST(KioskConfig, SettingsWithoutARuleAreStoredAsReceivedAndEveryReaderTakesThem) {
  struct Case {
    const char* name;
    Json value;
  };
  // The numbers probe the limits of storage: 18446744073709551615 is the largest unsigned 64-bit
  // integer and would lose digits as a floating-point number, and 1e308 lies close to the top of
  // the double range.
  const std::vector<Case> cases = {
      {"a text", "weird"},
      {"zero", 0},
      {"null", nullptr},
      {"a huge number", 1e308},
      {"the largest whole number", 18446744073709551615u},
      {"a negative number", -1},
      {"a number as text", "60"},
      {"a list", Json::array({true})},
      {"an object", Json{{"a", 1}}},
      {"true", true},
  };
  // The part of the keys that travels in a controls_changed payload; the intro, idle and ptz
  // settings are not checked there.
  const std::vector<std::string> controls = {"gesture_cursor_enabled", "gesture_click_enabled", "gesture_wave_enabled",
                                             "gesture_rotate_enabled", "body_landmarks_enabled", "body_3d_enabled",
                                             "body_3d_rtmw_enabled", "body_hand_landmarks_enabled",
                                             "body_face_landmarks_enabled"};
  ApiServer s;
  std::filesystem::create_directories(s.install.paths.user_intro);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new client for each round, because the restart further down ends the server the previous
    // one was connected to.
    GreetedWsClient live(s.port());
    Json body = Json::object();
    for (const auto& k : as_received_keys()) body[k] = c.value;
    const auto a = post_config(s, body.dump());
    ASSERT_EQ(a.status, 200u) << a.body;
    for (const auto& k : as_received_keys()) {
      // Compared as text so that a change of number type, such as 0 turning into 0.0, fails the
      // test.
      EXPECT_EQ(s.stored()[k].dump(), c.value.dump()) << k;
      EXPECT_EQ(s.saved()[k].dump(), c.value.dump()) << k;
    }
    // The live broadcast carries the switches as stored, and the metric 3D solve by its truth.
    const Json m = next_of(live, "controls_changed");
    for (const auto& k : controls) EXPECT_EQ(m["payload"][k], c.value) << k;
    EXPECT_EQ(m["payload"]["body_3d_active"], settings::json_truthy(c.value));
    // The next start comes up on them, and the pages' routes answer them as stored.
    s.restart();
    // Read after the restart, so these values have made the whole trip through the file and the
    // start-up code and are not left over in memory.
    const Json status = json_of(s.get("/api/kiosk/status"))["config"];
    for (const auto& k : as_received_keys()) EXPECT_EQ(status[k], c.value) << k;
    EXPECT_EQ(json_of(s.get("/api/intro/videos"))["selected"], c.value);
  }
}

// Every value the start refuses is refused when it is written, with the start's own reason, and
// nothing of the request is stored: the next start from the same install comes up.
TEST(KioskConfig, AStartUpModeTheStartRefusesIsRefusedWhenWrittenAndTheNextStartComesUp) {
  struct Case {
    const char* name;
    Json value;
    std::string printed;
  };
  // `printed` is the value as the error text shows it. The match is exact: neither letter case nor
  // surrounding blanks are forgiven, and a list holding a good word is still refused.
  const std::vector<Case> cases = {
      {"an unknown word", "bogus", "'bogus'"},
      {"another letter case", "Public", "'Public'"},
      {"upper case", "KIOSK", "'KIOSK'"},
      {"a blank around it", " kiosk", "' kiosk'"},
      {"the empty text", "", "''"},
      {"null", nullptr, "None"},
      {"a number", 1, "1"},
      {"true", true, "True"},
      {"a list", Json::array({"public"}), "['public']"},
      {"an object", Json{{"mode", "public"}}, "{'mode': 'public'}"},
  };
  ApiServer s;
  const Json stored_before = s.stored();
  const Json saved_before = s.saved();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Alone, and beside a value that would pass: neither is stored.
    for (Json body : {Json{{"startup_mode", c.value}}, Json{{"idle_timeout_seconds", 5}, {"startup_mode", c.value}}}) {
      const auto a = post_config(s, body.dump());
      EXPECT_EQ(a.status, 400u) << a.body;
      // The whole answer is compared, so an extra member would fail too; the list of accepted keys
      // belongs to the unknown-key refusal and must not appear here.
      EXPECT_EQ(json_of(a), (Json{{"ok", false}, {"error", "startup_mode=" + c.printed + " must be 'public' or 'kiosk'"}}));
      EXPECT_EQ(s.stored(), stored_before);
      EXPECT_EQ(s.saved(), saved_before);
    }
  }
  // A real restart from the same data folder comes up, on the mode stored before.
  s.restart();
  ASSERT_TRUE(s.server->ready());
  const auto status = s.get("/api/kiosk/status");
  ASSERT_EQ(status.status, 200u) << status.body;
  // Compared with the file's earlier value, since the file is what the new start reads.
  EXPECT_EQ(json_of(status)["config"]["startup_mode"], saved_before["startup_mode"]);
  // Both modes the start knows are stored, and the start comes up on each.
  for (const char* mode : {"public", "kiosk"}) {
    // The write has to succeed before the restart; otherwise the start would come up on the
    // previous mode and prove nothing about this one.
    ASSERT_EQ(post_config(s, Json{{"startup_mode", mode}}.dump()).status, 200u);
    EXPECT_EQ(s.saved()["startup_mode"], mode);
    s.restart();
    ASSERT_TRUE(s.server->ready()) << mode;
    EXPECT_EQ(json_of(s.get("/api/kiosk/status"))["config"]["startup_mode"], mode);
  }
}

// Sends kiosk_visual_theme with values of many types and sorts the outcomes into four groups:
// member absent, value not true, true text, and true value of another type.
TEST(KioskConfig, AThemeIdThatIsNotTrueIsTheEmptyId) {
  // The real package loader, over two copies of the shipped package.
  ApiServer s({}, [](server::ServerOptions& o) {
    // The folder path is copied into the loader, so the loader does not depend on the options
    // object that is only passed in by reference here.
    o.theme_loader = [themes = o.paths.user_themes](const std::string& id) {
      return customer::load_theme_package(themes, id);
    };
  });
  // The recursive copy below creates the package folder itself but not its missing parents.
  std::filesystem::create_directories(s.install.paths.user_themes);
  // These ids look like "no" values but are non-empty texts and so count as true. The text branch
  // below expects 200 for every true text in truth_cases(), so each of those needs a package
  // folder here; a new one added there needs one too.
  for (const char* id : {"no", "0"}) {
    std::filesystem::copy(InstallTree::source() / "defaults/data/themes/default", s.install.paths.user_themes / id,
                          std::filesystem::copy_options::recursive);
  }
  for (const auto& c : velmora::testing::truth_cases()) {
    SCOPED_TRACE(c.name);
    const auto a = post_config(s, velmora::testing::with_member(Json::object(), "kiosk_visual_theme", c).dump());
    const Json j = json_of(a);
    // No value means the member is left out of the body, which is different from sending null.
    if (!c.value) {
      EXPECT_EQ(a.status, 200u);  // nothing asked
    } else if (!c.truthy) {
      EXPECT_EQ(a.status, 422u);
      EXPECT_EQ(j["error"], "theme schema invalid: theme_id is empty");
    } else if (c.value->is_string()) {
      EXPECT_EQ(a.status, 200u) << a.body;
      EXPECT_EQ(j["theme"]["visual_theme"], *c.value);
    } else {
      EXPECT_EQ(a.status, 400u);
      EXPECT_EQ(j["error"], "kiosk_visual_theme must be a text, got " + printed(*c.value));
    }
  }
}

// The accepting side of the address rule, whose refusals are in the table of bad requests above.
TEST(KioskConfig, TheContentAddressTakesWebAddressesAndPathsOnThisServer) {
  ApiServer s;
  // The scheme may be in capitals, and percent escapes, a query, a fragment and raw UTF-8 bytes
  // (C3 A9) all pass.
  for (const char* url : {"", "/", "/ui/studio/index.html", "/user/Content/My%20Page/index.html?a=1#b",
                          "HTTPS://Example.COM/", "http://127.0.0.1:8080/x", "https://a.example/caf\xC3\xA9"}) {
    SCOPED_TRACE(url);
    const auto a = post_config(s, Json{{"kiosk_content_url", url}}.dump());
    EXPECT_EQ(a.status, 200u) << a.body;
    EXPECT_EQ(s.saved()["kiosk_content_url"], url);
  }
}

TEST(KioskConfig, ASwitchAloneBroadcastsControlsAndAnEmptyObjectNothing) {
  ApiServer s;
  GreetedWsClient live(s.port());
  // The full comparison also shows that the answer has no "theme" member unless the request set a
  // theme.
  ASSERT_EQ(json_of(post_config(s, "{}")), Json({{"ok", true}}));
  const auto a = post_config(s, R"({"gesture_cursor_enabled": false})");
  ASSERT_EQ(a.status, 200u);
  EXPECT_EQ(json_of(a), Json({{"ok", true}}));
  std::vector<std::string> seen;
  const Json m = next_of(live, "controls_changed", &seen);
  EXPECT_EQ(seen.size(), 1u);  // the empty write sent nothing before it
  EXPECT_EQ(m["payload"]["gesture_cursor_enabled"], false);
  EXPECT_EQ(s.saved()["gesture_cursor_enabled"], false);
}

// Contrast with the "[1]" case above: that body parses and gets a JSON refusal with 400, while a
// body that cannot be parsed gets this plain-text 500.
TEST(KioskConfig, ABodyThatIsNotJsonEndsWithTheGeneric500AndChangesNothing) {
  ApiServer s;
  const Json before = s.stored();
  const Json saved_before = s.saved();
  for (const char* body : {"", "{\"gesture_cursor_enabled\": false"}) {
    SCOPED_TRACE(body);
    const auto a = post_config(s, body);
    EXPECT_EQ(a.status, 500u);
    EXPECT_EQ(a.body, "500 Internal Server Error\n\nServer got itself in trouble");
  }
  EXPECT_EQ(s.stored(), before);
  EXPECT_EQ(s.saved(), saved_before);
}

TEST(KioskConfig, ContentAddressReappliesTheSpoutOutputOnce) {
  // The server owns the output object, so the test cannot reach it afterwards; the count and the
  // last address are written through pointers to the test's own variables instead.
  struct CountingSpout : server::SpoutOutput {
    std::atomic<int>* applies;
    std::string* url;
    explicit CountingSpout(std::atomic<int>* a, std::string* u) : applies(a), url(u) {}
    void apply(bool, const std::string& u, const std::string&, std::int64_t) override {
      *url = u;
      // Counted after the address is written: a thread that sees the new atomic count also sees
      // the address that belongs to it.
      ++*applies;
    }
  };
  // Both variables are declared before the server and so are destroyed after it; the output may
  // write to them as long as the server lives.
  std::atomic<int> applies{0};
  std::string url;
  ApiServer s({}, [&](server::ServerOptions& o) {
    o.spout_factory = [&] { return std::make_unique<CountingSpout>(&applies, &url); };
  });
  // The start-up road applies the output once, after its window openings: wait for that one.
  ASSERT_TRUE(eventually([&] { return applies > 0; }));
  // Later checks use the difference from this count, so the start-up call does not mix with those
  // caused by requests.
  const int at_start = applies;
  ASSERT_EQ(at_start, 1);
  ASSERT_EQ(post_config(s, R"({"content_url": "/a", "kiosk_content_url": "/B b"})").status, 200u);
  // Two address keys in one request still lead to a single apply.
  EXPECT_EQ(applies - at_start, 1);
  // "/B b" arrives percent-encoded: the slash becomes %2F and the blank %20, giving %2FB%20b. It
  // also shows that kiosk_content_url wins over the "/a" sent beside it.
  EXPECT_NE(url.find("content_url=%2FB%20b"), std::string::npos) << url;
  ASSERT_EQ(post_config(s, R"({"cursor_scale": 1.5})").status, 200u);
  // A setting that has nothing to do with the address must not reapply the output.
  EXPECT_EQ(applies - at_start, 1);
}

// Makes the disk write fail while the server runs, then repairs the folder and checks what stayed
// in memory, in the file and on the live channel.
TEST(KioskConfig, AFailedSaveAnswersTheGeneric500AndLeavesTheValuesRunningUnsaved) {
  ApiServer s;
  const Json before = s.stored();
  // The operator file's folder becomes a plain file: the atomic write cannot make its temp file.
  const std::filesystem::path folder = std::filesystem::path(s.ctx().cfg->config_path()).parent_path();
  // A sibling name under the same parent, so the rename moves the folder with its contents and can
  // be undone the same way.
  const std::filesystem::path moved = folder.string() + ".away";
  std::filesystem::rename(folder, moved);
  { std::ofstream(folder) << "not a folder"; }
  GreetedWsClient live(s.port());
  const auto a = post_config(s, R"({"gesture_cursor_enabled": false, "ptz_default_zoom": 180})");
  EXPECT_EQ(a.status, 500u);
  EXPECT_EQ(a.body, "500 Internal Server Error\n\nServer got itself in trouble");
  // The new values are in force although the answer was 500: memory is changed before the save and
  // stays changed.
  EXPECT_EQ(s.stored()["gesture_cursor_enabled"], false);
  EXPECT_EQ(s.stored()["ptz_default_zoom"], 180);
  // The order matters: the plain file must go before the folder can take its name back, and
  // saved() needs the folder in place to read the operator file.
  std::filesystem::remove(folder);
  std::filesystem::rename(moved, folder);
  EXPECT_EQ(s.saved(), before);
  // Nothing was broadcast for the failed write: the next switch message is the next write's,
  // and it carries the unsaved value as running.
  ASSERT_EQ(post_config(s, R"({"gesture_click_enabled": false})").status, 200u);
  const Json m = next_of(live, "controls_changed");
  EXPECT_EQ(m["payload"]["gesture_cursor_enabled"], false);
  EXPECT_EQ(m["payload"]["gesture_click_enabled"], false);
}

// The counterpart of the refused "rtmw" case above: the same value passes once the probe reports
// that the backend runs.
TEST(KioskConfig, RtmwIsAcceptedWhereTheProbeSaysItRuns) {
  ApiServer s;
  // The server is already running, so the probe is swapped through on_loop and not directly from
  // the test's thread. Its pair holds whether the backend runs and a text to go with that.
  s.server->on_loop([&] {
    s.ctx().status.probe = [] { return std::make_pair(true, std::string("ok")); };
    return 0;
  });
  ASSERT_EQ(post_config(s, R"({"body_backend": "rtmw"})").status, 200u);
  EXPECT_EQ(s.saved()["body_backend"], "rtmw");
}

}  // namespace
}  // namespace velmora::api::testing
