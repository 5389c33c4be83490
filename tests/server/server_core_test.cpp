// The server core against a real HTTP/WebSocket client on loopback: route table, status codes,
// body limit, static folders, pages, picture streams, the live channel, pipeline wiring and
// restarts, start-up and the shutdown-event road.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <future>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/errors.h"
#include "customer/customer_routes.h"
#include "server/pipeline_wiring.h"
#include "server/picture_streams.h"
#include <fstream>
#include <map>

#include "server_fixture.h"
#include "settings/config.h"
#include "settings/secure_json.h"

namespace velmora::server::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::vector<std::string> PRODUCT_ROUTES = {
    "GET /ws", "GET /ui/pages/{name}.html", "GET /ui/studio/index.html", "static /ui", "static /data",
    "GET /edge/public.html", "static /user/Content", "static /user/Intro", "static /user/Studio", "GET /",
    "GET /kiosk", "GET /api/status", "GET /api/tensorrt/status", "GET /api/health", "GET /api/kiosk/status",
    "POST /api/ptz/home", "POST /api/ptz/aim", "POST /api/ptz/center", "POST /api/ptz/velocity", "POST /api/ptz/zoom",
    "POST /api/ptz/resume", "POST /api/kiosk/content-config", "GET /api/kiosk/content-presets",
    "POST /api/kiosk/content-presets", "GET /api/kiosk/user-folder", "POST /api/kiosk/user-folder/create",
    "POST /api/kiosk/choose-file/{which}", "GET /api/studio/list", "GET /api/studio/files", "POST /api/studio/save",
    "POST /api/studio/config", "POST /api/studio/upload", "POST /api/studio/import", "GET /api/themes/list",
    "GET /api/themes/{theme_id}", "GET /api/themes/{theme_id}/fonts/{filename}",
    "GET /api/themes/{theme_id}/images/{filename}", "POST /api/kiosk/config", "POST /api/audio/settings",
    "GET /api/audio/input/devices", "GET /api/audio/input/status", "GET /api/audio/stream", "GET /api/output/status",
    "POST /api/output/config", "POST /api/output/refresh", "POST /api/auth/login", "GET /api/auth/status",
    "POST /api/auth/regenerate", "POST /api/auth/remote_toggle", "POST /api/auth/logout", "GET /api/version",
    "POST /api/updates/download", "POST /api/updates/apply", "POST /api/updates/check", "GET /api/feedback/status",
    "POST /api/feedback/submit", "POST /api/feedback/snooze", "POST /api/kiosk/launch", "POST /api/kiosk/exit",
    "POST /api/kiosk/show", "POST /api/help", "POST /api/models/rtmw/download", "GET /api/models/rtmw/status",
    "GET /api/intro/videos", "GET /api/camera/status", "GET /api/live", "GET /api/system/stats",
    "POST /api/browser/minimize", "POST /api/browser/show", "GET /api/camera/detect", "POST /api/camera/reopen",
    "GET /api/camera/formats", "POST /api/camera/mode", "GET /api/camera/setup/metrics",
    "GET /api/camera/setup/mjpeg", "GET /api/camera/mjpeg", "GET /api/body/mask/mjpeg"};

class Server : public ::testing::Test {
 protected:
  void start(std::function<void(ServerOptions&)> tweak = {}) {
    server = std::make_unique<RunningServer>(install, std::move(tweak));
    ASSERT_TRUE(server->ready()) << "server did not come up";
  }
  unsigned short port() const { return server->port(); }
  Json get_json(const std::string& target, unsigned expect = 200) {
    auto a = http_get(port(), target);
    EXPECT_EQ(a.status, expect) << target << ": " << a.body;
    return Json::parse(a.body);
  }

  InstallTree install;
  std::unique_ptr<RunningServer> server;
};

TEST_F(Server, RegistersTheProductRouteTableInOrder) {
  start();
  EXPECT_EQ(server->on_loop([&] { return server->ctx().app.route_list(); }), PRODUCT_ROUTES);
  EXPECT_TRUE(server->pipeline()->started);
}

