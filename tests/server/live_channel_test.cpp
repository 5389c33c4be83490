// The live channel under load, against the real server on loopback with real WebSocket clients:
// a burst of messages while pages read slowly, stop reading or vanish and settings writes run
// in parallel; pointer messages that wait are replaced by newer ones; a page that has not taken
// a message for longer than the age limit is dropped, however much the socket buffers hold; a
// page's flood of messages writes a line per kind and interval. Run under ThreadSanitizer as
// well (the hub has a thread of its own).
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include "server_fixture.h"
#include "support/log_capture.h"

namespace velmora::server::testing {
namespace {

// Stops the thread that writes the first line containing `needle` inside that write until
// released (at the latest when the sink goes), so that the thread runs nothing else meanwhile.
class HoldingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit HoldingSink(std::string needle) : needle_(std::move(needle)), released_(release_.get_future().share()) {}
  ~HoldingSink() override { release(); }
  bool wait_held(std::chrono::seconds limit) { return held_.get_future().wait_for(limit) == std::future_status::ready; }
  void release() {
    std::call_once(released_once_, [this] { release_.set_value(); });
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (holding_ || std::string_view(msg.payload.data(), msg.payload.size()).find(needle_) == std::string_view::npos) {
      return;
    }
    holding_ = true;
    held_.set_value();
    released_.wait();
  }
  void flush_() override {}

 private:
  const std::string needle_;
  bool holding_ = false;  // under the sink's lock
  std::promise<void> held_, release_;
  std::shared_future<void> released_;
  std::once_flag released_once_;
};

class Live : public ::testing::Test {
 protected:
  void start(HubLimits limits = {}) {
    server = std::make_unique<RunningServer>(install, [limits](ServerOptions& o) { o.hub_limits = limits; });
    ASSERT_TRUE(server->ready()) << "server did not come up";
  }
  unsigned short port() const { return server->port(); }
  std::size_t clients() { return server->ctx().hub->client_count(); }
  bool clients_are(std::size_t n) {
    return eventually([&] { return clients() == n; }, std::chrono::seconds(60));
  }
  // A message of the frame pipeline, handed over from a thread of the pipeline's.
  void from_pipeline(const Json& message) { server->pipeline()->hooks.on_broadcast(message); }

