// The update road against a scripted backend and download server on loopback: the version
// route, the download with its checks and refusals, the apply hand-over, the check-in with the
// updater's report, and the feedback channel.
#include <gtest/gtest.h>

#include <future>

#include "core/paths.h"
#include "core/text.h"
#include "device_server.h"
#include "settings/secure_json.h"
#include "support/debian_package.h"
#include "support/fake_http_server.h"
#include "support/log_capture.h"

namespace velmora::device::testing {
namespace {

using http::verb;
using velmora::testing::answer;
using velmora::testing::FakeHttpServer;
using velmora::testing::FakeRequest;
using velmora::testing::FakeResponse;

// Two signed installers of different versions (Debian packages of about 100 kB).
const std::string& installer_601() {
  // Built on the first call and kept for the whole test process, so the bytes served at /pkg, the
  // signature at /pkg.sig and the digest in offer() all come from one and the same package, and
  // the returned reference stays valid.
  static const std::string deb = velmora::testing::debian_package("6.0.1", 100'000);
  return deb;
}
const std::string& installer_700() {
  static const std::string deb = velmora::testing::debian_package("7.0.0", 100'000);
  return deb;
}

// Fixture with a fake download server and, once a test asks for it, a device server on the same
// install. A test changes what is served with set(), posts an offer and looks at the answer and at
// the updates folder. Both routes set at the start hold the genuine 6.0.1 package, so an unchanged
// offer() is accepted.
class Updates : public ::testing::Test {
 protected:
  Updates()
      : files([this](const FakeRequest& r) -> FakeResponse {
          // The handler cannot run on the test's thread, which is blocked in request() while a
          // download goes on, so the routes are shared under `mu`. The answer is copied out before
          // the lock ends, and a later set() cannot change it halfway.
          std::lock_guard lock(mu);
          if (auto it = routes.find(r.target); it != routes.end()) return it->second;
          return answer(404, "no");
        }) {
    set("/pkg", answer(200, installer_601()));
    set("/pkg.sig", answer(200, install.keys.sign(installer_601())));
  }
  // Replaces whatever the target answered before; a target that was never set gets the handler's
  // 404.
  void set(const std::string& target, FakeResponse r) {
    std::lock_guard lock(mu);
    routes[target] = std::move(r);
  }
  // Starts the device server on first use. What is read at start, such as files in the install or
  // `backend_url`, must therefore be in place before the first call of server() or post().
  // Afterwards a change of `backend_url` does nothing, and a test has to go through
  // cfg().update().
  DeviceServer& server() {
    if (!srv) srv = std::make_unique<DeviceServer>(install, backend_url);
    return *srv;
  }
  Answer post(const std::string& path, const Json& body) { return request(server().port(), {verb::post, path, body.dump()}); }
  // Only the version follows the argument; addresses and digest stay those of the 6.0.1 package.
  // offer("9.9.9") is thus a wrongly labelled 6.0.1, and an offer of another package must replace
  // both addresses and the digest as well.
  Json offer(const std::string& version = "6.0.1") {
    Json o = Json::object();
    o["download_url"] = files.url("/pkg");
    o["download_url_sig"] = files.url("/pkg.sig");
    o["sha256"] = sha256_hex(installer_601());
    o["version"] = version;
    return o;
  }
  fs::path updates() const { return install.root / "updates"; }
  // Offers changed as each case says, each refused as it says, with nothing left behind.
  struct Refusal {
    const char* name;
    std::function<void(Json&)> change;
    unsigned status;
    std::string error;
  };
  // Each case starts from a fresh valid offer and changes it, so the refusal comes from that
  // change alone. The error is looked for as a part of the answer's text. The updates folder must
  // be empty before the call, as an installer kept by an earlier download would fail each case.
  void expect_refused(const std::vector<Refusal>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Json o = offer();
      c.change(o);
      const auto a = post("/api/updates/download", o);
      EXPECT_EQ(a.status, c.status) << a.body;
      EXPECT_NE(a.json()["error"].get<std::string>().find(c.error), std::string::npos) << a.body;
      EXPECT_EQ(update_files(), std::vector<std::string>{});
    }
  }
  // Gives the names of everything in the updates folder, dot files and subfolders included. A
  // missing folder and an empty one give the same empty list; a test that needs to tell them apart
  // asks fs::exists itself.
  std::vector<std::string> update_files() const {
    std::vector<std::string> out;
    if (!fs::exists(updates())) return out;
    for (const auto& e : fs::directory_iterator(updates())) out.push_back(e.path().filename().string());
    // A directory is listed in no particular order, so the names are sorted to compare with a
    // fixed list.
    std::sort(out.begin(), out.end());
    return out;
  }

  Install install;
  std::mutex mu;
  std::map<std::string, FakeResponse> routes;
  FakeHttpServer files;
  std::string backend_url;
  std::unique_ptr<DeviceServer> srv;
};

TEST_F(Updates, VersionAnswersTheRecordTheMachineAndTheInstall) {
  // The first round makes the server read the identity, the second must give the same text from
  // the kept value. Comparing the body as text also fixes the order of the keys.
  for (int i = 0; i < 2; ++i) {
    const auto a = request(server().port(), {verb::get, "/api/version"});
    ASSERT_EQ(a.status, 200u) << a.body;
    EXPECT_EQ(a.body, R"({"ok":true,"version":"5.0.0","software_id":"velmora","build_date":"2026-12-21",)"
                      R"("channel":"stable","device_id":"4c4c4544-0042-3510-8048-b4c04f4e3732","install":")" +
                          install.root.string() + R"("})");
  }
  EXPECT_EQ(server().id_reads, 1);  // read once, then kept
}

// Without the machine's identity the version answer still stands: the id is null and its reason
// beside it, and the failure is kept for a while rather than read again for each request.
TEST_F(Updates, VersionAnswersWithoutTheMachinesIdentitySayingWhy) {
  const char* const why = "dmidecode not installed. Fix: sudo apt install dmidecode";
  // The atomic holds just the pointer, not the text, so the text must outlive every identity read;
  // a string literal does.
  server().id_error = why;
  for (int i = 0; i < 2; ++i) {
    const auto a = request(server().port(), {verb::get, "/api/version"});
    ASSERT_EQ(a.status, 200u) << a.body;
    EXPECT_EQ(a.body, R"({"ok":true,"version":"5.0.0","software_id":"velmora","build_date":"2026-12-21",)"
                      R"("channel":"stable","device_id":null,"install":")" +
                          install.root.string() + R"(","device_id_error":")" + why + R"("})");
  }
  EXPECT_EQ(server().id_reads, 1);
}