TEST_F(Server, AnswersStatusCodesOfTheTable) {
  start();
  struct Case {
    http::verb method;
    std::string target;
    unsigned status;
    std::string body_has;
  };
  const std::vector<Case> cases = {
      {http::verb::get, "/api/status", 200, R"("status":"running","mode":"edge-v5","clients":0)"},
      {http::verb::get, "/", 302, ""},
      {http::verb::get, "/kiosk", 302, ""},
      {http::verb::get, "/no/such/route", 404, ""},
      {http::verb::post, "/api/status", 405, ""},
      {http::verb::post, "/api/ptz/home", 200, R"({"ok":true})"},
      {http::verb::get, "/api/tensorrt/status", 200,
       R"({"building":false,"label":null,"seconds":0,"step":0,"of":2})"},
      {http::verb::get, "/api/live", 200, R"({"ok":true,"screen":false,"spout":false})"},
      {http::verb::get, "/ws", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto a = http_request(port(), c.method, c.target);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_THAT(a.body, HasSubstr(c.body_has));
  }
  EXPECT_EQ(http_get(port(), "/").header(http::field::location), "/edge/public.html");
  EXPECT_EQ(http_get(port(), "/kiosk").header(http::field::location), "/ui/pages/content.html?start=1");
}

// Every file under the install folder but the logs, by path, with its bytes.
std::map<std::string, std::string> install_files(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    if (!e.is_regular_file() || rel.find("logs") != std::string::npos) continue;
    std::ifstream in(e.path(), std::ios::binary);
    out[rel] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

// An empty body is no JSON document: each route that reads one answers as it answers any body
// that is not JSON, and nothing is written; only the launch route gives "no page" its own refusal.
TEST_F(Server, AnEmptyBodyIsNoJsonDocumentOnAnyRouteThatReadsOne) {
  start();
  struct Case {
    std::string target;
    unsigned status;
    std::string body_has;
  };
  const std::vector<Case> cases = {
      {"/api/output/config", 500, ""},
      {"/api/ptz/aim", 500, ""},
      {"/api/ptz/center", 500, ""},
      {"/api/ptz/zoom", 500, ""},
      {"/api/ptz/velocity", 500, ""},
      {"/api/kiosk/config", 500, ""},
      {"/api/audio/settings", 500, ""},
      {"/api/camera/mode", 500, ""},
      {"/api/feedback/submit", 500, ""},
      {"/api/kiosk/content-config", 500, ""},
      {"/api/kiosk/content-presets", 500, ""},
      {"/api/studio/save", 500, ""},
      {"/api/studio/config", 500, ""},
      {"/api/studio/import", 500, ""},
      {"/api/auth/login", 400, "Invalid request"},
      {"/api/auth/remote_toggle", 400, "Invalid request"},
      {"/api/kiosk/launch", 400, "request body must include 'page'"},
  };
  const auto before = install_files(install.root);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const auto a = http_request(port(), http::verb::post, c.target);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_THAT(a.body, HasSubstr(c.body_has));
  }
  EXPECT_EQ(install_files(install.root), before);
}

// A body read whole that is large is parsed on the worker pool, never on the loop, whatever the
// route: with the pool held, no such route answers, and the loop goes on serving meanwhile.
TEST_F(Server, ALargeJsonBodyIsParsedOffTheLoopOnEveryRouteThatReadsOne) {
  start();
  const std::string large = Json{{"pad", std::string(2 * 1024 * 1024, 'x')}}.dump();
  // (The login route takes no body larger than a login, so it is not among them.)
  const std::vector<std::string> targets = {"/api/auth/remote_toggle", "/api/ptz/aim",
                                            "/api/output/config",  "/api/kiosk/launch",       "/api/audio/settings",
                                            "/api/feedback/submit", "/api/updates/download",   "/api/updates/apply",
                                            "/api/camera/mode"};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (std::size_t i = 0; i < WORKER_THREADS; ++i) asio::post(server->ctx().pool, [released] { released.wait(); });
  std::vector<std::atomic<unsigned>> status(targets.size());
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    clients.emplace_back([&, i] {
      try {
        status[i] = http_request(port(), http::verb::post, targets[i], large).status;
      } catch (const std::exception&) {
        status[i] = 999;  // no answer at all
      }
    });
  }
  const auto answered = [&] {
    std::string which;
    for (std::size_t i = 0; i < targets.size(); ++i) {
      if (status[i].load() != 0) which += targets[i] + " " + std::to_string(status[i].load()) + "; ";
    }
    return which;
  };
  EXPECT_FALSE(eventually([&] { return !answered().empty(); }, std::chrono::seconds(2)))
      << "answered with the pool held: " << answered();
  EXPECT_TRUE(server->on_loop([] { return true; }));
  EXPECT_EQ(http_get(port(), "/api/status").status, 200u);
  release.set_value();
  for (auto& c : clients) c.join();
  for (std::size_t i = 0; i < targets.size(); ++i) {
    EXPECT_NE(status[i].load(), 0u) << targets[i];
    EXPECT_NE(status[i].load(), 999u) << targets[i];
  }
}

// A body of many keys is parsed in time linear in its size and off the loop: while clients post
// 1 MB objects of distinct short keys, one and then four at once, status requests on other
// connections are answered about as fast as alone (a linear search per key made one such body
// hold the loop for about 15 s).
TEST_F(Server, BodiesOfManyKeysNeverHoldTheLoop) {
  start();
  std::string keys = "{";
  for (int i = 0; keys.size() < 1'000'000; ++i) keys += "\"" + std::to_string(i) + "\":0,";
  keys.back() = '}';
  using Clock = std::chrono::steady_clock;
  const auto ms_since = [](Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
  };
  const auto status_ms = [&] {
    const auto start = Clock::now();
    try {
      if (http_get(port(), "/api/status").status != 200) return 1e9;
    } catch (const std::exception&) {
      return 1e9;  // no answer within the client's limit
    }
    return ms_since(start);
  };
  double alone = 0;
  for (int i = 0; i < 20; ++i) alone = std::max(alone, status_ms());
  // Generous for a loaded machine, far below a held loop.
  const double bound = 1000 + 10 * alone;
  for (int senders : {1, 4}) {
    SCOPED_TRACE(std::to_string(senders) + " at once");
    std::atomic<int> left{senders};
    std::vector<std::atomic<unsigned>> answers(static_cast<std::size_t>(senders));
    std::vector<double> post_ms(static_cast<std::size_t>(senders));
    std::vector<std::thread> clients;
    for (int i = 0; i < senders; ++i) {
      clients.emplace_back([&, i] {
        const auto start = Clock::now();
        try {
          answers[static_cast<std::size_t>(i)] =
              http_request(port(), http::verb::post, "/api/audio/settings", keys, std::chrono::seconds(120)).status;
        } catch (const std::exception&) {
          answers[static_cast<std::size_t>(i)] = 999;
        }
        post_ms[static_cast<std::size_t>(i)] = ms_since(start);
        --left;
      });
    }
    double worst = 0;
    int probes = 0;
    while (left.load() > 0) {
      worst = std::max(worst, status_ms());
      ++probes;
    }
    for (auto& c : clients) c.join();
    for (auto& a : answers) EXPECT_EQ(a.load(), 200u);
    EXPECT_LT(worst, bound) << "status alone: at worst " << alone << " ms";
    std::cout << senders << " many-key bodies at once: answered in at most "
              << *std::max_element(post_ms.begin(), post_ms.end()) << " ms; status at worst " << worst << " ms over "
              << probes << " probes (alone: " << alone << " ms)\n";
  }
}

