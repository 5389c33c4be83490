// The server under hostile and broken input, against the real server on loopback: the gate for
// other sites (Host, Origin, content type), malformed requests, bodies nobody takes, slow and
// stalled clients, bad WebSocket frames, and (in a child server process) running out of file
// descriptors.
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>

#include <cstring>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>

#include "core/text.h"
#include "platform/child_process.h"
#include "server/body_spool.h"
#include "server/request_gate.h"
#include "server/server_logging.h"
#include "server_fixture.h"
#include "support/trickler.h"

namespace velmora::server::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::AnyOf;
using ::testing::Eq;
using velmora::testing::Trickler;

class Input : public ::testing::Test {
 protected:
  void start() {
    server = std::make_unique<RunningServer>(install);
    ASSERT_TRUE(server->ready()) << "server did not come up";
  }
  unsigned short port() const { return server->port(); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port()); }
  double stored_volume() {
    return server->on_loop([&] { return (*server->ctx().cfg_raw())["audio_volume"].get<double>(); });
  }

  InstallTree install;
  std::unique_ptr<RunningServer> server;
};

// A request head plus body as a client sends it.
std::string request(const std::string& start_line, const std::vector<std::string>& headers,
                    const std::string& body = {}) {
  std::string out = start_line + "\r\n";
  for (const auto& h : headers) out += h + "\r\n";
  if (!body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return out + "\r\n" + body;
}

TEST(OwnAddress, HostsAndOriginsThatNameThisServer) {
  OwnAddress loopback{8080, false, boost::asio::ip::make_address("127.0.0.1")};
  OwnAddress everywhere{8080, true, boost::asio::ip::make_address("192.0.2.7")};
  struct Case {
    std::string host;
    bool on_loopback, on_all;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:8080", true, true},   {"localhost:8080", true, true},  {"LocalHost:8080", true, true},
      {"[::1]:8080", true, true},       {"127.0.0.1:8081", false, false}, {"127.0.0.1", false, false},
      {"localhost:", false, false},     {"localhost:80800", false, false}, {"::1:8080", false, false},
      {"evil.example:8080", false, false}, {"127.0.0.1.evil.example:8080", false, false},
      {"192.0.2.7:8080", false, true},  {"[192.0.2.7]:8080", false, false}, {"", false, false},
      {"localhost:8080 ", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(is_own_host(c.host, loopback), c.on_loopback);
    EXPECT_EQ(is_own_host(c.host, everywhere), c.on_all);
    EXPECT_EQ(is_own_origin("http://" + c.host, loopback), c.on_loopback);
  }
  for (const char* origin : {"null", "https://127.0.0.1:8080", "http://127.0.0.1:8080/", "http://x@127.0.0.1:8080",
                             "127.0.0.1:8080", "http://"}) {
    SCOPED_TRACE(origin);
    EXPECT_FALSE(is_own_origin(origin, loopback));
  }
  EXPECT_TRUE(is_own_origin("HTTP://localhost:8080", loopback));
}

TEST_F(Input, OtherSitesCannotChangeSettingsOrOpenTheLiveChannel) {
  start();
  const std::string ws_headers = "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==";
  const std::string json = "Content-Type: application/json";
  struct Case {
    std::string name, bytes;
    unsigned status;
  };
  const std::string volume = R"({"audio_volume": 0.25})";
  const std::vector<Case> cases = {
      {"own host", request("GET /api/status HTTP/1.1", {"Host: " + host()}), 200},
      {"localhost", request("GET /api/status HTTP/1.1", {"Host: localhost:" + std::to_string(port())}), 200},
      {"[::1]", request("GET /api/status HTTP/1.1", {"Host: [::1]:" + std::to_string(port())}), 200},
      {"rebound DNS name", request("GET /api/status HTTP/1.1", {"Host: evil.example:" + std::to_string(port())}), 403},
      {"rebound name on a 404", request("GET /nothing HTTP/1.1", {"Host: evil.example:" + std::to_string(port())}), 403},
      {"no port", request("GET /api/status HTTP/1.1", {"Host: 127.0.0.1"}), 403},
      {"no Host", request("GET /api/status HTTP/1.0", {}), 403},
      // A page of another site is not the device, also when it runs in the device's browser.
      {"a read with a foreign Origin", request("GET /api/status HTTP/1.1", {"Host: " + host(), "Origin: http://evil.example"}), 403},
      {"write from another site",
       request("POST /api/audio/settings HTTP/1.1", {"Host: " + host(), json, "Origin: http://evil.example"}, volume), 403},
      {"write from a sandboxed page",
       request("POST /api/audio/settings HTTP/1.1", {"Host: " + host(), json, "Origin: null"}, volume), 403},
      {"write from another port of this machine",
       request("POST /api/audio/settings HTTP/1.1", {"Host: " + host(), json, "Origin: http://127.0.0.1:1"}, volume), 403},
      {"a form post as text/plain",
       request("POST /api/audio/settings HTTP/1.1", {"Host: " + host(), "Content-Type: text/plain"}, volume), 403},
      {"a form post urlencoded",
       request("POST /api/audio/settings HTTP/1.1", {"Host: " + host(), "Content-Type: application/x-www-form-urlencoded"},
               volume), 403},
      {"no content type", request("POST /api/audio/settings HTTP/1.1", {"Host: " + host()}, volume), 403},
      {"a stand-in route's write from another site",
       request("POST /api/ptz/home HTTP/1.1", {"Host: " + host(), "Origin: http://evil.example", "Content-Length: 0"}), 403},
      {"live channel from another site",
       request("GET /ws HTTP/1.1", {"Host: " + host(), "Origin: http://evil.example", ws_headers}), 403},
      {"live channel from the own origin",
       request("GET /ws HTTP/1.1", {"Host: " + host(), "Origin: http://" + host(), ws_headers}), 101},
  };
  const double before = stored_volume();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RawAnswer a = c.status == 101 ? RawAnswer{} : raw_request(port(), c.bytes);
    if (c.status == 101) {
      // The upgrade answer has no body: read only its head.
      asio::io_context io;
      tcp::socket s(io);
      http::response<http::empty_body> res;
      run_step(io, [&]() -> asio::awaitable<void> {
        co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()), asio::use_awaitable);
        co_await asio::async_write(s, asio::buffer(c.bytes), asio::use_awaitable);
        beast::flat_buffer buf;
        co_await http::async_read(s, buf, res, asio::use_awaitable);
      });
      EXPECT_EQ(res.result_int(), 101u);
      continue;
    }
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 403) {
      const Json body = Json::parse(a.body);
      EXPECT_THAT(body["error"].get<std::string>(),
                  AnyOf(HasSubstr("Refused"), Eq("Remote access is turned off on the device")));
    }
  }
  EXPECT_EQ(stored_volume(), before) << "a refused write changed the settings";

  // The own pages' writes pass, with or without an Origin, JSON with a charset too.
  for (const std::string& origin : {std::string("Origin: http://") + host(), std::string("X-None: 1")}) {
    SCOPED_TRACE(origin);
    const RawAnswer a = raw_request(port(), request("POST /api/audio/settings HTTP/1.1",
                                                    {"Host: " + host(), "Content-Type: application/json; charset=utf-8",
                                                     origin, "Connection: close"},
                                                    volume));
    EXPECT_EQ(a.status, 200u) << a.body;
  }
  EXPECT_EQ(stored_volume(), 0.25);
}