// A read that hangs (a dmidecode blocked below the kernel) holds nobody: parallel version
// requests answer without the id, saying it is still being read, and the worker pool stays free
// for the other routes; once the read ends, its one answer serves every request after it.
TEST_F(Updates, AHangingIdentityReadHoldsNeitherTheVersionAnswerNorTheWorkers) {
  // Held before the first request, because an identity that has been read once is kept and a later
  // hold would find nothing to stop.
  server().hold_id_reads(true);
  // The wait is a plain field that the running server uses, so it is changed on the loop thread.
  // It has to be shortened: the server's 20 s wait for the identity is as long as the client's own
  // deadline in request(), and the client could give up before the answer comes.
  server().on_loop([this] {
    server().services().version_identity_wait = std::chrono::milliseconds(200);
    return 0;
  });
  std::vector<std::future<Answer>> versions;
  // Eight requests against a worker pool of two threads: if a waiting request or its read took a
  // worker each, two of them would already fill the pool and the task posted below would not run.
  for (int i = 0; i < 8; ++i) {
    versions.push_back(std::async(std::launch::async, [&] { return request(server().port(), {verb::get, "/api/version"}); }));
  }
  for (auto& v : versions) {
    const Answer a = v.get();
    ASSERT_EQ(a.status, 200u) << a.body;
    EXPECT_EQ(a.json()["device_id"], nullptr);
    EXPECT_EQ(a.json()["device_id_error"], IDENTITY_STILL_READING);
    EXPECT_EQ(a.json()["install"], install.root.string());
  }
  std::promise<void> ran;
  asio::post(*server().services().pool, [&ran] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready) << "a worker was free";
  // The reader counts itself before it waits, so a second read started by any of the eight
  // requests would show here even while it is held.
  EXPECT_EQ(server().id_reads, 1);

  server().hold_id_reads(false);
  EXPECT_EQ(server().services().identity->get(), "4c4c4544-0042-3510-8048-b4c04f4e3732");  // the same read's end
  // Asked after get() has returned the id, so the read is over and the 200 ms wait no longer
  // decides what is answered.
  EXPECT_EQ(request(server().port(), {verb::get, "/api/version"}).json()["device_id"],
            "4c4c4544-0042-3510-8048-b4c04f4e3732");
  EXPECT_EQ(server().id_reads, 1);
}

TEST_F(Updates, AVerifiedDownloadIsAppliedThroughTheUpdater) {
  const auto a = post("/api/updates/download", offer());
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(a.body, R"({"ok":true,"version":"6.0.1","size":)" + std::to_string(installer_601().size()) +
                        R"(,"sha256_verified":true,"signature_verified":true})");
  EXPECT_EQ(update_files(), (std::vector<std::string>{"velmora-6.0.1-Setup.deb", "velmora-6.0.1-Setup.deb.sig"}));
  EXPECT_EQ(TempDir::read(updates() / "velmora-6.0.1-Setup.deb"), installer_601());

  // Without the updater in the install nothing is started and the server keeps running.
  auto missing = post("/api/updates/apply", {{"version", "6.0.1"}});
  // The failed apply must leave both the installer and the hand-over free: the second apply below
  // works from the same download, without fetching it again.
  EXPECT_EQ(missing.status, 500u);
  EXPECT_EQ(missing.json()["error"], "Updater is missing from the install: VelmoraUpdater");
  EXPECT_FALSE(server().shutdown_requested());

  // The file only has to exist. The scripted steps neither copy nor run it: copy_updater just
  // forms a path and start_updater records its arguments.
  install.dir.write("VelmoraUpdater", "#!/bin/sh\n");
  const auto applied = post("/api/updates/apply", {{"version", "6.0.1"}});
  ASSERT_EQ(applied.status, 200u) << applied.body;
  EXPECT_EQ(applied.json()["message"], "Applying update v6.0.1. Server will restart.");
  EXPECT_TRUE(server().shutdown_requested());
  // Held to the end of the test, before the fixture takes the server down. Nothing below may call
  // hold_launches or wait_launches_entered, as both lock the same mutex and would block this
  // thread for good.
  std::lock_guard lock(server().launches().mu);
  ASSERT_EQ(server().launches().argv.size(), 1u);
  const auto& argv = server().launches().argv[0];
  // The first entry is the path from the scripted copy step: the prefix "velmora-updater-"
  // followed by "test", under /tmp. The process to wait for is this test's own, since the server
  // runs on a thread of it. The digest is that of the downloaded file, handed on with the command.
  const std::vector<std::string> expected = {
      "/tmp/velmora-updater-test/VelmoraUpdater",
      "--installer", (updates() / "velmora-6.0.1-Setup.deb").string(),
      "--wait-for", std::to_string(::getpid()),
      "--app", (install.root / "velmora").string(),
      "--data-dir", (install.root / "data").string(),
      "--from-version", "5.0.0",
      "--to-version", "6.0.1",
      "--sha256", sha256_hex(installer_601())};
  EXPECT_EQ(argv, expected);
  EXPECT_EQ(server().launches().cwd[0], fs::path("/tmp/velmora-updater-test"));
}