TEST_F(Server, RefusesAnUploadBeyondItsBoundWith413BeforeReadingIt) {
  start();
  // The upload's own bound, not the 64 MiB of bodies read whole: the length alone refuses it.
  asio::io_context io;
  tcp::socket s(io);
  unsigned status = 0;
  run_step(io, [&]() -> asio::awaitable<void> {
    co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()), asio::use_awaitable);
    const std::string head = "POST /api/studio/upload HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) +
                             "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
                             std::to_string(customer::UPLOAD_BODY_BYTES + 1) + "\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(head), asio::use_awaitable);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    co_await http::async_read(s, buf, res, asio::use_awaitable);
    status = res.result_int();
  });
  EXPECT_EQ(status, 413u);
}

TEST_F(Server, StaticRoutesNeverLeaveTheirFolder) {
  const InstallPaths paths = install.paths;
  fs::create_symlink(install.root / "secret.txt", install.root / "ui" / "link.txt");
  fs::create_directories(paths.user_content);
  fs::create_symlink(install.root / "secret.txt", paths.user_content / "shared.txt");
  start();
  struct Case {
    std::string target;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"/ui/app.js", 200},
      {"/ui/../secret.txt", 404},
      {"/ui/%2e%2e/secret.txt", 404},
      {"/ui/%2E%2E%2Fsecret.txt", 404},
      {"/ui/pages/%2e%2e/%2e%2e/secret.txt", 404},
      {"/ui//etc/passwd", 404},
      {"/ui/%2Fetc%2Fpasswd", 404},
      {"/ui/%00app.js", 404},
      {"/ui/link.txt", 404},            // "ui" follows no links out of itself
      {"/user/Content/shared.txt", 200},  // the customer folders do
      {"/user/Content/..%2F..%2Fsecret.txt", 404},
      {"/user/Content/%2e%2e/secret.txt", 404},
      {"/ui/", 200},
      {"/data/", 403},
      {"/data/readme.txt", 200},
      {"/user/Intro/anything.webm", 404},  // folder absent: no error, just not found
      {"/ui/%zz", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto a = http_get(port(), c.target);
    EXPECT_EQ(a.status, c.status);
    if (c.target != "/user/Content/shared.txt") {
      EXPECT_THAT(a.body, ::testing::Not(HasSubstr("outside"))) << "served a file from outside the folder";
    }
  }
  EXPECT_THAT(http_get(port(), "/ui/").body, HasSubstr("app.js"));
  // A customer folder made while the server runs is served at once.
  fs::create_directories(paths.user_intro);
  install.dir.write(fs::relative(paths.user_intro / "a.webm", install.root).string(), "webm");
  EXPECT_EQ(http_get(port(), "/user/Intro/a.webm").status, 200u);
}

TEST_F(Server, CacheControlOnlyUnderUiAndUser) {
  const InstallPaths paths = install.paths;
  install.dir.write(fs::relative(paths.user_content / "page" / "index.html", install.root).string(), "<html></html>");
  start();
  EXPECT_EQ(http_get(port(), "/user/Content/page/index.html").status, 200u);
  // The decoded path counts: an escaped letter is still a /ui/ page.
  for (const char* t : {"/ui/app.js", "/ui/pages/content.html", "/ui/pages/Bad.html", "/user/Content/page/index.html",
                        "/%75i/pages/content.html", "/ui/app.js?v=2"}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(http_get(port(), t).header(http::field::cache_control), "no-store, must-revalidate");
  }
  for (const char* t : {"/edge/public.html", "/", "/api/status", "/ui"}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(http_get(port(), t).header(http::field::cache_control), "");
  }
}

TEST_F(Server, DashboardPagesCarryTheFitScriptAndRefuseBadNames) {
  install.dir.write("ui/pages/other.html", "<head><head>x");
  start();
  auto page = http_get(port(), "/ui/pages/content.html");
  EXPECT_EQ(page.status, 200u);
  EXPECT_THAT(page.body, HasSubstr("<html><head>\n  <script>window.__KIOSK_FIT={w:1920,h:1080};</script><title>"));
  EXPECT_EQ(page.header(http::field::content_type), "text/html; charset=utf-8");
  EXPECT_EQ(http_get(port(), "/ui/pages/other.html").body,
            "<head>\n  <script>window.__KIOSK_FIT={w:1920,h:1080};</script><head>x");
  // CR LF becomes LF; the Studio page gets the script too; the public page is served as stored.
  EXPECT_EQ(http_get(port(), "/ui/studio/index.html").body,
            "<html>\n<head>\n  <script>window.__KIOSK_FIT={w:1920,h:1080};</script>\n<title>s</title></head></html>\n");
  EXPECT_EQ(http_get(port(), "/edge/public.html").body, "<html><head></head><body>public\n</body></html>");

  struct Case {
    std::string name, shown;
  };
  for (const Case& c : std::vector<Case>{{"Content", "'Content'"}, {"page2", "'page2'"}, {"my-page", "'my-page'"},
                                         {"missing", "'missing'"}, {"it%27s", "\"it's\""}}) {
    SCOPED_TRACE(c.name);
    auto a = http_get(port(), "/ui/pages/" + c.name + ".html");
    EXPECT_EQ(a.status, 404u);
    EXPECT_EQ(a.body, "no dashboard page called " + c.shown);
  }
}