TEST_F(Input, MalformedRequestsAreAnsweredAndClosed) {
  start();
  const std::string h = "Host: " + host();
  const std::string json_post = "POST /api/audio/settings HTTP/1.1\r\n" + h + "\r\nContent-Type: application/json\r\n";
  struct Case {
    std::string name, bytes;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"bad request line", "GARBAGE\r\n\r\n", 400},
      {"bad version", "GET /api/status HTTP/9.x\r\n" + h + "\r\n\r\n", 400},
      {"space in the target", "GET /api/ status HTTP/1.1\r\n" + h + "\r\n\r\n", 400},
      {"header without a colon", "GET /api/status HTTP/1.1\r\n" + h + "\r\nNo colon here\r\n\r\n", 400},
      {"NUL in a header", "GET /api/status HTTP/1.1\r\n" + h + "\r\n" + std::string("X-A: a\0b\r\n\r\n", 12), 400},
      {"bad chunk size", json_post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n", 400},
      {"two lengths that disagree", json_post + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}", 400},
      {"length and chunked", json_post + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 400},
      {"length not a number", json_post + "Content-Length: two\r\n\r\n{}", 400},
      {"head above the limit",
       "GET /api/status HTTP/1.1\r\n" + h + "\r\nX-Big: " + std::string(MAX_REQUEST_HEAD_BYTES, 'a') + "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RawAnswer a = raw_request(port(), c.bytes);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_TRUE(a.closed);
    EXPECT_EQ(a.header(http::field::connection), "close");
  }
  EXPECT_EQ(http_get(port(), "/api/status").status, 200u);
}

TEST_F(Input, BodiesAreReadOnlyByRoutesThatTakeThemUpToTheirLimit) {
  start();
  const std::string h = "Host: " + host();
  // A body announced to a route that takes none is never waited for: the answer comes at once
  // and the connection closes (the 64 MiB are never sent).
  for (const std::string target : {"/no/such/route", "/api/status"}) {
    SCOPED_TRACE(target);
    const std::string verb = target == "/api/status" ? "GET " : "POST ";
    const RawAnswer a = raw_request(port(), verb + target + " HTTP/1.1\r\n" + h + "\r\nContent-Length: " +
                                                std::to_string(MAX_REQUEST_BODY_BYTES) + "\r\n\r\nxyz");
    EXPECT_EQ(a.status, target == "/api/status" ? 200u : 404u);
    EXPECT_TRUE(a.closed);
  }
  // A JSON route refuses a body that reaches the limit, announced or chunked.
  const std::string big(MAX_REQUEST_BODY_BYTES, ' ');
  const std::string json_post = "POST /api/audio/settings HTTP/1.1\r\n" + h + "\r\nContent-Type: application/json\r\n";
  RawAnswer a = raw_request(port(), json_post + "Content-Length: " + std::to_string(big.size()) + "\r\n\r\n");
  EXPECT_EQ(a.status, 413u);
  std::ostringstream hex;
  hex << std::hex << big.size();
  a = raw_request(port(), json_post + "Transfer-Encoding: chunked\r\n\r\n" + hex.str() + "\r\n" + big + "\r\n0\r\n\r\n");
  EXPECT_EQ(a.status, 413u);
  EXPECT_TRUE(a.closed);
  // Within the limit, chunked coding is read like any body.
  a = raw_request(port(), json_post + "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n");
  EXPECT_EQ(a.status, 200u) << a.body;
}

// Of the transfer codings the server decodes only chunked, and only as the one coding of a
// body. Any other list leaves the end of the body in doubt (a last coding that is not chunked, a
// coding it does not decode, chunked twice, none at all, a length beside it, chunked in
// HTTP/1.0): such a request is answered 400 and its connection closed, so that no byte of its
// body is ever read as a request of its own.
TEST_F(Input, ATransferCodingOtherThanChunkedAloneIsRefusedAndClosed) {
  start();
  const auto post = [&](const std::vector<std::string>& fields, const std::string& version) {
    std::string out = "POST /api/audio/settings HTTP/" + version + "\r\nHost: " + host() +
                      "\r\nContent-Type: application/json\r\n";
    for (const auto& f : fields) out += f + "\r\n";
    return out + "\r\n2\r\n{}\r\n0\r\n\r\n";
  };
  struct Case {
    std::string name;
    std::vector<std::string> fields;
    std::vector<unsigned> answers;
    std::string version = "1.1";
  };
  const std::vector<Case> cases = {
      {"chunked", {"Transfer-Encoding: chunked"}, {200}},
      {"in capitals, with blanks around", {"Transfer-Encoding:  \tCHUNKED \t"}, {200}},
      {"chunked, identity", {"Transfer-Encoding: chunked, identity"}, {400}},
      {"gzip, chunked", {"Transfer-Encoding: gzip, chunked"}, {400}},
      {"chunked, chunked", {"Transfer-Encoding: chunked, chunked"}, {400}},
      {"identity", {"Transfer-Encoding: identity"}, {400}},
      {"empty", {"Transfer-Encoding: "}, {400}},
      {"chunked with a parameter", {"Transfer-Encoding: chunked;q=1"}, {400}},
      {"two fields, gzip then chunked", {"Transfer-Encoding: gzip", "Transfer-Encoding: chunked"}, {400}},
      {"two fields, chunked twice", {"Transfer-Encoding: chunked", "Transfer-Encoding: chunked"}, {400}},
      {"chunked with a length", {"Transfer-Encoding: chunked", "Content-Length: 12"}, {400}},
      {"a length, then chunked", {"Content-Length: 12", "Transfer-Encoding: chunked"}, {400}},
      {"identity with a length", {"Transfer-Encoding: identity", "Content-Length: 0"}, {400}},
      {"gzip, chunked with a length", {"Transfer-Encoding: gzip, chunked", "Content-Length: 12"}, {400}},
      {"chunked in HTTP/1.0", {"Transfer-Encoding: chunked"}, {400}, "1.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(every_answer(port(), post(c.fields, c.version)), c.answers);
  }
  // A body that is a whole request of its own, to a route that reads no body: one answer.
  const std::string smuggled = "GET /api/version HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
  EXPECT_EQ(every_answer(port(), "POST /api/ptz/home HTTP/1.1\r\nHost: " + host() +
                                     "\r\nTransfer-Encoding: chunked, identity\r\n\r\n" + smuggled),
            std::vector<unsigned>{400});
  const RawAnswer a = raw_request(port(), post({"Transfer-Encoding: gzip, chunked"}, "1.1"));
  EXPECT_EQ(a.header(http::field::connection), "close");
  EXPECT_THAT(a.body, HasSubstr("chunked"));
}

// A client that sends `Expect: 100-continue` waits for the server's word before it sends the
// body: 100 once the server is about to read it, or at once the final answer when the head
// alone refuses the request (a length beyond the route's bound, another site, a route that
// reads no body). An HTTP/1.0 client gets no 100.
TEST_F(Input, AClientThatAsksToContinueGetsTheWordOrTheFinalAnswerAtOnce) {
  start();
  const std::uint64_t bound =
      server->on_loop([&] { return server->ctx().app.body_rule(http::verb::post, "/api/audio/settings").limit; });
  ASSERT_GT(bound, 0u);
  const auto head = [&](const std::string& target, const std::vector<std::string>& fields) {
    std::string out = "POST " + target + " HTTP/1.1\r\nHost: " + host() +
                      "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\n";
    for (const auto& f : fields) out += f + "\r\n";
    return out + "\r\n";
  };
  struct Case {
    std::string name, head, body;
    std::vector<unsigned> answers;
  };
  const std::vector<Case> cases = {
      {"within the bound", head("/api/audio/settings", {"Content-Length: 2"}), "{}", {100, 200}},
      {"chunked", head("/api/audio/settings", {"Transfer-Encoding: chunked"}), "2\r\n{}\r\n0\r\n\r\n", {100, 200}},
      {"beyond the route's bound", head("/api/audio/settings", {"Content-Length: " + std::to_string(bound + 1)}), "",
       {413}},
      {"from another site", head("/api/audio/settings", {"Content-Length: 2", "Origin: http://evil.example"}), "{}",
       {403}},
      {"to a route that reads no body", head("/api/ptz/home", {"Content-Length: 2"}), "{}", {200}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(continue_exchange(port(), c.head, c.body), c.answers);
  }
  EXPECT_EQ(every_answer(port(), "POST /api/audio/settings HTTP/1.0\r\nHost: " + host() +
                                     "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\n"
                                     "Content-Length: 2\r\n\r\n{}"),
            std::vector<unsigned>{200});
}

// The audio settings write has no refusal of its own for a body it cannot use: the server's
// generic internal-error answer.
TEST_F(Input, BadJsonOnTheAudioSettingsWriteIsTheGenericFailure) {
  start();
  for (const std::string body : {"audio_volume=1", "[1, 2]", R"({"audio_volume": "loud"})"}) {
    SCOPED_TRACE(body);
    const auto a = http_request(port(), http::verb::post, "/api/audio/settings", body);
    EXPECT_EQ(a.status, 500u);
    EXPECT_THAT(a.body, HasSubstr("Server got itself in trouble"));
  }
}

// `{"key": [[...[1]...]]}` nested `depth` levels deep (the object counts as one).
std::string nested_body(const std::string& key, int depth) {
  return "{\"" + key + "\": " + std::string(static_cast<std::size_t>(depth - 1), '[') + "1" +
         std::string(static_cast<std::size_t>(depth - 1), ']') + "}";
}

TEST_F(Input, JsonNestedBeyondTheLimitIsRefusedOnEveryRouteAndTheServerStaysUp) {
  install.edit_settings([](Json& s) {
    s["auth"]["remote_enabled"] = true;  // the login route is open to every machine now
    s["auth"]["rate_limit_seconds"] = 0;
  });
  start();
  const std::string limit_text = "JSON nested more than " + std::to_string(MAX_JSON_DEPTH) + " levels deep";
  struct Case {
    std::string route, key;
    int depth;
    unsigned status;
    std::string error_has;
  };
  const std::vector<Case> cases = {
      // The audio settings write answers a value it cannot use with the generic failure; the
      // server's own depth limit refuses what is nested too deep to be read at all.
      {"/api/audio/settings", "audio_volume", MAX_JSON_DEPTH, 500, "Server got itself in trouble"},
      {"/api/audio/settings", "audio_volume", MAX_JSON_DEPTH + 1, 400, limit_text},
      {"/api/audio/settings", "audio_volume", 80'000, 400, limit_text},
      {"/api/kiosk/config", "cursor_scale", MAX_JSON_DEPTH, 400, "cursor_scale must be a number"},
      {"/api/kiosk/config", "cursor_scale", MAX_JSON_DEPTH + 1, 400, limit_text},
      {"/api/kiosk/config", "cursor_scale", 80'000, 400, limit_text},
      // From another machine: the code is compared (and wrong), or the body refused unparsed;
      // the open login route takes no body larger than a login needs.
      {"/api/auth/login", "code", MAX_JSON_DEPTH, 403, "Invalid access code"},
      {"/api/auth/login", "code", MAX_JSON_DEPTH + 1, 400, "Invalid request"},
      {"/api/auth/login", "code", 80'000, 413, "at most 4096 bytes are accepted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route + " at depth " + std::to_string(c.depth));
    const bool remote = c.route == "/api/auth/login";
    const std::string bytes = request("POST " + c.route + " HTTP/1.1",
                                      {"Host: " + host(), "Content-Type: application/json", "Connection: close"},
                                      nested_body(c.key, c.depth));
    const RawAnswer a = raw_request(port(), bytes, remote ? "127.0.0.2" : "127.0.0.1");
    EXPECT_EQ(a.status, c.status);
    EXPECT_THAT(a.body, HasSubstr(c.error_has));
    EXPECT_LT(a.body.size(), 64u * 1024) << "the refusal prints the whole value";
    EXPECT_EQ(http_get(port(), "/api/status").status, 200u);
  }
  // A wide value (150 KB, not deep) is quoted cut short in the refusal.
  std::string wide = "[";
  for (int i = 0; i < 50'000; ++i) wide += "11,";
  wide += "1]";
  for (const auto& [route, key] : std::vector<std::pair<std::string, std::string>>{
           {"/api/kiosk/config", "cursor_scale"}}) {
    SCOPED_TRACE(route);
    const RawAnswer a = raw_request(port(), request("POST " + route + " HTTP/1.1",
                                                    {"Host: " + host(), "Content-Type: application/json",
                                                     "Connection: close"},
                                                    "{\"" + key + "\": " + wide + "}"));
    EXPECT_EQ(a.status, 400u);
    EXPECT_THAT(a.body, HasSubstr(key + " must be a number, got [11"));
    EXPECT_THAT(a.body, HasSubstr("..."));
    EXPECT_LT(a.body.size(), 1024u);
  }
}

TEST_F(Input, SmallerInputFaultsGetTheRoutesOwnRefusal) {
  start();
  struct Case {
    std::string name, bytes;
    unsigned status;
    std::string body_has;
  };
  const std::string json_post = "Content-Type: application/json";
  const auto post = [&](const std::string& route, const std::string& body) {
    return request("POST " + route + " HTTP/1.1", {"Host: " + host(), json_post, "Connection: close"}, body);
  };
  const auto upgrade = [&](const std::string& path, const std::string& key) {
    return request("GET " + path + " HTTP/1.1", {"Host: " + host(), "Upgrade: websocket", "Connection: Upgrade",
                                                 "Sec-WebSocket-Version: 13", "Sec-WebSocket-Key: " + key});
  };
  const std::vector<Case> cases = {
      {"volume beyond a double", post("/api/audio/settings", R"({"audio_volume":1e999})"), 400, "number overflow"},
      {"cursor scale beyond a double", post("/api/kiosk/config", R"({"cursor_scale":-1e999})"), 400, "number overflow"},
      {"port beyond a double", post("/api/output/config", R"({"osc_port":1e999})"), 400, "number overflow"},
      {"host with a line break", post("/api/output/config", R"({"osc_host":"10.0.0.1\r\nX-Evil: 1"})"), 400,
       "osc_host must be a non-empty host or IP"},
      {"host of 100 KB", post("/api/output/config", "{\"vmc_host\":\"" + std::string(100'000, 'a') + "\"}"), 400,
       "vmc_host must be a non-empty host or IP"},
      {"live channel key too short", upgrade("/ws", "abc"), 400, "Sec-WebSocket-Key must be 16 bytes in base64"},
      {"live channel key of 17 bytes", upgrade("/ws", "AAAAAAAAAAAAAAAAAAAAAAA="), 400, "16 bytes in base64"},
      {"live channel key not base64", upgrade("/ws", "dGhlIHNhbXBsZSBub25j*Q=="), 400, "16 bytes in base64"},
      {"audio stream key too short", upgrade("/api/audio/stream", "abc"), 400, "16 bytes in base64"},
  };
  const double volume = stored_volume();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RawAnswer a = raw_request(port(), c.bytes);
    EXPECT_EQ(a.status, c.status);
    EXPECT_THAT(a.body, HasSubstr(c.body_has));
  }
  EXPECT_EQ(stored_volume(), volume);
  // A number beyond a double is refused in the route's own form: plain text where the route's
  // refusals are plain texts, {ok: false, error} where they are JSON.
  const struct {
    const char* route;
    const char* body;
    bool plain;
  } forms[] = {
      {"/api/ptz/zoom", R"({"zoom": 1e400})", true},
      {"/api/studio/save", R"({"kind": "scenes", "name": "a", "data": {"x": 1e400}})", true},
      {"/api/kiosk/content-presets", R"({"name": 1e400})", true},
      {"/api/output/config", R"({"osc_port": 1e400})", false},
  };
  for (const auto& f : forms) {
    SCOPED_TRACE(f.route);
    const RawAnswer a = raw_request(port(), post(f.route, f.body));
    EXPECT_EQ(a.status, 400u);
    EXPECT_THAT(a.body, HasSubstr("number overflow"));
    if (f.plain) {
      EXPECT_THAT(a.body, StartsWith("Not valid JSON"));
      EXPECT_THAT(a.header(http::field::content_type), StartsWith("text/plain"));
    } else {
      EXPECT_THAT(a.body, StartsWith(R"({"ok":false,"error":"Not valid JSON)"));
    }
  }
  // A sound key still opens the channel (only the head of the answer is read).
  asio::io_context io;
  tcp::socket ws(io);
  http::response<http::empty_body> res;
  run_step(io, [&]() -> asio::awaitable<void> {
    co_await ws.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()), asio::use_awaitable);
    const std::string bytes = upgrade("/ws", "dGhlIHNhbXBsZSBub25jZQ==");
    co_await asio::async_write(ws, asio::buffer(bytes), asio::use_awaitable);
    beast::flat_buffer buf;
    co_await http::async_read(ws, buf, res, asio::use_awaitable);
  });
  EXPECT_EQ(res.result_int(), 101u);
}

TEST_F(Input, DashboardPagesFollowNoLinkOutOfThePagesFolder) {
  install.dir.write("elsewhere/leak.html", "<head>outside</head>");
  fs::create_symlink(install.root / "elsewhere" / "leak.html", install.root / "ui" / "pages" / "leak.html");
  start();
  const auto a = http_get(port(), "/ui/pages/leak.html");
  EXPECT_EQ(a.status, 404u);
  EXPECT_EQ(a.body, "no dashboard page called 'leak'");
}

TEST_F(Input, HeadOnAPictureStreamAnswersTheHeadersOnly) {
  start();
  server->pipeline()->camera.first({'a', 'b', 'c'}, 1);
  asio::io_context io;
  beast::tcp_stream s(io);
  unsigned head_status = 0, next_status = 0;
  std::string content_type;
  run_step(io, [&]() -> asio::awaitable<void> {
    co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()), asio::use_awaitable);
    http::request<http::empty_body> head{http::verb::head, "/api/camera/mjpeg", 11};
    head.set(http::field::host, host());
    co_await http::async_write(s, head, asio::use_awaitable);
    beast::flat_buffer buf;
    http::response_parser<http::empty_body> p;
    p.skip(true);
    co_await http::async_read(s, buf, p, asio::use_awaitable);
    head_status = p.get().result_int();
    content_type = std::string(p.get()[http::field::content_type]);
    // The same connection goes on: nothing of a body stands before the next answer.
    http::request<http::empty_body> next{http::verb::get, "/api/status", 11};
    next.set(http::field::host, host());
    co_await http::async_write(s, next, asio::use_awaitable);
    http::response<http::string_body> res;
    co_await http::async_read(s, buf, res, asio::use_awaitable);
    next_status = res.result_int();
  });
  EXPECT_EQ(head_status, 200u);
  EXPECT_EQ(content_type, "multipart/x-mixed-replace; boundary=frame");
  EXPECT_EQ(next_status, 200u);
  EXPECT_FALSE(server->ctx().camera_jpeg.has_consumers()) << "a HEAD turned the producer on";
}

TEST_F(Input, APictureStreamClientThatStopsReadingIsClosedAfterTheSendLimit) {
  start();
  server->on_loop([&] {
    server->ctx().send_timeout = std::chrono::milliseconds(200);
    return 0;
  });
  asio::io_context io;
  tcp::socket s(io);
  s.open(tcp::v4());
  s.set_option(asio::socket_base::receive_buffer_size(4096));
  run_step(io, [&]() -> asio::awaitable<void> {
    co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()), asio::use_awaitable);
    const std::string req = request("GET /api/camera/mjpeg HTTP/1.1", {"Host: " + host()});
    co_await asio::async_write(s, asio::buffer(req), asio::use_awaitable);
  });
  auto p = server->pipeline();
  auto& buffer = server->ctx().camera_jpeg;
  ASSERT_TRUE(eventually([&] { return buffer.has_consumers(); }));
  // Frames far larger than the socket buffers hold; the client reads none of them.
  const std::vector<std::uint8_t> frame(1 << 20, 'j');
  std::int64_t ts = 1;
  EXPECT_TRUE(eventually([&] {
    p->camera.first(frame, ts++);
    return !buffer.has_consumers();
  })) << "the stalled stream kept its connection";
  EXPECT_EQ(http_get(port(), "/api/status").status, 200u);
}

TEST_F(Input, ManySlowClientsDoNotHoldUpTheOthers) {
  start();
  asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> slow;
  const std::string part = "GET /api/status HTTP/1.1\r\nHost: " + host() + "\r\nX-Slow: ";
  for (int i = 0; i < 300; ++i) {
    auto s = std::make_unique<tcp::socket>(io);
    s->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()));
    asio::write(*s, asio::buffer(part));
    slow.push_back(std::move(s));
  }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(http_get(port(), "/api/status").status, 200u);
  for (auto& s : slow) asio::write(*s, asio::buffer(std::string("x")));
  EXPECT_EQ(http_get(port(), "/api/status").status, 200u);
}

// Every bound of a request's framing, at it and past it, on a route of each kind: one that reads
// a JSON body whole, one that streams its body, and one that takes none. At the bound a request
// gets the route's own answer; past it, its 4xx and a closed connection; and the server answers
// the next request on a new connection (a trailer field of 64 KiB used to end the program).
TEST_F(Input, EveryFramingBoundIsAnsweredOnEveryKindOfRouteAndTheServerStaysUp) {
  start();
  const std::string h = "Host: " + host();
  struct Route {
    std::string name, head;  // the request line and fields, without the framing of a body
  };
  const std::vector<Route> routes = {
      {"whole JSON body", "POST /api/audio/settings HTTP/1.1\r\n" + h + "\r\nContent-Type: application/json\r\n"},
      {"streamed body", "POST /api/studio/upload HTTP/1.1\r\n" + h +
                            "\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"},
      {"no body", "GET /api/status HTTP/1.1\r\n" + h + "\r\n"},
  };
  const auto chunked = [](const std::string& head, const std::string& extension, const std::string& trailer) {
    return head + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n2" + extension + "\r\n{}\r\n0\r\n" +
           trailer + "\r\n";
  };
  const std::size_t bound = MAX_REQUEST_HEAD_BYTES;
  for (const auto& r : routes) {
    SCOPED_TRACE(r.name);
    const unsigned own = raw_request(port(), chunked(r.head, "", "")).status;  // the route's own answer
    ASSERT_NE(own, 0u);
    struct Case {
      std::string name, bytes;
      unsigned status;  // 0: the route's own answer
    };
    const std::string line_start = r.head.substr(0, r.head.find(' ') + 1);
    const std::string rest = r.head.substr(r.head.find(' ') + 1);
    const std::vector<Case> cases = {
        {"a long target within the head's bound", line_start + "/x" + std::string(bound / 2, 'a') + rest.substr(rest.find(' ')) + "Connection: close\r\n\r\n", 404},
        {"a target past the head's bound", line_start + "/x" + std::string(bound, 'a') + rest.substr(rest.find(' ')) + "\r\n", 431},
        {"a header field within the bound", chunked(r.head + "X-Big: " + std::string(bound / 2, 'a') + "\r\n", "", ""), 0},
        {"a header field past the bound", r.head + "X-Big: " + std::string(bound, 'a') + "\r\n\r\n", 431},
        {"a trailer field within the bound", chunked(r.head, "", "X-T: " + std::string(bound / 2, 'a') + "\r\n"), 0},
        {"a trailer field past the bound", chunked(r.head, "", "X-T: " + std::string(bound + 1, 'a') + "\r\n"), 431},
        {"a trailer field past the parser's field size", chunked(r.head, "", "X-T: " + std::string(65'535, 'a') + "\r\n"), 431},
        {"many trailer fields past the bound", chunked(r.head, "", [&] {
           std::string t;
           while (t.size() <= bound) t += "X-T: aaaaaaaaaaaaaaaa\r\n";
           return t;
         }()), 431},
        {"a chunk extension within the bound", chunked(r.head, ";e=" + std::string(bound / 2, 'a'), ""), 0},
        {"a chunk extension past the bound", chunked(r.head, ";e=" + std::string(4 * bound, 'a'), ""), 400},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // A route that takes no body leaves a chunked body unread: its trailer and chunk lines are
      // never parsed, and the route answers as it would without them.
      const bool unread = r.name == "no body" && c.bytes.find("Transfer-Encoding") != std::string::npos;
      const unsigned want = c.status == 0 || unread ? own : c.status;
      const RawAnswer a = raw_request(port(), c.bytes);
      EXPECT_EQ(a.status, want) << a.body.substr(0, 300);
      EXPECT_TRUE(a.closed);
      ASSERT_EQ(http_get(port(), "/api/status").status, 200u) << "the server did not answer after it";
    }
  }
}

// The server's own steps that can fail: a handler of the loop that throws (as a library's
// operation may inside one connection), a response hook that throws while an answer goes out,
// and a route handler that throws. Each ends at most its own connection.
TEST_F(Input, AFailureInsideOneConnectionEndsNothingElse) {
  start();
  server->on_loop([&] {
    asio::post(server->ctx().loop, [] { throw std::length_error("field value too large"); });
    return 0;
  });
  EXPECT_EQ(http_get(port(), "/api/status").status, 200u);
  server->on_loop([&] {
    server->ctx().app.add_response_hook([](const Request& req, ResponseHeader&) {
      if (req.target() == "/api/version?throw") throw std::runtime_error("a hook failed");
    });
    return 0;
  });
  const RawAnswer a = raw_request(port(), "GET /api/version?throw HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
  EXPECT_TRUE(a.closed);
  EXPECT_EQ(a.status, 0u);
  EXPECT_EQ(http_get(port(), "/api/status").status, 200u);
}

// Host and Origin name the one server the request is meant for: more than one of either is
// refused (the gate would judge the first and another part could read the second). A request
// target in absolute form is served, its authority judged as a Host would be.
TEST_F(Input, RepeatedHostOrOriginIsRefusedAndAnAbsoluteTargetIsServed) {
  start();
  const double volume = stored_volume();
  const std::string h = "Host: " + host();
  const std::string origin = "Origin: http://" + host();
  const std::string post = "POST /api/audio/settings HTTP/1.1\r\n";
  const std::string json = "Content-Type: application/json\r\nConnection: close\r\n";
  struct Case {
    std::string name, bytes;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"our Host, then another", request(post.substr(0, post.size() - 2), {h, "Host: evil.com", json.substr(0, json.size() - 2)}, R"({"audio_volume": 0.5})"), 400},
      {"two Hosts in the other order", request("GET /api/version HTTP/1.1", {"Host: evil.com", h}), 400},
      {"two Origins", request(post.substr(0, post.size() - 2), {h, origin, "Origin: http://evil.com", json.substr(0, json.size() - 2)}, R"({"audio_volume": 0.5})"), 400},
      {"an absolute target", request("GET http://" + host() + "/api/status HTTP/1.1", {h, "Connection: close"}), 200},
      {"an absolute target without a Host line", request("GET http://" + host() + "/api/status?a=1 HTTP/1.1", {"Connection: close"}), 200},
      {"an absolute target without a path", request("GET http://" + host() + " HTTP/1.1", {h, "Connection: close"}), 302},
      {"an absolute target of another site", request("GET http://evil.com/api/status HTTP/1.1", {h, "Connection: close"}), 403},
      {"an absolute target with user information", request("GET http://me@" + host() + "/api/status HTTP/1.1", {h}), 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RawAnswer a = raw_request(port(), c.bytes);
    EXPECT_EQ(a.status, c.status) << a.body.substr(0, 300);
  }
  EXPECT_EQ(stored_volume(), volume) << "a refused request changed a setting";
}

std::string trickle_head(const std::string& target, const std::string& host, std::size_t announced) {
  return "POST " + target + " HTTP/1.1\r\nHost: " + host + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(announced) + "\r\n\r\n";
}

// A body that comes slowly holds no turn nor any memory that other clients' large documents wait
// for: with one client trickling a 2 MiB body a byte at a time to each kind of whole-body route
// (the open login route among them), or two clients that announce 64 MiB each and keep sending
// 17 kB/s, another client's 1.5 MB Design Studio save is done while the slow ones still send.
TEST_F(Input, SlowBodiesHoldNoOtherClientsLargeSave) {
  fs::create_directories(install.dir.path() / "data/studio/scenes");
  start();
  // A pace so lenient that no slow client is cut off during the test.
  server->on_loop([&] {
    server->http_server().set_body_pace(BodyPace{std::chrono::minutes(10), 1});
    return 0;
  });
  Json doc = Json::object();
  doc["points"] = Json::array();
  for (int n = 0; n < 170'000; ++n) doc["points"].push_back("p" + std::to_string(n));
  const std::string save = Json{{"kind", "scenes"}, {"name", "Big"}, {"data", doc}}.dump();
  ASSERT_GT(save.size(), 1'400'000u);
  struct Case {
    std::string target;
    int clients;
    std::size_t announced, piece;
  };
  const std::vector<Case> cases = {
      {"/api/studio/save", 1, 2 << 20, 1},
      {"/api/audio/settings", 1, 2 << 20, 1},
      {"/api/studio/save", 2, MAX_REQUEST_BODY_BYTES - 1, 1700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " from " + std::to_string(c.clients) + " clients of " + std::to_string(c.announced));
    std::vector<std::unique_ptr<Trickler>> slow;
    for (int i = 0; i < c.clients; ++i) {
      slow.push_back(std::make_unique<Trickler>(port(), trickle_head(c.target, host(), c.announced),
                                                std::chrono::milliseconds(100), "127.0.0.1", c.piece));
    }
    for (auto& s : slow) ASSERT_TRUE(eventually([&] { return s->sent() >= 3 * c.piece; }));
    const HttpAnswer a = http_request(port(), http::verb::post, "/api/studio/save", save, std::chrono::seconds(60));
    EXPECT_EQ(a.status, 200u) << a.body.substr(0, 300);
    for (auto& s : slow) EXPECT_FALSE(s->answered()) << "a slow client was cut off before the save was done";
  }
}

// Every body keeps a pace: one that falls behind is answered 408 and closed, from a client that
// has logged in or not; the open login route takes only a small body, so a large one is refused
// at once, and a route behind the gate refuses a remote client that has not logged in before
// any of its body is read.
TEST_F(Input, ASlowBodyIsAnswered408AndTheOpenLoginTakesOnlyASmallOne) {
  start();
  server->on_loop([&] {
    server->http_server().set_body_pace(BodyPace{std::chrono::milliseconds(500), 1000});
    return 0;
  });
  ASSERT_EQ(http_request(port(), http::verb::post, "/api/auth/remote_toggle", R"({"enabled": true})").status, 200u);
  struct Case {
    std::string name, from, target;
    std::size_t announced;
    std::string begins;  // the answer's status line
    std::size_t burst = 0;  // body bytes sent at once before the trickle
  };
  const std::vector<Case> cases = {
      {"a settings write from this device", "127.0.0.1", "/api/audio/settings", 2 << 20, "HTTP/1.1 408"},
      {"a login from another machine", "127.0.0.2", "/api/auth/login", 200, "HTTP/1.1 408"},
      {"a large login from another machine", "127.0.0.2", "/api/auth/login", 2 << 20, "HTTP/1.1 413"},
      {"a gated route from another machine", "127.0.0.2", "/api/audio/settings", 2 << 20, "HTTP/1.1 401"},
      // 1 MB sent at once is no credit for the trickle after it (at the pace, 1,000 s of it).
      {"a body that came fast and then trickles", "127.0.0.1", "/api/studio/save", 2 << 20, "HTTP/1.1 408",
       1'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Trickler slow(port(), trickle_head(c.target, host(), c.announced) + std::string(c.burst, ' '),
                  std::chrono::milliseconds(100), c.from);
    ASSERT_TRUE(eventually([&] { return slow.answered(); }, std::chrono::seconds(c.burst ? 30 : 60)));
    const std::string answer = slow.answer();
    EXPECT_EQ(answer.rfind(c.begins, 0), 0u) << answer.substr(0, 300);
    if (c.begins == "HTTP/1.1 408") {
      EXPECT_NE(answer.find("The request body came too slowly"), std::string::npos) << answer;
    }
  }
  EXPECT_EQ(http_get(port(), "/api/status").status, 200u);
}

// Open descriptors of this process (the server runs on a loop thread of it).
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}
std::string descriptor_list() {
  std::string out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    out += e.path().filename().string() + "=" + std::filesystem::read_symlink(e.path(), ec).string() + " ";
  }
  return out;
}

TEST_F(Input, ConnectionsResetAtEveryStageLeakNothing) {
  start();
  const std::string h = "Host: " + host();
  // Six places a client can vanish: before sending, inside the head, after a whole request,
  // inside a body, after a WebSocket upgrade, and while a picture stream sends.
  const std::vector<std::string> sends = {
      "",
      "GET /api/status HTTP/1.1\r\n" + h + "\r\nX-Part",
      "GET /api/status HTTP/1.1\r\n" + h + "\r\n\r\n",
      "POST /api/audio/settings HTTP/1.1\r\n" + h + "\r\nContent-Type: application/json\r\nContent-Length: 50\r\n\r\n{\"audio",
      "GET /ws HTTP/1.1\r\n" + h + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
      "GET /api/camera/setup/mjpeg HTTP/1.1\r\n" + h + "\r\n\r\n",
  };
  ASSERT_EQ(http_get(port(), "/api/status").status, 200u);
  {
    // The live channel's own loop makes its descriptors with its first connection.
    GreetedWsClient first(port());
    first.close();
  }
  ASSERT_TRUE(eventually([&] { return server->ctx().hub->client_count() == 0; }));
  const std::size_t before = open_descriptors();
  {
    asio::io_context io;  // its own descriptors are gone again when the count is compared
    for (int i = 0; i < 2000; ++i) {
      tcp::socket s(io);
      s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()));
      const std::string& bytes = sends[static_cast<std::size_t>(i) % sends.size()];
      if (!bytes.empty()) asio::write(s, asio::buffer(bytes));
      // A reset, not an orderly close: the server sees the connection fail mid-step.
      s.set_option(asio::socket_base::linger(true, 0));
      s.close();
    }
  }
  EXPECT_TRUE(eventually([&] { return open_descriptors() <= before; }))
      << open_descriptors() << " descriptors open, " << before << " before: " << descriptor_list();
  EXPECT_EQ(http_get(port(), "/api/status").status, 200u);
}

// The descriptors of this process that are sockets, and those that are files in `folder`.
std::size_t open_sockets() {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    if (fs::read_symlink(e.path(), ec).string().rfind("socket:", 0) == 0) ++n;
  }
  return n;
}
std::size_t open_files_in(const fs::path& folder) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    if (fs::read_symlink(e.path(), ec).string().rfind(folder.string() + "/", 0) == 0) ++n;
  }
  return n;
}

