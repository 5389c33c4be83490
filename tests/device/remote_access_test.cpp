// The remote-access gate on the real server: who counts as the device, what a remote browser
// gets with the switch off and on, logins with their limits, sessions, and the connections of
// remote browsers closed when access is taken away.
#include <gtest/gtest.h>

#include "device_server.h"
#include "support/log_capture.h"

namespace velmora::device::testing {
namespace {

using http::verb;

const std::string REMOTE = "127.0.0.2";

class Gate : public ::testing::Test {
 protected:
  void SetUp() override {
    install.edit_settings([](Json& s) { s["auth"]["rate_limit_seconds"] = 2; });
    server = std::make_unique<DeviceServer>(install);
  }
  unsigned short port() { return server->port(); }
  Answer local(Req r) { return request(port(), r); }
  Answer remote(Req r) {
    r.from = REMOTE;
    return request(port(), r);
  }
  void toggle(bool on) { ASSERT_EQ(local({verb::post, "/api/auth/remote_toggle", on ? R"({"enabled": true})" : R"({"enabled": false})"}).status, 200u); }
  // Logs a remote browser in and gives its cookie ("name=token").
  std::string login_remote() {
    const auto a = remote({verb::post, "/api/auth/login", Json{{"code", server->gate().access_code()}}.dump()});
    EXPECT_EQ(a.status, 200u) << a.body;
    server->clock = server->clock + 10;  // out of the rate-limit window for the next login
    return cookie_pair(a);
  }