// One hand-over to the updater: applies that come while it goes on, or after it, start nothing
// and say why, so that one updater runs and the report it leaves is that run's.
TEST_F(Updates, ConcurrentAppliesStartOneUpdater) {
  ASSERT_EQ(post("/api/updates/download", offer()).status, 200u);
  install.dir.write("VelmoraUpdater", "#!/bin/sh\n");
  // Makes the first apply stop inside start_updater, which keeps its hand-over open for as long as
  // the test needs.
  server().hold_launches(true);
  const Json body = {{"version", "6.0.1"}};
  auto first = std::async(std::launch::async, [&] { return post("/api/updates/apply", body); });
  struct Release {  // let go before anything waits for the first apply's answer
    // Locals end in reverse order and the future of std::async waits for its task when it ends.
    // `release` stands after `first`, so when an assertion leaves the test early the start is let
    // go before `first` is waited for.
    DeviceServer& s;
    ~Release() { s.hold_launches(false); }
  } release{server()};
  // Until the first start has begun, the two applies sent next could get in ahead of it and be the
  // ones that are held.
  ASSERT_TRUE(server().wait_launches_entered(1));
  std::vector<std::future<Answer>> others;
  for (int i = 0; i < 2; ++i) others.push_back(std::async(std::launch::async, [&] { return post("/api/updates/apply", body); }));
  for (auto& f : others) {
    // These answers arrive while the first apply is still held, which shows that a later apply is
    // refused at once and not queued behind it.
    const Answer a = f.get();
    EXPECT_EQ(a.status, 409u) << a.body;
    EXPECT_EQ(a.json()["error"], "An update is already being handed to the updater; wait for it to end");
  }
  server().hold_launches(false);
  const Answer handed = first.get();
  EXPECT_EQ(handed.status, 200u) << handed.body;
  EXPECT_TRUE(server().shutdown_requested());
  const Answer later = post("/api/updates/apply", body);
  EXPECT_EQ(later.status, 409u);
  EXPECT_EQ(later.json()["error"], "Update v6.0.1 has already been handed to the updater; the server is restarting");
  std::lock_guard lock(server().launches().mu);
  // `entered` counts starts that began, `argv` those that went through after the hold. Both are
  // checked, so a second start would show whether or not it had finished.
  EXPECT_EQ(server().launches().entered, 1);
  EXPECT_EQ(server().launches().argv.size(), 1u);
}

TEST_F(Updates, NoApplyOnceTheServersStopBegan) {
  ASSERT_EQ(post("/api/updates/download", offer()).status, 200u);
  install.dir.write("VelmoraUpdater", "#!/bin/sh\n");
  // This only sets the shutdown event; the server itself goes on answering, so the apply gets a
  // proper 409 and not a broken connection. The updater is in place and the download is good,
  // which leaves the stop as the reason for the refusal.
  server().begin_shutdown();
  const Answer a = post("/api/updates/apply", {{"version", "6.0.1"}});
  EXPECT_EQ(a.status, 409u);
  EXPECT_EQ(a.json()["error"], "The server is shutting down; an update cannot be applied now");
  EXPECT_TRUE(server().launches().argv.empty());
  EXPECT_TRUE(fs::exists(updates() / "velmora-6.0.1-Setup.deb"));
}

TEST_F(Updates, OffersThatCannotBeTrustedAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    std::string error;
  };
  // An offer with no fields at all is told about download_url, the first one missed, while an
  // offer lacking just sha256 is told about that. The two address cases change one address each,
  // so both the installer's and the signature's address are covered.
  const std::vector<Case> cases = {
      {"no sha256", [](Json& o) { o.erase("sha256"); }, "Missing field: 'sha256'"},
      {"nothing", [](Json& o) { o = Json::object(); }, "Missing field: 'download_url'"},
      {"same version", [](Json& o) { o["version"] = "5.0.0"; }, "Version 5.0.0 is not newer than the installed version 5.0.0"},
      {"older version", [](Json& o) { o["version"] = "4.12"; }, "Version 4.12 is not newer"},
      {"path in the version", [](Json& o) { o["version"] = "..\\..\\evil"; }, "cannot be used"},
      {"slash in the version", [](Json& o) { o["version"] = "6/0"; }, "cannot be used"},
      {"plain http elsewhere", [](Json& o) { o["download_url"] = "http://updates.example/pkg"; },
       "The offered download address must be an https address (plain http only to this machine: localhost, "
       "127.x.x.x or [::1]), not 'http://updates.example/pkg'"},
      {"file address", [](Json& o) { o["download_url_sig"] = "file:///etc/passwd"; }, "must be an https address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json o = offer();
    c.change(o);
    const auto a = post("/api/updates/download", o);
    EXPECT_EQ(a.status, 400u);
    EXPECT_NE(a.json()["error"].get<std::string>().find(c.error), std::string::npos) << a.body;
    // Stricter than expect_refused, which accepts an empty folder: here the updates folder itself
    // must not have been made. So no case, and nothing before the loop, may download successfully.
    EXPECT_FALSE(fs::exists(updates()));
  }
}

