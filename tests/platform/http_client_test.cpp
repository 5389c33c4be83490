// The HTTP client against a scripted server on a loopback port: JSON lookups, HEAD sizes,
// redirects, error answers, downloads with resume and progress, cut-off bodies, stalls that
// run into the (shortened) time-outs, and cancellation.
#include "platform/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "support/fake_http_server.h"
#include "support/temp_dir.h"

namespace velmora::platform {
namespace {

using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;
using testing::TempDir;
using testing::answer;
using namespace std::chrono_literals;

std::string payload(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// Serves `file` at /file honouring "Range: bytes=N-", with a redirect to it from /moved.
FakeResponse serve_file(const FakeRequest& r, const std::string& file, bool honour_range = true) {
  if (r.target == "/moved") return answer(302, "", {{"Location", "/file"}});
  if (r.target != "/file") return answer(404, "no such file");
  auto it = r.headers.find("range");
  if (honour_range && it != r.headers.end()) {
    const std::size_t from = std::stoul(it->second.substr(6));
    if (from >= file.size())
      return answer(416, "", {{"Content-Range", "bytes */" + std::to_string(file.size())}});
    return answer(206, file.substr(from),
                  {{"Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(file.size() - 1) + "/" +
                                         std::to_string(file.size())}});
  }
  return answer(200, file);
}

TEST(HttpClient, JsonLookupsFollowRedirectsAndReportErrors) {
  FakeHttpServer server([](const FakeRequest& r) -> FakeResponse {
    if (r.target == "/old") return answer(301, "", {{"Location", "/doc"}});
    if (r.target == "/doc") return answer(200, R"({"b":1,"a":[2]})", {{"Content-Type", "application/json"}});
    if (r.target == "/echo" && r.method == "POST")
      return answer(200, R"({"got":)" + r.body + R"(,"type":")" + r.headers.at("content-type") + "\"}");
    if (r.target == "/html") return answer(200, "<html>");
    return answer(500, "broken on purpose");
  });
  HttpClient client;

  const auto doc = client.get_json(server.url("/old"));
  EXPECT_EQ(doc.dump(), R"({"b":1,"a":[2]})");  // key order as sent

  const auto echo = client.post_json(server.url("/echo"), {{"x", 1}});
  EXPECT_EQ(echo["got"]["x"], 1);
  EXPECT_EQ(echo["type"], "application/json");

  const auto resp = client.get(server.url("/old"));
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.effective_url, server.url("/doc"));
  EXPECT_EQ(resp.headers.at("content-type"), "application/json");

  try {
    client.get_json(server.url("/fail"));
    FAIL() << "a 500 answer must throw";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.status(), 500);
    EXPECT_NE(std::string(e.what()).find("broken on purpose"), std::string::npos) << e.what();
  }
  EXPECT_THROW(client.get_json(server.url("/html")), ValueError);
}

TEST(HttpClient, HeadGivesContentLengthWithoutTheBody) {
  const std::string file = payload(12345);
  FakeHttpServer server([&](const FakeRequest& r) { return serve_file(r, file); });
  HttpClient client;
  EXPECT_EQ(client.content_length(server.url("/moved")), 12345);
  EXPECT_EQ(server.requests().back().method, "HEAD");
  EXPECT_THROW(client.content_length(server.url("/missing")), HttpError);
}