// Clients that hang up part-way through their bodies while two others keep sending 64 MiB bodies
// give back their connections and their bodies' files: none of them waits behind the slow ones.
TEST_F(Input, ClientsThatHangUpBesideTwoSlowLargeBodiesGiveBackWhatTheyHeld) {
  start();
  server->on_loop([&] {
    server->http_server().set_body_pace(BodyPace{std::chrono::minutes(10), 1});
    return 0;
  });
  const fs::path bodies = install.dir.path() / "data/request_bodies";
  Trickler first(port(), trickle_head("/api/studio/save", host(), MAX_REQUEST_BODY_BYTES - 1),
                 std::chrono::milliseconds(5000), "127.0.0.1", 85'000);
  Trickler second(port(), trickle_head("/api/studio/save", host(), MAX_REQUEST_BODY_BYTES - 1),
                  std::chrono::milliseconds(5000), "127.0.0.1", 85'000);
  ASSERT_EQ(http_get(port(), "/api/status").status, 200u);
  const std::size_t sockets = open_sockets();
  {
    asio::io_context io;
    std::vector<tcp::socket> leaving;
    for (int i = 0; i < 40; ++i) {
      leaving.emplace_back(io);
      leaving.back().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()));
      asio::write(leaving.back(), asio::buffer(trickle_head("/api/studio/save", host(), 2 << 20) +
                                               std::string(100'000, ' ')));
    }
  }
  EXPECT_TRUE(eventually([&] { return open_sockets() <= sockets; }))
      << open_sockets() << " sockets open, " << sockets << " before: " << descriptor_list();
  EXPECT_TRUE(eventually([&] { return open_files_in(bodies) <= 2; })) << descriptor_list();
  EXPECT_FALSE(first.answered());
  EXPECT_FALSE(second.answered());
  EXPECT_EQ(http_get(port(), "/api/status").status, 200u);
}

// The bound of a request head counts its bytes up to the empty line, however the client splits
// them into writes: all in one, a byte at a time, or seven at a time.
TEST_F(Input, TheHeadsBoundIsTheSameHoweverTheHeadIsSplit) {
  start();
  const auto head_of = [&](std::size_t size) {
    std::string h = "GET /api/status HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\nX-Pad: ";
    h += std::string(size - h.size() - 4, 'a');
    return h + "\r\n\r\n";
  };
  const std::size_t bound = MAX_REQUEST_HEAD_BYTES;
  for (const std::size_t size : {bound - 1, bound, bound + 1, bound + 68}) {
    for (const std::size_t write : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
      SCOPED_TRACE(std::to_string(size) + " bytes in writes of " + (write ? std::to_string(write) : "all"));
      const std::string head = head_of(size);
      ASSERT_EQ(head.size(), size);
      asio::io_context io;
      tcp::socket s(io);
      s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()));
      s.set_option(tcp::no_delay(true));
      const std::size_t step = write ? write : head.size();
      boost::system::error_code ec;
      for (std::size_t at = 0; at < head.size() && !ec; at += step) {
        asio::write(s, asio::buffer(head.data() + at, std::min(step, head.size() - at)), ec);
      }
      timeval limit{30, 0};
      ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      std::string answer;
      char buf[4096];
      for (;;) {
        const std::size_t n = s.read_some(asio::buffer(buf), ec);
        if (ec) break;
        answer.append(buf, n);
      }
      const std::string want = size <= bound ? "HTTP/1.1 200" : "HTTP/1.1 431";
      EXPECT_EQ(answer.substr(0, want.size()), want) << answer.substr(0, 300);
    }
  }
}

// A body that finds the disk full is refused 507 with a text that says so, and nothing of it
// stays: no file in the bodies' folder, no space taken, no descriptor open. The server serves on.
TEST_F(Input, ABodyThatFindsTheDiskFullIsRefusedAndLeavesNothing) {
  const fs::path bodies = install.dir.path() / "data/request_bodies";
  fs::create_directories(bodies);
  fs::create_directories(install.dir.path() / "data/studio/scenes");
  if (::mount("velmora-test", bodies.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "a small file system of the test's own cannot be mounted here: " << std::strerror(errno);
  }
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{bodies};
  start();
  const auto save_of = [](std::size_t bytes) {
    return Json{{"kind", "scenes"}, {"name", "Full"}, {"data", {{"text", std::string(bytes, 'a')}}}}.dump();
  };
  const HttpAnswer full = http_request(port(), http::verb::post, "/api/studio/save", save_of(3 << 20));
  EXPECT_EQ(full.status, 507u);
  EXPECT_THAT(full.body, HasSubstr("no room left to receive the request body")) << full.body;
  const auto used = [&] {
    struct statvfs st {};
    ::statvfs(bodies.c_str(), &st);
    return st.f_blocks - st.f_bfree;
  };
  EXPECT_TRUE(eventually([&] { return used() == 0 && open_files_in(bodies) == 0; })) << descriptor_list();
  EXPECT_TRUE(fs::is_empty(bodies));
  EXPECT_EQ(http_request(port(), http::verb::post, "/api/studio/save", save_of(300'000)).status, 200u);
}

// One WebSocket frame as a client sends it (masked unless told not to).
std::string frame(std::uint8_t first, const std::string& payload, bool masked = true,
                  std::optional<std::uint64_t> claimed_length = {}) {
  std::string out(1, static_cast<char>(first));
  const std::uint64_t n = claimed_length.value_or(payload.size());
  const char mask_bit = masked ? '\x80' : '\0';
  if (n < 126) {
    out.push_back(static_cast<char>(mask_bit | static_cast<char>(n)));
  } else {
    out.push_back(static_cast<char>(mask_bit | 127));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  }
  const char key[4] = {0x11, 0x22, 0x33, 0x44};
  if (masked) out.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(masked ? payload[i] ^ key[i % 4] : payload[i]);
  return out;
}

TEST_F(Input, BadWebSocketFramesGetTheRightCloseCode) {
  start();
  struct Case {
    std::string name, bytes;
    unsigned code;
  };
  const std::vector<Case> cases = {
      {"unmasked frame", frame(0x81, "{}", false), 1002},
      {"reserved opcode", frame(0x83, "x"), 1002},
      {"reserved bit", frame(0xC1, "x"), 1002},
      {"text that is not UTF-8", frame(0x81, "\xff\xfe"), 1007},
      {"message above the limit", frame(0x82, "", true, 2u << 20), 1009},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    tcp::socket s(io);
    unsigned code = 0;
    run_step(io, [&]() -> asio::awaitable<void> {
      co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()), asio::use_awaitable);
      const std::string hs = request("GET /ws HTTP/1.1", {"Host: " + host(), "Upgrade: websocket", "Connection: Upgrade",
                                                          "Sec-WebSocket-Version: 13",
                                                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="});
      co_await asio::async_write(s, asio::buffer(hs), asio::use_awaitable);
      std::string in;
      co_await asio::async_read_until(s, asio::dynamic_buffer(in), "\r\n\r\n", asio::use_awaitable);
      in.erase(0, in.find("\r\n\r\n") + 4);
      co_await asio::async_write(s, asio::buffer(c.bytes), asio::use_awaitable);
      // Server frames until the close frame: skip the greeting.
      beast::error_code ec;
      for (;;) {
        while (in.size() < 2) {
          char b[4096];
          const std::size_t n = co_await s.async_read_some(asio::buffer(b), asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return;
          in.append(b, n);
        }
        std::size_t len = static_cast<unsigned char>(in[1]) & 0x7f, at = 2;
        if (len == 126) {
          while (in.size() < 4) {
            char b[4096];
            const std::size_t n = co_await s.async_read_some(asio::buffer(b), asio::use_awaitable);
            in.append(b, n);
          }
          len = (static_cast<unsigned char>(in[2]) << 8) | static_cast<unsigned char>(in[3]);
          at = 4;
        }
        while (in.size() < at + len) {
          char b[4096];
          const std::size_t n = co_await s.async_read_some(asio::buffer(b), asio::use_awaitable);
          in.append(b, n);
        }
        if ((static_cast<unsigned char>(in[0]) & 0x0f) == 0x8) {
          if (len >= 2) code = (static_cast<unsigned char>(in[at]) << 8) | static_cast<unsigned char>(in[at + 1]);
          co_return;
        }
        in.erase(0, at + len);
      }
    });
    EXPECT_EQ(code, c.code);
  }
}

// True while the client's connection is open at both ends, seen from the client without reading.
bool still_connected(tcp::socket& s) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(s.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
  return info.tcpi_state == TCP_ESTABLISHED;
}

// A client that pipelines requests and never reads an answer is let go once its answers stop
// moving: from this device, SEND_TIMEOUT after its receive window closed; from another machine
// without a session, at its first refusal, which ends the connection.
TEST_F(Input, AClientThatPipelinesAndNeverReadsIsLetGo) {
  start();
  ASSERT_EQ(http_request(port(), http::verb::post, "/api/auth/remote_toggle", R"({"enabled": true})").status, 200u);
  const RawAnswer refused = raw_request(port(), request("GET /api/version HTTP/1.1", {"Host: " + host()}), "127.0.0.2");
  EXPECT_EQ(refused.status, 401u);
  EXPECT_TRUE(refused.closed) << "a refusal of a peer that is not let in keeps its connection";

  struct Case {
    std::string name, from;
    unsigned status;  // what a single such request gets
  };
  for (const Case& c : std::vector<Case>{{"this device", "127.0.0.1", 200}, {"another machine", "127.0.0.2", 401}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    std::vector<std::unique_ptr<tcp::socket>> clients;
    std::vector<std::thread> writers;
    std::string pipelined;
    for (int n = 0; n < 20'000; ++n) pipelined += request("GET /api/version HTTP/1.1", {"Host: " + host()});
    for (int i = 0; i < 3; ++i) {
      auto s = std::make_unique<tcp::socket>(io);
      s->open(tcp::v4());
      s->set_option(asio::socket_base::receive_buffer_size(4096));
      s->bind(tcp::endpoint(asio::ip::make_address(c.from), 0));
      s->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()));
      clients.push_back(std::move(s));
    }
    // Each client writes its requests (blocking once the server stops reading them), and never reads.
    for (auto& s : clients) {
      writers.emplace_back([&pipelined, sock = s.get()] {
        beast::error_code ec;
        asio::write(*sock, asio::buffer(pipelined), ec);
      });
    }
    for (auto& s : clients) {
      EXPECT_TRUE(eventually([&] { return !still_connected(*s); }, std::chrono::seconds(60)))
          << "the server still holds a client that does not read";
    }
    for (auto& s : clients) {
      beast::error_code ec;
      s->shutdown(tcp::socket::shutdown_both, ec);
      s->close(ec);
    }
    for (auto& w : writers) w.join();
    EXPECT_EQ(http_get(port(), "/api/status").status, 200u);
  }
  EXPECT_TRUE(eventually([&] { return server->on_loop([&] { return server->http_server().connections().size(); }) == 0; }));
}

// A live-channel client of its own on loopback that writes raw frames and reads the server's
// close frame.
struct RawLivePage {
  asio::io_context& io;
  tcp::socket s;
  std::string in;  // read but not yet taken

  RawLivePage(asio::io_context& context, unsigned short port) : io(context), s(context) {
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    const std::string host = "127.0.0.1:" + std::to_string(port);
    asio::write(s, asio::buffer(request("GET /ws HTTP/1.1", {"Host: " + host, "Upgrade: websocket", "Connection: Upgrade",
                                                            "Sec-WebSocket-Version: 13",
                                                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="})));
    asio::read_until(s, asio::dynamic_buffer(in), "\r\n\r\n");
    in.erase(0, in.find("\r\n\r\n") + 4);
  }
  // Reads the server's frames until its close frame: its code and reason (code 0: none came).
  asio::awaitable<void> read_close(unsigned& code, std::string& reason) {
    beast::error_code ec;
    const auto need = [&](std::size_t n) -> asio::awaitable<bool> {
      while (in.size() < n) {
        char b[4096];
        const std::size_t got = co_await s.async_read_some(asio::buffer(b), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return false;
        in.append(b, got);
      }
      co_return true;
    };
    for (;;) {
      if (!co_await need(2)) co_return;
      std::size_t len = static_cast<unsigned char>(in[1]) & 0x7f, at = 2;
      if (len == 126) {
        if (!co_await need(4)) co_return;
        len = (static_cast<unsigned char>(in[2]) << 8) | static_cast<unsigned char>(in[3]);
        at = 4;
      }
      if (!co_await need(at + len)) co_return;
      if ((static_cast<unsigned char>(in[0]) & 0x0f) == 0x8) {
        if (len >= 2) {
          code = (static_cast<unsigned char>(in[at]) << 8) | static_cast<unsigned char>(in[at + 1]);
          reason = in.substr(at + 2, len - 2);
        }
        co_return;
      }
      in.erase(0, at + len);
    }
  }
};

// Unfinished WebSocket messages take at most WS_UNFINISHED_MESSAGES_BYTES of the server's memory
// together, however many pages hold one: 40 pages each send 700 KiB of a 1 MiB message and stop.
// Those beyond the bound are closed at once with 1013 and a reason; the others, which then keep
// no pace, with 1008 and a reason. Afterwards the messages hold nothing.
TEST_F(Input, UnfinishedWebSocketMessagesAreBoundedInTotalAndKeepAPace) {
  start();
  constexpr std::size_t PAGES = 40, SENT = 700 * 1024;
  asio::io_context io;
  std::vector<std::unique_ptr<RawLivePage>> pages;
  const std::string part = frame(0x82, std::string(SENT, 'm'), true, WS_MAX_MESSAGE_BYTES - 16)
                               .substr(0, 2 + 8 + 4 + SENT);
  for (std::size_t i = 0; i < PAGES; ++i) {
    pages.push_back(std::make_unique<RawLivePage>(io, port()));
    asio::write(pages.back()->s, asio::buffer(part));
  }
  // Every page's bytes reached the server.
  for (auto& p : pages) {
    ASSERT_TRUE(eventually([&] {
      int unsent = 0;
      ::ioctl(p->s.native_handle(), SIOCOUTQ, &unsent);
      return unsent == 0;
    }));
  }
  EXPECT_LE(server->ctx().hub->unfinished_bytes(), WS_UNFINISHED_MESSAGES_BYTES);
  std::vector<unsigned> codes(PAGES, 0);
  std::vector<std::string> reasons(PAGES);
  for (std::size_t i = 0; i < PAGES; ++i) {
    asio::co_spawn(io, pages[i]->read_close(codes[i], reasons[i]), asio::detached);
  }
  io.run_for(std::chrono::seconds(60));
  std::size_t busy = 0, slow = 0;
  for (std::size_t i = 0; i < PAGES; ++i) {
    SCOPED_TRACE("page " + std::to_string(i) + ": " + std::to_string(codes[i]) + " " + reasons[i]);
    if (codes[i] == 1013) {
      ++busy;
      EXPECT_THAT(reasons[i], HasSubstr("too many unfinished messages"));
    } else {
      EXPECT_EQ(codes[i], 1008u);
      EXPECT_THAT(reasons[i], HasSubstr("came too slowly"));
      ++slow;
    }
  }
  // Each message held takes at least what came of it: the bound keeps 23 of them at most.
  EXPECT_GE(busy, PAGES - WS_UNFINISHED_MESSAGES_BYTES / SENT);
  EXPECT_GT(slow, 0u);
  EXPECT_TRUE(eventually([&] { return server->ctx().hub->unfinished_bytes() == 0; }));
  GreetedWsClient page(port());  // the channel serves on
}

// The free bytes of the file system at `at`.
std::uint64_t free_bytes(const fs::path& at) {
  struct statvfs st {};
  if (::statvfs(at.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

// The install's data/ on a 16 MiB file system of the test's own, unmounted when it goes.
struct SmallDataDisk {
  fs::path at;
  std::string error;  // why it could not be mounted; empty once it is
  explicit SmallDataDisk(fs::path data) : at(std::move(data)) {
    if (::mount("velmora-test", at.c_str(), "tmpfs", 0, "size=16m") != 0) error = std::strerror(errno);
  }
  ~SmallDataDisk() {
    if (error.empty()) ::umount2(at.c_str(), MNT_DETACH);
  }
};

// The server started on a 16 MiB data disk of the test's own, with the Design Studio's and the
// log's folders on it; the server stops before the disk goes.
class SmallDiskInput : public Input {
 protected:
  void SetUp() override {
    disk = std::make_unique<SmallDataDisk>(data);
    if (!disk->error.empty()) {
      GTEST_SKIP() << "a small file system of the test's own cannot be mounted here: " << disk->error;
    }
    fs::create_directories(data / "studio/scenes");
    fs::create_directories(data / "logs");
    start();
  }
  void TearDown() override { server.reset(); }
  // Bodies are held as long as their clients keep a pace of a byte in ten minutes.
  void hold_slow_bodies() {
    server->on_loop([&] {
      server->http_server().set_body_pace(BodyPace{std::chrono::minutes(10), 1});
      return 0;
    });
  }

  const fs::path data = install.dir.path() / "data";
  std::unique_ptr<SmallDataDisk> disk;
};

// A data disk that has turned read-only is named in the answer of a write, as a full one is: a
// settings write, a Design Studio save and an upload get "read-only" in their error, each in its
// route's form, not the generic 500.
TEST_F(SmallDiskInput, AReadOnlyDataDiskIsNamedInTheAnswerOfAWrite) {
  ASSERT_EQ(http_request(port(), http::verb::post, "/api/audio/settings", R"({"audio_volume": 0.5})").status, 200u);
  // The folders the writes go to turn read-only (the log's folder, open for writing, stays as
  // it is); their mounts go with the data disk's.
  for (const fs::path& folder : {data / "config", data / "studio"}) {
    ASSERT_EQ(::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
  }
  struct Case {
    std::string target, body;
    bool json;  // the answer is {ok: false, error}; else the route's plain text
  };
  const std::vector<Case> cases = {
      {"/api/audio/settings", R"({"audio_volume": 0.25})", true},
      {"/api/studio/save", Json{{"kind", "scenes"}, {"name", "Frozen"}, {"data", {{"text", "a"}}}}.dump(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const HttpAnswer a = http_request(port(), http::verb::post, c.target, c.body);
    EXPECT_EQ(a.status, 500u) << a.body;
    EXPECT_THAT(a.body, HasSubstr("read-only")) << a.body;
    EXPECT_EQ(Json::accept(a.body), c.json) << a.body;
  }
  // An upload writes its file itself: its answer names the disk too, and it leaves nothing.
  const std::string boundary = "velmoraReadOnly";
  const std::string upload = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"kind\"\r\n\r\nmodels\r\n--" +
                             boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"frozen.glb\"\r\n\r\n" +
                             std::string(1000, 'g') + "\r\n--" + boundary + "--\r\n";
  const RawAnswer uploaded = raw_request(
      port(), "POST /api/studio/upload HTTP/1.1\r\nHost: " + host() + "\r\nContent-Type: multipart/form-data; boundary=" +
                  boundary + "\r\nContent-Length: " + std::to_string(upload.size()) + "\r\n\r\n" + upload);
  EXPECT_EQ(uploaded.status, 500u) << uploaded.body;
  EXPECT_THAT(uploaded.body, HasSubstr("read-only")) << uploaded.body;
  EXPECT_EQ(http_get(port(), "/api/status").status, 200u);
}

// Bodies being received never take the data disk's last tenth: on a 16 MiB data disk, of five
// clients that each hold 3 MiB - 1 of a 3 MiB save, the four that fit are held and the fifth is
// refused 507 at once; a settings write, a 1.5 MB save and a log line beside them still have room.
TEST_F(SmallDiskInput, HeldBodiesLeaveTheDataDiskRoomForSavesAndTheLog) {
  hold_slow_bodies();
  constexpr std::size_t HELD = 3 << 20;
  asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> holders;
  std::size_t refused = 0;
  for (int i = 0; i < 5; ++i) {
    auto s = std::make_unique<tcp::socket>(io);
    s->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()));
    const std::uint64_t free_before = free_bytes(data);
    asio::write(*s, asio::buffer(trickle_head("/api/studio/save", host(), HELD)));
    beast::error_code ec;
    asio::write(*s, asio::buffer(std::string(HELD - 1, ' ')), ec);
    // The body is all in the server's file but what its memory holds (or refused) before the
    // next client comes.
    ASSERT_TRUE(eventually([&] {
      int answer = 0;
      ::ioctl(s->native_handle(), FIONREAD, &answer);
      return answer > 0 || free_bytes(data) + (HELD - 1 - BODY_MEMORY_BYTES) <= free_before;
    }));
    s->non_blocking(true);
    char head[32] = {};
    const std::size_t n = s->read_some(asio::buffer(head, 12), ec);
    if (!ec) {
      EXPECT_EQ(std::string(head, n), "HTTP/1.1 507");
      ++refused;
    }
    holders.push_back(std::move(s));
  }
  EXPECT_EQ(refused, 1u) << "of five 3 MiB bodies on a 16 MiB disk, the four that fit are held";
  EXPECT_EQ(http_request(port(), http::verb::post, "/api/audio/settings", R"({"volume": 0.5})").status, 200u);
  const std::string save =
      Json{{"kind", "scenes"}, {"name", "Beside"}, {"data", {{"text", std::string(1'500'000, 'a')}}}}.dump();
  const HttpAnswer saved = http_request(port(), http::verb::post, "/api/studio/save", save);
  EXPECT_EQ(saved.status, 200u) << saved.body.substr(0, 300);
  {
    auto sink = std::make_shared<RotatingLogFile>(data / "logs/edge_server.log");
    sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, "\n"));
    spdlog::logger("full-disk-test", sink).info("a line beside the held bodies");
  }
  // The server's own log there has the refusal, and every line is whole.
  const std::string log = TempDir::read(data / "logs/edge_server.log");
  EXPECT_THAT(log, HasSubstr("refused: The device has no room left to receive the request body"));
  EXPECT_EQ(log.substr(log.size() - 30), "a line beside the held bodies\n");
}

// An upload writes its file itself, and holds room on the disk as the bodies read whole do: on a
// 16 MiB data disk a 15 MiB upload is refused 507, whether it announces its length (refused
// before its file takes anything) or comes chunked (refused once it grows into the kept room),
// and leaves no file behind; the room it held is given back, so a small upload and a settings
// write after it still succeed.
TEST_F(SmallDiskInput, UploadsLeaveTheDataDiskRoomForSavesAndTheLog) {
  const std::string boundary = "velmoraUploadBoundary";
  const auto body = [&](std::size_t size) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"kind\"\r\n\r\nmodels\r\n--" + boundary +
           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.glb\"\r\n\r\n" + std::string(size, 'g') +
           "\r\n--" + boundary + "--\r\n";
  };
  const std::string head = "POST /api/studio/upload HTTP/1.1\r\nHost: " + host() +
                           "\r\nContent-Type: multipart/form-data; boundary=" + boundary + "\r\n";
  const auto announced = [&](const std::string& b) {
    return head + "Content-Length: " + std::to_string(b.size()) + "\r\n\r\n" + b;
  };
  const auto chunked = [&](const std::string& b) {
    std::string out = head + "Transfer-Encoding: chunked\r\n\r\n";
    constexpr std::size_t PIECE = 256 * 1024;
    for (std::size_t at = 0; at < b.size(); at += PIECE) {
      const std::string piece = b.substr(at, PIECE);
      std::ostringstream size;
      size << std::hex << piece.size();
      out += size.str() + "\r\n" + piece + "\r\n";
    }
    return out + "0\r\n\r\n";
  };
  const auto files = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(data / "studio")) {
      if (e.is_regular_file()) names.push_back(e.path().filename().string());
    }
    return names;
  };
  const std::string big = body(15 << 20);
  for (const auto& [name, request] : std::vector<std::pair<std::string, std::string>>{
           {"announced length", announced(big)}, {"chunked", chunked(big)}}) {
    SCOPED_TRACE(name);
    const RawAnswer refused = raw_request(port(), request);
    EXPECT_EQ(refused.status, 507u) << refused.body.substr(0, 300);
    EXPECT_THAT(refused.body, HasSubstr("no room left to receive the request body"));
    EXPECT_TRUE(eventually([&] { return files().empty(); })) << "an upload refused for room left a file";
  }
  const RawAnswer small = raw_request(port(), announced(body(1 << 20)));
  EXPECT_EQ(small.status, 200u) << small.body.substr(0, 300);
  EXPECT_EQ(files(), std::vector<std::string>{"big.glb"});
  EXPECT_EQ(http_request(port(), http::verb::post, "/api/audio/settings", R"({"volume": 0.5})").status, 200u);
}

// A body holds on the disk only what it has sent (and a step ahead of it), never what it
// announces: on a 16 MiB data disk, six clients that each announce 4 MiB (24 MiB in all) to the
// Design Studio save or upload, send 100 kB and then keep a slow pace are all held, the ledger
// holds no more than they have sent, and an honest 5 MB save beside them succeeds.
TEST_F(SmallDiskInput, PacedBodiesThatAnnounceMuchHoldOnlyWhatTheySent) {
  hold_slow_bodies();
  constexpr std::size_t ANNOUNCED = 4 << 20, BURST = 100'000, PIECE = 1000;
  const std::string boundary = "velmoraPacedBoundary";
  struct Case {
    std::string name, head;
  };
  const std::vector<Case> cases = {
      {"saves", trickle_head("/api/studio/save", host(), ANNOUNCED) + std::string(BURST, ' ')},
      {"uploads", "POST /api/studio/upload HTTP/1.1\r\nHost: " + host() +
                      "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                      "\r\nContent-Length: " + std::to_string(ANNOUNCED) + "\r\n\r\n--" + boundary +
                      "\r\nContent-Disposition: form-data; name=\"kind\"\r\n\r\nmodels\r\n--" + boundary +
                      "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"slow.glb\"\r\n\r\n" +
                      std::string(BURST, 'g')},
  };
  const std::string save =
      Json{{"kind", "scenes"}, {"name", "Beside"}, {"data", {{"text", std::string(5'000'000, 'a')}}}}.dump();
  const auto outstanding = [&] { return server->on_loop([&] { return server->ctx().app.body_disk().outstanding(); }); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<Trickler>> slow;
    for (int i = 0; i < 6; ++i) {
      slow.push_back(std::make_unique<Trickler>(port(), c.head, std::chrono::milliseconds(100), "127.0.0.1", PIECE));
    }
    for (auto& t : slow) ASSERT_TRUE(eventually([&] { return t->sent() >= 3 * PIECE; }));
    const HttpAnswer saved = http_request(port(), http::verb::post, "/api/studio/save", save, std::chrono::seconds(60));
    EXPECT_EQ(saved.status, 200u) << saved.body.substr(0, 300);
    std::size_t sent = 0;
    for (auto& t : slow) {
      EXPECT_FALSE(t->answered()) << "a client was refused for what it announced";
      sent += c.head.size() + t->sent();
    }
    EXPECT_LE(outstanding(), sent) << "the ledger holds more than the clients have sent";
    for (auto& t : slow) t->hang_up();
    // Their room goes back, and the upload's files with it.
    EXPECT_TRUE(eventually([&] { return outstanding() == 0; })) << outstanding();
    EXPECT_TRUE(eventually([&] {
      for (const auto& e : fs::recursive_directory_iterator(data / "studio")) {
        if (e.path().extension() == ".part") return false;
      }
      return true;
    }));
    fs::remove(data / "studio/scenes/Beside.json");
  }
}

// A body that fits when it is announced takes its room as it grows: one that then meets the kept
// room is refused 507 at that moment and its file goes, while the body that filled the disk is
// done as it would have been alone. On a 16 MiB data disk two 8 MiB saves start; the first sends
// all but its last byte, the second is refused as it grows, and the first then succeeds.
TEST_F(SmallDiskInput, AGrowingBodyThatMeetsTheKeptRoomIsRefusedThenAndLeavesNothing) {
  hold_slow_bodies();
  constexpr std::size_t SIZE = 8 << 20, FIRST = 100'000;
  const auto body = [&](const std::string& name) {
    const std::string head = R"({"kind": "scenes", "name": ")" + name + R"(", "data": {"text": ")";
    const std::string tail = "\"}}";
    return head + std::string(SIZE - head.size() - tail.size(), 'a') + tail;
  };
  const std::string a_body = body("Filled"), b_body = body("Grown");
  asio::io_context io;
  tcp::socket a(io), b(io);
  const auto open = [&](tcp::socket& s, const std::string& text) {
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()));
    asio::write(s, asio::buffer(trickle_head("/api/studio/save", host(), SIZE) + text.substr(0, FIRST)));
    timeval limit{60, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  };
  const auto unsent = [](tcp::socket& s) {
    int n = 0;
    ::ioctl(s.native_handle(), SIOCOUTQ, &n);
    return n;
  };
  const auto answered = [](tcp::socket& s) {
    int n = 0;
    ::ioctl(s.native_handle(), FIONREAD, &n);
    return n > 0;
  };
  // One answer, read as it comes (the refused client's connection ends soon after it).
  const auto answer = [](tcp::socket& s) {
    std::string got;
    char buf[4096];
    beast::error_code ec;
    for (;;) {
      const std::size_t end = got.find("\r\n\r\n");
      if (end != std::string::npos) {
        const std::size_t at = ascii_lower(got.substr(0, end)).find("content-length: ");
        if (at != std::string::npos && got.size() >= end + 4 + std::stoul(got.substr(at + 16))) break;
      }
      const std::size_t n = s.read_some(asio::buffer(buf), ec);
      if (ec) break;
      got.append(buf, n);
    }
    return got;
  };
  open(a, a_body);
  open(b, b_body);
  ASSERT_TRUE(eventually([&] { return unsent(a) == 0 && unsent(b) == 0; }));
  EXPECT_FALSE(answered(a));
  EXPECT_FALSE(answered(b)) << "a body that fits when announced was refused before it grew";
  // The first fills the disk up to its last byte (all in the server's file but what its memory holds).
  const std::uint64_t empty = free_bytes(data);
  asio::write(a, asio::buffer(a_body.substr(FIRST, SIZE - FIRST - 1)));
  ASSERT_TRUE(eventually([&] { return free_bytes(data) + (SIZE - FIRST - BODY_MEMORY_BYTES) <= empty; }));
  const std::uint64_t before_growth = free_bytes(data);
  std::thread grow([&] {
    beast::error_code ec;
    asio::write(b, asio::buffer(b_body.substr(FIRST)), ec);  // the server stops reading it at its refusal
  });
  const std::string refused = answer(b);
  EXPECT_EQ(refused.rfind("HTTP/1.1 507", 0), 0u) << refused.substr(0, 300);
  EXPECT_THAT(refused, HasSubstr("no room left to receive the request body"));
  b.close();
  grow.join();
  // Its file went with it: the disk has what it had before it grew, and its folder is empty.
  EXPECT_TRUE(eventually([&] { return free_bytes(data) >= before_growth; }))
      << free_bytes(data) << " free, " << before_growth << " before the refused body grew";
  EXPECT_TRUE(fs::is_empty(data / "request_bodies"));
  EXPECT_FALSE(answered(a));
  asio::write(a, asio::buffer(a_body.substr(SIZE - 1)));
  const std::string saved = answer(a);
  EXPECT_EQ(saved.rfind("HTTP/1.1 200", 0), 0u) << saved.substr(0, 300);
  EXPECT_GT(fs::file_size(data / "studio/scenes/Filled.json"), SIZE - 100);
}

// ---- Running out of file descriptors (a server process of its own) ------------------------

// The CPU time (user + system) the process has used so far, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(text.substr(text.rfind(')') + 2));  // after the program name
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

std::size_t open_descriptors(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
  return n;
}

TEST(Descriptors, WithoutDescriptorsTheLoopWaitsInsteadOfSpinningAndRecovers) {
  InstallTree install;
  const unsigned short port = free_port();
  velmora::platform::ChildProcess child({SERVER_PROCESS, install.root.string(), std::to_string(port)});
  ASSERT_TRUE(child.wait_for_stderr("Running on http://127.0.0.1:" + std::to_string(port))) << child.err();
  const std::string host = "127.0.0.1:" + std::to_string(port);

  // A connection opened while descriptors last, kept for requests during the shortage.
  asio::io_context io;
  beast::tcp_stream kept(io);
  const auto status_on_kept = [&] {
    unsigned status = 0;
    run_step(io, [&]() -> asio::awaitable<void> {
      http::request<http::empty_body> req{http::verb::get, "/api/status", 11};
      req.set(http::field::host, host);
      co_await http::async_write(kept, req, asio::use_awaitable);
      beast::flat_buffer buf;
      http::response<http::string_body> res;
      co_await http::async_read(kept, buf, res, asio::use_awaitable);
      status = res.result_int();
    });
    return status;
  };
  kept.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  ASSERT_EQ(status_on_kept(), 200u);

  // A few descriptors above what the server holds now; then more clients than that.
  rlimit old{};
  ASSERT_EQ(prlimit(child.pid(), RLIMIT_NOFILE, nullptr, &old), 0);
  const rlimit lowered{static_cast<rlim_t>(open_descriptors(child.pid()) + 4), old.rlim_max};
  ASSERT_EQ(prlimit(child.pid(), RLIMIT_NOFILE, &lowered, nullptr), 0);
  std::vector<std::unique_ptr<tcp::socket>> clients;
  for (int i = 0; i < 24; ++i) {
    clients.push_back(std::make_unique<tcp::socket>(io));
    clients.back()->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  ASSERT_TRUE(child.wait_for_stderr("Cannot accept connections")) << child.err();

  // While the shortage lasts, the loop idles between tries and still serves open connections.
  const long before = cpu_ticks(child.pid());
  std::this_thread::sleep_for(std::chrono::seconds(1));  // a measuring window, not a wait for an event
  const long used = cpu_ticks(child.pid()) - before;
  EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 4) << "the accept loop spins (" << used << " ticks in one second)";
  EXPECT_EQ(status_on_kept(), 200u);

  // Descriptors free up (the waiting clients leave, the limit stays): new connections are
  // served again.
  clients.clear();
  EXPECT_EQ(http_get(port, "/api/status").status, 200u);
  EXPECT_TRUE(child.wait_for_stderr("Accepting connections again")) << child.err();
  const std::string err = child.err();
  std::size_t warnings = 0;
  for (auto at = err.find("Cannot accept connections"); at != std::string::npos;
       at = err.find("Cannot accept connections", at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 1u) << "one warning per episode:\n" << err;
  child.signal(SIGTERM);
  EXPECT_EQ(child.finish(), 0) << child.err();
}

TEST(Descriptors, TheLastDescriptorsServeTheDevicesOwnClientsWhileSlowOnesWait) {
  InstallTree install;
  const unsigned short port = free_port();
  velmora::platform::ChildProcess child({SERVER_PROCESS, install.root.string(), std::to_string(port)});
  ASSERT_TRUE(child.wait_for_stderr("Running on http://127.0.0.1:" + std::to_string(port))) << child.err();

  // Room for a few connections above what the server holds now, then the reserve.
  const std::size_t room = 8;
  rlimit old{};
  ASSERT_EQ(prlimit(child.pid(), RLIMIT_NOFILE, nullptr, &old), 0);
  const rlimit lowered{static_cast<rlim_t>(open_descriptors(child.pid()) + room + DESCRIPTOR_RESERVE), old.rlim_max};
  ASSERT_EQ(prlimit(child.pid(), RLIMIT_NOFILE, &lowered, nullptr), 0);
  // Slow clients of another machine (127.0.0.2 is not the device), each with half a request.
  asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> slow;
  const std::string half = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Slow: ";
  for (int i = 0; i < 40; ++i) {
    auto s = std::make_unique<tcp::socket>(io);
    s->open(tcp::v4());
    s->bind(tcp::endpoint(asio::ip::make_address("127.0.0.2"), 0));
    s->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    asio::write(*s, asio::buffer(half));
    slow.push_back(std::move(s));
  }
  // The device's own client comes after all of them and is served at once.
  EXPECT_EQ(http_get(port, "/api/status").status, 200u);
  std::size_t closed = 0, waiting = 0;
  for (auto& s : slow) {
    s->non_blocking(true);
    char c;
    beast::error_code ec;
    s->read_some(asio::buffer(&c, 1), ec);
    if (ec == asio::error::would_block) {
      ++waiting;
    } else {
      // Closed unread: an orderly end or a reset (the half request was never read).
      EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
      ++closed;
    }
  }
  // About `room` of them wait (give or take a descriptor the server holds for a moment).
  EXPECT_GE(waiting, room - 2);
  EXPECT_LE(waiting, room + 2);
  EXPECT_EQ(closed + waiting, slow.size());
  EXPECT_TRUE(child.wait_for_stderr("connections from other machines are refused")) << child.err();
  child.signal(SIGTERM);
  EXPECT_EQ(child.finish(), 0) << child.err();
}

// A body that finds no descriptor for its file (here: every new one lies within the last ones,
// which bodies' files never take) is answered 503 with the reason, and the burst is logged once;
// the device's own requests that need no file are served meanwhile.
TEST(Descriptors, BodiesWithoutADescriptorForTheirFileGet503AndOneLogLine) {
  InstallTree install;
  fs::create_directories(install.paths.user_studio / "scenes");
  const unsigned short port = free_port();
  velmora::platform::ChildProcess child({SERVER_PROCESS, install.root.string(), std::to_string(port)});
  ASSERT_TRUE(child.wait_for_stderr("Running on http://127.0.0.1:" + std::to_string(port))) << child.err();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  ASSERT_EQ(http_get(port, "/api/status").status, 200u);
  rlimit old{};
  ASSERT_EQ(prlimit(child.pid(), RLIMIT_NOFILE, nullptr, &old), 0);
  const rlimit lowered{static_cast<rlim_t>(open_descriptors(child.pid()) + BODY_FILE_DESCRIPTOR_RESERVE / 2),
                       old.rlim_max};
  ASSERT_EQ(prlimit(child.pid(), RLIMIT_NOFILE, &lowered, nullptr), 0);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const RawAnswer a = raw_request(port, trickle_head("/api/studio/save", host, 2 << 20) + std::string(100'000, ' '));
    EXPECT_EQ(a.status, 503u);
    EXPECT_THAT(a.body, HasSubstr("file descriptors")) << a.body;
  }
  EXPECT_EQ(http_get(port, "/api/status").status, 200u);
  ASSERT_TRUE(child.wait_for_stderr("refused for want of descriptors")) << child.err();
  const std::string err = child.err();
  std::size_t lines = 0;
  for (auto at = err.find("refused for want of descriptors"); at != std::string::npos;
       at = err.find("refused for want of descriptors", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << err;
  EXPECT_EQ(err.find("ERROR"), std::string::npos) << err;
  child.signal(SIGTERM);
  EXPECT_EQ(child.finish(), 0) << child.err();
}

// Lines that clients cause as often as they like are written in bursts: 300 bodies that are not
// JSON and 300 live-channel pages that connect and leave, one after another, write a few lines of
// each kind, not one or two per client, and the server answers on.
TEST(LogBursts, ClientsInARowWriteAFewLinesNotOneEach) {
  InstallTree install;
  const unsigned short port = free_port();
  // Its console into a file: a pipe that nobody reads meanwhile would hold the server once full.
  velmora::platform::ChildOptions options;
  options.stdout_path = options.stderr_path = install.root / "console.log";
  velmora::platform::ChildProcess child({SERVER_PROCESS, install.root.string(), std::to_string(port)}, options);
  const auto console = [&] { return TempDir::read(install.root / "console.log"); };
  ASSERT_TRUE(eventually([&] {
    return console().find("Running on http://127.0.0.1:" + std::to_string(port)) != std::string::npos;
  })) << console();
  const std::size_t before = console().size();
  const auto started = std::chrono::steady_clock::now();
  constexpr int CLIENTS = 300;
  for (int i = 0; i < CLIENTS; ++i) {
    ASSERT_EQ(http_request(port, http::verb::post, "/api/audio/settings", "not json at all").status, 500u);
  }
  for (int i = 0; i < CLIENTS; ++i) {
    GreetedWsClient page(port);
  }
  ASSERT_EQ(http_get(port, "/api/status").status, 200u);
  const auto limit = static_cast<std::size_t>(2 + (std::chrono::steady_clock::now() - started) / LOG_BURST_GAP);
  child.signal(SIGTERM);
  EXPECT_EQ(child.finish(), 0);
  const std::string err = console();
  const auto lines_with = [&](const std::string& needle) {
    std::size_t n = 0;
    for (auto at = err.find(needle, before); at != std::string::npos; at = err.find(needle, at + 1)) ++n;
    return n;
  };
  // The first of each kind at once, then at most one per LOG_BURST_GAP that the rounds lasted.
  EXPECT_GE(lines_with("Error handling request POST /api/audio/settings"), 1u);
  for (const std::string kind :
       {"Error handling request POST /api/audio/settings", "WebSocket client connected", "WebSocket client disconnected"}) {
    EXPECT_LE(lines_with(kind), limit) << kind << "\n" << err.substr(before, 4000);
  }
  std::cout << 2 * CLIENTS << " clients and the server's stop wrote " << err.size() - before << " bytes of log\n";
}

// A field of /proc/<pid>/status in bytes ("VmRSS").
std::uint64_t proc_bytes(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;  // kB
  }
  return 0;
}

// Eight chunked bodies of 32 MiB, all but their last chunk sent (so each is in flight), take the
// server little memory: they wait in their files, not in memory. Once their clients hang up, the
// server's descriptors are what they were.
TEST(InFlight, ChunkedBodiesInFlightTakeTheServerLittleMemory) {
  InstallTree install;
  fs::create_directories(install.paths.user_studio / "scenes");
  const unsigned short port = free_port();
  velmora::platform::ChildProcess child({SERVER_PROCESS, install.root.string(), std::to_string(port)});
  ASSERT_TRUE(child.wait_for_stderr("Running on http://127.0.0.1:" + std::to_string(port))) << child.err();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  ASSERT_EQ(http_get(port, "/api/status").status, 200u);
  const std::size_t descriptors = open_descriptors(child.pid());
  const std::uint64_t rss = proc_bytes(child.pid(), "VmRSS");
  constexpr std::size_t BODIES = 8, CHUNK = 1 << 20, CHUNKS = 32;
  const std::string chunk = "100000\r\n" + std::string(CHUNK, ' ') + "\r\n";
  {
    asio::io_context io;
    std::vector<tcp::socket> clients;
    for (std::size_t i = 0; i < BODIES; ++i) {
      clients.emplace_back(io);
      clients.back().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
      asio::write(clients.back(), asio::buffer("POST /api/studio/save HTTP/1.1\r\nHost: " + host +
                                               "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"));
    }
    for (std::size_t n = 0; n < CHUNKS; ++n) {
      for (auto& c : clients) asio::write(c, asio::buffer(chunk));
    }
    // Every byte sent has reached the server's side (its socket holds a few MiB at most; the rest
    // the server has read).
    for (auto& c : clients) {
      ASSERT_TRUE(eventually([&] {
        int unsent = 0;
        ::ioctl(c.native_handle(), SIOCOUTQ, &unsent);
        return unsent == 0;
      }));
    }
    const std::uint64_t now = proc_bytes(child.pid(), "VmRSS");
    const std::uint64_t grown = now > rss ? now - rss : 0;
    EXPECT_LT(grown, std::uint64_t{BODIES} * CHUNK * CHUNKS / 8)
        << "the server grew by " << grown / 1e6 << " MB with " << BODIES * CHUNK * CHUNKS / 1e6 << " MB in flight";
  }
  EXPECT_TRUE(eventually([&] { return open_descriptors(child.pid()) <= descriptors; }))
      << open_descriptors(child.pid()) << " descriptors open, " << descriptors << " before";
  EXPECT_EQ(http_get(port, "/api/status").status, 200u);
  child.signal(SIGTERM);
  EXPECT_EQ(child.finish(), 0) << child.err();
}

}  // namespace
}  // namespace velmora::server::testing