TEST_F(Updates, AFailedDownloadLeavesNoInstallerBehind) {
  // The connection ends after 5000 of about 100,000 bytes, when the download has begun and there
  // is something to clean up.
  FakeResponse cut = answer(200, installer_601());
  cut.cut_after = 5000;
  set("/cut", cut);
  set("/sig63", answer(200, std::string(63, 's')));
  set("/sig403", answer(403, "no"));
  set("/badsig", answer(200, install.keys.sign(installer_601() + "x")));
  // The statuses tell the causes apart: 502 when a file could not be fetched, 400 when the fetched
  // bytes do not match the digest or the signature, 500 when the signature has the wrong length.
  // /pkg-gone has no route, so the fixture's handler answers it with 404.
  expect_refused({
      {"installer missing", [](Json& o) { o["download_url"] = o["download_url"].get<std::string>() + "-gone"; }, 502,
       "Package download failed: HTTP 404"},
      {"signature refused", [&](Json& o) { o["download_url_sig"] = files.url("/sig403"); }, 502,
       "Signature download failed: HTTP 403"},
      {"connection dropped", [&](Json& o) { o["download_url"] = files.url("/cut"); }, 502, "Download error: "},
      {"digest in upper case", [](Json& o) {
         // This is the right digest in capitals, and it is refused: the comparison minds the case
         // of the letters, so a backend has to offer the digest in lower case.
         std::string d = o["sha256"];
         for (auto& ch : d) ch = static_cast<char>(std::toupper(ch));
         o["sha256"] = d;
       }, 400, "SHA-256 mismatch: expected "},
      {"signature of other bytes", [&](Json& o) { o["download_url_sig"] = files.url("/badsig"); }, 400,
       "Package signature verification failed \xE2\x80\x94 update rejected"},
      {"signature of 63 bytes", [&](Json& o) { o["download_url_sig"] = files.url("/sig63"); }, 500, "exactly 64 bytes"},
  });
  // The installer's file name is formed from the version asked for, and after all the refused
  // downloads there is no such file.
  EXPECT_EQ(post("/api/updates/apply", {{"version", "6.0.1"}}).json()["error"],
            "Update installer not found: velmora-6.0.1-Setup.deb");
}

// Download servers that stall, trickle or send too much: every download ends within its
// (shortened) limits with nothing left behind.
TEST_F(Updates, HostileDownloadServersAreCutOffWithinTheLimits) {
  FakeResponse stall = answer(200, installer_601());
  stall.cut_after = 10;
  stall.stall = true;
  FakeResponse drip = answer(200, installer_601());
  drip.drip_every = std::chrono::milliseconds(100);  // 10 bytes a second
  // About 100,000 bytes at 1000 every 50 ms take some 5 s. That is over the 3 s installer
  // deadline, while 20,000 bytes a second is well above the minimum rate of 1000, so the deadline
  // alone has to end it.
  FakeResponse steady = answer(200, installer_601());
  steady.drip_every = std::chrono::milliseconds(50);  // 20 kB a second: above the rate, past the deadline
  steady.drip_bytes = 1000;
  // A signature is 64 bytes, so one byte every 100 ms needs about 6.4 s against the signature
  // deadline of 1 s.
  FakeResponse sig_drip = answer(200, install.keys.sign(installer_601()));
  sig_drip.drip_every = std::chrono::milliseconds(100);
  set("/stall", stall);
  set("/drip", drip);
  set("/steady", steady);
  set("/sig-big", answer(200, std::string(5000, 's')));
  set("/sig-drip", sig_drip);
  // The limits are plain fields used by the running server, so they are changed on its loop thread
  // and before the first download. With a window of 1 s and a minimum rate of 1000, the installer
  // that trickles at 10 bytes a second fails on its rate.
  server().on_loop([this] {
    UpdateDownloadLimits& l = server().services().download_limits;
    l.installer_deadline = std::chrono::milliseconds(3000);
    l.signature_deadline = std::chrono::milliseconds(1000);
    l.rate_window = std::chrono::milliseconds(1000);
    l.min_rate = 1000;
    return 0;
  });
  expect_refused({
      {"installer stalls", [&](Json& o) { o["download_url"] = files.url("/stall"); }, 502, "Download error: "},
      {"installer trickles", [&](Json& o) { o["download_url"] = files.url("/drip"); }, 502, "Download error: "},
      {"installer past the deadline", [&](Json& o) { o["download_url"] = files.url("/steady"); }, 502,
       "Download error: "},
      {"signature too large", [&](Json& o) { o["download_url_sig"] = files.url("/sig-big"); }, 400,
       "Signature is larger than the limit of 1024 bytes"},
      {"signature trickles", [&](Json& o) { o["download_url_sig"] = files.url("/sig-drip"); }, 502, "Download error: "},
  });

  // Too large, with the other limits back at their own values: the size alone refuses it, however
  // slowly a loaded machine serves the first bytes.
  server().on_loop([this] {
    UpdateDownloadLimits limits;
    limits.max_installer_bytes = 1000;
    server().services().download_limits = limits;
    return 0;
  });
  const auto big = post("/api/updates/download", offer());
  EXPECT_EQ(big.status, 400u);
  EXPECT_NE(big.body.find("larger than the limit of 1000 bytes"), std::string::npos) << big.body;
  EXPECT_EQ(update_files(), std::vector<std::string>{});
}