TEST(HttpClient, DownloadStreamsToFileWithProgress) {
  const std::string file = payload(300'000);
  FakeHttpServer server([&](const FakeRequest& r) { return serve_file(r, file); });
  TempDir dir;
  HttpClient client;
  std::vector<DownloadProgress> seen;
  const auto result = client.download(server.url("/moved"), dir / "f.bin",
                                      [&](const DownloadProgress& p) { seen.push_back(p); });
  EXPECT_EQ(result.bytes, 300'000);
  EXPECT_EQ(result.resumed_from, 0);
  EXPECT_EQ(TempDir::read(dir / "f.bin"), file);
  ASSERT_FALSE(seen.empty());
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i].downloaded, seen[i - 1].downloaded);
  EXPECT_EQ(seen.back().downloaded, 300'000);
  EXPECT_EQ(seen.back().total, 300'000);
}

TEST(HttpClient, DownloadResumesFromThePartOnDisk) {
  const std::string file = payload(50'000);
  TempDir dir;
  HttpClient client;

  struct Case {
    const char* name;
    bool honour_range;
    std::size_t part;  // bytes already on disk
    long status;
    std::int64_t resumed_from;
  };
  const Case cases[] = {
      {"range honoured: only the rest is fetched", true, 20'000, 206, 20'000},
      {"range ignored: the whole file replaces the part", false, 20'000, 200, 0},
      {"part already complete", true, 50'000, 416, 50'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server([&](const FakeRequest& r) { return serve_file(r, file, c.honour_range); });
    dir.write("part.bin", file.substr(0, c.part));
    std::vector<DownloadProgress> seen;
    const auto result = client.download(server.url("/file"), dir / "part.bin",
                                        [&](const DownloadProgress& p) { seen.push_back(p); });
    EXPECT_EQ(server.requests().at(0).headers.at("range"), "bytes=" + std::to_string(c.part) + "-");
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.resumed_from, c.resumed_from);
    EXPECT_EQ(result.bytes, 50'000);
    EXPECT_EQ(TempDir::read(dir / "part.bin"), file);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().downloaded, 50'000);
  }
}

TEST(HttpClient, CutOffBodyFailsAndKeepsThePartForAResume) {
  const std::string file = payload(40'000);
  std::atomic<int> calls{0};
  FakeHttpServer server([&](const FakeRequest& r) {
    FakeResponse resp = serve_file(r, file);
    if (calls++ == 0) resp.cut_after = 10'000;  // first attempt: the connection drops early
    return resp;
  });
  TempDir dir;
  HttpClient client;
  try {
    client.download(server.url("/file"), dir / "f.bin");
    FAIL() << "a cut-off body must throw";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.status(), 0);
    EXPECT_FALSE(e.cancelled());
  }
  EXPECT_EQ(TempDir::read(dir / "f.bin"), file.substr(0, 10'000));
  const auto result = client.download(server.url("/file"), dir / "f.bin");
  EXPECT_EQ(result.resumed_from, 10'000);
  EXPECT_EQ(TempDir::read(dir / "f.bin"), file);
}

TEST(HttpClient, ErrorAnswerOfADownloadWritesNothing) {
  FakeHttpServer server([](const FakeRequest&) { return answer(404, "not here"); });
  TempDir dir;
  HttpClient client;
  try {
    client.download(server.url("/x"), dir / "f.bin");
    FAIL();
  } catch (const HttpError& e) {
    EXPECT_EQ(e.status(), 404);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "f.bin"));
}

TEST(HttpClient, StallsRunIntoTheTimeOuts) {
  const std::string file = payload(10'000);
  FakeHttpServer server([&](const FakeRequest& r) {
    FakeResponse resp = serve_file(r, file);
    if (r.target == "/file") {
      resp.cut_after = 100;
      resp.stall = true;
    } else {
      resp.hang = true;
    }
    return resp;
  });
  TempDir dir;
  HttpClientOptions o;
  o.lookup_timeout = 200ms;
  o.download_timeout = 1s;
  HttpClient client(o);

  try {
    client.get_json(server.url("/doc"));
    FAIL() << "a lookup without an answer must time out";
  } catch (const HttpError& e) {
    EXPECT_TRUE(e.timed_out()) << e.what();
  }
  try {
    client.download(server.url("/file"), dir / "f.bin");
    FAIL() << "a download that stops receiving must time out";
  } catch (const HttpError& e) {
    EXPECT_TRUE(e.timed_out()) << e.what();
  }
  EXPECT_EQ(TempDir::read(dir / "f.bin"), file.substr(0, 100));
}

TEST(HttpClient, StopRequestCancelsADownload) {
  const std::string file = payload(10'000);
  FakeHttpServer server([&](const FakeRequest& r) {
    FakeResponse resp = serve_file(r, file);
    resp.cut_after = 100;
    resp.stall = true;
    return resp;
  });
  TempDir dir;
  HttpClient client;  // the full time-outs: only the stop request can end it early
  std::stop_source stop;
  try {
    // Stop once the first bytes have arrived (the progress callback runs on this thread).
    client.download(server.url("/file"), dir / "f.bin", [&](const DownloadProgress& p) {
      if (p.downloaded > 0) stop.request_stop();
    }, stop.get_token());
    FAIL() << "a stop request must end the download";
  } catch (const HttpError& e) {
    EXPECT_TRUE(e.cancelled()) << e.what();
  }
}

TEST(HttpClient, RefusesSchemesOtherThanHttp) {
  TempDir dir;
  dir.write("secret.txt", "x");
  FakeHttpServer server([&](const FakeRequest&) {
    return answer(302, "", {{"Location", "file://" + (dir / "secret.txt").string()}});
  });
  HttpClient client;
  EXPECT_THROW(client.get(server.url("/r")), HttpError);
  EXPECT_THROW(client.get("file://" + (dir / "secret.txt").string()), HttpError);
}

}  // namespace
}  // namespace velmora::platform