TEST_F(Server, ADesignSizeThatIsNotANumberIsRefusedNotInjected) {
  install.edit_settings([](Json& j) { j["kiosk_manager_design_width_px"] = "1};alert(1);//"; });
  start();
  auto a = http_get(port(), "/ui/pages/content.html");
  EXPECT_EQ(a.status, 500u);
  EXPECT_THAT(a.body, ::testing::Not(HasSubstr("alert")));
}

TEST_F(Server, StatusRoutesReportTheCurrentState) {
  start();
  auto health = get_json("/api/health");
  EXPECT_EQ(health.dump(), R"({"status":"running","pipeline":{"frames_processed":7,"camera_ok":false},"clients":0})");
  auto kiosk = get_json("/api/kiosk/status");
  ASSERT_TRUE(kiosk["ok"].get<bool>());
  EXPECT_EQ(kiosk["config"].size(), 36u);
  EXPECT_EQ(kiosk["config"].begin().key(), "content_url");
  EXPECT_FALSE(kiosk["config"]["body_backend_available"].get<bool>());
  auto stats = get_json("/api/system/stats");
  EXPECT_TRUE(stats["server_ms"].is_number_integer());
  EXPECT_TRUE(stats["gpu"]["busy_pct"].is_null());
  {
    GreetedWsClient a(port()), b(port());
    EXPECT_TRUE(eventually([&] { return get_json("/api/status")["clients"] == 2; }));
  }
  EXPECT_TRUE(eventually([&] { return get_json("/api/status")["clients"] == 0; }));
  // A pipeline thread that died of an error (the frame loop here): no status says "running".
  const Json alive = {{"age_ms", 1.0}, {"alive", true}, {"error", nullptr}};
  const Json died = {{"age_ms", 4000.0}, {"alive", false}, {"error", "ValueError: cannot round a NaN"}};
  server->pipeline()->set_health({{"threads", {{"capture", alive}, {"body", alive}, {"main", died}}}});
  EXPECT_EQ(get_json("/api/health")["status"], "degraded");
  EXPECT_EQ(get_json("/api/status")["status"], "degraded");
  server->pipeline()->set_health({{"threads", {{"capture", alive}, {"body", alive}, {"main", alive}}}});
  EXPECT_EQ(get_json("/api/health")["status"], "running");
  EXPECT_EQ(get_json("/api/status")["status"], "running");
}

TEST_F(Server, TheActive3DSwitchIsThatOfTheBodyModelTheSettingNames) {
  install.edit_settings([](Json& j) {
    j["body_backend"] = "rtmw";
    j["body_3d_rtmw_enabled"] = true;
    j["body_3d_enabled"] = false;
  });
  start();
  // Also while another model runs (a switch to the setting's model failed): the setting decides.
  for (const char* running : {"mediapipe", "rtmw", ""}) {
    SCOPED_TRACE(std::string("running '") + running + "'");
    server->pipeline()->set_running_model(running);
    EXPECT_EQ(get_json("/api/kiosk/status")["config"]["body_3d_active"], true);
  }
  server->on_loop([&] {
    server->ctx().cfg->update([](Json& raw) { raw["body_backend"] = "mediapipe"; });
    return 0;
  });
  server->pipeline()->set_running_model("rtmw");
  EXPECT_EQ(get_json("/api/kiosk/status")["config"]["body_3d_active"], false);
}

TEST_F(Server, AMissingSettingFailsTheKioskStatusWith500) {
  start();
  server->on_loop([&] {
    server->ctx().cfg->update([](Json& raw) { raw.erase("idle_timeout_seconds"); });
    return 0;
  });
  EXPECT_EQ(http_get(port(), "/api/kiosk/status").status, 500u);
}

TEST_F(Server, VersionAnswersWithTheMachineAndTheInstall) {
  start([](ServerOptions& o) {
    o.device_identity = std::make_shared<device::DeviceIdentity>([] { return std::string("4c4c4544-0042-3510"); });
  });
  auto v = get_json("/api/version");
  EXPECT_EQ(v["install"], std::filesystem::weakly_canonical(install.root).string());
  EXPECT_EQ(v["software_id"], "velmora");
  EXPECT_EQ(v["device_id"], "4c4c4544-0042-3510");
  EXPECT_FALSE(v.contains("pid"));
}

// ---- The live channel ----------------------------------------------------------------------

