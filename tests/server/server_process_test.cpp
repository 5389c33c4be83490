// The server's main in real processes: the single-instance rule on the port (hand-over to a
// running instance of the same install, the refusal for anything else) and the clean stop on
// SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "main/server_main.h"
#include "platform/child_process.h"
#include "server_fixture.h"

namespace velmora::server::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using velmora::platform::ChildProcess;

ChildProcess start_server(const InstallTree& install, unsigned short port, velmora::platform::ChildOptions options = {}) {
  return ChildProcess({SERVER_PROCESS, install.root.string(), std::to_string(port)}, std::move(options));
}

// Something else that answers on the port: one canned answer per path, and the requests it saw.
class FakeInstance {
 public:
  FakeInstance(unsigned short port, std::map<std::string, std::pair<unsigned, std::string>> answers)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)), answers_(std::move(answers)) {
    asio::co_spawn(io_, serve(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FakeInstance() {
    asio::post(io_, [this] { acceptor_.close(); });
    io_.stop();
    thread_.join();
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  asio::awaitable<void> serve() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      beast::flat_buffer buf;
      http::request<http::string_body> req;
      co_await http::async_read(s, buf, req, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) continue;
      const std::string key = std::string(req.method_string()) + " " + std::string(req.target());
      {
        std::lock_guard lock(mu_);
        seen_.push_back(key);
      }
      auto it = answers_.find(key);
      http::response<http::string_body> res{it == answers_.end() ? http::status::not_found
                                                                  : static_cast<http::status>(it->second.first),
                                            11};
      res.body() = it == answers_.end() ? "404: Not Found" : it->second.second;
      res.prepare_payload();
      co_await http::async_write(s, res, asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::map<std::string, std::pair<unsigned, std::string>> answers_;
  std::mutex mu_;
  std::vector<std::string> seen_;
  std::thread thread_;
};

std::string version_answer(const std::string& install) {
  return Json{{"ok", true}, {"version", "5.0.0"}, {"software_id", "velmora"}, {"install", install}}.dump();
}

TEST(SingleInstance, ASecondLaunchOfTheSameInstallAsksTheFirstToShowItselfAndRefusesWhenItCannot) {
  InstallTree install;
  const unsigned short port = free_port();
  ChildProcess first = start_server(install, port);
  ASSERT_TRUE(first.wait_for_stderr("Running on http://127.0.0.1:" + std::to_string(port))) << first.err();

  // The running instance cannot show a dashboard window in this build (POST /api/kiosk/show
  // fails: no browser control), so the second launch names it as the Velmora holding the port.
  ChildProcess second = start_server(install, port);
  EXPECT_EQ(second.finish(), 1);
  EXPECT_THAT(second.out(), HasSubstr("Edge V5 \xE2\x80\x94 Velmora Server"));
  const Json record = Json::parse(install.read("edge/config/version.json"));
  const std::string message =
      port_in_use_message("another Velmora (" + record["software_id"].get<std::string>() + " v" +
                              record["version"].get<std::string>() + " in " + install.root.string() + ")",
                          port);
  // The report's last line is the error's kind and its message.
  EXPECT_THAT(second.err(), HasSubstr("[edge.server] ERROR: Velmora Server failed to start: StartError: " + message));
  EXPECT_THAT(second.err(), HasSubstr("[Velmora Server failed to start] StartError: " + message));  // this harness's box
  EXPECT_THAT(install.read("data/logs/startup_error.log"), HasSubstr(" =====\nStartError: " + message + "\n"));

  // The first one is still serving, and stops cleanly on SIGTERM.
  EXPECT_EQ(http_get(port, "/api/status").status, 200u);
  first.signal(SIGTERM);
  EXPECT_EQ(first.finish(), 0) << first.err();
  EXPECT_THAT(first.err(), Not(HasSubstr("Stopped. Exiting."))) << "the stop hook road, not the watcher's";
  EXPECT_THAT(install.read("data/logs/edge_server.log"), HasSubstr("[edge.server] INFO: Server ready. Open "));
}

// A running server whose machine identity cannot be read (no dmidecode, no sudo) or whose read
// hangs (a dmidecode that never answers: the reader's limit ends each read) still names itself,
// so every second launch, whose question has 3 s, recognises it as this install's Velmora, not
// as another program.
TEST(SingleInstance, TheRunningServerIsRecognisedWhateverItsDeviceIdReadDoes) {
  InstallTree install;
  const fs::path dmidecode = install.dir.write("dmidecode", "#!/bin/sh\nexec sleep 10\n");
  fs::permissions(dmidecode, fs::perms::owner_all);
  const Json record = Json::parse(install.read("edge/config/version.json"));
  const std::string who = "another Velmora (" + record["software_id"].get<std::string>() + " v" +
                          record["version"].get<std::string>() + " in " + install.root.string() + ")";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SERVER_PROCESS_DEVICE_ID_ERROR", "dmidecode not installed. Fix: sudo apt install dmidecode"},
      {"SERVER_PROCESS_DMIDECODE", dmidecode.string()},
  };
  for (const auto& [variable, value] : cases) {
    SCOPED_TRACE(variable);
    const unsigned short port = free_port();
    velmora::platform::ChildOptions id;
    id.env[variable] = value;
    ChildProcess first = start_server(install, port, id);
    ASSERT_TRUE(first.wait_for_stderr("Running on http://127.0.0.1:" + std::to_string(port))) << first.err();
    for (int i = 0; i < 2; ++i) {  // the first asks while a hanging read runs; the second may meet its kept failure
      ChildProcess second = start_server(install, port);
      EXPECT_EQ(second.finish(), 1);
      EXPECT_THAT(second.err(), HasSubstr(port_in_use_message(who, port)));
    }
    first.signal(SIGTERM);
    EXPECT_EQ(first.finish(), 0) << first.err();
  }
}

TEST(SingleInstance, AnInstanceThatTakesTheShowRequestEndsTheSecondLaunchQuietly) {
  InstallTree install;
  const unsigned short port = free_port();
  FakeInstance running(port, {{"GET /api/version", {200, version_answer(install.root.string())}},
                              {"POST /api/kiosk/show", {200, R"({"ok": true})"}}});
  ChildProcess second = start_server(install, port);
  EXPECT_EQ(second.finish(), 0) << second.err();
  EXPECT_EQ(running.seen(), (std::vector<std::string>{"GET /api/version", "POST /api/kiosk/show"}));
  EXPECT_FALSE(fs::exists(install.root / "data" / "logs" / "startup_error.log"));
  EXPECT_THAT(second.err(), Not(HasSubstr("failed to start")));
}

TEST(SingleInstance, NamesWhoHoldsThePort) {
  struct Case {
    std::string name;
    std::map<std::string, std::pair<unsigned, std::string>> answers;
    std::string who;
    bool asked_to_show;
  };
  InstallTree install;
  const std::string root = install.root.string();
  // A program that is not Velmora is named from /proc: here this test's own process.
  std::string comm;
  std::getline(std::ifstream("/proc/self/comm"), comm);
  const std::string this_program = "another application (" + comm + ", process " + std::to_string(::getpid()) + ")";
  const std::vector<Case> cases = {
      {"another program answering 404", {}, this_program, false},
      {"a text that is not JSON", {{"GET /api/version", {200, "hello"}}}, this_program, false},
      {"another install", {{"GET /api/version", {200, version_answer("/opt/other")}}},
       "another Velmora (velmora v5.0.0 in /opt/other)", false},
      {"fields absent", {{"GET /api/version", {200, "{}"}}}, "another Velmora (? v? in ?)", false},
      {"this install, unable to show its window",
       {{"GET /api/version", {200, version_answer(root)}}, {"POST /api/kiosk/show", {503, "{}"}}},
       "another Velmora (velmora v5.0.0 in " + root + ")", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const unsigned short port = free_port();
    FakeInstance running(port, c.answers);
    try {
      check_port_free(port, root);
      ADD_FAILURE() << "the port check passed";
    } catch (const StartError& e) {
      EXPECT_EQ(std::string(e.what()), port_in_use_message(c.who, port));
    }
    const auto seen = running.seen();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "POST /api/kiosk/show"), c.asked_to_show ? 1 : 0);
  }
  EXPECT_EQ(check_port_free(free_port(), root), PortCheck::FREE);
  EXPECT_EQ(port_in_use_message("another application (nginx, process 4242)", 8080),
            "Velmora cannot start: port 8080 is already in use by another application (nginx, process 4242).\n\n"
            "Close the other Velmora window (or end its process) and start this one again. Only one Velmora app can "
            "run at a time.");
}

// Another program that takes connections and never answers: after the 3 s the inquiry gives it,
// the program is named from /proc.
TEST(SingleInstance, AProgramThatNeverAnswersIsNamedAfterThreeSeconds) {
  const unsigned short port = free_port();
  ChildProcess silent({"python3", "-c",
                       "import socket, sys, time\n"
                       "s = socket.socket()\n"
                       "s.bind(('127.0.0.1', int(sys.argv[1])))\n"
                       "s.listen(8)\n"
                       "print('listening', file=sys.stderr, flush=True)\n"
                       "time.sleep(600)\n",
                       std::to_string(port)});
  ASSERT_TRUE(silent.wait_for_stderr("listening")) << silent.err();
  InstallTree install;
  const auto start = std::chrono::steady_clock::now();
  try {
    check_port_free(port, install.root.string());
    ADD_FAILURE() << "the port check passed";
  } catch (const StartError& e) {
    EXPECT_EQ(std::string(e.what()),
              port_in_use_message("another application (python3, process " + std::to_string(silent.pid()) + ")", port));
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST(ListenAddress, LoopbackUnlessRemoteAccessIsOn) {
  struct Case {
    std::string name;
    std::function<void(Json&)> edit;
    std::string host;
  };
  const std::vector<Case> cases = {
      {"shipped (off)", [](Json&) {}, "127.0.0.1"},
      {"null", [](Json& j) { j["auth"]["remote_enabled"] = nullptr; }, "127.0.0.1"},
      {"zero", [](Json& j) { j["auth"]["remote_enabled"] = 0; }, "127.0.0.1"},
      {"true", [](Json& j) { j["auth"]["remote_enabled"] = true; }, "0.0.0.0"},
      {"one", [](Json& j) { j["auth"]["remote_enabled"] = 1; }, "0.0.0.0"},
      {"auth not an object", [](Json& j) { j["auth"] = "on"; }, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallTree install;
    install.edit_settings(c.edit);
    EXPECT_EQ(bind_host(install.paths), c.host);
  }
}

}  // namespace
}  // namespace velmora::server::testing