// A download waits on its own thread: a second one is refused at once, and the routes that use
// the worker pool answer while it lasts. The server's stop ends it.
TEST_F(Updates, OneDownloadAtATimeAndNeverOnTheWorkerPool) {
  // The promise, the shared future and the counter stand before `slow` because its handler uses
  // them; they must still exist when the fake server is taken down.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> held{0};
  FakeHttpServer slow([&](const FakeRequest&) {
    ++held;
    released.wait();
    return answer(200, installer_601());
  });
  Json o = offer();
  o["download_url"] = slow.url("/pkg");
  auto first = std::async(std::launch::async, [&] { return post("/api/updates/download", o); });
  // Gone first whatever happens: the held answer is let go before anything waits for it.
  struct Release {
    std::promise<void>& p;
    bool done = false;
    void operator()() {
      // Setting a promise twice throws, and a throw from the destructor would end the process.
      // `done` lets the test call let_go() itself and the destructor call it again.
      if (!done) p.set_value();
      done = true;
    }
    ~Release() { (*this)(); }
  } let_go{release};
  // Waits until the slow server has the request in hand. Sent earlier, one of the next downloads
  // could be the first, and the slow one would be refused.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (held == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(held, 1);

  // Two more downloads, a check-in and an apply: none waits for the first download.
  for (int i = 0; i < 2; ++i) {
    const auto second = post("/api/updates/download", offer());
    EXPECT_EQ(second.status, 409u) << second.body;
    EXPECT_NE(second.body.find("already under way"), std::string::npos) << second.body;
  }
  EXPECT_EQ(post("/api/updates/check", Json::object()).json(),
            Json({{"ok", false}, {"error", "backend_server_url not configured"}}));
  // The 404 says there is no installer to apply: while the first download is still held, nothing
  // stands under the final name.
  EXPECT_EQ(post("/api/updates/apply", {{"version", "6.0.1"}}).status, 404u);
  EXPECT_EQ(held, 1) << "the refused downloads never reached the server";

  let_go();
  const auto a = first.get();
  EXPECT_EQ(a.status, 200u) << a.body;
  // Once it ended, the next download runs.
  EXPECT_EQ(post("/api/updates/download", offer("6.0.1")).status, 200u);
}

// The signature covers the bytes, not the label: an installer is kept and applied only as this
// system's package and the version its own control file gives.
TEST_F(Updates, AnInstallerIsOnlyEverThisSystemsPackageAsItsOwnVersion) {
  set("/pkg7", answer(200, installer_700()));
  set("/pkg7.sig", answer(200, install.keys.sign(installer_700())));
  // Carries the expected version 6.0.1 and gets a valid signature from the test's key, so only the
  // package name in its control file can give it away.
  static const std::string evil = velmora::testing::debian_package("6.0.1", 1000, "evilpkg");
  set("/evil", answer(200, evil));
  set("/evil.sig", answer(200, install.keys.sign(evil)));
  // Present from the start, so that no refused apply below can be explained by a missing updater.
  install.dir.write("VelmoraUpdater", "#!/bin/sh\n");

  // The signed 6.0.1 package offered as 9.9.9, and a signed package of another name offered as
  // its own version: refused, nothing kept.
  const auto relabelled = post("/api/updates/download", offer("9.9.9"));
  // Digest and signature both fit the served bytes, so the refusal rests on the version inside the
  // package alone.
  EXPECT_EQ(relabelled.status, 400u);
  EXPECT_EQ(relabelled.json()["error"], "Package refused: the installer is version 6.0.1, not the offered 9.9.9");
  EXPECT_EQ(update_files(), std::vector<std::string>{});
  Json other = offer("6.0.1");
  other["download_url"] = files.url("/evil");
  other["download_url_sig"] = files.url("/evil.sig");
  other["sha256"] = sha256_hex(evil);
  const auto foreign = post("/api/updates/download", other);
  EXPECT_EQ(foreign.status, 400u);
  EXPECT_EQ(foreign.json()["error"], "Package refused: the installer is the package 'evilpkg', not 'velmora'");
  EXPECT_EQ(update_files(), std::vector<std::string>{});

  // Each package as its own version: kept.
  ASSERT_EQ(post("/api/updates/download", offer("6.0.1")).status, 200u);
  Json o7 = offer("7.0.0");
  o7["download_url"] = files.url("/pkg7");
  o7["download_url_sig"] = files.url("/pkg7.sig");
  o7["sha256"] = sha256_hex(installer_700());
  ASSERT_EQ(post("/api/updates/download", o7).status, 200u);

  // The 6.0.1 package and its signature copied to the 7.5.0 names: not applied, and removed.
  fs::copy_file(updates() / "velmora-6.0.1-Setup.deb", updates() / "velmora-7.5.0-Setup.deb");
  // The signature is copied too and still fits, since the bytes are the same. Only the version in
  // the control file, 6.0.1 against the 7.5.0 of the file name, shows that the pair was renamed.
  fs::copy_file(updates() / "velmora-6.0.1-Setup.deb.sig", updates() / "velmora-7.5.0-Setup.deb.sig");
  const auto renamed = post("/api/updates/apply", {{"version", "7.5.0"}});
  EXPECT_EQ(renamed.status, 400u);
  EXPECT_EQ(renamed.json()["error"], "Package refused: the installer is version 6.0.1, not the offered 7.5.0");
  EXPECT_FALSE(fs::exists(updates() / "velmora-7.5.0-Setup.deb"));
  EXPECT_FALSE(fs::exists(updates() / "velmora-7.5.0-Setup.deb.sig"));
  // The other package and its signature put under this system's 6.0.2 names: not applied either.
  install.dir.write("updates/velmora-6.0.2-Setup.deb", evil);
  install.dir.write("updates/velmora-6.0.2-Setup.deb.sig", install.keys.sign(evil));
  // This file differs in both name and version: 'evilpkg' 6.0.1 under the name of velmora 6.0.2.
  // The error speaks of the package name, so that is judged before the version.
  const auto planted = post("/api/updates/apply", {{"version", "6.0.2"}});
  EXPECT_EQ(planted.status, 400u);
  EXPECT_EQ(planted.json()["error"], "Package refused: the installer is the package 'evilpkg', not 'velmora'");
  EXPECT_FALSE(fs::exists(updates() / "velmora-6.0.2-Setup.deb"));
  EXPECT_FALSE(server().shutdown_requested());
  EXPECT_TRUE(server().launches().argv.empty());

  // The refused applies before this one must not count as a hand-over, or this one would be
  // answered with 409.
  const auto applied = post("/api/updates/apply", {{"version", "7.0.0"}});
  EXPECT_EQ(applied.status, 200u) << applied.body;
  EXPECT_TRUE(server().shutdown_requested());
}

