// An update download cut off by kill -9, in the server's own process: the part file it was
// writing stays behind, and the next start removes it and nothing else of the updates folder.
#include <signal.h>

#include <chrono>
#include <thread>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "platform/child_process.h"
#include "platform/http_client.h"
#include "support/eventually.h"
#include "support/fake_http_server.h"
#include "support/install_tree.h"

namespace velmora::server::testing {
namespace {

namespace fs = std::filesystem;
using velmora::platform::ChildProcess;
using velmora::testing::answer;
using velmora::testing::eventually;
using velmora::testing::FakeHttpServer;
using velmora::testing::FakeRequest;
using velmora::testing::FakeResponse;
using velmora::testing::free_port;
using velmora::testing::TempDir;

std::string url(unsigned short port, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

bool answers(unsigned short port) {
  try {
    return platform::HttpClient().get(url(port, "/api/version")).status == 200;
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<fs::path> parts(const fs::path& updates) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(updates, ec)) {
    if (e.path().filename().string().find("-Setup.deb.part-") != std::string::npos) out.push_back(e.path());
  }
  return out;
}

TEST(KilledDownload, ItsPartFileIsRemovedAtTheNextStart) {
  velmora::testing::InstallTree install({.home = "home"});
  install.copy_shipped_config();
  for (const char* page : {"ui/pages/content.html", "ui/studio/index.html", "edge/public.html"}) {
    install.dir.write(page, "<html></html>");
  }
  install.dir.write("updates/notes.txt", "kept");
  // The installer's first 5000 bytes, then nothing until the server stops.
  FakeHttpServer files([](const FakeRequest&) {
    FakeResponse r = answer(200, std::string(100'000, 'p'));
    r.cut_after = 5000;
    r.stall = true;
    return r;
  });
  const fs::path updates = install.root / "updates";
  const unsigned short port = free_port();
  {
    ChildProcess server({SERVER_PROCESS, install.root.string(), std::to_string(port)});
    ASSERT_TRUE(eventually([&] { return answers(port); }, std::chrono::seconds(60)));
    const Json offer = {{"download_url", files.url("/pkg")},
                        {"download_url_sig", files.url("/pkg.sig")},
                        {"sha256", std::string(64, '0')},
                        {"version", "6.0.1"}};
    std::thread download([&] {
      try {
        platform::HttpClientOptions o;
        o.lookup_timeout = std::chrono::seconds(120);
        platform::HttpClient(o).post_json_answer(url(port, "/api/updates/download"), offer);
      } catch (const std::exception&) {
        // the connection ends with the process
      }
    });
    const bool writing = eventually([&] {
      const auto p = parts(updates);
      std::error_code ec;
      return p.size() == 1 && fs::file_size(p[0], ec) > 0;
    });
    server.signal(SIGKILL);
    EXPECT_TRUE(server.wait_for_exit(std::chrono::seconds(30)).has_value());
    download.join();
    ASSERT_TRUE(writing) << "the download never wrote its part file";
  }
  ASSERT_EQ(parts(updates).size(), 1u) << "kill -9 leaves the part file";

  ChildProcess again({SERVER_PROCESS, install.root.string(), std::to_string(port)});
  ASSERT_TRUE(eventually([&] { return answers(port); }, std::chrono::seconds(60)));
  EXPECT_TRUE(parts(updates).empty());
  EXPECT_EQ(TempDir::read(updates / "notes.txt"), "kept");
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait_for_exit(std::chrono::seconds(30)), 0);
}

}  // namespace
}  // namespace velmora::server::testing