TEST_F(Server, GreetsEachConnectionWithOneStatusAndHandlesSubscribe) {
  start();
  WsClient ws(port());
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  auto greeting = ws.read();
  EXPECT_EQ(greeting["type"], "status");
  EXPECT_EQ(greeting["payload"].dump(), R"({"runtime":{"camera_ok":false,"ptz_connected":false}})");
  EXPECT_NEAR(greeting["ts"].get<double>(), static_cast<double>(before), 60'000.0);

  auto& hub = *server->ctx().hub;
  ASSERT_TRUE(eventually([&] { return server->on_loop([&] { return hub.client_count(); }) == 1; }));
  struct Step {
    std::string text;
    bool wants;
  };
  for (const Step& s : std::vector<Step>{{R"({"type":"subscribe","diagnostics":true})", true},
                                         {R"({"type":"subscribe","diagnostics":"no"})", true},
                                         {R"({"type":"other","diagnostics":false})", true},
                                         {R"([1,2])", true},
                                         {R"({)", true},
                                         {R"({"type":"subscribe"})", false},
                                         {R"({"type":"subscribe","diagnostics":1})", true},
                                         {R"({"type":"subscribe","diagnostics":0})", false}}) {
    SCOPED_TRACE(s.text);
    ws.send(s.text);
    EXPECT_TRUE(eventually([&] { return hub.wants_diagnostics() == s.wants; }));
  }
}

TEST_F(Server, ASlowReaderIsClosedWhileTheOthersKeepReceiving) {
  start();
  GreetedWsClient slow(port(), 4096);
  GreetedWsClient fast(port());
  auto& hub = *server->ctx().hub;
  ASSERT_TRUE(eventually([&] { return server->on_loop([&] { return hub.client_count(); }) == 2; }));

  // Far more than the slow page's socket buffers and queue hold; it never reads.
  const std::string filler(64 * 1024, 'a');
  const int total = 600;
  std::atomic<int> received{0};
  std::thread reader([&] {
    try {
      for (int i = 0; i < total; ++i) {
        auto m = fast.read();
        EXPECT_EQ(m["payload"]["n"], i);
        received = i + 1;
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the reading page lost its connection: " << e.what();
      received = total;
    }
  });
  for (int i = 0; i < total; ++i) {
    // A page that reads keeps up with this pace; the slow one falls ever further behind.
    ASSERT_TRUE(eventually([&] { return received >= i - 32; }));
    server->on_loop([&] {
      hub.broadcast(Json{{"type", "bulk"}, {"ts", 0}, {"payload", {{"n", i}, {"filler", filler}}}});
      return 0;
    });
  }
  reader.join();
  EXPECT_TRUE(eventually([&] { return server->on_loop([&] { return hub.client_count(); }) == 1; }));
  // The slow page's connection was closed by the server: draining it ends in an error.
  beast::error_code ec;
  for (int i = 0; i < total && !ec; ++i) ec = slow.try_read();
  EXPECT_TRUE(ec) << "the slow connection should have been closed";
  EXPECT_EQ(http_get(port(), "/api/status").status, 200u);
}

TEST_F(Server, PipelineMessagesReachPagesInTheirOrder) {
  start();
  GreetedWsClient ws(port());
  ASSERT_TRUE(eventually([&] { return server->ctx().hub->client_count() == 1; }));
  auto p = server->pipeline();
  std::thread pipeline_thread([&] {
    for (int i = 0; i < 3; ++i) {
      p->hooks.on_broadcast(Json{{"type", "semantic_slow"}, {"ts", i}, {"payload", Json::object()}});
    }
  });
  pipeline_thread.join();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ws.read()["ts"], i) << "messages keep the order they were produced in";
  // The content window is not running: clicks, gestures and moves are dropped without a task.
  p->hooks.on_click(0.5, 0.5);
  p->hooks.on_gesture("next_slide");
  p->hooks.on_cursor_move(0.1, 0.2);
  EXPECT_FALSE(p->hooks.wants_diagnostics());
}

// A content window that runs, recording what reaches it (on the loop thread).
struct RecordingWindow : WindowControl {
  bool is_running() const override { return true; }
  Task<void> stop() override { co_return; }
  Task<void> click(double x, double y) override {
    calls.push_back("click " + std::to_string(x) + " " + std::to_string(y));
    co_return;
  }
  Task<void> move_cursor(double, double) override {
    calls.push_back("move");
    co_return;
  }
  Task<void> execute_gesture_action(std::string action) override {
    calls.push_back("gesture " + action);
    co_return;
  }
  void set_user_close_handler(std::function<void()>) override {}
  std::vector<std::string> calls;
};

TEST_F(Server, ClicksGesturesAndMovesReachARunningContentWindowInOrder) {
  start();
  auto* window = new RecordingWindow;
  server->on_loop([&] {
    server->ctx().content_ctrl.reset(window);
    return 0;
  });
  auto p = server->pipeline();
  std::thread frame_loop([&] {
    p->hooks.on_cursor_move(0.25, 0.75);
    p->hooks.on_click(0.5, 0.25);
    p->hooks.on_gesture("next_slide");
  });
  frame_loop.join();
  ASSERT_TRUE(eventually([&] { return server->on_loop([&] { return window->calls.size(); }) == 3; }));
  EXPECT_EQ(server->on_loop([&] { return window->calls; }),
            (std::vector<std::string>{"move", "click 0.500000 0.250000", "gesture next_slide"}));
}

struct FailingSpout : SpoutOutput {
  void apply(bool, const std::string&, const std::string&, std::int64_t) override {
    throw OsError("the offscreen shell program is missing");
  }
};

TEST_F(Server, ASpoutFailureIsKeptForTheOutputPage) {
  start();
  server->on_loop([&] {
    server->ctx().spout = std::make_unique<FailingSpout>();
    return 0;
  });
  // apply_spout runs on the loop; what it raised crosses to the test's thread as its text, with
  // whether it was a key error.
  const auto raised_by_apply = [&] {
    return asio::co_spawn(
               server->loop(),
               [&]() -> Task<std::pair<bool, std::string>> {
                 try {
                   co_await apply_spout(server->ctx());
                 } catch (const ConfigError& e) {
                   co_return std::pair{true, std::string(e.what())};
                 } catch (const std::exception& e) {
                   co_return std::pair{false, std::string(e.what())};
                 }
                 co_return std::pair{false, std::string()};
               },
               asio::use_future)
        .get();
  };
  EXPECT_EQ(raised_by_apply().second, "the offscreen shell program is missing");
  const Json stats = server->on_loop([&] { return server->ctx().spout->stats(); });
  EXPECT_EQ(stats["spout_error"], "the offscreen shell program is missing");
  EXPECT_EQ(stats["spout_available"], false);

  // A Spout setting missing from the output section is a failure of the same kind: its text
  // becomes the last error too, and the same (key) error reaches the caller.
  server->on_loop([&] {
    server->ctx().cfg->update([](Json& raw) { raw["output"].erase("spout_fps"); });
    return 0;
  });
  const auto [key_error, missing] = raised_by_apply();
  EXPECT_TRUE(key_error) << missing;
  EXPECT_THAT(missing, HasSubstr("'spout_fps'"));
  EXPECT_EQ(server->on_loop([&] { return server->ctx().spout->stats(); })["spout_error"], missing);
}

// ---- Picture streams -----------------------------------------------------------------------

// Reads a multipart stream's de-chunked body as it arrives.
struct StreamReader {
  asio::io_context io;
  tcp::socket s{io};
  beast::flat_buffer buf;
  http::response_parser<http::buffer_body> parser;
  std::string body;

  StreamReader(unsigned short port, const std::string& target) {
    parser.body_limit(boost::none);
    run_step(io, [&, port]() -> asio::awaitable<void> {
      co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
      http::request<http::empty_body> req{http::verb::get, target, 11};
      req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
      co_await http::async_write(s, req, asio::use_awaitable);
      co_await http::async_read_header(s, buf, parser, asio::use_awaitable);
    });
  }
  // Reads until the body holds `n` bytes.
  void read_until_size(std::size_t n) {
    run_step(io, [&, n]() -> asio::awaitable<void> {
      char chunk[8192];
      while (body.size() < n) {
        parser.get().body().data = chunk;
        parser.get().body().size = sizeof chunk;
        beast::error_code ec;
        co_await http::async_read_some(s, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec && ec != http::error::need_buffer) throw beast::system_error(ec);
        body.append(chunk, sizeof chunk - parser.get().body().size);
      }
    });
  }
};

TEST_F(Server, PictureStreamsFrameEachPartExactly) {
  start();
  auto p = server->pipeline();
  EXPECT_EQ(p->stream_width, 1280);
  EXPECT_EQ(p->quality, 80);
  auto& buffer = server->ctx().camera_jpeg;
  EXPECT_FALSE(p->camera.second());
  {
    StreamReader r(port(), "/api/camera/mjpeg");
    EXPECT_EQ(r.parser.get().result_int(), 200u);
    EXPECT_EQ(r.parser.get()[http::field::content_type], "multipart/x-mixed-replace; boundary=frame");
    EXPECT_EQ(r.parser.get()[http::field::cache_control], "no-cache, no-store, must-revalidate");
    EXPECT_EQ(r.parser.get()[http::field::connection], "keep-alive");
    ASSERT_TRUE(eventually([&] { return p->camera.second(); })) << "an open stream turns the producer on";

    p->camera.first({'a', 'b', 'c'}, 1700000000123);
    const std::string head = "--frame\r\nContent-Type: image/jpeg\r\nX-Timestamp: 1700000000123\r\nX-Sent: ";
    r.read_until_size(head.size() + 13 + 28);
    EXPECT_THAT(r.body, StartsWith(head));
    EXPECT_THAT(r.body.substr(head.size() + 13), StartsWith("\r\nContent-Length: 3\r\n\r\nabc\r\n"));
  }
  EXPECT_TRUE(eventually([&] { return !buffer.has_consumers(); })) << "the last close turns the producer off";

  // A newcomer is sent the frame the buffer already holds, at once; the Setup stream has no X-Sent.
  p->setup.first({'z'}, 42);
  StreamReader setup(port(), "/api/camera/setup/mjpeg");
  const std::string part = "--frame\r\nContent-Type: image/jpeg\r\nX-Timestamp: 42\r\nContent-Length: 1\r\n\r\nz\r\n";
  setup.read_until_size(part.size());
  EXPECT_EQ(setup.body, part);
}

TEST_F(Server, MaskStreamModeIsChecked) {
  start();
  // Values as sent, also those a strict URL parser refuses (a bad escape, "|"); "+" is a space.
  for (const auto& [sent, shown] : std::vector<std::pair<std::string, std::string>>{
           {"RAW", "RAW"}, {"", ""}, {"%zz", "%zz"}, {"a|b", "a|b"}, {"r+w", "r w"}, {"%72aw%", "raw%"}}) {
    SCOPED_TRACE(sent);
    auto a = http_get(port(), "/api/body/mask/mjpeg?mode=" + sent);
    EXPECT_EQ(a.status, 400u);
    EXPECT_EQ(a.body, "mode must be clean or raw, not '" + shown + "'");
  }
  auto p = server->pipeline();
  {
    StreamReader raw(port(), "/api/body/mask/mjpeg?mode=raw");
    EXPECT_TRUE(eventually([&] { return p->mask_mode() == "raw"; }));
    StreamReader plain(port(), "/api/body/mask/mjpeg");
    EXPECT_TRUE(eventually([&] { return p->mask_mode() == "clean"; }));
    p->mask.first({'p', 'n', 'g'}, 5);
    raw.read_until_size(20);
    EXPECT_THAT(raw.body, StartsWith("--frame\r\nContent-Type: image/png\r\nX-Timestamp: 5\r\nX-Sent: "));
  }
}

TEST(DiagnosticJPEG, TwoSetsBeforeAGetGiveOnlyTheNewest) {
  asio::io_context io;
  DiagnosticJPEG b(io.get_executor());
  b.set(std::make_shared<const std::vector<std::uint8_t>>(1, 'a'), 1.0);
  b.set(std::make_shared<const std::vector<std::uint8_t>>(1, 'b'), 2.0);
  std::pair<ImageBytes, double> got;
  asio::co_spawn(io, [&]() -> Task<void> { got = co_await b.get(0.0); }, asio::detached);
  io.run();
  ASSERT_TRUE(got.first);
  EXPECT_EQ((*got.first)[0], 'b');
  EXPECT_EQ(got.second, 2.0);
}

// ---- Pipeline wiring, restart, start-up and shutdown ------------------------------------

TEST_F(Server, ACameraChosenByThePipelineIsSaved) {
  start();
  std::thread watch_thread([&] { server->pipeline()->chosen("046d:085e", 2); });
  watch_thread.join();
  ASSERT_TRUE(eventually([&] {
    return server->on_loop([&] { return (*server->ctx().cfg_raw())["camera"]["device"] == "046d:085e"; });
  }));
  // Saved to the operator file (off the loop, right after): a fresh load sees it.
  EXPECT_TRUE(eventually([&] {
    const auto reloaded = settings::load_config(install.paths);
    return (*reloaded->raw())["camera"]["device"] == "046d:085e" && (*reloaded->raw())["camera"]["index"] == 2;
  }));
}

TEST_F(Server, OverlappingRestartsLeaveExactlyOnePipelineRunning) {
  start();
  server->pipeline()->stop_delay = std::chrono::milliseconds(100);
  std::atomic<int> done{0};
  server->on_loop([&] {
    for (int i = 0; i < 3; ++i) {
      asio::co_spawn(server->loop(), restart_pipeline(server->ctx()), [&](std::exception_ptr) { ++done; });
    }
    return 0;
  });
  ASSERT_TRUE(eventually([&] { return done == 3; }));
  ASSERT_EQ(server->pipeline_count(), 4u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(server->pipeline(i)->stopped) << "pipeline " << i << " was left running";
  }
  EXPECT_TRUE(server->pipeline(3)->started);
  EXPECT_FALSE(server->pipeline(3)->stopped);
  EXPECT_EQ(server->on_loop([&] { return server->ctx().pipeline.get(); }), server->pipeline(3).get());
  // The new pipeline is wired to the same buffers: an open stream now counts for it.
  StreamReader r(port(), "/api/camera/mjpeg");
  EXPECT_TRUE(eventually([&] { return server->pipeline(3)->camera.second(); }));
}

TEST_F(Server, TheShutdownEventStopsEverythingAndExitsWithZero) {
  start();
  server->on_loop([&] {
    server->ctx().shutdown_event.set();
    return 0;
  });
  ASSERT_TRUE(eventually([&] { return server->exit_code() == 0; }));
  EXPECT_TRUE(server->pipeline()->stopped);
}

TEST_F(Server, TheServersOwnStopStopsThePipeline) {
  start();
  server->stop();
  EXPECT_TRUE(server->finished());
  EXPECT_FALSE(server->failure());
  EXPECT_TRUE(server->pipeline()->stopped);
  EXPECT_EQ(server->exit_code(), -1) << "the watcher was cancelled, not run";
}

// What the stops of one shutdown did, in order (each fake runs on the loop thread). Shared by
// the fakes, which live as long as the server does.
struct StopOrder {
  std::mutex mu;
  std::vector<std::string> stops;
  void add(const std::string& what) {
    std::lock_guard lock(mu);
    stops.push_back(what);
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return stops;
  }
};
using StopOrderRef = std::shared_ptr<StopOrder>;

struct OrderedPipeline : FakePipeline {
  OrderedPipeline(PipelineCallbacks h, StopOrderRef o) : FakePipeline(std::move(h)), order(std::move(o)) {}
  void stop() override {
    order->add("pipeline");
    FakePipeline::stop();
  }
  StopOrderRef order;
};

struct OrderedSpout : SpoutOutput {
  explicit OrderedSpout(StopOrderRef o) : order(std::move(o)) {}
  void stop() override { order->add("spout"); }
  StopOrderRef order;
};

// An open window: its stop closes it (or fails, when told to); the close handler is what the
// operator's closing of the window calls.
struct OrderedWindow : WindowControl {
  OrderedWindow(std::string n, StopOrderRef o) : name(std::move(n)), order(std::move(o)) {}
  bool is_running() const override { return running; }
  Task<void> stop() override {
    order->add(name);
    if (stop_fails) throw OsError("the browser did not answer quit");
    running = false;
    co_return;
  }
  Task<void> click(double, double) override { co_return; }
  Task<void> move_cursor(double, double) override { co_return; }
  Task<void> execute_gesture_action(std::string) override { co_return; }
  void set_user_close_handler(std::function<void()> h) override { close_handler = std::move(h); }
  std::string name;
  StopOrderRef order;
  std::atomic<bool> running{true};
  bool stop_fails = false;
  std::function<void()> close_handler;
};

// Both shutdown roads stop the same four things in the same order: the pipeline, the Spout
// output, the content window, the dashboard. Closing the dashboard (with exit_on_browser_close)
// sets the shutdown event, whose watcher ends the process with 0 even when a window's stop
// fails; the server's own stop (what SIGINT and SIGTERM do) cancels the watcher and runs the
// stop hook.
TEST_F(Server, BothShutdownRoadsStopThePipelineSpoutContentAndDashboardInThatOrder) {
  install.edit_settings([](Json& j) { j["exit_on_browser_close"] = true; });
  for (const bool by_window : {true, false}) {
    SCOPED_TRACE(by_window ? "the dashboard window closed" : "the server's own stop");
    auto order = std::make_shared<StopOrder>();
    auto exit_code = std::make_shared<std::atomic<int>>(-1);
    OrderedWindow* dashboard = nullptr;
    OrderedWindow* content = nullptr;
    start([&](ServerOptions& o) {
      o.pipeline_factory = [order](const settings::EdgeConfig&, PipelineCallbacks hooks) {
        return std::make_shared<OrderedPipeline>(std::move(hooks), order);
      };
      o.spout_factory = [order] { return std::make_unique<OrderedSpout>(order); };
      o.window_factory = [&, order](const std::string& profile) {
        const bool is_dashboard = profile == "dashboard_profile";
        auto w = std::make_unique<OrderedWindow>(is_dashboard ? "dashboard" : "content", order);
        (is_dashboard ? dashboard : content) = w.get();
        return w;
      };
      // The process would end here; the test only notes the code.
      o.exit_process = [exit_code](int code) { *exit_code = code; };
    });
    ASSERT_TRUE(dashboard && content);
    ASSERT_TRUE(dashboard->close_handler) << "the dashboard's close handler is installed";
    if (by_window) {
      content->stop_fails = true;
      server->on_loop([&] {
        dashboard->close_handler();
        return 0;
      });
      ASSERT_TRUE(eventually([&] { return *exit_code == 0; }));
    } else {
      server->stop();
      ASSERT_TRUE(server->finished());
      EXPECT_FALSE(server->failure());
      EXPECT_EQ(*exit_code, -1) << "the watcher was cancelled, not run";
    }
    EXPECT_EQ(order->get(), (std::vector<std::string>{"pipeline", "spout", "content", "dashboard"}));
    EXPECT_FALSE(dashboard->running);
    server.reset();
  }
}

// A window that is still opening when the program stops: its start ends in an error once the
// test lets it (as a browser killed by the stop signal does).
struct OpeningWindow : WindowControl {
  bool is_running() const override { return false; }
  Task<void> start(WindowStart request) override {
    opening = true;
    asio::steady_timer tick(co_await asio::this_coro::executor);
    while (!released) {
      tick.expires_after(std::chrono::milliseconds(5));
      co_await tick.async_wait(asio::use_awaitable);
    }
    throw OsError("Chromium ended while it opened " + request.url);
  }
  Task<void> stop() override { co_return; }
  Task<void> click(double, double) override { co_return; }
  Task<void> move_cursor(double, double) override { co_return; }
  Task<void> execute_gesture_action(std::string) override { co_return; }
  void set_user_close_handler(std::function<void()>) override {}
  std::atomic<bool> opening{false};
  std::atomic<bool> released{false};
};

// The program's own stop during the dashboard's launch is a clean stop: the launch cut short by
// it is not logged as the windows' failure.
TEST_F(Server, AStopDuringTheDashboardsLaunchLogsNoFailure) {
  OpeningWindow* dashboard = nullptr;
  start([&](ServerOptions& o) {
    o.window_factory = [&](const std::string& profile) -> std::unique_ptr<WindowControl> {
      auto w = std::make_unique<OpeningWindow>();
      if (profile == "dashboard_profile") dashboard = w.get();
      return w;
    };
    // The program's launch: the dashboard window's own start.
    o.window_operations = [](ServerContext& ctx) {
      WindowOperations w;
      w.launch_dashboard = [&ctx]() -> Task<void> {
        WindowStart request;
        request.url = "http://127.0.0.1/kiosk";
        co_await ctx.dashboard_ctrl->start(request);
      };
      w.launch_content = [](std::string) -> Task<void> { co_return; };
      w.show_dashboard = []() -> Task<void> { co_return; };
      w.remember_dashboard_window = []() -> Task<void> { co_return; };
      w.refresh_content_window = []() -> Task<bool> { co_return false; };
      return w;
    };
  });
  ASSERT_TRUE(dashboard);
  ASSERT_TRUE(eventually([&] { return dashboard->opening.load(); }));
  server->stop();
  ASSERT_TRUE(server->finished());
  dashboard->released = true;
  server.reset();  // waits until the launch task has ended
  std::ifstream in(install.root / "data" / "logs" / "edge_server.log");
  const std::string log(std::istreambuf_iterator<char>(in), {});
  EXPECT_THAT(log, HasSubstr("Server ready"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("Auto-launch browser failed"))) << log;
}

// A start-up mode the start does not know, or none, stops the start before it listens; the
// failure names the file and what the operator can do, since the file is encrypted.
TEST_F(Server, ABadStartupModeFailsTheStartBeforeListening) {
  const std::string remedy = ". The settings are encrypted in " + install.paths.persistent_config.string() +
                             " and cannot be edited by hand: remove that file and start again, and the start writes "
                             "it anew from the shipped settings (every setting goes back to its shipped value); then "
                             "choose the start-up mode on the dashboard's Content page.";
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"another letter case", [](Json& j) { j["startup_mode"] = "Public"; },
       "startup_mode='Public' must be 'public' or 'kiosk'" + remedy},
      {"not a text", [](Json& j) { j["startup_mode"] = 1; }, "startup_mode=1 must be 'public' or 'kiosk'" + remedy},
      {"missing", [](Json& j) { j.erase("startup_mode"); },
       "startup_mode is missing from the operator settings" + remedy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The operator's own file as an earlier version or a copy from elsewhere left it.
    Json settings = install.read_json(install.paths.code_config);
    c.edit(settings);
    fs::create_directories(install.paths.persistent_config.parent_path());
    settings::save(install.paths.persistent_config, settings);
    server = std::make_unique<RunningServer>(install);
    ASSERT_TRUE(eventually([&] { return server->finished(); }));
    ASSERT_TRUE(server->failure());
    EXPECT_FALSE(server->ready());
    try {
      std::rethrow_exception(server->failure());
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    server.reset();
  }
  // The remedy works: without the file the start writes it anew and comes up.
  fs::remove(install.paths.persistent_config);
  server = std::make_unique<RunningServer>(install);
  EXPECT_TRUE(server->ready());
}

TEST_F(Server, AMissingUiFolderFailsTheAssembly) {
  fs::remove_all(install.root / "ui");
  server = std::make_unique<RunningServer>(install);
  ASSERT_TRUE(eventually([&] { return server->finished(); }));
  EXPECT_TRUE(server->failure());
}

}  // namespace
}  // namespace velmora::server::testing