// The part files of a download killed midway are removed at start; nothing else is.
TEST_F(Updates, LeftoverDownloadPartsAreSweptAtStart) {
  // A part file is a dot, a name of at least one character, "-Setup.deb.part-" and then digits
  // only, at least one. The names kept below each break one point: no digits, "12x", no leading
  // dot, an empty name, or .exe for .deb.
  const std::vector<std::string> swept = {".velmora-6.0.1-Setup.deb.part-1234567", ".x-Setup.deb.part-0"};
  const std::vector<std::string> kept = {
      "velmora-6.0.1-Setup.deb", "velmora-6.0.1-Setup.deb.sig", ".velmora-6.0.1-Setup.deb.part-",
      ".velmora-6.0.1-Setup.deb.part-12x", "velmora-6.0.1-Setup.deb.part-1", ".-Setup.deb.part-1",
      ".velmora-6.0.1-Setup.exe.part-1", "last_update_report.json", "notes.txt"};
  for (const auto& n : swept) install.dir.write("updates/" + n, "part");
  for (const auto& n : kept) install.dir.write("updates/" + n, "kept");
  fs::create_directories(updates() / ".velmora-6.0.2-Setup.deb.part-99");  // a folder, not a download
  install.dir.write(".velmora-6.0.1-Setup.deb.part-1", "outside the updates folder");
  // Starts the server, and with it the sweep; the files above had to be written first.
  server();
  std::vector<std::string> expected = kept;
  expected.push_back(".velmora-6.0.2-Setup.deb.part-99");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(update_files(), expected);
  EXPECT_TRUE(fs::exists(install.root / ".velmora-6.0.1-Setup.deb.part-1"));
}

TEST_F(Updates, ApplyChecksTheInstallerAgain) {
  ASSERT_EQ(post("/api/updates/download", offer()).status, 200u);
  install.dir.write("VelmoraUpdater", "#!/bin/sh\n");
  // Replaces the installer after its checks passed at download and leaves the old signature beside
  // it. Apply must judge the bytes again and, on refusal, remove the signature along with the
  // installer, as the empty list shows.
  install.dir.write("updates/velmora-6.0.1-Setup.deb", installer_601() + "planted");
  const auto a = post("/api/updates/apply", {{"version", "6.0.1"}});
  EXPECT_EQ(a.status, 400u);
  EXPECT_EQ(update_files(), std::vector<std::string>{});
  EXPECT_FALSE(server().shutdown_requested());
  EXPECT_TRUE(server().launches().argv.empty());
}

// ---- Check-in ---------------------------------------------------------------------------------

class CheckIn : public Updates {
 protected:
  // The port is known only once `backend` is built, and it is still early enough to set the
  // address here because server() starts the device server on first use. `backend` is the last
  // member, as its handler needs `reply` and `sent`.
  CheckIn()
      : backend([this](const FakeRequest& r) {
          std::lock_guard lock(mu);
          sent.push_back(r);
          return reply;
        }) {
    backend_url = "http://127.0.0.1:" + std::to_string(backend.port());
  }
  // The body of the latest request the backend received. At least one must have arrived, as back()
  // of an empty vector is undefined.
  Json last_payload() {
    std::lock_guard lock(mu);
    return Json::parse(sent.back().body);
  }
  fs::path report() const { return update_report_path(install.root / "data"); }

  FakeResponse reply = answer(200, R"({"update": null})", {{"Content-Type", "application/json"}});
  std::vector<FakeRequest> sent;
  FakeHttpServer backend;
};