  InstallTree install;
  std::unique_ptr<RunningServer> server;
};

Json bulk(int n, const std::string& filler) {
  return Json{{"type", "bulk"}, {"ts", n}, {"payload", {{"n", n}, {"filler", filler}}}};
}
Json pointer(int n) { return Json{{"type", "pointer_fast"}, {"ts", n}, {"frame_seq", n}, {"payload", Json::object()}}; }

// A page that vanishes: the connection is reset, not closed.
void reset(WsClient& c) {
  beast::error_code ec;
  c.ws.next_layer().set_option(asio::socket_base::linger(true, 0), ec);
  c.ws.next_layer().close(ec);
}

TEST_F(Live, ABurstWithSlowAndVanishingPagesAndParallelSettingsWrites) {
  start();
  struct Page {
    std::string kind;
    std::unique_ptr<GreetedWsClient> ws;
  };
  std::vector<Page> pages;
  for (int i = 0; i < 3; ++i) pages.push_back({"slow", std::make_unique<GreetedWsClient>(port(), 4096)});
  for (int i = 0; i < 4; ++i) pages.push_back({"vanishing", std::make_unique<GreetedWsClient>(port())});
  for (int i = 0; i < 2; ++i) pages.push_back({"reading", std::make_unique<GreetedWsClient>(port())});
  ASSERT_TRUE(clients_are(pages.size()));

  const int total = 400;
  const std::string filler(64 * 1024, 'a');
  std::vector<std::thread> readers;
  std::vector<std::atomic<int>> received(pages.size());
  std::atomic<int> failures{0};
  for (std::size_t i = 0; i < pages.size(); ++i) {
    if (pages[i].kind != "reading") continue;
    readers.emplace_back([&, i] {
      try {
        for (int expect = 0; expect < total;) {
          const Json m = pages[i].ws->read();
          if (m["type"] != "bulk") continue;  // the settings writes' broadcasts
          if (m["payload"]["n"] != expect) ++failures;
          received[i] = ++expect;
        }
      } catch (const std::exception&) {
        ++failures;
        received[i] = total;
      }
    });
  }
  // Twenty pages save settings all through the burst; each write broadcasts to every page. The
  // writes are spread over the burst (each writer's k-th once the burst is k tenths through) and
  // bounded in number (200 with the paced burst's 32 stay under the 256 a page may have waiting),
  // so a reading page that gets little of a loaded machine's time still keeps up.
  std::atomic<int> sent{0};
  std::atomic<int> writes{0}, failed_writes{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 20; ++w) {
    writers.emplace_back([&, w] {
      for (int k = 0; k < 10; ++k) {
        while (sent < k * total / 10) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const auto a = http_request(port(), http::verb::post, "/api/audio/settings",
                                    Json{{"audio_volume", (w % 10) / 10.0}}.dump());
        if (a.status != 200) ++failed_writes;
        ++writes;
      }
    });
  }
  for (int n = 0; n < total; ++n) {
    // The reading pages keep up with this pace; the slow ones fall ever further behind.
    ASSERT_TRUE(eventually([&] {
      for (std::size_t i = 0; i < pages.size(); ++i) {
        if (pages[i].kind == "reading" && received[i] < n - 32) return false;
      }
      return true;
    }));
    from_pipeline(bulk(n, filler));
    sent = n + 1;
    if (n == total / 4) {
      for (auto& p : pages) {
        if (p.kind == "vanishing") reset(*p.ws);
      }
    }
  }
  for (auto& w : writers) w.join();
  for (auto& r : readers) r.join();

  EXPECT_EQ(failures, 0) << "a reading page lost messages or its connection";
  EXPECT_GT(writes, 0);
  EXPECT_EQ(failed_writes, 0);
  EXPECT_TRUE(clients_are(2)) << clients() << " pages still connected";
  for (auto& p : pages) {
    if (p.kind != "slow") continue;
    // The server closed it: draining what reached it ends in an error.
    beast::error_code ec;
    for (int i = 0; i < total && !ec; ++i) ec = p.ws->try_read();
    EXPECT_TRUE(ec) << "a slow page is still connected";
  }
  EXPECT_EQ(http_get(port(), "/api/status").status, 200u);
  WsClient late(port());
  EXPECT_EQ(late.read()["type"], "status");
}

TEST_F(Live, APageThatHasItsGreetingGetsEveryMessageBroadcastAfterIt) {
  // A page acts on its greeting at once (here: the next message is broadcast the moment the
  // greeting is read); it must already be one of the hub's clients then, however late the hub's
  // thread comes back from sending the greeting.
  start();
  for (int n = 0; n < 300; ++n) {
    SCOPED_TRACE(n);
    WsClient page(port());
    ASSERT_EQ(page.read()["type"], "status");
    from_pipeline(Json{{"type", "after_greeting"}, {"ts", n}, {"payload", {{"n", n}}}});
    const Json m = page.read();
    ASSERT_EQ(m["type"], "after_greeting");
    ASSERT_EQ(m["payload"]["n"], n);
  }
}

TEST_F(Live, PointerMessagesThatWaitAreReplacedByTheNewest) {
  // Each large message more than the socket buffers can hold (twice the most the kernel's send
  // buffer grows to): once the first bytes reach the page, the writer is stuck in the first one's
  // send. Until then it may not have started, and a pointer message would rightly go ahead of all
  // of them.
  std::size_t send_buffer_max = 4u << 20;
  std::ifstream("/proc/sys/net/ipv4/tcp_wmem") >> send_buffer_max >> send_buffer_max >> send_buffer_max;
  const std::string filler(2 * send_buffer_max, 'f');
  // The page reads nothing until everything is queued; neither the age limit nor the queue's
  // size must end it meanwhile.
  start(HubLimits{std::chrono::minutes(5), WS_MAX_QUEUED_MESSAGES, 8 * filler.size()});
  GreetedWsClient page(port(), 4096);
  ASSERT_TRUE(clients_are(1));
  for (int i = 0; i < 6; ++i) from_pipeline(bulk(i, filler));
  ASSERT_TRUE(eventually([&] { return page.ws.next_layer().available() > 0; }));
  for (int n = 0; n < 200; ++n) from_pipeline(pointer(n));
  from_pipeline(Json{{"type", "semantic_slow"}, {"ts", 1}, {"payload", Json::object()}});
  from_pipeline(pointer(200));

  std::vector<std::string> got;  // the order the page receives them in
  while (got.empty() || got.back() != "semantic_slow") {
    const Json m = page.read();
    got.push_back(m["type"] == "pointer_fast" ? "pointer " + std::to_string(m["frame_seq"].get<int>())
                  : m["type"] == "bulk"       ? "bulk " + std::to_string(m["payload"]["n"].get<int>())
                                              : m["type"].get<std::string>());
  }
  // Each pointer message that waited was replaced by the next: only the newest goes out, ahead
  // of every message still waiting (only the one being sent, if any, comes before it); the
  // others keep their order.
  const auto at = std::find(got.begin(), got.end(), "pointer 200");
  ASSERT_NE(at, got.end()) << ::testing::PrintToString(got);
  EXPECT_LE(at - got.begin(), 1) << ::testing::PrintToString(got);
  got.erase(at);
  const std::vector<std::string> expected = {"bulk 0", "bulk 1", "bulk 2", "bulk 3", "bulk 4", "bulk 5",
                                             "semantic_slow"};
  EXPECT_EQ(got, expected);
}

TEST_F(Live, APointerMessageReachesEveryPageAheadOfALargeMessageStillWaiting) {
  // The order is what counts here, not the age limit: a long one, so that no page of a loaded
  // machine is dropped while it reads.
  start(HubLimits{std::chrono::minutes(2)});
  // More pages than one group of writers, each reading on a thread of its own.
  constexpr int PAGES = 3 * WS_WAKE_GROUP;
  std::vector<std::unique_ptr<GreetedWsClient>> pages;
  for (int i = 0; i < PAGES; ++i) pages.push_back(std::make_unique<GreetedWsClient>(port()));
  ASSERT_TRUE(clients_are(PAGES));
  // A message the later groups' writers have not started when the pointer message comes: the
  // pointer message goes out to them first. Both are handed over while the live thread is held
  // (in its log line of a page's unparseable message), so that the pointer message is there
  // before the next group is woken however the threads run.
  auto hold = std::make_shared<HoldingSink>("WebSocket: unparseable client message ignored");
  velmora::add_log_sink(hold);
  // Whatever ends the test, the thread goes on and the sink goes.
  const std::unique_ptr<HoldingSink, void (*)(HoldingSink*)> unhold(hold.get(), [](HoldingSink* h) {
    h->release();
    velmora::clear_log_sinks();
  });
  pages.front()->send("{");
  ASSERT_TRUE(hold->wait_held(std::chrono::seconds(60)));
  from_pipeline(bulk(0, std::string(1 << 20, 'f')));
  from_pipeline(pointer(1));
  hold->release();
  // Every page reads at once, as pages do.
  std::atomic<int> pointer_first{0}, failures{0};
  std::vector<std::thread> readers;
  for (auto& p : pages) {
    readers.emplace_back([&p, &pointer_first, &failures] {
      try {
        const Json first = p->read();
        const Json second = p->read();
        if (first["type"] == second["type"]) ++failures;
        pointer_first += first["type"] == "pointer_fast";
      } catch (const std::exception&) {
        ++failures;
      }
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(failures, 0) << "a page lost its connection or a message";
  EXPECT_GE(pointer_first, PAGES - static_cast<int>(WS_WAKE_GROUP))
      << "a page of a later group had the large message before the pointer message";
}

TEST_F(Live, APageThatTakesNothingForLongerThanTheAgeLimitIsDropped) {
  // The limit is far longer than one message takes to reach a page that reads, on any machine.
  start(HubLimits{std::chrono::seconds(2)});
  GreetedWsClient stalled(port(), 4096);
  GreetedWsClient reading(port());
  ASSERT_TRUE(clients_are(2));
  // 10 MB, each message taken by the reading page before the next goes out: more than the
  // socket buffers of the stalled page hold, less than its queue's limits. Then nothing more.
  const std::string filler(256 << 10, 'f');
  for (int i = 0; i < 40; ++i) {
    from_pipeline(bulk(i, filler));
    ASSERT_EQ(reading.read()["payload"]["n"], i);
  }
  EXPECT_TRUE(clients_are(1)) << "the stalled page is still connected";
  from_pipeline(pointer(1));
  EXPECT_EQ(reading.read()["frame_seq"], 1);
}

// A page that stops reading is dropped within seconds of its oldest untaken message, however
// much the socket buffers would still hold: beside a live pointer stream (about the size of a
// pointer message with its diagnostics, a hundred a second) it is gone within 10 s, while the
// pages that read go on receiving every newest position.
TEST_F(Live, AReaderThatStopsBesideAPointerStreamIsDroppedWithinSeconds) {
  start();  // the product's age limit
  GreetedWsClient stalled(port());  // the kernel's own buffer sizes, as a browser has them
  std::vector<std::unique_ptr<GreetedWsClient>> pages;
  for (int i = 0; i < 2; ++i) pages.push_back(std::make_unique<GreetedWsClient>(port()));
  ASSERT_TRUE(clients_are(3));

  const std::string filler(2048, 'p');
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0}, last_seq{0};
  std::thread stream([&] {
    int n = 1;
    for (; !stop; ++n) {
      Json m = pointer(n);
      m["payload"]["filler"] = filler;
      from_pipeline(m);
      sent = n;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The last position's number is known before it is sent: a reader that takes it must see
    // that it was the last, or it would wait for one more that never comes.
    last_seq = n;
    from_pipeline(pointer(n));
  });
  std::vector<std::atomic<int>> newest(pages.size());
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    readers.emplace_back([&, i] {
      try {
        for (;;) {
          newest[i] = pages[i]->read()["frame_seq"].get<int>();
          if (last_seq > 0 && newest[i] >= last_seq) return;
        }
      } catch (const std::exception&) {
        ++failures;
      }
    });
  }
  // The stalled page takes the first few positions, then nothing more.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(stalled.read()["type"], "pointer_fast");
  const auto stopped_at = std::chrono::steady_clock::now();
  const bool dropped = eventually([&] { return clients() == 2; }, std::chrono::seconds(10));
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopped_at);
  const int at_drop = sent;
  const bool others_go_on = eventually([&] {
    return std::all_of(newest.begin(), newest.end(), [&](const std::atomic<int>& n) { return n > at_drop + 10; });
  });
  stop = true;
  stream.join();
  for (auto& r : readers) r.join();

  EXPECT_TRUE(dropped) << "the stalled page is still connected after " << took.count() << " ms";
  EXPECT_TRUE(others_go_on) << "a reading page stopped receiving";
  EXPECT_EQ(failures, 0) << "a reading page lost its connection";
  EXPECT_EQ(clients(), 2u);
}

// A page's long message is parsed off the live thread, on the server's worker pool: with the
// pool held, a subscribe padded to 1 MB with keys has not taken effect, while short messages and
// other pages are served on; once the pool is free, it takes effect. (On the live thread, a
// megabyte of keys held every other page's messages for tens of milliseconds per message.)
TEST_F(Live, ALongMessageOfAPageIsParsedOffTheLiveThread) {
  start();
  std::string padded = R"({"type":"subscribe","diagnostics":true)";
  for (int i = 0; padded.size() < 1'000'000; ++i) padded += ",\"" + std::to_string(i) + "\":0";
  padded += "}";
  ASSERT_LT(padded.size(), WS_MAX_MESSAGE_BYTES);
  GreetedWsClient sender(port()), other(port()), reader(port());
  ASSERT_TRUE(clients_are(3));

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (std::size_t i = 0; i < WORKER_THREADS; ++i) asio::post(server->ctx().pool, [released] { released.wait(); });
  sender.send(padded);
  EXPECT_FALSE(eventually([&] { return server->ctx().hub->wants_diagnostics(); }, std::chrono::seconds(2)))
      << "the long message was parsed with the pool held";
  // The live thread serves on: another page's short subscribe, and a broadcast to a third page.
  other.send(R"({"type":"subscribe","diagnostics":true})");
  EXPECT_TRUE(eventually([&] { return server->ctx().hub->wants_diagnostics(); }));
  other.send(R"({"type":"subscribe","diagnostics":false})");
  EXPECT_TRUE(eventually([&] { return !server->ctx().hub->wants_diagnostics(); }));
  from_pipeline(pointer(1));
  EXPECT_EQ(reader.read()["type"], "pointer_fast");

  release.set_value();
  EXPECT_TRUE(eventually([&] { return server->ctx().hub->wants_diagnostics(); }));
}

// A page that floods the channel with its own messages writes a line per kind and interval, not
// a line per message, and each message is counted: by a line of its own or in the count of the
// line at the end of its interval.
TEST_F(Live, AFloodOfAPagesMessagesWritesALinePerKindAndIntervalWithACount) {
  HubLimits limits;
  limits.inbound_log_interval = std::chrono::seconds(1);
  start(limits);
  velmora::testing::LogCapture log;  // after the server's own logging is set up
  GreetedWsClient page(port());
  ASSERT_TRUE(clients_are(1));
  constexpr int EACH = 3000;
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < EACH; ++i) {
    page.send("{");
    page.send(R"({"type":"subscribe","diagnostics":true})");
    page.send(R"({"type":"subscribe","diagnostics":false})");
  }
  struct Kind {
    std::string begins;
    spdlog::level::level_enum level;
  };
  const std::vector<Kind> kinds = {{"WebSocket: unparseable client message ignored", spdlog::level::warn},
                                   {"WebSocket client subscribed to diagnostics (", spdlog::level::info},
                                   {"WebSocket client unsubscribed from diagnostics (", spdlog::level::info}};
  const std::regex held("; ([0-9]+) more like it in the last 1 s$");
  const auto counted = [&](const Kind& k) {
    int n = 0;
    for (const auto& m : log.messages()) {
      if (m.rfind(k.begins, 0) != 0) continue;
      std::smatch got;
      n += std::regex_search(m, got, held) ? std::stoi(got[1].str()) : 1;
    }
    return n;
  };
  const bool all_counted = eventually(
      [&] { return std::all_of(kinds.begin(), kinds.end(), [&](const Kind& k) { return counted(k) == EACH; }); },
      std::chrono::seconds(60));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.begins);
    EXPECT_EQ(counted(k), EACH);
    // The first line, then at most one at the end of each interval that passed.
    const int lines = log.count(k.level, k.begins);
    EXPECT_GE(lines, 2);
    EXPECT_LE(lines, 2 + static_cast<int>(seconds)) << "after " << seconds << " s";
  }
  EXPECT_TRUE(all_counted);
}

}  // namespace
}  // namespace velmora::server::testing