  Install install;
  std::unique_ptr<DeviceServer> server;
};

TEST_F(Gate, OnlyTheDevicesOwnPagesCountAsLocal) {
  const std::string own = "127.0.0.1:" + std::to_string(port());
  struct Case {
    const char* name;
    std::string from;
    HeaderList headers;
    bool local;
  };
  const std::vector<Case> cases = {
      {"own page", "127.0.0.1", {{"Host", own}, {"Origin", "http://" + own}}, true},
      {"no origin", "127.0.0.1", {{"Host", "localhost:" + std::to_string(port())}}, true},
      {"other site shown on the device", "127.0.0.1", {{"Host", own}, {"Origin", "https://ads.example"}}, false},
      {"sandboxed page", "127.0.0.1", {{"Host", own}, {"Origin", "null"}}, false},
      {"rebound DNS name", "127.0.0.1", {{"Host", "evil.example:" + std::to_string(port())}}, false},
      {"own origin on another port", "127.0.0.1", {{"Host", own}, {"Origin", "http://127.0.0.1:1"}}, false},
      {"other loopback address", REMOTE, {{"Host", own}}, false},
      {"forwarded header is not believed", REMOTE, {{"Host", own}, {"X-Forwarded-For", "127.0.0.1"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Req r{verb::post, "/api/auth/regenerate", "{}", c.headers, c.from};
    const auto a = request(port(), r);
    if (c.local) {
      EXPECT_EQ(a.status, 200u) << a.body;
    } else {
      // With the switch off nobody but the device gets past the gates.
      EXPECT_EQ(a.status, 403u) << a.body;
    }
  }
}

TEST_F(Gate, APageOfAnotherSiteOnTheDeviceCannotReadTheCodeOrOpenStreams) {
  const std::string own = "127.0.0.1:" + std::to_string(port());
  for (const char* path : {"/api/auth/status", "/ws", "/api/camera/setup/mjpeg"}) {
    SCOPED_TRACE(path);
    const auto a = local({verb::get, path, "", {{"Host", own}, {"Origin", "https://ads.example"}}});
    EXPECT_EQ(a.status, 403u);
    EXPECT_EQ(a.json(), Json({{"error", "Remote access is turned off on the device"}}));
  }
}

TEST_F(Gate, SwitchOffRefusesEveryRemotePathAtOnce) {
  for (const char* path : {"/ui/login.html", "/api/auth/status", "/kiosk", "/ws", "/nowhere"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(remote({verb::get, path}).status, 403u);
  }
  EXPECT_EQ(remote({verb::post, "/api/auth/login", R"({"code":"X"})"}).json(),
            Json({{"error", "Remote access is turned off on the device"}}));
  EXPECT_EQ(local({verb::get, "/kiosk"}).status, 200u);
}

// A form post to a JSON route hears from the remote-access gate first: switched off, then not
// logged in; only a caller the gate lets through is told about the body's content type.
TEST_F(Gate, TheGateAnswersAFormPostBeforeItsContentTypeIsLookedAt) {
  const Req form{verb::post, "/api/auth/logout", "a=1", {{"Content-Type", "application/x-www-form-urlencoded"}}};
  auto a = remote(form);
  EXPECT_EQ(a.status, 403u);
  EXPECT_EQ(a.json(), Json({{"error", "Remote access is turned off on the device"}}));
  toggle(true);
  a = remote(form);
  EXPECT_EQ(a.status, 401u);
  EXPECT_EQ(a.json(), Json({{"error", "unauthorized"}}));
  Req logged_in = form;
  logged_in.headers.push_back({"Cookie", login_remote()});
  a = remote(logged_in);
  EXPECT_EQ(a.status, 403u);
  EXPECT_EQ(a.json()["error"], "Refused: the body must be sent as application/json, not "
                               "'application/x-www-form-urlencoded'");
}

TEST_F(Gate, SwitchOnAsksRemoteBrowsersForTheCode) {
  toggle(true);
  struct Case {
    const char* name;
    verb method;
    std::string path;
    std::string accept;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"page", verb::get, "/kiosk", "text/html,application/xhtml+xml", 302},
      {"page by HEAD", verb::head, "/kiosk", "text/html", 401},
      {"script", verb::get, "/kiosk", "*/*", 401},
      {"live channel handshake", verb::get, "/ws", "", 401},
      {"picture stream", verb::get, "/api/camera/setup/mjpeg", "", 401},
      {"trailing slash is not public", verb::get, "/api/auth/status/", "", 401},
      {"login page with a query", verb::get, "/ui/login.html?next=1", "text/html", 404},  // no static folder here
      {"status", verb::get, "/api/auth/status", "", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Req r{c.method, c.path};
    if (!c.accept.empty()) r.headers.push_back({"Accept", c.accept});
    const auto a = remote(r);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 302) {
      EXPECT_EQ(a.header(http::field::location), "/ui/login.html");
    }
    if (c.status == 401 && c.method == verb::get) {
      EXPECT_EQ(a.json(), Json({{"error", "unauthorized"}}));
    }
  }
  const auto status = remote({verb::get, "/api/auth/status"}).json();
  EXPECT_EQ(status.dump(),
            R"({"authenticated":false,"is_local":false,"remote_enabled":true,"access_code":null,"lan_ip":null})");
}

TEST_F(Gate, LoginGivesAStrictHttpOnlySessionAndTheDeviceKeepsTheCode) {
  toggle(true);
  const std::string code = server->gate().access_code();
  EXPECT_GE(code.size(), MIN_CODE_LENGTH);
  Answer a = remote({verb::post, "/api/auth/login", Json{{"code", "  " + code + "\n"}}.dump()});
  ASSERT_EQ(a.status, 200u);
  EXPECT_EQ(a.json(), Json({{"success", true}}));
  const std::string set_cookie = a.header(http::field::set_cookie);
  EXPECT_NE(set_cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(set_cookie.find("SameSite=Strict"), std::string::npos);
  EXPECT_NE(set_cookie.find("Max-Age=43200"), std::string::npos);
  EXPECT_EQ(set_cookie.find("Secure"), std::string::npos);
  const std::string cookie = cookie_pair(a);
  EXPECT_EQ(cookie.size(), std::string("velmora_session=").size() + 43);

  EXPECT_EQ(remote({verb::get, "/kiosk", "", {{"Cookie", "other=1; " + cookie}}}).status, 200u);
  const auto status = remote({verb::get, "/api/auth/status", "", {{"Cookie", cookie}}}).json();
  EXPECT_TRUE(status["authenticated"]);
  EXPECT_TRUE(status["access_code"].is_null());
  // Only the device may change the code or the switch, also with a session.
  for (const char* path : {"/api/auth/regenerate", "/api/auth/remote_toggle"}) {
    const auto r = remote({verb::post, path, R"({"enabled": false})", {{"Cookie", cookie}}});
    EXPECT_EQ(r.status, 403u);
    EXPECT_EQ(r.json(), Json({{"error", "Only available from the device"}}));
  }
  EXPECT_EQ(local({verb::get, "/api/auth/status"}).json()["access_code"], code);
}

TEST_F(Gate, LoginAttemptsAreLimitedPerAddress) {
  toggle(true);
  const Json right = {{"code", server->gate().access_code()}};
  // One address: a second attempt inside the window is refused even with the right code and
  // does not move the window; a malformed body opens a window too.
  EXPECT_EQ(remote({verb::post, "/api/auth/login", "not json", {{"Content-Type", "application/json"}}}).status, 400u);
  server->clock = server->clock + 1.5;
  const auto limited = remote({verb::post, "/api/auth/login", right.dump()});
  EXPECT_EQ(limited.status, 429u);
  EXPECT_EQ(limited.json(), Json({{"success", false}, {"error", "Too many attempts. Wait a moment."}}));
  server->clock = server->clock + 0.5;
  EXPECT_EQ(remote({verb::post, "/api/auth/login", right.dump()}).status, 200u);
}

// Wrong codes in a row change nothing about the window: each attempt after `rate_limit_seconds`
// is judged, and the right code gets in at the first judged attempt after any number of them.
TEST_F(Gate, WrongCodesFromAnAddressWaitTheWindowOnly) {
  toggle(true);
  const auto attempt = [&](const std::string& code) {
    return remote({verb::post, "/api/auth/login", Json{{"code", code}}.dump()}).status;
  };
  const double limit = 2;
  double t = server->clock;  // whole and half seconds only: the sums stay exact
  for (int wrong = 1; wrong <= 12; ++wrong) {
    SCOPED_TRACE(wrong);
    server->clock = t += limit;
    ASSERT_EQ(attempt("WRONG1"), 403u);
    server->clock = t + limit - 0.5;  // just short of the window: refused, and the window stays
    ASSERT_EQ(attempt(server->gate().access_code()), 429u);
  }
  server->clock = t += limit;
  EXPECT_EQ(attempt(server->gate().access_code()), 200u);
}

// An address that keeps guessing, as fast as it is let, keeps nobody else out: the right code
// from another address gets in at once, and so does a third address's first attempt.
TEST_F(Gate, OneAddressHammeringKeepsNoOtherAddressOut) {
  toggle(true);
  Req guess{verb::post, "/api/auth/login", R"({"code": "WRONG1"})"};
  guess.from = "127.0.1.1";
  int judged = 0;
  for (int i = 0; i < 200; ++i) {
    server->clock = server->clock + 2.05;
    const auto status = request(port(), guess).status;
    ASSERT_TRUE(status == 403u || status == 429u) << status;
    judged += status == 403u;
  }
  EXPECT_EQ(judged, 200);
  Req right{verb::post, "/api/auth/login", Json{{"code", server->gate().access_code()}}.dump()};
  right.from = "127.0.2.1";
  EXPECT_EQ(request(port(), right).status, 200u);
  Req wrong_elsewhere{verb::post, "/api/auth/login", R"({"code": "WRONG1"})"};
  wrong_elsewhere.from = "127.0.3.1";
  EXPECT_EQ(request(port(), wrong_elsewhere).status, 403u);
  EXPECT_EQ(request(port(), guess).status, 429u);  // the guesser still waits its own window
}

// Many addresses together are judged a few attempts a second, not one each per window: of 300
// addresses guessing at one moment, LOGIN_JUDGED_BURST are judged; as time passes, attempts are
// judged at LOGIN_JUDGED_PER_SECOND. An address refused by that bound has not started its wait:
// its right code gets in at its next try once a judged attempt is let through.
TEST_F(Gate, ManyAddressesTogetherAreJudgedAFewAttemptsASecond) {
  toggle(true);
  const auto attempt = [&](int i, const std::string& code) {
    Req r{verb::post, "/api/auth/login", Json{{"code", code}}.dump()};
    r.from = "127.1." + std::to_string(i / 200) + "." + std::to_string(1 + i % 200);
    return request(port(), r).status;
  };
  const auto judged_of = [&](int first, int count) {
    int judged = 0;
    for (int i = first; i < first + count; ++i) {
      const unsigned status = attempt(i, "WRONG1");
      EXPECT_TRUE(status == 403u || status == 429u) << status;
      judged += status == 403u;
    }
    return judged;
  };
  EXPECT_EQ(judged_of(0, 300), static_cast<int>(LOGIN_JUDGED_BURST));
  server->clock = server->clock + 1;
  EXPECT_EQ(judged_of(300, 300), static_cast<int>(LOGIN_JUDGED_PER_SECOND));
  EXPECT_EQ(attempt(599, server->gate().access_code()), 429u) << "refused by the bound of all addresses";
  server->clock = server->clock + 1 / LOGIN_JUDGED_PER_SECOND;
  EXPECT_EQ(attempt(599, server->gate().access_code()), 200u) << "its wait had not started";
  // An address judged wrong waits its own window, then gets in.
  server->clock = server->clock + 2;
  EXPECT_EQ(attempt(0, server->gate().access_code()), 200u);
}

TEST_F(Gate, SessionsEndAtExpiryLogoutRegenerateAndToggle) {
  toggle(true);
  const auto kiosk = [&](const std::string& cookie) { return remote({verb::get, "/kiosk", "", {{"Cookie", cookie}}}).status; };
  std::string c = login_remote();
  server->clock = server->clock + 12 * 3600 - 11;  // 1 s before expiry (the login was 10 s ago)
  EXPECT_EQ(kiosk(c), 200u);
  server->clock = server->clock + 1;
  EXPECT_EQ(kiosk(c), 401u);

  c = login_remote();
  const auto out = remote({verb::post, "/api/auth/logout", "", {{"Cookie", c}}});
  EXPECT_EQ(out.status, 200u);
  EXPECT_NE(out.header(http::field::set_cookie).find("Max-Age=0"), std::string::npos);
  EXPECT_EQ(kiosk(c), 401u);

  c = login_remote();
  const std::string before = server->gate().access_code();
  const auto regen = local({verb::post, "/api/auth/regenerate"}).json();
  EXPECT_EQ(regen["access_code"], server->gate().access_code());
  EXPECT_EQ(kiosk(c), 401u);

  c = login_remote();
  const std::string code = server->gate().access_code();
  const auto off = local({verb::post, "/api/auth/remote_toggle", R"({"enabled": 0})"}).json();
  EXPECT_EQ(off.dump(),
            R"({"ok":true,"remote_enabled":false,"access_code":null,"lan_ip":null,"restart_required":false,"restart_message":""})");
  EXPECT_EQ(server->gate().access_code(), code);  // turning off keeps the code
  EXPECT_EQ(kiosk(c), 403u);
  const auto on = local({verb::post, "/api/auth/remote_toggle", R"({"enabled": "no"})"}).json();  // any text is on
  EXPECT_TRUE(on["restart_required"]);
  EXPECT_EQ(on["restart_message"], "Restart Velmora to open the port for other devices on this network.");
  EXPECT_NE(on["access_code"], code);
  EXPECT_EQ(kiosk(c), 401u);
  // The switch is saved in the operator file.
  EXPECT_TRUE(settings::EdgeConfig(install.paths).raw()->at("auth").at("remote_enabled").get<bool>());
}

TEST_F(Gate, TakingAccessAwayClosesTheStreamsOfRemoteBrowsers) {
  toggle(true);
  const std::string cookie = login_remote();
  // A remote live channel and a remote picture stream, and the device's own live channel.
  asio::io_context io;
  websocket::stream<tcp::socket> remote_ws(io), local_ws(io);
  connect_from(remote_ws.next_layer(), REMOTE, port());
  remote_ws.set_option(websocket::stream_base::decorator(
      [&](websocket::request_type& req) { req.set(http::field::cookie, cookie); }));
  remote_ws.handshake("127.0.0.1:" + std::to_string(port()), "/ws");
  connect_from(local_ws.next_layer(), "127.0.0.1", port());
  local_ws.handshake("127.0.0.1:" + std::to_string(port()), "/ws");
  tcp::socket stream(io);
  connect_from(stream, REMOTE, port());
  const std::string get = "GET /api/camera/setup/mjpeg HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) +
                          "\r\nCookie: " + cookie + "\r\n\r\n";
  asio::write(stream, asio::buffer(get));
  beast::flat_buffer b1, b2;
  remote_ws.read(b1);  // the greeting
  local_ws.read(b2);
  std::string head(256, '\0');
  const std::size_t n = stream.read_some(asio::buffer(head));
  EXPECT_NE(head.substr(0, n).find("200"), std::string::npos);

  EXPECT_EQ(local({verb::post, "/api/auth/remote_toggle", R"({"enabled": false})"}).status, 200u);
  beast::error_code ec;
  remote_ws.read(b1, ec);
  EXPECT_TRUE(ec) << "the remote live channel is still open";
  char sink[4096];
  for (;;) {  // whatever was in flight, then the end
    stream.read_some(asio::buffer(sink), ec);
    if (ec) break;
  }
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  // The device's own channel stays.
  local_ws.text(true);
  local_ws.write(asio::buffer(std::string(R"({"type":"subscribe","diagnostics":false})")), ec);
  EXPECT_FALSE(ec) << ec.message();
}

TEST_F(Gate, TheAccessCodeIsNeverLogged) {
  velmora::testing::LogCapture logs;
  toggle(true);
  login_remote();
  local({verb::post, "/api/auth/regenerate"});
  local({verb::post, "/api/auth/remote_toggle", R"({"enabled": true})"});
  const std::string code = server->gate().access_code();
  bool saw_login = false;
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.find(code), std::string::npos) << line;
    saw_login = saw_login || line.find("Remote login from 127.0.0.2") != std::string::npos;
  }
  EXPECT_TRUE(saw_login);
}

TEST(GateSettings, RefusesCodesThatAreTooShortOrFromATooSmallAlphabet) {
  struct Case {
    const char* name;
    Json alphabet;
    Json length;
  };
  const std::vector<Case> cases = {
      {"empty code", "ABCDEFGH", 0},
      {"short code", "ABCDEFGH", 5},
      {"one letter", "AAAA", 8},
      {"lower case", "abcdefgh", 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Install install;
    install.edit_settings([&](Json& s) {
      s["auth"]["code_alphabet"] = c.alphabet;
      s["auth"]["code_length"] = c.length;
    });
    settings::EdgeConfig cfg(install.paths);
    asio::io_context io;
    server::HttpServer http_server(io);
    EXPECT_THROW(RemoteAccessGate(cfg, http_server), ConfigError);
  }
}

}  // namespace
}  // namespace velmora::device::testing