TEST_F(CheckIn, SendsTheMachineAndHandsTheOfferOn) {
  const auto a = post("/api/updates/check", Json::object());
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(a.body, R"({"ok":true,"update":null})");
  EXPECT_EQ(last_payload().dump(),
            R"({"device_id":"4c4c4544-0042-3510-8048-b4c04f4e3732","software_id":"velmora","current_version":"5.0.0","channel":"stable"})");
  EXPECT_EQ(sent.back().target, "/updates/check");

  // A type ending in +json with a charset after it counts as JSON. The reply has no "update" key
  // and neither has the answer, whereas the null of the first reply was passed on as null.
  reply = answer(200, "{}", {{"Content-Type", "application/problem+json; charset=utf-8"}});
  EXPECT_EQ(post("/api/updates/check", Json::object()).body, R"({"ok":true})");
  // The same body as before, refused because of its content type alone.
  reply = answer(200, "{}", {{"Content-Type", "text/html"}});
  EXPECT_EQ(post("/api/updates/check", Json::object()).status, 500u);
  EXPECT_EQ(server().id_reads, 1);  // read once, then kept
}

TEST_F(CheckIn, TheUpdatersReportTravelsUntilTheBackendStoredIt) {
  // The updater writes the report where update_report_path puts it.
  const std::string text =
      "{\n  \"delivered\": false,\n  \"status\": \"ok\",\n  \"failed_step\": null,\n  \"from_version\": \"5.0.0\",\n"
      "  \"to_version\": \"6.0.1\",\n  \"finished_at\": \"2026-08-06T14:03:11.123456+00:00\"\n}\r\n";
  install.dir.write("updates/last_update_report.json", text);
  EXPECT_EQ(report(), install.root / "updates" / "last_update_report.json");
  // Only the JSON value true confirms the report. The text "true" and the number 1 do not, so the
  // report is sent again with the next check-in.
  for (const char* stored : {R"("true")", "1"}) {
    SCOPED_TRACE(stored);
    reply = answer(200, std::string(R"({"report_stored": )") + stored + "}", {{"Content-Type", "application/json"}});
    ASSERT_EQ(post("/api/updates/check", Json::object()).status, 200u);
    EXPECT_EQ(last_payload()["update_report"].dump(),
              R"({"status":"ok","failed_step":null,"from_version":"5.0.0","to_version":"6.0.1","finished_at":"2026-08-06T14:03:11.123456+00:00"})");
    // The file stays as written to the last byte, with its CRLF ending. The "delivered" mark is
    // for this machine and is left out of what is sent.
    EXPECT_EQ(TempDir::read(report()), text);
  }
  reply = answer(200, R"({"report_stored": true})", {{"Content-Type", "application/json"}});
  ASSERT_EQ(post("/api/updates/check", Json::object()).status, 200u);
  const std::string marked = TempDir::read(report());
  EXPECT_EQ(Json::parse(marked)["delivered"], true);
  // The first 22 characters are the brace, the newline, two spaces and the mark with its comma:
  // the key keeps its place at the top and the file its indented layout.
  EXPECT_EQ(marked.substr(0, 22), "{\n  \"delivered\": true,");
  EXPECT_EQ(marked.back(), '\n');
  ASSERT_EQ(post("/api/updates/check", Json::object()).status, 200u);
  EXPECT_FALSE(last_payload().contains("update_report"));
}

// The updater writes its report without a byte-order mark; a file that begins with one is not
// its report, and the check-in goes without.
TEST_F(CheckIn, AReportThatBeginsWithAByteOrderMarkIsUnreadable) {
  // Behind the mark stands an undelivered report in proper JSON, so only the three leading bytes
  // can keep it from being sent.
  install.dir.write("updates/last_update_report.json",
                    "\xEF\xBB\xBF{\"delivered\": false, \"status\": \"ok\", \"failed_step\": null}\n");
  velmora::testing::LogCapture logs;
  ASSERT_EQ(post("/api/updates/check", Json::object()).status, 200u);
  EXPECT_FALSE(last_payload().contains("update_report")) << last_payload().dump();
  EXPECT_TRUE(logs.has("Update report unreadable (" + report().string() + "): the file begins with a UTF-8 byte-order mark"))
      << logs.text();
}

// No backend, or plain http to another machine: the check and the feedback give the same reason,
// the check as its error, the feedback as a backend it could not reach. Nothing is sent.
TEST_F(CheckIn, RefusesABackendItCannotTrust) {
  // Clears the address given by the fixture before the server starts; each case then sets its own
  // in the running server's settings, which later requests must follow without a restart.
  backend_url = "";
  const std::string plain_http = "backend_server_url must be an https address (plain http only to this machine: "
                                 "localhost, 127.x.x.x or [::1]), not 'http://backend.example'";
  const struct {
    const char* name;
    Json url;
    std::string reason;
  } cases[] = {
      {"empty", "", "backend_server_url not configured"},
      {"null", nullptr, "backend_server_url not configured"},
      {"not a text", 5, "backend_server_url must be a text, not 5"},
      {"plain http elsewhere", "http://backend.example", plain_http},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server().cfg().update([&](Json& raw) { raw["backend_server_url"] = c.url; });
    const auto check = post("/api/updates/check", Json::object());
    EXPECT_EQ(check.status, 500u);
    EXPECT_EQ(check.json(), Json({{"ok", false}, {"error", c.reason}}));
    const auto feedback = post("/api/feedback/submit", Json::object());
    EXPECT_EQ(feedback.status, 502u);
    EXPECT_EQ(feedback.json(), Json({{"ok", false}, {"error", "Could not reach the server: " + c.reason}}));
  }
  EXPECT_TRUE(sent.empty());
}

