// The HTTP client against a scripted server on a loopback port: JSON lookups, HEAD sizes,
// redirects, error answers, downloads with resume and progress, cut-off bodies, stalls,
// trickles and oversized bodies that run into the (shortened) limits, and cancellation.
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

// Every kind of fetch against a server that trickles or sends too much: each ends within its
// (shortened) limits, and no body is kept beyond its cap.
TEST(HttpClient, TricklesAndOversizedBodiesEndWithinTheLimits) {
  const std::string big = payload(200'000);
  FakeHttpServer server([&](const FakeRequest& r) {
    FakeResponse resp = answer(200, big);
    resp.unannounced = r.target == "/unannounced";  // found too large only as it arrives
    if (r.target == "/drip") {                      // 10 bytes a second
      resp.body = payload(2000);
      resp.drip_every = 100ms;
    }
    if (r.target == "/steady") {  // 20 kB a second: only a deadline ends it
      resp.body = payload(60'000);
      resp.drip_every = 50ms;
      resp.drip_bytes = 1000;
    }
    if (r.target == "/announced") {  // a terabyte announced, nothing sent
      resp.content_length = 1ull << 40;
      resp.cut_after = 0;
      resp.stall = true;
    }
    return resp;
  });
  HttpClientOptions o;
  o.lookup_timeout = 300ms;
  o.max_answer_bytes = 100'000;
  o.download_timeout = 1s;
  o.min_download_rate = 1000;
  o.max_download_bytes = 100'000;
  const HttpClient client(o);
  HttpClientOptions with_deadline = o;
  with_deadline.download_deadline = 1s;
  const HttpClient deadline_client(with_deadline);
  TempDir dir;
  const auto file = dir / "f.bin";

  enum class Ends { TooLarge, TimedOut };
  struct Case {
    const char* name;
    std::function<void()> fetch;
    Ends ends;
  };
  const std::vector<Case> cases = {
      {"lookup, too large", [&] { client.get(server.url("/big")); }, Ends::TooLarge},
      {"lookup, too large unannounced", [&] { client.get(server.url("/unannounced")); }, Ends::TooLarge},
      {"JSON lookup, too large", [&] { client.get_json(server.url("/big")); }, Ends::TooLarge},
      {"JSON post, too large", [&] { client.post_json_answer(server.url("/unannounced"), {{"a", 1}}); },
       Ends::TooLarge},
      {"lookup, trickle", [&] { client.get(server.url("/drip")); }, Ends::TimedOut},
      {"JSON post, trickle", [&] { client.post_json_answer(server.url("/drip"), {{"a", 1}}); }, Ends::TimedOut},
      {"download, too large", [&] { client.download(server.url("/big"), file); }, Ends::TooLarge},
      {"download, too large unannounced", [&] { client.download(server.url("/unannounced"), file); }, Ends::TooLarge},
      {"download, too large announced", [&] { client.download(server.url("/announced"), file); }, Ends::TooLarge},
      {"download, trickle below the rate", [&] { client.download(server.url("/drip"), file); }, Ends::TimedOut},
      {"download, steady past the deadline", [&] { deadline_client.download(server.url("/steady"), file); },
       Ends::TimedOut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file);
    try {
      c.fetch();
      ADD_FAILURE() << "the fetch must fail";
    } catch (const HttpTooLarge& e) {
      EXPECT_EQ(c.ends, Ends::TooLarge) << e.what();
      EXPECT_NE(std::string(e.what()).find("larger than the limit of 100000 bytes"), std::string::npos) << e.what();
    } catch (const HttpError& e) {
      EXPECT_EQ(c.ends, Ends::TimedOut) << e.what();
      EXPECT_TRUE(e.timed_out()) << e.what();
    }
    if (std::filesystem::exists(file)) {
      EXPECT_LE(std::filesystem::file_size(file), 100'000u);
    }
  }
  // A length announced beyond the limit is refused before the file is touched.
  for (const char* announced : {"/big", "/announced"}) {
    SCOPED_TRACE(announced);
    dir.write("f.bin", "part");
    EXPECT_THROW(client.download(server.url(announced), file), HttpTooLarge);
    EXPECT_EQ(TempDir::read(file), "part");
  }
}

TEST(HttpClient, OnlyHttpsOrThisMachineIsAllowed) {
  for (const char* ok : {"https://updates.example/pkg", "HTTPS://x", "http://127.0.0.1:8/x", "http://127.9.9.9/",
                         "http://localhost/x", "http://[::1]:80/x"}) {
    EXPECT_TRUE(allowed_url(ok)) << ok;
  }
  for (const char* bad : {"http://updates.example/pkg", "http://127.0.0.1.example/", "http://user@127.0.0.1/",
                          "http://128.0.0.1/", "file:///etc/passwd", "ftp://127.0.0.1/", "https://"}) {
    EXPECT_FALSE(allowed_url(bad)) << bad;
  }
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
