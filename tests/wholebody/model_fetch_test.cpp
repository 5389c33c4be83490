// Model file fetches beside each other, against loopback model hosts: a download that stalls
// holds up no fetch of another file (one on disk returns at once, another missing one downloads),
// a second fetch of the stalled file waits for it only until its own stop, and one stop ends
// every download it owns at once.
#include "wholebody/model_fetch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stop_token>
#include <vector>

#include "core/digest.h"
#include "platform/http_client.h"
#include "support/eventually.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"

namespace velmora::wholebody {
namespace {

namespace fs = std::filesystem;
using velmora::testing::FakeHttpServer;
using velmora::testing::FakeRequest;
using velmora::testing::FakeResponse;

constexpr auto PROMPTLY = std::chrono::seconds(20);  // far below the downloads' 600 s time-out
const std::string MODEL = "model bytes";

// A download over the program's HTTP client that `stop` ends at once.
ModelDownload http_download(std::stop_token stop) {
  return [stop](const std::string& url, const fs::path& dest, std::chrono::seconds timeout) {
    platform::HttpClientOptions o;
    o.download_timeout = timeout;
    platform::HttpClient(o).download(url, dest, {}, stop);
  };
}

ModelSource source_of(const fs::path& path, const std::string& url) {
  return ModelSource{"test model", "a test model", path, url, sha256_hex(MODEL), "test.sha256",
                     std::chrono::seconds(600)};
}

// Fetches `source` on a thread of its own.
std::future<fs::path> fetch_async(const ModelSource& source, std::stop_token stop) {
  return std::async(std::launch::async, [source, stop] {
    return fetch_model(source, http_download(stop), nullptr, nullptr, get_logger("edge.rtmw"), FetchControl{stop});
  });
}

bool ready_within(std::future<fs::path>& f, std::chrono::seconds limit) {
  return f.wait_for(limit) == std::future_status::ready;
}

TEST(ModelFetch, AStalledDownloadHoldsUpNoOtherFileAndOneStopEndsEveryDownload) {
  FakeHttpServer host([](const FakeRequest& req) {
    if (req.target.rfind("/good/", 0) == 0) return velmora::testing::answer(200, MODEL);
    FakeResponse r;
    r.hang = true;  // the model host never answers
    return r;
  });
  velmora::testing::TempDir dir;
  const ModelSource stalled_a = source_of(dir / "a.onnx", host.url("/stall/a.onnx"));
  const ModelSource stalled_b = source_of(dir / "b.onnx", host.url("/stall/b.onnx"));
  const ModelSource on_disk = source_of(dir / "here.onnx", host.url("/stall/here.onnx"));
  const ModelSource other = source_of(dir / "other.onnx", host.url("/good/other.onnx"));
  dir.write("here.onnx", MODEL);

  std::stop_source pipeline, free, operator_run;
  std::future<fs::path> a, b, here, fetched, again;
  // Whatever fails below, every download ends before the futures wait for their threads.
  struct StopAll {
    std::vector<std::stop_source*> sources;
    ~StopAll() {
      for (auto* s : sources) s->request_stop();
    }
  } stop_all{{&pipeline, &free, &operator_run}};

  // Two downloads of one owner (the pipeline's), both stalled.
  a = fetch_async(stalled_a, pipeline.get_token());
  b = fetch_async(stalled_b, pipeline.get_token());
  ASSERT_TRUE(velmora::testing::eventually([&] { return host.requests().size() >= 2; }));

  // A file on disk is there at once; another missing file downloads beside the stalled ones.
  here = fetch_async(on_disk, free.get_token());
  ASSERT_TRUE(ready_within(here, PROMPTLY)) << "the file on disk waited for another download";
  EXPECT_EQ(here.get(), on_disk.path);
  fetched = fetch_async(other, free.get_token());
  ASSERT_TRUE(ready_within(fetched, PROMPTLY)) << "a download waited for another file's";
  EXPECT_EQ(fetched.get(), other.path);
  EXPECT_EQ(velmora::testing::TempDir::read(other.path), MODEL);

  // A second fetch of a stalled file (the operator's download) waits for the first, until its
  // own stop; nothing is downloaded twice.
  again = fetch_async(stalled_a, operator_run.get_token());
  EXPECT_FALSE(ready_within(again, std::chrono::seconds(0)));
  operator_run.request_stop();
  ASSERT_TRUE(ready_within(again, PROMPTLY)) << "the operator's fetch could not be cancelled";
  EXPECT_THROW(again.get(), FetchCancelled);
  EXPECT_EQ(host.requests().size(), 3u);  // a, b and other

  // One stop ends both stalled downloads at once.
  EXPECT_FALSE(ready_within(a, std::chrono::seconds(0)));
  pipeline.request_stop();
  ASSERT_TRUE(ready_within(a, PROMPTLY));
  ASSERT_TRUE(ready_within(b, PROMPTLY));
  EXPECT_THROW(a.get(), FetchCancelled);
  EXPECT_THROW(b.get(), FetchCancelled);
  for (const ModelSource* s : {&stalled_a, &stalled_b}) {
    EXPECT_FALSE(fs::exists(s->path));
    EXPECT_FALSE(fs::exists(s->path.string() + ".part"));
  }
}

// The operator's download checks a file already there: a damaged one (its digest differs) is
// downloaded again in its place, a sound one is kept without a request.
TEST(ModelFetch, TheOperatorsFetchReplacesADamagedFileAndKeepsASoundOne) {
  FakeHttpServer host([](const FakeRequest&) { return velmora::testing::answer(200, MODEL); });
  velmora::testing::TempDir dir;
  const ModelSource source = source_of(dir / "m.onnx", host.url("/m.onnx"));
  const auto fetch = [&](bool replace_damaged) {
    return fetch_model(source, http_download({}), nullptr, nullptr, get_logger("edge.rtmw"),
                       FetchControl{{}, replace_damaged});
  };
  dir.write("m.onnx", "cut sho");
  EXPECT_EQ(fetch(false), source.path);  // the body thread's start uses what is there
  EXPECT_EQ(host.requests().size(), 0u);
  const std::optional<std::string> damage = model_file_damage(source, nullptr, nullptr);
  ASSERT_TRUE(damage);
  EXPECT_EQ(*damage, "it has SHA-256 " + sha256_hex("cut sho") + ", expected " + sha256_hex(MODEL) + " (test.sha256)");
  EXPECT_EQ(fetch(true), source.path);
  EXPECT_EQ(velmora::testing::TempDir::read(source.path), MODEL);
  EXPECT_EQ(host.requests().size(), 1u);
  EXPECT_FALSE(model_file_damage(source, nullptr, nullptr));
  EXPECT_EQ(fetch(true), source.path);
  EXPECT_EQ(host.requests().size(), 1u);
}

}  // namespace
}  // namespace velmora::wholebody