// Without sudo or dmidecode the check-in and the feedback say which one to install.
TEST_F(CheckIn, AMachineWithoutItsIdentityToolIsToldWhichToInstall) {
  const char* const why = "dmidecode not installed. Fix: sudo apt install dmidecode";
  // Set before the first request: an identity that was read successfully is kept, and the error
  // would then not be seen.
  server().id_error = why;
  const Json expected = {{"ok", false}, {"error", why}};
  const auto check = post("/api/updates/check", Json::object());
  EXPECT_EQ(check.status, 500u);
  EXPECT_EQ(check.json(), expected);
  const auto feedback = post("/api/feedback/submit", Json::object());
  EXPECT_EQ(feedback.status, 500u);
  EXPECT_EQ(feedback.json(), expected);
  // The feedback makes its submission, the device id first, before the post judges the
  // backend's address: a machine without its id says so also when the address is unusable.
  for (const Json& url : {Json(""), Json("http://backend.example")}) {
    SCOPED_TRACE(url.dump());
    server().cfg().update([&](Json& raw) { raw["backend_server_url"] = url; });
    const auto unusable = post("/api/feedback/submit", Json::object());
    EXPECT_EQ(unusable.status, 500u);
    EXPECT_EQ(unusable.json(), expected);
  }
  EXPECT_TRUE(sent.empty()) << "nothing is sent without the machine's identity";
}

// ---- Feedback ---------------------------------------------------------------------------------

TEST_F(CheckIn, FeedbackBannerComesAfterFiveDaysAndSnoozesForFourteen) {
  using std::chrono::hours;
  const auto status = [&] { return request(server().port(), {verb::get, "/api/feedback/status"}).body; };
  const auto start = server().feedback_now.load();
  // The first status request also records `first_seen`, from which the five days are counted, so
  // it has to come before the clock is moved.
  EXPECT_EQ(status(), R"({"ok":true,"show_nag":false,"submitted":false})");
  const fs::path state = install.root / "data/config/feedback_state.json";
  EXPECT_TRUE(settings::is_encrypted(state));
  EXPECT_EQ(settings::load(state)["first_seen"], iso_utc(start));

  // One second short of five days shows no banner, and exactly five days does: the limit itself
  // belongs to the time when it is shown.
  server().feedback_now = start + hours(24 * 5) - std::chrono::seconds(1);
  EXPECT_EQ(status(), R"({"ok":true,"show_nag":false,"submitted":false})");
  server().feedback_now = start + hours(24 * 5);
  EXPECT_EQ(status(), R"({"ok":true,"show_nag":true,"submitted":false})");
  EXPECT_EQ(post("/api/feedback/snooze", Json::object()).status, 200u);
  EXPECT_EQ(status(), R"({"ok":true,"show_nag":false,"submitted":false})");
  // The snooze was made on day 5, so its 14 days end on day 5 + 14 = 19, and at exactly that
  // moment the banner is back.
  server().feedback_now = start + hours(24 * 19);
  EXPECT_EQ(status(), R"({"ok":true,"show_nag":true,"submitted":false})");
}

TEST_F(CheckIn, FeedbackIsForwardedAndTheBackendsRefusalExplained) {
  struct Case {
    const char* name;
    FakeResponse reply;
    unsigned status;
    std::string error;
  };
  // A refusal by the backend is answered with 400, and an answer that cannot be read as JSON with
  // 502, as if the backend had not been reached. A status of 200 is not enough; the body must say
  // that it was taken.
  const std::vector<Case> cases = {
      {"slow down", answer(429, R"({"ok": false, "reason": "slow_down"})"), 400,
       "A message just went through. Wait a few minutes before sending another."},
      {"other reason", answer(429, R"({"ok": false, "reason": "busy"})"), 400, "Server refused (429)"},
      {"200 without ok", answer(200, R"({"ok": false})"), 400, "Server refused (200)"},
      {"not JSON", answer(200, "<html>"), 502, "Could not reach the server: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reply = c.reply;
    const auto a = post("/api/feedback/submit", {{"ratings", {{"ease", 4}}}, {"extra", 1}});
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_NE(a.json()["error"].get<std::string>().find(c.error), std::string::npos) << a.body;
  }
  // The unknown field `extra` is dropped, and `comments`, which was not given, is sent as an empty
  // object.
  EXPECT_EQ(last_payload().dump(),
            R"({"device_id":"4c4c4544-0042-3510-8048-b4c04f4e3732","app_version":"5.0.0","type":"feedback","ratings":{"ease":4},"comments":{}})");
  // A feedback without ratings or comments is still sent, and the refusals before it do not block
  // it. After this success the status route reports it as submitted.
  reply = answer(200, R"({"ok": true})");
  EXPECT_EQ(post("/api/feedback/submit", Json::object()).body, R"({"ok":true})");
  EXPECT_EQ(request(server().port(), {verb::get, "/api/feedback/status"}).body,
            R"({"ok":true,"show_nag":false,"submitted":true})");
}

}  // namespace
}  // namespace velmora::device::testing
